// Unpacking of a disk archive: the stream behind a program's image, checked
// against its trailer, written below a destination directory.
//
// One thread decodes and parses the stream and decides every name; writer
// threads create and fill the files. The checksum of the whole stream is
// computed on a thread of its own meanwhile. Nothing that existed is
// changed before the stream has proved whole: a file that replaces an
// existing one is written under a staging name and renamed into place only
// at the end, and a file or link where the archive has a directory is moved
// aside until then, so a damaged archive or a full disk takes back what it
// made and leaves every older file as it was. The staging names live in one
// directory at the top of the destination, held under a lock for the run,
// so that a later run knows the leftovers of one that was killed.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/dos.h"
#include "tools/hostio/hostio.h"
#include "tools/sfx/sfx.h"
#include "tools/sfx/sfx_reader.h"
#include "tools/sfx/sfx_steps.h"

namespace {

constexpr int kMaxRenames = 999;
// Directories are made without group or other write, as every mode laid
// down here is: nobody else may change what was unpacked.
constexpr mode_t kDirMode = 0755;
constexpr unsigned kModeMask = kSfxLaidModes;
constexpr std::size_t kPoolBlocks = 24;
constexpr std::size_t kBlockSize = 512 << 10;
// What a file costs a writer besides its bytes, for spreading the work.
constexpr std::size_t kFileCost = 16 << 10;

const char* programName = "tessaly-sfx";
bool quiet = false;

}  // namespace

