// What the unpacking lays down for each entry, judged from the archive
// alone: the one set of refusal rules that verification, the listings and
// the unpacking share, and the whole reading of an image under them.
#include "archive/sfx_rules.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/auxv.h>

#include "archive/sfx.h"
#include "archive/sfx_reader.h"
#include "archive/sfx_steps.h"

namespace {

// One block is enough when nothing is handed to writers.
constexpr size_t kScanBlock = 512 << 10;

// The lookup key of a name inside the directory node `parent`.
Text ChildKey(uint32_t parent, const char* name, size_t n) {
  Text key(reinterpret_cast<const char*>(&parent), sizeof parent);
  key.append(name, n);
  return key;
}

// Why an entry of this kind, with this link and data, is not unpacked, or
// null: everything that does not depend on where it lands.
const char* KindRefusal(const SfxEntry& e) {
  switch (e.type) {
    case kSfxFile:
      return nullptr;
    case kSfxDirectory:
      return e.size ? "a directory entry that carries data" : nullptr;
    case kSfxSymlink:
      if (e.size) return "a symbolic link entry that carries data";
      if (e.link.empty()) return "symbolic link without a target";
      if (e.link.size() >= PATH_MAX) return "link target longer than 4095 bytes";
      return nullptr;  // where it leads depends on where it lands: see SfxJudge
    case kSfxHardLink:
      if (e.size) return "a hard link entry that carries data";
      if (e.link.empty()) return "hard link without a target";
      if (e.link.size() >= PATH_MAX) return "link target longer than 4095 bytes";
      return nullptr;  // what it links to depends on the entries before it: see SfxJudge
    case kSfxCharDevice:
    case kSfxBlockDevice:
    case kSfxFifo:
      return "device nodes, FIFOs and sockets are not unpacked";
    default:
      return "entry of a kind that is not unpacked";
  }
}

// The node of a cleaned path the layout holds, or -1.
int64_t LayoutFind(const SfxLayout& layout, const Text& path) {
  uint32_t node = 0;
  for (size_t from = 0;;) {
    size_t slash = path.find('/', from);
    size_t end = slash == Text::npos ? path.size() : slash;
    const uint32_t* child = layout.children.find(ChildKey(node, path.data() + from, end - from));
    if (child == nullptr) return -1;
    node = *child;
    if (slash == Text::npos) return node;
    from = slash + 1;
  }
}

// Why a hard link is not made, or null: it links only to a regular file
// that an earlier entry of this archive laid down (or to another name of
// one), named by its stored path, so that it can only ever join a file
// this run wrote.
const char* HardLinkRefusal(const SfxLayout& layout, const SfxEntry& e) {
  Text target = SfxCleanPath(e.link);
  if (target.empty()) return "hard link leads out of the destination";
  int64_t node = LayoutFind(layout, target);
  if (node < 0) return "hard link to a name no entry before it laid down";
  switch (layout.kinds[size_t(node)]) {
    case kSfxFile:
    case kSfxHardLink:
      return nullptr;
    case kSfxDirectory:
      return "hard link to a directory";
    default:
      return "hard link to a symbolic link";
  }
}

}  // namespace

void SfxLayoutInit(SfxLayout* layout, bool flat) {
  layout->flat = flat;
  layout->kinds.clear();
  layout->kinds.push_back(kSfxDirectory);  // the destination itself
  layout->children.clear();
}

bool SfxJudge(SfxLayout* layout, const SfxEntry& e, Text* clean, Text* why) {
  // The stored name is bounded before it is cleaned: nothing longer than a
  // host path is walked at all.
  if (e.path.size() >= PATH_MAX) {
    *why = "path longer than 4095 bytes";
    return false;
  }
  *clean = SfxCleanPath(e.path);
  if (clean->empty()) {
    *why = "path leads out of the destination";
    return false;
  }
  if (const char* kind = KindRefusal(e)) {
    *why = kind;
    return false;
  }
  if (e.type == kSfxSymlink) {
    // Judged where it is laid: without the stored directories, at the top
    // (a name without a directory).
    const Text top;
    SfxLinkWay way = SfxLinkJudge(layout->flat ? top : *clean, e.link);
    if (way != kSfxLinkInside) {
      *why = SfxLinkWayText(way,
                            layout->flat ? "the destination, laid at its top without -d" : "the destination");
      return false;
    }
  }
  if (e.type == kSfxHardLink) {
    if (const char* refusal = HardLinkRefusal(*layout, e)) {
      *why = refusal;
      return false;
    }
  }
  // The components in one pass: each name's length, and what earlier
  // entries made of every directory on the way.
  const Text& path = *clean;
  uint32_t node = 0;
  size_t from = 0;
  size_t firstNew = Text::npos;  // where the components unknown to the layout start
  for (;;) {
    size_t slash = path.find('/', from);
    size_t end = slash == Text::npos ? path.size() : slash;
    if (end - from > NAME_MAX) {
      *why = "a name component longer than 255 bytes";
      return false;
    }
    if (firstNew == Text::npos) {
      const uint32_t* child = layout->children.find(ChildKey(node, path.data() + from, end - from));
      if (child == nullptr) {
        firstNew = from;
      } else {
        node = *child;
        SfxKind kind = layout->kinds[node];
        bool last = slash == Text::npos;
        if (!last && kind != kSfxDirectory) {
          *why = Text(kind == kSfxSymlink ? "a path through the symbolic link " : "a path below the file ") +
                 SfxPrintable(path.substr(0, end)) + " stored earlier";
          return false;
        }
        if (last && (kind != kSfxDirectory || e.type != kSfxDirectory)) {
          *why = kind == kSfxDirectory ? "an earlier entry made this path a directory"
                                       : "a second entry for this path";
          return false;
        }
      }
    }
    if (slash == Text::npos) break;
    from = slash + 1;
  }
  // Accepted: the directories on the way and the entry join the layout.
  for (from = firstNew; from != Text::npos;) {
    size_t slash = path.find('/', from);
    size_t end = slash == Text::npos ? path.size() : slash;
    uint32_t child = static_cast<uint32_t>(layout->kinds.size());
    layout->kinds.push_back(slash == Text::npos ? e.type : kSfxDirectory);
    layout->children.insert(ChildKey(node, path.data() + from, end - from), child);
    node = child;
    from = slash == Text::npos ? Text::npos : slash + 1;
  }
  return true;
}

