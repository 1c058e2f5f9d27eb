// What a program image is built for, read from its ELF header: the class,
// the byte order and the machine. A package runs only where both of its
// images run, so the packer compares them and the listing names them.
#include <elf.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tools/hostio/hostio.h"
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
