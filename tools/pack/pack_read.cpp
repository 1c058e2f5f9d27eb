// Reading what the packer wrote: a distribution program checked as the
// program checks its own data file at start, and the disk archives it
// carries, read whole.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/hostio/hostio.h"
#include "tools/pack/pack.h"
#include "tools/sfx/sfx.h"

namespace {

constexpr std::size_t kReadBlock = 1 << 20;

// What exactly is wrong, for the message.
std::string FaultDetail(const DataFileFault& f) {
  const std::string k = std::to_string(f.disk);
  switch (f.kind) {
    case kDataFileNoTrailer:
      return "no \"EX01\" before the last four bytes";
    case kDataFileBlockLength:
      return "block length " + std::to_string(f.blockLength) + " does not fit a file of " +
             std::to_string(f.fileLength) + " bytes";
    case kDataFileLeading:
      return "the leading signature differs from the trailer";
    case kDataFileHeaderUnread:
      return "the header cannot be read";
    case kDataFileShortForRecord:
      return "the block is too short for disk record " + k;
    case kDataFileRecordUnread:
      return "disk record " + k + " cannot be read";
    case kDataFileDiskId:
      return "record " + k + " carries disk number " + std::to_string(f.diskNumber);
    case kDataFileBadName:
      return "record " + k + ": fileName \"" + f.record.fileName + "\", subdirectory \"" +
             f.record.subdirectory + "\"";
    case kDataFileShortForFiles:
      return "the embedded files need " + std::to_string(f.needed) + " bytes; the block holds " +
             std::to_string(f.blockLength);
    case kDataFileNoMemory:
    case kDataFileOk:
      break;
  }
  return "";
}

// The archive stream read in blocks, its checksum counted on the way.
struct Stream {
  int fd;
  uint64_t start;
  uint64_t length;
  uint64_t pos = 0;
  uint32_t crc = 0;
  std::vector<char> buffer = std::vector<char>(kReadBlock);
  bool readFault = false;
};

la_ssize_t StreamRead(struct archive* a, void* client, const void** block) {
  Stream* s = static_cast<Stream*>(client);
  std::size_t n = std::size_t(std::min<uint64_t>(s->buffer.size(), s->length - s->pos));
  if (n == 0) return 0;
  if (!IoReadAt(s->fd, s->buffer.data(), n, s->start + s->pos)) {
    s->readFault = true;
    if (a) archive_set_error(a, errno ? errno : EIO, "cannot read the archive");
    return -1;
  }
  s->crc = SfxCrc32(s->crc, s->buffer.data(), n);
  s->pos += n;
  *block = s->buffer.data();
  return la_ssize_t(n);
}

// The rest of the stream that the parser did not need, for the checksum.
bool FinishChecksum(Stream* s) {
  const void* block;
  while (s->pos < s->length)
    if (StreamRead(nullptr, s, &block) < 0) return false;
  return true;
}

char TypeOf(mode_t type) {
  if (type == AE_IFREG) return 'f';
  if (type == AE_IFDIR) return 'd';
  if (type == AE_IFLNK) return 'l';
  return '?';
}

}  // namespace

int PackOpen(const std::string& path, Package* p, std::string* fault) {
  p->path = path;
  p->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (p->fd < 0 || fstat(p->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *fault = path + ": cannot open: " + (p->fd < 0 ? std::strerror(errno) : "not a regular file");
    return kPackFault;
  }
  DataFileImage image;
  DataFileFault f;
  if (!DataFileCheck(p->fd, &image, &f)) {
    const DataFileFaultText& info = DataFileFaultInfo(f.kind);
    *fault = path + ": " + kNotValid + " " + info.words + " (" + FaultDetail(f) + ")";
    return info.exitCode;
  }
  p->fileLength = image.fileLength;
  p->imageLength = image.blockStart;
  p->blockLength = image.blockLength;
  p->header = image.header;
  p->records.assign(image.records, image.records + image.header.diskCount);
  p->blockNeeded = BlockNeeded(p->records.size(), image.payload);
  uint64_t at = DataFileFirstFile(&image);
  for (const DiskRecord& r : p->records) {
    p->offsets.push_back(at);
    at += DiskFileSize(&r);
  }
  DataFileRelease(&image);
  return kPackOk;
}

void PackClose(Package* p) {
  if (p->fd >= 0) close(p->fd);
  p->fd = -1;
}

bool PackIsDiskArchive(int fd, uint64_t offset, uint64_t length) {
  char magic[8];
  return length >= kSfxTrailerSize && IoReadAt(fd, magic, sizeof magic, offset + length - sizeof magic) &&
         std::memcmp(magic, kSfxMagic, sizeof magic) == 0;
}

bool PackReadArchive(int fd, uint64_t offset, uint64_t length,
                     const std::function<void(const ArchiveEntry&)>& onEntry, std::string* error) {
  SfxPayload payload;
  if (!SfxReadTrailerAt(fd, offset, length, &payload, error)) return false;
  Stream s{fd, payload.start, payload.archiveLength};
  struct archive* a = archive_read_new();
  archive_read_support_filter_zstd(a);
  archive_read_support_format_tar(a);
  std::string damage;
  if (archive_read_open(a, &s, nullptr, StreamRead, nullptr) != ARCHIVE_OK)
    damage = archive_error_string(a) ? archive_error_string(a) : "unreadable stream";
  while (damage.empty()) {
    struct archive_entry* e;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      damage = archive_error_string(a);
      break;
    }
    ArchiveEntry entry;
    entry.path = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    entry.type = TypeOf(archive_entry_filetype(e));
    entry.size = uint64_t(archive_entry_size(e));
    entry.mode = unsigned(archive_entry_perm(e));
    entry.link = archive_entry_symlink(e) ? archive_entry_symlink(e) : "";
    entry.hardLink = archive_entry_hardlink(e) != nullptr;
    if (entry.hardLink) entry.link = archive_entry_hardlink(e);
    // Every byte of the data is decompressed, so damage anywhere is found.
    if (archive_read_data_skip(a) < ARCHIVE_WARN) {
      damage = entry.path + ": " + archive_error_string(a);
      break;
    }
    if (onEntry) onEntry(entry);
  }
  archive_read_free(a);
  bool whole = !s.readFault && FinishChecksum(&s);
  if (!whole) {
    *error = std::string("cannot read the archive: ") + std::strerror(errno ? errno : EIO);
    return false;
  }
  if (s.crc != payload.crc) {
    *error = "damaged archive: checksum mismatch";
    return false;
  }
  if (!SfxImageSound(fd, offset, payload, error)) return false;
  if (!damage.empty()) {
    *error = "damaged archive: " + damage;
    return false;
  }
  return true;
}
