// The rules of unpacking: the tree an archive's entries lay down, each
// entry judged against it, and the whole reading of an image under them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "archive/sfx_reader.h"
#include "platform/small.h"

// The tree an archive lays down with its stored directories kept, as far
// as its entries have gone: one node per path, so that each entry is
// judged against the kinds the earlier ones gave its path and every
// directory on the way, in one walk over its name.
// A hash table from a key's 64-bit hash to a 32-bit value, for what an
// unpacking keeps per entry: twelve bytes a slot, the keys themselves not
// kept. The hash is keyed for this process, so that no archive can be
// made for two of its names to meet; two keys that meet by chance (about
// one pair in 2^64) count as one, which refuses or renames an entry, and
// never lets one through.
uint64_t SfxKeyHash(const char* key, size_t n);
class SfxHashMap {
 public:
  size_t size() const { return n_; }
  uint32_t* find(const char* key, size_t n) { return findHash(SfxKeyHash(key, n)); }
  const uint32_t* find(const char* key, size_t n) const {
    return const_cast<SfxHashMap*>(this)->find(key, n);
  }
  uint32_t* find(const Text& key) { return find(key.data(), key.size()); }
  const uint32_t* find(const Text& key) const { return find(key.data(), key.size()); }
  bool contains(const Text& key) const { return find(key) != nullptr; }
  uint32_t* findHash(uint64_t h);
  // Adds key with value unless it is there; true when it was added. *at
  // (when given) points at the value kept either way.
  bool insert(const Text& key, uint32_t value, uint32_t** at = nullptr) {
    return insertHash(SfxKeyHash(key.data(), key.size()), value, at);
  }
  bool insertHash(uint64_t h, uint32_t value, uint32_t** at = nullptr);
  uint32_t& operator[](const Text& key) {
    uint32_t* at = nullptr;
    insert(key, 0, &at);
    return *at;
  }
  void clear();

 private:
  size_t At(uint64_t h) const;
  void Grow();
  List<uint64_t> hashes_;  // 0: a free slot
  List<uint32_t> values_;
  size_t n_ = 0;
};

struct SfxLayout {
  List<SfxKind> kinds;  // file, directory, link or hard link; node 0 is the destination
  SfxHashMap children;  // parent node (4 bytes) and name -> node
  // Unpacked without the stored directories (no -d): every file and link
  // is laid at the top of the destination, and a symbolic link is judged
  // from there, where a ".." already leads out.
  bool flat = false;
};
void SfxLayoutInit(SfxLayout* layout, bool flat = false);
// Judges one entry as the unpacking does, from the archive alone: true
// with the path it lands on (cleaned) in *clean; false with why in *why
// when it is refused: a path that leaves the destination or is longer
// than a host path (4095 bytes, a component 255), a kind that is not
// unpacked (devices, FIFOs, the older sparse forms and unknown entries), a symbolic link
// that leads out or has no target, a hard link to anything but a regular
// file stored before it, data on a directory or a link, a
// path below a file or through a link stored earlier, a second entry for a
// path (but for directories), a file or link where a directory was made.
bool SfxJudge(SfxLayout* layout, const SfxEntry& e, Text* clean, Text* why);

// The stored name of an entry as a refusal shows it: escaped, and a name
// too long to be a host path cut to its start.
Text SfxEntryName(const SfxEntry& e);

// Called with each entry the unpacking would lay down, its path, and the
// context given to SfxScan.
typedef void (*SfxEntryFunction)(const SfxEntry& e, const Text& clean, void* context);
// Reads a disk-archive image (`length` bytes from `offset` of fd) whole
// under those rules, writing nothing: the trailer, both checksums, the
// stream and every entry, each handed to onEntry (when given) once it is
// judged. False with the fault in *error: damage, or the first entry
// refused ("unsafe entry: NAME: why"). `flat`: judged as an unpacking
// without the stored directories lays it.
bool SfxScan(int fd, uint64_t offset, uint64_t length, SfxEntryFunction onEntry, void* context, Text* error,
             bool flat = false);
// The same with any callable f(e, clean).
template <class F>
bool SfxScanEach(int fd, uint64_t offset, uint64_t length, F&& f, Text* error) {
  using Call = typename SmallBare<F>::type;
  return SfxScan(
      fd, offset, length,
      [](const SfxEntry& e, const Text& clean, void* c) { (*static_cast<Call*>(c))(e, clean); }, &f, error);
}
