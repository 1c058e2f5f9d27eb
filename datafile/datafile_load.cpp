// Validation and loading of the data file appended behind the executable,
// and removal of the files the extraction wrote.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "datafile/datafile.h"
#include "platform/dos.h"
#include "quellar/report.h"

DataFileHeader dataHeader;
DiskRecord* diskRecords[kMaxDisks];
int diskFileExtracted[kMaxDisks];

uint32_t ReadLE32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

void WriteLE32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(value >> (8 * i));
}

uint32_t DiskFileSize(const DiskRecord* record) { return ReadLE32(record->fileSizeBytes); }

void SetDiskFileSize(DiskRecord* record, uint32_t size) { WriteLE32(record->fileSizeBytes, size); }

bool DATTrailerMatches(const uint8_t* bytes) {
  // Only A to Z fold; the digits must be the same.
  for (std::size_t i = 0; i < kSignatureSize; ++i) {
    uint8_t c = bytes[i];
    if (c >= 'a' && c <= 'z') c = uint8_t(c - 'a' + 'A');
    if (c != uint8_t(kSignature[i])) return false;
  }
  return true;
}

bool DATReadFully(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  std::size_t got = 0;
  while (got < n) {
    long r = DosRead(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += std::size_t(r);
  }
  return true;
}

std::string DATOutputPath(int k) {
  if (k < 1 || k > kMaxDisks || diskRecords[k - 1] == nullptr) return std::string();
  // Cut to the buffer, the same for writing, running and deleting.
  char path[kOutputPathSize];
  if (std::snprintf(path, sizeof path, "%s\\%s", WorkDirectory, diskRecords[k - 1]->fileName) < 0) return "";
  return path;
}

bool DATPlainFileName(const char* name) {
  if (name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strpbrk(name, "\\/:") == nullptr;
}

bool DATSafeSubdirectory(const char* subdirectory) {
  // Only the last component is joined to the destination.
  const char* last = subdirectory;
  if (last[0] != '\0' && last[1] == ':') last += 2;
  for (const char* p = last; *p; ++p) {
    if (*p == '\\' || *p == '/') last = p + 1;
  }
  return std::strcmp(last, "..") != 0;
}

namespace {

// A field without its NUL would let a reader run into the next field.
template <std::size_t N>
void Terminate(char (&field)[N]) {
  field[N - 1] = '\0';
}

void TerminateHeader(DataFileHeader* h) {
  Terminate(h->baseName);
  Terminate(h->version);
  Terminate(h->shortDescription);
  Terminate(h->longDescription);
  Terminate(h->language);
  Terminate(h->installerName);
  Terminate(h->readmeName);
  Terminate(h->defaultDestination);
}

void TerminateRecord(DiskRecord* r) {
  Terminate(r->fileName);
  Terminate(r->subdirectory);
}

// The smallest block that holds `records` records and `payload` bytes of
// embedded files.
uint64_t BlockNeeded(uint64_t records, uint64_t payload) {
  return kSignatureSize + kHeaderSize + kRecordSize * records + payload + kTrailerSize;
}

void StopCrossMatch(int fd, const char* path) {
  DosClose(fd);
  FatalExitCode = 3;
  ErrorBox(2, "%s\nsignature Cross Match failed:\n%s.", kNotValid, path);
}

}  // namespace

int DATReadHeader(const char* path) {
  SetRemoveFilesHook(DATRemoveFiles);

  int fd = HostOpenRead(path);
  if (fd < 0) {
    FatalExitCode = 1;
    ErrorBox(2, "Unable to open file: %s.", path);
    return -1;
  }

  int64_t fileLength = DosLength(fd);
  uint8_t trailer[kTrailerSize];
  if (fileLength < int64_t(kTrailerSize) || DosSeek(fd, fileLength - int64_t(kTrailerSize), SEEK_SET) < 0 ||
      !DATReadFully(fd, trailer, kTrailerSize) || !DATTrailerMatches(trailer)) {
    DosClose(fd);
    FatalExitCode = 2;
    ErrorBox(2, "%s\ninvalid signature:\n%s.", kNotValid, path);
    return -1;
  }

  uint64_t blockLength = ReadLE32(trailer + kSignatureSize);
  uint8_t leading[kSignatureSize];
  if (blockLength > uint64_t(fileLength) || blockLength < BlockNeeded(0, 0) ||
      DosSeek(fd, fileLength - int64_t(blockLength), SEEK_SET) < 0 ||
      !DATReadFully(fd, leading, kSignatureSize) || std::memcmp(leading, trailer, kSignatureSize) != 0) {
    StopCrossMatch(fd, path);
    return -1;
  }

  if (!DATReadFully(fd, &dataHeader, kHeaderSize)) {
    StopCrossMatch(fd, path);
    return -1;
  }
  TerminateHeader(&dataHeader);

  uint64_t payload = 0;
  for (int k = 1; k <= dataHeader.diskCount; ++k) {
    if (BlockNeeded(uint64_t(k), 0) > blockLength) {
      StopCrossMatch(fd, path);
      return -1;
    }
    // A sixteenth record has no slot; it is read only to report it.
    DiskRecord spare;
    DiskRecord* record = &spare;
    if (k <= kMaxDisks) {
      record = static_cast<DiskRecord*>(std::malloc(kRecordSize));
      if (record == nullptr) {
        DosClose(fd);
        FatalExitCode = 4;
        ErrorBox(2, "Unable to get memory.");
        return -1;
      }
      diskRecords[k - 1] = record;
      diskFileExtracted[k - 1] = 0;
    }
    if (!DATReadFully(fd, record, kRecordSize)) {
      StopCrossMatch(fd, path);
      return -1;
    }
    TerminateRecord(record);
    int diskNumber = record->diskFlags & 15;
    if (diskNumber != k) {
      DosClose(fd);
      FatalExitCode = 5;
      ErrorBox(2, "%s\nbad disk ID %d: %d.", kNotValid, k, diskNumber);
      return -1;
    }
    const char* badName = !DATPlainFileName(record->fileName)          ? record->fileName
                          : !DATSafeSubdirectory(record->subdirectory) ? record->subdirectory
                                                                       : nullptr;
    if (badName != nullptr) {
      DosClose(fd);
      FatalExitCode = 5;
      ErrorBox(2, "%s\nbad file name %d: %s.", kNotValid, k, badName);
      return -1;
    }
    payload += DiskFileSize(record);
  }

  if (BlockNeeded(dataHeader.diskCount, payload) > blockLength) {
    StopCrossMatch(fd, path);
    return -1;
  }

  DosClose(fd);
  return 0;
}

void DATRemoveFiles() {
  int count = dataHeader.diskCount < kMaxDisks ? dataHeader.diskCount : kMaxDisks;
  for (int k = 1; k <= count; ++k) {
    if (diskFileExtracted[k - 1] != 1) continue;
    std::string out = DATOutputPath(k);
    if (!out.empty()) DosDelete(out.c_str());
  }
  if (WorkDirectory[0] != '\0') DosRmdir(WorkDirectory);
}

void DATReleaseRecords() {
  for (auto& record : diskRecords) {
    std::free(record);
    record = nullptr;
  }
}

void DATResetForTest() {
  DATReleaseRecords();
  std::memset(&dataHeader, 0, sizeof dataHeader);
  for (int& flag : diskFileExtracted) flag = 0;
}
