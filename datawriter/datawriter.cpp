// Writer of data files and distribution programs.
#include "datawriter/datawriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/sfx.h"
#include "format/datafile_format.h"
#include "platform/hostio.h"

namespace {

// Builds the data block and writes it behind an executable image in one forward pass, then goes
// back to rewrite the block's head. StreamBegin writes the image and a provisional head, each disk
// follows through StreamCopyDisk or a caller's write reported to StreamDiskWritten, and StreamEnd
// adds the tail and the final head. StreamedProgram carries the end offset, lengths and checksums
// between these calls, so they must run in that order. WriteDistributionImage checks the package
// and drives them over a temporary file, while PackageSealCompute derives the checksums from a
// file already stored.
struct TextField {
  const char* name;
  const std::string* value;
  std::size_t width;
};

// Copies text into a field and fills the bytes behind its NUL.
template <std::size_t N>
void PutText(char (&field)[N], const std::string& text, uint8_t fill) {
  // Filling comes first, so the NUL replaces one fill byte: "AB" in an 8-byte field with fill 0xFF
  // gives A, B, NUL and five 0xFF. Text of N bytes or more is cut and gets no NUL; CheckPackage
  // refuses such text beforehand.
  std::memset(field, fill, N);
  std::size_t n = text.size() < N ? text.size() : N;
  std::memcpy(field, text.data(), n);
  if (n < N) field[n] = '\0';
}

void Append(std::string* out, const void* bytes, std::size_t n) {
  out->append(static_cast<const char*>(bytes), n);
}

void AppendSignature(std::string* out, const std::string& signature) {
  // A shorter signature is padded with zeros and a longer one cut, so the offsets behind it do not
  // shift.
  char sig[kSignatureSize] = {0, 0, 0, 0};
  std::memcpy(sig, signature.data(), signature.size() < kSignatureSize ? signature.size() : kSignatureSize);
  Append(out, sig, kSignatureSize);
}

}  // namespace

std::string CheckPackage(const PackageInput& pkg, bool allowEmptyDisks) {
  const TextField fields[] = {
      {"baseName", &pkg.baseName, sizeof DataFileHeader::baseName},
      {"version", &pkg.version, sizeof DataFileHeader::version},
      {"shortDescription", &pkg.shortDescription, sizeof DataFileHeader::shortDescription},
      {"longDescription", &pkg.longDescription, sizeof DataFileHeader::longDescription},
      {"language", &pkg.language, sizeof DataFileHeader::language},
      {"installerName", &pkg.installerName, sizeof DataFileHeader::installerName},
      {"readmeName", &pkg.readmeName, sizeof DataFileHeader::readmeName},
      {"defaultDestination", &pkg.defaultDestination, sizeof DataFileHeader::defaultDestination},
  };
  for (const TextField& f : fields) {
    // The terminator needs a byte of its own: a field 9 wide takes at most 8 characters.
    if (f.value->size() >= f.width) {
      return std::string(f.name) + " is longer than " + std::to_string(f.width - 1) + " characters";
    }
    if (f.value->find('\0') != std::string::npos) return std::string(f.name) + " holds a NUL character";
  }
  if (pkg.disks.size() > std::size_t(kMaxDisks)) {
    return "more than " + std::to_string(kMaxDisks) + " disks";
  }
  if (pkg.disks.empty() && !allowEmptyDisks) return "no disks";

  // Summed in 64 bits, so disks that each fit in 32 bits cannot wrap the total before it is
  // compared below.
  uint64_t block = kSignatureSize + kHeaderSize + kRecordSize * pkg.disks.size() + kTrailerSize;
  for (std::size_t i = 0; i < pkg.disks.size(); ++i) {
    const DiskInput& d = pkg.disks[i];
    std::string disk = "disk " + std::to_string(i + 1) + ": ";
    if (d.fileName.size() >= sizeof DiskRecord::fileName || d.fileName.find('\0') != std::string::npos ||
        !DATPlainFileName(d.fileName.c_str())) {
      return disk + "fileName \"" + d.fileName + "\" is not a plain file name";
    }
    if (d.subdirectory.size() >= sizeof DiskRecord::subdirectory ||
        d.subdirectory.find('\0') != std::string::npos || !DATSafeSubdirectory(d.subdirectory.c_str())) {
      return disk + "subdirectory \"" + d.subdirectory + "\" is not allowed";
    }
    // The low four bits must equal the disk's position, the upper four are free. For disk 3, 3 and
    // 19 (0x13) pass, while 20 (0x14) is refused because its low bits give 4. The value -1 passes,
    // and DataBlockHead then stores the position.
    if (d.diskFlags != -1 && (d.diskFlags < 0 || d.diskFlags > 255 || (d.diskFlags & 15) != int(i + 1))) {
      return disk + "diskFlags " + std::to_string(d.diskFlags) + " does not carry disk number " +
             std::to_string(i + 1);
    }
    if (DiskSize(d) > UINT32_MAX) return disk + "file is larger than 4 GiB";
    block += DiskSize(d);
  }
  if (block > UINT32_MAX) return "the data file is larger than 4 GiB";
  return "";
}

