// The mark of a program image: which of the two programs a package carries
// it is, the version it was built as and the machine it was built for.
// Each program holds one as read-only data that the linker keeps; stripping
// removes symbols and debugging sections only, so the mark stays, and the
// packer finds it in the executable file by its magic.
//
// Layout (64 bytes, every field a byte string, the same on every machine):
// the 16-byte magic; the kind (kImageKindProgram or kImageKindSfx) and the
// version, NUL-padded texts; e_machine low byte first, the ELF class and
// the byte order (ELFDATA2LSB, ELFDATA2MSB) as the image's ELF header names
// them; four zero bytes.
#pragma once

#include <elf.h>
#include <stddef.h>

struct ImageMark {
  char magic[16];
  char kind[16];
  char version[24];
  unsigned char machine[2];
  unsigned char elfClass;
  unsigned char data;
  unsigned char reserved[4];
};
static_assert(sizeof(ImageMark) == 64);

inline constexpr char kImageMarkMagic[16] = "TESSALY:IMAGE:1";  // 15 characters and the NUL
// The distribution program every package starts with, and the program of
// every disk archive.
inline constexpr char kImageKindProgram[] = "tessaly";
inline constexpr char kImageKindSfx[] = "tessaly-sfx";

// The machine this file is compiled for, by its ELF number; EM_NONE where
// it is not known here.
constexpr unsigned kImageMachine =
#if defined(__x86_64__)
    EM_X86_64;
#elif defined(__i386__)
    EM_386;
#elif defined(__aarch64__)
    EM_AARCH64;
#elif defined(__arm__)
    EM_ARM;
#elif defined(__riscv)
    EM_RISCV;
#elif defined(__powerpc64__)
    EM_PPC64;
#elif defined(__s390x__)
    EM_S390;
#elif defined(__loongarch__)
    EM_LOONGARCH;
#elif defined(__mips__)
    EM_MIPS;
#else
    EM_NONE;
#endif

// Copies text with its NUL into a field; a text that does not fit ends the
// compile-time evaluation, so that a mark too long does not compile.
constexpr void ImageMarkField(char* field, size_t size, const char* text) {
  size_t i = 0;
  for (; text[i] != '\0'; ++i) {
    if (i + 1 >= size) __builtin_trap();  // text too long for its field of the image mark
    field[i] = text[i];
  }
  field[i] = '\0';
}

// The mark of a program of the kind built here, for a constexpr object
// that carries __attribute__((used, retain)): the linker keeps it though
// nothing reads it, and it is made at compile time, so that the image
// holds the magic only in the mark.
constexpr ImageMark MakeImageMark(const char* kind, const char* version) {
  if (kImageMachine == EM_NONE) __builtin_trap();  // name this machine's ELF number in kImageMachine
  ImageMark mark{};
  ImageMarkField(mark.magic, sizeof mark.magic, kImageMarkMagic);
  ImageMarkField(mark.kind, sizeof mark.kind, kind);
  ImageMarkField(mark.version, sizeof mark.version, version);
  mark.machine[0] = static_cast<unsigned char>(kImageMachine & 0xFF);
  mark.machine[1] = static_cast<unsigned char>(kImageMachine >> 8);
  mark.elfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  mark.data = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  return mark;
}
