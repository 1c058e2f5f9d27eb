// The disk archive's trailer and checksum, shared by the disk-archive
// program and the packer.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/sfx.h"
#include "format/datafile_format.h"

namespace {

// CRC-32C (Castagnoli): the processor computes it directly where it can;
// slicing-by-8 tables elsewhere, built once.
constexpr uint32_t kCrcPoly = 0x82F63B78u;
// Row t holds what a byte adds to the sum once t more zero bytes have followed it; row 0 is the
// plain bytewise table.
uint32_t crcTable[8][256];
// Built by whichever thread sums first: the unpacking's checksum thread
// and its own reads may start together.
pthread_once_t crcOnce = PTHREAD_ONCE_INIT;

void BuildCrcTables() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? kCrcPoly ^ (c >> 1) : c >> 1;
    crcTable[0][i] = c;
  }
  // Each row is the one before it pushed through one more zero byte by way of row 0, so row 0 must
  // be complete before this loop runs.
  for (uint32_t i = 0; i < 256; ++i)
    for (int t = 1; t < 8; ++t)
      crcTable[t][i] = (crcTable[t - 1][i] >> 8) ^ crcTable[0][crcTable[t - 1][i] & 0xFF];
}

// Works on the raw register: the callers invert the sum before and after.
uint32_t CrcTables(uint32_t c, const unsigned char* p, size_t n) {
  pthread_once(&crcOnce, BuildCrcTables);
  while (n >= 8) {
    // The running sum is folded into the first four bytes. The first of the eight has seven bytes
    // after it and so takes row 7, the last takes row 0.
    uint32_t lo = c ^ ReadLE32(p);
    c = crcTable[7][lo & 0xFF] ^ crcTable[6][(lo >> 8) & 0xFF] ^ crcTable[5][(lo >> 16) & 0xFF] ^
        crcTable[4][lo >> 24] ^ crcTable[3][p[4]] ^ crcTable[2][p[5]] ^ crcTable[1][p[6]] ^ crcTable[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = crcTable[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// Compiled for SSE4.2 whatever the rest of the build targets, so it may be called only after
// HaveCrcHardware has said yes. It gives the same raw sum as CrcTables.
__attribute__((target("sse4.2"))) uint32_t CrcHardware(uint32_t c, const unsigned char* p, size_t n) {
  uint64_t c64 = c;
  while (n >= 8) {
    uint64_t v;
    // Copied because p need not be aligned for an eight-byte load.
    memcpy(&v, p, 8);
    c64 = __builtin_ia32_crc32di(c64, v);
    p += 8;
    n -= 8;
  }
  c = static_cast<uint32_t>(c64);
  while (n-- > 0) c = __builtin_ia32_crc32qi(c, *p++);
  return c;
}
// Asked once: 1 the processor has the instruction, 0 it has not, -1 not
// asked yet.
Atomic<int> crcHardware{-1};
bool HaveCrcHardware() {
  int have = crcHardware.load(__ATOMIC_RELAXED);
  // Threads that race here work out and store the same answer, so relaxed order is enough.
  if (have < 0) crcHardware.store(have = __builtin_cpu_supports("sse4.2") ? 1 : 0, __ATOMIC_RELAXED);
  return have == 1;
}
#endif

// Where the trailer's fields lie in it.
constexpr size_t kLengthAt = 0;
constexpr size_t kCrcAt = 8;
constexpr size_t kImageCrcAt = 12;
constexpr size_t kMagicAt = 16;
constexpr size_t kMagicSize = sizeof kSfxMagic - 1;
static_assert(kMagicAt + kMagicSize == kSfxTrailerSize);

}  // namespace

void SfxTrailerEncode(const SfxTrailer& trailer, unsigned char bytes[kSfxTrailerSize]) {
  WriteLE(bytes + kLengthAt, trailer.archiveLength, 8);
  WriteLE32(bytes + kCrcAt, trailer.crc);
  WriteLE32(bytes + kImageCrcAt, trailer.imageCrc);
  memcpy(bytes + kMagicAt, kSfxMagic, kMagicSize);
}

bool SfxTrailerDecode(const unsigned char bytes[kSfxTrailerSize], SfxTrailer* trailer) {
  // Without the magic, *trailer is left untouched.
  if (memcmp(bytes + kMagicAt, kSfxMagic, kMagicSize) != 0) return false;
  trailer->archiveLength = ReadLE(bytes + kLengthAt, 8);
  trailer->crc = ReadLE32(bytes + kCrcAt);
  trailer->imageCrc = ReadLE32(bytes + kImageCrcAt);
  return true;
}

// The inversions on entry and return cancel between calls, so data can be summed in pieces: start
// with 0 and pass each result as the next crc.
uint32_t SfxCrc32(uint32_t crc, const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  if (HaveCrcHardware()) return ~CrcHardware(~crc, p, n);
#endif
  return ~CrcTables(~crc, p, n);
}

uint32_t SfxCrc32Portable(uint32_t crc, const void* data, size_t n) {
  return ~CrcTables(~crc, static_cast<const unsigned char*>(data), n);
}

// Judges by the text alone and looks up nothing on disk. For path "a/b/l" the depth is 2:
// "../../x" stays inside, "../../../x" leads out, and "x/../y" climbs after a name.
SfxLinkWay SfxLinkJudge(const Text& path, const Text& target) {
  if (!target.empty() && target[0] == '/') return kSfxLinkAbsolute;
  // The link's directory lies as deep as the path has slashes.
  size_t depth = 0;
  for (char c : path) depth += c == '/';
  bool named = false;
  // The bound includes size(), so an empty target makes one pass over an empty component and comes
  // out as inside; SfxJudge refuses empty targets before it asks.
  for (size_t at = 0; at <= target.size();) {
    size_t end = target.find('/', at);
    if (end == Text::npos) end = target.size();
    const size_t n = end - at;
    if (n == 2 && memcmp(target.data() + at, "..", 2) == 0) {
      // A name may itself be a symbolic link, and ".." after it would then climb from wherever
      // that leads, so depth can no longer be counted. Tested before the depth, so this answer
      // wins once a name has been seen.
      if (named) return kSfxLinkClimbsLater;
      if (depth == 0) return kSfxLinkOut;
      --depth;
    } else if (n > 0 && !(n == 1 && target[at] == '.')) {
      named = true;
    }
    at = end + 1;
  }
  return kSfxLinkInside;
}

Text SfxLinkWayText(SfxLinkWay way, const char* tree) {
  switch (way) {
    case kSfxLinkAbsolute:
      return "symbolic link to an absolute path";
    case kSfxLinkOut:
      return Text("symbolic link leads out of ") + tree;
    case kSfxLinkClimbsLater:
      return "symbolic link climbs with '..' after a name";
    case kSfxLinkInside:
      break;
  }
  return "";
}

namespace {

// What stands at the end of a file.
enum TrailerFound : int {
  kTrailerFound,
  kTrailerNone,     // no trailer: a plain executable
  kTrailerUnsound,  // one that cannot be read or does not fit the file
};

constexpr const char* kNoArchive = "no archive attached";

// Fills *payload only when every check has passed; otherwise *error says why.
TrailerFound FindTrailer(int fd, uint64_t offset, uint64_t size, SfxPayload* payload, Text* error) {
  // Also keeps the subtractions of kSfxTrailerSize below from wrapping.
  if (size < kSfxTrailerSize) {
    *error = kNoArchive;
    return kTrailerNone;
  }
  unsigned char t[kSfxTrailerSize];
  if (pread(fd, t, sizeof t, static_cast<off_t>(offset + size - kSfxTrailerSize)) !=
      static_cast<ssize_t>(sizeof t)) {
    *error = Text("cannot read the trailer: ") + strerror(errno);
    return kTrailerUnsound;
  }
  SfxTrailer trailer;
  if (!SfxTrailerDecode(t, &trailer)) {
    *error = kNoArchive;
    return kTrailerNone;
  }
  uint64_t length = trailer.archiveLength;
  // Compared with what remains before the trailer, not by adding to length, since a huge stored
  // length could wrap the sum.
  if (length > size - kSfxTrailerSize) {
    *error = "the archive length in the trailer exceeds the file";
    return kTrailerUnsound;
  }
  payload->archiveLength = length;
  payload->crc = trailer.crc;
  payload->imageCrc = trailer.imageCrc;
  // The order is stub, archive, trailer. With 1000 bytes before the trailer and an archive of 300,
  // the stub is 700 long and the archive starts at offset + 700.
  payload->stubLength = size - kSfxTrailerSize - length;
  payload->start = offset + payload->stubLength;
  return kTrailerFound;
}

// The trailer of a whole open file.
TrailerFound FindFileTrailer(int fd, SfxPayload* payload, Text* error) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = Text("cannot examine the file: ") + strerror(errno);
    return kTrailerUnsound;
  }
  return FindTrailer(fd, 0, static_cast<uint64_t>(st.st_size), payload, error);
}

}  // namespace

// A missing trailer and an unsound one both give false here; only *error tells them apart.
bool SfxReadTrailerAt(int fd, uint64_t offset, uint64_t size, SfxPayload* payload, Text* error) {
  return FindTrailer(fd, offset, size, payload, error) == kTrailerFound;
}

bool SfxReadTrailer(int fd, SfxPayload* payload, Text* error) {
  return FindFileTrailer(fd, payload, error) == kTrailerFound;
}

// Unlike the readers above, takes a file without a trailer as a success: the whole file is then
// the stub.
bool SfxStubLength(int fd, uint64_t* length, Text* error) {
  SfxPayload p;
  Text why;
  TrailerFound found = FindFileTrailer(fd, &p, &why);
  if (found == kTrailerFound) {
    *length = p.stubLength;
    return true;
  }
  // An unsound trailer must not pass for none, or the archive's bytes would be counted as part of
  // the stub.
  if (found == kTrailerUnsound) {
    *error = why;
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = strerror(errno);
    return false;
  }
  *length = static_cast<uint64_t>(st.st_size);
  return true;
}
