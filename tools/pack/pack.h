// The packer's commands and the pieces they share.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "datawriter/datawriter.h"
#include "format/datafile_format.h"

extern const char* packProgram;  // argv[0], for messages

__attribute__((format(printf, 1, 2))) void PackComplain(const char* format, ...);
__attribute__((format(printf, 1, 2))) void PackWarn(const char* format, ...);

// Exit codes of the commands. The faults of a data file end with the code
// the program itself would end with.
enum PackExit : int {
  kPackOk = 0,
  kPackFault = 1,                     // refused, or a file cannot be read or written
  kPackUsage = 2,                     // also: the data file's trailer signature is wrong
  kPackCrossMatch = kExitCrossMatch,  // signatures or lengths do not match
  kPackBadDisk = kExitBadDisk,        // a disk record's number or file name is wrong
  kPackDamaged = 6,                   // an embedded disk archive is damaged or unsafe
  kPackUntrusted = 7,                 // verify --allowed-signers: no good signature of an allowed key
};
static_assert(int(kPackUsage) == int(kExitNoSignature));

// One command-line option of a command: "--name value" or "--name=value"
// into value (the last one given counts) or appended to values; a flag
// without a value sets *flag.
struct PackOption {
  const char* name;
  std::string* value = nullptr;
  std::vector<std::string>* values = nullptr;
  bool* flag = nullptr;
  bool* given = nullptr;  // set when the option occurs
};
// Parses argv[2...] of a command against its options; other words go to
// *words. kPackOk, or kPackUsage after a message.
int PackParseArgs(int argc, char** argv, const char* command, const std::vector<PackOption>& options,
                  std::vector<std::string>* words);
bool PackWantsHelp(int argc, char** argv);
// "--level" and "--threads" values; false after a message.
bool PackParseLevel(const std::string& text, int* level);
bool PackParseThreads(const std::string& text, int* threads);
// The processors this process may run on.
int PackCpuCount();

// The directory holding the packer's own executable.
std::string PackSelfDir();
// Where the default program images are: lib/tessaly beside the packer's
// bin directory where it is installed (PREFIX/bin/tessaly-pack,
// PREFIX/lib/tessaly/), otherwise the packer's own directory (a build).
std::string PackImagesDir();
// Reads a whole regular file of at most maxBytes.
bool PackReadFile(const std::string& path, uint64_t maxBytes, std::string* bytes, std::string* error);
// True when a name equals another ignoring the case of a to z.
bool PackSameIgnoringCase(const std::string& a, const std::string& b);

// Terms pages: parses a publisher's file (four pages separated by lines
// "----"), checks the limits and lays the pages out as the terms area
// holds them (kTermsTextSize bytes behind the magic and the used flag).
bool PackParseTerms(const std::string& path, std::string* area, std::string* error);
// Overwrites the terms area of a program image in place. The magic must
// occur exactly once.
bool PackPlaceTerms(std::string* image, const std::string& area, std::string* error);
// Where the terms area starts in an image: offset, or -1 none, -2 several.
int64_t PackFindTermsArea(const std::string& image);
// True when the image is an ELF executable that asks for a dynamic loader
// (a PT_INTERP program header): it needs the builder's shared libraries.
bool PackImageIsDynamic(const std::string& image);
// True when the image still carries a symbol table: it was not stripped.
bool PackImageHasSymbols(const std::string& image);

// The machine a program image runs on, from its ELF header.
struct ImageArchitecture {
  unsigned machine = 0;   // e_machine
  unsigned elfClass = 0;  // ELFCLASS32 or ELFCLASS64
  unsigned data = 0;      // byte order: ELFDATA2LSB or ELFDATA2MSB
};
// From the first size bytes of a file: false unless they start an ELF
// executable (a script, a text, an object file or a damaged header is no
// program image).
bool PackImageArchitecture(const void* head, std::size_t size, ImageArchitecture* arch);
// The same for the image at offset of fd, length bytes long at most.
bool PackReadArchitecture(int fd, uint64_t offset, uint64_t length, ImageArchitecture* arch);
bool PackSameArchitecture(const ImageArchitecture& a, const ImageArchitecture& b);
// Its usual name ("x86-64", "aarch64"), or the numbers.
std::string PackArchitectureName(const ImageArchitecture& arch);

