// Files, directories, attributes and find-first/next over host calls. A
// test build's hooks can make the disk full after so many bytes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/path_name.h"
#include "platform/test_hooks.h"

namespace {

// The bytes the disk still takes before writes come back short; -1: no
// limit.
int64_t WriteRoom() { return gTestHooks.writeRoom != nullptr ? gTestHooks.writeRoom() : -1; }

void SpendWriteLimit(std::size_t bytes) {
  if (gTestHooks.wrote != nullptr) gTestHooks.wrote(static_cast<int64_t>(bytes));
}

// What the write limit lets through of n bytes.
std::size_t WriteAllowed(std::size_t n) {
  int64_t room = WriteRoom();
  return room >= 0 && static_cast<uint64_t>(room) < n ? static_cast<std::size_t>(room) : n;
}

// The errors by which a host refuses a copying call rather than fails it.
bool CopyRefused(int err) {
  return err == ENOSYS || err == EXDEV || err == EINVAL || err == EPERM || err == EOPNOTSUPP;
}

// One call of copy_file_range or sendfile; what the call gives.
ssize_t KernelCopy(DosCopyRoad road, int in, int out, std::size_t n) {
  if (road == DosCopyRoad::CopyRange) return copy_file_range(in, nullptr, out, nullptr, n, 0);
  return sendfile(out, in, nullptr, n);
}

// The pipe of the splice road: as large as the host grants up to this.
constexpr int kPipeSize = 1 << 20;

// What is left in the pipe after the host refused to splice it on: read
// out and written. -1 with errno when that fails too.
long DrainPipe(int pipeIn, int out, std::size_t left, DosCopyState* state) {
  while (left > 0) {
    std::size_t want = left < state->bufferSize ? left : state->bufferSize;
    long got = DosRead(pipeIn, state->buffer, want);
    if (got <= 0) return -1;
    errno = 0;
    long put = DosWrite(out, state->buffer, static_cast<std::size_t>(got));
    if (put != got) {
      if (put >= 0 && errno == 0) errno = ENOSPC;
      return -1;
    }
    left -= static_cast<std::size_t>(got);
  }
  return 0;
}

// Up to n bytes through a pipe of the call's own. The count, 0 at the end
// of in (or when the host refuses the road: state->road moves on), -1 with
// errno on a fault.
long SpliceCopy(int in, int out, std::size_t n, DosCopyState* state) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    state->road = DosCopyRoad::SendFile;
    return 0;
  }
  fcntl(pipeFds[1], F_SETPIPE_SZ, kPipeSize);
  int granted = fcntl(pipeFds[1], F_GETPIPE_SZ);
  std::size_t size = granted > 0 ? static_cast<std::size_t>(granted) : 65536;
  std::size_t done = 0;
  long result = 0;
  while (done < n) {
    std::size_t allowed = WriteAllowed(n - done < size ? n - done : size);
    if (allowed == 0) {
      errno = ENOSPC;
      result = -1;
      break;
    }
    ssize_t got = splice(in, nullptr, pipeFds[1], nullptr, allowed, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0 || CopyRefused(errno)) {
        state->road = DosCopyRoad::SendFile;
      } else {
        result = -1;
      }
      break;
    }
    std::size_t left = static_cast<std::size_t>(got);
    while (left > 0) {
      ssize_t put = splice(pipeFds[0], nullptr, out, nullptr, left, 0);
      if (put > 0) {
        SpendWriteLimit(static_cast<std::size_t>(put));
        left -= static_cast<std::size_t>(put);
        done += static_cast<std::size_t>(put);
      } else if (put < 0 && errno == EINTR) {
        continue;
      } else if (put < 0 && CopyRefused(errno)) {
        // What the pipe holds is no longer in the source: it goes on by
        // hand, and the rest by the next road.
        if (DrainPipe(pipeFds[0], out, left, state) != 0) {
          result = -1;
        } else {
          done += left;
        }
        left = 0;
        state->road = DosCopyRoad::SendFile;
      } else {
        if (put == 0) errno = ENOSPC;
        result = -1;
        left = 0;
      }
    }
    if (result < 0 || state->road != DosCopyRoad::Splice) break;
  }
  int err = errno;
  close(pipeFds[0]);
  close(pipeFds[1]);
  errno = err;
  return result < 0 ? -1 : static_cast<long>(done);
}

// Whether the file system holding fd copies only byte by byte through the
// page cache: it has no copy of its own to offer copy_file_range (no shared
// blocks, no copy on a server), so the kernel splices the bytes through a
// pipe of its own of 64 KiB, and the pipe of SpliceCopy, sixteen times as
// large, writes them out faster (on ext4 about a fifth). The list names
// only such file systems: on any other (btrfs, XFS and bcachefs share
// blocks, NFS and SMB copy on the server, overlays pass the call on to the
// file system below) and when the host does not say, copy_file_range stays
// the first road. It is the destination that decides, as it is the one
// that would share; and it is decided before the copy, since the count a
// first call gives says nothing of whether it shared blocks or copied.
bool CopiesOnlyThroughPageCache(int fd) {
  constexpr uint32_t kExt = 0xEF53, kTmpfs = 0x01021994, kF2fs = 0xF2F52010, kFat = 0x4d44,
                     kExfat = 0x2011BAB0;
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  const uint32_t type = static_cast<uint32_t>(fs.f_type);
  return type == kExt || type == kTmpfs || type == kF2fs || type == kFat || type == kExfat;
}

