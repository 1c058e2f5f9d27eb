// What a program image is built for, read from its ELF header: the class,
// the byte order and the machine; and the mark our own images carry of what
// they are. A package runs only where both of its images run, so the
// packer compares them and the listing names them.
#include <elf.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "format/image_mark.h"
#include "platform/hostio.h"
#include "tools/pack/pack.h"

namespace {

// The machines a package is likely built for, by their usual names.
// elfClass and data 0: any.
const struct {
  unsigned machine;
  unsigned elfClass;
  unsigned data;
  const char* name;
} kMachines[] = {
    {EM_X86_64, ELFCLASS64, ELFDATA2LSB, "x86-64"},
    {EM_X86_64, ELFCLASS32, ELFDATA2LSB, "x32"},
    {EM_386, ELFCLASS32, ELFDATA2LSB, "i386"},
    {EM_AARCH64, ELFCLASS64, ELFDATA2LSB, "aarch64"},
    {EM_AARCH64, ELFCLASS64, ELFDATA2MSB, "aarch64_be"},
    {EM_ARM, ELFCLASS32, 0, "arm"},
    {EM_RISCV, ELFCLASS64, ELFDATA2LSB, "riscv64"},
    {EM_RISCV, ELFCLASS32, ELFDATA2LSB, "riscv32"},
    {EM_PPC64, ELFCLASS64, ELFDATA2LSB, "ppc64le"},
    {EM_PPC64, ELFCLASS64, ELFDATA2MSB, "ppc64"},
    {EM_S390, ELFCLASS64, ELFDATA2MSB, "s390x"},
    {EM_LOONGARCH, ELFCLASS64, ELFDATA2LSB, "loongarch64"},
    {EM_MIPS, 0, 0, "mips"},
};

unsigned Half(const unsigned char* p, unsigned data) {
  return data == ELFDATA2LSB ? unsigned(p[0] | p[1] << 8) : unsigned(p[0] << 8 | p[1]);
}

}  // namespace

bool PackImageArchitecture(const void* head, std::size_t size, ImageArchitecture* arch) {
  const unsigned char* h = static_cast<const unsigned char*>(head);
  // e_type and e_machine follow the identification bytes in both classes.
  constexpr std::size_t kMachineEnd = EI_NIDENT + 4;
  if (size < kMachineEnd || std::memcmp(h, ELFMAG, SELFMAG) != 0) return false;
  unsigned elfClass = h[EI_CLASS], data = h[EI_DATA];
  if ((elfClass != ELFCLASS32 && elfClass != ELFCLASS64) || (data != ELFDATA2LSB && data != ELFDATA2MSB) ||
      h[EI_VERSION] != EV_CURRENT)
    return false;
  unsigned type = Half(h + EI_NIDENT, data);
  if (type != ET_EXEC && type != ET_DYN) return false;  // an object file or a core dump
  arch->elfClass = elfClass;
  arch->data = data;
  arch->machine = Half(h + EI_NIDENT + 2, data);
  return true;
}

bool PackReadArchitecture(int fd, uint64_t offset, uint64_t length, ImageArchitecture* arch) {
  unsigned char head[EI_NIDENT + 4];
  return length >= sizeof head && IoReadAt(fd, head, sizeof head, offset) &&
         PackImageArchitecture(head, sizeof head, arch);
}

bool PackSameArchitecture(const ImageArchitecture& a, const ImageArchitecture& b) {
  return a.machine == b.machine && a.elfClass == b.elfClass && a.data == b.data;
}

std::string PackArchitectureName(const ImageArchitecture& arch) {
  for (const auto& m : kMachines) {
    if (m.machine == arch.machine && (m.elfClass == 0 || m.elfClass == arch.elfClass) &&
        (m.data == 0 || m.data == arch.data))
      return m.name;
  }
  char name[80];
  std::snprintf(name, sizeof name, "ELF machine %u, %s-bit, %s-endian", arch.machine,
                arch.elfClass == ELFCLASS64 ? "64" : "32", arch.data == ELFDATA2LSB ? "little" : "big");
  return name;
}

namespace {

// A NUL-padded text of printable ASCII filling a field; false for anything
// else (the magic followed by other bytes, as in a program that looks for
// it).
bool FieldText(const char* field, std::size_t size, std::string* text) {
  std::size_t length = strnlen(field, size);
  if (length == 0 || length == size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    unsigned char c = static_cast<unsigned char>(field[i]);
    if (i < length ? (c < 0x20 || c > 0x7E) : c != 0) return false;
  }
  text->assign(field, length);
  return true;
}

bool SoundMark(const ImageMark& m, ImageMarkRead* read) {
  if (!FieldText(m.kind, sizeof m.kind, &read->kind) ||
      !FieldText(m.version, sizeof m.version, &read->version))
    return false;
  if (read->kind != kImageKindProgram && read->kind != kImageKindSfx) return false;
  if ((m.elfClass != ELFCLASS32 && m.elfClass != ELFCLASS64) ||
      (m.data != ELFDATA2LSB && m.data != ELFDATA2MSB))
    return false;
  for (unsigned char c : m.reserved)
    if (c != 0) return false;
  read->arch.machine = unsigned(m.machine[0] | m.machine[1] << 8);
  read->arch.elfClass = m.elfClass;
  read->arch.data = m.data;
  return read->arch.machine != EM_NONE;
}

}  // namespace

MarkFound PackFindMark(const std::string& image, ImageMarkRead* mark) {
  const std::string magic(kImageMarkMagic, sizeof kImageMarkMagic);
  MarkFound found = kMarkNone;
  for (std::size_t at = image.find(magic); at != std::string::npos; at = image.find(magic, at + 1)) {
    ImageMark m;
    ImageMarkRead read;
    if (image.size() - at < sizeof m) break;
    std::memcpy(&m, image.data() + at, sizeof m);
    if (!SoundMark(m, &read)) continue;
    if (found != kMarkNone) return kMarkSeveral;
    *mark = read;
    found = kMarkOne;
  }
  return found;
}

MarkFound PackReadMark(int fd, uint64_t offset, uint64_t length, ImageMarkRead* mark) {
  std::string image;
  if (length > UINT32_MAX) return kMarkNone;
  image.resize(std::size_t(length));
  if (!IoReadAt(fd, image.data(), image.size(), offset)) return kMarkNone;
  return PackFindMark(image, mark);
}

std::string PackMarkText(MarkFound found, const ImageMarkRead& mark, const ImageArchitecture& arch) {
  if (found == kMarkNone) return "not marked";
  if (found == kMarkSeveral) return "marked more than once";
  std::string text = mark.kind + " " + mark.version;
  if (!PackSameArchitecture(mark.arch, arch)) text += " (marked for " + PackArchitectureName(mark.arch) + ")";
  return text;
}
