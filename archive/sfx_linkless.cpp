// Hard links laid as copies where the destination's file system holds no
// links.
#include "archive/sfx_linkless.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace unpack {

bool SfxNoLinksThere(int err) { return err == EPERM || err == ENOSYS || err == EOPNOTSUPP; }

namespace {

// Copies what is left of from into to. 0 or errno.
int CopyBytes(int from, int to) {
  char buf[64 << 10];
  for (;;) {
    ssize_t got = read(from, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(to, buf + done, size_t(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return errno;
      done += put;
    }
  }
}

}  // namespace

int SfxCopyForLink(int fromDir, const char* fromName, uint32_t inoMark, int toDir, const char* toName) {
  int from = openat(fromDir, fromName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) return errno;
  struct stat st;
  struct stat dir;
  if (fstat(from, &st) != 0 || !S_ISREG(st.st_mode) || fstat(fromDir, &dir) != 0 || st.st_dev != dir.st_dev ||
      SfxInodeMark(uint64_t(st.st_ino)) != inoMark) {
    close(from);
    return ESTALE;
  }
  int to = openat(toDir, toName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (to < 0) {
    int err = errno;
    close(from);
    return err;
  }
  int err = CopyBytes(from, to);
  // The mode again only where the umask took bits from it.
  struct stat made;
  if (err == 0 && fstat(to, &made) == 0 && (made.st_mode & 0777) != (st.st_mode & 0777) &&
      fchmod(to, st.st_mode & 0777) != 0)
    err = errno;
  struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  if (err == 0 && futimens(to, times) != 0) err = errno;
  if (close(to) != 0 && err == 0) err = errno;
  close(from);
  if (err != 0) unlinkat(toDir, toName, 0);
  return err;
}

}  // namespace unpack