std::string DataBlockHead(const PackageInput& pkg) {
  DataFileHeader header;
  // Gives every byte that no assignment below reaches a defined value, so the same package yields
  // the same block.
  std::memset(&header, pkg.fillByte, sizeof header);
  PutText(header.baseName, pkg.baseName, pkg.fillByte);
  PutText(header.version, pkg.version, pkg.fillByte);
  PutText(header.shortDescription, pkg.shortDescription, pkg.fillByte);
  PutText(header.longDescription, pkg.longDescription, pkg.fillByte);
  PutText(header.language, pkg.language, pkg.fillByte);
  PutText(header.installerName, pkg.installerName, pkg.fillByte);
  PutText(header.readmeName, pkg.readmeName, pkg.fillByte);
  PutText(header.defaultDestination, pkg.defaultDestination, pkg.fillByte);
  // An override changes only the stored count; the loop below still writes one record for each
  // entry in pkg.disks.
  header.diskCount = uint8_t(pkg.diskCountOverride >= 0 ? pkg.diskCountOverride : int(pkg.disks.size()));
  header.optionFlags = pkg.optionFlags;

  std::string block;
  AppendSignature(&block, pkg.leadingSignature);
  Append(&block, &header, sizeof header);
  for (std::size_t i = 0; i < pkg.disks.size(); ++i) {
    const DiskInput& d = pkg.disks[i];
    DiskRecord record;
    std::memset(&record, pkg.fillByte, sizeof record);
    PutText(record.fileName, d.fileName, pkg.fillByte);
    PutText(record.subdirectory, d.subdirectory, pkg.fillByte);
    record.diskFlags = uint8_t(d.diskFlags >= 0 ? d.diskFlags : int(i + 1));
    // Narrowed to 32 bits without a check here; CheckPackage is what refuses larger disks.
    SetDiskFileSize(&record, uint32_t(DiskSize(d)));
    Append(&block, &record, sizeof record);
  }
  return block;
}

std::string DataBlockTail(const PackageInput& pkg, uint64_t before) {
  std::string tail;
  AppendSignature(&tail, pkg.trailerSignature);
  uint8_t length[4];
  // The stored length includes the trailer itself. With before at 1000 and a delta of -1 it is 999
  // + kTrailerSize; the sum is signed so that a negative delta works.
  WriteLE32(length, uint32_t(int64_t(before + kTrailerSize) + pkg.blockLengthDelta));
  Append(&tail, length, sizeof length);
  return tail;
}

