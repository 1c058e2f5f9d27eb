// tessaly-pack list: checks a distribution program the way the program
// itself checks its data file at start, then shows the header fields and
// the disk records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "datafile/datafile.h"
#include "tools/hostio/hostio.h"
#include "tools/pack/pack.h"
#include "tools/sfx/sfx.h"

namespace {

// Exit codes: the ones the program would end with, and one more for a
// file that cannot be examined at all.
enum ListExit { kListOpen = 1, kListSignature = 2, kListCrossMatch = 3, kListDiskId = 5 };

uint64_t BlockNeeded(uint64_t records, uint64_t payload) {
  return kSignatureSize + kHeaderSize + kRecordSize * records + payload + kTrailerSize;
}

template <std::size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

int Invalid(int code, const std::string& path, const char* what, const std::string& detail) {
  PackComplain("%s: %s %s (%s)", path.c_str(), kNotValid, what, detail.c_str());
  return code;
}

void Field(const char* label, const std::string& value) { std::printf("%-22s%s\n", label, value.c_str()); }

}  // namespace

int PackList(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("Usage: %s list FILE\n\n", packProgram);
      std::fputs(
          "Checks FILE as the distribution program checks its own data file at\n"
          "start (signatures, block length, disk numbers, file names) and shows\n"
          "the header fields and disk records. When the file is not valid the\n"
          "reason goes to standard error and the exit code is the one the program\n"
          "would end with: 1 cannot be opened, 2 invalid signature, 3 signatures\n"
          "or lengths do not match, 5 bad disk record.\n",
          stdout);
      return 0;
    }
  }
  if (argc != 3) {
    PackComplain("list: one FILE expected (see list --help)");
    return 2;
  }
  std::string path = argv[2];
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    PackComplain("%s: cannot open: %s", path.c_str(), fd < 0 ? std::strerror(errno) : "not a regular file");
    if (fd >= 0) close(fd);
    return kListOpen;
  }
  uint64_t fileLength = uint64_t(st.st_size);
  uint8_t trailer[kTrailerSize];
  if (fileLength < kTrailerSize || !IoReadAt(fd, trailer, kTrailerSize, fileLength - kTrailerSize) ||
      !DATTrailerMatches(trailer)) {
    close(fd);
    return Invalid(kListSignature, path, "invalid signature", "no \"EX01\" before the last four bytes");
  }
  uint64_t blockLength = ReadLE32(trailer + kSignatureSize);
  if (blockLength > fileLength || blockLength < BlockNeeded(0, 0)) {
    close(fd);
    return Invalid(kListCrossMatch, path, "signature Cross Match failed",
                   "block length " + std::to_string(blockLength) + " does not fit a file of " +
                       std::to_string(fileLength) + " bytes");
  }
  uint64_t start = fileLength - blockLength;
  uint8_t leading[kSignatureSize];
  if (!IoReadAt(fd, leading, kSignatureSize, start) || std::memcmp(leading, trailer, kSignatureSize) != 0) {
    close(fd);
    return Invalid(kListCrossMatch, path, "signature Cross Match failed",
                   "the leading signature differs from the trailer");
  }
  DataFileHeader header;
  if (!IoReadAt(fd, &header, kHeaderSize, start + kSignatureSize)) {
    close(fd);
    return Invalid(kListCrossMatch, path, "signature Cross Match failed", "the header cannot be read");
  }
  std::vector<DiskRecord> records;
  uint64_t payload = 0;
  for (int k = 1; k <= header.diskCount; ++k) {
    if (BlockNeeded(uint64_t(k), 0) > blockLength) {
      close(fd);
      return Invalid(kListCrossMatch, path, "signature Cross Match failed",
                     "the block is too short for disk record " + std::to_string(k));
    }
    DiskRecord r;
    if (!IoReadAt(fd, &r, kRecordSize,
                  start + kSignatureSize + kHeaderSize + kRecordSize * uint64_t(k - 1))) {
      close(fd);
      return Invalid(kListCrossMatch, path, "signature Cross Match failed",
                     "disk record " + std::to_string(k) + " cannot be read");
    }
    r.fileName[sizeof r.fileName - 1] = '\0';
    r.subdirectory[sizeof r.subdirectory - 1] = '\0';
    if ((r.diskFlags & 15) != k) {
      close(fd);
      return Invalid(
          kListDiskId, path, "bad disk ID",
          "record " + std::to_string(k) + " carries disk number " + std::to_string(r.diskFlags & 15));
    }
    if (!DATPlainFileName(r.fileName) || !DATSafeSubdirectory(r.subdirectory)) {
      close(fd);
      return Invalid(kListDiskId, path, "bad file name",
                     "record " + std::to_string(k) + ": fileName \"" + r.fileName + "\", subdirectory \"" +
                         r.subdirectory + "\"");
    }
    payload += DiskFileSize(&r);
    records.push_back(r);
  }
  if (BlockNeeded(records.size(), payload) > blockLength) {
    close(fd);
    return Invalid(kListCrossMatch, path, "signature Cross Match failed",
                   "the embedded files need " + std::to_string(BlockNeeded(records.size(), payload)) +
                       " bytes; the block holds " + std::to_string(blockLength));
  }

  std::string image;
  std::string terms = "cannot be read";
  image.resize(std::size_t(start));
  if (IoReadAt(fd, image.data(), image.size(), 0)) {
    int64_t at = PackFindTermsArea(image);
    if (at == -1)
      terms = "no terms area";
    else if (at == -2)
      terms = "terms area marker found more than once";
    else
      terms = image[std::size_t(at) + 16] == 1 ? "the publisher's own" : "built-in";
  }

  Field("File:", path);
  Field("Program image:", std::to_string(start) + " bytes");
  Field("Block length:", std::to_string(blockLength) + " bytes");
  if (BlockNeeded(records.size(), payload) < blockLength)
    Field("Unused bytes:", std::to_string(blockLength - BlockNeeded(records.size(), payload)));
  Field("Terms pages:", terms);
  Field("baseName:", Text(header.baseName));
  Field("version:", Text(header.version));
  Field("shortDescription:", Text(header.shortDescription));
  Field("longDescription:", Text(header.longDescription));
  Field("language:", Text(header.language));
  Field("diskCount:", std::to_string(header.diskCount));
  char flags[64];
  std::snprintf(flags, sizeof flags, "0x%02X (menu label: %s)", header.optionFlags,
                (header.optionFlags & kOptionExtractLabel) ? "extract" : "create");
  Field("optionFlags:", flags);
  Field("installerName:", Text(header.installerName));
  Field("readmeName:", Text(header.readmeName));
  Field("defaultDestination:", Text(header.defaultDestination));
  uint64_t at = start + BlockNeeded(records.size(), 0) - kTrailerSize;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const DiskRecord& r = records[i];
    uint32_t size = DiskFileSize(&r);
    // Tell a disk archive of ours from any other embedded program.
    std::string kind = "other program";
    char magic[8];
    if (size >= kSfxTrailerSize && IoReadAt(fd, magic, sizeof magic, at + size - sizeof magic) &&
        std::memcmp(magic, kSfxMagic, sizeof magic) == 0)
      kind = "disk archive";
    std::printf("Disk %zu: fileName %s, fileSize %u, diskFlags 0x%02X, subdirectory \"%s\", %s\n", i + 1,
                r.fileName, size, r.diskFlags, r.subdirectory, kind.c_str());
    at += size;
  }
  close(fd);
  return 0;
}
