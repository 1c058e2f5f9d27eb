// The data file appended behind the program's own executable: layout,
// validation and loading, extraction of the embedded files, removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int kMaxDisks = 15;
constexpr std::size_t kHeaderSize = 2088;
constexpr std::size_t kRecordSize = 1392;
constexpr std::size_t kSignatureSize = 4;
constexpr std::size_t kTrailerSize = 8;  // signature and 32-bit block length
constexpr const char* kSignature = "EX01";
constexpr std::size_t kCopyBufferMax = 65280;
constexpr const char* kNotValid = "The data file is not valid:";
constexpr std::size_t kOutputPathSize = 259;  // an output path: 258 characters and the terminator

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

uint32_t DiskFileSize(const DiskRecord* record);
void SetDiskFileSize(DiskRecord* record, uint32_t size);
uint32_t ReadLE32(const uint8_t* bytes);
void WriteLE32(uint8_t* bytes, uint32_t value);

// The checks the loader applies, shared with the packer's listing.
// Trailer signature: "EX01" with A to Z in either case.
bool DATTrailerMatches(const uint8_t* bytes);
// A fileName that names a file inside the working directory: not empty,
// no '\', '/' or ':', not "." or "..".
bool DATPlainFileName(const char* name);
// A subdirectory whose last component is not "..".
bool DATSafeSubdirectory(const char* subdirectory);
// Reads exactly n bytes (false on a short read or an error).
bool DATReadFully(int fd, void* buf, std::size_t n);

// Loaded state, from DATReadHeader to the end of the run.
extern DataFileHeader dataHeader;
extern DiskRecord* diskRecords[kMaxDisks];  // by disk number - 1
extern int diskFileExtracted[kMaxDisks];

int DATReadHeader(const char* path);    // 0, or a fatal stop
int DATExtractFiles(const char* path);  // 1 all written, 0 stopped early
void DATRemoveFiles();
// The path disk k (from 1) is written to, run from and deleted from:
// WorkDirectory, a backslash and the record's fileName; "" for a disk
// without a loaded record. With an empty WorkDirectory it names the root
// of the current drive.
std::string DATOutputPath(int k);
// Releases the loaded disk records (end of the run).
void DATReleaseRecords();
// Back to the state before any load (tests).
void DATResetForTest();
