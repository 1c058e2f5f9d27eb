// Reading what the packer wrote: a distribution program checked as the
// program checks its own data file at start, or a disk archive on its own.
// The disk archives' streams are read by the disk-archive program's own
// reader (SfxScan), nowhere here.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/hostio.h"
#include "tools/pack/pack.h"
#include "tools/pack/pack_sfx.h"

namespace {

// A record's name field as it may reach a terminal.
template <std::size_t N>
std::string Shown(const char (&field)[N]) {
  return SfxPrintableText(std::string(field, strnlen(field, N)));
}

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
      return "record " + k + ": fileName \"" + Shown(f.record.fileName) + "\", subdirectory \"" +
             Shown(f.record.subdirectory) + "\"";
    case kDataFileShortForFiles:
      return "the embedded files need " + std::to_string(f.needed) + " bytes; the block holds " +
             std::to_string(f.blockLength);
    case kDataFileNoMemory:
    case kDataFileOk:
      break;
  }
  return "";
}

}  // namespace

int PackOpen(const std::string& path, Package* p, std::string* fault) {
  p->path = path;
  // Non-blocking: a FIFO named as the package is refused, not waited on.
  p->fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  const std::string shown = SfxPrintable(path);
  if (p->fd < 0 || fstat(p->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *fault = shown + ": cannot open: " + (p->fd < 0 ? std::strerror(errno) : "not a regular file");
    return kPackFault;
  }
  p->fileLength = uint64_t(st.st_size);
  if (PackIsDiskArchive(p->fd, 0, p->fileLength)) {
    p->diskArchive = true;
    return kPackOk;
  }
  DataFileImage image;
  DataFileFault f;
  if (!DataFileCheck(p->fd, &image, &f)) {
    const DataFileFaultText& info = DataFileFaultInfo(f.kind);
    *fault = shown + ": " + kNotValid + " " + info.words + " (" + FaultDetail(f) + ")";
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
  uint8_t header[kHeaderSize];
  p->sealed = IoReadAt(p->fd, header, sizeof header, p->imageLength + kHeaderOffset) &&
              DataFileSealRead(header, &p->seal);
  return kPackOk;
}

int PackVerifySeal(const Package& p, std::string* fault) {
  // An old package's reserved bytes are not read through when they cannot
  // be checksums.
  if (!p.sealed && p.seal.image == 0) return kPackOk;
  PackageSeal now;
  if (!PackageSealCompute(p.fd, p.imageLength, &now)) {
    *fault = IoErrnoText(SfxPrintable(p.path));
    return kPackFault;
  }
  std::string part;
  if (!p.sealed) {
    // Without the magic nothing is recorded, unless the image's checksum
    // stands where it would be recorded: then the magic itself was changed.
    if (now.image != p.seal.image) return kPackOk;
    part = "the mark of the recorded checksums";
  } else if (now.header != p.seal.header) {
    part = "the header";  // which holds the others' checksums: it comes first
  } else if (now.image != p.seal.image) {
    part = "the program image";
  }
  for (std::size_t k = 0; p.sealed && part.empty() && k < p.records.size(); ++k) {
    if (now.record[k] != p.seal.record[k])
      part = "disk record " + std::to_string(k + 1);
    else if (now.file[k] != p.seal.file[k])
      part = "disk " + std::to_string(k + 1) + "'s embedded file";
  }
  if (part.empty()) return kPackOk;
  *fault = SfxPrintable(p.path) + ": damaged package: " + part + " differs from what the packer recorded";
  return kPackDamaged;
}

void PackClose(Package* p) {
  if (p->fd >= 0) close(p->fd);
  p->fd = -1;
}

bool PackIsDiskArchive(int fd, uint64_t offset, uint64_t length) {
  unsigned char bytes[kSfxTrailerSize];
  SfxTrailer trailer;
  return length >= kSfxTrailerSize && IoReadAt(fd, bytes, sizeof bytes, offset + length - sizeof bytes) &&
         SfxTrailerDecode(bytes, &trailer);
}
