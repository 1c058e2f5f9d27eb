// The journal of an unpacking: before each step that changes the
// destination, one record of it is appended to a file in the run's staging
// directory, in the kernel before the step is taken. Whatever ends the
// run, by its own hand or by a kill found by the next run, what the
// journal names is taken back (newest first) and what was moved aside is
// put back; once the run has recorded its commit, the commit is finished
// instead.
//
// A record: its kind (1 byte), the length of its name (2 bytes), a
// staging number (4 bytes), the name (relative to the destination), then
// the length and the kind again, so that the file reads backwards as well
// as forwards and a record cut off at the end is known.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/sfx_internal.h"
#include "archive/sfx_steps.h"

namespace unpack {

namespace {

constexpr size_t kHead = 7;  // kind, length, staging number
constexpr size_t kTail = 3;  // length, kind
constexpr size_t kMaxName = 4096;
constexpr size_t kChunk = 64 << 10;

bool KnownKind(char kind) {
  switch (kind) {
    case kJournalMade:
    case kJournalWriting:
    case kJournalDirectory:
    case kJournalAside:
    case kJournalStaged:
    case kJournalCancel:
    case kJournalCommit:
      return true;
    default:
      return false;
  }
}

void Put16(unsigned char* p, size_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

size_t Get16(const unsigned char* p) { return size_t(p[0]) | size_t(p[1]) << 8; }

// One record read back.
struct Record {
  char kind;
  unsigned stage;
  Text name;
};

// Parses the record whose bytes are p[0, n) exactly; false when they are
// not one.
bool Parse(const unsigned char* p, size_t n, Record* r) {
  if (n < kHead + kTail) return false;
  size_t len = Get16(p + 1);
  if (n != kHead + len + kTail || Get16(p + n - 3) != len || p[n - 1] != p[0] || !KnownKind(char(p[0])))
    return false;
  r->kind = char(p[0]);
  r->stage = unsigned(p[3]) | unsigned(p[4]) << 8 | unsigned(p[5]) << 16 | unsigned(p[6]) << 24;
  r->name.assign(reinterpret_cast<const char*>(p + kHead), len);
  return true;
}

// Reads the journal's records forwards, oldest first, handing each to f,
// up to the first that is not whole (a record cut off by a kill or a full
// disk ends it). The length of the whole records.
uint64_t EachForwards(int fd, void (*f)(const Record& r, void* context), void* context) {
  List<unsigned char> buf;
  buf.resize(kChunk + kHead + kMaxName + kTail);
  uint64_t fileAt = 0;  // the file offset of buf[0]
  size_t have = 0, pos = 0;
  Record r;
  for (;;) {
    size_t n = have - pos >= kHead ? kHead + Get16(buf.data() + pos + 1) + kTail : kHead;
    if (have - pos < n) {
      // Too few bytes held: what is left moves to the front, more follow.
      memmove(buf.data(), buf.data() + pos, have - pos);
      fileAt += pos;
      have -= pos;
      pos = 0;
      ssize_t got = pread(fd, buf.data() + have, buf.size() - have, off_t(fileAt + have));
      if (got <= 0) return fileAt;
      have += size_t(got);
      continue;
    }
    if (!Parse(buf.data() + pos, n, &r)) return fileAt + pos;
    f(r, context);
    pos += n;
  }
}

// The length of the journal's whole records, and whether the run had
// begun its commit.
uint64_t WholeLength(int fd, bool* committed) {
  *committed = false;
  return EachForwards(
      fd,
      [](const Record& r, void* c) {
        *static_cast<bool*>(c) = *static_cast<bool*>(c) || r.kind == kJournalCommit;
      },
      committed);
}

// Reads the records of the first `length` bytes of fd backwards, newest
// first, handing each to f; stops where they do not parse. (Each record
// is found by the length at its end.)
template <class F>
void EachBackwards(int fd, uint64_t length, F f) {
  List<unsigned char> rec;
  rec.resize(kHead + kMaxName + kTail);
  Record r;
  for (uint64_t end = length; end >= kHead + kTail;) {
    if (pread(fd, rec.data(), kTail, off_t(end - kTail)) != ssize_t(kTail)) return;
    size_t n = kHead + Get16(rec.data()) + kTail;
    if (n > end || n > rec.size() || pread(fd, rec.data(), n, off_t(end - n)) != ssize_t(n) ||
        !Parse(rec.data(), n, &r))
      return;
    f(r);
    end -= n;
  }
}

}  // namespace

namespace {

// The bytes of one record at out (room for kHead + kMaxName + kTail); their
// count, or 0 with errno for a name too long.
size_t Encode(unsigned char* out, char kind, unsigned stage, const Text& name) {
  size_t len = name.size();
  if (len >= kMaxName) {
    errno = ENAMETOOLONG;
    return 0;
  }
  out[0] = static_cast<unsigned char>(kind);
  Put16(out + 1, len);
  for (int i = 0; i < 4; ++i) out[3 + i] = static_cast<unsigned char>(stage >> (8 * i));
  memcpy(out + kHead, name.data(), len);
  Put16(out + kHead + len, len);
  out[kHead + len + 2] = static_cast<unsigned char>(kind);
  return kHead + len + kTail;
}

}  // namespace

bool JournalWrite(int journalFd, char kind, unsigned stage, const Text& name) {
  unsigned char rec[kHead + kMaxName + kTail];
  size_t n = Encode(rec, kind, stage, name);
  if (n == 0) return false;
  // One write: appended whole, also beside the other writers' records.
  ssize_t w = write(journalFd, rec, n);
  if (w == ssize_t(n)) return true;
  if (w >= 0) errno = ENOSPC;
  return false;
}

namespace {

// Whether a record's name is one of `only`, or (with below) lies in one.
bool Among(const SfxHashMap* only, const Text& name, bool below) {
  if (only->find(name.data(), name.size()) != nullptr) return true;
  for (size_t at = name.size(); below && at-- > 0;)
    if (name[at] == '/' && only->find(name.data(), at) != nullptr) return true;
  return false;
}

// Renames the staged file stage over name through name's parent; false
// with errno. An empty directory gives way to the file, as a file would.
bool ReplaceWithStaged(int destFd, int stageFd, ParentDir* cache, unsigned stage, const Text& name) {
  const char* base;
  int parentFd = ParentOf(destFd, cache, name, &base);
  if (parentFd < 0) return false;
  Text temp = StageName(stage);
  int r = renameat(stageFd, temp.c_str(), parentFd, base);
  if (r != 0 && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) &&
      unlinkat(parentFd, base, AT_REMOVEDIR) == 0)
    r = renameat(stageFd, temp.c_str(), parentFd, base);
  return r == 0;
}

}  // namespace

namespace {

struct Committing {
  int destFd;
  int stageFd;
  ParentDir cache;
  size_t failed = 0;
};

void CommitOne(const Record& r, void* context) {
  Committing* c = static_cast<Committing*>(context);
  if (r.kind != kJournalStaged) return;
  Text temp = StageName(r.stage);
  struct stat st;
  // Files whose writer failed were counted as faults already.
  if (fstatat(c->stageFd, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!ReplaceWithStaged(c->destFd, c->stageFd, &c->cache, r.stage, r.name)) {
    SfxComplain("%s: cannot replace it: %s", SfxPrintable(r.name).c_str(), strerror(errno));
    unlinkat(c->stageFd, temp.c_str(), 0);
    ++c->failed;
  }
}

}  // namespace

size_t JournalCommit(int destFd, int stageFd, int journalFd) {
  Committing c;
  c.destFd = destFd;
  c.stageFd = stageFd;
  EachForwards(journalFd, CommitOne, &c);
  return c.failed;
}

bool JournalReplay(int destFd, int stageFd, const Text& stageDir, int journalFd, const SfxHashMap* only) {
  bool committed = false;
  uint64_t length = WholeLength(journalFd, &committed);
  ParentDir cache;
  const char* base;
  if (committed && only == nullptr) {
    // The run had decided: its replacements go into place, what it moved
    // aside goes with the staging directory.
    JournalCommit(destFd, stageFd, journalFd);
    return true;
  }
  bool whole = true;
  // A step that failed is cancelled by the record after it: names the
  // run never made are never removed.
  List<Text> cancelled;
  EachBackwards(journalFd, length, [&](const Record& r) {
    if (only != nullptr && (r.kind == kJournalCommit || !Among(only, r.name, r.kind != kJournalAside)))
      return;
    switch (r.kind) {
      case kJournalCancel:
        cancelled.push_back(r.name);
        return;
      case kJournalMade:
      case kJournalWriting:
      case kJournalDirectory:
        for (size_t i = 0; i < cancelled.size(); ++i)
          if (cancelled[i] == r.name) {
            cancelled.erase(i);
            return;
          }
        break;
      case kJournalAside:
        break;
      default:
        return;
    }
    // (The cache may hold a directory removed here: nothing older in the
    // journal lies inside it.)
    int parentFd = ParentOf(destFd, &cache, r.name, &base);
    if (parentFd < 0) {
      // What was moved aside from there stays where it is.
      whole = whole && r.kind != kJournalAside;
      return;
    }
    if (r.kind == kJournalMade) {
      unlinkat(parentFd, base, 0);
    } else if (r.kind == kJournalWriting) {
      // Cut off before or after its rename: either name may hold it.
      unlinkat(parentFd, PartName(stageDir, r.stage).c_str(), 0);
      unlinkat(parentFd, base, 0);
    } else if (r.kind == kJournalDirectory) {
      unlinkat(parentFd, base, AT_REMOVEDIR);
    } else if (renameat(stageFd, StageName(r.stage).c_str(), parentFd, base) != 0 && errno != ENOENT) {
      SfxComplain("%s: cannot put it back: %s", SfxPrintable(r.name).c_str(), strerror(errno));
      whole = false;
    }
  });
  return whole;
}

}  // namespace unpack
