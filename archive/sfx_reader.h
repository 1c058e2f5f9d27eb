// Reading a disk archive's stream: the zstd frames are decoded into a small
// pool of blocks and the tar records in them (ustar headers, pax extended
// headers, long names) are parsed into entries. The data of an entry is
// handed out as pieces of those blocks, so a writer thread can take a piece
// without a copy; a block goes back to the pool when its last piece is
// given back.
//
// Decoding runs on threads of its own, not on the parser's (unless no
// thread can be started): one for a stream without an index of frames
// (sfx.h), several for one with it, each decoding a whole frame into a
// block of its own; the parser takes the blocks in the stream's order.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <zstd.h>

#include "platform/small.h"

// One block of decoded stream; a multiple of the 512-byte tar record.
struct SfxBlock {
  char* data = nullptr;
  size_t used = 0;
  Atomic<int> refs{0};
  SfxBlock* next = nullptr;  // in the pool's free list, or in the queue of decoded blocks
  struct SfxBlockPool* pool = nullptr;
  uint64_t at = 0;  // archive bytes decoded up to its end
};

// Gives one reference back; with the last the block returns to its pool.
void SfxBlockRelease(SfxBlock* b);
// One reference to a block, given back when it ends; moves, never copies.
struct SfxBlockRef {
  SfxBlockRef() = default;
  explicit SfxBlockRef(SfxBlock* b) : held(b) {}
  SfxBlockRef(SfxBlockRef&& o) noexcept : held(o.held) { o.held = nullptr; }
  SfxBlockRef& operator=(SfxBlockRef&& o) noexcept {
    if (this != &o) {
      reset();
      held = o.held;
      o.held = nullptr;
    }
    return *this;
  }
  SfxBlockRef(const SfxBlockRef&) = delete;
  SfxBlockRef& operator=(const SfxBlockRef&) = delete;
  ~SfxBlockRef() { reset(); }
  void reset() {
    if (held != nullptr) SfxBlockRelease(held);
    held = nullptr;
  }
  SfxBlock* get() const { return held; }
  SfxBlock* operator->() const { return held; }
  explicit operator bool() const { return held != nullptr; }
  SfxBlock* held = nullptr;
};

// A fixed number of blocks, allocated once: the bound on the memory an
// unpacking holds, however far the writers fall behind. It outlives every
// reference to its blocks.
struct SfxBlockPool {
  SfxBlockPool(size_t blocks, size_t blockSize);
  ~SfxBlockPool();
  SfxBlockPool(const SfxBlockPool&) = delete;
  SfxBlockPool& operator=(const SfxBlockPool&) = delete;
  pthread_mutex_t lock;
  pthread_cond_t freed;
  SfxBlock* free = nullptr;
  size_t freeCount = 0;
  SfxBlock* blocks = nullptr;  // a block's memory is got when it is first taken
  size_t count = 0;
  size_t blockSize = 0;
};
// Makes the pool `blocks` blocks of `blockSize` bytes; only while none is
// taken.
void SfxPoolResize(SfxBlockPool* pool, size_t blocks, size_t blockSize);

// One more reference to a block.
inline SfxBlockRef SfxBlockHold(SfxBlock* b) {
  b->refs.fetch_add(1, __ATOMIC_RELAXED);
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
  size_t mapLength = 0;
  size_t lead = 0;                  // bytes between the page boundary and start
  unsigned char* buffer = nullptr;  // where the file is read without a mapping
};

// Up to `want` archive bytes from `at` (a pointer into the mapping, or a
// buffer: *buffer, got on first use and freed by the caller, or the
// source's own); their count in *n, 0 at the end. False on a read error.
bool SfxSourceRead(SfxSource* s, uint64_t at, size_t want, const unsigned char** data, size_t* n,
                   unsigned char** buffer = nullptr);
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
  Text path;  // as stored
  Text link;  // target of a symbolic or hard link
  SfxKind type = kSfxNothing;
  unsigned mode = 0;  // the stored permission bits, 07777
  uint64_t size = 0;  // the file's size (of a sparse file: with its holes)
  int64_t mtime = 0;
  long mtimeNsec = 0;
};

