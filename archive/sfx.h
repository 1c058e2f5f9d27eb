// Disk archives: an executable with a compressed tar stream appended behind
// its own image and a trailer that locates and checks the stream.
//
// Trailer (the last 24 bytes of the file):
//   offset 0   8  archive length A, unsigned 64 bits, little-endian
//   offset 8   4  CRC-32C (Castagnoli) of the A archive bytes
//   offset 12  4  CRC-32C of the program image (every byte before the
//                 archive); zero when not recorded
//   offset 16  8  magic "TSFXARC1"
// The archive bytes end where the trailer begins. Together the two
// checksums cover every byte of the file but the trailer: a damaged copy
// is found before it unpacks, also where the damage hit the program. The magic differs from a
// distribution program's trailer so that one is never taken for the other.
//
// The archive bytes are zstd frames of a tar stream. A large stream is cut
// into independent frames of whole 512-byte records, each recording its
// decoded length, and ends with an index of them so that they can be
// decoded on several threads: a skippable frame (magic 0x184D2A5E, then its
// length in 4 bytes) holding, per frame in the stream's order,
//   8  the frame's offset among the archive bytes
//   4  its length there
//   4  the length it decodes to
// and then the count of frames in 4 bytes and the magic "TSFXFRM1", which
// end the archive bytes. All numbers are little-endian. A stream whose
// bytes do not end with that magic has no index: its frames are decoded
// one after another, and a skippable frame among them is damage. A stream
// that ends with it has its index judged by one rule (SfxFrameIndex in
// sfx_reader.h): it must list exactly the frames as they stand, or every
// reader calls the archive damaged. The trailer's checksum covers the
// index as it covers the frames.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/small.h"

constexpr char kSfxMagic[9] = "TSFXARC1";
// The end of a stream's index of frames, and the skippable frame's magic
// that carries it.
constexpr char kSfxFrameIndexMagic[9] = "TSFXFRM1";
constexpr uint32_t kSfxFrameIndexSkippable = 0x184D2A5E;
constexpr size_t kSfxTrailerSize = 24;
// The largest zstd window (as a power of two) the packer writes and the
// reader accepts: 32 MiB.
constexpr int kSfxWindowLogMax = 25;

// The permission bits an unpacking lays down of those stored: no group or
// other write, no set-user-ID, set-group-ID or sticky bit, whatever was
// stored (directories keep their owner's bits as well, 0700).
constexpr unsigned kSfxLaidModes = 0755;

// The most data regions a sparse file's map may list: the packer stores
// the rest of a file with more as data.
constexpr size_t kSfxSparseRegionsMax = 16384;

// Exit codes of a disk archive.
enum SfxExit : int {
  kSfxOk = 0,
  kSfxUsage = 2,
  kSfxDamaged = 3,
  kSfxUnsafe = 4,
  kSfxIoError = 5,
  kSfxNoMemory = 6,
  kSfxDiskFull = 50,
};

// The trailer's fields, and its bytes.
struct SfxTrailer {
  uint64_t archiveLength = 0;
  uint32_t crc = 0;
  uint32_t imageCrc = 0;  // 0: not recorded
};
void SfxTrailerEncode(const SfxTrailer& trailer, unsigned char bytes[kSfxTrailerSize]);
// False when the bytes do not end with the magic (no trailer).
bool SfxTrailerDecode(const unsigned char bytes[kSfxTrailerSize], SfxTrailer* trailer);

struct SfxPayload {
  uint64_t stubLength = 0;  // bytes of the image before the archive
  uint64_t start = 0;       // file offset of the archive's first byte
  uint64_t archiveLength = 0;
  uint32_t crc = 0;
  uint32_t imageCrc = 0;  // 0: not recorded
};

// CRC-32C, continued from crc (0 to start); the processor's own
// instruction where there is one.
uint32_t SfxCrc32(uint32_t crc, const void* data, size_t n);
// The same without the processor's instruction (tests compare the two).
uint32_t SfxCrc32Portable(uint32_t crc, const void* data, size_t n);

// Reads the trailer of an open file. False when there is none (a plain
// executable) or when it does not fit the file (message in *error).
bool SfxReadTrailer(int fd, SfxPayload* payload, Text* error);
// The same for a disk-archive image that fills `length` bytes from `offset`
// of an open file (a disk carried inside a package).
bool SfxReadTrailerAt(int fd, uint64_t offset, uint64_t length, SfxPayload* payload, Text* error);

