// Terminal key decoder on arbitrary input bytes: never more key words than
// it may write, never a held sequence longer than its buffer, and after a
// timeout nothing is left pending.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/keyboard_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KeyDecoder d;
  KeyDecoderInit(&d);
  uint16_t out[8];
  for (size_t i = 0; i < size; ++i) {
    // A 0xFF byte stands for the escape delay passing without input.
    if (data[i] == 0xFF) {
      if (KeyDecoderTimeout(&d, out, 8) > 8) abort();
      if (KeyDecoderPending(&d)) abort();
      continue;
    }
    if (KeyDecoderFeed(&d, data[i], out, 8) > 8) abort();
    if (d.count > sizeof(d.pending)) abort();
  }
  KeyDecoderTimeout(&d, out, 8);
  if (KeyDecoderPending(&d)) abort();
  return 0;
}