void SfxComplain(const char* format, ...) {
  if (quiet) return;
  std::fflush(stdout);  // the lines so far come first
  va_list ap;
  va_start(ap, format);
  std::fprintf(stderr, "%s: ", programName);
  std::vfprintf(stderr, format, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

void SfxSetProgramName(const char* name) { programName = name; }

const char* SfxProgramName() { return programName; }

std::string SfxCleanPath(const std::string& stored) {
  if (stored.empty() || stored[0] == '/') return "";
  std::string out;
  std::size_t at = 0;
  while (at <= stored.size()) {
    std::size_t end = stored.find('/', at);
    if (end == std::string::npos) end = stored.size();
    std::string part = stored.substr(at, end - at);
    at = end + 1;
    if (part == "..") return "";
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

namespace {

std::string Printable(const std::string& name, bool doubleBackslash) {
  std::string out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name.data());
  std::size_t n = name.size();
  auto hex = [&out](unsigned c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", c);
    out += buf;
  };
  for (std::size_t i = 0; i < n;) {
    unsigned c = p[i];
    if (c < 0x80) {
      if (c == '\\') {
        out += doubleBackslash ? "\\\\" : "\\";
      } else if (c >= 0x20 && c != 0x7F) {
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == 0x1B) {
        out += "\\e";
      } else {
        hex(c);
      }
      ++i;
      continue;
    }
    // A whole UTF-8 sequence passes unless it is a C1 control character.
    std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    bool whole = len > 0 && i + len <= n;
    for (std::size_t k = 1; whole && k < len; ++k) whole = (p[i + k] & 0xC0) == 0x80;
    if (whole && len == 3) {
      unsigned cp = (c & 0x0F) << 12 | (p[i + 1] & 0x3F) << 6;
      whole = cp >= 0x800 && !(cp >= 0xD800 && cp <= 0xDFFF);  // no overlong form, no surrogate
    }
    if (whole && len == 4) {
      unsigned cp = (c & 0x07) << 18 | (p[i + 1] & 0x3F) << 12;
      whole = cp >= 0x10000 && cp <= 0x10FFFF;
    }
    if (whole && len == 2 && c == 0xC2 && p[i + 1] < 0xA0) {  // U+0080 to U+009F
      hex(c);
      hex(p[i + 1]);
      i += 2;
      continue;
    }
    if (!whole) {
      hex(c);
      ++i;
      continue;
    }
    out.append(name, i, len);
    i += len;
  }
  return out;
}

}  // namespace

std::string SfxPrintable(const std::string& name) { return Printable(name, true); }

std::string SfxPrintableText(const std::string& text) { return Printable(text, false); }

int SfxWriterCount(int processors) {
  // File creation is the kernel's work, and it spreads over a few threads;
  // beyond four they mostly wait for each other's directory locks.
  int n = processors - 1;
  if (n < 1) n = 1;
  if (n > 4) n = 4;
  return n;
}

namespace {

bool FullDisk(int err) { return err == ENOSPC || err == EDQUOT; }

std::string Parent(const std::string& rel) {
  std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

std::string Base(const std::string& rel) {
  std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// Opens rel below the directory dirFd without following any symbolic link
// on the way or at its end and without leaving the directory; "" is the
// directory itself (a new descriptor). -1 with errno (ELOOP or ENOTDIR
// where a link or a file stands in the way).
std::atomic<int> haveOpenat2{1};

int OpenBeneath(int dirFd, const std::string& rel, int flags, mode_t mode = 0) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (rel.empty()) return openat(dirFd, ".", flags & ~(O_CREAT | O_EXCL), mode);
  if (haveOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, dirFd, rel.c_str(), &how, sizeof how);
    // An older kernel (ENOSYS), or a container whose system-call filter
    // refuses calls it does not know (EPERM): one component at a time.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    haveOpenat2 = 0;
  }
  int at = dirFd;
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = rel.find('/', from);
    if (slash == std::string::npos) break;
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

}  // namespace

int SfxOpenBeneath(int dirFd, const std::string& rel, int flags, unsigned mode) {
  return OpenBeneath(dirFd, rel, flags, mode);
}

namespace {

// --- Writers ---------------------------------------------------------------

enum JobState : int { kQueued, kCreated, kDone, kFailed, kSkipped };

// One file to write: where, how, and how far it got.
struct Job {
  std::string path;   // relative to the destination: the final name or its staging name
  std::string shown;  // the name in messages
  unsigned mode = 0;
  bool fixMode = false;  // the mode needs setting past the umask
  struct timespec mtime = {};
  std::atomic<int> state{kQueued};
};

struct Piece {
  Job* job;
  SfxBlock* block;  // referenced for the piece; null for an empty file
  const char* data;
  std::size_t n;
  bool last;
};

struct Writer {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<Piece> queue;
  bool closing = false;
  std::atomic<std::size_t> load{0};
  std::thread thread;
  // Without a thread of its own (where none can be started: a container's
  // filter refusing the call that makes one), pieces are written as they
  // come; the file being written so far.
  bool inPlace = false;
  Job* current = nullptr;
  int fd = -1;
};

// What the writers share: the destination, the first fault, the stop.
struct Writers {
  int destFd = -1;
  std::vector<std::unique_ptr<Writer>> all;
  std::atomic<bool> stop{false};
  std::mutex faultLock;
  int faultErrno = 0;
  std::string faultName;
  std::atomic<int64_t> writeLimit{-1};  // the test seam: bytes before the disk counts as full
};

void RecordFault(Writers* w, Job* job, int err, bool stopAll) {
  std::lock_guard<std::mutex> hold(w->faultLock);
  if (w->faultErrno == 0) {
    w->faultErrno = err;
    w->faultName = job->shown;
  }
  if (stopAll) w->stop = true;
}

// Writes what the seam lets through; false with errno on a fault.
bool WriteLimited(Writers* w, int fd, const char* data, std::size_t n) {
  if (w->writeLimit.load(std::memory_order_relaxed) >= 0) {
    int64_t left = w->writeLimit.fetch_sub(static_cast<int64_t>(n));
    if (left < static_cast<int64_t>(n)) {
      std::size_t room = left > 0 ? static_cast<std::size_t>(left) : 0;
      w->writeLimit = 0;
      if (room > 0) IoWriteAll(fd, data, room);
      errno = ENOSPC;
      return false;
    }
  }
  return IoWriteAll(fd, data, n);
}

// One piece into its file: the file opened at its first piece, closed
// with its times and mode at its last.
void WritePiece(Writers* w, Writer* me, const Piece& p) {
  Job* job = p.job;
  int& fd = me->fd;
  if (job != me->current) {
    me->current = job;
    if (w->stop) {
      job->state = kSkipped;
    } else {
      fd = OpenBeneath(w->destFd, job->path, O_WRONLY | O_CREAT | O_EXCL, job->mode);
      if (fd < 0) {
        job->state = kFailed;
        // A name that appeared meanwhile is that one file's fault only.
        RecordFault(w, job, errno, errno != EEXIST);
      } else {
        job->state = kCreated;
      }
    }
  }
  if (fd >= 0 && p.n > 0 && !WriteLimited(w, fd, p.data, p.n)) {
    int err = errno;
    close(fd);
    fd = -1;
    unlinkat(w->destFd, job->path.c_str(), 0);  // never leave a cut-off file behind
    job->state = kFailed;
    RecordFault(w, job, err, true);
  }
  if (fd >= 0 && p.last) {
    struct timespec times[2] = {{0, UTIME_OMIT}, job->mtime};
    bool ok = (!job->fixMode || fchmod(fd, job->mode) == 0) && futimens(fd, times) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    fd = -1;
    if (ok) {
      job->state = kDone;
    } else {
      unlinkat(w->destFd, job->path.c_str(), 0);
      job->state = kFailed;
      RecordFault(w, job, err, true);
    }
  }
  me->load.fetch_sub(p.n + (p.last ? kFileCost : 0), std::memory_order_relaxed);
  if (p.block) SfxBlockRelease(p.block);
}

void WriterLoop(Writers* w, Writer* me) {
  for (;;) {
    Piece p;
    {
      std::unique_lock<std::mutex> hold(me->lock);
      me->ready.wait(hold, [me] { return !me->queue.empty() || me->closing; });
      if (me->queue.empty()) break;
      p = me->queue.front();
      me->queue.pop_front();
    }
    WritePiece(w, me, p);
  }
  if (me->fd >= 0) close(me->fd);
  me->fd = -1;
}

// As many writers as threads can be started, up to count; at least one,
// which writes in place when not even one can.
void StartWriters(Writers* w, int count) {
  for (int i = 0; i < count; ++i) {
    w->all.push_back(std::make_unique<Writer>());
    Writer* me = w->all.back().get();
    try {
      me->thread = std::thread(WriterLoop, w, me);
    } catch (const std::system_error&) {
      if (i == 0) {
        me->inPlace = true;
      } else {
        w->all.pop_back();
      }
      return;
    }
  }
}

void Push(Writers* w, Writer* to, const Piece& p) {
  to->load.fetch_add(p.n + (p.last ? kFileCost : 0), std::memory_order_relaxed);
  if (to->inPlace) {
    WritePiece(w, to, p);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(to->lock);
    to->queue.push_back(p);
  }
  to->ready.notify_one();
}

Writer* LeastLoaded(Writers* w) {
  Writer* best = w->all[0].get();
  for (auto& x : w->all)
    if (x->load.load(std::memory_order_relaxed) < best->load.load(std::memory_order_relaxed)) best = x.get();
  return best;
}

void StopWriters(Writers* w) {
  for (auto& x : w->all) {
    {
      std::lock_guard<std::mutex> hold(x->lock);
      x->closing = true;
    }
    x->ready.notify_one();
  }
  for (auto& x : w->all) {
    if (x->thread.joinable()) x->thread.join();
    if (x->fd >= 0) close(x->fd);
    x->fd = -1;
  }
}

// --- The run ---------------------------------------------------------------

// A replacement written under a staging name, renamed over `name` at the end.
struct Staged {
  std::string temp;
  std::string name;
  std::string shown;
};

// A file or link that stood where the archive has a directory: kept in the
// staging directory until the run commits, put back if it fails.
struct Aside {
  std::string temp;  // relative to the destination
  std::string name;
};

// A directory this run made, with what the archive says about it.
struct MadeDir {
  std::string name;
  bool stored = false;  // an entry of the archive (else made on the way)
  unsigned mode = 0;
  struct timespec mtime = {};
};

struct Run {
  const SfxOptions* opt = nullptr;
  int fd = -1;
  bool ownFd = false;
  SfxPayload payload;
  uint64_t imageOffset = 0;
  uint64_t imageLength = 0;
  std::string dest;  // host path
  int destFd = -1;
  mode_t umask = 022;
  std::vector<std::string> destMade;  // host paths of the destination's own directories this run made
  bool destFresh = false;
  // Names (relative to dest) this run made or will make, with their type.
  std::unordered_map<std::string, char> mine;
  std::unordered_set<std::string> goodDirs;  // existing directories checked to be real ones
  std::vector<MadeDir> dirs;
  std::vector<std::string> links;  // symbolic links made
  std::deque<Job> jobs;
  std::vector<Staged> staged;
  std::vector<Aside> aside;
  unsigned stageCount = 0;
  std::string stageDir;  // relative to the destination; "" until the first replacement
  int stageFd = -1;      // held, and locked, while the run lasts
  SfxLayout layout;      // what the archive's entries so far lay down
  bool refused = false;  // an entry the rules refuse: the archive is unsafe
  bool unsafe = false;
  bool ioFault = false;
  int result = kSfxOk;
};

// The image the options name: an open file's region, a named file, or this
// program.
bool OpenImage(Run* run, std::string* why) {
  const SfxOptions& opt = *run->opt;
  uint64_t offset = 0, length = 0;
  if (opt.fd >= 0) {
    run->fd = opt.fd;
    offset = opt.offset;
    length = opt.length;
  } else {
    run->ownFd = true;
    // This program's own image is read through the file that was executed,
    // not through a name that a rename could point elsewhere meanwhile.
    run->fd = opt.archive ? open(opt.archive, O_RDONLY | O_CLOEXEC) : HostOpenSelf();
    if (run->fd < 0) {
      int err = errno;
      *why = (opt.archive ? std::string(opt.archive) : HostSelfPath()) + ": " + std::strerror(err);
      return false;
    }
  }
  if (length == 0) {
    struct stat st;
    if (fstat(run->fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < offset) {
      *why = "the image lies beyond the end of the file";
      return false;
    }
    length = static_cast<uint64_t>(st.st_size) - offset;
  }
  run->imageOffset = offset;
  run->imageLength = length;
  return SfxReadTrailerAt(run->fd, offset, length, &run->payload, why);
}

// The destination as a host path: a DOS path with a drive goes through
// the drive map; a relative one is taken from the current directory.
bool ResolveDestination(Run* run) {
  std::string dest = run->opt->dest;
  if (dest.size() >= 2 && dest[1] == ':' &&
      ((dest[0] >= 'A' && dest[0] <= 'Z') || (dest[0] >= 'a' && dest[0] <= 'z'))) {
    DosDrivesInit();
    std::string host;
    if (!DosResolve(run->opt->dest, &host)) {
      SfxComplain("%s: drive %c: is not mapped", SfxPrintable(run->opt->dest).c_str(), dest[0]);
      return false;
    }
    dest = host;
  }
  if (dest[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) dest = std::string(cwd) + "/" + dest;
  }
  run->dest = dest;
  return true;
}

// Creates the destination with its missing parents and opens it; the
// directories it made are taken back with a damaged archive. Directories
// made here and below are writable by their owner alone, whatever the
// umask. 0 or the exit code.
int MakeDestination(Run* run) {
  const std::string& path = run->dest;
  if (run->opt->destFd >= 0) {
    run->destFd = fcntl(run->opt->destFd, F_DUPFD_CLOEXEC, 0);
    if (run->destFd >= 0) return 0;
    SfxComplain("%s: %s", SfxPrintable(path).c_str(), std::strerror(errno));
    return kSfxIoError;
  }
  int err = 0;
  for (std::size_t at = 1; at <= path.size() && err == 0; ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string partial = path.substr(0, at);
    if (mkdir(partial.c_str(), kDirMode) == 0)
      run->destMade.push_back(partial);
    else if (errno != EEXIST)
      err = errno;
  }
  if (err == 0) {
    run->destFd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (run->destFd < 0) err = errno;
  }
  if (err != 0) {
    SfxComplain("%s: cannot create the destination: %s", SfxPrintable(path).c_str(), std::strerror(err));
    return FullDisk(err) ? kSfxDiskFull : kSfxIoError;
  }
  run->destFresh = !run->destMade.empty() && run->destMade.back().size() >= path.size() - 1;
  return 0;
}

// The staging directory, made and locked on first use. False with errno.
bool OpenStaging(Run* run) {
  if (run->stageFd >= 0) return true;
  for (unsigned n = 0; n < 100; ++n) {
    std::string name = kSfxStagingPrefix + std::to_string(getpid()) + "-" + std::to_string(n);
    if (mkdirat(run->destFd, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    int fd = openat(run->destFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat held, named;
    // A later run may have taken it for a leftover before the lock: then
    // its name leads elsewhere, or nowhere, and another is made.
    if (fd >= 0 && flock(fd, LOCK_EX) == 0 && fstat(fd, &held) == 0 &&
        fstatat(run->destFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      run->stageFd = fd;
      run->stageDir = name;
      return true;
    }
    if (fd >= 0) close(fd);
  }
  errno = EEXIST;
  return false;
}

// A staging name for one more entry, relative to the destination.
std::string StagingName(Run* run) { return run->stageDir + "/" + std::to_string(run->stageCount++); }

void CloseStaging(Run* run) {
  if (run->stageFd < 0) return;
  close(run->stageFd);
  run->stageFd = -1;
  unlinkat(run->destFd, run->stageDir.c_str(), AT_REMOVEDIR);
}

// Removes the staging directories of runs that ended without cleaning up
// (killed): this user's, named as the unpacking names them, and held by no
// live run.
void ClearLeftovers(Run* run) {
  if (run->destFresh) return;
  int listFd = openat(run->destFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!d) {
    if (listFd >= 0) close(listFd);
    return;
  }
  std::vector<std::string> found;
  while (struct dirent* de = readdir(d))
    if (std::strncmp(de->d_name, kSfxStagingPrefix, sizeof kSfxStagingPrefix - 1) == 0)
      found.emplace_back(de->d_name);
  closedir(d);
  for (const std::string& name : found) {
    int fd = openat(run->destFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0) continue;
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // It holds staged files and entries moved aside, never a directory.
      if (DIR* inside = fdopendir(fcntl(fd, F_DUPFD_CLOEXEC, 0))) {
        std::vector<std::string> names;
        while (struct dirent* de = readdir(inside))
          if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
            names.emplace_back(de->d_name);
        closedir(inside);
        for (const std::string& n : names) unlinkat(fd, n.c_str(), 0);
      }
      unlinkat(run->destFd, name.c_str(), AT_REMOVEDIR);
    }
    close(fd);
  }
}

// Moves the file or link base (rel below the destination) in parentFd into
// the staging directory. False with errno.
bool MoveAside(Run* run, int parentFd, const std::string& base, const std::string& rel) {
  if (!OpenStaging(run)) return false;
  std::string temp = StagingName(run);
  if (renameat(parentFd, base.c_str(), run->destFd, temp.c_str()) != 0) return false;
  run->aside.push_back({temp, rel});
  return true;
}

bool Below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Puts back what was moved aside, newest first: what this run made in its
// place goes (its files, links and directories there are all this run's).
void PutBack(Run* run) {
  for (auto a = run->aside.rbegin(); a != run->aside.rend(); ++a) {
    for (auto it = run->jobs.rbegin(); it != run->jobs.rend(); ++it)
      if (Below(it->path, a->name) && (it->state == kDone || it->state == kCreated))
        unlinkat(run->destFd, it->path.c_str(), 0);
    for (const std::string& l : run->links)
      if (Below(l, a->name)) unlinkat(run->destFd, l.c_str(), 0);
    for (auto it = run->dirs.rbegin(); it != run->dirs.rend(); ++it)
      if (Below(it->name, a->name) || it->name == a->name)
        unlinkat(run->destFd, it->name.c_str(), AT_REMOVEDIR);
    if (renameat(run->destFd, a->temp.c_str(), run->destFd, a->name.c_str()) != 0)
      SfxComplain("%s: cannot put it back: %s", SfxPrintable(a->name).c_str(), std::strerror(errno));
  }
  run->aside.clear();
}

// What stands at rel: 0 nothing, 'd' a directory, 'l' a symbolic link,
// 'f' anything else. Names inside directories this run made are known
// without asking the disk.
char Existing(Run* run, const std::string& rel) {
  auto it = run->mine.find(rel);
  if (it != run->mine.end()) return it->second;
  std::string parent = Parent(rel);
  if (parent.empty() ? run->destFresh : run->mine.count(parent) > 0) return 0;
  struct stat st;
  if (fstatat(run->destFd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
}

// What this run knows of the directory rel: 1 a directory (made, or
// checked to be a real one), 0 nothing, or the exit code of a link or file
// that stands there (after its message).
int KnownDirectory(Run* run, const std::string& rel) {
  auto it = run->mine.find(rel);
  if (it == run->mine.end()) return run->goodDirs.count(rel) ? 1 : 0;
  if (it->second == 'd') return 1;
  SfxComplain("%s: refused: a directory on the way is a link or a file", SfxPrintable(rel).c_str());
  return it->second == 'l' ? kSfxUnsafe : kSfxIoError;
}

// Makes the one directory rel (named base inside parentFd) unless it
// exists as a real directory. 0, or the exit code of the fault (after its
// message).
int MakeOneDirectory(Run* run, int parentFd, const std::string& rel, const std::string& base,
                     const SfxEntry* stored) {
  unsigned mode = stored ? (stored->mode & kModeMask) | 0700 : kDirMode;
  int code = 0;
  bool made = mkdirat(parentFd, base.c_str(), mode) == 0;
  if (!made && errno == EEXIST) {
    struct stat st;
    char there = fstatat(parentFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? 0
                 : S_ISDIR(st.st_mode)                                          ? 'd'
                 : S_ISLNK(st.st_mode)                                          ? 'l'
                                                                                : 'f';
    if (there == 'd') {
      run->goodDirs.insert(rel);
    } else if (!run->opt->overwrite) {
      // A link or a file where a directory goes: kept without -o; with -o
      // it is moved aside until the run commits.
      SfxComplain("%s: exists and is not a directory; kept", SfxPrintable(rel).c_str());
      code = there == 'l' ? kSfxUnsafe : kSfxIoError;
    } else if (there == 0 || MoveAside(run, parentFd, base, rel)) {
      made = mkdirat(parentFd, base.c_str(), mode) == 0;
      if (!made && there != 0) {
        int err = errno;
        renameat(run->destFd, run->aside.back().temp.c_str(), parentFd, base.c_str());
        run->aside.pop_back();
        errno = err;
      }
    }
  }
  if (made) {
    run->mine[rel] = 'd';
    MadeDir d;
    d.name = rel;
    if (stored) {
      d.stored = true;
      d.mode = stored->mode & kModeMask;
      d.mtime = {static_cast<time_t>(stored->mtime), stored->mtimeNsec};
    }
    run->dirs.push_back(d);
  } else if (code == 0 && !run->goodDirs.count(rel)) {
    int err = errno;
    SfxComplain("%s: %s", SfxPrintable(rel).c_str(), std::strerror(err));
    code = FullDisk(err) ? kSfxDiskFull : kSfxIoError;
  }
  return code;
}

// Makes the directory rel and its missing parents. It looks upwards for
// the deepest directory already known, then goes down one component at a
// time, each made (or checked) inside the one before it, held open: the
// work is one step per new directory, however deep the path.
int MakeDirectory(Run* run, const std::string& rel, const SfxEntry* stored) {
  std::string prefix = rel;
  for (;;) {
    if (prefix.empty()) break;
    int known = KnownDirectory(run, prefix);
    if (known == 1) break;
    if (known != 0) return known;
    std::size_t slash = prefix.rfind('/');
    prefix.resize(slash == std::string::npos ? 0 : slash);
  }
  if (prefix.size() == rel.size()) return 0;
  int fd = prefix.empty() ? run->destFd : OpenBeneath(run->destFd, prefix, O_PATH | O_DIRECTORY);
  if (fd < 0) {
    SfxComplain("%s: %s", SfxPrintable(prefix).c_str(), std::strerror(errno));
    return kSfxIoError;
  }
  int code = 0;
  std::size_t from = prefix.empty() ? 0 : prefix.size() + 1;
  while (code == 0) {
    std::size_t slash = rel.find('/', from);
    bool last = slash == std::string::npos;
    std::string base = rel.substr(from, last ? std::string::npos : slash - from);
    prefix = rel.substr(0, last ? rel.size() : slash);
    code = MakeOneDirectory(run, fd, prefix, base, last ? stored : nullptr);
    if (code != 0 || last) break;
    int next = openat(fd, base.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      SfxComplain("%s: %s", SfxPrintable(prefix).c_str(), std::strerror(errno));
      code = kSfxIoError;
    }
    if (fd != run->destFd) close(fd);
    fd = next;
    from = slash + 1;
  }
  if (fd >= 0 && fd != run->destFd) close(fd);
  return code;
}

// Notes a fault of one entry: unsafe entries and other I/O faults let the
// unpacking go on; a full disk or damage ends it.
void Note(Run* run, int code) {
  if (code == kSfxUnsafe)
    run->unsafe = true;
  else if (code == kSfxIoError)
    run->ioFault = true;
  else if (code != 0 && run->result == kSfxOk)
    run->result = code;
}

// Where an entry goes: its final name, whether it replaces something (and
// so is staged), and the note for its line. False when it goes nowhere.
struct Placement {
  std::string name;
  std::string path;  // where it is written: name, or the staging name
  std::string note;
  bool staged = false;
};

bool Place(Run* run, const std::string& clean, Placement* p) {
  p->name = run->opt->keepDirs ? clean : Base(clean);
  std::string parent = Parent(p->name);
  if (int code = MakeDirectory(run, parent, nullptr)) {
    Note(run, code);
    return false;
  }
  char there = Existing(run, p->name);
  p->path = p->name;
  if (there == 0) {
  } else if (run->opt->overwrite) {
    if (!OpenStaging(run)) {
      int err = errno;
      SfxComplain("%s: cannot stage its replacement: %s", SfxPrintable(p->name).c_str(), std::strerror(err));
      Note(run, FullDisk(err) ? kSfxDiskFull : kSfxIoError);
      return false;
    }
    p->path = StagingName(run);
    p->staged = true;
    p->note = " (replaced)";
  } else {
    std::string kept = p->name;
    for (int n = 1; n <= kMaxRenames && there; ++n) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, ".%03d", n);
      p->name = kept + suffix;
      there = Existing(run, p->name);
    }
    if (there) {
      SfxComplain("%s: exists; no free name to write it under", SfxPrintable(kept).c_str());
      run->ioFault = true;
      return false;
    }
    p->path = p->name;
    p->note = " (" + SfxPrintable(kept) + " exists and was kept)";
  }
  return true;
}

// A regular file: its data goes in pieces to one writer. 0 or the exit
// code of damage.
int QueueFile(Run* run, Writers* w, SfxReader* reader, const SfxEntry& e, const Placement& p) {
  run->jobs.emplace_back();
  Job* job = &run->jobs.back();
  job->path = p.path;
  job->shown = SfxPrintable(p.name);
  job->mode = e.mode & kModeMask;
  job->fixMode = (job->mode & run->umask) != 0;
  job->mtime = {static_cast<time_t>(e.mtime), e.mtimeNsec};
  run->mine[p.name] = 'f';
  if (p.staged) {
    run->mine[p.path] = 'f';
    run->staged.push_back({p.path, p.name, job->shown});
  }
  Writer* to = LeastLoaded(w);
  bool any = false;
  for (;;) {
    const char* data;
    std::size_t n;
    SfxBlock* block;
    int got = SfxReaderData(reader, &data, &n, &block);
    if (got < 0) {
      if (any) Push(w, to, {job, nullptr, nullptr, 0, true});
      return kSfxDamaged;
    }
    if (got == 0) break;
    if (got > 0 && reader->dataLeft == 0) {
      SfxBlockHold(block);
      Push(w, to, {job, block, data, n, true});
      return 0;
    }
    SfxBlockHold(block);
    Push(w, to, {job, block, data, n, false});
    any = true;
  }
  Push(w, to, {job, nullptr, nullptr, 0, true});
  return 0;
}

// A symbolic link, made here (they are few). 0 or the exit code.
int MakeLink(Run* run, const SfxEntry& e, const Placement& p) {
  std::string parent = Parent(p.path);
  int parentFd = parent.empty() ? run->destFd : OpenBeneath(run->destFd, parent, O_PATH | O_DIRECTORY);
  if (parentFd < 0) {
    SfxComplain("%s: %s", SfxPrintable(parent).c_str(), std::strerror(errno));
    return kSfxIoError;
  }
  std::string base = Base(p.path);
  int code = 0;
  if (symlinkat(e.link.c_str(), parentFd, base.c_str()) != 0) {
    int err = errno;
    SfxComplain("%s: %s", SfxPrintable(p.name).c_str(), std::strerror(err));
    code = FullDisk(err) ? kSfxDiskFull : kSfxIoError;
  } else {
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(e.mtime), e.mtimeNsec}};
    utimensat(parentFd, base.c_str(), times, AT_SYMLINK_NOFOLLOW);
    run->mine[p.name] = 'l';
    if (p.staged) {
      run->mine[p.path] = 'l';
      run->staged.push_back({p.path, p.name, SfxPrintable(p.name)});
    } else {
      run->links.push_back(p.name);
    }
  }
  if (parentFd != run->destFd) close(parentFd);
  return code;
}

// Reads the stream entry by entry and sends each where it goes. Ends at
// the archive's end, at damage, or when a writer hit a fault.
void UnpackEntries(Run* run, Writers* w, SfxReader* reader, const std::atomic<int>* checksum) {
  SfxEntry e;
  for (;;) {
    if (checksum->load() == 2 || w->stop) return;
    int got = SfxReaderNext(reader, &e);
    if (got == 0) return;
    if (got < 0) {
      SfxComplain("%s", reader->fault.c_str());
      Note(run, kSfxDamaged);
      return;
    }
    // An entry the rules refuse makes the whole archive unsafe: nothing of
    // it stays, as with damage.
    std::string clean, why;
    if (!SfxJudge(&run->layout, e, &clean, &why)) {
      SfxComplain("%s: refused: %s", SfxEntryName(e).c_str(), why.c_str());
      run->refused = true;
      return;
    }
    if (e.type == 'd') {
      if (run->opt->keepDirs) Note(run, MakeDirectory(run, clean, &e));
      if (run->result != kSfxOk) return;
      continue;
    }
    Placement p;
    if (!Place(run, clean, &p)) {
      if (run->result != kSfxOk) return;
      continue;
    }
    int code = e.type == 'f' ? QueueFile(run, w, reader, e, p) : MakeLink(run, e, p);
    if (code == kSfxDamaged) {
      SfxComplain("%s", reader->fault.c_str());
      Note(run, code);
      return;
    }
    Note(run, code);
    if (run->result != kSfxOk) return;
    if (code != 0 || quiet) continue;
    std::string shown = SfxPrintable(p.name);
    if (e.type == 'l')
      std::printf("%s -> %s%s\n", shown.c_str(), SfxPrintable(e.link).c_str(), p.note.c_str());
    else
      std::printf("%s%s\n", shown.c_str(), p.note.c_str());
  }
}

// Takes back everything this run made, newest first; the staged files go
// too, and the files they were to replace stay as they were.
void TakeBack(Run* run) {
  for (auto it = run->jobs.rbegin(); it != run->jobs.rend(); ++it)
    if (it->state == kDone || it->state == kCreated) unlinkat(run->destFd, it->path.c_str(), 0);
  for (const Staged& s : run->staged) unlinkat(run->destFd, s.temp.c_str(), 0);
  for (const std::string& l : run->links) unlinkat(run->destFd, l.c_str(), 0);
  for (auto it = run->dirs.rbegin(); it != run->dirs.rend(); ++it)
    unlinkat(run->destFd, it->name.c_str(), AT_REMOVEDIR);
  PutBack(run);
  CloseStaging(run);
  for (auto it = run->destMade.rbegin(); it != run->destMade.rend(); ++it) rmdir(it->c_str());
}

// Drops the staged replacements: the files they were to replace stay.
void DropStaged(Run* run) {
  for (const Staged& s : run->staged) unlinkat(run->destFd, s.temp.c_str(), 0);
  run->staged.clear();
}

// Renames the staged replacements into place, in the archive's order.
void CommitStaged(Run* run) {
  for (const Staged& s : run->staged) {
    struct stat st;
    // Files whose writer failed were counted as faults already.
    if (fstatat(run->destFd, s.temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    int r = renameat(run->destFd, s.temp.c_str(), run->destFd, s.name.c_str());
    // An empty directory gives way to the file, as a file would.
    if (r != 0 && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) &&
        unlinkat(run->destFd, s.name.c_str(), AT_REMOVEDIR) == 0)
      r = renameat(run->destFd, s.temp.c_str(), run->destFd, s.name.c_str());
    if (r != 0) {
      SfxComplain("%s: cannot replace it: %s", s.shown.c_str(), std::strerror(errno));
      unlinkat(run->destFd, s.temp.c_str(), 0);
      run->ioFault = true;
    }
  }
  run->staged.clear();
}

// Removes what was moved aside for good, once the run has committed.
void DropAside(Run* run) {
  for (const Aside& a : run->aside) unlinkat(run->destFd, a.temp.c_str(), 0);
  run->aside.clear();
}

// Modes and times of the directories made from stored entries, once their
// contents are all in place.
void SetDirectoryTimes(Run* run) {
  for (auto it = run->dirs.rbegin(); it != run->dirs.rend(); ++it) {
    if (!it->stored) continue;
    if (((it->mode | 0700) & ~run->umask) != it->mode) fchmodat(run->destFd, it->name.c_str(), it->mode, 0);
    struct timespec times[2] = {{0, UTIME_OMIT}, it->mtime};
    utimensat(run->destFd, it->name.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

int ProcessorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

void CloseRun(Run* run) {
  CloseStaging(run);
  if (run->destFd >= 0) close(run->destFd);
  if (run->ownFd && run->fd >= 0) close(run->fd);
}

}  // namespace

bool SfxImageSound(int fd, uint64_t offset, const SfxPayload& payload, std::string* error) {
  if (payload.imageCrc == 0) return true;
  SfxSource image;
  SfxSourceOpen(&image, fd, offset, payload.stubLength);
  uint32_t crc = 0;
  bool read = SfxSourceChecksum(&image, &crc);
  const int err = errno;
  SfxSourceClose(&image);
  if (!read) {
    *error = std::string("cannot read the program image: ") + std::strerror(err);
    return false;
  }
  if (crc != payload.imageCrc) {
    *error = "damaged archive: the program image's checksum does not match";
    return false;
  }
  return true;
}

int SfxExtract(const SfxOptions& opt) {
  quiet = opt.quiet;
  Run run;
  run.opt = &opt;
  SfxLayoutInit(&run.layout);
  std::string why;
  if (!OpenImage(&run, &why)) {
    SfxComplain("%s", why.c_str());
    bool opened = run.fd >= 0;
    CloseRun(&run);
    return opened ? kSfxDamaged : kSfxIoError;
  }
  if (!ResolveDestination(&run)) {
    CloseRun(&run);
    return kSfxIoError;
  }
  if (int code = MakeDestination(&run)) {
    CloseRun(&run);
    return code;
  }
  run.umask = umask(0);
  umask(run.umask);
  ClearLeftovers(&run);

  SfxSource source, summed;
  SfxSourceOpen(&source, run.fd, run.payload.start, run.payload.archiveLength);
  SfxSourceOpen(&summed, run.fd, run.payload.start, run.payload.archiveLength);
  // The checksum of the whole stream, on a thread of its own: 1 good, 2 bad.
  std::atomic<int> checksum{0};
  auto sum = [&] {
    uint32_t crc = 0;
    std::string imageFault;
    checksum = SfxSourceChecksum(&summed, &crc) && crc == run.payload.crc &&
                       SfxImageSound(run.fd, run.imageOffset, run.payload, &imageFault)
                   ? 1
                   : 2;
  };
  // Where no thread can be started, the sums are known before anything
  // is unpacked.
  std::thread summer;
  try {
    summer = std::thread(sum);
  } catch (const std::system_error&) {
    sum();
  }

  Writers writers;
  writers.destFd = run.destFd;
  writers.writeLimit = opt.writeLimit;
  // A limited destination fills in the archive's order: one writer.
  StartWriters(&writers, opt.writeLimit >= 0 ? 1 : SfxWriterCount(ProcessorCount()));
  SfxBlockPool pool;
  SfxPoolInit(&pool, kPoolBlocks, kBlockSize);
  SfxReader reader;
  if (!SfxReaderOpen(&reader, &source, &pool)) {
    SfxComplain("%s", reader.fault.c_str());
    run.result = kSfxIoError;
  } else {
    UnpackEntries(&run, &writers, &reader, &checksum);
  }
  SfxReaderClose(&reader);
  StopWriters(&writers);
  if (summer.joinable()) summer.join();
  SfxSourceClose(&source);
  SfxSourceClose(&summed);

  if (writers.faultErrno != 0) {
    int err = writers.faultErrno;
    SfxComplain("%s: %s", writers.faultName.c_str(), std::strerror(err));
    // A name that appeared meanwhile is that file's fault; any other fault
    // stopped the unpacking.
    if (err == EEXIST)
      run.ioFault = true;
    else if (run.result == kSfxOk)
      run.result = FullDisk(err) ? kSfxDiskFull : kSfxIoError;
  }
  int code;
  if (checksum != 1 || run.result == kSfxDamaged || run.refused) {
    if (checksum != 1) SfxComplain("damaged archive: checksum mismatch");
    TakeBack(&run);
    code = checksum != 1 || run.result == kSfxDamaged ? kSfxDamaged : kSfxUnsafe;
  } else if (run.result != kSfxOk) {
    DropStaged(&run);
    PutBack(&run);
    code = run.result;
  } else {
    CommitStaged(&run);
    DropAside(&run);
    SetDirectoryTimes(&run);
    code = run.unsafe ? kSfxUnsafe : run.ioFault ? kSfxIoError : kSfxOk;
  }
  CloseRun(&run);
  return code;
}
