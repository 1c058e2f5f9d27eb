// The writer threads of an unpacking: each creates and fills the files it
// is handed, piece by piece, straight from the reader's blocks, and the
// first fault any of them meets stops them all.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "archive/sfx_internal.h"
#include "archive/sfx_steps.h"
#include "platform/hostio_base.h"

int SfxWriterCount(int processors) {
  // File creation is the kernel's work, and it spreads over every
  // processor but the reader's: small files go to the writer of their
  // directory and are renamed within it, so the writers seldom wait for
  // one another's directory locks. (Measured on 100,000 small files in
  // 2,040 directories with 15 processors: 1.13 s with four writers, 1.04
  // with eight, 1.00 with fifteen.) The bound only keeps a machine of
  // hundreds of processors from starting as many threads.
  int n = processors - 1;
  if (n < 1) n = 1;
  if (n > 64) n = 64;
  return n;
}

namespace unpack {

namespace {

// What a file costs a writer besides its bytes, for spreading the work.
constexpr size_t kFileCost = 16 << 10;

// Adds a piece behind the others; a full ring moves into one twice as large.
void QueuePush(PieceQueue* q, Piece&& p) {
  if (q->n == q->cap) {
    size_t cap = q->cap < 64 ? 64 : q->cap * 2;
    Piece* ring = static_cast<Piece*>(SmallAlloc(cap * sizeof(Piece)));
    for (size_t i = 0; i < q->n; ++i) {
      Piece* from = &q->ring[(q->head + i) % q->cap];
      new (SmallPlace{}, ring + i) Piece(Move(*from));
      from->~Piece();
    }
    free(q->ring);
    q->ring = ring;
    q->cap = cap;
    q->head = 0;
  }
  new (SmallPlace{}, &q->ring[(q->head + q->n) % q->cap]) Piece(Move(p));
  ++q->n;
}

// Takes the oldest piece out (there is one).
Piece QueuePop(PieceQueue* q) {
  Piece* at = &q->ring[q->head];
  Piece p = Move(*at);
  at->~Piece();
  q->head = (q->head + 1) % q->cap;
  --q->n;
  return p;
}

void RecordFault(Writers* w, Job* job, int err, bool stopAll) {
  pthread_mutex_lock(&w->faultLock);
  if (w->faultErrno == 0) {
    w->faultErrno = err;
    w->faultName = SfxPrintable(job->name);
  }
  if (stopAll) w->stop = true;
  pthread_mutex_unlock(&w->faultLock);
}

// Writes what the seam lets through; false with errno on a fault.
bool WriteLimited(Writers* w, int fd, const char* data, size_t n) {
  if (w->writeLimit.load(__ATOMIC_RELAXED) >= 0) {
    int64_t left = w->writeLimit.fetch_sub(static_cast<int64_t>(n));
    if (left < static_cast<int64_t>(n)) {
      size_t room = left > 0 ? static_cast<size_t>(left) : 0;
      w->writeLimit = 0;
      if (room > 0) IoWriteAll(fd, data, room);
      errno = ENOSPC;
      return false;
    }
  }
  return IoWriteAll(fd, data, n);
}

// Whether a job's file is written under its part name in its own
// directory (a new file with bytes) until it is whole.
bool Parted(const Job* job) { return job->stage >= 0 && !job->replaces; }

// The directory a job's file is made in, with its last component in *base:
// a replacement's number in the staging directory, a new file's part name
// beside its final name, an empty file's final name.
int JobDir(Writers* w, Writer* me, const Job* job, Text* stageName, const char** base) {
  if (!Parted(job))
    return EntryDir(w->destFd, w->stageFd, &me->parent, job->name, job->stage, stageName, base);
  int dirFd = ParentOf(w->destFd, &me->parent, job->name, base);
  *stageName = PartName(w->stageDir, unsigned(job->stage));
  *base = stageName->c_str();
  return dirFd;
}

// The file of a job, created at its first piece unless the writers stop.
// One made in its own directory (a new file) is recorded in the journal
// first.
void StartJob(Writers* w, Writer* me, Job* job) {
  me->current = job;
  me->at = 0;
  Text stageName;
  const char* base;
  int dirFd = w->stop ? -1 : JobDir(w, me, job, &stageName, &base);
  if (w->stop || !BeginStep()) {
    job->state = kSkipped;
    return;
  }
  int err = 0;
  const char kind = Parted(job) ? kJournalWriting : kJournalMade;
  const unsigned stage = Parted(job) ? unsigned(job->stage) : 0;
  bool recorded = job->replaces || JournalWrite(w->journalFd, kind, stage, job->name);
  if (!recorded) err = errno;
  me->fd = !recorded || dirFd < 0
               ? -1
               : openat(dirFd, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, job->mode);
  if (recorded && me->fd < 0) {
    err = errno;
    if (!job->replaces) JournalWrite(w->journalFd, kJournalCancel, 0, job->name);
  }
  EndStep();
  if (me->fd < 0) {
    job->state = kFailed;
    // A name that appeared meanwhile is that one file's fault only.
    RecordFault(w, job, err, !recorded || err != EEXIST);
  } else {
    // The file's identity, which a hard link to it is checked against.
    struct stat st;
    if (fstat(me->fd, &st) == 0) job->ino = st.st_ino;
    job->state = kCreated;
  }
}

// A job's file given up (closed already): removed, so that no cut-off
// file stays behind; its fault (err, unless 0) stops the writers.
void DropJob(Writers* w, Writer* me, Job* job, int err) {
  Text stageName;
  const char* base;
  int dirFd = JobDir(w, me, job, &stageName, &base);
  if (dirFd >= 0) unlinkat(dirFd, base, 0);
  job->state = kFailed;
  if (err != 0) RecordFault(w, job, err, true);
}

Atomic<int> haveRenameat2{1};
constexpr unsigned kRenameNoReplace = 1;  // the kernel's RENAME_NOREPLACE

// Renames from (in fromFd) to `to` (in toFd) unless a name stands there:
// false with errno EEXIST then. A kernel or filter without renameat2, or a
// file system that cannot do it, gets a second link and the first one's
// removal; one without links a rename after a look.
bool RenameNew(int fromFd, const char* from, int toFd, const char* to) {
  if (haveRenameat2.load(__ATOMIC_RELAXED)) {
    if (syscall(SYS_renameat2, fromFd, from, toFd, to, kRenameNoReplace) == 0) return true;
    if (errno == ENOSYS || errno == EPERM)
      haveRenameat2 = 0;
    else if (errno != EINVAL)
      return false;
  }
  if (linkat(fromFd, from, toFd, to, 0) == 0) {
    unlinkat(fromFd, from, 0);
    return true;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return false;
  struct stat st;
  if (fstatat(toFd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return renameat(fromFd, from, toFd, to) == 0;
}

// A new file, whole, gets its name beside its part name (the journal
// recorded both before it was begun); a name that appeared meanwhile is
// that one file's fault, and its bytes go. The rename stays in the one
// directory: the kernel serialises renames from one directory to another.
void Settle(Writers* w, Writer* me, Job* job) {
  const char* base;
  int dirFd = ParentOf(w->destFd, &me->parent, job->name, &base);
  Text part = PartName(w->stageDir, unsigned(job->stage));
  int err = dirFd < 0 ? errno : 0;
  bool named = err == 0 && BeginStep();
  if (named) {
    named = RenameNew(dirFd, part.c_str(), dirFd, base);
    if (!named) {
      err = errno;
      // The bytes go before the cancel, so that a kill in between leaves
      // a record that still removes them.
      unlinkat(dirFd, part.c_str(), 0);
      JournalWrite(w->journalFd, kJournalCancel, 0, job->name);
    }
    EndStep();
  } else if (dirFd >= 0) {
    unlinkat(dirFd, part.c_str(), 0);
  }
  if (!named) {
    job->state = kFailed;
    // A name that appeared meanwhile is that one file's fault only (a
    // stop is no fault).
    if (err != 0) RecordFault(w, job, err, err != EEXIST);
    return;
  }
  job->stage = -1;
  job->state = kDone;
}

// Closes a job's file with its mode and times; false with errno.
bool CloseJob(const Job* job, int fd) {
  struct timespec times[2] = {{0, UTIME_OMIT}, job->mtime};
  bool ok = (!job->fixMode || fchmod(fd, job->mode) == 0) && futimens(fd, times) == 0;
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  errno = err;
  return ok;
}

// One piece into its file: the file opened at its first piece, closed
// with its times and mode at its last. A stop or damage drops the file
// being written.
void WritePiece(Writers* w, Writer* me, const Piece& p) {
  Job* job = p.job;
  if (job != me->current) StartJob(w, me, job);
  if (me->fd >= 0 && ((p.n > 0 ? PollStop() : StopSignal()) || p.cut)) {
    close(me->fd);
    me->fd = -1;
    DropJob(w, me, job, 0);
  }
  // A sparse file's holes are not written: the data past one is written
  // at its place, and a hole at the end is the file's size set.
  bool placed = me->fd < 0 || p.n == 0 || p.at == me->at || lseek(me->fd, off_t(p.at), SEEK_SET) >= 0;
  if (me->fd >= 0 && p.n > 0 && (!placed || !WriteLimited(w, me->fd, p.data, p.n))) {
    int err = errno;
    close(me->fd);
    me->fd = -1;
    DropJob(w, me, job, err);
  }
  if (p.n > 0) me->at = p.at + p.n;
  if (me->fd >= 0 && p.last) {
    bool sized = job->size <= me->at || ftruncate(me->fd, off_t(job->size)) == 0;
    int err = errno;
    bool ok = CloseJob(job, me->fd) && sized;
    if (sized) err = errno;
    me->fd = -1;
    if (!ok)
      DropJob(w, me, job, err);
    else if (StopSignal())
      DropJob(w, me, job, 0);
    else if (job->stage >= 0 && !job->replaces)
      Settle(w, me, job);
    else
      job->state = kDone;
  }
  me->load.fetch_sub(p.n + (p.last ? kFileCost : 0), __ATOMIC_RELAXED);
  if (p.last) {
    me->current = nullptr;
    ReturnJob(w, job);
  }
}

void* WriterLoop(void* writer) {
  Writer* me = static_cast<Writer*>(writer);
  Writers* w = me->team;
  for (;;) {
    pthread_mutex_lock(&me->lock);
    while (me->queue.n == 0 && !me->closing) pthread_cond_wait(&me->ready, &me->lock);
    if (me->queue.n == 0) {
      pthread_mutex_unlock(&me->lock);
      break;
    }
    Piece p = QueuePop(&me->queue);
    pthread_mutex_unlock(&me->lock);
    WritePiece(w, me, p);  // its block goes back with p
  }
  // A file left unfinished (the run stopped) goes.
  if (me->fd >= 0) {
    close(me->fd);
    me->fd = -1;
    DropJob(w, me, me->current, 0);
  }
  return nullptr;
}

}  // namespace

// The jobs that may be in flight at once: enough to keep the writers busy
// with small files, few enough that their memory does not count.
constexpr size_t kJobs = 4096;

JobPool::JobPool() {
  pthread_mutex_init(&lock, nullptr);
  pthread_cond_init(&freed, nullptr);
  all = static_cast<Job*>(SmallAlloc(kJobs * sizeof(Job)));
  for (size_t i = 0; i < kJobs; ++i) {
    new (SmallPlace{}, all + i) Job();
    all[i].next = free;
    free = all + i;
  }
  count = kJobs;
}

JobPool::~JobPool() {
  for (size_t i = 0; i < count; ++i) all[i].~Job();
  ::free(all);
  pthread_cond_destroy(&freed);
  pthread_mutex_destroy(&lock);
}

Job* TakeJob(Writers* w) {
  JobPool* pool = &w->jobs;
  pthread_mutex_lock(&pool->lock);
  while (pool->free == nullptr) pthread_cond_wait(&pool->freed, &pool->lock);
  Job* job = pool->free;
  pool->free = job->next;
  pthread_mutex_unlock(&pool->lock);
  job->next = nullptr;
  return job;
}

void ReturnJob(Writers* w, Job* job) {
  JobPool* pool = &w->jobs;
  pthread_mutex_lock(&pool->lock);
  job->next = pool->free;
  pool->free = job;
  pthread_mutex_unlock(&pool->lock);
  pthread_cond_signal(&pool->freed);
}

PieceQueue::~PieceQueue() {
  while (n > 0) QueuePop(this);
  free(ring);
}

Writer::Writer() {
  pthread_mutex_init(&lock, nullptr);
  pthread_cond_init(&ready, nullptr);
}

Writer::~Writer() {
  pthread_cond_destroy(&ready);
  pthread_mutex_destroy(&lock);
}

Writers::Writers() { pthread_mutex_init(&faultLock, nullptr); }

Writers::~Writers() { pthread_mutex_destroy(&faultLock); }

void StartWriters(Writers* w, int count) {
  for (int i = 0; i < count; ++i) {
    w->all.push_back(MakeOwn<Writer>());
    Writer* me = w->all.back().get();
    me->team = w;
    me->started = pthread_create(&me->thread, nullptr, WriterLoop, me) == 0;
    if (!me->started) {
      if (i == 0) {
        me->inPlace = true;
      } else {
        w->all.pop_back();
      }
      return;
    }
  }
}

void Push(Writers* w, Writer* to, Piece p) {
  to->load.fetch_add(p.n + (p.last ? kFileCost : 0), __ATOMIC_RELAXED);
  if (to->inPlace) {
    WritePiece(w, to, p);
  } else {
    pthread_mutex_lock(&to->lock);
    QueuePush(&to->queue, Move(p));
    pthread_mutex_unlock(&to->lock);
    pthread_cond_signal(&to->ready);
  }
}

Writer* LeastLoaded(Writers* w) {
  Writer* best = w->all[0].get();
  for (Own<Writer>& x : w->all)
    if (x->load.load(__ATOMIC_RELAXED) < best->load.load(__ATOMIC_RELAXED)) best = x.get();
  return best;
}

void StopWriters(Writers* w) {
  for (Own<Writer>& x : w->all) {
    pthread_mutex_lock(&x->lock);
    x->closing = true;
    pthread_mutex_unlock(&x->lock);
    pthread_cond_signal(&x->ready);
  }
  for (Own<Writer>& x : w->all) {
    if (x->started) pthread_join(x->thread, nullptr);
    x->started = false;
    if (x->fd >= 0) {
      close(x->fd);
      x->fd = -1;
      DropJob(w, x.get(), x->current, 0);
    }
  }
}

int ProcessorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace unpack