// The mark of one of the two programs a package carries
// (format/image_mark.h), as read from an image.
struct ImageMarkRead {
  std::string kind;  // kImageKindProgram or kImageKindSfx
  std::string version;
  ImageArchitecture arch;
};
enum MarkFound { kMarkNone, kMarkOne, kMarkSeveral };
// Looks for sound marks in the bytes of an image (the magic, then texts
// and numbers that can be a mark's); the first into *mark. Images made
// before the mark existed carry none.
MarkFound PackFindMark(const std::string& image, ImageMarkRead* mark);
// The image at offset of fd, length bytes long, read whole and looked
// through; kMarkNone also when it cannot be read.
MarkFound PackReadMark(int fd, uint64_t offset, uint64_t length, ImageMarkRead* mark);
// "tessaly 1.3.0" for a listing that names the architecture from the ELF
// header arch, with the mark's own where it differs; "not marked" for an
// image made before marks, or another program.
std::string PackMarkText(MarkFound found, const ImageMarkRead& mark, const ImageArchitecture& arch);

// --- Directory sources ------------------------------------------------------

// What the packing reads of a host file's status, under the names of
// struct stat: a tree of a million names holds a million of them.
struct TreeStat {
  dev_t st_dev = 0;
  ino_t st_ino = 0;
  off_t st_size = 0;
  blkcnt_t st_blocks = 0;
  struct timespec st_mtim = {};
  nlink_t st_nlink = 0;
  mode_t st_mode = 0;
  uid_t st_uid = 0;
};

// One name below a source directory, as it goes into a disk archive.
struct TreeEntry {
  std::string path;    // relative, '/'-separated
  TreeStat st;         // lstat of the host file
  std::string link;    // target of a symbolic link
  std::string source;  // where it is read from when not below the root: in place of a link
};
// The entries whose stored mode the unpacking changes (kSfxLaidModes):
// how many, and the first few named with their modes, in the tree's order.
struct ModeChanges {
  std::size_t count = 0;
  std::string named;
};
void PackNoteMode(ModeChanges* changes, const TreeEntry& e);

// What a walk of a source tree found.
struct TreeScan {
  // What goes into the disk archive, in its order (of a walk that let its
  // entries go as they were written, those not written). The entries
  // themselves are in `held`, where each stays while the walk adds more.
  std::vector<const TreeEntry*> entries;
  std::vector<std::unique_ptr<std::deque<TreeEntry>>> held;
  uint64_t bytes = 0;  // the regular files' sizes
  // Each fault: the path, what is wrong, what to do.
  std::vector<std::string> faults;
  // Names in one directory equal but for letter case (the first seen, then
  // its twin): packed, and warned about.
  std::vector<std::pair<std::string, std::string>> twins;
  std::vector<bool> excludeUsed;  // per --exclude pattern: it left a name out
  // What --dereference-outside read from outside the tree: the path in
  // the tree, and the host file or directory it came from.
  std::vector<std::pair<std::string, std::string>> outside;
  ModeChanges modes;  // of every entry handed on
};
// How a walk takes the links it meets.
struct TreeLinks {
  // A link the unpacking would refuse is replaced by the file or directory
  // it points to (read from there, walked as the tree is).
  bool dereferenceOutside = false;
  // An absolute link is taken inside the tree, as a system tree means it
  // (/etc/x is ROOT/etc/x), and stored as the relative link that leads
  // there; one whose target the tree does not hold is a fault.
  bool inTree = false;
};
// Walks the tree below root in a fixed order and checks all of it before
// anything is read: regular files this process can read, directories and
// symbolic links that stay inside as the unpacking judges them
// (SfxLinkJudge) only, as links takes them; no control characters in
// names, no path longer than an archive holds. A path matched by an
// exclude pattern (fnmatch without flags against the path inside the tree,
// "DIR/NAME": '*' also matches '/') is left out, a directory with all it
// holds. The walk keeps its own stack (one descriptor a level), so depth
// costs no call stack; the directories at the top are walked side by side
// on a few threads, their findings put in the order one walk gives. True
// when no fault was found.
bool PackScanTree(const std::string& root, const std::vector<std::string>& excludes, TreeScan* scan,
                  const TreeLinks& links = {});
