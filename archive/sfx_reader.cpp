// The disk archive's stream: zstd decoding into pooled blocks and the tar
// records of what the packer writes (ustar, pax extended headers, and the
// long-name records of other writers).
#include "archive/sfx_reader.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd_errors.h>

#include "archive/sfx.h"

namespace {

constexpr size_t kRecord = 512;
constexpr size_t kReadBlock = 1 << 20;
// Extended headers and long names longer than this are not ours.
constexpr uint64_t kMaxMetaSize = 1 << 20;

// Offsets of the ustar header fields.
constexpr size_t kName = 0, kNameSize = 100;
constexpr size_t kMode = 100, kSize = 124, kMtime = 136, kChecksum = 148, kType = 156;
constexpr size_t kLinkName = 157, kMagic = 257, kPrefix = 345, kPrefixSize = 155;

Text Field(const char* p, size_t n) { return Text(p, strnlen(p, n)); }

bool AllZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// The header checksum: the byte sum with the checksum field as blanks,
// unsigned as the standard has it or signed as some old writers did.
bool ChecksumMatches(const char* h) {
  int64_t stored;
  if (!SfxTarNumber(h + kChecksum, 8, &stored)) return false;
  int64_t sumUnsigned = 0, sumSigned = 0;
  for (size_t i = 0; i < kRecord; ++i) {
    bool blank = i >= kChecksum && i < kChecksum + 8;
    sumUnsigned += blank ? ' ' : static_cast<unsigned char>(h[i]);
    sumSigned += blank ? ' ' : static_cast<signed char>(h[i]);
  }
  return stored == sumUnsigned || stored == sumSigned;
}

// The decimal number of a pax record; false when it is none.
bool ParseDecimal(const Text& s, uint64_t* v) {
  if (s.empty() || s.size() > 19) return false;
  *v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    *v = *v * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// A pax time: [-]seconds[.fraction].
bool ParseTime(const Text& s, int64_t* sec, long* nsec) {
  size_t at = s[0] == '-' ? 1 : 0;
  size_t dot = s.find('.');
  uint64_t whole;
  if (!ParseDecimal(s.substr(at, dot == Text::npos ? Text::npos : dot - at), &whole)) return false;
  long frac = 0;
  if (dot != Text::npos) {
    long scale = 100000000;
    for (size_t i = dot + 1; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      frac += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  *sec = at ? -static_cast<int64_t>(whole) : static_cast<int64_t>(whole);
  *nsec = frac;
  if (at && frac) {  // -1.25 is 1.25 s before the epoch
    *sec -= 1;
    *nsec = 1000000000 - frac;
  }
  return true;
}

// What extended headers and long-name records say about the next entry.
struct Pending {
  bool hasPath = false, hasLink = false, hasSize = false, hasMtime = false;
  // A sparse file's keys: those of the map in its data (version 1.0) and
  // its size with the holes; `sparse` any key of another form.
  bool sparse = false, hasRealSize = false, sparseNamed = false;
  Text sparseMajor, sparseMinor;
  uint64_t realSize = 0;
  // How many records named the entry or its link: two are two answers.
  int pathRecords = 0, linkRecords = 0;
  Text path, link;
  uint64_t size = 0;
  int64_t mtime = 0;
  long mtimeNsec = 0;
};

bool ApplyPax(const Text& data, Pending* p, Text* fault) {
  bool path = false, link = false, sparseName = false;
  size_t at = 0;
  while (at < data.size()) {
    if (data[at] == '\0') break;  // some writers pad the block with zeros
    size_t space = data.find(' ', at);
    uint64_t len;
    if (space == Text::npos || !ParseDecimal(data.substr(at, space - at), &len) || len > data.size() - at ||
        len < space - at + 3 || data[at + len - 1] != '\n') {
      *fault = "bad extended header record";
      return false;
    }
    Text record = data.substr(space + 1, at + len - 1 - space - 1);
    at += len;
    size_t eq = record.find('=');
    if (eq == Text::npos) {
      *fault = "bad extended header record";
      return false;
    }
    Text key = record.substr(0, eq), value = record.substr(eq + 1);
    bool unset = value.empty();
    // A sparse file's own name stands in for its path.
    bool named = key == "path" || key == "GNU.sparse.name";
    if (named || key == "linkpath") {
      if (value.find('\0') != Text::npos) {
        *fault = "a name in an extended header holds a NUL byte";
        return false;
      }
      (named ? p->hasPath : p->hasLink) = !unset;
      (named ? p->path : p->link) = value;
      (key == "path" ? path : named ? sparseName : link) = true;
      p->sparseNamed = p->sparseNamed || sparseName;
    } else if (key == "size" || key == "GNU.sparse.realsize") {
      bool real = key != "size";
      (real ? p->hasRealSize : p->hasSize) = !unset;
      uint64_t* size = real ? &p->realSize : &p->size;
      // A file's size is an offset in it too.
      if (!unset && (!ParseDecimal(value, size) || *size > uint64_t(INT64_MAX))) {
        *fault = "bad size in an extended header";
        return false;
      }
    } else if (key == "GNU.sparse.major" || key == "GNU.sparse.minor") {
      (key == "GNU.sparse.major" ? p->sparseMajor : p->sparseMinor) = value;
    } else if (key == "mtime") {
      p->hasMtime = !unset;
      if (!unset && !ParseTime(value, &p->mtime, &p->mtimeNsec)) {
        *fault = "bad time in an extended header";
        return false;
      }
    } else if (key.starts_with("GNU.sparse.")) {
      p->sparse = true;
    }
  }
  p->pathRecords += path + sparseName;
  p->linkRecords += link;
  return true;
}

}  // namespace

// One decoding thread, and where it is in its part.
struct SfxDecoder {
  SfxReader* reader = nullptr;
  ZSTD_DCtx* dctx = nullptr;
  ZSTD_inBuffer in{nullptr, 0, 0};
  uint64_t inAt = 0;                // archive bytes handed to the decoder so far
  size_t frameLeft = 0;             // the decoder's last answer: 0 when a frame has just ended
  unsigned char* buffer = nullptr;  // where the archive is read without a mapping
  unsigned char* frame = nullptr;   // and a frame of the index, whole
  pthread_t thread;
  bool started = false;
};

namespace {

// Little-endian numbers of n bytes.
uint64_t Little(const unsigned char* p, int n) {
  uint64_t v = 0;
  while (n-- > 0) v = v << 8 | p[n];
  return v;
}

// n archive bytes from at; false where they lie beyond its end or cannot
// be read.
bool Peek(const SfxSource* s, uint64_t at, void* out, size_t n) {
  if (at > s->length || s->length - at < n) return false;
  if (s->map) {
    memcpy(out, static_cast<const unsigned char*>(s->map) + s->lead + at, n);
    return true;
  }
  for (size_t got = 0; got < n;) {
    ssize_t r = pread(s->fd, static_cast<char*>(out) + got, n - got, static_cast<off_t>(s->start + at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

constexpr uint32_t kFrameMagic = 0xFD2FB528;

// More input for the decoder; false with the part's fault when it cannot
// be read.
bool TakeInput(SfxDecoder* d, SfxPart* p) {
  const unsigned char* data;
  size_t n;
  if (!SfxSourceRead(d->reader->source, d->inAt, SIZE_MAX, &data, &n, &d->buffer) || n == 0) {
    p->fault = Text("cannot read the archive: ") + strerror(errno ? errno : EIO);
    return false;
  }
  d->in = ZSTD_inBuffer{data, n, 0};
  d->inAt += n;
  return true;
}

// Whether a frame of the current zstd format starts at the archive offset
// at. Skippable frames and the legacy formats are refused: not every build
// of the decoder knows the legacy ones, and every build must judge a stream
// alike.
bool FrameStartsAt(const SfxSource* s, uint64_t at) {
  unsigned char m[4];
  return Peek(s, at, m, sizeof m) && Little(m, 4) == kFrameMagic;
}

// The damage the decoder reported, or that it had no memory.
void DecoderFault(SfxPart* p, size_t ret) {
  p->outOfMemory = ZSTD_getErrorCode(ret) == ZSTD_error_memory_allocation;
  p->fault = p->outOfMemory ? Text("out of memory") : Text("damaged archive: ") + ZSTD_getErrorName(ret);
}

// One call of the decoder into out: 1 to go on, 0 when nothing more comes
// (the stream is done), -1 when it is damaged or cannot be read (the
// part's fault).
int DecodeStep(SfxDecoder* d, ZSTD_outBuffer* out, SfxPart* p) {
  const SfxSource* s = d->reader->source;
  // With all input given, a call takes what the decoder still holds.
  bool lastCall = d->in.pos == d->in.size && d->inAt >= s->length;
  if (d->in.pos == d->in.size && !lastCall && !TakeInput(d, p)) return -1;
  // The last frame ended (or none began): the next one starts here.
  if (d->frameLeft == 0 && !lastCall && !FrameStartsAt(s, d->inAt - (d->in.size - d->in.pos))) {
    p->fault = "damaged archive: a frame of the stream is not a zstd frame";
    return -1;
  }
  size_t before = out->pos;
  size_t ret = ZSTD_decompressStream(d->dctx, out, &d->in);
  if (ZSTD_isError(ret)) {
    DecoderFault(p, ret);
    return -1;
  }
  if (lastCall && out->pos == before) {
    // Nothing more comes: the last frame must have been whole.
    if (d->frameLeft != 0) p->fault = "damaged archive: the stream is cut short";
    return d->frameLeft != 0 ? -1 : 0;
  }
  d->frameLeft = ret;
  return 1;
}

// Decodes the next block of a stream without an index into b: 1 when b is
// full and more may come, 0 at the stream's end, -1 at damage.
int DecodeStreamed(SfxDecoder* d, SfxBlock* b, SfxPart* p) {
  ZSTD_outBuffer out{b->data, d->reader->pool->blockSize, 0};
  int step = 1;
  while (step > 0 && out.pos < out.size) step = DecodeStep(d, &out, p);
  b->used = out.pos;
  b->at = d->inAt - (d->in.size - d->in.pos);
  if (step >= 0 && b->used % kRecord != 0) {
    p->fault = "damaged archive: the stream does not end on a record";
    step = -1;
  }
  return step;
}

// Decodes frame i of the index into b, whole: 0, or -1 where it is not the
// frame the index lists.
int DecodeFrame(SfxDecoder* d, size_t i, SfxBlock* b, SfxPart* p) {
  const SfxReader* r = d->reader;
  const SfxFrame& f = r->frames[i];
  const unsigned char* src = d->frame;
  if (r->source->map) {
    src = static_cast<const unsigned char*>(r->source->map) + r->source->lead + f.at;
  } else {
    if (!src) d->frame = static_cast<unsigned char*>(SmallAlloc(r->pool->blockSize * 2));
    src = d->frame;
    if (!Peek(r->source, f.at, d->frame, static_cast<size_t>(f.size))) {
      p->fault = Text("cannot read the archive: ") + strerror(errno ? errno : EIO);
      return -1;
    }
  }
  size_t size = static_cast<size_t>(f.size);
  size_t ret = ZSTD_findFrameCompressedSize(src, size);
  if (!ZSTD_isError(ret) && ret != size) {
    p->fault = "damaged archive: a frame is not as long as its index says";
    return -1;
  }
  if (!ZSTD_isError(ret)) ret = ZSTD_decompressDCtx(d->dctx, b->data, r->pool->blockSize, src, size);
  if (ZSTD_isError(ret)) {
    DecoderFault(p, ret);
    return -1;
  }
  b->used = ret;
  b->at = f.at + f.size;
  return 0;
}

// Decodes one block more of part i, with the pool's lock held (let go
// meanwhile): false once the part is done. The part the parser needs first
// may take the last free block; the others leave it, so that the parser
// never waits on blocks that the parts after its own hold.
bool DecodeOne(SfxDecoder* d, size_t i) {
  SfxReader* r = d->reader;
  SfxBlockPool* pool = r->pool;
  while (!r->closing && pool->freeCount <= (i == r->head ? 0u : 1u))
    pthread_cond_wait(&pool->freed, &pool->lock);
  if (r->closing) return false;
  SfxBlock* b = pool->free;
  pool->free = b->next;
  --pool->freeCount;
  pthread_mutex_unlock(&pool->lock);
  b->next = nullptr;
  b->used = 0;
  b->refs.store(1, __ATOMIC_RELAXED);
  if (!b->data) b->data = static_cast<char*>(SmallAlloc(pool->blockSize));
  SfxPart* p = &r->parts[i];
  int step = r->frames.empty() ? DecodeStreamed(d, b, p) : DecodeFrame(d, i, b, p);
  pthread_mutex_lock(&pool->lock);
  if (step >= 0 && b->used > 0) {
    (p->last ? p->last->next : p->first) = b;
    p->last = b;
  } else {
    b->refs.store(0, __ATOMIC_RELAXED);
    b->next = pool->free;
    pool->free = b;
    ++pool->freeCount;
  }
  if (step <= 0) {
    p->done = true;
    while (r->head < r->parts.size() && r->parts[r->head].done) ++r->head;
  }
  pthread_cond_broadcast(&pool->freed);
  pthread_cond_signal(&r->ready);
  return step > 0;
}

void* DecodeThread(void* arg) {
  SfxDecoder* d = static_cast<SfxDecoder*>(arg);
  SfxReader* r = d->reader;
  pthread_mutex_lock(&r->pool->lock);
  while (!r->closing && r->claimed < r->parts.size()) {
    size_t i = r->claimed++;
    while (DecodeOne(d, i)) {
    }
  }
  pthread_mutex_unlock(&r->pool->lock);
  return nullptr;
}

// The next decoded block in the stream's order (with one reference), or
// null at its end or at its damage (r->fault).
SfxBlock* NextBlock(SfxReader* r) {
  pthread_mutex_lock(&r->pool->lock);
  SfxBlock* b = nullptr;
  while (r->parsing < r->parts.size()) {
    SfxPart& p = r->parts[r->parsing];
    if ((b = p.first) != nullptr) {
      p.first = b->next;
      if (!p.first) p.last = nullptr;
      b->next = nullptr;
      break;
    }
    if (p.done && !p.fault.empty()) {
      r->fault = p.fault;
      r->outOfMemory = p.outOfMemory;
      break;
    }
    if (p.done)
      ++r->parsing;
    else if (r->inPlace)
      DecodeOne(r->decoders[0], r->parsing);
    else
      pthread_cond_wait(&r->ready, &r->pool->lock);
  }
  pthread_mutex_unlock(&r->pool->lock);
  if (b) r->inAt = b->at;
  return b;
}

// Takes the next decoded block for parsing; false at the stream's end
// (r->block null, r->fault empty) or when it is damaged.
bool Fill(SfxReader* r) {
  r->block.reset();
  r->pos = 0;
  SfxBlock* b = NextBlock(r);
  if (b) r->block = SfxBlockRef(b);
  return b != nullptr;
}

// The next 512-byte record, or null at the end of the stream or when it is
// damaged (r->fault).
const char* NextRecord(SfxReader* r) {
  if ((!r->block || r->pos == r->block->used) && !Fill(r)) return nullptr;
  const char* rec = r->block->data + r->pos;
  r->pos += kRecord;
  return rec;
}

// Skips whole records of data (with padding) of the current entry.
bool SkipData(SfxReader* r) {
  uint64_t left = r->dataLeft + r->padLeft;
  while (left > 0) {
    if ((!r->block || r->pos == r->block->used) && !Fill(r)) {
      if (r->fault.empty()) r->fault = "damaged archive: an entry's data is cut short";
      return false;
    }
    uint64_t here = r->block->used - r->pos;
    uint64_t take = left < here ? left : here;
    r->pos += static_cast<size_t>(take);
    left -= take;
  }
  r->dataLeft = r->padLeft = 0;
  return true;
}

// The data of an entry of size bytes comes next, in one run from the
// start of its file.
void StartData(SfxReader* r, uint64_t size) {
  r->dataLeft = r->runLeft = size;
  r->padLeft = (kRecord - size % kRecord) % kRecord;
  r->runAt = 0;
  r->regions.clear();
  r->region = 0;
}

// The data of a metadata record (extended header, long name), whole.
bool ReadMeta(SfxReader* r, uint64_t size, Text* out) {
  if (size > kMaxMetaSize) {
    r->fault = "damaged archive: an extended header is too long";
    return false;
  }
  out->clear();
  StartData(r, size);
  const char* data;
  size_t n;
  SfxBlock* b;
  int got;
  while ((got = SfxReaderData(r, &data, &n, &b)) > 0) out->append(data, n);
  return got == 0;
}

SfxKind TypeOf(char flag, const Text& name) {
  switch (flag) {
    case '\0':
    case '0':
    case '7':
      return !name.empty() && name.back() == '/' ? kSfxDirectory : kSfxFile;
    case '1':
      return kSfxHardLink;
    case '2':
      return kSfxSymlink;
    case '3':
      return kSfxCharDevice;
    case '4':
      return kSfxBlockDevice;
    case '5':
      return kSfxDirectory;
    case '6':
      return kSfxFifo;
    default:
      return kSfxOtherKind;
  }
}

// The end marker has been read: whatever follows must be zeros too, and
// the last frame whole. 0, or -1 with r->fault.
int EndMarker(SfxReader* r, bool meta) {
  if (meta) r->fault = "damaged archive: an extended header without its entry";
  const char* h;
  while (r->fault.empty() && (h = NextRecord(r)))
    if (!AllZero(h, kRecord)) r->fault = "damaged archive: data after its end marker";
  return r->fault.empty() ? 0 : -1;
}

bool HeaderNumbers(const char* h, int64_t* size, int64_t* mtime, int64_t* mode) {
  return SfxTarNumber(h + kSize, 12, size) && *size >= 0 && SfxTarNumber(h + kMtime, 12, mtime) &&
         SfxTarNumber(h + kMode, 8, mode);
}

// Records that say something about the entry after them (or, 'g', about
// all of them).
bool Extended(char flag) { return flag == 'x' || flag == 'g' || flag == 'L' || flag == 'K'; }

// An extended header or a long-name record, its data read and applied to
// *p; false with r->fault.
bool ReadExtended(SfxReader* r, char flag, uint64_t size, Pending* p) {
  // A global header ('g') says nothing the unpacking uses: read and dropped.
  Text data;
  if (!ReadMeta(r, size, &data)) return false;
  Text why;
  bool ok = flag != 'x' || ApplyPax(data, p, &why);
  if (!ok) r->fault = "damaged archive: " + why;
  if (flag == 'L' || flag == 'K') {
    data.resize(strnlen(data.data(), data.size()));
    (flag == 'L' ? p->hasPath : p->hasLink) = true;
    (flag == 'L' ? p->path : p->link) = data;
    ++(flag == 'L' ? p->pathRecords : p->linkRecords);
  }
  // A long name and an extended path (or two of either) for one entry:
  // readers differ in which they take, so none is taken.
  if (ok && (p->pathRecords > 1 || p->linkRecords > 1)) {
    r->fault = "damaged archive: an entry named by two extended records";
    ok = false;
  }
  return ok;
}

// The entry of the header h with what its extended records said; its data
// comes next.
void MakeEntry(SfxReader* r, const char* h, const Pending& pending, uint64_t size, int64_t mtime,
               int64_t mode, SfxEntry* e) {
  Text name = Field(h + kName, kNameSize);
  bool ustar = memcmp(h + kMagic, "ustar\0", 6) == 0;
  if (ustar && h[kPrefix] != '\0') name = Field(h + kPrefix, kPrefixSize) + "/" + name;
  e->path = pending.hasPath ? pending.path : name;
  e->link = pending.hasLink ? pending.link : Field(h + kLinkName, 100);
  e->type = pending.sparse ? kSfxOtherKind : TypeOf(h[kType], e->path);
  e->mode = static_cast<unsigned>(mode) & 07777;
  e->size = pending.hasSize ? pending.size : size;
  e->mtime = pending.hasMtime ? pending.mtime : mtime;
  e->mtimeNsec = pending.hasMtime ? pending.mtimeNsec : 0;
  StartData(r, e->size);
}

// Reads the next number of a sparse map, whose text starts the entry's
// data in whole records: digits ended by a newline. False with r->fault.
bool MapNumber(SfxReader* r, const char** rec, size_t* at, uint64_t* v) {
  *v = 0;
  for (size_t digits = 0;; ++digits) {
    if (*at == kRecord) {
      // The map's records are data of the entry, counted off as they go.
      if (r->dataLeft < kRecord || r->runAt >= kMaxMetaSize || !(*rec = NextRecord(r))) break;
      r->dataLeft -= kRecord;
      r->runAt += kRecord;
      *at = 0;
    }
    char c = (*rec)[(*at)++];
    if (c == '\n' && digits > 0) return true;
    if (c < '0' || c > '9' || *v > (uint64_t(INT64_MAX) - 9) / 10) break;
    *v = *v * 10 + uint64_t(c - '0');
  }
  if (r->fault.empty()) r->fault = "damaged archive: a sparse file's map is not one";
  return false;
}

// A sparse file's map, read from the start of its data and held to what
// a file can be: its data regions in order, apart, within the file's size
// and as long as the data that follows; zeros to the end of its last
// record. The data left is then the regions' data. False with r->fault.
bool ReadSparseMap(SfxReader* r, uint64_t realSize) {
  const char* rec = nullptr;
  size_t at = kRecord;
  uint64_t count = 0, end = 0, data = 0;
  r->runAt = 0;  // counts the map's bytes
  bool ok = MapNumber(r, &rec, &at, &count);
  if (ok && count > kSfxSparseRegionsMax) {
    r->fault = "damaged archive: a sparse file's map is too long";
    ok = false;
  }
  for (uint64_t i = 0; ok && i < count; ++i) {
    uint64_t offset, length;
    ok = MapNumber(r, &rec, &at, &offset) && MapNumber(r, &rec, &at, &length);
    if (ok && (offset < end || length > realSize || offset > realSize - length)) {
      r->fault = offset < end ? "damaged archive: a sparse file's regions overlap or are out of order"
                              : "damaged archive: a sparse file's region lies beyond its size";
      ok = false;
    }
    if (!ok) break;
    r->regions.push_back(offset);
    r->regions.push_back(length);
    end = offset + length;
    data += length;
  }
  if (ok && !AllZero(rec + at, kRecord - at)) {
    r->fault = "damaged archive: a sparse file's map is not one";
    ok = false;
  }
  if (ok && data != r->dataLeft) {
    r->fault = "damaged archive: a sparse file's data is not as long as its map says";
    ok = false;
  }
  r->runAt = r->runLeft = 0;
  return ok;
}

}  // namespace

namespace {

void PoolLay(SfxBlockPool* pool) {
  pool->blocks = static_cast<SfxBlock*>(SmallAlloc(pool->count * sizeof(SfxBlock)));
  pool->free = nullptr;
  for (size_t i = 0; i < pool->count; ++i) {
    SfxBlock* b = new (SmallPlace{}, pool->blocks + i) SfxBlock();
    b->pool = pool;
    b->next = pool->free;
    pool->free = b;
  }
  pool->freeCount = pool->count;
}

void PoolClear(SfxBlockPool* pool) {
  for (size_t i = 0; i < pool->count; ++i) {
    ::free(pool->blocks[i].data);
    pool->blocks[i].~SfxBlock();
  }
  ::free(pool->blocks);
}

}  // namespace

SfxBlockPool::SfxBlockPool(size_t n, size_t size) : count(n), blockSize(size) {
  pthread_mutex_init(&lock, nullptr);
  pthread_cond_init(&freed, nullptr);
  PoolLay(this);
}

SfxBlockPool::~SfxBlockPool() {
  PoolClear(this);
  pthread_cond_destroy(&freed);
  pthread_mutex_destroy(&lock);
}

void SfxPoolResize(SfxBlockPool* pool, size_t blocks, size_t blockSize) {
  PoolClear(pool);
  pool->count = blocks;
  pool->blockSize = blockSize;
  PoolLay(pool);
}

void SfxBlockRelease(SfxBlock* b) {
  if (b->refs.fetch_sub(1, __ATOMIC_ACQ_REL) != 1) return;
  SfxBlockPool* pool = b->pool;
  pthread_mutex_lock(&pool->lock);
  b->next = pool->free;
  pool->free = b;
  ++pool->freeCount;
  pthread_mutex_unlock(&pool->lock);
  // Decoders wait for blocks on their own terms: each looks.
  pthread_cond_broadcast(&pool->freed);
}

SfxSource::SfxSource(int file, uint64_t from, uint64_t bytes) : fd(file), start(from), length(bytes) {
  if (length == 0) return;
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t aligned = start - start % page;
  lead = static_cast<size_t>(start - aligned);
  if (length + lead <= SIZE_MAX / 2) {
    size_t n = static_cast<size_t>(length) + lead;
    void* m = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(aligned));
    if (m != MAP_FAILED) {
      madvise(m, n, MADV_SEQUENTIAL | MADV_WILLNEED);
      map = m;
      mapLength = n;
    }
  }
}

SfxSource::~SfxSource() {
  if (map) munmap(map, mapLength);
  free(buffer);
}

bool SfxSourceRead(SfxSource* s, uint64_t at, size_t want, const unsigned char** data, size_t* n,
                   unsigned char** buffer) {
  *n = 0;
  if (at >= s->length) return true;
  if (want > s->length - at) want = static_cast<size_t>(s->length - at);
  if (s->map) {
    *data = static_cast<const unsigned char*>(s->map) + s->lead + at;
    *n = want;
    return true;
  }
  if (want > kReadBlock) want = kReadBlock;
  unsigned char** into = buffer ? buffer : &s->buffer;
  if (*into == nullptr) *into = static_cast<unsigned char*>(SmallAlloc(kReadBlock));
  ssize_t got;
  do got = pread(s->fd, *into, want, static_cast<off_t>(s->start + at));
  while (got < 0 && errno == EINTR);
  if (got <= 0) {
    if (got == 0) errno = EIO;  // shorter than the trailer says
    return false;
  }
  *data = *into;
  *n = static_cast<size_t>(got);
  return true;
}

bool SfxSourceChecksum(SfxSource* s, uint32_t* crc) {
  uint32_t c = 0;
  for (uint64_t at = 0; at < s->length;) {
    const unsigned char* data;
    size_t n;
    // In slices, so that the pages read go on to the decoder warm.
    if (!SfxSourceRead(s, at, 4 << 20, &data, &n) || n == 0) return false;
    c = SfxCrc32(c, data, n);
    at += n;
  }
  *crc = c;
  return true;
}

bool SfxFrameIndex(SfxSource* s, List<SfxFrame>* frames, Text* fault) {
  frames->clear();
  // The index ends the stream: a skippable frame of the listed frames
  // (8 bytes each of the offset, 4 of the length, 4 of the decoded length),
  // their count in 4 bytes and the magic.
  unsigned char foot[12];
  if (s->length < sizeof foot || !Peek(s, s->length - sizeof foot, foot, sizeof foot) ||
      memcmp(foot + 4, kSfxFrameIndexMagic, 8) != 0)
    return true;
  uint64_t count = Little(foot, 4), table = 16 * count + sizeof foot;
  unsigned char head[8], entry[16], frame[18];  // 18: the longest frame header
  bool ok = count > 0 && table + 8 <= s->length && Peek(s, s->length - table - 8, head, 8) &&
            Little(head, 4) == kSfxFrameIndexSkippable && Little(head + 4, 4) == table;
  uint64_t start = s->length - table - 8, at = 0;
  for (uint64_t i = 0; ok && i < count; ++i) {
    ok = Peek(s, start + 8 + 16 * i, entry, sizeof entry);
    SfxFrame f{Little(entry, 8), Little(entry + 8, 4), Little(entry + 12, 4)};
    size_t h = f.size < sizeof frame ? static_cast<size_t>(f.size) : sizeof frame;
    ok = ok && f.at == at && f.size > 0 && f.size <= start - at && f.content > 0 &&
         f.content % kRecord == 0 && f.content <= kSfxFrameContentMax &&
         f.size <= ZSTD_COMPRESSBOUND(f.content) && Peek(s, f.at, frame, h) &&
         Little(frame, 4) == kFrameMagic && ZSTD_getFrameContentSize(frame, h) == f.content;
    at += f.size;
    if (ok) frames->push_back(f);
  }
  if (ok && at == start) return true;
  frames->clear();
  *fault = "damaged archive: its index of frames does not match them";
  return false;
}

SfxReader::SfxReader(SfxSource* from, SfxBlockPool* blocks, int threads) : source(from), pool(blocks) {
  pthread_cond_init(&ready, nullptr);
  Text indexFault;
  bool sound = SfxFrameIndex(source, &frames, &indexFault);
  size_t count = frames.empty() ? 1 : frames.size();
  for (size_t i = 0; i < count; ++i) parts.push_back(SfxPart());
  if (!sound) {
    // Told at the first entry, as damage found on the way is.
    parts[0].done = true;
    parts[0].fault = indexFault;
    claimed = head = count;
    return;
  }
  size_t n = 1;
  if (!frames.empty()) {
    // A block for each frame being decoded, one for the parser's and two
    // for the writers' pieces, each as large as the largest frame.
    n = threads < 1 ? 1 : threads > kSfxDecodersMax ? kSfxDecodersMax : size_t(threads);
    if (n > count) n = count;
    uint64_t most = 0;
    for (const SfxFrame& f : frames) most = f.content > most ? f.content : most;
    SfxPoolResize(pool, n + 3, static_cast<size_t>(most));
  } else if (pool->count < 2) {
    SfxPoolResize(pool, 2, pool->blockSize);  // one decoded while one is parsed
  }
  for (size_t i = 0; i < n; ++i) {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (!dctx) break;
    // A frame may ask for a window up to what the packer writes, no more:
    // the decoder's memory stays bounded whatever a stream claims.
    ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kSfxWindowLogMax);
    SfxDecoder* d = SmallNew<SfxDecoder>();
    d->reader = this;
    d->dctx = dctx;
    decoders.push_back(d);
  }
  if (decoders.empty()) {
    fault = "out of memory";
    outOfMemory = true;
    claimed = head = parsing = count;
    return;
  }
  bool any = false;
  for (SfxDecoder* d : decoders)
    any |= d->started = pthread_create(&d->thread, nullptr, DecodeThread, d) == 0;
  // Where no thread can be started (a container's filter refusing the
  // call), the parser decodes what it needs as it goes.
  inPlace = !any;
}

SfxReader::~SfxReader() {
  block.reset();
  pthread_mutex_lock(&pool->lock);
  closing = true;
  pthread_cond_broadcast(&pool->freed);
  pthread_mutex_unlock(&pool->lock);
  for (SfxDecoder* d : decoders) {
    if (d->started) pthread_join(d->thread, nullptr);
    ZSTD_freeDCtx(d->dctx);
    free(d->buffer);
    free(d->frame);
    SmallDelete(d);
  }
  for (SfxPart& p : parts)
    while (SfxBlock* b = p.first) {
      p.first = b->next;
      SfxBlockRelease(b);
    }
  pthread_cond_destroy(&ready);
}

int SfxReaderNext(SfxReader* r, SfxEntry* e) {
  if (!r->fault.empty() || !SkipData(r)) return -1;
  Pending pending;
  bool meta = false;  // an extended header or long name waits for its entry
  for (;;) {
    const char* h = NextRecord(r);
    if (!h) {
      if (r->fault.empty()) r->fault = "damaged archive: it ends without its end marker";
      return -1;
    }
    if (AllZero(h, kRecord)) return EndMarker(r, meta);
    int64_t size = 0, mtime = 0, mode = 0;
    if (!ChecksumMatches(h))
      r->fault = "damaged archive: a header's checksum does not match";
    else if (!HeaderNumbers(h, &size, &mtime, &mode))
      r->fault = "damaged archive: a header holds a bad number";
    if (!r->fault.empty()) return -1;
    char flag = h[kType];
    if (!Extended(flag)) {
      MakeEntry(r, h, pending, static_cast<uint64_t>(size), mtime, mode, e);
      // A sparse file of the one form read: its map's version 1.0 on a
      // regular file; any other form is a kind that is not unpacked.
      bool sparse = !pending.sparseMajor.empty() || !pending.sparseMinor.empty() || pending.hasRealSize ||
                    pending.sparseNamed;
      if (!sparse) return 1;
      if (e->type != kSfxFile || !(pending.sparseMajor == "1") || !(pending.sparseMinor == "0")) {
        e->type = kSfxOtherKind;
        return 1;
      }
      if (!pending.hasRealSize || !pending.hasPath) {
        r->fault = "damaged archive: a sparse file without its name or size";
        return -1;
      }
      e->size = pending.realSize;
      return ReadSparseMap(r, e->size) ? 1 : -1;
    }
    if (!ReadExtended(r, flag, static_cast<uint64_t>(size), &pending)) return -1;
    meta = meta || flag != 'g';
  }
}

int SfxReaderData(SfxReader* r, const char** data, size_t* n, SfxBlock** block, uint64_t* at) {
  if (r->dataLeft == 0) return SkipData(r) ? 0 : -1;
  if ((!r->block || r->pos == r->block->used) && !Fill(r)) {
    if (r->fault.empty()) r->fault = "damaged archive: an entry's data is cut short";
    return -1;
  }
  // A sparse file's next region with data; their lengths add up to the
  // data left.
  for (; r->runLeft == 0 && r->region + 1 < r->regions.size(); r->region += 2) {
    r->runAt = r->regions[r->region];
    r->runLeft = r->regions[r->region + 1];
  }
  uint64_t here = r->block->used - r->pos;
  if (here > r->runLeft) here = r->runLeft;
  size_t take = static_cast<size_t>(r->dataLeft < here ? r->dataLeft : here);
  *data = r->block->data + r->pos;
  *n = take;
  *block = r->block.get();
  if (at) *at = r->runAt;
  r->runAt += take;
  r->runLeft -= take;
  r->pos += take;
  r->dataLeft -= take;
  if (r->dataLeft == 0) {
    // The padding lies in the same block: blocks hold whole records.
    size_t pad = static_cast<size_t>(r->padLeft);
    r->pos += pad;
    r->padLeft = 0;
  }
  return 1;
}

bool SfxReaderEntryDone(const SfxReader* r) { return r->dataLeft == 0; }

const Text& SfxReaderFault(const SfxReader* r) { return r->fault; }

bool SfxTarNumber(const char* field, size_t size, int64_t* value) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(field);
  if (p[0] & 0x80) {
    // Base-256, big-endian two's complement; the first byte's top bit is the marker.
    bool negative = p[0] & 0x40;
    uint64_t v = negative ? ~uint64_t(0) : 0;
    v = (v << 7) | (p[0] & 0x7F);
    for (size_t i = 1; i < size; ++i) {
      if ((v >> 55) != (negative ? 0x1FF : 0)) return false;  // does not fit
      v = (v << 8) | p[i];
    }
    *value = static_cast<int64_t>(v);
    return true;
  }
  size_t i = 0;
  while (i < size && p[i] == ' ') ++i;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < size && p[i] >= '0' && p[i] <= '7'; ++i, ++digits) {
    if (v >> 60) return false;
    v = v * 8 + (p[i] - '0');
  }
  for (; i < size; ++i)
    if (p[i] != ' ' && p[i] != '\0') return false;
  (void)digits;
  *value = static_cast<int64_t>(v);
  return true;
}
