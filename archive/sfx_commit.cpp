// Staging and commit: nothing that existed is changed before the stream
// has proved whole. A replacement is written under a staging name and
// renamed into place at the end; a file or link where the archive has a
// directory is moved aside until then. The staging names live in one
// directory at the top of the destination, held under a lock for the run,
// so that a later run knows the leftovers of one that was killed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/sfx_internal.h"
#include "archive/sfx_steps.h"
#include "platform/test_hooks.h"

namespace unpack {

bool OpenStaging(Run* run) {
  if (run->stageFd >= 0) return true;
  for (unsigned n = 0; n < 100; ++n) {
    Text name = TextFormat("%s%d-%u", kSfxStagingPrefix, static_cast<int>(getpid()), n);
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
      run->journalFd =
          openat(fd, kJournalName, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (run->journalFd < 0) {
        int err = errno;
        close(fd);
        unlinkat(run->destFd, name.c_str(), AT_REMOVEDIR);
        errno = err;
        return false;
      }
      run->stageFd = fd;
      run->stageDir = name;
      return true;
    }
    if (fd >= 0) close(fd);
  }
  errno = EEXIST;
  return false;
}

unsigned StagingNumber(Run* run) { return run->stageCount++; }

Text StageName(unsigned stage) { return TextFormat("%u", stage); }

Text PartName(const Text& stageDir, unsigned stage) {
  const size_t prefix = sizeof kSfxStagingPrefix - 1;
  const char* run = stageDir.size() > prefix ? stageDir.c_str() + prefix : "";
  return TextFormat("%s%s-%u", kSfxPartPrefix, run, stage);
}

void NoteJournalFault(Run* run, const Text& name) {
  int err = errno;
  SfxComplain("%s: cannot record it in the journal: %s", SfxPrintable(name).c_str(), strerror(err));
  if (run->result == kSfxOk) run->result = FullDisk(err) ? kSfxDiskFull : kSfxIoError;
}

bool Journal(Run* run, char kind, unsigned stage, const Text& name) {
  if (!BeginStep()) return false;
  bool written = JournalWrite(run->journalFd, kind, stage, name);
  EndStep();
  if (!written) NoteJournalFault(run, name);
  return written;
}

namespace {

// Calls f(name, context) for each name in the directory dirFd but ".",
// ".." and the journal's; false when the directory cannot be read.
bool EachEntry(int dirFd, void (*f)(const char* name, void* context), void* context) {
  int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!d && listFd >= 0) close(listFd);
  while (struct dirent* de = d ? readdir(d) : nullptr)
    if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0 &&
        strcmp(de->d_name, kJournalName) != 0)
      f(de->d_name, context);
  if (d) closedir(d);
  return d != nullptr;
}

}  // namespace

// The staging directory's descriptors end; the directory itself stays
// unless FinishStaging removed it, for the next run to finish from its
// journal.
void CloseStaging(Run* run) {
  if (run->journalFd >= 0) close(run->journalFd);
  run->journalFd = -1;
  if (run->stageFd >= 0) close(run->stageFd);
  run->stageFd = -1;
}