// Checks a disk-archive image inside an open file (`length` bytes from
// `offset`) as the unpacking would, writing nothing: the trailer, the
// checksums, the whole stream decoded and parsed, and every entry judged
// by the unpacking's own rules (SfxJudge). False with the reason in
// *error when it would not unpack into an empty directory: damage, or an
// entry the unpacking refuses ("unsafe entry: NAME: why"). With the stored
// directories kept, as the distribution program runs every disk; `flat`:
// as an unpacking without them (no -d) lays it.
bool SfxVerify(int fd, uint64_t offset, uint64_t length, Text* error, bool flat = false);
// Checks the program image in front of the archive against the trailer's
// checksum (`offset`: where the disk-archive image starts in fd). True when
// it matches or none is recorded; false with the reason in *error.
bool SfxImageSound(int fd, uint64_t offset, const SfxPayload& payload, Text* error);
// Both checksums of a disk-archive image (at `offset` in fd): the stream's
// and the program image's, as the unpacking checks them. True when they
// match; false with the reason in *error.
bool SfxChecksumsSound(int fd, uint64_t offset, const SfxPayload& payload, Text* error);
// Length of the program image without any appended archive.
bool SfxStubLength(int fd, uint64_t* length, Text* error);

// Where a symbolic link leads, judged alike by the packer and the
// unpacking from the link's own path inside the tree (cleaned) and its
// target. A relative target may climb with ".." from the link's own
// directory, up to the top of the tree, before its first name: the
// directories it climbs out of are the link's own parents, which the
// unpacking makes as directories and never as links, so the climb cannot
// be turned elsewhere; what follows only descends, through names that are
// themselves judged by this rule. A ".." after a name could climb out of
// a link met on the way, so it is refused even where the text stays inside.
enum SfxLinkWay : int {
  kSfxLinkInside = 0,
  kSfxLinkAbsolute,     // the target starts with '/'
  kSfxLinkOut,          // it climbs above the top of the tree
  kSfxLinkClimbsLater,  // a ".." after a name
};
SfxLinkWay SfxLinkJudge(const Text& path, const Text& target);
// The words for a way that is refused, such as "symbolic link leads out of
// the tree" (`tree`: "the tree" or "the destination").
Text SfxLinkWayText(SfxLinkWay way, const char* tree);

// Opens rel below the directory dirFd without following any symbolic link
// on the way or at its end and without leaving the directory (openat2, or
// one component at a time where the kernel or a system-call filter refuses
// it); "" is the directory itself. -1 with errno: ELOOP or ENOTDIR where a
// link or a file stands in the way. Shared by the unpacking and the packer.
int SfxOpenBeneath(int dirFd, const Text& rel, int flags, unsigned mode = 0);

// Staged replacements live in one directory of this name (and a suffix) at
// the top of the destination; a later run removes one that no live run
// holds. A new file is written in its own directory under a name of the
// second prefix until it is whole.
constexpr char kSfxStagingPrefix[] = ".tessaly-sfx-staging-";
constexpr char kSfxPartPrefix[] = ".tessaly-sfx-part-";

// Unpacking, as the disk-archive program does it.
struct SfxOptions {
  bool keepDirs = false;          // -d: keep the stored directories
  bool overwrite = false;         // -o: replace existing files
  const char* dest = nullptr;     // host path, or DOS path with a drive
  const char* archive = nullptr;  // the file carrying the archive; nullptr: this program
  // Or an image inside an open file: `length` bytes from `offset` of fd
  // (used when fd >= 0; the caller keeps fd open and closes it).
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
  // An open directory to unpack into (used when >= 0; the caller keeps it
  // open): dest then only names it in messages.
  int destFd = -1;
  int64_t writeLimit = -1;  // bytes before the destination counts as full; -1: none
  bool quiet = false;       // no messages and no lines per file
  // -v: one line per entry laid down, on standard output, in place of the
  // progress line a terminal shows otherwise.
  bool verbose = false;
  // Set (by a signal handler) to end the unpacking before its next entry;
  // what it wrote is then taken back, as after damage.
  const volatile sig_atomic_t* stop = nullptr;
  // The tests' interruption: the run stops at this entry (counted from 0)
  // as at SIGINT; -1: never.
  long interruptAt = -1;
};
// Exit code of the run (SfxExit); messages on stderr; on stdout a progress
// line where it is a terminal (sfx_progress.h), or one line per file while
// verbose. An entry the rules refuse (kSfxUnsafe) ends the run as damage
// does (kSfxDamaged): what it wrote is taken back. So does SIGINT, SIGTERM,
// SIGHUP or SIGQUIT while it runs (held back meanwhile): the signal is
// delivered once the run is over, and where that leaves the process, the
// result is 128 + the signal. Every step is
// recorded first in a journal in the run's staging directory, so that a
// later run into the destination takes back what a killed one left.
int SfxExtract(const SfxOptions& opt);
// The name the messages start with.
void SfxSetProgramName(const char* name);
const char* SfxProgramName();
// A message on stderr: the program's name, the text and a line break
// (nothing while an unpacking runs quiet).
__attribute__((format(printf, 1, 2))) void SfxComplain(const char* format, ...);
