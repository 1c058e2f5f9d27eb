// The checksums of a disk-archive image: the program image in front of the
// stream, and the whole stream on a thread of its own while it unpacks.
#include <errno.h>
#include <pthread.h>
#include <string.h>

#include "archive/sfx.h"
#include "archive/sfx_internal.h"
#include "archive/sfx_reader.h"

bool SfxImageSound(int fd, uint64_t offset, const SfxPayload& payload, Text* error) {
  if (payload.imageCrc == 0) return true;
  SfxSource image(fd, offset, payload.stubLength);
  uint32_t crc = 0;
  bool read = SfxSourceChecksum(&image, &crc);
  if (!read)
    *error = Text("cannot read the program image: ") + strerror(errno);
  else if (crc != payload.imageCrc)
    *error = "damaged archive: the program image's checksum does not match";
  return read && crc == payload.imageCrc;
}

namespace unpack {

namespace {

void SumStream(StreamCheck* check) {
  const Run* run = check->run;
  uint32_t crc = 0;
  Text imageFault;
  check->state = SfxSourceChecksum(check->summed, &crc) && crc == run->payload.crc &&
                         SfxImageSound(run->fd, run->imageOffset, run->payload, &imageFault)
                     ? kSumGood
                     : kSumBad;
}

void* SumThread(void* check) {
  SumStream(static_cast<StreamCheck*>(check));
  return nullptr;
}

void JoinSum(StreamCheck* check) {
  if (check->started) pthread_join(check->thread, nullptr);
  check->started = false;
}

}  // namespace

StreamCheck::StreamCheck(const Run* from, SfxSource* source)
    : own(from->fd, from->payload.start, source->map ? 0 : from->payload.archiveLength),
      summed(source->map ? source : &own),
      run(from) {
  // Where no thread can be started, the sums are known before anything
  // is unpacked.
  started = pthread_create(&thread, nullptr, SumThread, this) == 0;
  if (!started) SumStream(this);
}

StreamCheck::~StreamCheck() { JoinSum(this); }

bool StreamSound(StreamCheck* check) {
  JoinSum(check);
  return check->state == kSumGood;
}

}  // namespace unpack
