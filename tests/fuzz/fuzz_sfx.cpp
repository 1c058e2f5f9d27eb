// The disk-archive unpacker on an arbitrary archive stream: whatever the
// bytes, nothing is written outside the destination, and a stream whose
// checksum does not match leaves nothing behind. Verification and
// unpacking agree: what verify calls sound unpacks into an empty
// directory and lays down exactly the entries its listing shows; what it
// refuses, the unpacking refuses too, leaving nothing. Interrupted at any
// entry, over a destination that holds the user's files where the archive
// lays its own, the unpacking leaves the destination as it was.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "archive/sfx.h"
#include "archive/sfx_reader.h"
#include "archive/sfx_rules.h"
#include "archive/sfx_steps.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

std::string gRoot;

void Setup() {
  gRoot = MakeScratch("tessaly-fuzz-sfx");
  // The unpacker's lines per file are not what is looked at here.
  if (!freopen("/dev/null", "w", stdout)) abort();
}

// Kind and size of every path below a destination or in a listing.
using Laid = std::map<std::string, std::pair<char, uint64_t>>;

// A hard link's path and the path of the file it is a second name of.
using Joined = std::vector<std::pair<std::string, std::string>>;

// What the listing of the archive at path shows, with the directories on
// the way (a hard link as the file it joins); false when verification
// refuses the archive.
bool Listing(const std::string& path, Laid* laid, Joined* joined) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) abort();
  Text fault;
  bool sound = SfxScanEach(
      fd, 0, uint64_t(lseek(fd, 0, SEEK_END)),
      [laid, joined](const SfxEntry& e, const Text& cleaned) {
        std::string clean(cleaned.data(), cleaned.size());
        for (std::size_t slash = clean.find('/'); slash != std::string::npos;
             slash = clean.find('/', slash + 1))
          laid->emplace(clean.substr(0, slash), std::make_pair('d', uint64_t(0)));
        if (e.type == 'h') {
          Text cleanTarget = SfxCleanPath(e.link);
          std::string target(cleanTarget.data(), cleanTarget.size());
          (*laid)[clean] = (*laid)[target];
          joined->emplace_back(clean, target);
        } else {
          (*laid)[clean] = {e.type, e.type == 'f' ? e.size : 0};
        }
      },
      &fault);
  close(fd);
  return sound;
}

// What an unpacking laid down below dest.
Laid Unpacked(const std::string& dest) {
  Laid laid;
  namespace fs = std::filesystem;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dest)) {
    std::string rel = entry.path().lexically_relative(dest).string();
    if (entry.is_symlink())
      laid[rel] = {'l', 0};
    else if (entry.is_directory())
      laid[rel] = {'d', 0};
    else
      laid[rel] = {'f', entry.file_size()};
  }
  return laid;
}

// Every path below dest with its kind and its bytes (a link's target).
std::map<std::string, std::pair<char, std::string>> Snapshot(const std::string& dest) {
  std::map<std::string, std::pair<char, std::string>> seen;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dest).string();
    if (it->is_symlink()) {
      seen[rel] = {'l', fs::read_symlink(it->path()).string()};
    } else if (it->is_directory()) {
      seen[rel] = {'d', ""};
    } else {
      std::FILE* in = std::fopen(it->path().c_str(), "rb");
      std::string bytes;
      char buf[4096];
      for (size_t n; in && (n = std::fread(buf, 1, sizeof buf, in)) > 0;) bytes.append(buf, n);
      if (in) std::fclose(in);
      seen[rel] = {'f', bytes};
    }
  }
  return seen;
}

// The user's own files: one where each name the archive lays at the top
// goes (a file to replace, or to move aside for a directory), and one of
// their own.
void UserFiles(const std::string& dest, const Laid& listed) {
  std::filesystem::create_directories(dest);
  std::vector<std::string> names = {"USER.KEEP"};
  for (const auto& [path, kind] : listed)
    if (path.find('/') == std::string::npos) names.push_back(path);
  for (const std::string& name : names) {
    std::FILE* out = std::fopen((dest + "/" + name).c_str(), "wb");
    if (!out) continue;
    std::fputs("the user's", out);
    std::fclose(out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gRoot.empty()) Setup();
  if (size < 1) return 0;
  uint8_t flags = data[0];
  ++data;
  --size;

  // The stream behind an empty image, with its trailer; bit 2 spoils the
  // checksum so that the take-back of a damaged archive is exercised too;
  // bit 3 interrupts the run at the entry the high four bits count, in a
  // destination that holds the user's files.
  SfxTrailer fields;
  fields.archiveLength = size;
  fields.crc = SfxCrc32(0, data, size) ^ ((flags & 4) ? 1u : 0u);
  uint8_t trailer[kSfxTrailerSize];
  SfxTrailerEncode(fields, trailer);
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
  Laid listed;
  Joined joined;
  bool sound = Listing(arc, &listed, &joined);
  const bool interrupted = flags & 8;
  if (interrupted) {
    opt.interruptAt = flags >> 4;
    UserFiles(dest, listed);
  }
  auto before = interrupted ? Snapshot(dest) : decltype(Snapshot(dest))();
  int code = SfxExtract(opt);
  if (StrayEntries(gRoot, {"ARC", "dest"}) != 0) abort();  // written outside the destination
  if ((flags & 4) && code == kSfxOk) abort();              // a damaged stream reported as unpacked
  if ((flags & 4) && sound) abort();                       // a damaged stream verified as sound
  if (interrupted) {
    // Stopped, refused or damaged: nothing of it stays, and the user's
    // files are back, each with its bytes.
    if ((code == 128 + SIGINT || !sound) && Snapshot(dest) != before) abort();
    if (!sound && code == kSfxOk) abort();
  } else if (!sound) {
    // Refused alike, and nothing of it stays, the destination included.
    if (code == kSfxOk) abort();
    if (std::filesystem::exists(dest) && !std::filesystem::is_empty(dest)) abort();
  } else if (opt.keepDirs) {
    // With the stored directories kept, the listing is what lands.
    if (code != kSfxOk || Unpacked(dest) != listed) abort();
    // Each hard link is a second name of its file, not a copy.
    for (const auto& [link, target] : joined)
      if (!std::filesystem::equivalent(dest + "/" + link, dest + "/" + target)) abort();
  }
  std::filesystem::remove_all(dest);
  return 0;
}
