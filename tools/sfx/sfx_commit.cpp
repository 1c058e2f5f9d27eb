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

#include "tools/sfx/sfx_internal.h"
#include "tools/sfx/sfx_steps.h"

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

bool Journal(Run* run, char kind, unsigned stage, const Text& name) {
  if (JournalWrite(run->journalFd, kind, stage, name)) return true;
  int err = errno;
  SfxComplain("%s: cannot record it in the journal: %s", SfxPrintable(name).c_str(), strerror(err));
  if (run->result == kSfxOk) run->result = FullDisk(err) ? kSfxDiskFull : kSfxIoError;
  return false;
}

namespace {

// True when the directory dirFd holds nothing but the journal.
bool OnlyTheJournal(int dirFd) {
  int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!d && listFd >= 0) close(listFd);
  bool only = d != nullptr;
  while (struct dirent* de = only ? readdir(d) : nullptr)
    if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0 &&
        strcmp(de->d_name, kJournalName) != 0)
      only = false;
  if (d) closedir(d);
  return only;
}

}  // namespace

// The staging directory goes with its journal once nothing else is left
// in it; else both stay, for the next run to finish from the journal.
void CloseStaging(Run* run) {
  if (run->stageFd < 0) return;
  bool empty = OnlyTheJournal(run->stageFd);
  if (empty) unlinkat(run->stageFd, kJournalName, 0);
  if (run->journalFd >= 0) close(run->journalFd);
  run->journalFd = -1;
  close(run->stageFd);
  run->stageFd = -1;
  if (empty) unlinkat(run->destFd, run->stageDir.c_str(), AT_REMOVEDIR);
}

namespace {

// The names in the directory dirFd but "." and "..", those that start
// with prefix.
List<Text> Names(int dirFd, const char* prefix) {
  List<Text> names;
  int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!d && listFd >= 0) close(listFd);
  const size_t n = strlen(prefix);
  while (struct dirent* de = d ? readdir(d) : nullptr)
    if (strncmp(de->d_name, prefix, n) == 0 && strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
      names.emplace_back(de->d_name);
  if (d) closedir(d);
  return names;
}

}  // namespace

