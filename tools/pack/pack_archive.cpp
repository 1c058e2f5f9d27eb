// Writing disk archives: the disk-archive program's image, a pax stream of
// a checked tree compressed by libzstd's worker threads, and the trailer.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/hostio.h"
#include "tools/pack/pack.h"
#include "tools/pack/pack_sfx.h"

namespace {

// Input of one compression job.
constexpr int kJobSize = 4 << 20;

// The errno of the last write to an archive's output that failed, or 0.
int outputErrno = 0;

// A stream longer than this is cut into independent frames of this much
// of the tar stream each, listed in an index at its end (sfx.h), so that
// the unpacking decodes them on several threads. (Measured at level 7 with
// 15 threads on three files of 256 MiB, on 100,000 files of 1-8 KB and on
// a tree of 30,000 like /usr/share, against one frame: 8 MiB frames cost
// 0.05-0.08% more bytes and pack in 0.6 of the time, frames compressed side
// by side, but hold a quarter more memory than tar into zstd -T0; 4 MiB
// frames cost 0.10-0.18% and stay under its memory; 16 MiB frames
// 0.03-0.04%, with 1.6 times the memory of 8 MiB frames. The unpacking
// takes 4 MiB frames as fast as 8.)
constexpr std::size_t kFrameContent = 4 << 20;
constexpr uint64_t kFramedAbove = 4 * uint64_t(kFrameContent);
static_assert(kFrameContent % 512 == 0 && kFrameContent <= kSfxFrameContentMax);

struct Sink;

// The frames of a framed stream, compressed each on its own by one of
// several threads (a context of one thread each, so that the output is
// the same for every number of threads), written in their order.
struct Framer {
  struct Frame {
    std::vector<char> in;
    // Got once and never cleared: the pages a frame does not fill are
    // never touched.
    std::unique_ptr<char[]> out;
    std::size_t outSize = 0;
    bool done = false;
    std::string fault;
  };
  Sink* sink = nullptr;
  std::vector<Frame> ring;      // frame k is ring[k % ring.size()]
  std::size_t filled = 0;       // frames handed to the threads so far
  std::size_t taken = 0;        // taken by a thread
  std::size_t written = 0;      // written to the output
  std::vector<uint64_t> index;  // per frame written: its length and what it decodes to
  std::mutex lock;
  std::condition_variable change;
  bool closing = false;
  // The frames are written by the thread that finds the oldest one done,
  // one thread at a time: the feeding's thread while it waits for room,
  // else the compressing thread, so that the feeding does not wait on the
  // output. The bytes written are told to the progress by the feeding's
  // thread.
  bool writing = false;
  bool feederWaits = false;
  bool failed = false;      // a frame's compression or writing failed: the sink says why
  uint64_t unreported = 0;  // written, not yet told to the progress
  std::vector<std::thread> threads;
};

// The compressed stream on its way to the file: its length and checksum
// are counted as it is written.
struct Sink {
  int fd;
  ZSTD_CCtx* cctx;
  std::vector<char> out;
  uint64_t length = 0;
  uint32_t crc = 0;
  uint32_t whole = 0;  // of the disk archive so far: the image, then the stream
  std::string fault;
  uint64_t room = UINT64_MAX;  // what the compressed stream may take
  uint64_t read = 0;           // the stream's bytes taken in so far
  Framer* framer = nullptr;    // a framed stream's frames
};

// Compressed bytes to the output, counted; the progress is told apart.
bool Put(Sink* s, const char* data, std::size_t n) {
  if (!IoWriteAll(s->fd, data, n)) {
    outputErrno = errno;
    s->fault = IoErrnoText("write");
    return false;
  }
  s->crc = SfxCrc32(s->crc, data, n);
  s->whole = SfxCrc32(s->whole, data, n);
  s->length += n;
  if (s->length > s->room) {
    s->fault = "the room left is passed";
    return false;
  }
  return true;
}

bool Emit(Sink* s, const char* data, std::size_t n) {
  PackProgressWritten(n);
  return Put(s, data, n);
}

bool Drain(Sink* s, ZSTD_inBuffer* in, ZSTD_EndDirective mode) {
  for (;;) {
    ZSTD_outBuffer ob{s->out.data(), s->out.size(), 0};
    std::size_t left = ZSTD_compressStream2(s->cctx, &ob, in, mode);
    if (ZSTD_isError(left)) {
      s->fault = std::string("compression: ") + ZSTD_getErrorName(left);
      return false;
    }
    if (ob.pos > 0 && !Emit(s, s->out.data(), ob.pos)) return false;
    bool done = mode == ZSTD_e_continue ? in->pos == in->size : left == 0;
    if (done) return true;
  }
}

bool SetParameters(ZSTD_CCtx* cctx, const ArchiveSettings& settings, uint64_t streamBytes, int workers,
                   std::string* error);

// Writes the frames done, oldest first, unless another thread does, with
// the lock held (hold) but while it writes.
void WriteDone(Framer* f, std::unique_lock<std::mutex>& hold) {
  if (f->writing) return;
  f->writing = true;
  Sink* s = f->sink;
  for (;;) {
    Framer::Frame& frame = f->ring[f->written % f->ring.size()];
    if (f->failed || f->written == f->filled || !frame.done) break;
    hold.unlock();
    if (!frame.fault.empty()) s->fault = frame.fault;
    bool ok = frame.fault.empty() && Put(s, frame.out.get(), frame.outSize);
    hold.lock();
    if (!ok) {
      f->failed = true;
      break;
    }
    f->index.push_back(frame.outSize);
    f->index.push_back(frame.in.size());
    f->unreported += frame.outSize;
    frame.in.clear();
    frame.done = false;
    ++f->written;
  }
  f->writing = false;
}

void CompressFrames(Framer* f, ZSTD_CCtx* cctx) {
  std::unique_lock<std::mutex> hold(f->lock);
  for (;;) {
    f->change.wait(hold, [f] { return f->closing || f->taken < f->filled; });
    if (f->taken == f->filled) break;
    Framer::Frame& frame = f->ring[f->taken++ % f->ring.size()];
    hold.unlock();
    const std::size_t bound = ZSTD_compressBound(kFrameContent);
    if (!frame.out) frame.out.reset(new char[bound]);
    std::size_t n = ZSTD_compress2(cctx, frame.out.get(), bound, frame.in.data(), frame.in.size());
    if (ZSTD_isError(n))
      frame.fault = std::string("compression: ") + ZSTD_getErrorName(n);
    else
      frame.outSize = n;
    hold.lock();
    frame.done = true;
    if (!f->feederWaits) WriteDone(f, hold);
    f->change.notify_all();
  }
}

bool StartFramer(Sink* s, const ArchiveSettings& settings, std::string* error) {
  Framer* f = s->framer;
  f->sink = s;
  int threads = std::max(1, settings.threads);
  // Half as many frames again as threads: a frame that takes longer than
  // the others holds the writing up, and the others go on meanwhile.
  f->ring.resize(std::size_t(threads) + std::size_t(threads) / 2 + 1);
  for (int i = 0; i < threads; ++i) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (!cctx || !SetParameters(cctx, settings, kFrameContent, 0, error)) {
      if (!cctx) *error = "compression: out of memory";
      ZSTD_freeCCtx(cctx);
      return false;
    }
    f->threads.emplace_back([f, cctx] {
      CompressFrames(f, cctx);
      ZSTD_freeCCtx(cctx);
    });
  }
  return true;
}

