// Unpacking of a disk archive: the stream behind a program's image, checked
// against its trailer, written below a destination directory.
//
// Decoder threads decode the stream (sfx_reader.h); one thread parses it
// and decides every name; writer threads create and fill the files. The
// checksum of the whole stream is computed on a thread of its own
// meanwhile. Nothing that existed is
// changed before the stream has proved whole (staged, see sfx_commit.cpp),
// so a damaged archive or a full disk takes back what it made and leaves
// every older file as it was.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/sfx.h"
#include "archive/sfx_internal.h"
#include "archive/sfx_linkless.h"
#include "archive/sfx_progress.h"
#include "archive/sfx_reader.h"
#include "archive/sfx_rules.h"
#include "archive/sfx_steps.h"
#include "platform/dos_base.h"
#include "platform/path_name.h"

namespace unpack {

namespace {

constexpr int kMaxRenames = 999;
constexpr size_t kPoolBlocks = 24;
constexpr size_t kBlockSize = 512 << 10;

// The last component of rel.
const char* BaseName(const Text& rel) { return PathBaseName(rel.c_str(), kHostPath); }

// The image the options name: an open file's region, a named file, or this
// program.
bool OpenImage(Run* run, Text* why) {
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
      *why = Text(opt.archive ? opt.archive : HostSelfPath().c_str()) + ": " + strerror(err);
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
  Text dest = run->opt->dest;
  if (dest.size() >= 2 && dest[1] == ':' &&
      ((dest[0] >= 'A' && dest[0] <= 'Z') || (dest[0] >= 'a' && dest[0] <= 'z'))) {
    DosDrivesInit();
    Text host;
    if (!DosResolve(run->opt->dest, &host)) {
      SfxComplain("%s: drive %c: is not mapped", SfxPrintable(run->opt->dest).c_str(), dest[0]);
      return false;
    }
    dest = Move(host);
  }
  if (dest[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) dest = Text(cwd) + "/" + dest;
  }
  run->dest = dest;
  return true;
}

// Creates the destination with its missing parents and opens it, by the
// host layer's rule for paths that another user may change: refused by
// name, before anything is made, where one on the way is theirs to
// change. The directories it made are taken back with a damaged archive.
// Directories made here and below are writable by their owner alone,
// whatever the umask. 0 or the exit code.
int MakeDestination(Run* run) {
  const Text& path = run->dest;
  if (run->opt->destFd >= 0) {
    run->destFd = fcntl(run->opt->destFd, F_DUPFD_CLOEXEC, 0);
    if (run->destFd >= 0) return 0;
    SfxComplain("%s: %s", SfxPrintable(path).c_str(), strerror(errno));
    return kSfxIoError;
  }
  HostGuard guard;
  guard.createMode = kDirMode;
  run->destFd = HostOpenGuarded(path.c_str(), &guard);
  if (guard.end == kGuardTheirs) {
    SfxComplain("%s: can be changed by another user; nothing was extracted",
                SfxPrintable(guard.where).c_str());
    return kSfxUsage;
  }
  if (run->destFd < 0) {
    int err = guard.err;
    SfxComplain("%s: cannot create the destination: %s", SfxPrintable(path).c_str(), strerror(err));
    return FullDisk(err) ? kSfxDiskFull : kSfxIoError;
  }
  // The walk made the last guard.made components of the path it walked:
  // each of them, outermost first (left counts the components before).
  const Text& walked = guard.where;
  int left = -guard.made;
  for (char c : walked) left += c == '/';
  for (size_t at = 1; at <= walked.size(); ++at)
    if ((at == walked.size() || walked[at] == '/') && left-- <= 0)
      run->destMade.push_back(walked.substr(0, at));
  run->destFresh = guard.made > 0;
  return 0;
}

// What a file of the destination is: a directory, a symbolic link, or
// (kSfxFile) anything else.
SfxKind KindOf(const struct stat& st) {
  return S_ISDIR(st.st_mode) ? kSfxDirectory : S_ISLNK(st.st_mode) ? kSfxSymlink : kSfxFile;
}

// What stands at rel: nothing, a directory, a symbolic link, or (kSfxFile)
// anything else. Names inside directories this run made are known without
// asking the disk.
SfxKind Existing(Run* run, const Text& rel) {
  if (const uint32_t* mine = run->mine.find(rel)) return SfxKind(*mine);
  Text parent = Parent(rel);
  if (parent.empty() ? run->destFresh : run->mine.contains(parent)) return kSfxNothing;
  const char* base;
  int parentFd = ParentOf(run->destFd, &run->parent, rel, &base);
  struct stat st;
  if (parentFd < 0 || fstatat(parentFd, base, &st, AT_SYMLINK_NOFOLLOW) != 0) return kSfxNothing;
  return KindOf(st);
}

// What this run knows of the directory rel: 1 a directory (made, or
// checked to be a real one), 0 nothing, or the exit code of a link or file
// that stands there (after its message).
int KnownDirectory(Run* run, const Text& rel) {
  const uint32_t* mine = run->mine.find(rel);
  if (mine == nullptr) return run->goodDirs.contains(rel) ? 1 : 0;
  if (*mine == kSfxDirectory) return 1;
  SfxComplain("%s: refused: a directory on the way is a link or a file", SfxPrintable(rel).c_str());
  return *mine == kSfxSymlink ? kSfxUnsafe : kSfxIoError;
}

// Makes the directory base in parentFd (rel below the destination),
// recorded in the journal first. True when made; false with errno, or
// with errno 0 after a fault of the journal (the run ends with it).
bool MakeDirRecorded(Run* run, int parentFd, const Text& base, const Text& rel, unsigned mode) {
  if (!BeginStep()) {
    errno = 0;
    return false;
  }
  if (!JournalWrite(run->journalFd, kJournalDirectory, 0, rel)) {
    EndStep();
    NoteJournalFault(run, rel);
    errno = 0;
    return false;
  }
  bool made = mkdirat(parentFd, base.c_str(), mode) == 0;
  int err = errno;
  if (!made) JournalWrite(run->journalFd, kJournalCancel, 0, rel);
  EndStep();
  errno = err;
  return made;
}

// A link or a file where the directory base (rel) goes: kept without -o;
// with -o it is moved aside until the run commits and the directory made
// in its place (*made). A real directory is taken as it is. 0, or the exit
// code of the fault (after its message); errno tells why none was made.
int MakeInPlaceOf(Run* run, int parentFd, const Text& rel, const Text& base, unsigned mode, bool* made) {
  struct stat st;
  SfxKind there = fstatat(parentFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? kSfxNothing : KindOf(st);
  if (there == kSfxDirectory) {
    // One that another user can change would let them swap what the disk
    // lays in it.
    if (HostOthersCanChange(st, true)) {
      SfxComplain("%s: can be changed by another user; nothing was extracted", SfxPrintable(rel).c_str());
      // Taken back whole, as an unsafe entry is.
      run->theirs = run->refused = true;
      return kSfxUsage;
    }
    run->goodDirs.insert(rel, 1);
    NoteExistingDir(run, rel, st);
    return 0;
  }
  if (!run->opt->overwrite) {
    SfxComplain("%s: exists and is not a directory; kept", SfxPrintable(rel).c_str());
    return there == kSfxSymlink ? kSfxUnsafe : kSfxIoError;
  }
  if (there != kSfxNothing && !MoveAside(run, parentFd, base, rel)) return 0;
  *made = MakeDirRecorded(run, parentFd, base, rel, mode);
  if (!*made && there != kSfxNothing) {
    int err = errno;
    renameat(run->stageFd, StageName(run->aside.back().stage).c_str(), parentFd, base.c_str());
    run->aside.pop_back();
    errno = err;
  }
  return 0;
}

// Remembers a directory this run made, with what the archive says of it.
void NoteMadeDirectory(Run* run, const Text& rel, const SfxEntry* stored) {
  run->mine[rel] = kSfxDirectory;
  MadeDir d;
  d.name = rel;
  if (stored) {
    d.stored = true;
    d.mode = stored->mode & kModeMask;
    d.mtime = {static_cast<time_t>(stored->mtime), stored->mtimeNsec};
  }
  run->dirs.push_back(Move(d));
}

// Makes the one directory rel (named base inside parentFd) unless it
// exists as a real directory. 0, or the exit code of the fault (after its
// message).
int MakeOneDirectory(Run* run, int parentFd, const Text& rel, const Text& base, const SfxEntry* stored) {
  unsigned mode = stored ? (stored->mode & kModeMask) | 0700 : kDirMode;
  int code = 0;
  bool made = MakeDirRecorded(run, parentFd, base, rel, mode);
  if (!made && errno == EEXIST) code = MakeInPlaceOf(run, parentFd, rel, base, mode, &made);
  if (made) {
    NoteMadeDirectory(run, rel, stored);
  } else if (code == 0 && errno == 0) {
    code = run->result;  // the journal's fault
  } else if (code == 0 && !run->goodDirs.contains(rel)) {
    int err = errno;
    SfxComplain("%s: %s", SfxPrintable(rel).c_str(), strerror(err));
    code = FullDisk(err) ? kSfxDiskFull : kSfxIoError;
  }
  return code;
}

// The deepest directory on the way to rel (rel itself included) that this
// run knows to be one, in *known ("" for the destination). 0, or the exit
// code of a link or file that stands on the way.
int DeepestKnown(Run* run, const Text& rel, Text* known) {
  Text prefix = rel;
  int found = 0;
  while (!prefix.empty() && (found = KnownDirectory(run, prefix)) == 0) prefix = Parent(prefix);
  *known = prefix;
  return found == 1 ? 0 : found;
}

// Goes down from the directory *fd into its directory base (path below the
// destination): *fd becomes the new one, the old one closed unless it is
// the destination. 0 or the exit code.
int StepInto(Run* run, int* fd, const Text& base, const Text& path) {
  int next = openat(*fd, base.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int code = 0;
  if (next < 0) {
    SfxComplain("%s: %s", SfxPrintable(path).c_str(), strerror(errno));
    code = kSfxIoError;
  }
  if (*fd != run->destFd) close(*fd);
  *fd = next;
  return code;
}

// Makes the directory rel and its missing parents. It looks upwards for
// the deepest directory already known, then goes down one component at a
// time, each made (or checked) inside the one before it, held open: the
// work is one step per new directory, however deep the path.
int MakeDirectory(Run* run, const Text& rel, const SfxEntry* stored) {
  Text known;
  int code = DeepestKnown(run, rel, &known);
  if (code != 0 || known.size() == rel.size()) return code;
  int fd = known.empty() ? run->destFd : OpenBeneath(run->destFd, known, O_PATH | O_DIRECTORY);
  if (fd < 0) {
    SfxComplain("%s: %s", SfxPrintable(known).c_str(), strerror(errno));
    return kSfxIoError;
  }
  size_t from = known.empty() ? 0 : known.size() + 1;
  for (bool last = false; code == 0 && !last;) {
    size_t slash = rel.find('/', from);
    last = slash == Text::npos;
    Text base = rel.substr(from, last ? Text::npos : slash - from);
    Text path = rel.substr(0, last ? rel.size() : slash);
    code = MakeOneDirectory(run, fd, path, base, last ? stored : nullptr);
    if (code == 0 && !last) code = StepInto(run, &fd, base, path);
    from = slash + 1;
  }
  if (fd >= 0 && fd != run->destFd) close(fd);
  return code;
}

// Whether a signal (or the tests' interruption) stopped the run.
bool Stopped(const Run* run) { return PollStop() != 0 || (run->opt->stop && *run->opt->stop); }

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
  Text name;
  Text note;
  bool staged = false;
  long stage = -1;  // where it is written when staged: its number in the staging directory
};

bool Place(Run* run, const Text& clean, Placement* p) {
  p->name = run->opt->keepDirs ? clean : BaseName(clean);
  Text parent = Parent(p->name);
  if (int code = MakeDirectory(run, parent, nullptr)) {
    Note(run, code);
    return false;
  }
  SfxKind there = Existing(run, p->name);
  if (there == kSfxNothing) {
  } else if (run->opt->overwrite) {
    p->stage = StagingNumber(run);
    p->staged = true;
    ++run->replacements;
    if (!Journal(run, kJournalStaged, unsigned(p->stage), p->name)) return false;
    p->note = " (replaced)";
  } else {
    Text kept = p->name;
    for (int n = 1; n <= kMaxRenames && there != kSfxNothing; ++n) {
      p->name = kept;
      p->name.appendf(".%03d", n);
      there = Existing(run, p->name);
    }
    if (there != kSfxNothing) {
      SfxComplain("%s: exists; no free name to write it under", SfxPrintable(kept).c_str());
      run->ioFault = true;
      return false;
    }
    p->note = " (" + SfxPrintable(kept) + " exists and was kept)";
  }
  return true;
}

// The name a file of the stored path clean is laid at unless it is
// renamed.
Text LaidName(const Run* run, const Text& clean) { return run->opt->keepDirs ? clean : BaseName(clean); }

// Notes where a file or hard link of the stored path clean was laid, for
// the hard links that name it: at its staging number when it replaces,
// at a free name when one was taken.
void NoteLaid(Run* run, const Text& clean, uint64_t key, const Placement& p) {
  if (p.staged) run->stagedAt.insertHash(key, uint32_t(p.stage));
  if (!(p.name == LaidName(run, clean)) && run->renamedAt.insertHash(key, uint32_t(run->renames.size())))
    run->renames.push_back(p.name);
  if (!run->opt->keepDirs) run->mine[p.name] = kSfxFile;
}

// What the run keeps of a finished job: the mark of its file's inode, or
// 0 where it was not written.
void Harvest(Run* run, Job* job) {
  if (job->key == 0) return;
  if (uint32_t* ino = run->files.findHash(job->key)) *ino = job->state == kDone ? SfxInodeMark(job->ino) : 0;
  job->key = 0;
}

// Small files go to the writer of their directory, so that the writers
// work in different directories instead of waiting for one directory's
// lock; a large file to the writer with the least to do.
constexpr uint64_t kSmallFile = 64 << 10;

Writer* WriterFor(Run* run, Writers* w, const Job* job, uint64_t size) {
  if (size >= kSmallFile) return LeastLoaded(w);
  size_t dir = PathBaseStart(job->name.c_str(), kHostPath);
  if (run->smallWriter == nullptr || run->smallDir.size() != dir ||
      memcmp(run->smallDir.data(), job->name.data(), dir) != 0) {
    run->smallDir.assign(job->name.data(), dir);
    run->smallWriter = LeastLoaded(w);
  }
  return run->smallWriter;
}

// A regular file: its data goes in pieces to one writer. 0 or the exit
// code of damage.
int QueueFile(Run* run, Writers* w, SfxReader* reader, const SfxEntry& e, const Text& clean,
              const Placement& p) {
  Job* job = TakeJob(w);
  Harvest(run, job);
  job->name = p.name;
  // A file is written under a staging name until it is whole (an empty
  // one is whole as it is made): a replacement in the staging directory
  // until the commit, a new file beside its name, which its writer gives
  // it.
  job->replaces = p.staged;
  job->stage = p.staged ? p.stage : e.size > 0 ? long(StagingNumber(run)) : -1;
  job->key = SfxKeyHash(clean.data(), clean.size());
  job->mode = e.mode & kModeMask;
  job->fixMode = (job->mode & run->umask) != 0;
  job->mtime = {static_cast<time_t>(e.mtime), e.mtimeNsec};
  job->size = e.size;
  job->ino = 0;
  job->state = kQueued;
  run->files.insertHash(job->key, 0);
  NoteLaid(run, clean, job->key, p);
  Writer* to = WriterFor(run, w, job, e.size);
  bool any = false;
  int got = 1;
  // A stop leaves the file unfinished: its writer drops it.
  for (bool last = false; !last && !Stopped(run);) {
    const char* data;
    size_t n;
    SfxBlock* block;
    uint64_t at;
    got = SfxReaderData(reader, &data, &n, &block, &at);
    last = got <= 0 || SfxReaderEntryDone(reader);
    if (got > 0) Push(w, to, {job, SfxBlockHold(block), data, n, last, false, at});
    any = any || got > 0;
  }
  // The end of a file that no piece carried: an empty one, one that damage
  // cut off after its first piece, or one a stop left (both dropped).
  if (got == 0 || (got < 0 && any) || (got > 0 && Stopped(run)))
    Push(w, to, {job, SfxBlockRef(), nullptr, 0, true, got != 0, 0});
  return got >= 0 ? 0 : reader->outOfMemory ? kSfxNoMemory : kSfxDamaged;
}

// Where an entry is made, with its last component in *base.
int PlaceDir(Run* run, ParentDir* cache, const Text& name, long stage, Text* stageName, const char** base) {
  return EntryDir(run->destFd, run->stageFd, cache, name, stage, stageName, base);
}

// A symbolic link, made here (they are few). 0 or the exit code.
int MakeLink(Run* run, const SfxEntry& e, const Placement& p) {
  Text stageName;
  const char* base;
  int parentFd = PlaceDir(run, &run->parent, p.name, p.stage, &stageName, &base);
  if (parentFd < 0) {
    SfxComplain("%s: %s", SfxPrintable(Parent(p.name)).c_str(), strerror(errno));
    return kSfxIoError;
  }
  if (!BeginStep()) return 0;
  if (!p.staged && !JournalWrite(run->journalFd, kJournalMade, 0, p.name)) {
    EndStep();
    NoteJournalFault(run, p.name);
    return run->result;
  }
  int code = 0;
  bool made = symlinkat(e.link.c_str(), parentFd, base) == 0;
  int err = errno;
  if (!made && !p.staged) JournalWrite(run->journalFd, kJournalCancel, 0, p.name);
  EndStep();
  if (!made && SfxNoLinksThere(err)) {
    // Told, and the unpacking goes on: nothing else depends on it.
    SfxComplain("%s: not made: the destination's file system holds no symbolic links",
                SfxPrintable(p.name).c_str());
  } else if (!made) {
    SfxComplain("%s: %s", SfxPrintable(p.name).c_str(), strerror(err));
    code = FullDisk(err) ? kSfxDiskFull : kSfxIoError;
  } else {
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(e.mtime), e.mtimeNsec}};
    utimensat(parentFd, base, times, AT_SYMLINK_NOFOLLOW);
    if (!run->opt->keepDirs) run->mine[p.name] = kSfxSymlink;
  }
  return code;
}

// The stored path (cleaned) of the file a hard link's target names: a
// hard link's own path stands for the file it joins.
Text RootTarget(const Run* run, const Text& target) {
  const uint32_t* link = run->linkedAt.find(target);
  return link ? run->hardLinks[*link].target : target;
}

// The name the file of the stored path target was laid at.
Text LaidAt(const Run* run, const Text& target) {
  const uint32_t* renamed = run->renamedAt.find(target);
  return renamed ? run->renames[*renamed] : LaidName(run, target);
}

// A hard link, noted to be made once its file is written (the rules let it
// name only a file stored before it). 0 or the exit code.
int QueueHardLink(Run* run, const SfxEntry& e, const Text& clean, const Placement& p) {
  Text target = RootTarget(run, SfxCleanPath(e.link));
  uint64_t key = SfxKeyHash(target.data(), target.size());
  if (run->files.findHash(key) == nullptr) {
    SfxComplain("%s: not linked: %s was not unpacked", SfxPrintable(p.name).c_str(),
                SfxPrintable(e.link).c_str());
    return kSfxIoError;
  }
  run->linkedAt.insert(clean, uint32_t(run->hardLinks.size()));
  if (!run->opt->keepDirs) run->mine[p.name] = kSfxFile;
  run->hardLinks.push_back(HardLink{target, SfxPrintable(LaidAt(run, target)), p.name, p.stage});
  return 0;
}

// Makes one hard link to the file its target was written as. Nothing is
// joined but that file: the new name is checked to lead to the very inode
// the writer created, and removed if it does not. 0 or the exit code.
int MakeHardLink(Run* run, const HardLink& h) {
  Text shown = SfxPrintable(h.name);
  uint64_t key = SfxKeyHash(h.target.data(), h.target.size());
  const uint32_t* ino = run->files.findHash(key);
  if (ino == nullptr || *ino == 0) {
    SfxComplain("%s: not linked: %s was not written", shown.c_str(), h.targetShown.c_str());
    return kSfxIoError;
  }
  const uint32_t* stage = run->stagedAt.findHash(key);
  Text from = LaidAt(run, h.target);
  // The file's own directory is held apart from the run's: the new name's
  // is the run's.
  ParentDir fromCache;
  Text fromStage, toStage;
  const char *fromBase, *toBase;
  int fromFd = PlaceDir(run, &fromCache, from, stage ? long(*stage) : -1, &fromStage, &fromBase);
  // errno is taken at each step: a later call that succeeds may leave it
  // changed.
  int err = fromFd < 0 ? errno : 0;
  int toFd = err ? -1 : PlaceDir(run, &run->parent, h.name, h.stage, &toStage, &toBase);
  if (toFd < 0 && err == 0) err = errno;
  if (err == 0 && !BeginStep()) return 0;
  if (err == 0 && h.stage < 0 && !JournalWrite(run->journalFd, kJournalMade, 0, h.name)) {
    EndStep();
    NoteJournalFault(run, h.name);
    return run->result;
  }
  int code = 0;
  bool copied = false;
  if (err == 0) {
    if (linkat(fromFd, fromBase, toFd, toBase, 0) != 0) {
      err = errno;
      // A file system without links gets a copy of the file, checked there.
      if (SfxNoLinksThere(err)) copied = (err = SfxCopyForLink(fromFd, fromBase, *ino, toFd, toBase)) == 0;
      if (!copied && h.stage < 0) JournalWrite(run->journalFd, kJournalCancel, 0, h.name);
    }
    EndStep();
  }
  struct stat st;
  if (err == ESTALE) {
    SfxComplain("%s: refused: %s was replaced while the archive unpacked", shown.c_str(),
                h.targetShown.c_str());
    code = kSfxUnsafe;
  } else if (err != 0) {
    SfxComplain("%s: %s", shown.c_str(), strerror(err));
    code = FullDisk(err) ? kSfxDiskFull : kSfxIoError;
  } else if (!copied &&
             (fstatat(toFd, toBase, &st, AT_SYMLINK_NOFOLLOW) != 0 || SfxInodeMark(st.st_ino) != *ino)) {
    // (A link is made on the file's own file system alone: the inode
    // number tells the file.)
    unlinkat(toFd, toBase, 0);
    SfxComplain("%s: refused: %s was replaced while the archive unpacked", shown.c_str(),
                h.targetShown.c_str());
    code = kSfxUnsafe;
  }
  return code;
}

// The hard links, once the writers have finished the files they join.
void MakeHardLinks(Run* run) {
  for (const HardLink& h : run->hardLinks) {
    int code = MakeHardLink(run, h);
    Note(run, code);
    if (code == kSfxDiskFull) break;
  }
}

// What is shown of an entry that was laid down: its line while verbose (a
// hard link names the file it joins as that was laid down), else its count
// on the progress line.
void ShowEntry(const Run* run, const SfxReader* reader, const SfxEntry& e, const Placement& p) {
  if (Quiet()) return;
  if (!run->opt->verbose) {
    SfxProgressEntry(e.type == kSfxFile ? e.size : 0, reader->inAt);
    return;
  }
  Text shown = SfxPrintable(p.name);
  if (e.type == kSfxSymlink)
    printf("%s -> %s%s\n", shown.c_str(), SfxPrintable(e.link).c_str(), p.note.c_str());
  else if (e.type == kSfxHardLink)
    printf("%s => %s%s\n", shown.c_str(), run->hardLinks.back().targetShown.c_str(), p.note.c_str());
  else
    printf("%s%s\n", shown.c_str(), p.note.c_str());
}

// Judges one entry and sends it where it goes. False when the unpacking
// ends with it.
bool UnpackEntry(Run* run, Writers* w, SfxReader* reader, const SfxEntry& e) {
  if (run->entries++ == run->opt->interruptAt) RaiseStop(SIGINT);
  if (Stopped(run)) return false;
  // An entry the rules refuse makes the whole archive unsafe: nothing of
  // it stays, as with damage.
  Text clean, why;
  if (!SfxJudge(&run->layout, e, &clean, &why)) {
    SfxComplain("%s: refused: %s", SfxEntryName(e).c_str(), why.c_str());
    run->refused = true;
    return false;
  }
  if (e.type == kSfxDirectory) {
    if (run->opt->keepDirs) Note(run, MakeDirectory(run, clean, &e));
    return run->result == kSfxOk;
  }
  Placement p;
  if (!Place(run, clean, &p)) return run->result == kSfxOk;
  int code = e.type == kSfxFile       ? QueueFile(run, w, reader, e, clean, p)
             : e.type == kSfxHardLink ? QueueHardLink(run, e, clean, p)
                                      : MakeLink(run, e, p);
  if (code == kSfxDamaged || code == kSfxNoMemory) SfxComplain("%s", SfxReaderFault(reader).c_str());
  Note(run, code);
  if (code == 0 && run->result == kSfxOk) ShowEntry(run, reader, e, p);
  return run->result == kSfxOk;
}

// Reads the stream entry by entry and sends each where it goes. Ends at
// the archive's end, at damage, when a writer hit a fault, or when asked to
// stop.
void UnpackEntries(Run* run, Writers* w, SfxReader* reader, const Atomic<SumState>* checksum) {
  SfxEntry e;
  bool going = true;
  while (going && checksum->load() != kSumBad && !w->stop && !Stopped(run)) {
    int got = SfxReaderNext(reader, &e);
    if (got < 0) {
      SfxComplain("%s", SfxReaderFault(reader).c_str());
      Note(run, reader->outOfMemory ? kSfxNoMemory : kSfxDamaged);
    }
    going = got > 0 && UnpackEntry(run, w, reader, e);
  }
}

// Opens the image and the destination and clears what killed runs left
// there. 0 or the exit code.
int Prepare(Run* run) {
  Text why;
  if (!OpenImage(run, &why)) {
    SfxComplain("%s", why.c_str());
    return run->fd >= 0 ? kSfxDamaged : kSfxIoError;
  }
  if (!ResolveDestination(run)) return kSfxIoError;
  int code = MakeDestination(run);
  if (code == 0) {
    run->umask = umask(0);
    umask(run->umask);
    // A killed run's leftovers are replayed only while no other run goes
    // on there (its names could be in them); looked for again once this
    // run's own staging is locked: of two that start together, neither
    // goes on unseen by the other.
    // DEST's times as the run found them, before it reads or changes it.
    struct stat st;
    if (!run->destFresh && fstat(run->destFd, &st) == 0) NoteExistingDir(run, "", st);
    bool alone = !AnotherRunLive(run);
    if (alone) ClearLeftovers(run);
    if (alone && !OpenStaging(run)) {
      int err = errno;
      SfxComplain("%s: cannot make its staging directory: %s", SfxPrintable(run->dest).c_str(),
                  strerror(err));
      code = FullDisk(err) ? kSfxDiskFull : kSfxIoError;
    } else if (!alone || AnotherRunLive(run)) {
      SfxComplain("%s: another run is unpacking into it; nothing was extracted",
                  SfxPrintable(run->dest).c_str());
      TakeBackInPlace(run);
      CloseStaging(run);
      code = kSfxIoError;
    }
  }
  return code;
}

// A writer's fault, once they have all stopped: a name that appeared
// meanwhile is that file's fault; any other fault stopped the unpacking.
void NoteWriterFault(Run* run, const Writers& writers) {
  if (writers.faultErrno == 0) return;
  int err = writers.faultErrno;
  SfxComplain("%s: %s", writers.faultName.c_str(), strerror(err));
  if (err == EEXIST)
    run->ioFault = true;
  else if (run->result == kSfxOk)
    run->result = FullDisk(err) ? kSfxDiskFull : kSfxIoError;
}

// Reads the stream and hands its entries to the writers while the
// checksums are summed. True when both matched.
bool Unpack(Run* run) {
  SfxSource source(run->fd, run->payload.start, run->payload.archiveLength);
  StreamCheck check(run, &source);
  // Declared before the writers: the blocks their pieces hold go back to
  // it.
  SfxBlockPool pool(kPoolBlocks, kBlockSize);
  Writers writers;
  writers.destFd = run->destFd;
  writers.stageFd = run->stageFd;
  writers.stageDir = run->stageDir;
  writers.journalFd = run->journalFd;
  writers.writeLimit = run->opt->writeLimit;
  // A limited destination fills in the archive's order: one writer.
  StartWriters(&writers, run->opt->writeLimit >= 0 ? 1 : SfxWriterCount(ProcessorCount()));
  SfxReader reader(&source, &pool, ProcessorCount());
  if (!SfxReaderFault(&reader).empty()) {
    SfxComplain("%s", SfxReaderFault(&reader).c_str());
    run->result = reader.outOfMemory ? kSfxNoMemory : kSfxIoError;
  } else {
    UnpackEntries(run, &writers, &reader, &check.state);
  }
  StopWriters(&writers);
  for (size_t i = 0; i < writers.jobs.count; ++i) Harvest(run, &writers.jobs.all[i]);
  bool sound = StreamSound(&check);
  NoteWriterFault(run, writers);
  // What an unsafe or damaged archive wrote is all taken back: no link is
  // made for it.
  if (sound && !run->refused && run->result != kSfxDamaged) MakeHardLinks(run);
  return sound;
}

}  // namespace