// The kernel road for bytes at these offsets: copy_file_range where they
// lie at the same place in a page of both files and the destination can
// take more from it than a copy of the bytes, else the pipe.
DosCopyRoad KernelRoad(int in, int out) {
  constexpr off_t kPage = 4096;
  off_t from = lseek(in, 0, SEEK_CUR), to = lseek(out, 0, SEEK_CUR);
  bool samePlace = from < 0 || to < 0 || (from - to) % kPage == 0;
  if (samePlace && !CopiesOnlyThroughPageCache(out)) return DosCopyRoad::CopyRange;
  return DosCopyRoad::Splice;
}

uint8_t AttrOf(int dirFd, const char* path, const char* name, bool* ok) {
  struct stat st;
  *ok = fstatat(dirFd, path, &st, 0) == 0 || fstatat(dirFd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!*ok) return 0;
  uint8_t attr = 0;
  if (S_ISDIR(st.st_mode)) {
    attr |= kAttrDirectory;
  } else {
    attr |= kAttrArchive;
  }
  bool dots = std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
  if (name[0] == '.' && !dots) attr |= kAttrHidden;
  if (faccessat(dirFd, path, W_OK, 0) != 0) attr |= kAttrReadOnly;
  return attr;
}

bool WildMatch(const char* pat, const char* name) {
  while (*pat != '\0') {
    if (*pat == '*') {
      while (*pat == '*') ++pat;
      if (*pat == '\0') return true;
      for (const char* n = name; *n != '\0'; ++n) {
        if (WildMatch(pat, n)) return true;
      }
      return false;
    }
    if (*name == '\0') return false;
    if (*pat != '?' &&
        std::tolower(static_cast<unsigned char>(*pat)) != std::tolower(static_cast<unsigned char>(*name))) {
      return false;
    }
    ++pat;
    ++name;
  }
  return *name == '\0';
}

// DOS matching: a pattern ending in ".*" also takes names without an
// extension, so "*.*" matches every name and "README.*" matches README.
bool NameMatches(const char* pattern, const char* name) {
  if (WildMatch(pattern, name)) return true;
  std::size_t n = std::strlen(pattern);
  if (n >= 2 && pattern[n - 2] == '.' && pattern[n - 1] == '*') {
    std::string stem(pattern, n - 2);
    return std::strchr(name, '.') == nullptr && WildMatch(stem.c_str(), name);
  }
  return false;
}

bool FindNextEntry(DosFind* f) {
  DIR* d = static_cast<DIR*>(f->dir);
  if (d == nullptr) {
    errno = ENOENT;
    return false;
  }
  constexpr uint8_t kSpecial = kAttrHidden | kAttrSystem | kAttrDirectory;
  while (struct dirent* e = readdir(d)) {
    if (!NameMatches(f->pattern, e->d_name)) continue;
    bool ok = false;
    uint8_t attr = AttrOf(dirfd(d), e->d_name, e->d_name, &ok);
    if (!ok) continue;
    if ((attr & kSpecial & ~f->mask) != 0) continue;
    struct stat st;
    uint32_t size = 0;
    if (!(attr & kAttrDirectory) && fstatat(dirfd(d), e->d_name, &st, 0) == 0 && st.st_size > 0) {
      size = st.st_size > static_cast<off_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(st.st_size);
    }
    std::snprintf(f->name, sizeof f->name, "%s", e->d_name);
    f->attr = attr;
    f->size = size;
    return true;
  }
  DosFindClose(f);
  errno = ENOENT;
  return false;
}

}  // namespace

bool DosGetAttr(const char* dosPath, uint8_t* attr) {
  std::string host;
  if (!DosResolve(dosPath, &host)) return false;
  std::string name = PathBaseName(host.c_str(), kHostPath);
  // A trailing separator names a directory, so a file then names nothing.
  std::size_t n = dosPath != nullptr ? std::strlen(dosPath) : 0;
  if (n > 0 && (dosPath[n - 1] == '\\' || dosPath[n - 1] == '/') && host.back() != '/') host += '/';
  bool ok = false;
  uint8_t a = AttrOf(AT_FDCWD, host.c_str(), name.c_str(), &ok);
  if (!ok) return false;
  // A drive's root is never hidden, whatever its host directory is called.
  std::string dos = DosFromHost(host.c_str());
  if (dos.size() == 3 && dos[1] == ':') a &= static_cast<uint8_t>(~kAttrHidden);
  if (attr != nullptr) *attr = a;
  return true;
}

