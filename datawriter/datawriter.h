// Writer of data files: builds the block that is appended behind the
// program's executable (leading signature, header, disk records, embedded
// files, trailer and block length) and writes distribution programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/datafile_format.h"

struct DiskInput {
  std::string fileName;      // e.g. DISK1.EXE
  std::string subdirectory;  // relative to the destination; may be empty
  std::string contents;      // the embedded file's bytes, when held in memory
  int diskFlags = -1;        // -1: the disk's position (1..N)
  int fd = -1;               // or the open file that holds them (>= 0), read only
  uint64_t offset = 0;       //   while the program is written: from offset,
  uint64_t size = 0;         //   size bytes
};

// The length of a disk's embedded file, wherever its bytes are.
uint64_t DiskSize(const DiskInput& d);

struct PackageInput {
  std::string baseName;
  std::string version;
  std::string shortDescription;
  std::string longDescription;
  std::string language;
  std::string installerName;
  std::string readmeName;
  std::string defaultDestination;
  uint8_t optionFlags = 0x02;
  std::vector<DiskInput> disks;
  // Raw overrides for fixtures of damaged files.
  int diskCountOverride = -1;  // stored diskCount when >= 0
  std::string leadingSignature = "EX01";
  std::string trailerSignature = "EX01";
  int64_t blockLengthDelta = 0;  // added to the true block length
  uint8_t fillByte = 0;          // bytes behind every field's NUL
  bool seal = false;             // record the package's checksums (the packer does)
};

// Checks every limit of the format (text widths with the terminator, 0 to
// 15 disks, plain file names, sizes within 32 bits). Returns "" or a
// message naming the field. allowEmptyDisks false: at least one disk.
std::string CheckPackage(const PackageInput& pkg, bool allowEmptyDisks = true);
// The appended block's leading signature, header and records; its trailer
// signature and block length, for a block of `before` bytes so far. No
// limits are checked (fixtures may break them).
std::string DataBlockHead(const PackageInput& pkg);
std::string DataBlockTail(const PackageInput& pkg, uint64_t before);
// Writes image + block to outPath through a temporary file renamed into
// place, mode 0755. Disks held in open files are copied from them, so the
// memory used does not grow with the payload. The package must pass
// CheckPackage. False with a message when anything fails.
bool WriteDistributionImage(const std::string& image, const PackageInput& pkg, const std::string& outPath,
                            std::string* error);

// A distribution program written in one pass: the image and the block's
// head first, then each disk's bytes where the file has reached (written
// by the caller, or copied from an open file), with their length and
// checksum counted on the way; at the end the tail, and the head again
// with the records' sizes and (pkg.seal) the checksums, none read back.
struct StreamedProgram {
  int fd = -1;
  uint64_t blockStart = 0;  // where the leading signature is
  uint64_t end = 0;         // where the next byte goes
  uint32_t imageCrc = 0;
  std::vector<uint64_t> sizes;  // per disk written
  std::vector<uint32_t> crcs;   // their CRC-32C
};
// Writes the image and the head (sizes filled in by StreamEnd) to fd, at
// its current position 0. False with a message naming outPath.
bool StreamBegin(int fd, const std::string& image, const PackageInput& pkg, const std::string& outPath,
                 StreamedProgram* p, std::string* what);
// The next disk, written by the caller from p->end on: size bytes whose
// CRC-32C is crc.
void StreamDiskWritten(StreamedProgram* p, uint64_t size, uint32_t crc);
// The next disk, copied from size bytes of the open file in, from offset. False with
// errno set (0: in ended first); *readFault tells in's fault from fd's.
bool StreamCopyDisk(StreamedProgram* p, int in, uint64_t offset, uint64_t size, bool* readFault);
// The tail, then the head with every disk's size and the checksums.
bool StreamEnd(StreamedProgram* p, const PackageInput& pkg, const std::string& outPath, std::string* what);

// The checksums of the package in the open file fd whose block (its
// leading signature) starts at blockStart, computed from the bytes as
// stored; the header's over the header as it is, with the four bytes of
// its own checksum taken as zero. False when the file cannot be read
// where the records say, or it has more than 15 disks.
bool PackageSealCompute(int fd, uint64_t blockStart, PackageSeal* seal);
