// Packages for the packer's tests: a box with a stand-in program image and
// two disk sources, the packer run on them, and what a distribution
// program carries read back by offsets alone.
#pragma once

#include <elf.h>

#include <cstring>
#include <string>
#include <vector>

#include "format/datafile_format.h"
#include "format/image_mark.h"
#include "format/terms_area.h"
#include "tests/tools/tool_run.h"

// What a distribution program carries, read back by offsets alone.
struct Parsed {
  bool ok = false;
  std::string image;
  DataFileHeader header;
  std::vector<DiskRecord> records;
  std::vector<std::string> files;
};

inline Parsed Parse(const std::string& bytes) {
  Parsed p;
  if (bytes.size() < 8 || bytes.compare(bytes.size() - 8, 4, "EX01") != 0) return p;
  uint32_t length = ReadLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() - 4);
  std::size_t start = bytes.size() - length;
  p.image = bytes.substr(0, start);
  std::memcpy(&p.header, bytes.data() + start + 4, kHeaderSize);
  std::size_t at = start + 4 + kHeaderSize;
  for (int k = 0; k < p.header.diskCount; ++k, at += kRecordSize) {
    DiskRecord r;
    std::memcpy(&r, bytes.data() + at, kRecordSize);
    p.records.push_back(r);
  }
  for (const DiskRecord& r : p.records) {
    p.files.push_back(bytes.substr(at, DiskFileSize(&r)));
    at += DiskFileSize(&r);
  }
  p.ok = at == bytes.size() - 8;
  return p;
}

// The machine the build's own programs are made for, and its name in the
// packer's listing.
#if defined(__x86_64__)
constexpr unsigned kBuildMachine = EM_X86_64;
constexpr const char kBuildArchitecture[] = "x86-64";
#elif defined(__aarch64__)
constexpr unsigned kBuildMachine = EM_AARCH64;
constexpr const char kBuildArchitecture[] = "aarch64";
#else
#error "name this machine as tessaly-pack list names it"
#endif

// The 64-byte header of a 64-bit ELF file of the type for the machine, in
// the byte order given, without program or section headers.
inline std::string ElfHead(unsigned machine = kBuildMachine, unsigned char data = ELFDATA2LSB,
                           unsigned type = ET_EXEC) {
  std::string head(64, '\0');
  std::memcpy(head.data(), ELFMAG, SELFMAG);
  head[EI_CLASS] = ELFCLASS64;
  head[EI_DATA] = char(data);
  head[EI_VERSION] = EV_CURRENT;
  auto half = [&](std::size_t at, unsigned v) {
    head[at + (data == ELFDATA2LSB ? 0 : 1)] = char(v & 0xFF);
    head[at + (data == ELFDATA2LSB ? 1 : 0)] = char(v >> 8);
  };
  half(16, type);
  half(18, machine);
  half(20, EV_CURRENT);  // the low half of e_version
  return head;
}

// The version the fake images are marked with: none the build has.
constexpr const char kFakeVersion[] = "0.9-fake";

// The mark of an image of the kind for what an ELF head names.
inline std::string MarkFor(const std::string& head, const char* kind, const char* version = kFakeVersion) {
  ImageMark m{};
  std::memcpy(m.magic, kImageMarkMagic, sizeof kImageMarkMagic);
  std::strncpy(m.kind, kind, sizeof m.kind - 1);
  std::strncpy(m.version, version, sizeof m.version - 1);
  bool little = head[EI_DATA] == ELFDATA2LSB;
  m.machine[0] = static_cast<unsigned char>(head[little ? 18 : 19]);
  m.machine[1] = static_cast<unsigned char>(head[little ? 19 : 18]);
  m.elfClass = static_cast<unsigned char>(head[EI_CLASS]);
  m.data = static_cast<unsigned char>(head[EI_DATA]);
  return std::string(reinterpret_cast<const char*>(&m), sizeof m);
}

// A stand-in program image with a terms area in its middle, marked as the
// kind for the head's machine (kind nullptr: made before marks).
inline std::string FakeStub(const std::string& head = ElfHead(), const char* kind = kImageKindProgram) {
  std::string area(kTermsAreaSize, '\0');
  std::memcpy(area.data(), kTermsMagic, sizeof kTermsMagic);
  std::string mark = kind ? MarkFor(head, kind) : "";
  return head + "stand-in program image " + std::string(300, 'p') + area + mark + std::string(200, 'q');
}

struct PackBox {
  ScratchDir box;
  std::string stub = box / "stub";
  std::string out = box / "OUT.EXE";
  PackBox() {
    WriteBytes(stub, FakeStub(), 0755);
    WriteBytes(box / "d1/README.TXT", "read me");
    WriteBytes(box / "d1/INSTALL", "#!/bin/sh\necho installed\n", 0755);
    WriteBytes(box / "d2/DATA/PART.DAT", std::string(5000, 'd'));
  }
  RunResult Pack(std::vector<std::string> args) {
    args.insert(args.begin(), {BinPath("tessaly-pack"), "build", "-o", out, "--stub", stub, "--sfx",
                               BinPath("tessaly-sfx"), "--level", "1"});
    return RunTool(args);
  }
};

// Makes the directories above path.
inline void Parents(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0755);
}

// Lays out a tree below root from a list: "a/b" a file (its own name as
// contents), "a/" a directory, "a=TARGET" a symbolic link, "a|" a FIFO.
inline void Lay(const std::string& root, const std::vector<std::string>& items) {
  mkdir(root.c_str(), 0755);
  for (const std::string& item : items) {
    std::size_t eq = item.find('=');
    std::string path = root + "/" + item.substr(0, eq);
    Parents(path);
    if (eq != std::string::npos)
      symlink(item.substr(eq + 1).c_str(), path.c_str());
    else if (item.back() == '/')
      mkdir(path.c_str(), 0755);
    else if (item.back() == '|')
      mkfifo(path.substr(0, path.size() - 1).c_str(), 0644);
    else
      WriteBytes(path, item);
  }
}

inline std::string Repeat(std::size_t n, char c = 'x') { return std::string(n, c); }