namespace {

// The CRC-32C of `length` bytes of fd from offset, read in blocks (the
// payload is never held whole).
bool RangeChecksum(int fd, uint64_t offset, uint64_t length, uint32_t* crc) {
  // At most 1 MiB is held: a range of 2.5 MiB is read as 1, 1 and 0.5 MiB, each step continuing
  // the checksum of the last. An empty range reads nothing and yields 0.
  std::vector<char> buffer(std::size_t(std::min<uint64_t>(length, 1 << 20)));
  uint32_t c = 0;
  for (uint64_t done = 0; done < length;) {
    std::size_t n = std::size_t(std::min<uint64_t>(length - done, buffer.size()));
    if (!IoReadAt(fd, buffer.data(), n, offset + done)) return false;
    c = SfxCrc32(c, buffer.data(), n);
    done += n;
  }
  *crc = c;
  return true;
}

// The leading signature and the header (as stored), the header's own
// checksum taken as zero.
uint32_t HeaderChecksum(const uint8_t* head) {
  uint8_t copy[kSignatureSize + kHeaderSize];
  std::memcpy(copy, head, sizeof copy);
  // Without this the checksum would depend on its own stored value. Zeroed, a header gives the
  // same result before and after its checksum is filled in.
  std::memset(copy + kSignatureSize + kSealHeaderCrcOffset, 0, 4);
  return SfxCrc32(0, copy, sizeof copy);
}

// Puts the checksums into the header of head, the header's own counted
// over the header that holds the others.
void SealHead(std::string* head, PackageSeal seal) {
  uint8_t* header = reinterpret_cast<uint8_t*>(head->data()) + kSignatureSize;
  seal.header = 0;
  // This first write is needed although its header checksum is still 0: HeaderChecksum reads the
  // other checksums out of head, so they must be there already.
  DataFileSealWrite(header, seal);
  seal.header = HeaderChecksum(reinterpret_cast<const uint8_t*>(head->data()));
  DataFileSealWrite(header, seal);
}

}  // namespace

// A descriptor takes precedence: when fd is set, contents is ignored.
uint64_t DiskSize(const DiskInput& d) { return d.fd >= 0 ? d.size : d.contents.size(); }

bool PackageSealCompute(int fd, uint64_t blockStart, PackageSeal* seal) {
  *seal = PackageSeal();
  uint8_t head[kSignatureSize + kHeaderSize];
  if (!IoReadAt(fd, head, sizeof head, blockStart)) return false;
  const int disks = reinterpret_cast<const DataFileHeader*>(head + kSignatureSize)->diskCount;
  // The count is a stored byte and may be as high as 255, so it is bounded before it serves as an
  // index into the seal. The image checksum covers everything ahead of the block.
  if (disks > kMaxDisks || !RangeChecksum(fd, 0, blockStart, &seal->image)) return false;
  seal->header = HeaderChecksum(head);
  // Embedded files start right behind the last record and lie end to end. With stored sizes 100
  // and 50, the second file is read from 100 bytes past the first.
  uint64_t at = blockStart + kRecordsOffset + kRecordSize * uint64_t(disks);
  for (int k = 0; k < disks; ++k) {
    DiskRecord record;
    if (!IoReadAt(fd, &record, kRecordSize, blockStart + kRecordsOffset + kRecordSize * uint64_t(k)))
      return false;
    seal->record[k] = SfxCrc32(0, &record, kRecordSize);
    if (!RangeChecksum(fd, at, DiskFileSize(&record), &seal->file[k])) return false;
    at += DiskFileSize(&record);
  }
  return true;
}

bool StreamBegin(int fd, const std::string& image, const PackageInput& pkg, const std::string& outPath,
                 StreamedProgram* p, std::string* what) {
  *p = StreamedProgram();
  p->fd = fd;
  p->imageCrc = SfxCrc32(0, image.data(), image.size());
  p->blockStart = image.size();
  // The disks' final sizes may not be known yet. The head's length depends only on the number of
  // disks, so this copy reserves exactly the space that StreamEnd overwrites.
  const std::string head = DataBlockHead(pkg);
  if (!IoWriteAll(fd, image.data(), image.size()) || !IoWriteAll(fd, head.data(), head.size())) {
    *what = IoErrnoText("cannot write " + outPath);
    return false;
  }
  p->end = p->blockStart + head.size();
  return true;
}

void StreamDiskWritten(StreamedProgram* p, uint64_t size, uint32_t crc) {
  // Writes nothing itself. Sizes and checksums are matched to disks by index, so it must be called
  // once per disk, in package order.
  p->sizes.push_back(size);
  p->crcs.push_back(crc);
  p->end += size;
}

bool StreamCopyDisk(StreamedProgram* p, int in, uint64_t offset, uint64_t size, bool* readFault) {
  std::vector<char> buffer(std::size_t(std::min<uint64_t>(size, 1 << 20)));
  uint32_t crc = 0;
  for (uint64_t done = 0; done < size;) {
    std::size_t n = std::size_t(std::min<uint64_t>(size - done, buffer.size()));
    *readFault = !IoReadAt(in, buffer.data(), n, offset + done);
    // A failed read returns before anything of that piece is written. On either failure p keeps
    // its old end, although earlier pieces may already be in the file.
    if (*readFault || !IoWriteAll(p->fd, buffer.data(), n)) return false;
    crc = SfxCrc32(crc, buffer.data(), n);
    done += n;
  }
  StreamDiskWritten(p, size, crc);
  return true;
}

