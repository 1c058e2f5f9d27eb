// The data file's layout helpers and its one check.
#include "format/datafile_format.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Finds the block at the end of an open file, validates it and loads its header and disk records,
// or reports the first fault met. DataFileCheck works backwards from the trailer: its length gives
// the block's start, then come the leading signature, the header and, through CheckRecords, the
// records. Each step relies on the bounds the earlier ones proved, so their order matters. A
// fault's kind later picks the exit code and words from a table. The seal functions stand apart
// from this check, which does not compare checksums.
uint32_t DiskFileSize(const DiskRecord* record) { return ReadLE32(record->fileSizeBytes); }

void SetDiskFileSize(DiskRecord* record, uint32_t size) { WriteLE32(record->fileSizeBytes, size); }

// The text fields ahead of reserved1 take 257 + 33 + 33 + 98 = 421 bytes, and the seal's 16 + 8 *
// 15 = 136 bytes fit in its 227.
static_assert(kSealOffset == offsetof(DataFileHeader, reserved1) &&
              kSealSize <= sizeof DataFileHeader::reserved1);

bool DataFileSealRead(const uint8_t* header, PackageSeal* seal) {
  const uint8_t* p = header + kSealOffset;
  seal->image = ReadLE32(p + kSealImageAt);
  seal->header = ReadLE32(p + kSealHeaderAt);
  for (int k = 0; k < kMaxDisks; ++k) {
    // Disk numbers start at 1, k at 0: disk 2 has its record checksum at 16 + 8 = 24 and its file
    // checksum at 28.
    seal->record[k] = ReadLE32(p + kSealDisksAt + 8 * k);
    seal->file[k] = ReadLE32(p + kSealDisksAt + 8 * k + 4);
  }
  return memcmp(p, kSealMagic, 8) == 0;
}

void DataFileSealWrite(uint8_t* header, const PackageSeal& seal) {
  uint8_t* p = header + kSealOffset;
  memcpy(p, kSealMagic, 8);
  WriteLE32(p + kSealImageAt, seal.image);
  WriteLE32(p + kSealHeaderAt, seal.header);
  for (int k = 0; k < kMaxDisks; ++k) {
    WriteLE32(p + kSealDisksAt + 8 * k, seal.record[k]);
    WriteLE32(p + kSealDisksAt + 8 * k + 4, seal.file[k]);
  }
}

bool DATTrailerMatches(const uint8_t* bytes) {
  // Only A to Z fold; the digits must be the same.
  for (size_t i = 0; i < kSignatureSize; ++i) {
    uint8_t c = bytes[i];
    if (c >= 'a' && c <= 'z') c = uint8_t(c - 'a' + 'A');
    if (c != uint8_t(kSignature[i])) return false;
  }
  return true;
}

