// tessaly-pack extract: every disk of a distribution program unpacked into
// DIR/<its subdirectory>, as the program's copy lays it out, without a
// terminal and without running anything. The package is verified whole
// first, so a damaged one writes nothing. DIR is held to the rule of the
// program's destinations: nothing on the way to it that another user can
// change, and it is opened once, one component at a time, and unpacked
// into through that descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/dos_base.h"
#include "platform/hostio.h"
#include "platform/path_name.h"
#include "tools/pack/pack.h"
#include "tools/pack/pack_sfx.h"

namespace {

const char kExtractHelp[] =
    "Unpacks every disk of FILE into DIR/<the disk's subdirectory>, as the\n"
    "distribution program's copy to DIR would lay it out (stored directories\n"
    "kept, existing files replaced), without a terminal and without running\n"
    "any program. FILE is verified whole first (see verify): a damaged\n"
    "package writes nothing. DIR is created when missing (its directories\n"
    "writable by their owner alone). A DIR that another user could change is\n"
    "refused, writing nothing: every component on the way to it (and where a\n"
    "link leads) must belong to you or root (under sudo, to SUDO_UID too),\n"
    "and may be writable by others only when it is a sticky directory above\n"
    "DIR, by its group only when that group is its owner's alone. Nothing is\n"
    "said per file unless --verbose: then one line per file unpacked on\n"
    "standard output. Without it a terminal on standard output shows one\n"
    "progress line per disk, redrawn up to ten times a second.\n"
    "\n"
    "  --verbose   one line per file unpacked\n"
    "\n"
    "SIGINT, SIGTERM, SIGHUP or SIGQUIT end it with 128 + the signal: the\n"
    "disk being unpacked is taken back as after damage (what it replaced is\n"
    "put back, what it made goes); a DIR that this run made goes with all it\n"
    "holds (and the directories it made on the way to it), and so does a\n"
    "disk's directory that it made in DIR. Where DIR or a disk's directory\n"
    "was there before, the disks unpacked into it before the signal stay.\n"
    "\n"
    "Exit code 0 when every disk is unpacked; the codes of verify when FILE\n"
    "is not sound; 1 when a disk cannot be unpacked.\n";

constexpr int kMissing = -2;

// Opens the directory path (absolute, or below the held directory startFd,
// shown as `shown`) by the host layer's rule for paths that another user
// may change (HostOpenGuarded), making missing components when `create` is
// set; without it a missing one ends the walk with kMissing. The directory
// (close-on-exec), or -1 after a message in *fault.
int OpenGuarded(int startFd, const std::string& path, const std::string& shown, bool create,
                std::string* fault) {
  HostGuard guard;
  guard.startFd = startFd;
  guard.shown = shown.c_str();
  guard.createMode = create ? 0755 : 0;
  int fd = HostOpenGuarded(path.c_str(), &guard);
  // A disk's directory is the package's text: escaped in messages.
  std::string name = SfxPrintable(StdString(guard.where));
  if (guard.end == kGuardMissing) return kMissing;
  if (guard.end == kGuardTheirs) *fault = name + ": can be changed by another user; nothing was extracted";
  if (guard.end == kGuardFault) {
    errno = guard.err;
    *fault = guard.err == ENOTDIR ? name + ": not a directory" : IoErrnoText(name);
  }
  return fd;
}

// The name a disk's directory has in dir: the last component of its
// subdirectory, or an existing entry equal to it in other letter case, as
// on the program's drives; "" for dir itself.
std::string DiskName(int dirFd, const char* subdirectory) {
  std::string name = PathBaseName(subdirectory, kDosPath);
  if (name.empty() || name == ".") return "";
  int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!d && listFd >= 0) close(listFd);
  while (struct dirent* de = d ? readdir(d) : nullptr) {
    if (PackSameIgnoringCase(de->d_name, name)) {
      name = de->d_name;
      break;
    }
  }
  if (d) closedir(d);
  return name;
}

// Unpacks disk i with the disk-archive program's own code, from inside
// the package, into the held directory destFd (shown as dest): its line
// per file on standard output while verbose, else its progress line where
// that is a terminal.
int Unpack(const Package& p, std::size_t i, int destFd, const std::string& dest) {
  SfxOptions opt;
  opt.keepDirs = true;
  opt.overwrite = true;
  opt.dest = dest.c_str();
  opt.destFd = destFd;
  opt.fd = p.fd;
  opt.offset = p.offsets[i];
  opt.length = DiskFileSize(&p.records[i]);
  opt.stop = PackStopFlag();
  opt.verbose = PackGetVerbosity() == kPackVerbose;
  int code = SfxExtract(opt);
  std::fflush(stdout);
  if (*PackStopFlag()) return kPackFault;
  if (code != kSfxOk) {
    PackComplain("disk %zu: not unpacked into %s (exit code %d)", i + 1, SfxPrintable(dest).c_str(), code);
    return kPackFault;
  }
  return kPackOk;
}