bool StreamEnd(StreamedProgram* p, const PackageInput& pkg, const std::string& outPath, std::string* what) {
  // The records as written: each disk's length as it came out.
  PackageInput written = pkg;
  for (std::size_t k = 0; k < written.disks.size() && k < p->sizes.size(); ++k) {
    // Setting fd makes DiskSize return the counted size instead of the length of contents; nothing
    // is read through it here. A disk with empty contents for which the caller wrote 700 bytes
    // thus gets 700 in its record.
    written.disks[k].fd = p->fd;
    written.disks[k].size = p->sizes[k];
  }
  std::string head = DataBlockHead(written);
  const std::string tail = DataBlockTail(written, p->end - p->blockStart);
  // Seeks explicitly, so the tail lands behind the last disk wherever the descriptor's position
  // was left.
  if (lseek(p->fd, off_t(p->end), SEEK_SET) < 0 || !IoWriteAll(p->fd, tail.data(), tail.size())) {
    *what = IoErrnoText("cannot write " + outPath);
    return false;
  }
  if (pkg.seal) {
    PackageSeal seal;
    seal.image = p->imageCrc;
    for (std::size_t k = 0; k < written.disks.size() && int(k) < kMaxDisks; ++k) {
      // Taken from the rebuilt head, so the final sizes are covered. SealHead afterwards changes
      // only the header, which leaves these record checksums valid.
      seal.record[k] = SfxCrc32(0, head.data() + kRecordsOffset + kRecordSize * k, kRecordSize);
      seal.file[k] = k < p->crcs.size() ? p->crcs[k] : 0;
    }
    SealHead(&head, seal);
  }
  // Has the same length as the provisional head and so stops just short of the first disk's bytes.
  // A partial write counts as failure.
  if (pwrite(p->fd, head.data(), head.size(), off_t(p->blockStart)) != ssize_t(head.size())) {
    *what = IoErrnoText("cannot write " + outPath);
    return false;
  }
  return true;
}

bool WriteDistributionImage(const std::string& image, const PackageInput& pkg, const std::string& outPath,
                            std::string* error) {
  // Runs before the temporary file is begun, so a refused package touches nothing on disk. Empty
  // disk lists are accepted by the default argument.
  std::string problem = CheckPackage(pkg);
  if (!problem.empty()) {
    if (error) *error = problem;
    return false;
  }
  // A temporary file beside the output, renamed into place: a reader never
  // sees half a program, and a failure leaves the old one as it was. The
  // bytes go the packer's one way, checksums counted as they stream.
  IoReplacement out;
  StreamedProgram p;
  std::string what;
  bool ok = IoReplaceBegin(outPath, &out, &what) && StreamBegin(out.fd, image, pkg, outPath, &p, &what);
  for (std::size_t i = 0; ok && i < pkg.disks.size(); ++i) {
    const DiskInput& d = pkg.disks[i];
    bool readFault = false;
    if (d.fd >= 0) {
      ok = StreamCopyDisk(&p, d.fd, d.offset, d.size, &readFault);
    } else if ((ok = IoWriteAll(out.fd, d.contents.data(), d.contents.size()))) {
      StreamDiskWritten(&p, d.contents.size(), SfxCrc32(0, d.contents.data(), d.contents.size()));
    }
    // Only a failed copy can set readFault; a failed write of contents held in memory is reported
    // against outPath.
    if (!ok)
      what = readFault ? "disk " + std::to_string(i + 1) + ": " +
                             (errno ? std::strerror(errno) : "the file changed while it was read")
                       : IoErrnoText("cannot write " + outPath);
  }
  // The commit comes last and only if every step before it succeeded, since it is what puts the
  // new program in place of the old one.
  ok = ok && StreamEnd(&p, pkg, outPath, &what) && IoReplaceCommit(&out, 0755, &what);
  if (!ok) {
    IoReplaceAbort(&out);
    if (error) *error = what;
  }
  return ok;
}