void StopFramer(Framer* f) {
  {
    std::lock_guard<std::mutex> hold(f->lock);
    f->closing = true;
  }
  f->change.notify_all();
  for (std::thread& t : f->threads) t.join();
  f->threads.clear();
}

// Writes the frames done until the frames written allow `until` (the lock
// held) and tells the progress what was written. False where a frame
// failed.
template <typename Until>
bool AwaitWritten(Framer* f, Until until) {
  uint64_t written;
  {
    std::unique_lock<std::mutex> hold(f->lock);
    for (;;) {
      WriteDone(f, hold);
      if (f->failed || until()) break;
      f->feederWaits = true;
      f->change.wait(hold);
      f->feederWaits = false;
    }
    if (f->failed) return false;
    written = f->unreported;
    f->unreported = 0;
  }
  if (written > 0) PackProgressWritten(written);
  return true;
}

// Hands the frame being filled to the threads; the next one to fill is
// free once the frame that had its place is written.
bool QueueFrame(Framer* f) {
  Framer::Frame& frame = f->ring[f->filled % f->ring.size()];
  if (frame.in.empty()) return true;
  {
    std::lock_guard<std::mutex> hold(f->lock);
    ++f->filled;
  }
  f->change.notify_all();
  return AwaitWritten(f, [f] { return f->filled - f->written < f->ring.size(); });
}

// Tar bytes into frames of kFrameContent each.
bool Frame(Framer* f, const char* data, std::size_t n) {
  while (n > 0) {
    Framer::Frame& frame = f->ring[f->filled % f->ring.size()];
    if (frame.in.capacity() < kFrameContent) frame.in.reserve(kFrameContent);
    std::size_t take = std::min(n, kFrameContent - frame.in.size());
    frame.in.insert(frame.in.end(), data, data + take);
    data += take;
    n -= take;
    if (frame.in.size() == kFrameContent && !QueueFrame(f)) return false;
  }
  return true;
}

// The last frame, all frames written, and their index.
bool EndFrames(Framer* f) {
  if (!QueueFrame(f) || !AwaitWritten(f, [f] { return f->written == f->filled; })) return false;
  std::size_t count = f->index.size() / 2;
  std::vector<unsigned char> t;
  auto put = [&t](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) t.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  put(kSfxFrameIndexSkippable, 4);
  put(16 * count + 12, 4);
  uint64_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    put(at, 8);
    put(f->index[2 * i], 4);
    put(f->index[2 * i + 1], 4);
    at += f->index[2 * i];
  }
  put(count, 4);
  t.insert(t.end(), kSfxFrameIndexMagic, kSfxFrameIndexMagic + 8);
  return Emit(f->sink, reinterpret_cast<const char*>(t.data()), t.size());
}

la_ssize_t SinkWrite(struct archive* a, void* client, const void* buffer, size_t length) {
  Sink* s = static_cast<Sink*>(client);
  s->read += length;
  ZSTD_inBuffer in{buffer, length, 0};
  bool ok =
      s->framer ? Frame(s->framer, static_cast<const char*>(buffer), length) : Drain(s, &in, ZSTD_e_continue);
  if (!ok) {
    archive_set_error(a, EIO, "%s", s->fault.c_str());
    return -1;
  }
  return la_ssize_t(length);
}

int SinkClose(struct archive* a, void* client) {
  Sink* s = static_cast<Sink*>(client);
  ZSTD_inBuffer in{nullptr, 0, 0};
  // A framed stream's fault is the writing threads' until they are done.
  if ((!s->framer && !s->fault.empty()) || !(s->framer ? EndFrames(s->framer) : Drain(s, &in, ZSTD_e_end))) {
    archive_set_error(a, EIO, "%s", s->fault.c_str());
    return ARCHIVE_FATAL;
  }
  return ARCHIVE_OK;
}

