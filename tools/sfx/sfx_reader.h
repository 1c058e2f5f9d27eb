// Reading a disk archive's stream: the zstd frames are decoded into a small
// pool of blocks and the tar records in them (ustar headers, pax extended
// headers, long names) are parsed into entries. The data of an entry is
// handed out as pieces of those blocks, so a writer thread can take a piece
// without a copy; a block goes back to the pool when its last piece is
// given back.
#pragma once

#include <zstd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// One block of decoded stream; a multiple of the 512-byte tar record.
struct SfxBlock {
  char* data = nullptr;
  std::size_t used = 0;
  std::atomic<int> refs{0};
  SfxBlock* next = nullptr;  // in the pool's free list
  struct SfxBlockPool* pool = nullptr;
};

// Gives one reference back; with the last the block returns to its pool.
void SfxBlockRelease(SfxBlock* b);
// One reference to a block, given back when it ends.
struct SfxBlockGiveBack {
  void operator()(SfxBlock* b) const { SfxBlockRelease(b); }
};
using SfxBlockRef = std::unique_ptr<SfxBlock, SfxBlockGiveBack>;

// A fixed number of blocks, allocated once: the bound on the memory an
// unpacking holds, however far the writers fall behind. It outlives every
// reference to its blocks.
struct SfxBlockPool {
  SfxBlockPool(std::size_t blocks, std::size_t blockSize);
  std::mutex lock;
  std::condition_variable freed;
  SfxBlock* free = nullptr;
  std::unique_ptr<SfxBlock[]> blocks;
  std::vector<std::unique_ptr<char[]>> memory;  // a block's memory, got when it is first taken
  std::size_t blockSize = 0;
};

// Waits for a free block; it comes with one reference.
SfxBlockRef SfxPoolTake(SfxBlockPool* pool);
// One more reference to a block.
inline SfxBlockRef SfxBlockHold(SfxBlock* b) {
  b->refs.fetch_add(1, std::memory_order_relaxed);
  return SfxBlockRef(b);
}

// The archive bytes inside the file (`length` bytes from `start` of fd,
// which the caller keeps open): mapped where the file allows it, read in
// blocks otherwise; the mapping ends with the source.
struct SfxSource {
  SfxSource(int fd, uint64_t start, uint64_t length);
  ~SfxSource();
  SfxSource(const SfxSource&) = delete;
  SfxSource& operator=(const SfxSource&) = delete;
  int fd = -1;
  uint64_t start = 0;
  uint64_t length = 0;
  void* map = nullptr;
  std::size_t mapLength = 0;
  std::size_t lead = 0;  // bytes between the page boundary and start
  std::vector<unsigned char> buffer;
};

// Up to `want` archive bytes from `at` (a pointer into the mapping, or the
// source's own buffer); their count in *n, 0 at the end. False on a read
// error.
bool SfxSourceRead(SfxSource* s, uint64_t at, std::size_t want, const unsigned char** data, std::size_t* n);
// The CRC-32C of all archive bytes; false on a read error.
bool SfxSourceChecksum(SfxSource* s, uint32_t* crc);

// What an entry is, or what stands at a path of the destination. Each
// value is a letter, so that a kind printed as a character reads as one.
enum SfxKind : char {
  kSfxNothing = 0,  // nothing stands there
  kSfxFile = 'f',   // a regular file; on the destination, whatever is neither a directory nor a link
  kSfxDirectory = 'd',
  kSfxSymlink = 'l',
  kSfxHardLink = 'h',
  kSfxCharDevice = 'c',
  kSfxBlockDevice = 'b',
  kSfxFifo = 'p',
  kSfxOtherKind = '?',  // a kind the unpacking does not know
};

// One archive entry's header, with its extended records applied.
struct SfxEntry {
  std::string path;  // as stored
  std::string link;  // target of a symbolic or hard link
  SfxKind type = kSfxNothing;
  unsigned mode = 0;  // the stored permission bits, 07777
  uint64_t size = 0;  // data bytes of the entry
  int64_t mtime = 0;
  long mtimeNsec = 0;
};