namespace {

// Empties and removes the staging directory name (held as stageFd) with
// its journal. Names go as they are read, in passes until one removes
// nothing: no list of them is kept.
void RemoveStaging(int destFd, int stageFd, const Text& name) {
  struct Clearing {
    int fd;
    bool removed;
  } c = {stageFd, true};
  while (c.removed) {
    c.removed = false;
    EachEntry(
        stageFd,
        [](const char* entry, void* context) {
          Clearing* c = static_cast<Clearing*>(context);
          c->removed = unlinkat(c->fd, entry, 0) == 0 || c->removed;
        },
        &c);
  }
  unlinkat(stageFd, kJournalName, 0);
  unlinkat(destFd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void FinishStaging(const Run* run) { RemoveStaging(run->destFd, run->stageFd, run->stageDir); }

namespace {

// Empties and removes the staging directory name when it is this user's
// and no live run holds it.
void ClearLeftover(Run* run, const Text& name) {
  int fd = openat(run->destFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // What the killed run did is undone from its journal first: what it
    // moved aside is back before the rest goes.
    int journalFd = openat(fd, kJournalName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool whole = journalFd < 0 || JournalReplay(run->destFd, fd, name, journalFd);
    if (journalFd >= 0) close(journalFd);
    // It holds staged files and entries moved aside, never a directory.
    if (whole) {
      RemoveStaging(run->destFd, fd, name);
    } else {
      SfxComplain("%s: kept: not all that a killed run moved aside could be put back",
                  SfxPrintable(name).c_str());
    }
  }
  close(fd);
}

}  // namespace

// Removes the staging directories of runs that ended without cleaning up
// (killed): this user's, named as the unpacking names them, and held by no
// live run.
void ClearLeftovers(Run* run) {
  if (run->destFresh) return;
  EachEntry(
      run->destFd,
      [](const char* name, void* r) {
        if (strncmp(name, kSfxStagingPrefix, sizeof kSfxStagingPrefix - 1) == 0)
          ClearLeftover(static_cast<Run*>(r), name);
      },
      run);
}

// Another run unpacking into the same destination would change names
// that this run's journal (or the other's) claims as its own: a later
// replay of the one that was killed would remove what the other put in
// their place. So one run at a time, as the lock of its staging shows.
bool AnotherRunLive(const Run* run) {
  struct Looking {
    const Run* run;
    bool live;
  } l = {run, false};
  EachEntry(
      run->destFd,
      [](const char* name, void* context) {
        Looking* l = static_cast<Looking*>(context);
        if (l->live || strncmp(name, kSfxStagingPrefix, sizeof kSfxStagingPrefix - 1) != 0 ||
            strcmp(name, l->run->stageDir.c_str()) == 0)
          return;
        int fd = openat(l->run->destFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid() && flock(fd, LOCK_SH | LOCK_NB) != 0 &&
            errno == EWOULDBLOCK)
          l->live = true;
        if (fd >= 0) close(fd);
      },
      &l);
  return l.live;
}

// Moves the file or link base (rel below the destination) in parentFd into
// the staging directory. False with errno.
bool MoveAside(Run* run, int parentFd, const Text& base, const Text& rel) {
  if (!OpenStaging(run)) return false;
  unsigned stage = StagingNumber(run);
  Text stageName = StageName(stage);
  if (!BeginStep()) {
    errno = 0;
    return false;
  }
  if (!JournalWrite(run->journalFd, kJournalAside, stage, rel)) {
    EndStep();
    NoteJournalFault(run, rel);
    errno = 0;
    return false;
  }
  bool moved = renameat(parentFd, base.c_str(), run->stageFd, stageName.c_str()) == 0;
  int err = errno;
  EndStep();
  errno = err;
  if (moved) run->aside.push_back(Aside{stage, rel});
  return moved;
}

namespace {

// A descriptor of the run's journal to read it by; -1 with errno.
int ReadJournal(const Run* run) {
  return openat(run->stageFd, kJournalName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

// Puts back what was moved aside, from the journal: what this run made in
// its place goes (its files, links and directories there are all this
// run's). The rest the run made stays. False when something could not be
// put back (it is still in the staging directory).
bool PutBack(Run* run) {
  if (run->aside.empty()) return true;
  SfxHashMap names;
  for (const Aside& a : run->aside) names.insert(a.name, 1);
  ParentForget(&run->parent);
  int journalFd = ReadJournal(run);
  bool whole = journalFd >= 0 && JournalReplay(run->destFd, run->stageFd, run->stageDir, journalFd, &names);
  if (journalFd >= 0) close(journalFd);
  run->aside.clear();
  return whole;
}

// Renames the staged replacements into place, in the archive's order.
void CommitStaged(Run* run) {
  if (run->replacements == 0) return;
  ParentForget(&run->parent);
  int journalFd = ReadJournal(run);
  if (journalFd < 0 || JournalCommit(run->destFd, run->stageFd, journalFd) != 0) run->ioFault = true;
  if (journalFd >= 0) close(journalFd);
}

// Modes and times of the directories made from stored entries, once their
// contents are all in place.
void SetDirectoryTimes(Run* run) {
  for (size_t j = run->dirs.size(); j-- > 0;) {
    const MadeDir& d = run->dirs[j];
    if (!d.stored) continue;
    // Through the directory itself, opened without following a link: a
    // mode is never set through one.
    const char* base;
    int parentFd = ParentOf(run->destFd, &run->parent, d.name, &base);
    int fd = parentFd < 0 ? -1 : openat(parentFd, base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (((d.mode | 0700) & ~run->umask) != d.mode) fchmod(fd, d.mode);
    struct timespec times[2] = {{0, UTIME_OMIT}, d.mtime};
    futimens(fd, times);
    close(fd);
  }
}

}  // namespace

void NoteExistingDir(Run* run, const Text& rel, const struct stat& st) {
  ExistingDir d;
  d.name = rel;
  d.times[0] = st.st_atim;
  d.times[1] = st.st_mtim;
  run->existingDirs.push_back(Move(d));
}

void TakeBackInPlace(const Run* run) {
  bool whole = true;
  if (run->stageFd >= 0) {
    int journalFd = ReadJournal(run);
    whole = journalFd >= 0 && JournalReplay(run->destFd, run->stageFd, run->stageDir, journalFd);
    if (journalFd >= 0) close(journalFd);
    if (whole) FinishStaging(run);
  }
  for (size_t j = run->destMade.size(); j-- > 0;) rmdir(run->destMade[j].c_str());
  // The existing directories' times as they were: the run's steps in them
  // and the take-back's changed those.
  for (size_t j = run->existingDirs.size(); whole && j-- > 0;) {
    const ExistingDir& d = run->existingDirs[j];
    int fd = OpenBeneath(run->destFd, d.name, O_RDONLY | O_DIRECTORY);
    if (fd < 0) continue;
    futimens(fd, d.times);
    close(fd);
  }
}

int EndRun(Run* run, bool sound) {
  int signal = StopSignal();
  // Asked to stop by the caller's own signal handler (the packer's extract).
  const bool stopped = !signal && run->opt->stop && *run->opt->stop;
  int code = signal                                ? 128 + signal
             : stopped                             ? kSfxIoError
             : !sound                              ? kSfxDamaged
             : run->result == kSfxDamaged          ? kSfxDamaged
             : run->result == kSfxNoMemory         ? kSfxNoMemory
             : run->refused                        ? kSfxUnsafe
             : run->result != kSfxOk               ? -1
             : Journal(run, kJournalCommit, 0, "") ? kSfxOk
                                                   : -1;
  if (signal) SfxComplain("stopped by signal %d: what it wrote is taken back", signal);
  if (!signal && !sound) SfxComplain("damaged archive: checksum mismatch");
  if (code == -1) {
    // A run that ended early keeps what it wrote whole but none of the
    // replacements. Without its mark in the journal the commit could not
    // be finished after a kill: it is not begun.
    if (PutBack(run)) FinishStaging(run);
    code = run->result;
  } else if (code != kSfxOk) {
    ParentForget(&run->parent);
    TakeBackInPlace(run);
  } else {
    if (gTestHooks.committed != nullptr) gTestHooks.committed();
    CommitStaged(run);
    // What was moved aside goes for good.
    FinishStaging(run);
    SetDirectoryTimes(run);
    code = run->unsafe ? kSfxUnsafe : run->ioFault ? kSfxIoError : kSfxOk;
  }
  CloseStaging(run);
  return code;
}

}  // namespace unpack
