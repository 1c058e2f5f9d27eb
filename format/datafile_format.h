// The data file appended behind the program's executable: its layout, the
// sizes and offsets of its parts, and the one check that turns a file into
// a loaded image or a fault with its detail. Needs the C library only; the
// program, the packer's listing and the fuzz target all go through it.
//
// Layout of the block at the end of the file:
//   signature (4)  header (2088)  diskCount records (1392 each)
//   the embedded files, back to back   signature (4)  block length (4, LE)
// The block length counts every byte of the block, both signatures too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "format/exit_codes.h"

constexpr int kMaxDisks = 15;
constexpr size_t kHeaderSize = 2088;
constexpr size_t kRecordSize = 1392;
constexpr size_t kSignatureSize = 4;
constexpr size_t kTrailerSize = 8;  // signature and 32-bit block length
constexpr const char* kSignature = "EX01";
constexpr size_t kCopyBufferMax = 65280;
constexpr const char* kNotValid = "The data file is not valid:";
constexpr size_t kOutputPathSize = 259;  // an output path: 258 characters and the terminator

// Offsets inside the block, from its leading signature.
constexpr size_t kHeaderOffset = kSignatureSize;
constexpr size_t kRecordsOffset = kHeaderOffset + kHeaderSize;

// Fixed-width, NUL-terminated text fields; the bytes behind a NUL are
// never read.
struct DataFileHeader {
  char baseName[257];
  char version[33];
  char shortDescription[33];
  char longDescription[98];
  uint8_t reserved1[227];
  char language[4];
  uint8_t diskCount;
  uint8_t optionFlags;
  char installerName[513];
  char readmeName[513];
  char defaultDestination[408];
};
static_assert(sizeof(DataFileHeader) == kHeaderSize);

struct DiskRecord {
  char fileName[513];
  uint8_t diskFlags;
  uint8_t fileSizeBytes[4];  // little-endian; read with DiskFileSize
  char subdirectory[261];
  uint8_t reserved[613];
};
static_assert(sizeof(DiskRecord) == kRecordSize);

constexpr uint8_t kOptionExtractLabel = 0x02;
constexpr uint8_t kDiskNumberMask = 0x0F;  // the disk number in diskFlags

uint32_t DiskFileSize(const DiskRecord* record);
void SetDiskFileSize(DiskRecord* record, uint32_t size);

// Unsigned numbers of n bytes (1 to 8), least significant byte first, as
// every number of the data file and of a disk archive's trailer is stored.
constexpr uint64_t ReadLE(const uint8_t* bytes, size_t n) {
  uint64_t value = 0;
  for (size_t i = n; i > 0; --i) value = value << 8 | bytes[i - 1];
  return value;
}
constexpr void WriteLE(uint8_t* bytes, uint64_t value, size_t n) {
  for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(value >> (8 * i));
}
constexpr uint32_t ReadLE32(const uint8_t* bytes) { return uint32_t(ReadLE(bytes, 4)); }
constexpr void WriteLE32(uint8_t* bytes, uint32_t value) { WriteLE(bytes, value, 4); }

// The smallest block that holds `records` records and `payload` bytes of
// embedded files.
constexpr uint64_t BlockNeeded(uint64_t records, uint64_t payload) {
  return kRecordsOffset + kRecordSize * records + payload + kTrailerSize;
}

// Trailer signature: "EX01" with A to Z in either case.
bool DATTrailerMatches(const uint8_t* bytes);
// A fileName that names a file inside the working directory: not empty,
// no '\', '/' or ':', not "." or "..", no control character.
bool DATPlainFileName(const char* name);
// A subdirectory whose last component is not "..", with no control
// character.
bool DATSafeSubdirectory(const char* subdirectory);