namespace {

// The signal that stopped the run (or -1: out of memory), read by every
// thread of the run.
Atomic<int> stopSignal{0};

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void OnStopSignal(int signal) {
  int none = 0;
  stopSignal.compare_exchange(&none, signal);
}

// The stop signals are held back while a run lasts (the threads it starts
// inherit that), and looked for where the run can stop: one that came is
// delivered when the run has ended and taken back what it wrote, with the
// disposition it had before.
struct HeldSignals {
  sigset_t before;
  HeldSignals() {
    stopSignal = 0;
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : kStopSignals) sigaddset(&stops, signal);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
  }
  ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;
};

// The steps under way, in all threads and in this one.
Atomic<int> stepsUnderWay{0};
__thread int ownSteps = 0;

// The run an allocation failure ends, and memory kept for its take-back.
const Run* activeRun = nullptr;
void* reserve = nullptr;
constexpr size_t kReserve = 1 << 20;
Atomic<int> outOfMemory{0};
__thread bool ownOutOfMemory = false;

// Out of memory, in any thread: the run stops, the steps under way in the
// other threads end, and what the journal names is taken back before the
// process ends.
void OnOutOfMemory(size_t) {
  if (ownOutOfMemory) _exit(kSfxNoMemory);  // again, on the way out
  ownOutOfMemory = true;
  if (outOfMemory.exchange(1) != 0) {
    // Another thread takes the run back and ends the process: this one's
    // steps go no further, and it waits for that end.
    stepsUnderWay.fetch_sub(ownSteps);
    ownSteps = 0;
    for (;;) pause();
  }
  free(reserve);
  reserve = nullptr;
  stopSignal.store(-1);
  while (stepsUnderWay.load() > ownSteps) sched_yield();
  if (activeRun != nullptr) TakeBackInPlace(activeRun);
  SfxComplain("out of memory: what it wrote is taken back");
  _exit(kSfxNoMemory);
}

}  // namespace

