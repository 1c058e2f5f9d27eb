// Host I/O of the tools.
#include "platform/hostio.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/dos.h"
#include "platform/path_name.h"

namespace {

constexpr std::size_t kCopyBlock = 1 << 20;

std::string DirectoryOf(const std::string& path) {
  std::size_t start = PathBaseStart(path.c_str(), kHostPath);
  if (start == 0) return ".";
  return start == 1 ? "/" : path.substr(0, start - 1);
}

// The temporary files being written, for a signal handler to remove: a
// slot is claimed (2), filled, then published (1); the handler reads only
// published ones.
struct Unfinished {
  std::atomic<int> state{0};
  char path[PATH_MAX];
};
Unfinished unfinished[8];

Unfinished* Publish(const std::string& path) {
  if (path.size() >= PATH_MAX) return nullptr;
  for (Unfinished& u : unfinished) {
    int free = 0;
    if (!u.state.compare_exchange_strong(free, 2)) continue;
    std::memcpy(u.path, path.c_str(), path.size() + 1);
    u.state.store(1);
    return &u;
  }
  return nullptr;  // more at once than a tool writes: left to the next run
}

void Withdraw(const std::string& path) {
  for (Unfinished& u : unfinished)
    if (u.state.load() == 1 && path == u.path) u.state.store(0);
}

// True for a name IoReplaceBegin gives: the prefix and six letters or digits.
bool IsReplacementName(const char* name) {
  const std::size_t n = sizeof kIoReplacePrefix - 1;
  if (std::strncmp(name, kIoReplacePrefix, n) != 0 || std::strlen(name) != n + 6) return false;
  for (const char* c = name + n; *c; ++c)
    if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9'))) return false;
  return true;
}

// True when the name in dirFd still leads to the open file fd.
bool NameHolds(int dirFd, const char* name, int fd) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::string IoErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

bool IoCopyRange(int in, uint64_t offset, uint64_t length, int out, bool* readFault) {
  std::vector<char> buffer(std::min<uint64_t>(length, kCopyBlock));
  while (length > 0) {
    std::size_t n = std::size_t(std::min<uint64_t>(length, buffer.size()));
    if (!IoReadAt(in, buffer.data(), n, offset)) {
      *readFault = true;
      return false;
    }
    if (!IoWriteAll(out, buffer.data(), n)) {
      *readFault = false;
      return false;
    }
    offset += n;
    length -= n;
  }
  return true;
}

int IoReplaceClearLeftovers(const std::string& dir) {
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = dirFd >= 0 ? fdopendir(dirFd) : nullptr;
  if (!d) {
    if (dirFd >= 0) close(dirFd);
    return 0;
  }
  int removed = 0;
  while (struct dirent* de = readdir(d)) {
    if (!IsReplacementName(de->d_name)) continue;
    int fd = openat(dirFd, de->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    // A live writer holds its file locked until it is renamed or removed;
    // once the lock is ours, the name must still be that file's.
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && NameHolds(dirFd, de->d_name, fd) &&
        unlinkat(dirFd, de->d_name, 0) == 0)
      ++removed;
    if (fd >= 0) close(fd);
  }
  closedir(d);
  return removed;
}

bool IoReplaceBegin(const std::string& path, IoReplacement* r, std::string* error) {
  std::string dir = DirectoryOf(path);
  r->path = path;
  IoReplaceClearLeftovers(dir);
  // A later run that cleared the file as a leftover between its making and
  // its lock has taken its name: then another is made.
  for (int attempt = 0; attempt < 10; ++attempt) {
    r->temp = dir + "/" + kIoReplacePrefix + "XXXXXX";
    r->fd = mkostemp(r->temp.data(), O_CLOEXEC);
    if (r->fd < 0) break;
    std::string base = r->temp.substr(dir.size() + 1);
    int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool held = dirFd >= 0 && flock(r->fd, LOCK_EX) == 0 && NameHolds(dirFd, base.c_str(), r->fd);
    if (dirFd >= 0) close(dirFd);
    if (held) {
      Publish(r->temp);
      return true;
    }
    close(r->fd);
    r->fd = -1;
  }
  *error = IoErrnoText("cannot create a file in " + dir);
  r->temp.clear();
  return false;
}

void IoReplaceRemoveUnfinished() {
  for (Unfinished& u : unfinished)
    if (u.state.load() == 1) unlink(u.path);
}

bool IoReplaceCommit(IoReplacement* r, mode_t mode, std::string* error) {
  bool ok = fchmod(r->fd, mode) == 0 && fsync(r->fd) == 0;
  if (!ok) *error = IoErrnoText(r->path);
  // The lock is held until the rename, or another run could take the file
  // for a leftover in between.
  int lock = fcntl(r->fd, F_DUPFD_CLOEXEC, 0);
  if (close(r->fd) != 0 && ok) {
    *error = IoErrnoText(r->path);
    ok = false;
  }
  r->fd = -1;
  if (ok && rename(r->temp.c_str(), r->path.c_str()) != 0) {
    *error = IoErrnoText(r->path);
    ok = false;
  }
  if (lock >= 0) close(lock);
  if (!ok) {
    IoReplaceAbort(r);
    return false;
  }
  Withdraw(r->temp);
  r->temp.clear();
  // The new name is on the disk too, not only the data.
  int dir = open(DirectoryOf(r->path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

void IoReplaceAbort(IoReplacement* r) {
  if (r->fd >= 0) close(r->fd);
  r->fd = -1;
  if (!r->temp.empty()) {
    unlink(r->temp.c_str());
    Withdraw(r->temp);
  }
  r->temp.clear();
}

std::string IoSelfDir() {
  Text self = HostSelfPath();
  return self.empty() ? "." : DirectoryOf(self.c_str());
}
