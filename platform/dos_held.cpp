// A directory held open for a whole run, and the files created, run and
// removed through its descriptor: what a rename of the directory, or of
// anything above it, does elsewhere changes nothing here.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/path_name.h"

namespace {

bool PlainName(const char* name) {
  return name != nullptr && *name != '\0' && std::strchr(name, '/') == nullptr &&
         std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

bool RuleHolds(const struct stat& st, DosDirRule rule) {
  uid_t me = geteuid();
  if (rule == DosDirRule::Private) return st.st_uid == me && (st.st_mode & 077) == 0;
  return (st.st_uid == me || st.st_uid == 0) && (st.st_mode & 022) == 0;
}

}  // namespace

int DosOpenDir(const char* dosPath, DosDirRule rule, DosDirId* id) {
  std::string host;
  if (!DosResolve(dosPath, &host)) return -1;
  return HostOpenDir(host.c_str(), rule, id);
}

int HostOpenDir(const char* hostPath, DosDirRule rule, DosDirId* id) {
  int fd = open(hostPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !RuleHolds(st, rule)) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  if (id != nullptr) {
    id->dev = uint64_t(st.st_dev);
    id->ino = uint64_t(st.st_ino);
  }
  return fd;
}

int HostDirUnfit(int dirFd) {
  struct statvfs vfs;
  if (fstatvfs(dirFd, &vfs) != 0) return errno;
  if ((vfs.f_flag & ST_RDONLY) != 0) return EROFS;
  // Root may write into the blocks kept back from everyone else; a file
  // system that counts no blocks at all tells nothing.
  if (vfs.f_blocks > 0 && (geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail) == 0) return ENOSPC;
  // Last, so that a caller who can do without running in place knows
  // nothing else stands in the way.
  if ((vfs.f_flag & ST_NOEXEC) != 0) return EACCES;
  return 0;
}

namespace {

// The number a working directory's name stands for ("~TMP" and four
// digits, or "~TMP10000"), or -1. anyCase: the prefix in any letter case,
// as the drives' names are matched.
int WorkDirNumber(const char* name, bool anyCase) {
  std::size_t prefix = std::strlen(kWorkDirPrefix);
  bool same = anyCase ? strncasecmp(name, kWorkDirPrefix, prefix) == 0
                      : std::strncmp(name, kWorkDirPrefix, prefix) == 0;
  if (!same) return -1;
  int value = 0;
  std::size_t digits = 0;
  for (const char* c = name + prefix; *c != '\0'; ++c, ++digits) {
    if (*c < '0' || *c > '9' || digits > 4) return -1;
    value = value * 10 + (*c - '0');
  }
  if (digits == 4) return value;
  return digits == 5 && value == kWorkDirLastNumber ? value : -1;
}

// The names of the directory taken, by number, read in one pass.
bool TakenWorkNumbers(int dirFd, bool anyCase, std::vector<bool>* taken) {
  taken->assign(kWorkDirLastNumber + 1, false);
  int copy = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = copy >= 0 ? fdopendir(copy) : nullptr;
  if (d == nullptr) {
    if (copy >= 0) close(copy);
    return false;
  }
  while (struct dirent* e = readdir(d)) {
    int n = WorkDirNumber(e->d_name, anyCase);
    if (n >= 0) (*taken)[std::size_t(n)] = true;
  }
  closedir(d);
  return true;
}

// Names found free by the scan but made meanwhile by someone else, before
// the directory counts as taken throughout.
constexpr int kWorkDirRaces = 64;

}  // namespace

int HostMakeWorkDir(const char* parentHost, std::string* path, bool anyCase) {
  std::string parent = parentHost != nullptr ? parentHost : "";
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  auto named = [&](int n) {
    char name[16];
    std::snprintf(name, sizeof name, "%s%04d", kWorkDirPrefix, n);
    *path = parent + (parent == "/" ? "" : "/") + name;
    return path->c_str() + path->size() - std::strlen(name);
  };
  named(0);
  int dirFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return -1;
  std::vector<bool> taken;
  if (!TakenWorkNumbers(dirFd, anyCase, &taken)) {
    int err = errno;
    close(dirFd);
    errno = err;
    return -1;
  }
  int err = EEXIST;
  int races = 0;
  bool tried = false;
  for (int n = 0; n <= kWorkDirLastNumber && races <= kWorkDirRaces; ++n) {
    if (taken[std::size_t(n)]) continue;
    tried = true;
    if (mkdirat(dirFd, named(n), 0700) == 0) {
      close(dirFd);
      return 0;
    }
    err = errno;
    if (err != EEXIST) break;
    ++races;
  }
  if (!tried) named(kWorkDirLastNumber);
  close(dirFd);
  errno = err;
  return -1;
}

int HostMarkRun(int dirFd) {
  if (flock(dirFd, LOCK_EX | LOCK_NB) != 0) return -1;
  int fd = openat(dirFd, kRunMark, O_CREAT | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    flock(dirFd, LOCK_UN);
    errno = err;
    return -1;
  }
  close(fd);
  return 0;
}

namespace {

// "~TMP" and four or five digits: a working directory's name.
bool WorkDirName(const char* name) {
  std::size_t prefix = std::strlen(kWorkDirPrefix);
  if (std::strncmp(name, kWorkDirPrefix, prefix) != 0) return false;
  std::size_t digits = 0;
  for (const char* c = name + prefix; *c != '\0'; ++c, ++digits)
    if (*c < '0' || *c > '9') return false;
  return digits == 4 || digits == 5;
}

// Empties and removes one dead run's directory (held as dirFd, locked):
// only plain files are deleted; anything else keeps it in place.
void RemoveDeadRun(int parentFd, const char* name, int dirFd) {
  int copy = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = copy >= 0 ? fdopendir(copy) : nullptr;
  if (d == nullptr) {
    if (copy >= 0) close(copy);
    return;
  }
  while (struct dirent* e = readdir(d)) {
    struct stat st;
    if (std::strcmp(e->d_name, kRunMark) != 0 && fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
      unlinkat(dirFd, e->d_name, 0);
  }
  closedir(d);
  // The mark goes last: a removal cut short leaves a directory that the
  // next run still knows for a dead run's.
  unlinkat(dirFd, kRunMark, 0);
  struct stat held, named;
  if (fstat(dirFd, &held) == 0 && fstatat(parentFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino)
    unlinkat(parentFd, name, AT_REMOVEDIR);
}

}  // namespace

void HostRemoveDeadRuns(const char* parentHost) {
  int parentFd = open(parentHost, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) return;
  int copy = openat(parentFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = copy >= 0 ? fdopendir(copy) : nullptr;
  if (d == nullptr) {
    if (copy >= 0) close(copy);
    close(parentFd);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d))
    if (WorkDirName(e->d_name)) names.push_back(e->d_name);
  closedir(d);
  for (const std::string& name : names) {
    int dirFd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) continue;
    struct stat st, mark;
    // This user's, private, marked by its run, and no live run holds it.
    if (fstat(dirFd, &st) == 0 && RuleHolds(st, DosDirRule::Private) &&
        fstatat(dirFd, kRunMark, &mark, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(mark.st_mode) &&
        flock(dirFd, LOCK_EX | LOCK_NB) == 0)
      RemoveDeadRun(parentFd, name.c_str(), dirFd);
    close(dirFd);
  }
  close(parentFd);
}

bool DosExistsAt(int dirFd, const char* name) {
  struct stat st;
  return PlainName(name) && fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int DosCreateAt(int dirFd, const char* name, unsigned mode) {
  if (!PlainName(name)) {
    errno = ENOENT;
    return -1;
  }
  // Close-on-exec: a child must not hold a file we are still writing (an
  // archive open for writing cannot be executed).
  return openat(dirFd, name, O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
}

int DosDeleteAt(int dirFd, const char* name) {
  if (!PlainName(name)) {
    errno = ENOENT;
    return -1;
  }
  return unlinkat(dirFd, name, 0);
}

int DosRmdirSame(const char* dosPath, const DosDirId& id) {
  std::string host;
  if (!DosResolve(dosPath, &host)) return -1;
  return HostRmdirSame(host.c_str(), id);
}

int HostRmdirSame(const char* hostPath, const DosDirId& id) {
  std::string host = hostPath;
  std::size_t start = PathBaseStart(host.c_str(), kHostPath);
  if (start == 0 || start >= host.size()) {
    errno = EINVAL;
    return -1;
  }
  std::string parent = start == 1 ? "/" : host.substr(0, start - 1);
  std::string name = host.substr(start);
  int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) return -1;
  struct stat st;
  int result = -1;
  if (fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // errno from the lookup
  } else if (!S_ISDIR(st.st_mode) || uint64_t(st.st_dev) != id.dev || uint64_t(st.st_ino) != id.ino) {
    errno = ESTALE;
  } else {
    result = unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
  }
  int saved = errno;
  close(parentFd);
  errno = saved;
  return result;
}

int HostHold(const char* hostPath, DosDirId* id) {
  int fd = open(hostPath, O_PATH | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  id->dev = uint64_t(st.st_dev);
  id->ino = uint64_t(st.st_ino);
  return fd;
}

bool DosHeldHasEntries(int heldFd) {
  int copy = openat(heldFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = copy >= 0 ? fdopendir(copy) : nullptr;
  if (d == nullptr) {
    if (copy >= 0) close(copy);
    return false;
  }
  bool any = false;
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      any = true;
      break;
    }
  }
  closedir(d);
  return any;
}

bool DosLeadsTo(const char* dosPath, const DosDirId& id) {
  std::string host;
  struct stat st;
  return DosResolve(dosPath, &host) && stat(host.c_str(), &st) == 0 && uint64_t(st.st_dev) == id.dev &&
         uint64_t(st.st_ino) == id.ino;
}