int StopSignal() { return stopSignal.load(__ATOMIC_RELAXED); }

int PollStop() {
  sigset_t pending;
  if (stopSignal.load(__ATOMIC_RELAXED) == 0 && sigpending(&pending) == 0)
    for (int signal : kStopSignals)
      if (sigismember(&pending, signal)) OnStopSignal(signal);
  return StopSignal();
}

bool BeginStep() {
  stepsUnderWay.fetch_add(1);
  ++ownSteps;
  if (stopSignal.load() == 0) return true;
  EndStep();
  return false;
}

void EndStep() {
  --ownSteps;
  stepsUnderWay.fetch_sub(1);
}

namespace {

// The run's hold on the process: its stop signals caught, and an
// allocation failure taking back what it wrote.
struct Guard {
  explicit Guard(const Run* run) {
    activeRun = run;
    outOfMemory = 0;
    reserve = malloc(kReserve);
    SmallOnOutOfMemory(OnOutOfMemory);
  }
  ~Guard() {
    SmallOnOutOfMemory(nullptr);
    free(reserve);
    reserve = nullptr;
    activeRun = nullptr;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

}  // namespace

void RaiseStop(int signal) { OnStopSignal(signal); }

Run::~Run() {
  CloseStaging(this);
  if (destFd >= 0) close(destFd);
  if (ownFd && fd >= 0) close(fd);
}

}  // namespace unpack

int SfxExtract(const SfxOptions& opt) {
  unpack::HeldSignals held;
  unpack::SetQuiet(opt.quiet);
  unpack::Run run;
  unpack::Guard guard(&run);
  run.opt = &opt;
  SfxLayoutInit(&run.layout, !opt.keepDirs);
  int code = unpack::Prepare(&run);
  SfxProgressBegin(!opt.quiet && !opt.verbose, run.payload.archiveLength);
  if (code == 0) code = unpack::EndRun(&run, unpack::Unpack(&run));
  SfxProgressEnd(code == kSfxOk);
  // A directory in the destination that another user can change is a
  // fault of the destination given, not of the archive.
  return run.theirs ? kSfxUsage : code;
}
