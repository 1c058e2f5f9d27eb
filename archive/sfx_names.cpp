// The names of an unpacking: stored paths cleaned, names made fit for a
// terminal, paths opened beneath the destination without leaving it, and
// the messages that show them.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "archive/sfx.h"
#include "archive/sfx_internal.h"
#include "archive/sfx_progress.h"
#include "archive/sfx_steps.h"
#include "platform/path_name.h"

namespace {

const char* programName = "tessaly-sfx";
bool quiet = false;

}  // namespace

void SfxComplain(const char* format, ...) {
  if (quiet) return;
  fflush(stdout);  // the lines so far come first
  SfxProgressBreak();
  va_list ap;
  va_start(ap, format);
  fprintf(stderr, "%s: ", programName);
  vfprintf(stderr, format, ap);
  fputc('\n', stderr);
  va_end(ap);
}

void SfxSetProgramName(const char* name) { programName = name; }

const char* SfxProgramName() { return programName; }

Text SfxCleanPath(const Text& stored) {
  if (stored.empty() || stored[0] == '/') return "";
  Text out;
  size_t at = 0;
  while (at <= stored.size()) {
    size_t end = stored.find('/', at);
    if (end == Text::npos) end = stored.size();
    const char* part = stored.data() + at;
    size_t n = end - at;
    at = end + 1;
    if (n == 2 && part[0] == '.' && part[1] == '.') return "";
    if (n == 0 || (n == 1 && part[0] == '.')) continue;
    if (!out.empty()) out += '/';
    out.append(part, n);
  }
  return out;
}

namespace {

void AppendHex(Text* out, unsigned c) { out->appendf("\\x%02X", c); }

struct Escape {
  char c;
  const char* text;
};
constexpr Escape kEscapes[] = {{'\n', "\\n"}, {'\t', "\\t"}, {'\r', "\\r"}, {'\x1B', "\\e"}};

// An ASCII control character (C0 or DEL): its escape.
void AppendControl(Text* out, unsigned c) {
  for (const Escape& e : kEscapes)
    if (c == static_cast<unsigned char>(e.c)) {
      *out += e.text;
      return;
    }
  AppendHex(out, c);
}

// The length of a UTF-8 sequence by its first byte; 0 for a byte that
// starts none (a continuation byte, C0 and C1, F5 to FF).
size_t LeadLength(unsigned c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Whether a whole sequence of len bytes may pass: in its shortest form, no
// surrogate, no C1 control character.
bool SequencePasses(const unsigned char* p, size_t len) {
  unsigned c = p[0];
  if (len == 2) return !(c == 0xC2 && p[1] < 0xA0);  // U+0080 to U+009F
  if (len == 3) {
    unsigned cp = (c & 0x0F) << 12 | (p[1] & 0x3F) << 6;
    return cp >= 0x800 && !(cp >= 0xD800 && cp <= 0xDFFF);  // no overlong form, no surrogate
  }
  unsigned cp = (c & 0x07) << 18 | (p[1] & 0x3F) << 12;
  return cp >= 0x10000 && cp <= 0x10FFFF;
}

// How many bytes of the UTF-8 sequence at p (n bytes left) pass as they
// are; 0 when it is not whole or may not pass.
size_t Utf8Passing(const unsigned char* p, size_t n) {
  size_t len = LeadLength(p[0]);
  bool whole = len > 0 && len <= n;
  for (size_t k = 1; whole && k < len; ++k) whole = (p[k] & 0xC0) == 0x80;
  return whole && SequencePasses(p, len) ? len : 0;
}

// Byte by byte: what cannot pass becomes an escape, one per byte.
Text Printable(const Text& name, bool doubleBackslash) {
  Text out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name.data());
  size_t n = name.size();
  for (size_t i = 0; i < n;) {
    unsigned c = p[i];
    size_t len = c < 0x80 ? 1 : Utf8Passing(p + i, n - i);
    if (c == '\\')
      out += doubleBackslash ? "\\\\" : "\\";
    else if (c < 0x20 || c == 0x7F)
      AppendControl(&out, c);
    else if (len == 0)
      AppendHex(&out, c);
    else
      out.append(name.data() + i, len);
    i += len > 0 ? len : 1;
  }
  return out;
}

}  // namespace

Text SfxPrintable(const Text& name) { return Printable(name, true); }

Text SfxPrintableText(const Text& text) { return Printable(text, false); }

namespace unpack {

void SetQuiet(bool on) { quiet = on; }

bool Quiet() { return quiet; }

bool FullDisk(int err) { return err == ENOSPC || err == EDQUOT; }

Text Parent(const Text& rel) {
  size_t start = PathBaseStart(rel.c_str(), kHostPath);
  return start == 0 ? "" : rel.substr(0, start - 1);
}

namespace {

Atomic<int> haveOpenat2{1};

// The kernel's argument of openat2 and its resolve flags (its ABI; the C
// library has no header of them).
struct OpenHow {
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};
constexpr uint64_t kResolveNoMagicLinks = 0x02;
constexpr uint64_t kResolveNoSymlinks = 0x04;
constexpr uint64_t kResolveBeneath = 0x08;

}  // namespace

int OpenBeneath(int dirFd, const Text& rel, int flags, mode_t mode) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (rel.empty()) return openat(dirFd, ".", flags & ~(O_CREAT | O_EXCL), mode);
  if (haveOpenat2.load(__ATOMIC_RELAXED)) {
    OpenHow how = {};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = kResolveBeneath | kResolveNoSymlinks | kResolveNoMagicLinks;
    long fd = syscall(SYS_openat2, dirFd, rel.c_str(), &how, sizeof how);
    // An older kernel (ENOSYS), or a container whose system-call filter
    // refuses calls it does not know (EPERM): one component at a time.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    haveOpenat2 = 0;
  }
  int at = dirFd;
  size_t from = 0;
  for (;;) {
    size_t slash = rel.find('/', from);
    if (slash == Text::npos) break;
    int next =
        openat(at, rel.substr(from, slash - from).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    if (at != dirFd) close(at);
    if (next < 0) {
      errno = err;
      return -1;
    }
    at = next;
    from = slash + 1;
  }
  int fd = openat(at, rel.c_str() + from, flags, mode);
  int err = errno;
  if (at != dirFd) close(at);
  errno = err;
  return fd;
}

ParentDir::~ParentDir() { ParentForget(this); }

void ParentForget(ParentDir* cache) {
  if (cache->fd >= 0) close(cache->fd);
  cache->fd = -1;
  cache->dir.clear();
}

int ParentOf(int destFd, ParentDir* cache, const Text& rel, const char** base) {
  size_t start = PathBaseStart(rel.c_str(), kHostPath);
  *base = rel.c_str() + start;
  if (start == 0) return destFd;
  size_t n = start - 1;
  if (cache->fd >= 0 && cache->dir.size() == n && memcmp(cache->dir.data(), rel.data(), n) == 0)
    return cache->fd;
  ParentForget(cache);
  cache->dir.assign(rel.data(), n);
  cache->fd = OpenBeneath(destFd, cache->dir, O_PATH | O_DIRECTORY);
  return cache->fd;
}

int EntryDir(int destFd, int stageFd, ParentDir* cache, const Text& name, long stage, Text* stageName,
             const char** base) {
  if (stage < 0) return ParentOf(destFd, cache, name, base);
  *stageName = StageName(unsigned(stage));
  *base = stageName->c_str();
  return stageFd;
}

}  // namespace unpack

int SfxOpenBeneath(int dirFd, const Text& rel, int flags, unsigned mode) {
  return unpack::OpenBeneath(dirFd, rel, flags, mode);
}