// The same walk going on while its entries are packed: started on threads
// of its own, it hands each entry on as soon as every one before it in the
// tree's order is known, and goes on to the end after a fault, so that
// every fault is still named; the writing stops at the first one.
// Where letGo is set, each entry is let go once it is written (see
// PackWalkWritten), and the walk waits while many wait to be written, so
// that a tree of millions of names is packed in the memory of a few
// thousand; except for links taken inside the tree, whose check at the end
// needs every name.
struct TreeWalk;
TreeWalk* PackWalkBegin(const std::string& root, const std::vector<std::string>& excludes,
                        const TreeLinks& links = {}, bool letGo = false);
// Appends to *to the entries from `from` on that the walk has handed on,
// waiting for one at least where wait is set. False once none will come:
// the walk has ended (every entry handed on) or found a fault.
bool PackWalkTake(TreeWalk* walk, std::size_t from, std::vector<const TreeEntry*>* to, bool wait);
// The entries before `count` are written: a walk that lets its entries go
// lets them go, and no longer waits for them.
void PackWalkWritten(TreeWalk* walk, std::size_t count);
// What an entry adds to the stream: its header and its data, padded to
// whole records (extended headers aside).
uint64_t PackStreamBytes(const TreeEntry& e);
// The stream's bytes (PackStreamBytes of each) of the entries found so
// far, once they pass `enough` or the walk has ended.
uint64_t PackWalkStreamBytes(TreeWalk* walk, uint64_t enough);
// Waits for the end of the walk and its last checks; true when it found
// no fault.
bool PackWalkSound(TreeWalk* walk);
// Waits for the end of the walk, puts what it found into *scan (which then
// holds the entries taken) and lets it go; true when it found no fault.
bool PackWalkEnd(TreeWalk* walk, TreeScan* scan);
// Shows the warnings and faults of a walk on stderr, each line starting
// with label ("disk 2"; "" none). True when there was no fault.
bool PackReportScan(const std::string& label, const std::string& root, const TreeScan& scan);

// Warns, naming a few and counting the rest, of the scanned entries whose
// stored mode the unpacking changes (kSfxLaidModes); `what` names the
// source ("disk 1: DIR").
void PackWarnModes(const std::string& what, const std::vector<const TreeEntry*>& entries);
void PackWarnModes(const std::string& what, const ModeChanges& changes);

// The header's texts, given in UTF-8, in the program's character set (code
// page 437), where each character has a place there; kPackOk, or
// kPackFault after naming the option and the first character that has
// none.
int PackTextsToCodePage(PackageInput* pkg);

// The zstd level of disk archives made from directories: with the stream's
// window at the reader's limit and long matches from 256 bytes, a tree of
// source text packs as small as at level 8 in some 85% of the time.
constexpr int kPackDefaultLevel = 7;

struct ArchiveSettings {
  int level = 0;
  int threads = 1;
  int64_t epoch = -1;  // stored times later than this are clamped to it; -1: none
  // The most bytes the whole disk archive may take: the writing stops as
  // soon as it passes them (the archive then holds more than room).
  uint64_t room = UINT64_MAX;
};
// The settings of this run: SOURCE_DATE_EPOCH when it is set.
bool PackEpochFromEnvironment(int64_t* epoch, std::string* error);
// Writes a disk archive to outFd from its current position on: the image
// of the disk-archive program sfxPath (without any archive it carries),
// the scanned tree as a zstd compressed pax stream and the trailer; into
// *crc (when given) the CRC-32C of every byte it wrote.
// The entries come from a scanned tree, or from a walk going on (the
// writing then fails at the walk's first fault, its words left to the
// walk's report).
struct TreeSource {
  const std::vector<const TreeEntry*>* entries = nullptr;
  TreeWalk* walk = nullptr;
};
bool PackWriteArchive(int outFd, const std::string& sfxPath, const std::string& root, const TreeSource& tree,
                      const ArchiveSettings& settings, std::string* error, uint32_t* crc = nullptr);
// After PackWriteArchive failed: the errno of a failed write to its
// output (ENOSPC: the output's file system is full), or 0 when the fault
// was elsewhere (a source file, the compression).
int PackArchiveWriteErrno();

// --- Reading packages and disk archives --------------------------------------

