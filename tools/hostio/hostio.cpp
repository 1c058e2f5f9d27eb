// Host I/O of the tools.
#include "tools/hostio/hostio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/dos.h"
#include "platform/path_name.h"

namespace {

// Copies between descriptors in bounded blocks and replaces files by way of a temporary name. A
// replacement goes from IoReplaceBegin through the caller's writes to IoReplaceCommit, or to
// IoReplaceAbort. The fields of IoReplacement tell what is left to clean up: fd at -1 means
// nothing to close, an empty temp nothing to remove.
constexpr std::size_t kCopyBlock = 1 << 20;

std::string DirectoryOf(const std::string& path) {
  std::size_t start = PathBaseStart(path.c_str(), kHostPath);
  if (start == 0) return ".";
  // A base name starting at 1 has only the root before it; otherwise the separator is dropped, so
  // "out/a.bin" gives "out".
  return start == 1 ? "/" : path.substr(0, start - 1);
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

bool IoReplaceBegin(const std::string& path, IoReplacement* r, std::string* error) {
  std::string dir = DirectoryOf(path);
  r->path = path;
  // Same directory as the target, because rename cannot move a file across file systems.
  r->temp = dir + "/.tessaly-XXXXXX";
  r->fd = mkostemp(r->temp.data(), O_CLOEXEC);
  if (r->fd < 0) {
    *error = IoErrnoText("cannot create a file in " + dir);
    r->temp.clear();
    return false;
  }
  return true;
}

bool IoReplaceCommit(IoReplacement* r, mode_t mode, std::string* error) {
  // Flushed before the rename, so that a crash does not leave the final name on incomplete data.
  bool ok = fchmod(r->fd, mode) == 0 && fsync(r->fd) == 0;
  if (!ok) *error = IoErrnoText(r->path);
  if (close(r->fd) != 0 && ok) {
    *error = IoErrnoText(r->path);
    ok = false;
  }
  // Set even after a failed close, so that IoReplaceAbort does not close the same number again.
  r->fd = -1;
  if (ok && rename(r->temp.c_str(), r->path.c_str()) != 0) {
    *error = IoErrnoText(r->path);
    ok = false;
  }
  if (!ok) {
    IoReplaceAbort(r);
    return false;
  }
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
  if (!r->temp.empty()) unlink(r->temp.c_str());
  r->temp.clear();
}

std::string IoSelfDir() {
  Text self = HostSelfPath();
  return self.empty() ? "." : DirectoryOf(self.c_str());
}
