// Data files at the limits of the format: fifteen disks, text fields empty
// or filled to their width, leftover bytes behind every NUL, and a block of
// nearly 4 GiB written as a sparse file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "datawriter/datawriter.h"
#include "format/datafile_format.h"
#include "tests/support/data_block.h"

namespace limits {

// A text of `width` - 1 characters: the field's whole width with its NUL.
inline std::string Full(std::size_t width, char c) { return std::string(width - 1, c); }

// Fifteen disks, disk k named name(k) and unpacking into sub(k); every
// disk number with its upper flag bits set.
template <typename Name, typename Sub>
void FifteenDisks(PackageInput* pkg, Name name, Sub sub) {
  pkg->disks.clear();
  for (int k = 1; k <= kMaxDisks; ++k) {
    DiskInput d;
    d.fileName = name(k);
    d.subdirectory = sub(k);
    d.contents = std::string(std::size_t(k - 1), char('a' + k));  // disk 1 is empty
    d.diskFlags = 0xF0 | k;
    pkg->disks.push_back(d);
  }
}

// Every text field as wide as it can be; no room is left behind the NULs.
inline PackageInput FullWidth() {
  PackageInput pkg;
  pkg.baseName = Full(sizeof DataFileHeader::baseName, 'b');
  pkg.version = Full(sizeof DataFileHeader::version, 'v');
  pkg.shortDescription = Full(sizeof DataFileHeader::shortDescription, 's');
  pkg.longDescription = Full(sizeof DataFileHeader::longDescription, 'l');
  pkg.language = Full(sizeof DataFileHeader::language, 'L');
  pkg.installerName = Full(sizeof DataFileHeader::installerName, 'i');
  pkg.readmeName = Full(sizeof DataFileHeader::readmeName, 'r');
  pkg.defaultDestination = Full(sizeof DataFileHeader::defaultDestination, 'd');
  pkg.optionFlags = 0xFF;
  pkg.fillByte = 'Z';  // only the reserved areas have room for it
  FifteenDisks(
      &pkg, [](int k) { return Full(sizeof DiskRecord::fileName, char('A' + k)); },
      [](int k) { return Full(sizeof DiskRecord::subdirectory, char('a' + k)); });
  return pkg;
}

// Every text field empty (file names cannot be), with leftover bytes
// behind every NUL.
inline PackageInput EmptyFields() {
  PackageInput pkg;
  pkg.optionFlags = 0x00;
  pkg.fillByte = 'Z';
  FifteenDisks(
      &pkg, [](int k) { return "D" + std::to_string(k); }, [](int) { return std::string(); });
  return pkg;
}

// Short texts with leftover bytes behind every NUL.
inline PackageInput Leftovers() {
  PackageInput pkg;
  pkg.baseName = "pkg1";
  pkg.version = "2";
  pkg.shortDescription = "Kit";
  pkg.longDescription = "A kit";
  pkg.language = "FR";
  pkg.installerName = "I";
  pkg.readmeName = "R";
  pkg.defaultDestination = "C:\\K";
  pkg.fillByte = 'Z';
  pkg.disks.push_back(DiskInput{"K.EXE", "S", "k", -1});
  return pkg;
}

// Sets the 32-bit fileSize of record k (from 1) in a data block.
inline void SetFileSize(std::string* block, int k, uint32_t size) {
  uint8_t le[4];
  WriteLE32(le, size);
  block->replace(kSignatureSize + kHeaderSize + kRecordSize * std::size_t(k - 1) + 514, 4,
                 reinterpret_cast<const char*>(le), 4);
}

// Sizes of the two disks of the near-4-GiB file: the block is exactly
// 0xFFFFFFFF bytes long, the largest the trailer can state.
constexpr uint32_t kHugeFirst = 0x80000000u;
constexpr uint32_t kHugeSecond =
    uint32_t(0xFFFFFFFFu - (kSignatureSize + kHeaderSize + 2 * kRecordSize + kTrailerSize) - kHugeFirst);

// Writes image + a data block of 0xFFFFFFFF bytes whose embedded files
// are a hole (a sparse file: they take no room). Returns false on a
// write error.
inline bool WriteHuge(const std::string& path, const std::string& image) {
  PackageInput pkg;
  pkg.baseName = "HUGE";
  pkg.disks.push_back(DiskInput{"BIG1.EXE", "ONE", "", -1});
  pkg.disks.push_back(DiskInput{"BIG2.EXE", "TWO", "", -1});
  std::string block = BuildDataBlock(pkg);
  SetFileSize(&block, 1, kHugeFirst);
  SetFileSize(&block, 2, kHugeSecond);
  // Without the trailer the block ends where the embedded files begin.
  block.resize(block.size() - kTrailerSize);
  std::string trailer = std::string(kSignature) + std::string(4, '\0');
  WriteLE32(reinterpret_cast<uint8_t*>(trailer.data()) + kSignatureSize, 0xFFFFFFFFu);

  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (fd < 0) return false;
  std::string head = image + block;
  off_t trailerAt = off_t(head.size()) + off_t(kHugeFirst) + off_t(kHugeSecond);
  bool ok = write(fd, head.data(), head.size()) == ssize_t(head.size()) &&
            pwrite(fd, trailer.data(), trailer.size(), trailerAt) == ssize_t(trailer.size());
  return close(fd) == 0 && ok;
}

}  // namespace limits
