// The data file appended behind the program's own executable: layout,
// validation and loading, extraction of the embedded files, removal.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kMaxDisks = 15;
constexpr std::size_t kHeaderSize = 2088;
constexpr std::size_t kRecordSize = 1392;
constexpr std::size_t kSignatureSize = 4;
constexpr std::size_t kTrailerSize = 8;  // signature and 32-bit block length
constexpr const char* kSignature = "EX01";
constexpr std::size_t kCopyBufferMax = 65280;
constexpr const char* kNotValid = "The data file is not valid:";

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

// Loaded state, from DATReadHeader to the end of the run.
extern DataFileHeader dataHeader;
extern DiskRecord* diskRecords[kMaxDisks];  // by disk number - 1
extern int diskFileExtracted[kMaxDisks];

int DATReadHeader(const char* path);  // 0, or a fatal stop
int DATExtractFiles(const char* path);  // 1 all written, 0 stopped early
void DATRemoveFiles();
// Releases the loaded disk records (end of the run).
void DATReleaseRecords();
// Back to the state before any load (tests).
void DATResetForTest();
