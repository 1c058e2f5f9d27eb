// What the unpacking lays down for each entry, judged from the archive
// alone: the one set of refusal rules that verification, the listings and
// the unpacking share, and the whole reading of an image under them.
#include <errno.h>
#include <limits.h>
#include <string.h>

#include "tools/sfx/sfx.h"
#include "tools/sfx/sfx_reader.h"
#include "tools/sfx/sfx_steps.h"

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
  SfxReader reader(&source, &pool);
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
