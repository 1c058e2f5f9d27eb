// Hand-made tar streams for the reader's and the rules' tests: ustar
// header records with any field, pax extended headers, zstd frames, and a
// disk-archive image around a stream.
#pragma once

#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/tools/tool_run.h"

struct Header {
  std::string name;
  char type = '0';
  uint64_t size = 0;
  unsigned mode = 0644;
  uint64_t mtime = 1000000000;
  std::string link;
  std::string prefix;
  bool base256Size = false;
  int checksumDelta = 0;  // spoils the checksum
};

inline void Octal(char* field, std::size_t width, uint64_t v) {
  std::string digits;
  for (; v; v /= 8) digits.insert(digits.begin(), char('0' + v % 8));
  digits.insert(0, width - 1 - digits.size(), '0');
  std::memcpy(field, digits.data(), width - 1);
}

// One 512-byte ustar header record.
inline std::string Record(const Header& h) {
  std::string r(512, '\0');
  std::memcpy(&r[0], h.name.data(), std::min<std::size_t>(h.name.size(), 100));
  Octal(&r[100], 8, h.mode);
  Octal(&r[108], 8, 0);
  Octal(&r[116], 8, 0);
  if (h.base256Size) {
    r[124] = char(0x80);
    for (int i = 0; i < 8; ++i) r[135 - i] = char((h.size >> (8 * i)) & 0xFF);
  } else {
    Octal(&r[124], 12, h.size);
  }
  Octal(&r[136], 12, h.mtime);
  r[156] = h.type;
  std::memcpy(&r[157], h.link.data(), std::min<std::size_t>(h.link.size(), 100));
  std::memcpy(&r[257],
              "ustar\0"
              "00",
              8);
  std::memcpy(&r[345], h.prefix.data(), std::min<std::size_t>(h.prefix.size(), 155));
  std::memset(&r[148], ' ', 8);
  unsigned sum = 0;
  for (char c : r) sum += static_cast<unsigned char>(c);
  std::snprintf(&r[148], 8, "%06o", sum + h.checksumDelta);
  return r;
}

inline std::string Padded(const std::string& data) {
  return data + std::string((512 - data.size() % 512) % 512, '\0');
}

// A header with its data.
inline std::string Member(Header h, const std::string& data) {
  if (h.size == 0 && h.type != 'x') h.size = data.size();
  return Record(h) + Padded(data);
}

inline std::string PaxRecord(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  std::size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

inline std::string Pax(const std::string& records) {
  Header h;
  h.name = "PaxHeader/x";
  h.type = 'x';
  h.size = records.size();
  return Record(h) + Padded(records);
}

// The pax keys of a sparse file in the form of map version 1.0.
inline std::string SparseKeys(const std::string& name, uint64_t size) {
  return PaxRecord("GNU.sparse.major", "1") + PaxRecord("GNU.sparse.minor", "0") +
         PaxRecord("GNU.sparse.name", name) + PaxRecord("GNU.sparse.realsize", std::to_string(size));
}

// A sparse map's text: the count, then each data region's offset and length.
inline std::string SparseMap(const std::vector<std::pair<uint64_t, uint64_t>>& regions) {
  std::string map = std::to_string(regions.size()) + "\n";
  for (const auto& [at, length] : regions) map += std::to_string(at) + "\n" + std::to_string(length) + "\n";
  return map;
}

// A sparse file's entry: its keys, then a header whose data is the map in
// whole records and the regions' bytes.
inline std::string SparseMember(const std::string& keys, const std::string& map, const std::string& data) {
  Header h;
  h.name = "GNUSparseFile.0/placeholder";
  h.size = Padded(map).size() + data.size();
  return Pax(keys) + Member(h, Padded(map) + data);
}

inline const std::string kEnd(1024, '\0');

inline std::string Zstd(const std::string& tar) {
  std::string out(ZSTD_compressBound(tar.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), tar.data(), tar.size(), 3));
  return out;
}

// A skippable frame around payload: decoders pass over it.
inline std::string SkippableFrame(const std::string& payload) {
  return std::string("\x50\x2A\x4D\x18", 4) + LE(payload.size(), 4) + payload;
}

// A frame of the legacy format 0.7 holding data in raw blocks (no
// dictionary, no checksum, a 128 KiB window): decoders built with the
// legacy formats decode it.
inline std::string LegacyFrame(const std::string& data) {
  std::string frame("\x27\xB5\x2F\xFD\x00\x38", 6);
  for (std::size_t at = 0; at < data.size(); at += 1 << 16) {
    std::size_t n = std::min<std::size_t>(1 << 16, data.size() - at);
    frame += static_cast<char>(0x40 | (n >> 16));  // a raw block of n bytes
    frame += static_cast<char>((n >> 8) & 0xFF);
    frame += static_cast<char>(n & 0xFF);
    frame += data.substr(at, n);
  }
  return frame + std::string("\xC0\x00\x00", 3);  // the end block
}

// A disk-archive image with an empty program part: stream and trailer.
inline std::string Image(const std::string& stream) {
  return stream + LE(stream.size(), 8) + LE(SfxCrc32(0, stream.data(), stream.size()), 4) + LE(0, 4) +
         kSfxMagic;
}