// --- The package's checksums -------------------------------------------------
// The packer records CRC-32C checksums (as the disk archives carry them) of
// every part of a package in the header's first reserved area, which the
// program never reads, so that a byte changed anywhere is found:
//   offset 0    8  magic "TPKSUMS1"
//   offset 8    4  the program image: every byte of the file before the block
//   offset 12   4  the leading signature and the header, these four bytes
//                  taken as zero
//   offset 16   8  per disk 1 to 15: its record, then its embedded file;
//                  zero behind the last disk
// Without the magic nothing is recorded (data files written before the
// packer recorded them, or by other writers).
constexpr size_t kSealOffset = 421;  // within the header: reserved1
constexpr char kSealMagic[9] = "TPKSUMS1";
// Where the fields lie, from the seal's start.
constexpr size_t kSealImageAt = 8;
constexpr size_t kSealHeaderAt = 12;
constexpr size_t kSealDisksAt = 16;  // 8 bytes per disk: record, then file
constexpr size_t kSealHeaderCrcOffset = kSealOffset + kSealHeaderAt;
constexpr size_t kSealSize = kSealDisksAt + 8 * kMaxDisks;

struct PackageSeal {
  uint32_t image = 0;
  uint32_t header = 0;
  uint32_t record[kMaxDisks] = {};
  uint32_t file[kMaxDisks] = {};
};
// The checksums recorded in a header as stored (kHeaderSize bytes): true
// when the magic marks them, false when it does not (*seal then holds
// whatever stands in their place).
bool DataFileSealRead(const uint8_t* header, PackageSeal* seal);
// Records them, the magic too, in a header as it will be stored.
void DataFileSealWrite(uint8_t* header, const PackageSeal& seal);

// --- The one check ----------------------------------------------------------
// What was found wrong, in the order the check looks; but for the memory
// for the records, which it asks for right after the header.
enum DataFileFaultKind : int {
  kDataFileOk = 0,
  kDataFileNoTrailer,       // no trailer signature in the last eight bytes
  kDataFileBlockLength,     // the block length does not fit the file
  kDataFileLeading,         // the leading signature differs from the trailer
  kDataFileHeaderUnread,    // the header cannot be read
  kDataFileShortForRecord,  // the block ends before record `disk`
  kDataFileRecordUnread,    // record `disk` cannot be read
  kDataFileNoMemory,        // no memory for the records
  kDataFileDiskId,          // record `disk` carries disk number `diskNumber`
  kDataFileBadName,         // record `disk` has a bad fileName or subdirectory
  kDataFileShortForFiles,   // the block is shorter than `needed`
};

struct DataFileFault {
  DataFileFaultKind kind;
  int disk;             // the record (from 1) a record fault is about
  int diskNumber;       // kDataFileDiskId: the number the record carries
  uint64_t needed;      // kDataFileShortForFiles: the bytes the files need
  uint64_t fileLength;  // what was read of the file so far, for the detail
  uint64_t blockLength;
  DiskRecord record;  // kDataFileBadName: the record as read
};

// The file as the program sees it. Text fields are terminated.
struct DataFileImage {
  uint64_t fileLength;
  uint64_t blockStart;   // offset of the leading signature in the file
  uint64_t blockLength;  // from the trailer
  uint64_t payload;      // bytes of the embedded files together
  DataFileHeader header;
  DiskRecord* records;  // header.diskCount records (malloc), or nullptr
};

// Checks the data file of the open file fd (read with pread; the file
// offset is left as it was). True with *image filled (release its records
// with DataFileRelease); false with *fault telling what is wrong, and
// nothing to release.
bool DataFileCheck(int fd, DataFileImage* image, DataFileFault* fault);
void DataFileRelease(DataFileImage* image);
// Where the first embedded file starts in the file.
uint64_t DataFileFirstFile(const DataFileImage* image);
// The name a kDataFileBadName fault is about: the fileName when that is
// bad, else the subdirectory.
const char* DataFileBadName(const DataFileFault* fault);

// How a fault is told: the exit code the program ends with and the words
// after "The data file is not valid:" (for kDataFileNoMemory the whole
// message). One row per fault kind.
enum DataFileMessageForm : int {
  kFormPath,        // words, then the file's path
  kFormDiskNumber,  // words, the record and the number it carries
  kFormName,        // words, the record and the bad name
  kFormPlain,       // the words alone
};
struct DataFileFaultText {
  DataFileFaultKind kind;
  ProgramExit exitCode;
  DataFileMessageForm form;
  const char* words;
};
const DataFileFaultText& DataFileFaultInfo(DataFileFaultKind kind);