// One frame of a stream with an index: where it starts among the archive
// bytes, its length there, and the length of what it decodes to.
struct SfxFrame {
  uint64_t at = 0;
  uint64_t size = 0;
  uint64_t content = 0;
};
// The most a frame listed in an index may decode to: a decoder's block
// (the blocks of an indexed stream take at most seven times this).
constexpr uint64_t kSfxFrameContentMax = 16 << 20;
// The one rule every reader applies to a stream's frames. Without an index
// at its end: true with no frames (the stream is decoded as it comes).
// With one: true with the frames it lists where it describes exactly the
// frames as they stand (each where the one before ends, the last ending
// where the index begins, each a zstd frame that records its decoded
// length as the index does, a whole number of 512-byte records, at most
// kSfxFrameContentMax); false with "damaged archive: ..." in *fault
// otherwise. That a frame ends where the index says and decodes to that
// length is checked as it is decoded.
bool SfxFrameIndex(SfxSource* s, List<SfxFrame>* frames, Text* fault);

// What the decoders made of one part of the stream (a frame of the index,
// or the whole of a stream without one): its blocks, oldest first.
struct SfxPart {
  SfxBlock* first = nullptr;
  SfxBlock* last = nullptr;
  bool done = false;  // decoded to its end, or to its fault
  bool outOfMemory = false;
  Text fault;
};

// The most decoder threads a reader starts.
constexpr int kSfxDecodersMax = 4;

// The parser's state: read and changed only by the functions below. A
// reader that could not be made (no memory for its decoder) has its fault
// from the start; a stream whose frames break the index's rule has it at
// the first entry. The source and the pool outlive it. `decoders`: how
// many threads may decode the frames of an index (at least one).
struct SfxReader {
  SfxReader(SfxSource* source, SfxBlockPool* pool, int decoders = 1);
  ~SfxReader();
  SfxReader(const SfxReader&) = delete;
  SfxReader& operator=(const SfxReader&) = delete;
  SfxSource* source = nullptr;
  SfxBlockPool* pool = nullptr;
  List<SfxFrame> frames;  // of the index; none where the stream has none
  // The decoders and their parts, under the pool's lock: the parts given
  // out so far, the first not decoded to its end, and the one parsed.
  List<SfxPart> parts;
  List<struct SfxDecoder*> decoders;
  size_t claimed = 0, head = 0, parsing = 0;
  bool closing = false;
  bool inPlace = false;  // no decoder thread could be started: the parser decodes
  pthread_cond_t ready;  // a block came for the parser
  uint64_t inAt = 0;     // archive bytes decoded up to the end of the block parsed
  SfxBlockRef block;     // the block being parsed
  size_t pos = 0;
  uint64_t dataLeft = 0;  // of the current entry
  uint64_t padLeft = 0;
  // Where the current entry's data goes in its file: a sparse file's data
  // regions (offset and length pairs) from its map, the one being handed
  // out, its next byte's offset and what is left of it.
  List<uint64_t> regions;
  size_t region = 0;
  uint64_t runAt = 0, runLeft = 0;
  Text fault;                // why the stream is damaged
  bool outOfMemory = false;  // or that the decoder had no memory (fault "out of memory")
};

// The next entry: 1 with *e filled, 0 at the archive's end (its end marker
// and nothing but zeros after it), -1 when the stream is damaged (SfxReaderFault).
// Data of the entry before it that was not read is skipped.
int SfxReaderNext(SfxReader* r, SfxEntry* e);
// The next piece of the current entry's data: 1 with *data and *n (inside
// *block, valid while the reader holds the block: SfxBlockHold keeps it
// longer) and, when asked, the offset in the file it goes to in *at (a
// sparse file's pieces skip its holes, which read as zeros), 0 when the
// entry's data is done, -1 when the stream is damaged.
int SfxReaderData(SfxReader* r, const char** data, size_t* n, SfxBlock** block, uint64_t* at = nullptr);
// True once the current entry's data has all been handed out: the piece
// SfxReaderData gave last was its last.
bool SfxReaderEntryDone(const SfxReader* r);
// Why the stream is damaged (or the reader could not open); "" while it
// is not.
const Text& SfxReaderFault(const SfxReader* r);

// Parses a tar number field (octal, or base-256 with the high bit set).
// False when it is not a number.
bool SfxTarNumber(const char* field, size_t size, int64_t* value);
