// The disk archive's trailer and checksum, shared by the disk-archive
// program and the packer.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tools/sfx/sfx.h"

namespace {

// CRC-32C (Castagnoli): the processor computes it directly where it can;
// slicing-by-8 tables elsewhere, built once.
constexpr uint32_t kCrcPoly = 0x82F63B78u;
// Row 0 is the plain one-byte table. Row t holds the effect of a byte followed by t zero bytes,
// which lets eight input bytes be folded with eight lookups.
uint32_t crcTable[8][256];
bool crcReady = false;

void BuildCrcTables() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? kCrcPoly ^ (c >> 1) : c >> 1;
    crcTable[0][i] = c;
  }
  // Each row is the row before advanced by one more zero byte, so row 0 must be complete before
  // this loop starts.
  for (uint32_t i = 0; i < 256; ++i)
    for (int t = 1; t < 8; ++t)
      crcTable[t][i] = (crcTable[t - 1][i] >> 8) ^ crcTable[0][crcTable[t - 1][i] & 0xFF];
  crcReady = true;
}

// Works on the raw register: the inversion before and after belongs to the callers, as it does for
// CrcHardware.
uint32_t CrcTables(uint32_t c, const unsigned char* p, std::size_t n) {
  if (!crcReady) BuildCrcTables();
  while (n >= 8) {
    // The register is folded into the first four bytes only. They are assembled byte by byte, so
    // the result does not depend on the host's byte order.
    uint32_t lo = c ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                       static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    // The first byte still has seven bytes behind it in the block and so uses row 7; the last has
    // none and uses row 0.
    c = crcTable[7][lo & 0xFF] ^ crcTable[6][(lo >> 8) & 0xFF] ^ crcTable[5][(lo >> 16) & 0xFF] ^
        crcTable[4][lo >> 24] ^ crcTable[3][p[4]] ^ crcTable[2][p[5]] ^ crcTable[1][p[6]] ^ crcTable[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = crcTable[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// Compiled with SSE4.2 instructions whatever the rest of the build targets, so it may be called
// only once HaveCrcHardware has returned true.
__attribute__((target("sse4.2"))) uint32_t CrcHardware(uint32_t c, const unsigned char* p, std::size_t n) {
  uint64_t c64 = c;
  while (n >= 8) {
    uint64_t v;
    // Copied because p need not be aligned for a 64-bit load.
    std::memcpy(&v, p, 8);
    c64 = __builtin_ia32_crc32di(c64, v);
    p += 8;
    n -= 8;
  }
  c = static_cast<uint32_t>(c64);
  while (n-- > 0) c = __builtin_ia32_crc32qi(c, *p++);
  return c;
}
bool HaveCrcHardware() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#endif

// Reads n bytes, lowest first, with n at most 8: the bytes 34 12 (hex) give 0x12 and then 0x1234.
uint64_t GetLE(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// Start with crc 0 and pass each result back in to sum data in pieces: undoing the inversion on
// entry makes the pieces give the same value as one call over the whole. With n 0, crc comes back
// unchanged.
uint32_t SfxCrc32(uint32_t crc, const void* data, std::size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  if (HaveCrcHardware()) return ~CrcHardware(~crc, p, n);
#endif
  return ~CrcTables(~crc, p, n);
}

uint32_t SfxCrc32Portable(uint32_t crc, const void* data, std::size_t n) {
  return ~CrcTables(~crc, static_cast<const unsigned char*>(data), n);
}

// Judges by text alone, without touching the disk. For path "a/b/l" the depth is 2: "../../x"
// stays inside, "../../../x" leads out, and "x/.." climbs later.
SfxLinkWay SfxLinkJudge(const std::string& path, const std::string& target) {
  if (!target.empty() && target[0] == '/') return kSfxLinkAbsolute;
  // The link's directory lies as deep as the path has slashes.
  std::size_t depth = 0;
  for (char c : path) depth += c == '/';
  bool named = false;
  for (std::size_t at = 0; at <= target.size();) {
    std::size_t end = target.find('/', at);
    if (end == std::string::npos) end = target.size();
    const std::size_t n = end - at;
    if (n == 2 && target.compare(at, 2, "..") == 0) {
      // The name passed may itself be a link to somewhere else, so counting depth could no longer
      // tell where this ".." leads.
      if (named) return kSfxLinkClimbsLater;
      if (depth == 0) return kSfxLinkOut;
      --depth;
    } else if (n > 0 && !(n == 1 && target[at] == '.')) {
      // Empty components and "." move nowhere, so they neither change the depth nor forbid a later
      // "..".
      named = true;
    }
    at = end + 1;
  }
  return kSfxLinkInside;
}

std::string SfxLinkWayText(SfxLinkWay way, const char* tree) {
  switch (way) {
    case kSfxLinkAbsolute:
      return "symbolic link to an absolute path";
    case kSfxLinkOut:
      return std::string("symbolic link leads out of ") + tree;
    case kSfxLinkClimbsLater:
      return "symbolic link climbs with '..' after a name";
    case kSfxLinkInside:
      break;
  }
  return "";
}

// The range is laid out as stub, archive, trailer. With 900 bytes before the trailer and a stored
// length of 600, the stub is 300 bytes and the archive starts at offset + 300. The payload is
// filled in only on success.
bool SfxReadTrailerAt(int fd, uint64_t offset, uint64_t size, SfxPayload* payload, std::string* error) {
  if (size < kSfxTrailerSize) {
    *error = "no archive attached";
    return false;
  }
  unsigned char t[kSfxTrailerSize];
  if (pread(fd, t, sizeof t, static_cast<off_t>(offset + size - kSfxTrailerSize)) !=
      static_cast<ssize_t>(sizeof t)) {
    *error = std::string("cannot read the trailer: ") + std::strerror(errno);
    return false;
  }
  if (std::memcmp(t + 16, kSfxMagic, 8) != 0) {
    *error = "no archive attached";
    return false;
  }
  uint64_t length = GetLE(t, 8);
  // Compared by subtraction, which the size test above keeps from wrapping; adding to an arbitrary
  // 64-bit length could overflow. It also keeps stubLength from wrapping below.
  if (length > size - kSfxTrailerSize) {
    *error = "the archive length in the trailer exceeds the file";
    return false;
  }
  payload->archiveLength = length;
  payload->crc = static_cast<uint32_t>(GetLE(t + 8, 4));
  payload->imageCrc = static_cast<uint32_t>(GetLE(t + 12, 4));
  payload->stubLength = size - kSfxTrailerSize - length;
  payload->start = offset + payload->stubLength;
  return true;
}

bool SfxReadTrailer(int fd, SfxPayload* payload, std::string* error) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = std::string("cannot examine the file: ") + std::strerror(errno);
    return false;
  }
  return SfxReadTrailerAt(fd, 0, static_cast<uint64_t>(st.st_size), payload, error);
}

// A file without an archive is all stub, so its full size is the answer; other trailer failures
// are passed on.
bool SfxStubLength(int fd, uint64_t* length, std::string* error) {
  SfxPayload p;
  std::string why;
  if (SfxReadTrailer(fd, &p, &why)) {
    *length = p.stubLength;
    return true;
  }
  // Told apart by the message text, which must stay identical to the one SfxReadTrailerAt sets for
  // a short file and for a missing magic.
  if (why != "no archive attached") {
    *error = why;
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  *length = static_cast<uint64_t>(st.st_size);
  return true;
}
