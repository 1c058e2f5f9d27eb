// tessaly-pack list and verify: a distribution program checked the way the
// program itself checks its data file at start; list shows the header
// fields, the disk records and (--files) each disk's files; verify reads
// every disk archive whole as well.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "format/terms_area.h"
#include "tools/hostio/hostio.h"
#include "tools/pack/pack.h"
#include "tools/sfx/sfx.h"

namespace {

const char kListHelp[] =
    "Checks FILE as the distribution program checks its own data file at\n"
    "start (signatures, block length, disk numbers, file names) and shows\n"
    "the header fields and disk records; with --files also each disk's\n"
    "files with their size and mode. When the file is not valid the reason\n"
    "goes to standard error and the exit code is the one the program would\n"
    "end with: 1 cannot be opened, 2 invalid signature, 3 signatures or\n"
    "lengths do not match, 5 bad disk record; 6 a disk archive is damaged.\n";

const char kVerifyHelp[] =
    "Checks FILE as the distribution program checks its own data file at\n"
    "start, then reads each disk archive whole: its trailer, the checksums\n"
    "of its stream and of its program image, and every entry, which must be\n"
    "one the disk-archive program unpacks. Nothing is written. Exit code 0\n"
    "when all of it is sound; otherwise the fault on standard error\n"
    "(\"disk 2: ...\") and the code: 1 cannot be opened, 2 invalid signature,\n"
    "3 signatures or lengths do not match, 5 bad disk record, 6 a disk\n"
    "archive is damaged.\n";

template <std::size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

void Field(const char* label, const std::string& value) { std::printf("%-22s%s\n", label, value.c_str()); }

// Which terms pages the program image carries.
std::string TermsKind(const Package& p) {
  std::string image(std::size_t(p.imageLength), '\0');
  if (!IoReadAt(p.fd, image.data(), image.size(), 0)) return "cannot be read";
  int64_t at = PackFindTermsArea(image);
  if (at == -1) return "no terms area";
  if (at == -2) return "terms area marker found more than once";
  return image[std::size_t(at) + kTermsUsedOffset] == 1 ? "the publisher's own" : "built-in";
}

void PrintHeader(const Package& p) {
  const DataFileHeader& h = p.header;
  Field("File:", p.path);
  Field("Program image:", std::to_string(p.imageLength) + " bytes");
  Field("Block length:", std::to_string(p.blockLength) + " bytes");
  if (p.blockNeeded < p.blockLength) Field("Unused bytes:", std::to_string(p.blockLength - p.blockNeeded));
  Field("Terms pages:", TermsKind(p));
  Field("baseName:", Text(h.baseName));
  Field("version:", Text(h.version));
  Field("shortDescription:", Text(h.shortDescription));
  Field("longDescription:", Text(h.longDescription));
  Field("language:", Text(h.language));
  Field("diskCount:", std::to_string(h.diskCount));
  char flags[64];
  std::snprintf(flags, sizeof flags, "0x%02X (menu label: %s)", h.optionFlags,
                (h.optionFlags & kOptionExtractLabel) ? "extract" : "create");
  Field("optionFlags:", flags);
  Field("installerName:", Text(h.installerName));
  Field("readmeName:", Text(h.readmeName));
  Field("defaultDestination:", Text(h.defaultDestination));
}

bool IsOurs(const Package& p, std::size_t i) {
  return PackIsDiskArchive(p.fd, p.offsets[i], DiskFileSize(&p.records[i]));
}

void PrintDisks(const Package& p) {
  for (std::size_t i = 0; i < p.records.size(); ++i) {
    const DiskRecord& r = p.records[i];
    std::printf("Disk %zu: fileName %s, fileSize %u, diskFlags 0x%02X, subdirectory \"%s\", %s\n", i + 1,
                r.fileName, DiskFileSize(&r), r.diskFlags, r.subdirectory,
                IsOurs(p, i) ? "disk archive" : "other program");
  }
}

std::string ModeText(const ArchiveEntry& e) {
  std::string s = e.type == 'd' ? "d" : e.type == 'l' ? "l" : e.type == 'f' ? "-" : "?";
  const char* letters = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) s += (e.mode & (0400u >> bit)) ? letters[bit] : '-';
  return s;
}

// One disk's files, or its fault (false).
bool PrintFiles(const Package& p, std::size_t i) {
  std::printf("\nDisk %zu files:\n", i + 1);
  if (!IsOurs(p, i)) {
    std::printf("  (another program: its files are not known)\n");
    return true;
  }
  std::string error;
  bool ok = PackReadArchive(
      p.fd, p.offsets[i], DiskFileSize(&p.records[i]),
      [](const ArchiveEntry& e) {
        std::printf("  %s %12llu  %s", ModeText(e).c_str(), (unsigned long long)e.size, e.path.c_str());
        if (e.type == 'l' || e.hardLink) std::printf(" -> %s", e.link.c_str());
        std::printf("\n");
      },
      &error);
  if (!ok) PackComplain("disk %zu: %s", i + 1, error.c_str());
  return ok;
}

// The one FILE of list and verify into *path; -1 after the help.
int OneFile(int argc, char** argv, const char* command, const char* help, bool* files, std::string* path) {
  if (PackWantsHelp(argc, argv)) {
    std::printf("Usage: %s %s%s FILE\n\n", packProgram, command, files ? " [--files]" : "");
    std::fputs(help, stdout);
    return -1;
  }
  std::vector<std::string> words;
  std::vector<PackOption> options;
  if (files) options.push_back({"--files", nullptr, nullptr, files});
  int code = PackParseArgs(argc, argv, command, options, &words);
  if (code != kPackOk) return code;
  if (words.size() != 1) {
    PackComplain("%s: one FILE expected (see %s --help)", command, command);
    return kPackUsage;
  }
  *path = words[0];
  return kPackOk;
}

}  // namespace

int PackVerifyDisks(const Package& p, std::string* fault) {
  for (std::size_t i = 0; i < p.records.size(); ++i) {
    std::string error;
    if (IsOurs(p, i) && !SfxVerify(p.fd, p.offsets[i], DiskFileSize(&p.records[i]), &error)) {
      *fault = "disk " + std::to_string(i + 1) + ": " + error;
      return kPackDamaged;
    }
  }
  return kPackOk;
}

int PackList(int argc, char** argv) {
  bool files = false;
  std::string path;
  int code = OneFile(argc, argv, "list", kListHelp, &files, &path);
  if (code != kPackOk) return code < 0 ? kPackOk : code;
  Package p;
  std::string fault;
  code = PackOpen(path, &p, &fault);
  if (code != kPackOk) {
    PackComplain("%s", fault.c_str());
    PackClose(&p);
    return code;
  }
  PrintHeader(p);
  PrintDisks(p);
  for (std::size_t i = 0; files && i < p.records.size(); ++i)
    if (!PrintFiles(p, i)) code = kPackDamaged;
  PackClose(&p);
  return code;
}

int PackVerify(int argc, char** argv) {
  std::string path;
  int code = OneFile(argc, argv, "verify", kVerifyHelp, nullptr, &path);
  if (code != kPackOk) return code < 0 ? kPackOk : code;
  Package p;
  std::string fault;
  code = PackOpen(path, &p, &fault);
  if (code == kPackOk) code = PackVerifyDisks(p, &fault);
  if (code != kPackOk)
    PackComplain("%s", fault.c_str());
  else
    std::printf("%s: sound: %zu disk%s\n", p.path.c_str(), p.records.size(),
                p.records.size() == 1 ? "" : "s");
  PackClose(&p);
  return code;
}
