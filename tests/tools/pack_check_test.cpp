// The packer's checks of what it wrote, run as real child processes:
// verify on sound and spoiled packages, list --files, extract, and the
// output's independence of times, threads and payload size in memory.
#include <gtest/gtest.h>
#include <sys/ptrace.h>

#include <functional>

#include "archive/sfx.h"
#include "datawriter/datawriter.h"
#include "tests/tools/pack_box.h"
#include "tests/tools/tool_run.h"

namespace {

// Where disk k's embedded file starts in a distribution program.
std::size_t DiskOffset(const std::string& bytes, const Parsed& p, std::size_t k) {
  // The last four bytes of the program hold the length of the whole block, so size minus length is
  // where the block starts.
  uint32_t length = ReadLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() - 4);
  // The embedded files follow the last record, so all records are stepped over, whichever disk is
  // asked for.
  std::size_t at = bytes.size() - length + kSignatureSize + kHeaderSize + kRecordSize * p.records.size();
  for (std::size_t i = 0; i < k; ++i) at += p.files[i].size();
  return at;
}

// Where the compressed stream of a disk archive starts within it, and its length.
std::pair<std::size_t, std::size_t> Stream(const std::string& archive) {
  // The archive ends in a 24-byte trailer whose first eight bytes are the stream's length, lowest
  // byte first. Going from byte 7 down to byte 0 puts the highest byte in first.
  std::size_t length = 0;
  for (int i = 7; i >= 0; --i) length = length * 256 + (unsigned char)archive[archive.size() - 24 + i];
  // The stream ends where the trailer begins, so its start is counted back from there; what lies
  // before it is the archive's program image.
  return {archive.size() - 24 - length, length};
}

// The mask is not zero, so the byte is sure to change, while the size and all offsets stay. The
// string is taken by value, which leaves the caller's package sound.
std::string Flip(std::string s, std::size_t at) {
  s[at] = char(s[at] ^ 0x5A);
  return s;
}

// A package of two directory disks, a ready disk archive as disk 3.
struct Packed {
  PackBox b;
  std::string bytes;
  Parsed p;
  // A constructor cannot use the ASSERT macros, so a failed build is only recorded here and the
  // test goes on. Tests that use the parsed parts assert p.ok first.
  explicit Packed(const std::string& third = "") {
    // The mode 0750 is unlike that of the other files, so the listing and the extraction can show
    // that modes are carried over and not made up.
    WriteBytes(b.box / "d1/BIN/TOOL", "#!/bin/sh\necho tool\n", 0750);
    symlink("BIN/TOOL", (b.box / "d1/TOOL.LNK").c_str());
    std::vector<std::string> args = {"--disk", b.box / "d1,subdir=ONE", "--disk", b.box / "d2,subdir=TWO"};
    if (!third.empty()) {
      // A third disk is handed over as a finished file, so it can be a faulty archive or no
      // archive at all.
      WriteBytes(b.box / "third.exe", third, 0755);
      args.insert(args.end(), {"--disk", b.box / "third.exe,subdir=THREE"});
    }
    RunResult r = b.Pack(args);
    EXPECT_EQ(r.code, 0) << r.err;
    bytes = ReadBytes(b.out);
    p = Parse(bytes);
  }
};

// Runs the packer with any subcommand and, if given, extra environment settings; the box's own
// Pack always builds and adds its fixed options.
RunResult Pack(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> all = {BinPath("tessaly-pack")};
  all.insert(all.end(), args.begin(), args.end());
  return RunTool(all, env);
}

TEST(PackVerify, SoundPackagePasses) {
  Packed k;
  RunResult r = Pack({"verify", k.b.out});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("sound: 2 disks"), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.empty()) << r.err;
}

// One way to spoil a package: it is built with the third disk, make turns it into the bytes to be
// checked, and verify and extract must both end with the code. The message need only be a part of
// what verify prints.
struct Spoil {
  const char* name;
  std::string third;  // a ready disk archive as disk 3, or none
  std::function<std::string(const Packed&)> make;
  int code;
  const char* message;
};

// For the rows whose fault is inside the third disk. The packer has recorded that disk as it is,
// so nothing around it is wrong and only a look into the archive can find the fault.
std::string Unchanged(const Packed& k) { return k.bytes; }

