// Writing disk archives and reading their trailer.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/sfx/sfx.h"

namespace {

// Size in bytes, 1 MiB, of the buffers for the stub copy and for reading the files of the tree.
constexpr std::size_t kIoBlock = 1 << 20;

// CRC-32C (Castagnoli): the processor computes it directly where it can;
// slicing-by-8 tables elsewhere, built once.
constexpr uint32_t kCrcPoly = 0x82F63B78u;
// Entry [t][i] is what byte i contributes when t more bytes follow it in the same group of eight;
// [0] is the ordinary one-byte table.
uint32_t crcTable[8][256];
bool crcReady = false;

void BuildCrcTables() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // The polynomial is in reflected form, so bits leave at the low end: eight shifts, each
    // folding the polynomial in when a 1 drops out.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? kCrcPoly ^ (c >> 1) : c >> 1;
    crcTable[0][i] = c;
  }
  // Each table extends the one before by one zero byte, so table 0 must be complete before this
  // loop starts.
  for (uint32_t i = 0; i < 256; ++i)
    for (int t = 1; t < 8; ++t)
      crcTable[t][i] = (crcTable[t - 1][i] >> 8) ^ crcTable[0][crcTable[t - 1][i] & 0xFF];
  crcReady = true;
}

// Works on the raw register: the inversion before and after belongs to the callers, as it does for
// CrcHardware, so either can stand in for the other.
uint32_t CrcTables(uint32_t c, const unsigned char* p, std::size_t n) {
  if (!crcReady) BuildCrcTables();
  while (n >= 8) {
    // Only the first four bytes mix with the running value, since it is 32 bits wide. They are
    // assembled by shifts, so neither the host's byte order nor the alignment of p matters.
    uint32_t lo = c ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                       static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    // The first byte has seven behind it and so uses table 7; the last, p[7], uses table 0.
    c = crcTable[7][lo & 0xFF] ^ crcTable[6][(lo >> 8) & 0xFF] ^ crcTable[5][(lo >> 16) & 0xFF] ^
        crcTable[4][lo >> 24] ^ crcTable[3][p[4]] ^ crcTable[2][p[5]] ^ crcTable[1][p[6]] ^ crcTable[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = crcTable[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// The target attribute lets this one function use SSE4.2 while the rest is built for any x86-64.
// Call it only after HaveCrcHardware says yes; elsewhere the instruction would be illegal.
__attribute__((target("sse4.2"))) uint32_t CrcHardware(uint32_t c, const unsigned char* p, std::size_t n) {
  uint64_t c64 = c;
  while (n >= 8) {
    uint64_t v;
    // memcpy because p may have any alignment.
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

// Stores the low n bytes of v, lowest first: 0x1234 with n = 4 becomes 34 12 00 00. GetLE reverses
// it by starting from the highest byte.
void PutLE(unsigned char* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t GetLE(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A write may take fewer bytes than asked or be interrupted by a signal, so it goes on until all n
// are out. On false, errno still holds the reason and part of the data may already be written.
bool WriteAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// State of one archive being written: where it goes and what it has seen.
struct Sink {
  int fd;
  uint64_t length;
  // Running checksum of the bytes as they reach the file, that is after compression; length counts
  // the same bytes. Both end up in the trailer.
  uint32_t crc;
  int savedErrno;
};

// libarchive's output callback. Checksum and length advance only once the whole block is written;
// returning the full length tells libarchive nothing is left over, and -1 makes its call fail.
la_ssize_t SinkWrite(struct archive*, void* client, const void* buffer, size_t length) {
  Sink* s = static_cast<Sink*>(client);
  if (!WriteAll(s->fd, buffer, length)) {
    s->savedErrno = errno;
    return -1;
  }
  s->crc = SfxCrc32(s->crc, buffer, length);
  s->length += length;
  return static_cast<la_ssize_t>(length);
}

struct Walker {
  struct archive* a;
  std::string root;
  // Device and inode of the output file, by which AddTree recognises it under whatever name it
  // has.
  dev_t skipDev;
  ino_t skipIno;
  // One read buffer for the whole walk. Sharing it is sound because a file's data is finished
  // before the next entry begins.
  std::vector<char> buffer;
  std::string* error;
};

bool AddTree(Walker* w, const std::string& relative);

// Writes one entry, and for a directory everything below it. st comes from lstat, so a symbolic
// link arrives here as a link and is stored as one.
bool AddEntry(Walker* w, const std::string& relative, const struct stat& st) {
  std::string host = w->root + "/" + relative;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
    if (n < 0) {
      *w->error = ErrnoText(host);
      return false;
    }
    // readlink adds no terminator; it was given one byte less than the array, so n is at most 4095
    // and this index fits.
    target[n] = '\0';
    if (!SfxLinkTargetSafe(target)) {
      *w->error = host + ": symbolic link leads out of the tree (" + target + ")";
      return false;
    }
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, relative.c_str());
    archive_entry_set_filetype(e, AE_IFLNK);
    archive_entry_set_perm(e, 0777);
    archive_entry_set_symlink(e, target);
    archive_entry_set_mtime(e, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    int r = archive_write_header(w->a, e);
    archive_entry_free(e);
    // libarchive's codes fall with severity: ARCHIVE_WARN still wrote the header, anything below
    // it did not.
    if (r < ARCHIVE_WARN) {
      *w->error = host + ": " + archive_error_string(w->a);
      return false;
    }
    return true;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    *w->error = host + ": not a regular file, directory or symbolic link";
    return false;
  }
  // Stays -1 for a directory, which has no data to read and nothing to close. A file is opened
  // before its header is written, so an unreadable one fails without leaving an entry.
  int fd = -1;
  if (S_ISREG(st.st_mode)) {
    fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *w->error = ErrnoText(host);
      return false;
    }
  }
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, relative.c_str());
  archive_entry_set_filetype(e, S_ISDIR(st.st_mode) ? AE_IFDIR : AE_IFREG);
  // Keeps only the nine permission bits: 04755 is stored as 0755.
  archive_entry_set_perm(e, st.st_mode & 0777);
  // The tar header states the size ahead of the data, so the read loop below delivers exactly this
  // many bytes; what is appended to the file meanwhile is not stored.
  archive_entry_set_size(e, S_ISREG(st.st_mode) ? st.st_size : 0);
  archive_entry_set_mtime(e, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  int r = archive_write_header(w->a, e);
  archive_entry_free(e);
  bool ok = r >= ARCHIVE_WARN;
  if (!ok) *w->error = host + ": " + archive_error_string(w->a);
  int64_t left = S_ISREG(st.st_mode) ? st.st_size : 0;
  while (ok && left > 0) {
    ssize_t n = read(fd, w->buffer.data(), std::min<int64_t>(left, static_cast<int64_t>(w->buffer.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A file that shrinks while it is packed would leave a short entry.
      *w->error = n < 0 ? ErrnoText(host) : host + ": file changed while it was read";
      ok = false;
      break;
    }
    if (archive_write_data(w->a, w->buffer.data(), static_cast<size_t>(n)) < 0) {
      *w->error = host + ": " + archive_error_string(w->a);
      ok = false;
    }
    left -= n;
  }
  if (fd >= 0) close(fd);
  // The directory's own header is already written, so it precedes its contents in the stream.
  if (ok && S_ISDIR(st.st_mode)) return AddTree(w, relative);
  return ok;
}

// Adds the contents of one directory; "" is the root, which gets no entry of its own. It and
// AddEntry call each other to descend, and the first failure ends the whole walk with its message
// in *error.
bool AddTree(Walker* w, const std::string& relative) {
  std::string host = relative.empty() ? w->root : w->root + "/" + relative;
  DIR* d = opendir(host.c_str());
  if (!d) {
    *w->error = ErrnoText(host);
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* de = readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  // Closed before descending, so a deep tree does not hold one open directory per level.
  closedir(d);
  // A fixed order makes the same tree give the same archive.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    if (lstat((w->root + "/" + rel).c_str(), &st) != 0) {
      *w->error = ErrnoText(w->root + "/" + rel);
      return false;
    }
    if (st.st_dev == w->skipDev && st.st_ino == w->skipIno) continue;  // the output itself
    if (!AddEntry(w, rel, st)) return false;
  }
  return true;
}

}  // namespace

// Inverting on entry undoes the inversion on exit, so the result for one block can be passed in as
// crc for the next and gives the checksum of both together. With n = 0 crc comes back unchanged.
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

// Takes a relative target with no ".." component at all: "a/b" and "a..b" pass, while "../a",
// "a/../b", "/a" and an empty target are refused.
bool SfxLinkTargetSafe(const char* target) {
  if (target[0] == '\0' || target[0] == '/') return false;
  const char* p = target;
  while (*p) {
    const char* end = std::strchr(p, '/');
    std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') return false;
    if (!end) break;
    p = end + 1;
  }
  return true;
}

bool SfxReadTrailerAt(int fd, uint64_t offset, uint64_t size, SfxPayload* payload, std::string* error) {
  // Also keeps the subtraction in the offset below from wrapping around.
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
  // With this bound stubLength cannot wrap. For example, size 1000 and length 300 leave 1000 - 24
  // - 300 = 676 bytes of program, and the archive starts at offset + 676.
  if (length > size - kSfxTrailerSize) {
    *error = "the archive length in the trailer exceeds the file";
    return false;
  }
  payload->archiveLength = length;
  payload->crc = static_cast<uint32_t>(GetLE(t + 8, 4));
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

bool SfxStubLength(int fd, uint64_t* length, std::string* error) {
  SfxPayload p;
  std::string why;
  if (SfxReadTrailer(fd, &p, &why)) {
    *length = p.stubLength;
    return true;
  }
  // Tells a plain executable from a bad trailer by the message text, so this string must stay
  // equal to the two in SfxReadTrailerAt. A plain executable counts as program from end to end.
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

// Writes program image, compressed tar and trailer one after another at outFd's current position.
// The directory and the stub are checked before the first byte goes out; a later failure leaves a
// partial file for the caller to discard.
bool SfxWriteArchive(int outFd, const std::string& stubPath, const std::string& dir, int level,
                     std::string* error) {
  struct stat dst;
  if (stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) {
    *error = dir + ": not a directory";
    return false;
  }
  int stub = open(stubPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (stub < 0) {
    *error = ErrnoText(stubPath);
    return false;
  }
  uint64_t stubLength = 0;
  std::string why;
  // A stub that already carries an archive contributes only its program part, so archives do not
  // pile up.
  if (!SfxStubLength(stub, &stubLength, &why)) {
    *error = stubPath + ": " + why;
    close(stub);
    return false;
  }
  std::vector<char> buffer(kIoBlock);
  uint64_t copied = 0;
  while (copied < stubLength) {
    ssize_t n = pread(stub, buffer.data(), std::min<uint64_t>(buffer.size(), stubLength - copied),
                      static_cast<off_t>(copied));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !WriteAll(outFd, buffer.data(), static_cast<std::size_t>(n))) {
      *error = n <= 0 ? stubPath + ": cannot read the program image" : ErrnoText("write");
      close(stub);
      return false;
    }
    copied += static_cast<uint64_t>(n);
  }
  close(stub);

  struct stat ost;
  fstat(outFd, &ost);
  Sink sink{outFd, 0, 0, 0};
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  bool ok = archive_write_add_filter_zstd(a) == ARCHIVE_OK;
  char option[32];
  std::snprintf(option, sizeof option, "%d", level);
  if (ok && archive_write_set_filter_option(a, "zstd", "compression-level", option) != ARCHIVE_OK) {
    *error = std::string("compression level ") + option + ": " + archive_error_string(a);
    archive_write_free(a);
    return false;
  }
  // Turns off the padding of the last block, so the stream ends with its last compressed byte.
  archive_write_set_bytes_in_last_block(a, 1);
  ok = ok && archive_write_open2(a, &sink, nullptr, SinkWrite, nullptr, nullptr) == ARCHIVE_OK;
  if (!ok) {
    *error = std::string("cannot start the archive: ") + archive_error_string(a);
    archive_write_free(a);
    return false;
  }
  Walker w{a, dir, ost.st_dev, ost.st_ino, std::vector<char>(kIoBlock), error};
  ok = AddTree(&w, "");
  // Closing flushes what the compressor still holds through SinkWrite, so sink.length and sink.crc
  // are final only after this. An error from the walk is kept over one from closing.
  if (archive_write_close(a) != ARCHIVE_OK && ok) {
    *error = std::string("cannot finish the archive: ") + archive_error_string(a);
    ok = false;
  }
  archive_write_free(a);
  if (!ok) return false;

  // Bytes 12 to 15 stay zero, which the trailer's layout defines as no image checksum recorded.
  unsigned char t[kSfxTrailerSize] = {};
  PutLE(t, sink.length, 8);
  PutLE(t + 8, sink.crc, 4);
  std::memcpy(t + 16, kSfxMagic, 8);
  if (!WriteAll(outFd, t, sizeof t)) {
    *error = ErrnoText("write");
    return false;
  }
  return true;
}

// Builds the file under a temporary name beside outPath and renames it at the end. Being in the
// same directory, the rename replaces outPath in one step, and a failure before it leaves an
// existing outPath as it was.
bool SfxCreateFile(const std::string& stubPath, const std::string& dir, const std::string& outPath, int level,
                   std::string* error) {
  std::string temp = outPath + ".XXXXXX";
  // mkstemp writes the chosen name over the X's, so it needs a writable, terminated copy.
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    *error = ErrnoText(outPath);
    return false;
  }
  bool ok = SfxWriteArchive(fd, stubPath, dir, level, error);
  // mkstemp creates the file for its owner alone; the result must be executable.
  if (ok && fchmod(fd, 0755) != 0) {
    *error = ErrnoText(outPath);
    ok = false;
  }
  // Some file systems report a failed write only at close, so its result counts before the rename.
  if (close(fd) != 0 && ok) {
    *error = ErrnoText(outPath);
    ok = false;
  }
  if (ok && rename(name.data(), outPath.c_str()) != 0) {
    *error = ErrnoText(outPath);
    ok = false;
  }
  if (!ok) unlink(name.data());
  return ok;
}