// The stored time of an entry: its own, or the epoch when that is earlier.
void SetTime(struct archive_entry* e, const TreeStat& st, int64_t epoch) {
  if (epoch >= 0 && st.st_mtim.tv_sec >= epoch)
    archive_entry_set_mtime(e, time_t(epoch), 0);
  else
    archive_entry_set_mtime(e, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// True when an open file is still what the scan saw: the same file, kind,
// size and time.
bool AsScanned(int fd, const TreeStat& scanned) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == scanned.st_dev && st.st_ino == scanned.st_ino &&
         (st.st_mode & S_IFMT) == (scanned.st_mode & S_IFMT) && st.st_size == scanned.st_size &&
         st.st_mtim.tv_sec == scanned.st_mtim.tv_sec && st.st_mtim.tv_nsec == scanned.st_mtim.tv_nsec;
}

// Opens a scanned file for reading below the root, following no link on
// the way (a name swapped for a link since the scan is refused), or from
// where a link's place took it; and checks it against the scan. -1 after
// the message.
int OpenAsScanned(int rootFd, const std::string& host, const TreeEntry& t, std::string* error) {
  // Non-blocking: a FIFO put in the file's place must not hold the packer.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  int fd =
      t.source.empty() ? SfxOpenBeneath(rootFd, t.path, flags) : open(t.source.c_str(), flags | O_CLOEXEC);
  if (fd < 0 && errno != ELOOP && errno != ENOTDIR && errno != ENOENT && errno != EXDEV) {
    *error = IoErrnoText(host);
    return -1;
  }
  if (fd < 0 || !AsScanned(fd, t.st)) {
    if (fd >= 0) close(fd);
    *error = host + ": changed while it was packed";
    return -1;
  }
  return fd;
}

// A file that holds more than its size says, taken from outside the tree,
// is one the kernel makes (/proc, /sys): what was packed is not it.
std::string HoldsMore(const std::string& host, const TreeEntry& t) {
  return host + ": holds more than the " + std::to_string(t.st.st_size) +
         " bytes its size says (a file the kernel makes, as in /proc or /sys); leave it out with --exclude";
}

// Reads `left` bytes of an open file into data. False with the fault.
bool ReadExactly(int fd, const std::string& host, int64_t left, char* data, std::string* error) {
  while (left > 0) {
    ssize_t n = read(fd, data, std::size_t(std::min<int64_t>(left, int64_t(1) << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A file that shrinks while it is packed would leave a short entry.
      *error = n < 0 ? IoErrnoText(host) : host + ": changed while it was packed";
      return false;
    }
    data += n;
    left -= n;
  }
  return true;
}

// Where a file's bytes are: its data regions where it has holes, which
// are stored as such and read as zeros; a file without holes is read
// straight through. What of them has been read so far.
struct Region {
  int64_t at, length;
};
struct DataCursor {
  bool sparse = false;
  std::vector<Region> regions;  // of a sparse file
  int64_t data = 0;             // the bytes its regions hold together
  std::size_t next = 0;         // the region being read
  int64_t inRegion = 0;         // of it, read
  int64_t pos = 0;              // the file's offset
};

// The data regions of an open file, found where it takes fewer blocks
// than its size says (a file without holes costs no call): the file is
// sparse when SEEK_DATA and SEEK_HOLE find a hole. At most
// kSfxSparseRegionsMax, the last one holding the rest of the file; a file
// system that cannot say has the file read whole.
DataCursor FindRegions(int fd, const TreeStat& st) {
  DataCursor c;
  c.data = st.st_size;
  if (st.st_size == 0 || int64_t(st.st_blocks) * 512 >= int64_t(st.st_size)) return c;
  std::vector<Region> regions;
  for (int64_t at = 0; at < st.st_size;) {
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // a hole to the end
    off_t hole = data < 0 ? -1 : lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      c.pos = -1;
      return c;
    }
    if (data >= st.st_size) break;
    if (regions.size() + 1 == kSfxSparseRegionsMax || hole > st.st_size) hole = st.st_size;
    regions.push_back({data, hole - data});
    at = hole;
  }
  c.pos = -1;  // the look moved the file's offset
  if (regions.size() == 1 && regions[0].length == st.st_size) return c;
  c.sparse = true;
  c.regions = std::move(regions);
  c.data = 0;
  for (const Region& r : c.regions) c.data += r.length;
  return c;
}

// Reads the next n bytes of a file's data into out; once all of it is
// read, the file's offset is at its end. False with the fault.
bool ReadData(int fd, const std::string& host, const TreeStat& st, DataCursor* c, int64_t n, char* out,
              std::string* error) {
  while (n > 0) {
    const Region whole{0, st.st_size};
    const Region& r = c->sparse ? c->regions[c->next] : whole;
    const int64_t at = r.at + c->inRegion, take = std::min(n, r.length - c->inRegion);
    if ((c->pos != at && lseek(fd, at, SEEK_SET) < 0) || !ReadExactly(fd, host, take, out, error)) {
      if (error->empty()) *error = IoErrnoText(host);
      return false;
    }
    out += take;
    n -= take;
    c->pos = at + take;
    c->inRegion += take;
    if (c->inRegion == r.length) {
      ++c->next;
      c->inRegion = 0;
    }
  }
  if (c->pos != st.st_size && c->next == (c->sparse ? c->regions.size() : 1) &&
      lseek(fd, st.st_size, SEEK_SET) >= 0)
    c->pos = st.st_size;
  return true;
}

// After a file was read (whole: its data, not a second name's check): it
// holds no more than it said where it came from outside, and is still as
// scanned. False with the fault.
bool EndsAsScanned(int fd, const std::string& host, const TreeEntry& t, bool whole, std::string* error) {
  char more;
  if (whole && !t.source.empty() && read(fd, &more, 1) > 0) {
    *error = HoldsMore(host, t);
    return false;
  }
  // Written to while it was read: what was packed is no longer the file.
  if (!AsScanned(fd, t.st)) {
    *error = host + ": changed while it was packed";
    return false;
  }
  return true;
}

// Files are read ahead of the compression by a few threads, in the
// archive's order: each takes the next entry, opens and checks it and
// reads it whole into a buffer of its slot, which the compression then
// takes as it is. A larger file is read by its reader in slices, two at a
// time ahead of the compression. What the slots hold together is bounded,
// so that reading ahead costs a few MiB whatever the tree; there are many
// slots, so that the readers, woken once half of them is taken, are woken
// seldom where the files are small.
constexpr std::size_t kAheadSlots = 1024;
constexpr uint64_t kAheadBytes = 32 << 20;
// Read whole by a reader up to this size; larger files in slices.
constexpr int64_t kWholeUpTo = 4 << 20;
constexpr std::size_t kSlice = 4 << 20;
// A slot keeps a buffer up to this size for its next file.
constexpr std::size_t kKeptBuffer = 8 << 10;

struct Slot {
  const TreeEntry* entry = nullptr;  // taken from the list as its reader claims it
  bool whole = true;                 // not a second name of a file: it carries the data
  bool ready = false;
  bool sliced = false;     // a larger file, opened and checked, read in slices
  int fd = -1;             // its descriptor while its reader reads it
  DataCursor cursor;       // where its data is
  std::vector<char> data;  // a file read whole
  std::string error;
  // A larger file's slices: the reader fills slice[n % 2] while fewer than
  // two wait, the compression takes them in turn. Under the lock.
  std::vector<char> slice[2];
  uint64_t produced = 0, consumed = 0;
  bool finished = false;  // the reader is done with it (all read, or a fault)
  bool abandon = false;   // the compression stopped taking slices
  std::string sliceError;
};

struct Ahead {
  // The entries known so far, in the archive's order, and each one's hard
  // link: the path of an earlier entry that is the same file, or "". The
  // compression appends to them under the lock, as the walk hands entries
  // on; complete once there are no more.
  // Those let go are dropped: entries[0] is entry `first`.
  std::deque<const TreeEntry*> entries;
  std::deque<std::string> hardLinks;
  std::size_t first = 0;
  bool complete = false;
  std::map<std::pair<dev_t, ino_t>, std::string> firstNames;
  uint64_t fileBytes = 0;  // the regular files' sizes, of the entries known
  int rootFd = -1;
  const std::string* root = nullptr;
  std::vector<Slot> slots = std::vector<Slot>(kAheadSlots);
  std::mutex lock;
  std::condition_variable claimable, done, sliceFree;
  std::size_t claimed = 0;  // the next entry a reader takes
  std::size_t taken = 0;    // the entries the compression has let go
  uint64_t held = 0;        // what the slots of entries not let go hold
  bool stop = false;
  // Wake-ups cost more than the work of a small file: readers are woken
  // only while they wait, the compression only for the slot it waits on.
  int idle = 0;                    // readers waiting for an entry to take
  std::size_t awaited = SIZE_MAX;  // the entry the compression waits for
  std::vector<std::thread> readers;
};

// The entries known so far, let go or not.
std::size_t Known(const Ahead& ah) { return ah.first + ah.entries.size(); }
// Entry i, not yet let go, and its hard link.
const TreeEntry& EntryAt(const Ahead& ah, std::size_t i) { return *ah.entries[i - ah.first]; }
const std::string& HardLinkAt(const Ahead& ah, std::size_t i) { return ah.hardLinks[i - ah.first]; }

std::string HostOf(const std::string& root, const TreeEntry& t) {
  return t.source.empty() ? root + "/" + t.path : t.source;
}

// What a reader does for one entry; no lock held.
void ReadAhead(Ahead* ah, Slot* slot) {
  const TreeEntry& t = *slot->entry;
  if (!S_ISREG(t.st.st_mode)) return;
  const std::string host = HostOf(*ah->root, t);
  int fd = OpenAsScanned(ah->rootFd, host, t, &slot->error);
  if (fd < 0) return;
  // A second name of a file is checked as the file is, and carries no data.
  const bool whole = slot->whole;
  if (whole) slot->cursor = FindRegions(fd, t.st);
  if (whole && t.st.st_size > kWholeUpTo) {
    slot->sliced = true;
    slot->fd = fd;
    return;
  }
  DataCursor* c = &slot->cursor;
  if (whole) slot->data.resize(std::size_t(c->data));
  if (whole && !ReadData(fd, host, t.st, c, c->data, slot->data.data(), &slot->error)) slot->data.clear();
  if (slot->error.empty()) EndsAsScanned(fd, host, t, whole, &slot->error);
  close(fd);
}

// Bytes a slot of entry i will hold.
uint64_t Holds(const Ahead& ah, std::size_t i) {
  const TreeEntry& t = EntryAt(ah, i);
  if (!S_ISREG(t.st.st_mode) || !HardLinkAt(ah, i).empty()) return 0;
  return t.st.st_size > kWholeUpTo ? 2 * kSlice : uint64_t(t.st.st_size);
}

// A larger file read on in slices by its reader, with the lock held
// (hold) while it waits; its last slice only once the file ends as
// scanned.
void ReadSlices(Ahead* ah, std::size_t i, Slot* slot, std::unique_lock<std::mutex>& hold) {
  const TreeEntry& t = *slot->entry;
  const std::string host = HostOf(*ah->root, t);
  const int fd = slot->fd;
  std::string error;
  for (int64_t left = slot->cursor.data; left > 0;) {
    ah->sliceFree.wait(
        hold, [ah, slot] { return ah->stop || slot->abandon || slot->produced < slot->consumed + 2; });
    if (ah->stop || slot->abandon) break;
    std::vector<char>& buffer = slot->slice[slot->produced % 2];
    const std::size_t n = std::size_t(std::min<int64_t>(left, int64_t(kSlice)));
    hold.unlock();
    buffer.resize(n);
    bool ok = ReadData(fd, host, t.st, &slot->cursor, int64_t(n), buffer.data(), &error) &&
              (left > int64_t(n) || EndsAsScanned(fd, host, t, true, &error));
    hold.lock();
    if (!ok) {
      slot->sliceError = error;
      break;
    }
    ++slot->produced;
    left -= int64_t(n);
    if (ah->awaited == i) ah->done.notify_one();
  }
  close(fd);
  slot->fd = -1;
  slot->finished = true;
  ah->done.notify_one();
}

void Reader(Ahead* ah) {
  std::unique_lock<std::mutex> hold(ah->lock);
  for (;;) {
    // The next entry, once its slot is free and the bytes held allow it
    // (the first entry not yet let go always may).
    auto may = [ah] {
      if (ah->stop || ah->claimed >= Known(*ah)) return ah->stop || ah->complete;
      return ah->claimed < ah->taken + kAheadSlots &&
             (ah->claimed == ah->taken || ah->held + Holds(*ah, ah->claimed) <= kAheadBytes);
    };
    if (!may()) {
      ++ah->idle;
      ah->claimable.wait(hold, may);
      --ah->idle;
    }
    if (ah->stop || ah->claimed >= Known(*ah)) return;
    const std::size_t i = ah->claimed++;
    ah->held += Holds(*ah, i);
    Slot* slot = &ah->slots[i % kAheadSlots];
    slot->entry = &EntryAt(*ah, i);
    slot->whole = HardLinkAt(*ah, i).empty();
    // Readers wake one another while there is more to take: the
    // compression's thread wakes one only, and a wake-up costs it more than
    // a small file's whole reading costs a reader.
    const bool more = ah->idle > 0 && ah->claimed < Known(*ah) && ah->claimed < ah->taken + kAheadSlots;
    hold.unlock();
    if (more) ah->claimable.notify_one();
    ReadAhead(ah, slot);
    hold.lock();
    slot->ready = true;
    if (ah->awaited == i) ah->done.notify_one();
    if (slot->fd >= 0) ReadSlices(ah, i, slot, hold);
  }
}

// Enough readers to keep the compression fed; they wait mostly on the
// file system, not on a processor.
int ReaderCount(int threads) { return std::clamp(threads / 2, 1, 6); }

void StartReaders(Ahead* ah, int count) {
  for (int k = 0; k < count; ++k) ah->readers.emplace_back(Reader, ah);
}

void StopReaders(Ahead* ah) {
  {
    std::lock_guard<std::mutex> hold(ah->lock);
    ah->stop = true;
  }
  ah->claimable.notify_all();
  ah->sliceFree.notify_all();
  for (std::thread& t : ah->readers) t.join();
}

// The slot of entry i, once its reader is done with it (or, for a larger
// file, has opened and checked it).
Slot* Await(Ahead* ah, std::size_t i) {
  Slot* slot = &ah->slots[i % kAheadSlots];
  std::unique_lock<std::mutex> hold(ah->lock);
  if (!slot->ready) {
    ah->awaited = i;
    ah->done.wait(hold, [slot] { return slot->ready; });
    ah->awaited = SIZE_MAX;
  }
  return slot;
}

// The next slice of entry i's larger file, or null with the fault.
const std::vector<char>* NextSlice(Ahead* ah, std::size_t i, Slot* slot, std::string* error) {
  std::unique_lock<std::mutex> hold(ah->lock);
  ah->awaited = i;
  ah->done.wait(hold, [slot] { return slot->produced > slot->consumed || slot->finished; });
  ah->awaited = SIZE_MAX;
  if (slot->produced > slot->consumed) return &slot->slice[slot->consumed % 2];
  *error = slot->sliceError.empty() ? "the reading stopped" : slot->sliceError;
  return nullptr;
}

void SliceTaken(Ahead* ah, Slot* slot) {
  {
    std::lock_guard<std::mutex> hold(ah->lock);
    ++slot->consumed;
  }
  ah->sliceFree.notify_all();
}

// Lets entry i's slot go to the readers.
void Release(Ahead* ah, std::size_t i) {
  Slot* slot = &ah->slots[i % kAheadSlots];
  bool wake;
  {
    std::unique_lock<std::mutex> hold(ah->lock);
    // A larger file's reader first lets it go (at once where the
    // compression stopped early).
    if (slot->sliced && !slot->finished) {
      slot->abandon = true;
      ah->sliceFree.notify_all();
      ah->done.wait(hold, [slot] { return slot->finished; });
    }
    // A small file's buffer stays for the slot's next file: freed here, on
    // the compression's thread, the many small ones would cost it more than
    // their reading costs the readers.
    if (slot->data.capacity() > kKeptBuffer)
      std::vector<char>().swap(slot->data);
    else
      slot->data.clear();
    for (std::vector<char>& s : slot->slice) std::vector<char>().swap(s);
    slot->error.clear();
    slot->sliceError.clear();
    slot->produced = slot->consumed = 0;
    slot->finished = slot->abandon = slot->sliced = false;
    slot->cursor = DataCursor();
    slot->ready = false;
    ah->held -= Holds(*ah, i);
    ++ah->taken;
    for (; ah->first < ah->taken; ++ah->first) {
      ah->entries.pop_front();
      ah->hardLinks.pop_front();
    }
    // Woken together once half the read-ahead is taken, so that each
    // wake-up is worth many files.
    wake = ah->idle > 0 && ah->claimed - ah->taken <= kAheadSlots / 2 && ah->held <= kAheadBytes / 2;
  }
  if (wake) ah->claimable.notify_one();
}

// Makes entry i known to the readers, with as many after it as the tree
// has ready: a scanned tree's all at once, a walk's as it hands them on
// (waiting for entry i where it has not come yet). A file of several
// names in the tree is stored once, under the first; the others are hard
// links to it. False when there is no entry i: the tree is all written,
// or the walk found a fault.
bool Feed(Ahead* ah, const TreeSource& tree, std::size_t i) {
  const std::size_t known = Known(*ah);
  if (i < known && (ah->complete || known - i > kAheadSlots)) return true;
  if (ah->complete) return false;
  std::vector<const TreeEntry*> more;
  bool end = true;
  // What is written, the walk may let go.
  if (tree.walk) PackWalkWritten(tree.walk, ah->taken);
  if (tree.walk)
    end = !PackWalkTake(tree.walk, known, &more, i >= known);
  else
    more = *tree.entries;
  std::vector<std::string> links(more.size());
  for (std::size_t k = 0; k < more.size(); ++k) {
    const TreeEntry& t = *more[k];
    if (!S_ISREG(t.st.st_mode) || t.st.st_nlink <= 1) continue;
    auto [at, fresh] = ah->firstNames.emplace(std::make_pair(t.st.st_dev, t.st.st_ino), t.path);
    if (!fresh) links[k] = at->second;
  }
  for (const TreeEntry* t : more) ah->fileBytes += S_ISREG(t->st.st_mode) ? uint64_t(t->st.st_size) : 0;
  // The progress learns what there is to read once the walk is done.
  if (tree.walk && end) PackProgressTotal(ah->fileBytes);
  bool wake;
  {
    std::lock_guard<std::mutex> hold(ah->lock);
    ah->entries.insert(ah->entries.end(), more.begin(), more.end());
    for (std::string& l : links) ah->hardLinks.push_back(std::move(l));
    ah->complete = end;
    wake = ah->idle > 0;
  }
  if (wake) ah->claimable.notify_one();
  return i < Known(*ah);
}

// Entry i into the archive (its hard link: the path of an earlier entry
// that is the same file, or "").
bool AddEntry(struct archive* a, Ahead* ah, std::size_t i, const ArchiveSettings& settings,
              std::string* error) {
  const TreeEntry& t = EntryAt(*ah, i);
  const std::string& hardLink = HardLinkAt(*ah, i);
  Slot* slot = Await(ah, i);
  const bool sliced = slot->sliced;
  if (!slot->error.empty()) {
    *error = slot->error;
    return false;
  }
  PackProgressFile(S_ISDIR(t.st.st_mode) ? t.path + "/" : t.path);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, t.path.c_str());
  if (S_ISLNK(t.st.st_mode)) {
    archive_entry_set_filetype(e, AE_IFLNK);
    archive_entry_set_perm(e, 0777);
    archive_entry_set_symlink(e, t.link.c_str());
  } else {
    archive_entry_set_filetype(e, S_ISDIR(t.st.st_mode) ? AE_IFDIR : AE_IFREG);
    // Stored as it is; the unpacking decides what it lays down (PackWarnModes).
    archive_entry_set_perm(e, t.st.st_mode & 07777);
    archive_entry_set_size(e, S_ISREG(t.st.st_mode) && hardLink.empty() ? t.st.st_size : 0);
    if (!hardLink.empty()) archive_entry_set_hardlink(e, hardLink.c_str());
    // A sparse file's map; one that is all hole has an empty region at its end.
    for (const Region& r : slot->cursor.regions) archive_entry_sparse_add_entry(e, r.at, r.length);
    if (slot->cursor.sparse && slot->cursor.regions.empty())
      archive_entry_sparse_add_entry(e, t.st.st_size, 0);
  }
  SetTime(e, t.st, settings.epoch);
  bool ok = archive_write_header(a, e) >= ARCHIVE_WARN;
  archive_entry_free(e);
  if (!ok) *error = HostOf(*ah->root, t) + ": " + archive_error_string(a);
  auto write = [&](const char* data, std::size_t n) {
    if (ok && archive_write_data(a, data, n) < 0) {
      *error = HostOf(*ah->root, t) + ": " + archive_error_string(a);
      ok = false;
    }
  };
  // libarchive takes a sparse file whole and leaves out its holes: they
  // are handed on as zeros, up to the offset `to`.
  static const std::vector<char> zeros(1 << 20);
  const DataCursor& c = slot->cursor;
  int64_t fed = 0, inRegion = 0;
  std::size_t region = 0;
  auto holeTo = [&](int64_t to) {
    for (; ok && fed < to; fed += int64_t(std::min<int64_t>(to - fed, int64_t(zeros.size()))))
      write(zeros.data(), std::size_t(std::min<int64_t>(to - fed, int64_t(zeros.size()))));
  };
  auto put = [&](const char* data, std::size_t n) {
    PackProgressRead(uint64_t(n));
    while (ok && c.sparse && n > 0) {
      const Region& r = c.regions[region];
      holeTo(r.at + inRegion);
      const std::size_t take = std::size_t(std::min<int64_t>(int64_t(n), r.length - inRegion));
      write(data, take);
      data += take;
      n -= take;
      fed += int64_t(take);
      inRegion += int64_t(take);
      if (inRegion == r.length) {
        ++region;
        inRegion = 0;
      }
    }
    if (!c.sparse) write(data, n);
  };
  if (ok && !sliced && !slot->data.empty()) put(slot->data.data(), slot->data.size());
  // A larger file, in slices as its reader reads them.
  for (int64_t left = c.data; ok && sliced && left > 0;) {
    const std::vector<char>* slice = NextSlice(ah, i, slot, error);
    if (!slice) {
      ok = false;
      break;
    }
    put(slice->data(), slice->size());
    left -= int64_t(slice->size());
    SliceTaken(ah, slot);
  }
  if (c.sparse) holeTo(t.st.st_size);
  Release(ah, i);
  return ok;
}

// The CRC-32C of `length` bytes of fd from its start.
bool ImageChecksum(int fd, uint64_t length, uint32_t* crc) {
  SfxSource image(fd, 0, length);
  return SfxSourceChecksum(&image, crc);
}

// The program image of the disk-archive program, without any archive it
// may carry itself, and its checksum.
bool CopyImage(int outFd, const std::string& sfxPath, uint32_t* imageCrc, std::string* error) {
  int stub = open(sfxPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (stub < 0) {
    *error = IoErrnoText(sfxPath);
    return false;
  }
  uint64_t stubLength = 0;
  std::string why;
  bool readFault = false;
  bool ok = SfxStubLength(stub, &stubLength, &why);
  if (!ok) *error = sfxPath + ": " + why;
  if (ok && !IoCopyRange(stub, 0, stubLength, outFd, &readFault)) {
    if (!readFault) outputErrno = errno;
    *error = readFault ? sfxPath + ": cannot read the program image" : IoErrnoText("write");
    ok = false;
  }
  if (ok) PackProgressWritten(stubLength);
  if (ok && !ImageChecksum(stub, stubLength, imageCrc)) {
    *error = sfxPath + ": cannot read the program image";
    ok = false;
  }
  close(stub);
  return ok;
}

// The window of the stream: the whole tree where it is small (a package's
// files repeat each other over long distances), at most 32 MiB, which keeps
// the unpacking's memory within some 50 MiB.
int WindowLog(uint64_t streamBytes) {
  int log = 20;
  while (log < kSfxWindowLogMax && (uint64_t(1) << log) < streamBytes) ++log;
  return log;
}

// The shortest repeat the long-distance search takes, by level. From the
// greedy to the binary-tree lazy searches (levels 5 to 15) the regular
// search finds the shorter ones itself, and long matches of 256 bytes and
// more make the stream smaller and faster to write than libzstd's 64; the
// faster and the optimal levels do better with libzstd's own choice.
int LongMatchMin(int level) { return level >= 5 && level <= 15 ? 256 : 0; }

bool SetParameters(ZSTD_CCtx* cctx, const ArchiveSettings& settings, uint64_t streamBytes, int workers,
                   std::string* error) {
  // Worker threads even for one: the output is then the same for every
  // number of threads (a framed stream's frames each take a context of
  // its own, without any). Long-distance matching finds the repeats
  // across files at little cost.
  const std::pair<ZSTD_cParameter, int> params[] = {
      {ZSTD_c_compressionLevel, settings.level},
      {ZSTD_c_nbWorkers, workers},
      {ZSTD_c_enableLongDistanceMatching, 1},
      {ZSTD_c_ldmMinMatch, LongMatchMin(settings.level)},  // 0: libzstd's own
      {ZSTD_c_windowLog, WindowLog(streamBytes)},
      {ZSTD_c_jobSize, kJobSize},
      // Matches of six bytes and more: tar headers and text files repeat
      // long runs, and the shorter matches cost more bits than they save
      // (3-4% smaller on trees of text and manual pages at level 7, and
      // smaller at every level measured, 3 to 19).
      {ZSTD_c_minMatch, 6},
  };
  for (const auto& [param, value] : params) {
    std::size_t r = ZSTD_CCtx_setParameter(cctx, param, value);
    if (ZSTD_isError(r)) {
      *error = std::string("compression settings: ") + ZSTD_getErrorName(r);
      return false;
    }
  }
  return true;
}

}  // namespace

bool PackEpochFromEnvironment(int64_t* epoch, std::string* error) {
  *epoch = -1;
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (!text || *text == '\0') return true;
  char* end;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (*end != '\0' || v < 0 || errno != 0) {
    *error = std::string("SOURCE_DATE_EPOCH '") + text + "': seconds since 1970 expected";
    return false;
  }
  *epoch = v;
  return true;
}

// Entries named one by one in the warning; the rest are counted.
constexpr std::size_t kModesNamed = 4;

void PackNoteMode(ModeChanges* changes, const TreeEntry& e) {
  const unsigned stored = unsigned(e.st.st_mode & 07777);
  if (S_ISLNK(e.st.st_mode) || (stored & ~kSfxLaidModes) == 0) return;
  if (++changes->count > kModesNamed) return;
  const unsigned laid = (stored & kSfxLaidModes) | (S_ISDIR(e.st.st_mode) ? 0700 : 0);
  char modes[32];
  std::snprintf(modes, sizeof modes, " %04o -> %04o", stored, laid);
  changes->named += (changes->named.empty() ? "" : ", ") + SfxPrintable(e.path) + modes;
}

void PackWarnModes(const std::string& what, const std::vector<const TreeEntry*>& entries) {
  ModeChanges changes;
  for (const TreeEntry* entry : entries) PackNoteMode(&changes, *entry);
  PackWarnModes(what, changes);
}

void PackWarnModes(const std::string& what, const ModeChanges& changes) {
  const std::size_t count = changes.count;
  if (count == 0) return;
  std::string more = count > kModesNamed ? ", and " + std::to_string(count - kModesNamed) + " more" : "";
  PackWarn(
      "%s: %zu stored mode%s will change on unpacking (no group or other write, set-user-ID, "
      "set-group-ID or sticky bit is laid down): %s%s",
      what.c_str(), count, count == 1 ? "" : "s", changes.named.c_str(), more.c_str());
}

bool PackWriteArchive(int outFd, const std::string& sfxPath, const std::string& root, const TreeSource& tree,
                      const ArchiveSettings& settings, std::string* error, uint32_t* crc) {
  uint32_t imageCrc = 0;
  outputErrno = 0;
  const off_t start = lseek(outFd, 0, SEEK_CUR);
  if (!CopyImage(outFd, sfxPath, &imageCrc, error)) return false;
  Sink sink{outFd, ZSTD_createCCtx(), std::vector<char>(ZSTD_CStreamOutSize()), 0, 0, imageCrc, {}};
  // Room for the stream between the image and the trailer.
  const off_t image = start >= 0 ? lseek(outFd, 0, SEEK_CUR) - start : -1;
  if (settings.room != UINT64_MAX)
    sink.room = image >= 0 && uint64_t(image) + kSfxTrailerSize < settings.room
                    ? settings.room - uint64_t(image) - kSfxTrailerSize
                    : 0;
  // The stream's size as far as it is known: the files and a header each,
  // in whole records, and the end marker.
  // Of a walk going on, what it has found once that passes both the stream
  // that takes the largest window and the stream that is cut into frames:
  // the settings are then the same whatever more it finds, and the writing
  // starts at once.
  constexpr uint64_t kWindowFull = uint64_t(1) << (kSfxWindowLogMax - 1);  // WindowLog's largest past it
  uint64_t streamBytes = 1024;                                             // the end marker
  if (tree.walk)
    streamBytes += PackWalkStreamBytes(tree.walk, std::max(kWindowFull, kFramedAbove));
  else
    for (const TreeEntry* e : *tree.entries) streamBytes += PackStreamBytes(*e);
  Framer framer;
  if (streamBytes > kFramedAbove) sink.framer = &framer;
  bool started = sink.framer ? StartFramer(&sink, settings, error)
                             : sink.cctx && SetParameters(sink.cctx, settings, streamBytes,
                                                          std::max(1, settings.threads), error);
  if (!started) {
    if (!sink.cctx) *error = "compression: out of memory";
    StopFramer(&framer);
    ZSTD_freeCCtx(sink.cctx);
    return false;
  }
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // Unblocked: libarchive hands each header and each file's bytes on as
  // they are, and the compression takes them from the readers' buffers.
  archive_write_set_bytes_per_block(a, 0);
  archive_write_set_bytes_in_last_block(a, 1);
  bool ok = archive_write_open2(a, &sink, nullptr, SinkWrite, SinkClose, nullptr) == ARCHIVE_OK;
  if (!ok) *error = std::string("cannot start the archive: ") + archive_error_string(a);
  int rootFd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (ok && rootFd < 0) {
    *error = IoErrnoText(root);
    ok = false;
  }
  Ahead ahead;
  ahead.rootFd = rootFd;
  ahead.root = &root;
  if (ok) StartReaders(&ahead, ReaderCount(settings.threads));
  for (std::size_t i = 0; ok && Feed(&ahead, tree, i); ++i) ok = AddEntry(a, &ahead, i, settings, error);
  StopReaders(&ahead);
  if (rootFd >= 0) close(rootFd);
  if (archive_write_close(a) != ARCHIVE_OK && ok) {
    *error = std::string("cannot finish the archive: ") + archive_error_string(a);
    ok = false;
  }
  StopFramer(&framer);
  // libarchive does not pass on every fault of the closing flush.
  if (ok && !sink.fault.empty()) {
    *error = sink.fault;
    ok = false;
  }
  archive_write_free(a);
  ZSTD_freeCCtx(sink.cctx);
  // The walk's last checks may still find a fault, which leaves the
  // archive without its trailer.
  if (tree.walk && !PackWalkSound(tree.walk) && ok) {
    *error = "the tree has faults";
    ok = false;
  }
  if (sink.length > sink.room)
    *error = "compressed, it passes what the data file has left for it (" + std::to_string(settings.room) +
             " bytes): " + std::to_string(uint64_t(image) + sink.length) + " bytes written with " +
             std::to_string(sink.read) + " bytes of its tree read";
  if (!ok) return false;

  SfxTrailer trailer;
  trailer.archiveLength = sink.length;
  trailer.crc = sink.crc;
  trailer.imageCrc = imageCrc;
  unsigned char t[kSfxTrailerSize];
  SfxTrailerEncode(trailer, t);
  if (!IoWriteAll(outFd, t, sizeof t)) {
    outputErrno = errno;
    *error = IoErrnoText("write");
    return false;
  }
  PackProgressWritten(sizeof t);
  if (crc) *crc = SfxCrc32(sink.whole, t, sizeof t);
  return true;
}

int PackArchiveWriteErrno() { return outputErrno; }
