// The parts of an unpacking, shared by its files and seen by no one else:
// names (sfx_names.cpp), writer threads (sfx_writers.cpp), the stream's
// checksums (sfx_verify.cpp), staging and commit (sfx_commit.cpp), and the
// run that drives them (sfx_extract.cpp).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "archive/sfx.h"
#include "archive/sfx_reader.h"
#include "archive/sfx_rules.h"
#include "platform/small.h"

namespace unpack {

// Directories are made without group or other write, as every mode laid
// down here is: nobody else may change what was unpacked.
constexpr mode_t kDirMode = 0755;
constexpr unsigned kModeMask = kSfxLaidModes;

// --- Names -------------------------------------------------------------------

// No messages and no lines per file while set.
void SetQuiet(bool on);
bool Quiet();

// ENOSPC or EDQUOT: the destination is full.
bool FullDisk(int err);
// The directory part of rel ("" at the top); PathBaseName gives its last
// component.
Text Parent(const Text& rel);
// Opens rel below the directory dirFd without following any symbolic link
// on the way or at its end and without leaving the directory; "" is the
// directory itself (a new descriptor). -1 with errno (ELOOP or ENOTDIR
// where a link or a file stands in the way).
int OpenBeneath(int dirFd, const Text& rel, int flags, mode_t mode = 0);

// The directory of the last name it was asked for, held open, so that
// names that follow in the same directory take no walk: every step on a
// name goes through its parent's descriptor and its last component alone.
struct ParentDir {
  ParentDir() = default;
  ~ParentDir();
  ParentDir(const ParentDir&) = delete;
  ParentDir& operator=(const ParentDir&) = delete;
  Text dir;     // relative to the destination
  int fd = -1;  // -1: none held
};
// The descriptor of rel's parent below the destination destFd (destFd
// itself at the top), opened beneath it without following links, and
// rel's last component in *base. Held by cache until it is asked for
// another directory. -1 with errno.
int ParentOf(int destFd, ParentDir* cache, const Text& rel, const char** base);
// Drops what the cache holds (a directory that may have gone).
void ParentForget(ParentDir* cache);
// Where an entry is made: the staging directory stageFd under its number
// when it is written there (stage >= 0, the name kept in *stageName), else
// its parent (ParentOf, held by cache); its last component in *base. -1
// with errno.
int EntryDir(int destFd, int stageFd, ParentDir* cache, const Text& name, long stage, Text* stageName,
             const char** base);
// The name of a number in the staging directory.
Text StageName(unsigned stage);
// The name a new file of the staging number is written under in its own
// directory until it is whole: the staging directory's name (stageDir)
// with the number, so that it is the run's own, and a later run finds it
// from the journal alone.
Text PartName(const Text& stageDir, unsigned stage);

// --- The journal -------------------------------------------------------------

// What a record of the journal says the run is about to do.
enum JournalKind : char {
  kJournalMade = 'C',       // make a file or link at the name
  kJournalWriting = 'W',    // write a new file under its part name (the staging number) beside the name, then
                            // rename it to the name
  kJournalDirectory = 'D',  // make the directory
  kJournalAside = 'A',      // move what stands at the name aside, to the staging number
  kJournalStaged = 'R',     // write the replacement of the name at the staging number
  kJournalCancel = 'X',     // (after a step) the step on the name failed: nothing was made
  kJournalCommit = 'K',     // put the replacements in place
};
// The journal's name in the staging directory.
constexpr char kJournalName[] = "journal";
// Appends one record, whole, to the journal; false with errno (ENOSPC for
// a short write). Safe from any thread.
bool JournalWrite(int journalFd, char kind, unsigned stage, const Text& name);

// Undoes what a run recorded in its journal, newest first: what it made
// goes (a directory only when empty), what it moved aside comes back from
// the staging directory; a journal that recorded the commit has its
// replacements renamed into place instead. Safe to repeat. False when
// something moved aside could not be put back (after its message): it is
// still in the staging directory.
// With `only`, just what was made below one of the names it holds and
// what was moved aside from them is undone, and a commit is not finished.
// stageDir is the staging directory's name (for the names of the files
// that were being written).
bool JournalReplay(int destFd, int stageFd, const Text& stageDir, int journalFd,
                   const SfxHashMap* only = nullptr);
// Renames the replacements a journal records into place, in its order: a
// staged file that is not there (its writer failed) is passed over; an
// empty directory gives way to the file. The count that could not be
// renamed (after a message for each).
size_t JournalCommit(int destFd, int stageFd, int journalFd);

// --- Stopping ------------------------------------------------------------------

// The signal that stops the run (SIGINT, SIGTERM, SIGHUP, SIGQUIT), or 0;
// PollStop looks for one that came meanwhile first.
int StopSignal();
int PollStop();
// Stops the run as that signal would (the tests' interruption).
void RaiseStop(int signal);
// Around each step that a journal record describes (the record, the step,
// and its cancel): false when the run has stopped, and the step is not to
// be taken. An allocation failure waits for the steps under way before it
// takes back what the journal names.
bool BeginStep();
void EndStep();

// --- Writers -----------------------------------------------------------------

enum JobState : int { kQueued, kCreated, kDone, kFailed, kSkipped };

// One file to write: where, how, and how far it got. Jobs come from a
// pool of a fixed number and go back to it when their writer is done, so
// that the memory of the files in flight does not grow with the archive;
// what the run keeps of a file once it is written is its hash key and its
// inode (Run::files).
struct Job {
  Text name;              // relative to the destination: the final name
  long stage = -1;        // its number in the staging directory while it is written there
  bool replaces = false;  // it replaces what stands at name: it stays staged until the commit
  uint64_t key = 0;       // the hash of its stored path (cleaned); 0: nothing to keep
  unsigned mode = 0;
  bool fixMode = false;  // the mode needs setting past the umask
  struct timespec mtime = {};
  uint64_t size = 0;  // of the whole file: a sparse one ends in a hole where its data ends before
  ino_t ino = 0;      // of the file created, once it is
  Atomic<int> state{kQueued};
  Job* next = nullptr;  // in the pool's free list
};

// The jobs of a run: taken by the reading thread, given back by the
// writers.
struct JobPool {
  JobPool();
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;
  pthread_mutex_t lock;
  pthread_cond_t freed;
  Job* all = nullptr;
  size_t count = 0;
  Job* free = nullptr;
};

struct Piece {
  Job* job;
  SfxBlockRef block;  // null for an empty file
  const char* data;
  size_t n;
  bool last;
  bool cut;     // (with last) damage cut the file off: it is dropped
  uint64_t at;  // where in the file its bytes go
};

// The pieces a writer has yet to write, oldest first: a ring that grows.
struct PieceQueue {
  PieceQueue() = default;
  ~PieceQueue();
  PieceQueue(const PieceQueue&) = delete;
  PieceQueue& operator=(const PieceQueue&) = delete;
  Piece* ring = nullptr;
  size_t cap = 0;
  size_t head = 0;  // the oldest
  size_t n = 0;
};

struct Writer {
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  pthread_mutex_t lock;
  pthread_cond_t ready;
  PieceQueue queue;
  bool closing = false;
  Atomic<size_t> load{0};
  struct Writers* team = nullptr;  // the writers it is one of
  pthread_t thread;
  bool started = false;  // thread runs, and is joined once
  // Without a thread of its own (where none can be started: a container's
  // filter refusing the call that makes one), pieces are written as they
  // come; the file being written so far.
  bool inPlace = false;
  Job* current = nullptr;
  int fd = -1;
  uint64_t at = 0;   // the offset its file is written at
  ParentDir parent;  // where its files go
};

// What the writers share: the destination, the first fault, the stop.
struct Writers {
  int destFd = -1;
  int stageFd = -1;    // the run's staging directory
  Text stageDir;       // its name
  int journalFd = -1;  // and its journal
  Writers();
  ~Writers();
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;
  List<Own<Writer>> all;
  JobPool jobs;
  Atomic<bool> stop{false};
  pthread_mutex_t faultLock;
  int faultErrno = 0;
  Text faultName;
  Atomic<int64_t> writeLimit{-1};  // the test seam: bytes before the disk counts as full
};

// As many writers as threads can be started, up to count; at least one,
// which writes in place when not even one can.
void StartWriters(Writers* w, int count);
// Hands a piece to a writer (or writes it, in place).
void Push(Writers* w, Writer* to, Piece p);
Writer* LeastLoaded(Writers* w);
// Lets the writers finish what they hold and joins them.
void StopWriters(Writers* w);
// A job from the pool, waiting while all are in flight; *done (when the
// job had one) is the one it carried before, finished.
Job* TakeJob(Writers* w);
// A job back to the pool once its writer is done with it.
void ReturnJob(Writers* w, Job* job);
int ProcessorCount();

// --- The run -----------------------------------------------------------------

// A file or link that stood where the archive has a directory: kept in the
// staging directory (under its number there) until the run commits, put
// back if it fails.
struct Aside {
  unsigned stage;
  Text name;
};

// A second name for a file this run writes, made once the writers are
// done: `name` (or its staging number) links to the file the stored path
// `target` was written as.
struct HardLink {
  Text target;  // the stored path of the file (cleaned)
  Text targetShown;
  Text name;
  long stage = -1;  // its number in the staging directory when it replaces what stands there
};

// A directory this run made, with what the archive says about it.
struct MadeDir {
  Text name;
  bool stored = false;  // an entry of the archive (else made on the way)
  unsigned mode = 0;
  struct timespec mtime = {};
};

struct ExistingDir {
  Text name;
  struct timespec times[2] = {};  // access and modification
};

// One unpacking; its descriptors and its staging directory end with it.
struct Run {
  Run() = default;
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  const SfxOptions* opt = nullptr;
  int fd = -1;
  bool ownFd = false;
  SfxPayload payload;
  uint64_t imageOffset = 0;
  uint64_t imageLength = 0;
  Text dest;  // host path
  int destFd = -1;
  mode_t umask = 022;
  List<Text> destMade;  // host paths of the destination's own directories this run made
  bool destFresh = false;
  // Names (relative to dest) this run made or will make, with their type:
  // its directories, and without -d its files and links too (with it the
  // rules let no name come twice).
  SfxHashMap mine;
  SfxHashMap goodDirs;  // existing directories checked to be real ones
  // Those the run may change (DEST's own first, as ""), with their times
  // as they were: a take-back gives them back.
  List<ExistingDir> existingDirs;
  List<MadeDir> dirs;
  // The inode of each file written (a mark of it: 32 bits), by the hash of
  // its stored path (0: not written), for the hard links that name it; where it was laid when
  // not at its own name; what each hard link's own path stands for; and
  // the links.
  SfxHashMap files;
  SfxHashMap stagedAt;   // a replacement's staging number
  SfxHashMap renamedAt;  // the free name a file was written under, in renames
  List<Text> renames;
  SfxHashMap linkedAt;  // a hard link's own path: its place in hardLinks
  List<HardLink> hardLinks;
  List<Aside> aside;
  Text smallDir;                         // the directory (with its slash) of the small files last sent
  struct Writer* smallWriter = nullptr;  // and their writer
  unsigned stageCount = 0;
  size_t replacements = 0;  // staged to replace what stands at their names
  Text stageDir;            // relative to the destination; "" until the first replacement
  int stageFd = -1;         // held, and locked, while the run lasts
  int journalFd = -1;       // the journal in it
  ParentDir parent;         // the directory of the last name stepped on
  SfxLayout layout;         // what the archive's entries so far lay down
  bool refused = false;     // an entry the rules refuse: the archive is unsafe
  bool theirs = false;      // a directory in the destination another user can change
  bool unsafe = false;
  bool ioFault = false;
  int result = kSfxOk;
  long entries = 0;  // seen so far
};

// --- The stream's checksums --------------------------------------------------

// The checksum of the whole stream and of the program image, computed on a
// thread of its own from the start while the run unpacks.
enum SumState : int {
  kSumPending,  // still summing
  kSumGood,     // both checksums matched
  kSumBad,      // one did not, or the bytes could not be read
};
// The stream is summed through the reader's source where that is mapped
// (one mapping of the archive, whose pages both threads read), else
// through a source of its own.
struct StreamCheck {
  StreamCheck(const Run* run, SfxSource* source);
  ~StreamCheck();
  SfxSource own;
  SfxSource* summed;
  StreamCheck(const StreamCheck&) = delete;
  StreamCheck& operator=(const StreamCheck&) = delete;
  const Run* run;
  Atomic<SumState> state{kSumPending};
  pthread_t thread;
  bool started = false;  // summing on its thread, joined once
};
// Waits for the sums: true when both matched.
bool StreamSound(StreamCheck* check);

// --- Staging and commit ------------------------------------------------------

// The staging directory and its journal, made and locked before the
// first step. False with errno.
bool OpenStaging(Run* run);
// Appends a record to the run's journal; false after the message of a
// fault, noted as the run's end (the step is not taken then).
bool Journal(Run* run, char kind, unsigned stage, const Text& name);
// The message and the end of a run whose journal could not take a record
// of name (errno tells why).
void NoteJournalFault(Run* run, const Text& name);
// The number of one more entry in the staging directory.
unsigned StagingNumber(Run* run);
void CloseStaging(Run* run);
// Empties and removes the staging directory with its journal: the run's
// last step.
void FinishStaging(const Run* run);
// Removes the staging directories that killed runs left behind.
void ClearLeftovers(Run* run);
// Keeps the times of an existing directory (rel, "" for DEST, as st
// gives them) that the run may change, for a take-back to give back.
void NoteExistingDir(Run* run, const Text& rel, const struct stat& st);
// Whether a live run of this user's, other than this one, holds a staging
// directory in the destination.
bool AnotherRunLive(const Run* run);
// Moves the file or link base (rel below the destination) in parentFd into
// the staging directory. False with errno.
bool MoveAside(Run* run, int parentFd, const Text& base, const Text& rel);
// The end of a run whose stream was read (sound: both checksums matched):
// one that went well renames its replacements into place, drops what was
// moved aside and sets the times of its directories; one that ended early
// keeps what it wrote whole but not the replacements; a damaged or unsafe
// archive takes back everything. The run's exit code.
int EndRun(Run* run, bool sound);
// Takes back what the journal names and removes the staging directory,
// touching nothing else of the run: for the end of a run that cannot go
// on (out of memory), while its other threads may still be about.
void TakeBackInPlace(const Run* run);

}  // namespace unpack
