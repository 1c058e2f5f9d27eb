// The disk-archive calls in the packer's own strings. The unpacking's code
// keeps its text in Text (it runs without the C++ library); these convert
// on the way in and out.
#pragma once

#include <stdint.h>

#include <string>

#include "archive/sfx.h"
#include "archive/sfx_reader.h"
#include "archive/sfx_rules.h"
#include "archive/sfx_steps.h"
#include "platform/small_std.h"

inline std::string SfxPrintable(const std::string& name) { return StdString(SfxPrintable(TextOf(name))); }
inline std::string SfxPrintableText(const std::string& text) {
  return StdString(SfxPrintableText(TextOf(text)));
}
inline std::string SfxCleanPath(const std::string& stored) { return StdString(SfxCleanPath(TextOf(stored))); }
inline SfxLinkWay SfxLinkJudge(const std::string& path, const std::string& target) {
  return SfxLinkJudge(TextOf(path), TextOf(target));
}
inline int SfxOpenBeneath(int dirFd, const std::string& rel, int flags, unsigned mode = 0) {
  return SfxOpenBeneath(dirFd, TextOf(rel), flags, mode);
}

// A call that answers false with its fault in a Text, its fault put into
// *error.
template <class Call>
bool PackWithFault(std::string* error, Call call) {
  Text why;
  bool ok = call(&why);
  if (!ok) *error = StdString(why);
  return ok;
}

inline bool SfxReadTrailer(int fd, SfxPayload* payload, std::string* error) {
  return PackWithFault(error, [&](Text* why) { return SfxReadTrailer(fd, payload, why); });
}
inline bool SfxReadTrailerAt(int fd, uint64_t offset, uint64_t length, SfxPayload* payload,
                             std::string* error) {
  return PackWithFault(error, [&](Text* why) { return SfxReadTrailerAt(fd, offset, length, payload, why); });
}
inline bool SfxVerify(int fd, uint64_t offset, uint64_t length, std::string* error) {
  return PackWithFault(error, [&](Text* why) { return SfxVerify(fd, offset, length, why); });
}
inline bool SfxChecksumsSound(int fd, uint64_t offset, const SfxPayload& payload, std::string* error) {
  return PackWithFault(error, [&](Text* why) { return SfxChecksumsSound(fd, offset, payload, why); });
}
inline bool SfxStubLength(int fd, uint64_t* length, std::string* error) {
  return PackWithFault(error, [&](Text* why) { return SfxStubLength(fd, length, why); });
}
// SfxScan with f(entry, clean) taking the path as a std::string.
template <class F>
bool PackScan(int fd, uint64_t offset, uint64_t length, F f, std::string* error) {
  return PackWithFault(error, [&](Text* why) {
    return SfxScanEach(
        fd, offset, length, [&f](const SfxEntry& e, const Text& clean) { f(e, StdString(clean)); }, why);
  });
}