// The exit code tells the kinds of fault apart: 6 for a damaged or unsafe archive, 5 for a record
// that contradicts its place, 2 for a file without a valid trailer. Faults inside a disk must also
// name that disk.
TEST(PackVerify, SpoiledPackagesAreNamedByDisk) {
  const Spoil cases[] = {
      {"a byte of disk 2's stream", "",
       [](const Packed& k) {
         // The middle of the stream is well inside the compressed data, away from the archive's
         // program image and its trailer.
         auto [start, length] = Stream(k.p.files[1]);
         return Flip(k.bytes, DiskOffset(k.bytes, k.p, 1) + start + length / 2);
       },
       6, "disk 2: damaged archive"},
      {"a byte of disk 2's program image", "",
       [](const Packed& k) { return Flip(k.bytes, DiskOffset(k.bytes, k.p, 1) + 64); }, 6,
       "disk 2: damaged archive: the program image's checksum does not match"},
      {"disk 1's checksum", "",
       [](const Packed& k) { return Flip(k.bytes, DiskOffset(k.bytes, k.p, 0) + k.p.files[0].size() - 16); },
       6, "disk 1: damaged archive: checksum mismatch"},
      {"disk 2's stream length", "",
       [](const Packed& k) {
         std::string s = k.bytes;
         // The length field is the first eight bytes of the 24-byte trailer. It is replaced by
         // eight others, so nothing moves, and the 2^40 bytes it now claims are far more than the
         // file holds.
         s.replace(DiskOffset(s, k.p, 1) + k.p.files[1].size() - 24, 8, LE(uint64_t(1) << 40, 8));
         return s;
       },
       6, "disk 2: the archive length in the trailer exceeds"},
      {"an entry leading out", MakeSfx(MakeArchive({{"../evil", 'f', "x"}})), Unchanged, 6,
       "disk 3: unsafe entry: ../evil: path leads out of the destination"},
      {"a hard link to a later file", MakeSfx(MakeArchive({{"B", 'h', "A"}, {"A", 'f', "x"}})), Unchanged, 6,
       "disk 3: unsafe entry: B: hard link to a name no entry before it laid down"},
      {"a device node", MakeSfx(MakeArchive({{"null", 'c', ""}})), Unchanged, 6,
       "disk 3: unsafe entry: null: device nodes"},
      {"a stream that is no archive", MakeSfx("these bytes are not compressed"), Unchanged, 6,
       "disk 3: damaged archive"},
      {"the package cut short", "", [](const Packed& k) { return k.bytes.substr(0, k.bytes.size() - 1); }, 2,
       "invalid signature"},
      {"a disk record's number", "",
       [](const Packed& k) {
         std::string s = k.bytes;
         uint32_t length = ReadLE32(reinterpret_cast<const uint8_t*>(s.data()) + s.size() - 4);
         // Record 2 starts one record size behind the header, and its disk number is at offset 513
         // within it. Any number but 2 contradicts the record's place in the list.
         s[s.size() - length + kSignatureSize + kHeaderSize + kRecordSize + 513] = 7;
         return s;
       },
       5, "record 2 carries disk number 7"},
  };
  for (const Spoil& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, since the third disk differs between them.
    Packed k(c.third);
    // The make functions index the parsed files, which are incomplete or absent when parsing
    // failed.
    ASSERT_TRUE(k.p.ok);
    WriteBytes(k.b.box / "SPOILED.EXE", c.make(k), 0755);
    RunResult r = Pack({"verify", k.b.box / "SPOILED.EXE"});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;

    // Extraction verifies first: nothing is written.
    RunResult x = Pack({"extract", k.b.box / "SPOILED.EXE", k.b.box / "dest"});
    EXPECT_EQ(x.code, c.code) << x.err;
    EXPECT_FALSE(PathExists(k.b.box / "dest"));
  }
}

// Where the data file's block starts in a distribution program.
std::size_t BlockStart(const std::string& bytes) {
  // Taken from the recorded length, so it is right only for bytes whose last four are still sound;
  // the rows work out their offsets before anything is changed.
  return bytes.size() - ReadLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() - 4);
}

// The byte at a header offset, a record's offset (record k from 0), or an
// embedded file's offset (from its end when negative).
std::size_t InHeader(const std::string& bytes, std::size_t at) { return BlockStart(bytes) + 4 + at; }
// Unlike InHeader this adds no 4 for the leading signature, because kRecordsOffset is counted from
// the start of the block and already includes it.
std::size_t InRecord(const std::string& bytes, std::size_t k, std::size_t at) {
  return BlockStart(bytes) + kRecordsOffset + kRecordSize * k + at;
}

// One byte to change: at gives its offset in the sound package. Both verify and extract must end
// with the code and print the message.
struct Changed {
  const char* name;
  std::function<std::size_t(const Packed&)> at;
  int code;
  const char* message;
};

