// The checksums of a disk-archive image: the program image in front of the
// stream, and the whole stream on a thread of its own while it unpacks.
#include <cerrno>
#include <cstring>
#include <system_error>

#include "tools/sfx/sfx.h"
#include "tools/sfx/sfx_internal.h"
#include "tools/sfx/sfx_reader.h"

bool SfxImageSound(int fd, uint64_t offset, const SfxPayload& payload, std::string* error) {
  if (payload.imageCrc == 0) return true;
  SfxSource image(fd, offset, payload.stubLength);
  uint32_t crc = 0;
  bool read = SfxSourceChecksum(&image, &crc);
  if (!read)
    *error = std::string("cannot read the program image: ") + std::strerror(errno);
  else if (crc != payload.imageCrc)
    *error = "damaged archive: the program image's checksum does not match";
  return read && crc == payload.imageCrc;
}

namespace unpack {

namespace {

void SumStream(StreamCheck* check, const Run* run) {
  uint32_t crc = 0;
  std::string imageFault;
  check->state = SfxSourceChecksum(&check->summed, &crc) && crc == run->payload.crc &&
                         SfxImageSound(run->fd, run->imageOffset, run->payload, &imageFault)
                     ? kSumGood
                     : kSumBad;
}

}  // namespace

StreamCheck::StreamCheck(const Run* run) : summed(run->fd, run->payload.start, run->payload.archiveLength) {
  // Where no thread can be started, the sums are known before anything
  // is unpacked.
  try {
    thread = std::thread(SumStream, this, run);
  } catch (const std::system_error&) {
    SumStream(this, run);
  }
}

StreamCheck::~StreamCheck() {
  if (thread.joinable()) thread.join();
}

bool StreamSound(StreamCheck* check) {
  if (check->thread.joinable()) check->thread.join();
  return check->state == kSumGood;
}

}  // namespace unpack