void ClearStaging(int stageFd) {
  for (const Text& n : Names(stageFd, ""))
    if (n != kJournalName) unlinkat(stageFd, n.c_str(), 0);
}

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
    bool whole = journalFd < 0 || JournalReplay(run->destFd, fd, journalFd);
    if (journalFd >= 0) close(journalFd);
    // It holds staged files and entries moved aside, never a directory.
    if (whole) {
      ClearStaging(fd);
      unlinkat(fd, kJournalName, 0);
      unlinkat(run->destFd, name.c_str(), AT_REMOVEDIR);
    } else {
      SfxComplain("%s: left as it is: what a killed run moved aside could not all be put back",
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
  for (const Text& name : Names(run->destFd, kSfxStagingPrefix)) ClearLeftover(run, name);
}

// Moves the file or link base (rel below the destination) in parentFd into
// the staging directory. False with errno.
bool MoveAside(Run* run, int parentFd, const Text& base, const Text& rel) {
  if (!OpenStaging(run)) return false;
  unsigned stage = StagingNumber(run);
  if (!Journal(run, kJournalAside, stage, rel)) {
    errno = 0;
    return false;
  }
  if (renameat(parentFd, base.c_str(), run->stageFd, StageName(stage).c_str()) != 0) return false;
  run->aside.push_back(Aside{stage, rel});
  return true;
}

namespace {

bool Below(const Text& path, const Text& dir) {
  return path.size() > dir.size() && memcmp(path.data(), dir.data(), dir.size()) == 0 &&
         path[dir.size()] == '/';
}

// Removes the name rel below the destination (flags as unlinkat's),
// through its parent.
void RemoveName(Run* run, const Text& rel, int flags) {
  const char* base;
  int parentFd = ParentOf(run->destFd, &run->parent, rel, &base);
  if (parentFd >= 0) unlinkat(parentFd, base, flags);
}

// Removes a directory this run made: its descriptor, if held, goes first.
void RemoveDirectory(Run* run, const Text& rel) {
  if (run->parent.fd >= 0 && (run->parent.dir == rel || Below(run->parent.dir, rel)))
    ParentForget(&run->parent);
  RemoveName(run, rel, AT_REMOVEDIR);
}

// Puts back what was moved aside, newest first: what this run made in its
// place goes (its files, links and directories there are all this run's).
void PutBack(Run* run) {
  for (size_t i = run->aside.size(); i-- > 0;) {
    const Aside* a = &run->aside[i];
    for (size_t j = run->jobs.size(); j-- > 0;) {
      const Job& job = run->jobs[j];
      if (job.stage < 0 && Below(job.name, a->name) && (job.state == kDone || job.state == kCreated))
        RemoveName(run, job.name, 0);
    }
    for (const Text& l : run->links)
      if (Below(l, a->name)) RemoveName(run, l, 0);
    for (size_t j = run->dirs.size(); j-- > 0;) {
      const MadeDir& d = run->dirs[j];
      if (Below(d.name, a->name) || d.name == a->name) RemoveDirectory(run, d.name);
    }
    const char* base;
    int parentFd = ParentOf(run->destFd, &run->parent, a->name, &base);
    if (parentFd < 0 || renameat(run->stageFd, StageName(a->stage).c_str(), parentFd, base) != 0)
      SfxComplain("%s: cannot put it back: %s", SfxPrintable(a->name).c_str(), strerror(errno));
  }
  run->aside.clear();
}

// Takes back everything this run made, newest first, from its journal;
// the staged files go too, and the files they were to replace stay as
// they were.
void TakeBack(Run* run) {
  ParentForget(&run->parent);
  if (run->stageFd >= 0) {
    int journalFd = openat(run->stageFd, kJournalName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool whole = journalFd >= 0 && JournalReplay(run->destFd, run->stageFd, journalFd);
    if (journalFd >= 0) close(journalFd);
    run->aside.clear();
    run->staged.clear();
    if (whole) ClearStaging(run->stageFd);
  }
  CloseStaging(run);
  for (size_t j = run->destMade.size(); j-- > 0;) rmdir(run->destMade[j].c_str());
}

// Drops the staged replacements: the files they were to replace stay.
void DropStaged(Run* run) {
  for (const Staged& s : run->staged) unlinkat(run->stageFd, StageName(s.stage).c_str(), 0);
  run->staged.clear();
}

// Renames one staged replacement over its name through the name's parent.
// False with errno.
bool ReplaceWithStaged(Run* run, const Staged& s) {
  const char* base;
  int parentFd = ParentOf(run->destFd, &run->parent, s.name, &base);
  if (parentFd < 0) return false;
  Text temp = StageName(s.stage);
  int r = renameat(run->stageFd, temp.c_str(), parentFd, base);
  // An empty directory gives way to the file, as a file would.
  if (r != 0 && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) &&
      unlinkat(parentFd, base, AT_REMOVEDIR) == 0)
    r = renameat(run->stageFd, temp.c_str(), parentFd, base);
  return r == 0;
}

// Renames the staged replacements into place, in the archive's order.
void CommitStaged(Run* run) {
  for (const Staged& s : run->staged) {
    struct stat st;
    Text temp = StageName(s.stage);
    // Files whose writer failed were counted as faults already.
    if (fstatat(run->stageFd, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!ReplaceWithStaged(run, s)) {
      SfxComplain("%s: cannot replace it: %s", s.shown.c_str(), strerror(errno));
      unlinkat(run->stageFd, temp.c_str(), 0);
      run->ioFault = true;
    }
  }
  run->staged.clear();
}

// Removes what was moved aside for good, once the run has committed.
void DropAside(Run* run) {
  for (const Aside& a : run->aside) unlinkat(run->stageFd, StageName(a.stage).c_str(), 0);
  run->aside.clear();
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

int EndRun(Run* run, bool sound) {
  int code;
  if (int signal = StopSignal()) {
    SfxComplain("stopped by signal %d: what it wrote is taken back", signal);
    TakeBack(run);
    code = 128 + signal;
  } else if (!sound || run->result == kSfxDamaged || run->refused) {
    if (!sound) SfxComplain("damaged archive: checksum mismatch");
    TakeBack(run);
    code = !sound || run->result == kSfxDamaged ? kSfxDamaged : kSfxUnsafe;
  } else if (run->result != kSfxOk) {
    DropStaged(run);
    PutBack(run);
    code = run->result;
  } else if (!Journal(run, kJournalCommit, 0, "")) {
    // Without its mark in the journal the commit could not be finished
    // after a kill: it is not begun.
    DropStaged(run);
    PutBack(run);
    code = run->result;
  } else {
    CommitStaged(run);
    DropAside(run);
    SetDirectoryTimes(run);
    code = run->unsafe ? kSfxUnsafe : run->ioFault ? kSfxIoError : kSfxOk;
  }
  CloseStaging(run);
  return code;
}

}  // namespace unpack
