// A directory held open for a whole run, and the files created, run and
// removed through its descriptor: what a rename of the directory, or of
// anything above it, does elsewhere changes nothing here.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"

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
  int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

std::string DosNameAt(int dirFd, const char* name) {
  if (!PlainName(name)) return name != nullptr ? name : "";
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
  int copy = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = copy >= 0 ? fdopendir(copy) : nullptr;
  if (d == nullptr) {
    if (copy >= 0) close(copy);
    return name;
  }
  std::string found;
  while (struct dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, name) != 0) continue;
    if (found.empty() || std::strcmp(e->d_name, found.c_str()) < 0) found = e->d_name;
  }
  closedir(d);
  return found.empty() ? std::string(name) : found;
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
  std::size_t slash = host.rfind('/');
  if (slash == std::string::npos || slash + 1 >= host.size()) {
    errno = EINVAL;
    return -1;
  }
  std::string parent = slash == 0 ? "/" : host.substr(0, slash);
  std::string name = host.substr(slash + 1);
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

namespace {

// One existing component of a path, examined without following it. `last`:
// it is the destination itself, so nothing checked lies below it.
bool ComponentGuarded(const std::string& path, bool last) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return true;  // gone: nothing to change
  uid_t me = geteuid();
  if (st.st_uid != me && st.st_uid != 0) return false;
  if (S_ISLNK(st.st_mode)) return true;  // its own bits mean nothing
  if ((st.st_mode & 022) == 0) return true;
  // Others may write here: only a sticky directory keeps them off what
  // lies below, and that is checked as the next component.
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && !last;
}

// Walks the existing components of an absolute host path from the root
// down; `moreBelow`: the path goes on below it (to be made). *deepest gets
// the last component that exists, *whole whether that is the path itself.
bool PathGuarded(const std::string& path, bool moreBelow, std::string* deepest, bool* whole) {
  std::vector<std::string> prefixes{"/"};
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (i > 1 && path[i - 1] != '/') prefixes.push_back(path.substr(0, i));
    }
  }
  struct stat st;
  std::size_t existing = 0;
  while (existing < prefixes.size() && lstat(prefixes[existing].c_str(), &st) == 0) ++existing;
  for (std::size_t i = 0; i < existing; ++i) {
    if (!ComponentGuarded(prefixes[i], !moreBelow && i + 1 == prefixes.size())) return false;
  }
  if (deepest != nullptr) *deepest = existing > 0 ? prefixes[existing - 1] : "/";
  if (whole != nullptr) *whole = existing == prefixes.size();
  return true;
}

}  // namespace

bool DosOthersCanChange(const char* dosPath) {
  std::string host;
  if (!DosResolve(dosPath, &host)) return false;
  std::string deepest;
  bool whole = false;
  if (!PathGuarded(host, false, &deepest, &whole)) return true;
  // A link of ours may still lead into a place of theirs: where it leads
  // is held to the same rules.
  char real[PATH_MAX];
  if (realpath(deepest.c_str(), real) == nullptr) return false;
  return !PathGuarded(real, !whole, nullptr, nullptr);
}