long DosRead(int fd, void* buf, std::size_t n) {
  std::size_t done = 0;
  char* p = static_cast<char*>(buf);
  while (done < n) {
    ssize_t r = read(fd, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (done > 0) return static_cast<long>(done);
      return -1;
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<long>(done);
}

long DosWrite(int fd, const void* buf, std::size_t n) {
  std::size_t allowed = WriteAllowed(n);
  bool limited = allowed < n;
  std::size_t done = 0;
  const char* p = static_cast<const char*>(buf);
  while (done < allowed) {
    ssize_t w = write(fd, p + done, allowed - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      SpendWriteLimit(done);
      // A full disk gives a short count, as DOS does; other faults -1
      // unless something was written already.
      if (done > 0 || err == ENOSPC || err == EDQUOT || err == EFBIG) {
        errno = err;
        return static_cast<long>(done);
      }
      return -1;
    }
    done += static_cast<std::size_t>(w);
  }
  SpendWriteLimit(done);
  if (limited) errno = ENOSPC;
  return static_cast<long>(done);
}

long DosCopy(int in, int out, std::size_t n, DosCopyState* state) {
  if (state->road == DosCopyRoad::Kernel) state->road = KernelRoad(in, out);
  std::size_t done = 0;
  while (done < n && state->road == DosCopyRoad::Splice) {
    long got = SpliceCopy(in, out, n - done, state);
    if (got < 0) return -1;
    if (got == 0 && state->road == DosCopyRoad::Splice) state->road = DosCopyRoad::SendFile;
    done += static_cast<std::size_t>(got);
  }
  while (done < n && (state->road == DosCopyRoad::CopyRange || state->road == DosCopyRoad::SendFile)) {
    std::size_t allowed = WriteAllowed(n - done);
    if (allowed == 0) {
      errno = ENOSPC;
      return -1;
    }
    ssize_t r = KernelCopy(state->road, in, out, allowed);
    if (r > 0) {
      SpendWriteLimit(static_cast<std::size_t>(r));
      done += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r == 0 || CopyRefused(errno)) {
      state->road = state->road == DosCopyRoad::CopyRange ? DosCopyRoad::SendFile : DosCopyRoad::ReadWrite;
    } else {
      return -1;
    }
  }
  while (done < n) {
    std::size_t want = n - done < state->bufferSize ? n - done : state->bufferSize;
    long got = DosRead(in, state->buffer, want);
    if (got < 0) return -1;
    if (got == 0) break;
    errno = 0;
    long put = DosWrite(out, state->buffer, static_cast<std::size_t>(got));
    if (put != got) {
      if (put >= 0 && errno == 0) errno = ENOSPC;
      return -1;
    }
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long>(done);
}

int64_t DosSeek(int fd, int64_t offset, int whence) { return lseek(fd, static_cast<off_t>(offset), whence); }

int64_t DosLength(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

int DosClose(int fd) { return close(fd); }

int DosMkdir(const char* dosPath, unsigned mode) {
  std::string host;
  if (!DosResolve(dosPath, &host)) return -1;
  return mkdir(host.c_str(), static_cast<mode_t>(mode));
}

bool DosFindFirst(const char* dosPattern, uint8_t attrMask, DosFind* f) {
  f->dir = nullptr;
  f->name[0] = '\0';
  f->attr = 0;
  f->size = 0;
  f->mask = attrMask;
  std::string pattern = dosPattern != nullptr ? dosPattern : "";
  std::size_t start = PathBaseStart(pattern.c_str(), kDosPath);
  std::string dirPart = pattern.substr(0, start);
  std::string namePart = pattern.substr(start);
  if (namePart.empty() || namePart.size() >= sizeof f->pattern) {
    errno = ENOENT;
    return false;
  }
  std::string host;
  if (!DosResolve(dirPart.c_str(), &host)) return false;
  DIR* d = opendir(host.c_str());
  if (d == nullptr) return false;
  f->dir = d;
  std::snprintf(f->pattern, sizeof f->pattern, "%s", namePart.c_str());
  return FindNextEntry(f);
}

bool DosFindNext(DosFind* f) { return FindNextEntry(f); }

void DosFindClose(DosFind* f) {
  if (f->dir != nullptr) closedir(static_cast<DIR*>(f->dir));
  f->dir = nullptr;
}

std::vector<std::string> HostTempPlaces() {
  std::vector<std::string> places;
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/') places.push_back(tmpdir);
  for (const char* fixed : {"/tmp", "/var/tmp"}) {
    if (places.empty() || places[0] != fixed) places.push_back(fixed);
  }
  return places;
}

int HostAnonymousFile(const char* label) {
  int fd = memfd_create(label, MFD_CLOEXEC);
  if (fd >= 0) return fd;
  int err = errno;
  for (const std::string& place : HostTempPlaces()) {
    std::string name = place + "/" + label + "-XXXXXX";
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) {
      err = errno;
      continue;
    }
    fchmod(fd, 0600);
    if (unlink(buf.data()) == 0) return fd;
    err = errno;
    close(fd);
  }
  errno = err;
  return -1;
}