Text SfxEntryName(const SfxEntry& e) {
  if (e.path.size() < PATH_MAX) return SfxPrintable(e.path);
  Text name = SfxPrintable(e.path.substr(0, 64));
  name.appendf("... (%zu bytes)", e.path.size());
  return name;
}

bool SfxChecksumsSound(int fd, uint64_t offset, const SfxPayload& payload, Text* error) {
  SfxSource source(fd, payload.start, payload.archiveLength);
  uint32_t crc = 0;
  bool ok = SfxSourceChecksum(&source, &crc);
  if (!ok) *error = Text("cannot read the archive: ") + strerror(errno);
  if (ok && crc != payload.crc) {
    *error = "damaged archive: checksum mismatch";
    ok = false;
  }
  return ok && SfxImageSound(fd, offset, payload, error);
}

bool SfxScan(int fd, uint64_t offset, uint64_t length, SfxEntryFunction onEntry, void* context, Text* error,
             bool flat) {
  SfxPayload payload;
  if (!SfxReadTrailerAt(fd, offset, length, &payload, error)) return false;
  bool ok = SfxChecksumsSound(fd, offset, payload, error);
  SfxSource source(fd, payload.start, payload.archiveLength);
  SfxBlockPool pool(1, kScanBlock);
  SfxReader reader(&source, &pool, kSfxDecodersMax);
  SfxLayout layout;
  SfxLayoutInit(&layout, flat);
  SfxEntry e;
  Text clean, why;
  int got = 1;
  while (ok && (got = SfxReaderNext(&reader, &e)) > 0) {
    if (!SfxJudge(&layout, e, &clean, &why)) {
      *error = "unsafe entry: " + SfxEntryName(e) + ": " + why;
      ok = false;
    } else if (onEntry) {
      onEntry(e, clean, context);
    }
  }
  if (ok && got < 0) {
    *error = SfxReaderFault(&reader);
    ok = false;
  }
  return ok;
}

bool SfxVerify(int fd, uint64_t offset, uint64_t length, Text* error, bool flat) {
  return SfxScan(fd, offset, length, nullptr, nullptr, error, flat);
}

namespace {

// The key: random bytes the kernel gives every process at its start. Read
// by whichever thread hashes first; any thread reads the same.
uint64_t HashSeed() {
  static Atomic<uint64_t> seed{0};
  uint64_t s = seed.load(__ATOMIC_RELAXED);
  if (s != 0) return s;
  s = 0x9E3779B97F4A7C15ull;
  if (const void* random = reinterpret_cast<const void*>(getauxval(AT_RANDOM))) memcpy(&s, random, sizeof s);
  s |= 1;
  seed.store(s, __ATOMIC_RELAXED);
  return s;
}

}  // namespace

uint64_t SfxKeyHash(const char* key, size_t n) {
  // FNV-1a from the key, and a final mix for the table's low bits.
  uint64_t h = HashSeed();
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(key[i])) * 1099511628211ull;
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  h ^= h >> 31;
  return h != 0 ? h : 1;
}

uint32_t* SfxHashMap::findHash(uint64_t h) {
  if (n_ == 0) return nullptr;
  size_t i = At(h);
  return hashes_[i] != 0 ? &values_[i] : nullptr;
}

bool SfxHashMap::insertHash(uint64_t h, uint32_t value, uint32_t** at) {
  Grow();
  size_t i = At(h);
  bool added = hashes_[i] == 0;
  if (added) {
    hashes_[i] = h;
    values_[i] = value;
    ++n_;
  }
  if (at != nullptr) *at = &values_[i];
  return added;
}

void SfxHashMap::clear() {
  hashes_ = List<uint64_t>();
  values_ = List<uint32_t>();
  n_ = 0;
}

size_t SfxHashMap::At(uint64_t h) const {
  size_t mask = hashes_.size() - 1;
  size_t i = size_t(h) & mask;
  while (hashes_[i] != 0 && hashes_[i] != h) i = (i + 1) & mask;
  return i;
}

void SfxHashMap::Grow() {
  if ((n_ + 1) * 4 <= hashes_.size() * 3) return;  // at most three quarters full
  List<uint64_t> oldHashes = Move(hashes_);
  List<uint32_t> oldValues = Move(values_);
  size_t size = oldHashes.size() == 0 ? 64 : oldHashes.size() * 2;
  hashes_.resize(size);
  values_.resize(size);
  for (size_t i = 0; i < size; ++i) hashes_[i] = 0;
  for (size_t i = 0; i < oldHashes.size(); ++i) {
    if (oldHashes[i] == 0) continue;
    size_t at = At(oldHashes[i]);
    hashes_[at] = oldHashes[i];
    values_[at] = oldValues[i];
  }
}