namespace {

// A name with a control character would reach the screen and the host's
// file names raw.
bool HasControl(const char* name) {
  for (const char* p = name; *p; ++p) {
    // Where char is signed, a byte such as 0x82 would be negative and count as a control
    // character; the cast lets high characters through.
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

bool DATPlainFileName(const char* name) {
  if (name[0] == '\0' || HasControl(name)) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strpbrk(name, "\\/:") == nullptr;
}

bool DATSafeSubdirectory(const char* subdirectory) {
  if (HasControl(subdirectory)) return false;
  // Only the last component is joined to the destination.
  const char* last = subdirectory;
  // A drive prefix is not part of the component: "C:.." leaves ".." and is refused. An empty
  // subdirectory passes.
  if (last[0] != '\0' && last[1] == ':') last += 2;
  for (const char* p = last; *p; ++p) {
    if (*p == '\\' || *p == '/') last = p + 1;
  }
  return strcmp(last, "..") != 0;
}

namespace {

// Reads exactly n bytes or fails. pread may return fewer than asked, so the loop goes on from
// done; end of file (0) counts as failure.
bool ReadAt(int fd, void* buf, size_t n, uint64_t at) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, static_cast<char*>(buf) + done, n - done, off_t(at + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += size_t(r);
  }
  return true;
}

// A field without its NUL would let a reader run into the next field.
template <size_t N>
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

// Sets only kind and disk, so details stored in the fault beforehand survive. It returns false so
// that callers can return it directly.
bool Fail(DataFileFault* fault, DataFileFaultKind kind, int disk = 0) {
  fault->kind = kind;
  fault->disk = disk;
  return false;
}

bool CheckRecords(int fd, DataFileImage* image, DataFileFault* fault) {
  const int count = image->header.diskCount;
  image->payload = 0;
  for (int k = 1; k <= count; ++k) {
    // Tested before each read, so that no record is taken from beyond the block: the first needs
    // 2092 + 1392 + 8 = 3492 bytes.
    if (BlockNeeded(uint64_t(k), 0) > image->blockLength) return Fail(fault, kDataFileShortForRecord, k);
    DiskRecord* record = &image->records[k - 1];
    uint64_t at = image->blockStart + kRecordsOffset + kRecordSize * uint64_t(k - 1);
    if (!ReadAt(fd, record, kRecordSize, at)) return Fail(fault, kDataFileRecordUnread, k);
    TerminateRecord(record);
    const int diskNumber = record->diskFlags & kDiskNumberMask;
    // Records must be numbered 1, 2, 3 in order. Four bits hold at most 15, so a header claiming
    // 16 or more disks fails here at record 16 at the latest.
    if (diskNumber != k) {
      fault->diskNumber = diskNumber;
      return Fail(fault, kDataFileDiskId, k);
    }
    if (!DATPlainFileName(record->fileName) || !DATSafeSubdirectory(record->subdirectory)) {
      // A copy, because DataFileCheck frees the records once this fails.
      fault->record = *record;
      return Fail(fault, kDataFileBadName, k);
    }
    // Summed in 64 bits: up to 255 sizes of 32 bits cannot overflow it.
    image->payload += DiskFileSize(record);
  }
  fault->needed = BlockNeeded(uint64_t(count), image->payload);
  if (fault->needed > image->blockLength) return Fail(fault, kDataFileShortForFiles);
  return true;
}

}  // namespace

bool DataFileCheck(int fd, DataFileImage* image, DataFileFault* fault) {
  memset(image, 0, sizeof *image);
  memset(fault, 0, sizeof *fault);

  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) return Fail(fault, kDataFileNoTrailer);
  image->fileLength = uint64_t(st.st_size);
  fault->fileLength = image->fileLength;

  uint8_t trailer[kTrailerSize];
  // The length test comes first, or the subtraction would wrap for a file under 8 bytes.
  if (image->fileLength < kTrailerSize ||
      !ReadAt(fd, trailer, kTrailerSize, image->fileLength - kTrailerSize) || !DATTrailerMatches(trailer))
    return Fail(fault, kDataFileNoTrailer);

  image->blockLength = ReadLE32(trailer + kSignatureSize);
  fault->blockLength = image->blockLength;
  // The upper bound keeps the subtraction below from wrapping; the lower, 2100 bytes, leaves room
  // for the header and both signatures.
  if (image->blockLength > image->fileLength || image->blockLength < BlockNeeded(0, 0))
    return Fail(fault, kDataFileBlockLength);
  image->blockStart = image->fileLength - image->blockLength;

  uint8_t leading[kSignatureSize];
  // Compared byte for byte, without folding case: a trailer "ex01" needs a leading "ex01".
  if (!ReadAt(fd, leading, kSignatureSize, image->blockStart) ||
      memcmp(leading, trailer, kSignatureSize) != 0)
    return Fail(fault, kDataFileLeading);

  if (!ReadAt(fd, &image->header, kHeaderSize, image->blockStart + kHeaderOffset))
    return Fail(fault, kDataFileHeaderUnread);
  TerminateHeader(&image->header);

  // calloc may return null for zero elements, which would pass for lack of memory; without disks,
  // records stays null.
  if (image->header.diskCount > 0) {
    image->records = static_cast<DiskRecord*>(calloc(image->header.diskCount, kRecordSize));
    if (image->records == nullptr) return Fail(fault, kDataFileNoMemory);
  }
  if (!CheckRecords(fd, image, fault)) {
    DataFileRelease(image);
    return false;
  }
  fault->kind = kDataFileOk;
  return true;
}

void DataFileRelease(DataFileImage* image) {
  // free accepts null, and clearing the pointer makes a second release harmless.
  free(image->records);
  image->records = nullptr;
}

uint64_t DataFileFirstFile(const DataFileImage* image) {
  // BlockNeeded counts the trailer, which lies behind the files, so it is taken off: with two
  // records the files start 2092 + 2784 = 4876 bytes into the block.
  return image->blockStart + BlockNeeded(image->header.diskCount, 0) - kTrailerSize;
}

const char* DataFileBadName(const DataFileFault* fault) {
  // Repeats the check's fileName test to tell which name failed. The result points into the fault
  // and lives only as long as it does.
  return DATPlainFileName(fault->record.fileName) ? fault->record.subdirectory : fault->record.fileName;
}

namespace {

constexpr DataFileFaultText kFaultTexts[] = {
    {kDataFileOk, kExitDone, kFormPlain, ""},
    {kDataFileNoTrailer, kExitNoSignature, kFormPath, "invalid signature"},
    {kDataFileBlockLength, kExitCrossMatch, kFormPath, "signature Cross Match failed"},
    {kDataFileLeading, kExitCrossMatch, kFormPath, "signature Cross Match failed"},
    {kDataFileHeaderUnread, kExitCrossMatch, kFormPath, "signature Cross Match failed"},
    {kDataFileShortForRecord, kExitCrossMatch, kFormPath, "signature Cross Match failed"},
    {kDataFileRecordUnread, kExitCrossMatch, kFormPath, "signature Cross Match failed"},
    {kDataFileNoMemory, kExitNoMemory, kFormPlain, "Unable to get memory."},
    {kDataFileDiskId, kExitBadDisk, kFormDiskNumber, "bad disk ID"},
    {kDataFileBadName, kExitBadDisk, kFormName, "bad file name"},
    {kDataFileShortForFiles, kExitCrossMatch, kFormPath, "signature Cross Match failed"},
};

}  // namespace

const DataFileFaultText& DataFileFaultInfo(DataFileFaultKind kind) {
  for (const DataFileFaultText& row : kFaultTexts) {
    if (row.kind == kind) return row;
  }
  // A kind without a row gets the first one, so the kDataFileOk row must stay at the top; the
  // others may stand in any order.
  return kFaultTexts[0];
}