// The parser's state: read and changed only by the functions below. A
// reader that could not be made (no memory for its decoder) has its fault
// from the start. The source and the pool outlive it.
struct SfxReader {
  SfxReader(SfxSource* source, SfxBlockPool* pool);
  ~SfxReader();
  SfxReader(const SfxReader&) = delete;
  SfxReader& operator=(const SfxReader&) = delete;
  SfxSource* source = nullptr;
  SfxBlockPool* pool = nullptr;
  ZSTD_DCtx* dctx = nullptr;
  ZSTD_inBuffer in{nullptr, 0, 0};
  uint64_t inAt = 0;          // archive bytes handed to the decoder so far
  std::size_t frameLeft = 0;  // the decoder's last answer: 0 when a frame has just ended
  bool streamDone = false;
  SfxBlockRef block;  // the block being parsed
  std::size_t pos = 0;
  uint64_t dataLeft = 0;  // of the current entry
  uint64_t padLeft = 0;
  std::string fault;  // why the stream is damaged
};

// The next entry: 1 with *e filled, 0 at the archive's end (its end marker
// and nothing but zeros after it), -1 when the stream is damaged (SfxReaderFault).
// Data of the entry before it that was not read is skipped.
int SfxReaderNext(SfxReader* r, SfxEntry* e);
// The next piece of the current entry's data: 1 with *data and *n (inside
// *block, valid while the reader holds the block: SfxBlockHold keeps it
// longer), 0 when the entry's data is done, -1 when the stream is damaged.
int SfxReaderData(SfxReader* r, const char** data, std::size_t* n, SfxBlock** block);
// True once the current entry's data has all been handed out: the piece
// SfxReaderData gave last was its last.
bool SfxReaderEntryDone(const SfxReader* r);
// Why the stream is damaged (or the reader could not open); "" while it
// is not.
const std::string& SfxReaderFault(const SfxReader* r);

// Parses a tar number field (octal, or base-256 with the high bit set).
// False when it is not a number.
bool SfxTarNumber(const char* field, std::size_t size, int64_t* value);

// --- The rules of unpacking ---------------------------------------------------

// The tree an archive lays down with its stored directories kept, as far
// as its entries have gone: one node per path, so that each entry is
// judged against the kinds the earlier ones gave its path and every
// directory on the way, in one walk over its name.
struct SfxLayout {
  std::vector<SfxKind> kinds;  // file, directory, link or hard link; node 0 is the destination
  std::unordered_map<std::string, uint32_t> children;  // parent node (4 bytes) and name -> node
};
void SfxLayoutInit(SfxLayout* layout);
// Judges one entry as the unpacking does, from the archive alone: true
// with the path it lands on (cleaned) in *clean; false with why in *why
// when it is refused: a path that leaves the destination or is longer
// than a host path (4095 bytes, a component 255), a kind that is not
// unpacked (devices, FIFOs, sparse and unknown entries), a symbolic link
// that leads out or has no target, a hard link to anything but a regular
// file stored before it, data on a directory or a link, a
// path below a file or through a link stored earlier, a second entry for a
// path (but for directories), a file or link where a directory was made.
bool SfxJudge(SfxLayout* layout, const SfxEntry& e, std::string* clean, std::string* why);

// The stored name of an entry as a refusal shows it: escaped, and a name
// too long to be a host path cut to its start.
std::string SfxEntryName(const SfxEntry& e);

// Called with each entry the unpacking would lay down and its path.
using SfxEntryFunction = std::function<void(const SfxEntry& e, const std::string& clean)>;
// Reads a disk-archive image (`length` bytes from `offset` of fd) whole
// under those rules, writing nothing: the trailer, both checksums, the
// stream and every entry, each handed to onEntry (when given) once it is
// judged. False with the fault in *error: damage, or the first entry
// refused ("unsafe entry: NAME: why").
bool SfxScan(int fd, uint64_t offset, uint64_t length, const SfxEntryFunction& onEntry, std::string* error);