// Every part of a package the packer built carries a checksum: one byte
// changed anywhere is refused by verify and by extract, which writes
// nothing. The program itself still takes the package as it always has.
TEST(PackVerify, AByteChangedAnywhereInABuiltPackageIsFound) {
  // A plain script has no trailer and no checksum of its own, so as disk 3 it shows that the
  // recorded checksums cover disks that are not archives.
  const std::string script = "#!/bin/sh\nexit 0\n";
  // Most rows end with 6, from the checksums. The signatures and the block length are looked at
  // earlier and end with 2 or 3. A changed lowest byte of the length moves the supposed start of
  // the block by 32 bytes, so the leading signature is not found there and the message is the same
  // as for a broken one.
  const Changed cases[] = {
      {"the image's first byte", [](const Packed&) { return std::size_t(0); }, 6,
       "damaged package: the program image differs"},
      {"the image's last byte", [](const Packed& k) { return BlockStart(k.bytes) - 1; }, 6,
       "damaged package: the program image differs"},
      {"the leading signature", [](const Packed& k) { return BlockStart(k.bytes); }, 3, "Cross Match"},
      {"baseName", [](const Packed& k) { return InHeader(k.bytes, 0); }, 6, "the header differs"},
      {"behind defaultDestination's NUL", [](const Packed& k) { return InHeader(k.bytes, 1680 + 300); }, 6,
       "the header differs"},
      {"optionFlags", [](const Packed& k) { return InHeader(k.bytes, 653); }, 6, "the header differs"},
      {"the reserved area behind the checksums",
       [](const Packed& k) { return InHeader(k.bytes, kSealOffset + kSealSize + 3); }, 6,
       "the header differs"},
      {"the checksums' mark", [](const Packed& k) { return InHeader(k.bytes, kSealOffset + 2); }, 6,
       "the mark of the recorded checksums differs"},
      {"the image's recorded checksum", [](const Packed& k) { return InHeader(k.bytes, kSealOffset + 9); }, 6,
       "the header differs"},
      {"the header's recorded checksum",
       [](const Packed& k) { return InHeader(k.bytes, kSealHeaderCrcOffset); }, 6, "the header differs"},
      {"disk 2's recorded checksum",
       [](const Packed& k) { return InHeader(k.bytes, kSealOffset + 16 + 8 + 5); }, 6, "the header differs"},
      {"record 2's subdirectory", [](const Packed& k) { return InRecord(k.bytes, 1, 518 + 1); }, 6,
       "disk record 2 differs"},
      {"record 1's reserved area", [](const Packed& k) { return InRecord(k.bytes, 0, 779 + 10); }, 6,
       "disk record 1 differs"},
      {"disk 1's trailer mark, which makes it another program",
       [](const Packed& k) { return DiskOffset(k.bytes, k.p, 1) - 3; }, 6, "disk 1's embedded file differs"},
      {"disk 3, another program", [](const Packed& k) { return DiskOffset(k.bytes, k.p, 2) + 3; }, 6,
       "disk 3's embedded file differs"},
      {"the trailer signature", [](const Packed& k) { return k.bytes.size() - 6; }, 2, "invalid signature"},
      {"the block length", [](const Packed& k) { return k.bytes.size() - 4; }, 3, "Cross Match"},
  };
  Packed k(script);
  ASSERT_TRUE(k.p.ok);
  // The package must pass before it is spoiled, or the refusals below would prove nothing.
  RunResult sound = Pack({"verify", k.b.out});
  EXPECT_EQ(sound.code, 0) << sound.err;
  EXPECT_NE(sound.out.find("sound: 3 disks, every byte as recorded"), std::string::npos) << sound.out;
  int fd = open(k.b.out.c_str(), O_RDONLY);
  DataFileImage image;
  DataFileFault fault;
  // The checksums lie in the header's reserved bytes, and the check of the data file must accept a
  // package that has them there.
  EXPECT_TRUE(DataFileCheck(fd, &image, &fault)) << fault.kind;
  DataFileRelease(&image);
  close(fd);
  for (const Changed& c : cases) {
    SCOPED_TRACE(c.name);
    std::string spoiled = k.bytes;
    // The offset comes from the sound package, as the lengths it is derived from may be what gets
    // changed.
    std::size_t at = c.at(k);
    ASSERT_LT(at, spoiled.size());
    // Turns over a single bit, so the byte always differs and the size stays the same.
    spoiled[at] = char(spoiled[at] ^ 0x20);
    WriteBytes(k.b.box / "SPOILED.EXE", spoiled, 0755);
    RunResult r = Pack({"verify", k.b.box / "SPOILED.EXE"});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    RunResult x = Pack({"extract", k.b.box / "SPOILED.EXE", k.b.box / "dest"});
    EXPECT_EQ(x.code, c.code) << x.err;
    EXPECT_NE(x.err.find(c.message), std::string::npos) << x.err;
    // All rows share this destination, so it must not exist after any of them.
    EXPECT_FALSE(PathExists(k.b.box / "dest"));
  }
}

