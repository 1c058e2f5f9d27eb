// The disk-archive unpacker on an arbitrary archive stream: whatever the
// bytes, nothing is written outside the destination, and a stream whose
// checksum does not match leaves nothing behind.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "format/datafile_format.h"
#include "tests/fuzz/fuzz_scratch.h"
#include "tools/sfx/sfx.h"

namespace {

std::string gRoot;

void Setup() {
  gRoot = MakeScratch("tessaly-fuzz-sfx");
  // The unpacker's lines per file are not what is looked at here.
  if (!freopen("/dev/null", "w", stdout)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gRoot.empty()) Setup();
  if (size < 1) return 0;
  uint8_t flags = data[0];
  ++data;
  --size;

  // The stream behind an empty image, with its trailer; bit 2 spoils the
  // checksum so that the take-back of a damaged archive is exercised too.
  uint8_t trailer[kSfxTrailerSize] = {};
  uint64_t length = size;
  for (int i = 0; i < 8; ++i) trailer[i] = uint8_t(length >> (8 * i));
  uint32_t crc = SfxCrc32(0, data, size) ^ ((flags & 4) ? 1u : 0u);
  WriteLE32(trailer + 8, crc);
  memcpy(trailer + 16, kSfxMagic, 8);
  std::string arc = gRoot + "/ARC";
  FILE* f = fopen(arc.c_str(), "wb");
  if (size) fwrite(data, 1, size, f);
  fwrite(trailer, 1, sizeof trailer, f);
  fclose(f);

  std::string dest = gRoot + "/dest";
  std::filesystem::remove_all(dest);
  SfxOptions opt;
  opt.keepDirs = flags & 1;
  opt.overwrite = flags & 2;
  opt.dest = dest.c_str();
  opt.archive = arc.c_str();
  opt.quiet = true;
  int code = SfxExtract(opt);
  if (StrayEntries(gRoot, {"ARC", "dest"}) != 0) abort();  // written outside the destination
  if ((flags & 4) && code == kSfxOk) abort();              // a damaged stream reported as unpacked
  if ((flags & 4) && std::filesystem::exists(dest)) {
    // A damaged archive takes back what it wrote, the destination included.
    if (!std::filesystem::is_empty(dest)) abort();
  }
  std::filesystem::remove_all(dest);
  return 0;
}