// Empties the held directory topFd of all it holds, following no link:
// what this run made there. Each directory is opened beneath topFd by its
// path, so that no depth costs a descriptor a level, and looked at once
// more when what it held is gone; what cannot be removed stays.
void RemoveInside(int topFd) {
  struct Level {
    std::string path;  // below topFd; "" is topFd itself
    bool listed;
  };
  std::vector<Level> stack{{"", false}};
  while (!stack.empty()) {
    const std::string at = stack.back().path;
    bool deeper = false;
    int fd = stack.back().listed ? -1 : SfxOpenBeneath(topFd, at, O_RDONLY | O_DIRECTORY);
    stack.back().listed = true;
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d && fd >= 0) close(fd);
    while (struct dirent* de = d ? readdir(d) : nullptr) {
      if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
      struct stat st;
      bool isDir = de->d_type == DT_DIR ||
                   (de->d_type == DT_UNKNOWN &&
                    fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode));
      if (unlinkat(dirfd(d), de->d_name, isDir ? AT_REMOVEDIR : 0) != 0 && isDir) {
        stack.push_back({at.empty() ? de->d_name : at + "/" + de->d_name, false});
        deeper = true;
      }
    }
    if (d) closedir(d);
    if (deeper) continue;
    stack.pop_back();
    if (at.empty()) continue;
    std::size_t slash = at.rfind('/');
    int parentFd =
        SfxOpenBeneath(topFd, slash == std::string::npos ? "" : at.substr(0, slash), O_RDONLY | O_DIRECTORY);
    if (parentFd >= 0) {
      unlinkat(parentFd, at.substr(slash + 1).c_str(), AT_REMOVEDIR);
      close(parentFd);
    }
  }
}

// DIR and the directories on the way to it that are not there yet, DIR
// first: those the run makes.
std::vector<std::string> Missing(std::string dir) {
  std::vector<std::string> missing;
  struct stat st;
  for (;;) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::size_t slash = dir.rfind('/');
    std::string base = dir.substr(slash == std::string::npos ? 0 : slash + 1);
    if (base.empty() || base == "." || base == ".." || lstat(dir.c_str(), &st) == 0) return missing;
    missing.push_back(dir);
    if (slash == std::string::npos) return missing;
    dir.resize(slash);
  }
}

}  // namespace

int PackExtract(int argc, char** argv) {
  if (PackWantsHelp(argc, argv)) {
    std::printf("Usage: %s extract [--verbose] FILE DIR\n\n", packProgram);
    std::fputs(kExtractHelp, stdout);
    return kPackOk;
  }
  // Nothing is written before DIR is made: until then a signal ends it at once.
  PackEndOnSignals("extract");
  std::vector<std::string> words;
  bool verbose = false;
  int code = PackParseArgs(argc, argv, "extract", {{"--verbose", nullptr, nullptr, &verbose}}, &words);
  if (code != kPackOk) return code;
  PackSetVerbosity(verbose ? kPackVerbose : kPackNormal);
  if (words.size() != 2) {
    PackComplain("extract: FILE and DIR expected (see extract --help)");
    return kPackUsage;
  }
  Package p;
  std::string fault;
  code = PackOpen(words[0], &p, &fault);
  if (code == kPackOk && p.diskArchive) {
    fault =
        SfxPrintable(words[0]) + ": a disk archive on its own: it unpacks itself (run it with a destination)";
    code = kPackFault;
  }
  if (code == kPackOk) code = PackVerifyDisks(p, &fault);
  for (std::size_t i = 0; code == kPackOk && i < p.records.size(); ++i) {
    if (!PackIsDiskArchive(p.fd, p.offsets[i], DiskFileSize(&p.records[i]))) {
      fault = "disk " + std::to_string(i + 1) + ": " + SfxPrintableText(std::string(p.records[i].fileName)) +
              " is another program than a disk archive: it is unpacked only by running it";
      code = kPackFault;
    }
  }
  // DIR and every disk's directory in it are checked before anything is made.
  std::string dir = words[1];
  char cwd[PATH_MAX];
  if ((dir.empty() || dir[0] != '/') && getcwd(cwd, sizeof cwd)) dir = std::string(cwd) + "/" + dir;
  int dirFd = -1;
  struct stat st;
  const std::vector<std::string> dirsMade = Missing(dir);
  if (code == kPackOk) PackStopOnSignals("extract");
  if (code == kPackOk && (dirFd = OpenGuarded(-1, dir, "", true, &fault)) < 0) code = kPackFault;
  std::vector<std::string> names;
  for (std::size_t i = 0; code == kPackOk && i < p.records.size(); ++i) {
    names.push_back(DiskName(dirFd, p.records[i].subdirectory));
    int fd = names.back().empty() ? kMissing : OpenGuarded(dirFd, names.back(), dir, false, &fault);
    if (fd == -1) code = kPackFault;
    if (fd >= 0) close(fd);
  }
  if (code != kPackOk) {
    PackComplain("%s", fault.c_str());
    if (dirFd >= 0) close(dirFd);
    PackClose(&p);
    return code;
  }
  SfxSetProgramName(packProgram);
  std::vector<std::string> made;  // the disks' directories this run makes
  for (std::size_t i = 0; code == kPackOk && i < p.records.size(); ++i) {
    if (!names[i].empty() && fstatat(dirFd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      made.push_back(names[i]);
    int fd =
        names[i].empty() ? fcntl(dirFd, F_DUPFD_CLOEXEC, 0) : OpenGuarded(dirFd, names[i], dir, true, &fault);
    if (fd < 0) {
      if (names[i].empty()) fault = IoErrnoText(dir);
      PackComplain("%s", fault.c_str());
      code = kPackFault;
    } else {
      code = Unpack(p, i, fd, names[i].empty() ? dir : dir + "/" + names[i]);
      close(fd);
    }
  }
  if (int stopped = PackStopEnd()) {
    // The disk being unpacked is taken back; what the finished ones laid
    // goes where this run made the directory they went into.
    for (std::size_t j = made.size(); dirsMade.empty() && j-- > 0;) {
      int fd = SfxOpenBeneath(dirFd, made[j], O_RDONLY | O_DIRECTORY);
      if (fd >= 0) {
        RemoveInside(fd);
        close(fd);
      }
      unlinkat(dirFd, made[j].c_str(), AT_REMOVEDIR);
    }
    if (!dirsMade.empty()) RemoveInside(dirFd);
    for (const std::string& d : dirsMade) rmdir(d.c_str());
    code = stopped;
  }
  close(dirFd);
  PackClose(&p);
  return code;
}