// A package written before checksums were recorded, its reserved bytes
// holding text as data files in use do: sound, and said to be unchecked.
TEST(PackVerify, APackageWithoutChecksumsIsCheckedAsBefore) {
  Packed k;
  std::string old = k.bytes;
  const std::string text = "leftover text of an older writer";
  // As many bytes are written as are replaced, so the layout stays. The text covers the whole
  // mark, which makes the package count as one without checksums; a mark with just one wrong byte
  // is refused in the test above.
  old.replace(InHeader(old, kSealOffset), text.size(), text);
  WriteBytes(k.b.box / "OLD.EXE", old, 0755);
  RunResult r = Pack({"verify", k.b.box / "OLD.EXE"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("sound: 2 disks (the program image, header and records carry no checksums"),
            std::string::npos)
      << r.out;
  // The listing has to say that checksums are missing, so that a sound result is not taken for a
  // full check.
  RunResult l = Pack({"list", k.b.box / "OLD.EXE"});
  EXPECT_NE(l.out.find("Checksums:            not recorded\n"), std::string::npos) << l.out;
  RunResult x = Pack({"extract", k.b.box / "OLD.EXE", k.b.box / "dest"});
  EXPECT_EQ(x.code, 0) << x.err;
  // Missing checksums do not stop an extraction: the archives' own checks are enough for it to go
  // ahead.
  EXPECT_EQ(ReadBytes(k.b.box / "dest/ONE/README.TXT"), "read me");
}

TEST(PackListFiles, EveryDiskWithSizeAndMode) {
  PackBox b;
  WriteBytes(b.box / "d1/BIN/TOOL", "#!/bin/sh\necho tool\n", 0750);
  symlink("BIN/TOOL", (b.box / "d1/TOOL.LNK").c_str());
  // The packer stores the name in capitals, so script.exe is looked for as SCRIPT.EXE in the
  // listing.
  WriteBytes(b.box / "script.exe", "#!/bin/sh\nexit 0\n", 0755);
  ASSERT_EQ(b.Pack({"--disk", b.box / "d1", "--disk", b.box / "d2", "--disk", b.box / "script.exe"}).code, 0);
  RunResult r = Pack({"list", "--files", b.out});
  ASSERT_EQ(r.code, 0) << r.err;
  // The sizes are those of the contents written: 20 bytes for the tool's two lines, 25 for
  // INSTALL, 5000 for PART.DAT. Directories and links show 0, and a link is followed by its
  // target.
  const char* expected =
      "\nDisk 1 files:\n"
      "  drwxr-xr-x            0  BIN/\n"
      "  -rwxr-x---           20  BIN/TOOL\n"
      "  -rwxr-xr-x           25  INSTALL\n"
      "  -rw-r--r--            7  README.TXT\n"
      "  lrwxrwxrwx            0  TOOL.LNK -> BIN/TOOL\n"
      "\nDisk 2 files:\n"
      "  drwxr-xr-x            0  DATA/\n"
      "  -rw-r--r--         5000  DATA/PART.DAT\n"
      "\nDisk 3 files:\n"
      "  (another program: its files are not known)\n";
  ASSERT_NE(r.out.find("Disk 3: fileName SCRIPT.EXE"), std::string::npos) << r.out;
  // Compared from the first heading to the end of the output, so extra lines at the end would fail
  // as well.
  EXPECT_EQ(r.out.substr(r.out.find("\nDisk 1 files:")), expected);
  // Without --files the listing stops at the records.
  RunResult plain = Pack({"list", b.out});
  // The shorter listing must be exactly the beginning of the longer one: --files adds to the
  // output and changes nothing before it.
  EXPECT_EQ(plain.out, r.out.substr(0, r.out.find("\nDisk 1 files:")));
}

// Also on a kernel without any call newer than 3.10, answered with ENOSYS
// or, as by a container's filter, with EPERM.
TEST(PackExtract, DisksLandInTheirSubdirectories) {
  // One package serves all three rounds, as extraction only reads it; the destination is removed
  // before each round.
  Packed k;
  for (const std::vector<std::string>& env :
       std::vector<std::vector<std::string>>{{}, {kOldKernelMissing}, {kOldKernelRefused}}) {
    SCOPED_TRACE(env.empty() ? "" : env[0]);
    std::string dest = k.b.box / "dest";
    // An existing directory in other letters is taken, as on the program's drives.
    RunTool({"/bin/rm", "-rf", dest});
    mkdir(dest.c_str(), 0755);
    // The package says TWO and the directory on disk is two. The files must land in the existing
    // one, with no second directory beside it.
    mkdir((dest + "/two").c_str(), 0755);
    // An older file in the way, which the extraction has to replace with the packed one.
    WriteBytes(dest + "/ONE/README.TXT", "old");
    RunResult r = Pack({"extract", k.b.out, dest}, env);
    ASSERT_EQ(r.code, 0) << r.err;
    // The whole tree is compared, so stray temporary files or a second spelling of a directory
    // would show.
    EXPECT_EQ(Tree(dest),
              (std::vector<std::string>{"ONE/", "ONE/BIN/", "ONE/BIN/TOOL", "ONE/INSTALL", "ONE/README.TXT",
                                        "ONE/TOOL.LNK@", "two/", "two/DATA/", "two/DATA/PART.DAT"}));
    EXPECT_EQ(ReadBytes(dest + "/ONE/README.TXT"), "read me");  // replaced, as with -o
    struct stat st;
    ASSERT_EQ(stat((dest + "/ONE/BIN/TOOL").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }
}

TEST(PackExtract, AnotherProgramIsNotRun) {
  ScratchDir box;
  PackBox b;
  // The script creates this file if it is ever started, so its absence at the end shows that the
  // script was not run.
  std::string marker = box / "ran";
  WriteBytes(b.box / "script.exe", "#!/bin/sh\ntouch '" + marker + "'\n", 0755);
  ASSERT_EQ(b.Pack({"--disk", b.box / "d1", "--disk", b.box / "script.exe"}).code, 0);
  RunResult r = Pack({"extract", b.out, b.box / "dest"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("disk 2: SCRIPT.EXE is another program than a disk archive"), std::string::npos)
      << r.err;
  // Disk 1 is a good archive, yet nothing of it is written either: the refusal comes before the
  // first disk is unpacked.
  EXPECT_FALSE(PathExists(b.box / "dest"));
  EXPECT_FALSE(PathExists(marker));
}

// A file with holes, written as a sparse file is: its size set, data at
// a few places. The regions are (offset, bytes).
void WriteSparse(const std::string& path, off_t size,
                 const std::vector<std::pair<off_t, std::string>>& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  for (const auto& [at, bytes] : data)
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
  close(fd);
}

off_t Allocated(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? off_t(st.st_blocks) * 512 : -1;
}

// Sparse files are stored with their holes and laid down with them, by
// extract and by the disk archive itself, byte for byte; the packer reads
// their data only, and list shows each file's whole size.
TEST(PackSparse, HolesAreStoredAndLaidDownAsHoles) {
  PackBox b;
  const std::string src = b.box / "sp";
  mkdir(src.c_str(), 0755);
  const off_t mib = 1 << 20;
  const struct {
    const char* name;
    off_t size;
    std::vector<std::pair<off_t, std::string>> data;
  } files[] = {
      {"LATE", 64 * mib, {{64 * mib - 2, "x\n"}}},                                    // a hole, then data
      {"MIDDLE", 40 * mib, {{0, Repeat(4096, 'a')}, {32 * mib, Repeat(8192, 'b')}}},  // ends in a hole
      {"SMALL", 3 * mib, {{mib, "read whole"}}},                                      // read in one piece
      {"HOLE", 8 * mib, {}},                                                          // all hole
  };
  for (const auto& f : files) WriteSparse(src + "/" + f.name, f.size, f.data);
  WriteBytes(src + "/DENSE", Repeat(10000, 'd'));
  if (Allocated(src + "/LATE") >= mib) GTEST_SKIP() << "the scratch directory's file system keeps no holes";

  RunResult r = b.Pack({"--disk", src + ",subdir=SP"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Only the data is read: a few blocks per file, not its holes.
  std::size_t read = r.err.find(" bytes read");
  ASSERT_NE(read, std::string::npos) << r.err;
  EXPECT_LT(std::stoull(r.err.substr(r.err.rfind(' ', read - 1) + 1)), uint64_t(mib)) << r.err;
  Parsed p = Parse(ReadBytes(b.out));
  ASSERT_TRUE(p.ok);
  WriteBytes(b.box / "SP.EXE", p.files[0], 0755);

  RunResult list = Pack({"list", "--files", b.out}), verify = Pack({"verify", b.out});
  EXPECT_EQ(verify.code, 0) << verify.err;
  EXPECT_NE(list.out.find("     67108864  LATE\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("      8388608  HOLE\n"), std::string::npos) << list.out;
  RunResult extract = Pack({"extract", b.out, b.box / "x"});
  ASSERT_EQ(extract.code, 0) << extract.err;
  RunResult sfx = RunTool({b.box / "SP.EXE", "-d", "-o", b.box / "sfx"});
  ASSERT_EQ(sfx.code, 0) << sfx.err;
  for (const std::string& dest : {b.box / "x/SP", b.box / "sfx"}) {
    SCOPED_TRACE(dest);
    EXPECT_EQ(Tree(dest), (std::vector<std::string>{"DENSE", "HOLE", "LATE", "MIDDLE", "SMALL"}));
    for (const auto& f : files) {
      SCOPED_TRACE(f.name);
      EXPECT_EQ(ReadBytes(dest + "/" + f.name), ReadBytes(src + "/" + f.name));
      EXPECT_LE(Allocated(dest + "/" + f.name), Allocated(src + "/" + f.name) + 64 * 1024);
    }
    EXPECT_EQ(ReadBytes(dest + "/DENSE"), Repeat(10000, 'd'));
  }
}

// The same names, contents and modes give the same bytes.
TEST(PackReproducible, SourceDateEpochClampsTheStoredTimes) {
  ScratchDir box;
  const long epoch = 1500000000;
  // All files are written before any time is set, because creating a file also changes the time of
  // its directory.
  for (const char* tree : {"a", "b"}) {
    WriteBytes(box / (std::string(tree) + "/DOCS/MANUAL.TXT"), "manual");
    WriteBytes(box / (std::string(tree) + "/OLD.TXT"), "older than the epoch");
    WriteBytes(box / (std::string(tree) + "/RUN"), "#!/bin/sh\n", 0755);
  }
  // Newer than the epoch, differently in each tree; one file older, alike.
  const char* paths[] = {"DOCS/MANUAL.TXT", "RUN", "DOCS", ""};
  for (int t = 0; t < 2; ++t) {
    std::string root = box / (t == 0 ? "a" : "b");
    for (int i = 0; i < 4; ++i) {
      // The first entry is the access time, the second the modification time. Both lie after the
      // epoch and differ between the trees: RUN gets 1500001001 in a and 1500001078 in b.
      struct timespec times[2] = {{epoch + 1000 + 77 * t + i, 123456789 * t}, {epoch + 1000 + 77 * t + i, 0}};
      // The empty path stands for the top directory of the tree itself.
      std::string path = *paths[i] ? root + "/" + paths[i] : root;
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // Before the epoch and the same in both trees: clamping lowers later times but must leave this
    // one alone.
    struct timespec old[2] = {{epoch - 5000, 0}, {epoch - 5000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root + "/OLD.TXT").c_str(), old, 0), 0);
  }
  // Packs a tree as a single disk and returns the bytes. Each call overwrites the program of the
  // same tree, so the last one made is what stays on the disk.
  auto disk = [&](const char* tree, const std::vector<std::string>& env) {
    std::string out = box / (std::string(tree) + ".exe");
    RunResult r = RunTool({BinPath("tessaly-pack"), "disk", box / tree, "-o", out, "--level", "3"}, env);
    EXPECT_EQ(r.code, 0) << r.err;
    return ReadBytes(out);
  };
  std::vector<std::string> clamped = {"SOURCE_DATE_EPOCH=" + std::to_string(epoch)};
  // Without the variable the two programs must differ; otherwise their being equal below would say
  // nothing about clamping.
  EXPECT_NE(disk("a", {}), disk("b", {}));  // the times are stored
  // Made after the unclamped one and under the same name, so a.exe unpacked below is the clamped
  // program.
  std::string a = disk("a", clamped);
  EXPECT_TRUE(a == disk("b", clamped));

  // Unpacked: the clamped times, and the older one as it was.
  RunResult u = RunTool({box / "a.exe", "-d", "-o", box / "out"});
  ASSERT_EQ(u.code, 0) << u.err;
  const struct {
    const char* path;
    long mtime;
  } times[] = {{"DOCS/MANUAL.TXT", epoch}, {"RUN", epoch}, {"OLD.TXT", epoch - 5000}};
  for (const auto& t : times) {
    struct stat st;
    ASSERT_EQ(stat((box / ("out/" + std::string(t.path))).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, t.mtime) << t.path;
  }

  // A value that is not a number is an error with a message, and is not passed over as if the
  // variable were unset.
  RunResult bad = RunTool({BinPath("tessaly-pack"), "disk", box / "a", "-o", box / "c.exe"},
                          {"SOURCE_DATE_EPOCH=yesterday"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("SOURCE_DATE_EPOCH 'yesterday'"), std::string::npos) << bad.err;
}

// Lines of text, numbered out of order, up to size bytes.
std::string Lines(std::size_t size, uint64_t modulus, const std::string& words) {
  std::string text;
  for (uint64_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i * 7919 % modulus) + words;
  return text;
}

// box/tree packed with each number of threads (and the arguments more),
// as box/tN.exe: every output the first's, byte for byte. The first's.
std::string PackedAlikeByThreads(const ScratchDir& box, const std::vector<const char*>& threadCounts,
                                 const std::vector<std::string>& more = {}) {
  std::string first;
  for (const char* threads : threadCounts) {
    SCOPED_TRACE(threads);
    std::string out = box / (std::string("t") + threads + ".exe");
    std::vector<std::string> args = {
        BinPath("tessaly-pack"), "disk", box / "tree", "-o", out, "--threads", threads};
    args.insert(args.end(), more.begin(), more.end());
    RunResult r = RunTool(args);
    EXPECT_EQ(r.code, 0) << r.err;
    if (first.empty())
      first = ReadBytes(out);
    else
      EXPECT_TRUE(ReadBytes(out) == first);
  }
  return first;
}

TEST(PackReproducible, TheNumberOfThreadsDoesNotShowInTheOutput) {
  ScratchDir box;
  // Enough text for several compression jobs.
  std::string text = Lines(24u << 20, 100003, " of text\n");
  WriteBytes(box / "tree/TEXT.TXT", text);
  // More small files than the readers hold ahead, of sizes that differ.
  for (int i = 0; i < 1500; ++i)
    WriteBytes(box / ("tree/SMALL/F" + std::to_string(i)),
               text.substr(std::size_t(i) * 977, std::size_t(i % 37) * 211));
  // A fast level, and the default with its own long-distance settings.
  for (const char* level : {"3", ""}) {
    SCOPED_TRACE(*level ? level : "default level");
    std::vector<std::string> more;
    if (*level) more = {"--level", level};
    PackedAlikeByThreads(box, {"1", "3", "4", "8", "15"}, more);
    std::string dest = box / (std::string("out") + level);
    RunResult u = RunTool({box / "t8.exe", "-d", dest});
    ASSERT_EQ(u.code, 0) << u.err;
    EXPECT_TRUE(ReadBytes(dest + "/TEXT.TXT") == text);
    EXPECT_TRUE(ReadBytes(dest + "/SMALL/F1499") == text.substr(1499 * 977, 1499 % 37 * 211));
  }
}

// A stream long enough to be cut into frames with their index: the same
// bytes for every number of threads, and unpacked as the tree was.
TEST(PackReproducible, AFramedStreamIsTheSameForEveryNumberOfThreads) {
  ScratchDir box;
  std::string text = Lines(40u << 20, 1000003, " of a long log\n");
  WriteBytes(box / "tree/LOG.TXT", text);
  for (int i = 0; i < 50; ++i)
    WriteBytes(box / ("tree/SMALL/F" + std::to_string(i)), text.substr(std::size_t(i) * 4099, 3000));
  std::string first = PackedAlikeByThreads(box, {"1", "4", "15"});
  // The index ends the stream, in front of the trailer.
  ASSERT_GT(first.size(), 32u);
  EXPECT_EQ(first.substr(first.size() - kSfxTrailerSize - 8, 8), "TSFXFRM1");
  RunResult u = RunTool({box / "t4.exe", "-d", box / "out"});
  ASSERT_EQ(u.code, 0) << u.err;
  EXPECT_TRUE(ReadBytes(box / "out/LOG.TXT") == text);
  EXPECT_TRUE(ReadBytes(box / "out/SMALL/F49") == text.substr(49 * 4099, 3000));
}

// Whether a stream is cut into frames goes by the stream's own length:
// headers, data padded to whole records and the end marker. One of
// exactly 16 MiB is not cut; one a record longer is, as is one that passes
// 16 MiB only by the padding of many small files.
TEST(PackReproducible, FramesCutOnlyPastSixteenMiBOfStream) {
  struct Tree {
    const char* name;
    std::size_t files, size;
    bool framed;
  };
  const std::size_t whole = 16u << 20;
  for (const Tree& t :
       {Tree{"exactly", 1, whole - 512 - 1024, false}, Tree{"a record over", 1, whole - 1024 - 511, true},
        Tree{"small files", 20000, 300, true}}) {
    SCOPED_TRACE(t.name);
    ScratchDir box;
    std::string text = Lines(t.size, 100003, " of text\n").substr(0, t.size);
    for (std::size_t i = 0; i < t.files; ++i) WriteBytes(box / ("tree/F" + std::to_string(i)), text);
    RunResult r = RunTool({BinPath("tessaly-pack"), "disk", box / "tree", "-o", box / "a.exe", "--quiet"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string a = ReadBytes(box / "a.exe");
    ASSERT_GT(a.size(), kSfxTrailerSize + 8);
    EXPECT_EQ(a.substr(a.size() - kSfxTrailerSize - 8, 8) == "TSFXFRM1", t.framed);
    RunResult u = RunTool({box / "a.exe", "-d", box / "out"});
    ASSERT_EQ(u.code, 0) << u.err;
    EXPECT_TRUE(ReadBytes(box / "out/F0") == text);
  }
}

TEST(PackVersion, BothToolsTellTheProjectsVersion) {
  for (const char* tool : {"tessaly-pack", "tessaly-sfx"}) {
    RunResult r = RunTool({BinPath(tool), "--version"});
    EXPECT_EQ(r.code, 0) << tool;
    EXPECT_EQ(r.out, std::string(tool) + " " + TESSALY_VERSION + "\n");
  }
}

struct Warning {
  const char* name;
  std::string stub;     // the program image
  std::string disk;     // a ready disk (a small script unless given)
  const char* warning;  // "" none
  const char* menuLabel = "extract";
};

// A minimal ELF executable image marked as the distribution program, with
// a PT_INTERP header or without, and with a symbol table or without.
std::string ElfImage(bool dynamic, bool symbols = false) {
  // The mark starts at offset 3000, clear of the program headers from 64 to 176 and the section
  // headers from 1024 to 1152, so filling them in below does not overwrite it.
  std::string image = ElfHead() + std::string(3000 - 64, '\0') + MarkFor(ElfHead(), kImageKindProgram);
  image.resize(4096, '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(image.data());
  // Writes the lowest byte first, to match the byte order that ElfHead puts into the header by
  // default.
  auto put = [&](std::size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p[at + i] = (unsigned char)(v >> (8 * i));
  };
  put(32, 64, 8);                // e_phoff
  put(52, 64, 2);                // e_ehsize
  put(54, 56, 2);                // e_phentsize
  put(56, 2, 2);                 // e_phnum
  put(64, 1, 4);                 // PT_LOAD
  // The second program header is at 64 + 56 = 120. Its type alone makes the image dynamic or
  // static; the static one gets a note, so both have two headers.
  put(120, dynamic ? 3 : 4, 4);  // PT_INTERP or PT_NOTE
  // Without symbols the offset and the number of section headers stay zero, as in an image that
  // has none.
  if (symbols) {
    put(40, 1024, 8);          // e_shoff
    put(58, 64, 2);            // e_shentsize
    put(60, 2, 2);             // e_shnum: a null section and the table
    // The second section header starts at 1024 + 64, and its type field is 4 bytes into it.
    put(1024 + 64 + 4, 2, 4);  // SHT_SYMTAB
  }
  return image;
}

TEST(PackWarnings, DynamicImagesAndOversizedDisks) {
  const Warning cases[] = {
      {"static image", ElfImage(false), "", ""},
      {"dynamic image", ElfImage(true), "", "a dynamically linked program"},
      {"image with symbols", ElfImage(false, true), "", "not stripped; strip it before packing"},
      {"stand-in image", FakeStub(), "", ""},
      {"disk over a diskette", FakeStub(), "#!/bin/sh\n#" + std::string(1474560, 'x') + "\n",
       "warning: disk 1 (DISK.EXE) takes 1474572 bytes, more than the 1.44 MB (1474560 bytes) of a diskette",
       "create"},
      // A copy to the hard disk holds a disk of any size.
      {"disk over a diskette, no diskettes offered", FakeStub(),
       "#!/bin/sh\n#" + std::string(1474560, 'x') + "\n", ""},
  };
  for (const Warning& c : cases) {
    SCOPED_TRACE(c.name);
    PackBox b;
    WriteBytes(b.stub, c.stub, 0755);
    WriteBytes(b.box / "disk.exe", c.disk.empty() ? "#!/bin/sh\nexit 0\n" : c.disk, 0755);
    RunResult r = b.Pack({"--disk", b.box / "disk.exe", "--menu-label", c.menuLabel});
    EXPECT_EQ(r.code, 0) << r.err;
    if (*c.warning)
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    else
      EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  }
}

// The peak resident size of the program's own image (VmHWM), read when
// it exits: the child is traced so that it stops there. (The rusage of a
// child counts the memory of the test program it was forked from.)
long PeakKiB(const std::vector<std::string>& args, int* code) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    // The leak checker of a sanitizer build cannot run under a tracer.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    // Makes the test program the tracer, so the exec below stops the child until it is told to go
    // on.
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if the exec failed. _exit skips the exit handlers and buffered output that the
    // child shares with the test program.
    _exit(127);
  }
  int status = 0;
  long kib = -1;
  // The options below can be set only while the child is stopped. A child that ended instead of
  // stopping gives -1 and leaves *code as the caller set it.
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;  // stopped at the exec
  // TRACEEXIT stops the child on its way out while its memory figures can still be read; EXITKILL
  // ends it if the test program dies first.
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  while (waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    int signal = 0;
    // An event stop carries the event's number above SIGTRAP in the status, which tells it from an
    // ordinary trap.
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      // The line gives the figure after some blanks and then a unit; stol skips the blanks and
      // stops at the unit.
      std::istringstream in(ReadBytes("/proc/" + std::to_string(pid) + "/status"));
      for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) kib = std::stol(line.substr(6));
    } else if (WSTOPSIG(status) != SIGTRAP) {
      // A signal meant for the child is handed on when it continues, or it would be lost. SIGTRAP
      // is held back, as it comes from the tracing.
      signal = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(long(signal)));
  }
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return kib;
}

TEST(PackMemory, AGibibyteReadyArchivePacksInLittleMemory) {
  ScratchDir box;
  // A disk archive whose stream is 1 GiB (of zeros, sparse on the disk).
  std::string sfx = ReadBytes(BinPath("tessaly-sfx"));
  std::string path = box / "BIG.EXE";
  const uint64_t stream = uint64_t(1) << 30;
  std::vector<char> zeros(1 << 20, 0);
  uint32_t crc = 0;
  // The checksum is built up in pieces of 1 MiB, so the test itself does not hold the whole stream
  // in memory either.
  for (uint64_t done = 0; done < stream; done += zeros.size())
    crc = SfxCrc32(crc, zeros.data(), zeros.size());
  WriteBytes(path, sfx, 0755);
  // Lengthening the file leaves a hole that reads as zeros, so the stream takes up hardly any disk
  // space.
  ASSERT_EQ(truncate(path.c_str(), off_t(sfx.size() + stream)), 0);
  {
    // Appending puts the trailer behind the hole. The stream object ends with the statement, which
    // writes the trailer out before the packer is started.
    std::ofstream(path, std::ios::binary | std::ios::app)
        << LE(stream, 8) + LE(crc, 4) + LE(0, 4) + kSfxMagic;
  }
  int code = -1;
  long kib = PeakKiB(
      {BinPath("tessaly-pack"), "build", "-o", box / "PKG.EXE", "--stub", BinPath("tessaly"), "--disk", path},
      &code);
  ASSERT_EQ(code, 0);
  ASSERT_GT(kib, 0);
  RecordProperty("peak_resident_kib", std::to_string(kib));
  struct stat st;
  ASSERT_EQ(stat((box / "PKG.EXE").c_str(), &st), 0);
  // The package must really contain the whole stream, or the low memory use would prove nothing.
  EXPECT_GT(uint64_t(st.st_size), stream);
  // The limit is 64 MiB, a sixteenth of the stream, so a packer that held the disk in memory would
  // go far over it.
  EXPECT_LT(kib, 64 * 1024) << "peak resident size " << kib << " KiB";
}

}  // namespace
