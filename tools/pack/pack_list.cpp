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

#include "format/datafile_format.h"
#include "format/terms_area.h"
#include "tools/hostio/hostio.h"
#include "tools/pack/pack.h"
#include "tools/sfx/sfx.h"

namespace {

// Exit code for a file that cannot be examined at all; a data file that is
// not valid ends with the code the program would end with.
constexpr int kListOpen = 1;

// What exactly is wrong, for the listing's message.
std::string FaultDetail(const DataFileFault& f) {
  const std::string k = std::to_string(f.disk);
  switch (f.kind) {
    case kDataFileNoTrailer:
      return "no \"EX01\" before the last four bytes";
    case kDataFileBlockLength:
      return "block length " + std::to_string(f.blockLength) + " does not fit a file of " +
             std::to_string(f.fileLength) + " bytes";
    case kDataFileLeading:
      return "the leading signature differs from the trailer";
    case kDataFileHeaderUnread:
      return "the header cannot be read";
    case kDataFileShortForRecord:
      return "the block is too short for disk record " + k;
    case kDataFileRecordUnread:
      return "disk record " + k + " cannot be read";
    case kDataFileDiskId:
      return "record " + k + " carries disk number " + std::to_string(f.diskNumber);
    case kDataFileBadName:
      return "record " + k + ": fileName \"" + f.record.fileName + "\", subdirectory \"" +
             f.record.subdirectory + "\"";
    case kDataFileShortForFiles:
      return "the embedded files need " + std::to_string(f.needed) + " bytes; the block holds " +
             std::to_string(f.blockLength);
    case kDataFileNoMemory:
    case kDataFileOk:
      break;
  }
  return "";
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
  DataFileImage checked;
  DataFileFault fault;
  if (!DataFileCheck(fd, &checked, &fault)) {
    close(fd);
    return Invalid(DataFileFaultInfo(fault.kind).exitCode, path, DataFileFaultInfo(fault.kind).words,
                   FaultDetail(fault));
  }
  uint64_t start = checked.blockStart;
  uint64_t blockLength = checked.blockLength;
  uint64_t payload = checked.payload;
  const DataFileHeader& header = checked.header;
  std::vector<DiskRecord> records(checked.records, checked.records + header.diskCount);
  DataFileRelease(&checked);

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
      terms = image[std::size_t(at) + kTermsUsedOffset] == 1 ? "the publisher's own" : "built-in";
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