// A distribution program, opened and checked as the program checks its
// data file at start; or a disk archive on its own, told apart by its
// last bytes (a package ends in the data file's trailer, a disk archive in
// its own).
struct Package {
  int fd = -1;
  std::string path;
  uint64_t fileLength = 0;
  bool diskArchive = false;  // a lone disk archive: no header, no records
  uint64_t imageLength = 0;  // the program image before the block
  uint64_t blockLength = 0;
  uint64_t blockNeeded = 0;  // what the header, records and files take
  DataFileHeader header;
  std::vector<DiskRecord> records;
  std::vector<uint64_t> offsets;  // where each disk's embedded file starts
  bool sealed = false;            // the package's checksums are recorded
  PackageSeal seal;               // what stands in their place in the header
};
// Opens and checks; on a fault the message (the path, the program's
// words and the detail) and the program's exit code. A lone disk archive
// is opened, not checked (SfxScan reads it).
int PackOpen(const std::string& path, Package* pkg, std::string* fault);
void PackClose(Package* pkg);

// True when the bytes at offset, length long, end in a disk archive's trailer.
bool PackIsDiskArchive(int fd, uint64_t offset, uint64_t length);
// Checks every disk archive of an opened package as its unpacking would
// (trailer, checksums, the whole stream and every entry), then every byte
// of the package against the checksums the packer recorded, where it
// recorded them; kPackOk, or kPackDamaged with the first fault ("disk 2:
// ...") in *fault. Programs other than disk archives are checked by the
// recorded checksums alone, but an empty file is no program at all.
int PackVerifyDisks(const Package& p, std::string* fault);
// The recorded checksums alone: kPackOk when they match or none are
// recorded, else kPackDamaged with the part that differs in *fault.
int PackVerifySeal(const Package& p, std::string* fault);

int PackBuild(int argc, char** argv);
int PackDisk(int argc, char** argv);
int PackList(int argc, char** argv);
int PackVerify(int argc, char** argv);
int PackExtract(int argc, char** argv);

// --- Signals ------------------------------------------------------------------

// SIGINT, SIGTERM, SIGHUP and SIGQUIT end a build or a disk at once with
// 128 + the signal and a line on stderr: the output being written and a
// named staging file are removed first (pack_cleanup.cpp). A signal
// ignored at start stays ignored.
void PackEndOnSignals(const char* command);
// For an unpacking: the signals are only recorded, in the flag an
// unpacking polls (SfxOptions::stop).
void PackStopOnSignals(const char* command);
const volatile sig_atomic_t* PackStopFlag();
// 0 when no signal was recorded; else its line on stderr and 128 + it.
int PackStopEnd();
// A staging file that has a name, removed on a signal too ("" none).
void PackRemoveOnSignal(const std::string& path);

// --- What the commands say ----------------------------------------------------

// --quiet: errors only; --verbose: each file packed or unpacked as well.
enum PackVerbosity : int { kPackQuiet, kPackNormal, kPackVerbose };
void PackSetVerbosity(PackVerbosity v);
PackVerbosity PackGetVerbosity();
// The progress of one disk on stderr (pack_progress.cpp): on a terminal
// one line redrawn at most a few times a second while it is packed; the
// last state stays as one line per disk, also where stderr is no terminal.
// Nothing while quiet. label: "disk 1 (DISK1.EXE)"; total: the bytes to
// read, when known (else 0).
void PackProgressBegin(const std::string& label, uint64_t total = 0);
// The bytes to read, once known after the begin.
void PackProgressTotal(uint64_t total);
void PackProgressRead(uint64_t bytes);
void PackProgressWritten(uint64_t bytes);
// A file taken into the disk (a line of its own while verbose).
void PackProgressFile(const std::string& path);
void PackProgressEnd();
// Ends it without that line: what was packed is not kept.
void PackProgressDrop();
// A line of what was done (nothing while quiet); it keeps the progress
// line whole on a terminal.
__attribute__((format(printf, 1, 2))) void PackSay(const char* format, ...);
// Takes a progress line off the terminal before a message is written.
void PackProgressBreak();
// Whether a progress line stands unfinished on the terminal now; read by
// the signal handler, which ends the line before its own.
bool PackProgressLineOpen();
