// tessaly-pack extract: every disk of a distribution program unpacked into
// DIR/<its subdirectory>, as the program's copy lays it out, without a
// terminal and without running anything. The package is verified whole
// first, so a damaged one writes nothing.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/hostio/hostio.h"
#include "tools/pack/pack.h"
#include "tools/sfx/sfx.h"

namespace {

const char kExtractHelp[] =
    "Unpacks every disk of FILE into DIR/<the disk's subdirectory>, as the\n"
    "distribution program's copy to DIR would lay it out (stored directories\n"
    "kept, existing files replaced), without a terminal and without running\n"
    "any program. FILE is verified whole first (see verify): a damaged\n"
    "package writes nothing. DIR is created when missing. One line per file\n"
    "unpacked on standard output.\n"
    "\n"
    "Exit code 0 when every disk is unpacked; the codes of verify when FILE\n"
    "is not sound; 1 when a disk cannot be unpacked.\n";

bool MakeDirs(const std::string& path, std::string* error) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      *error = IoErrnoText(part);
      return false;
    }
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = path + ": not a directory";
    return false;
  }
  return true;
}

// The directory a disk unpacks into: the last component of its
// subdirectory below dir; an existing entry of that name in any letter
// case is taken, as on the program's drives.
std::string DiskDirectory(const std::string& dir, const char* subdirectory) {
  std::string name = PackNamePart(subdirectory);
  if (name.empty() || name == ".") return dir;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* de = readdir(d)) {
      if (PackSameIgnoringCase(de->d_name, name)) {
        name = de->d_name;
        break;
      }
    }
    closedir(d);
  }
  return dir + "/" + name;
}

// Unpacks disk i with the disk-archive program's own code, from inside
// the package.
int Unpack(const Package& p, std::size_t i, const std::string& dest) {
  SfxOptions opt;
  opt.keepDirs = true;
  opt.overwrite = true;
  opt.dest = dest.c_str();
  opt.fd = p.fd;
  opt.offset = p.offsets[i];
  opt.length = DiskFileSize(&p.records[i]);
  int code = SfxExtract(opt);
  if (code != kSfxOk) {
    PackComplain("disk %zu: not unpacked into %s (exit code %d)", i + 1, dest.c_str(), code);
    return kPackFault;
  }
  return kPackOk;
}

}  // namespace

int PackExtract(int argc, char** argv) {
  if (PackWantsHelp(argc, argv)) {
    std::printf("Usage: %s extract FILE DIR\n\n", packProgram);
    std::fputs(kExtractHelp, stdout);
    return kPackOk;
  }
  std::vector<std::string> words;
  int code = PackParseArgs(argc, argv, "extract", {}, &words);
  if (code != kPackOk) return code;
  if (words.size() != 2) {
    PackComplain("extract: FILE and DIR expected (see extract --help)");
    return kPackUsage;
  }
  Package p;
  std::string fault;
  code = PackOpen(words[0], &p, &fault);
  if (code == kPackOk) code = PackVerifyDisks(p, &fault);
  for (std::size_t i = 0; code == kPackOk && i < p.records.size(); ++i) {
    if (!PackIsDiskArchive(p.fd, p.offsets[i], DiskFileSize(&p.records[i]))) {
      fault = "disk " + std::to_string(i + 1) + ": " + p.records[i].fileName +
              " is another program than a disk archive: it is unpacked only by running it";
      code = kPackFault;
    }
  }
  char real[PATH_MAX];
  if (code == kPackOk && (!MakeDirs(words[1], &fault) || !realpath(words[1].c_str(), real))) {
    if (fault.empty()) fault = IoErrnoText(words[1]);
    code = kPackFault;
  }
  if (code != kPackOk) {
    PackComplain("%s", fault.c_str());
    PackClose(&p);
    return code;
  }
  SfxSetProgramName(packProgram);
  for (std::size_t i = 0; code == kPackOk && i < p.records.size(); ++i)
    code = Unpack(p, i, DiskDirectory(real, p.records[i].subdirectory));
  PackClose(&p);
  return code;
}
