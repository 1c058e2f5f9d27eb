// The disk-archive program, run as a real child process on real files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>

#include "tests/tools/running_tool.h"
#include "tests/tools/tool_run.h"

namespace {

// A disk archive written to box/DISK.EXE, unpacked into box/dest.
struct SfxBox {
  ScratchDir box;
  std::string exe = box / "DISK.EXE";
  std::string dest = box / "dest";
  explicit SfxBox(const std::vector<ArcEntry>& entries) {
    WriteBytes(exe, MakeSfx(MakeArchive(entries)), 0755);
  }
  RunResult Unpack(std::vector<std::string> flags, const std::vector<std::string>& env = {}) {
    flags.insert(flags.begin(), exe);
    flags.push_back(dest);
    return RunTool(flags, env);
  }
};

const std::vector<ArcEntry> kTree = {
    {"A.TXT", 'f', "alpha"},          {"SUB/", 'd', ""}, {"SUB/B.TXT", 'f', "beta"}, {"SUB/DEEP/", 'd', ""},
    {"SUB/DEEP/C.TXT", 'f', "gamma"},
};

// The ways names below the destination are opened: openat2 where the
// kernel has it, and one component at a time where it fails, as on a
// kernel without it or under a system-call filter that refuses it; and the
// whole program on a kernel that has no call newer than 3.10.
std::vector<std::vector<std::string>> OpenRoads() {
  return {{}, {kOpenat2Missing}, {kOpenat2Refused}, {kOldKernelMissing}, {kOldKernelRefused}};
}

// A test-name suffix for a road.
std::string RoadName(const std::vector<std::string>& env) {
  if (env.empty()) return "";
  if (env[0] == kOldKernelMissing) return "_oldKernel";
  if (env[0] == kOldKernelRefused) return "_oldKernelRefused";
  return env[0] == kOpenat2Refused ? "_openat2Refused" : "_byComponents";
}

TEST(SfxChecksum, KnownValuesBothWays) {
  for (auto crc : {SfxCrc32, SfxCrc32Portable}) {
    EXPECT_EQ(crc(0, "123456789", 9), 0xE3069283u);
    EXPECT_EQ(crc(0, "", 0), 0u);
    // In pieces it is the same as at once.
    EXPECT_EQ(crc(crc(0, "1234", 4), "56789", 5), 0xE3069283u);
  }
  std::string bytes;
  for (int i = 0; i < 100003; ++i) bytes += char(i * 7 + (i >> 5));
  for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(13), std::size_t(4096), bytes.size()}) {
    EXPECT_EQ(SfxCrc32(SfxCrc32(0, bytes.data(), cut), bytes.data() + cut, bytes.size() - cut),
              SfxCrc32Portable(0, bytes.data(), bytes.size()))
        << cut;
  }
}

struct ModeCase {
  const char* name;
  std::vector<std::string> flags;
  std::vector<std::pair<std::string, std::string>> before;  // files in dest before the run
  std::vector<std::pair<std::string, std::string>> after;   // expected files and contents
  std::vector<std::string> tree;                            // the whole destination afterwards
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class SfxModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SfxModes, LayoutAndExistingFiles) {
  const ModeCase& c = GetParam();
  SfxBox b(kTree);
  for (auto& [name, bytes] : c.before) WriteBytes(b.dest + "/" + name, bytes);
  // Verbose: the entries are named.
  std::vector<std::string> flags = c.flags;
  flags.push_back("-v");
  RunResult r = b.Unpack(flags);
  ASSERT_EQ(r.code, 0) << r.err;
  for (auto& [name, bytes] : c.after) EXPECT_EQ(ReadBytes(b.dest + "/" + name), bytes) << name;
  EXPECT_EQ(Tree(b.dest), c.tree);
  // One line per file.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Flags, SfxModes,
    ::testing::Values(ModeCase{"flat",
                               {},
                               {},
                               {{"A.TXT", "alpha"}, {"B.TXT", "beta"}, {"C.TXT", "gamma"}},
                               {"A.TXT", "B.TXT", "C.TXT"}},
                      ModeCase{"dirs",
                               {"-d"},
                               {},
                               {{"A.TXT", "alpha"}, {"SUB/B.TXT", "beta"}, {"SUB/DEEP/C.TXT", "gamma"}},
                               {"A.TXT", "SUB/", "SUB/B.TXT", "SUB/DEEP/", "SUB/DEEP/C.TXT"}},
                      ModeCase{"keepExisting",
                               {},
                               {{"A.TXT", "old"}, {"B.TXT", "old"}, {"B.TXT.001", "older"}},
                               {{"A.TXT", "old"},
                                {"A.TXT.001", "alpha"},
                                {"B.TXT", "old"},
                                {"B.TXT.001", "older"},
                                {"B.TXT.002", "beta"}},
                               {"A.TXT", "A.TXT.001", "B.TXT", "B.TXT.001", "B.TXT.002", "C.TXT"}},
                      ModeCase{"overwrite",
                               {"-o"},
                               {{"A.TXT", "old"}, {"B.TXT", "old"}},
                               {{"A.TXT", "alpha"}, {"B.TXT", "beta"}},
                               {"A.TXT", "B.TXT", "C.TXT"}},
                      ModeCase{"bothAnyOrder",
                               {"-o", "-d"},
                               {{"SUB/B.TXT", "old"}},
                               {{"SUB/B.TXT", "beta"}},
                               {"A.TXT", "SUB/", "SUB/B.TXT", "SUB/DEEP/", "SUB/DEEP/C.TXT"}},
                      ModeCase{
                          "dirsKeepExisting",
                          {"-d"},
                          {{"SUB/B.TXT", "old"}},
                          {{"SUB/B.TXT", "old"}, {"SUB/B.TXT.001", "beta"}},
                          {"A.TXT", "SUB/", "SUB/B.TXT", "SUB/B.TXT.001", "SUB/DEEP/", "SUB/DEEP/C.TXT"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Set-id bits, the sticky bit and group or other write are never laid down.
TEST(Sfx, KeepsModesWithoutSetIdOrSharedWriteBitsAndTimes) {
  SfxBox b({{"RUN.SH", 'f', "#!/bin/sh\n", 06755, 1234567890},
            {"PRIVATE.TXT", 'f', "x", 0640, 1111111111},
            {"SHARED.TXT", 'f', "s", 0666, 1111111112},
            {"STICKY/", 'd', "", 01777, 1222222222},
            {"STICKY/F", 'f', "y", 0600, 1333333333}});
  RunResult r = b.Unpack({"-d"});
  ASSERT_EQ(r.code, 0) << r.err;
  struct Want {
    const char* name;
    unsigned mode;
    time_t mtime;
  } wants[] = {{"RUN.SH", 0755, 1234567890},
               {"PRIVATE.TXT", 0640, 1111111111},
               {"SHARED.TXT", 0644, 1111111112},
               {"STICKY", 0755, 1222222222},
               {"STICKY/F", 0600, 1333333333}};
  for (const Want& w : wants) {
    struct stat st;
    ASSERT_EQ(lstat((b.dest + "/" + w.name).c_str(), &st), 0) << w.name;
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.name;
    EXPECT_EQ(st.st_mtime, w.mtime) << w.name;
  }
}

// Whatever the umask, nothing the unpacking makes can be changed by group
// or others: the destination's parents, stored directories, directories
// made on the way, files.
TEST(Sfx, MadeDirectoriesAreTheOwnersAloneWhateverTheUmask) {
  for (mode_t mask : {mode_t(0), mode_t(002), mode_t(022), mode_t(077)}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    SfxBox b({{"OPEN/", 'd', "", 0777}, {"OPEN/ON/THE/WAY.TXT", 'f', "w", 0666}});
    mode_t before = umask(mask);  // inherited by the child
    RunResult r = RunTool({b.exe, "-d", "-o", b.dest + "/new/parents"});
    umask(before);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* name : {"new", "new/parents", "new/parents/OPEN", "new/parents/OPEN/ON",
                             "new/parents/OPEN/ON/THE", "new/parents/OPEN/ON/THE/WAY.TXT"}) {
      struct stat st;
      ASSERT_EQ(lstat((b.dest + "/" + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 022, 0u) << name << ": mode " << std::oct << (st.st_mode & 07777);
    }
    // A stored mode is laid down past the umask, without group or other write.
    struct stat st;
    ASSERT_EQ(stat((b.dest + "/new/parents/OPEN").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
}

TEST(Sfx, DosDestinationResolvedThroughTheDriveMap) {
  SfxBox b(kTree);
  std::string drive = b.box / "drive-c";
  mkdir(drive.c_str(), 0755);
  mkdir((drive + "/Soft").c_str(), 0755);
  RunResult r = RunTool({b.exe, "-d", "-o", "C:\\SOFT\\NEW\\DISK1"}, {"TESSALY_DRIVES=C=" + drive});
  ASSERT_EQ(r.code, 0) << r.err;
  // The existing component is matched regardless of case; the missing ones are made.
  EXPECT_EQ(ReadBytes(drive + "/Soft/NEW/DISK1/SUB/B.TXT"), "beta");
  EXPECT_FALSE(PathExists(drive + "/SOFT"));
}

TEST(Sfx, HostDestinationIsCreatedWithItsParents) {
  SfxBox b(kTree);
  RunResult r = RunTool({b.exe, b.dest + "/a/b/c"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadBytes(b.dest + "/a/b/c/C.TXT"), "gamma");
}

#if TESSALY_TEST_SEAMS
// The write-limit seam exists in test builds only.
TEST(Sfx, FullDestinationEndsWith50AndLeavesNoCutOffFile) {
  std::string big(200000, 'z');
  SfxBox b({{"SMALL.TXT", 'f', "tiny"}, {"BIG.BIN", 'f', big}, {"LATER.TXT", 'f', "never"}});
  RunResult r = b.Unpack({"-d", "-o"}, {"TESSALY_FAULT_WRITE_LIMIT=1000"});
  EXPECT_EQ(r.code, 50) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(ReadBytes(b.dest + "/SMALL.TXT"), "tiny");
  EXPECT_EQ(Tree(b.dest), std::vector<std::string>{"SMALL.TXT"});
}

TEST(Sfx, WriteLimitThatIsNotReachedChangesNothing) {
  SfxBox b(kTree);
  RunResult r = b.Unpack({}, {"TESSALY_FAULT_WRITE_LIMIT=14"});  // exactly the bytes of the three files
  EXPECT_EQ(r.code, 0) << r.err;
}
#endif

struct DamageCase {
  const char* name;
  // Turns a good disk archive file into a damaged one.
  std::string (*damage)(const std::string& good, const std::string& archive);
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class SfxDamaged : public ::testing::TestWithParam<DamageCase> {};

TEST_P(SfxDamaged, RefusedAndNothingLeftBehind) {
  std::string archive = MakeArchive(kTree);
  std::string good = MakeSfx(archive);
  ScratchDir box;
  WriteBytes(box / "DISK.EXE", GetParam().damage(good, archive), 0755);
  WriteBytes(box / "dest/KEEP.TXT", "mine");
  RunResult r = RunTool({box / "DISK.EXE", "-d", box / "dest"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(Tree(box / "dest"), std::vector<std::string>{"KEEP.TXT"});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SfxDamaged,
    ::testing::Values(DamageCase{"flippedByte",
                                 [](const std::string& good, const std::string& archive) {
                                   std::string bad = good;
                                   bad[good.size() - kSfxTrailerSize - archive.size() / 2] ^= 0x40;
                                   return bad;
                                 }},
                      // In the program's own image, where running it still works (the
                      // section headers at its end): found by the image's checksum.
                      DamageCase{"imageByte",
                                 [](const std::string& good, const std::string& archive) {
                                   std::string bad = good;
                                   bad[good.size() - kSfxTrailerSize - archive.size() - 30] ^= 0x40;
                                   return bad;
                                 }},
                      DamageCase{"truncated",
                                 [](const std::string& good, const std::string&) {
                                   return good.substr(0, good.size() - 100);
                                 }},
                      DamageCase{"lengthBeyondFile",
                                 [](const std::string& good, const std::string&) {
                                   std::string bad = good;
                                   bad.replace(good.size() - kSfxTrailerSize, 8, LE(uint64_t(1) << 40, 8));
                                   return bad;
                                 }},
                      // The checksum matches, but the stream itself is not an archive.
                      DamageCase{"garbageStream",
                                 [](const std::string&, const std::string& archive) {
                                   std::string junk(archive.size(), 'J');
                                   return MakeSfx(junk);
                                 }},
                      // A stream cut short with a checksum made for the cut stream.
                      DamageCase{"cutStream",
                                 [](const std::string&, const std::string& archive) {
                                   return MakeSfx(archive.substr(0, archive.size() / 2));
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// Damage that shows only late in the stream: the files unpacked before it
// are taken back, and so is the destination this run made.
// A directory of 40 files of 64 KiB of noise.
std::vector<ArcEntry> EarlyFiles() {
  std::vector<ArcEntry> entries = {{"EARLY/", 'd', ""}};
  uint32_t seed = 12345;
  for (int i = 0; i < 40; ++i) {
    std::string data(65536, '\0');
    for (char& c : data) c = char((seed = seed * 1103515245u + 12345u) >> 24);
    entries.push_back({"EARLY/F" + std::to_string(i) + ".BIN", 'f', data});
  }
  return entries;
}

TEST(Sfx, LateDamageTakesBackWhatWasWritten) {
  std::string archive = MakeArchive(EarlyFiles());
  ScratchDir box;
  // The checksum is made for the cut stream: only the unpacking finds it.
  WriteBytes(box / "DISK.EXE", MakeSfx(archive.substr(0, archive.size() * 4 / 5)), 0755);
  RunResult r = RunTool({box / "DISK.EXE", "-d", "-v", box / "new/dest"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.out.find("EARLY/F1.BIN"), std::string::npos) << "nothing was unpacked before the damage";
  EXPECT_EQ(Tree(box.path), std::vector<std::string>{"DISK.EXE"});
}

// Independent frames with their index, decoded on several threads, lay
// down the same tree byte for byte as one frame does.
TEST(Sfx, FramedArchiveUnpacksAsOneFrameDoes) {
  std::vector<ArcEntry> entries = {{"DIR/", 'd', "", 0755, 1500000000}};
  uint32_t seed = 777;
  for (int i = 0; i < 60; ++i) {
    // Sizes from a few bytes to more than a frame, so that files start,
    // end and lie across the frames' cuts.
    std::string data(std::size_t(i % 7 == 6 ? (1 << 20) + i * 1031 : i * 4099 + 3), '\0');
    for (char& c : data) c = char('a' + ((seed = seed * 1103515245u + 12345u) >> 28));
    entries.push_back({"DIR/F" + std::to_string(i) + ".BIN", 'f', data, 0644, 1400000000 + i});
  }
  entries.push_back({"DIR/LINK", 'l', "F1.BIN"});
  entries.push_back({"DIR/SAME", 'h', "DIR/F2.BIN"});
  ScratchDir box;
  std::map<std::string, std::string> trees[2];
  for (std::size_t frames : {std::size_t(0), std::size_t(256) << 10}) {
    SCOPED_TRACE(frames ? "framed" : "one frame");
    std::string exe = box / (frames ? "FRAMED.EXE" : "ONE.EXE"), dest = box / (frames ? "framed" : "one");
    WriteBytes(exe, MakeSfx(MakeArchive(entries, frames)), 0755);
    RunResult r = RunTool({exe, "-d", dest});
    ASSERT_EQ(r.code, 0) << r.err;
    for (std::string name : Tree(dest)) {
      // (Tree marks a directory with '/' and a link with '@'.)
      if (name.back() == '/' || name.back() == '@') name.pop_back();
      struct stat st;
      ASSERT_EQ(lstat((dest + "/" + name).c_str(), &st), 0) << name;
      std::string seen = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtime) + " " +
                         std::to_string(st.st_nlink) + " ";
      trees[frames ? 1 : 0][name] = seen + (S_ISREG(st.st_mode) ? ReadBytes(dest + "/" + name) : "");
    }
  }
  EXPECT_EQ(trees[0].size(), 63u);
  EXPECT_TRUE(trees[0] == trees[1]);
}

// Damage inside a late frame is found by the thread that decodes it, after
// earlier frames' files were written: they are taken back.
TEST(Sfx, LateDamageInAFrameTakesBackWhatWasWritten) {
  std::string archive = MakeArchive(EarlyFiles(), 256 << 10);
  // The index's table, and in it the eighth frame's offset: its first
  // block is given the kind no block has.
  uint32_t count = 0;
  memcpy(&count, archive.data() + archive.size() - 12, 4);
  ASSERT_GT(count, 8u);
  std::size_t table = archive.size() - 12 - 16 * std::size_t(count);
  uint64_t at = 0;
  memcpy(&at, archive.data() + table + 16 * 7, 8);
  unsigned char fhd = static_cast<unsigned char>(archive[at + 4]);
  bool single = fhd & 0x20;
  const int dictBytes[] = {0, 1, 2, 4}, sizeBytes[] = {single ? 1 : 0, 2, 4, 8};
  std::size_t block = at + 5 + (single ? 0 : 1) + dictBytes[fhd & 3] + sizeBytes[fhd >> 6];
  archive[block] = char(archive[block] | 0x06);
  ScratchDir box;
  WriteBytes(box / "DISK.EXE", MakeSfx(archive), 0755);
  RunResult r = RunTool({box / "DISK.EXE", "-d", "-v", box / "new/dest"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("damaged archive: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("index"), std::string::npos) << r.err;  // the frame's own decoding found it
  EXPECT_NE(r.out.find("EARLY/F1.BIN"), std::string::npos) << "nothing was unpacked before the damage";
  EXPECT_EQ(Tree(box.path), std::vector<std::string>{"DISK.EXE"});
}

// A disk archive carried inside a larger file, as a package carries it:
// the image is named by an open file, an offset and a length.
struct EmbeddedImage {
  ScratchDir box;
  std::string path = box / "PACKAGE";
  std::string lead = std::string(4099, 'L');
  std::string image;
  explicit EmbeddedImage(const std::string& img) : image(img) {
    WriteBytes(path, lead + image + std::string(777, 'T'));
  }
};

TEST(SfxLibrary, VerifyFindsTheImageGoodOrDamaged) {
  std::string archive = MakeArchive(kTree);
  struct Case {
    const char* name;
    std::string image;
    bool good;
  } cases[] = {
      {"good", MakeSfx(archive), true},
      {"checksumWrong", MakeSfx(archive, &kTree[0].path), false},
      {"streamCut", MakeSfx(archive.substr(0, archive.size() / 2)), false},
      {"garbageStream", MakeSfx(std::string(archive.size(), 'J')), false},
      {"noTrailer", ReadBytes(BinPath("tessaly-sfx")), false},
  };
  for (const Case& c : cases) {
    EmbeddedImage e(c.image);
    int fd = open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Text error;
    EXPECT_EQ(SfxVerify(fd, e.lead.size(), e.image.size(), &error), c.good) << c.name << ": " << error;
    EXPECT_EQ(error.empty(), c.good) << c.name << ": " << error;
    // The bytes around the image are not part of it.
    if (c.good) {
      EXPECT_FALSE(SfxVerify(fd, e.lead.size(), e.image.size() + 1, &error)) << c.name;
    }
    close(fd);
    EXPECT_EQ(Tree(e.box.path), std::vector<std::string>{"PACKAGE"}) << c.name;
  }
}

TEST(SfxLibrary, ExtractsAnImageInsideAnOpenFileQuietly) {
  EmbeddedImage e(MakeSfx(MakeArchive(kTree)));
  int fd = open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string dest = e.box / "dest";
  SfxOptions opt;
  opt.keepDirs = true;
  opt.overwrite = true;
  opt.dest = dest.c_str();
  opt.fd = fd;
  opt.offset = e.lead.size();
  opt.length = e.image.size();
  opt.quiet = true;
  fflush(stdout);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = SfxExtract(opt);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, kSfxOk);
  EXPECT_EQ(out + err, "");
  EXPECT_EQ(ReadBytes(dest + "/SUB/DEEP/C.TXT"), "gamma");
  EXPECT_EQ(Tree(dest),
            (std::vector<std::string>{"A.TXT", "SUB/", "SUB/B.TXT", "SUB/DEEP/", "SUB/DEEP/C.TXT"}));
  // The caller's descriptor stays open.
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
  close(fd);
}

// A damaged archive changes nothing that existed: what it would replace
// keeps its bytes, whichever way the damage shows and whatever stands there.
struct ReplaceCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> before;  // files in dest (a "@" value: a link to it)
  std::vector<ArcEntry> first;                              // the entries that would replace them
};
void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

struct DamageKind {
  const char* name;
  std::string (*spoil)(const std::string& archive);  // the whole disk archive, spoilt
};
void PrintTo(const DamageKind& c, std::ostream* os) { *os << c.name; }

class SfxDamageKeeps : public ::testing::TestWithParam<std::tuple<ReplaceCase, DamageKind>> {};

TEST_P(SfxDamageKeeps, ExistingFilesKeepTheirBytes) {
  const ReplaceCase& c = std::get<0>(GetParam());
  std::vector<ArcEntry> entries = c.first;
  // Enough data behind them that the damage shows late.
  uint32_t seed = 99;
  for (int i = 0; i < 48; ++i) {
    std::string data(65536, '\0');
    for (char& ch : data) ch = char((seed = seed * 1103515245u + 12345u) >> 24);
    entries.push_back({"LATER" + std::to_string(i) + ".BIN", 'f', data});
  }
  ScratchDir box;
  std::string dest = box / "dest";
  for (auto& [name, bytes] : c.before) {
    if (!bytes.empty() && bytes[0] == '@') {
      ASSERT_EQ(symlink(bytes.c_str() + 1, (dest + "/" + name).c_str()), 0);
    } else {
      WriteBytes(dest + "/" + name, bytes);
    }
  }
  std::vector<std::string> tree = Tree(dest);
  WriteBytes(box / "DISK.EXE", std::get<1>(GetParam()).spoil(MakeArchive(entries)), 0755);
  RunResult r = RunTool({box / "DISK.EXE", "-d", "-o", dest});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(Tree(dest), tree);
  for (auto& [name, bytes] : c.before) {
    if (bytes[0] != '@') {
      EXPECT_EQ(ReadBytes(dest + "/" + name), bytes) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Damaged, SfxDamageKeeps,
                         ::testing::Combine(::testing::Values(
                                                ReplaceCase{"fileByFile",
                                                            {{"A.TXT", "mine"}},
                                                            {{"A.TXT", 'f', "theirs"}}},
                                                ReplaceCase{"deepFileByFile",
                                                            {{"SUB/DEEP/A.TXT", "mine"}},
                                                            {{"SUB/", 'd', ""},
                                                             {"SUB/DEEP/", 'd', ""},
                                                             {"SUB/DEEP/A.TXT", 'f', "new"}}},
                                                ReplaceCase{"fileByLink",
                                                            {{"A.TXT", "mine"}, {"B.TXT", "other"}},
                                                            {{"A.TXT", 'l', "B.TXT"}}},
                                                ReplaceCase{"fileByDirectory",
                                                            {{"A", "mine"}},
                                                            {{"A/", 'd', ""}, {"A/F.TXT", 'f', "f"}}},
                                                ReplaceCase{"linkByFile",
                                                            {{"B.TXT", "other"}, {"L", "@B.TXT"}},
                                                            {{"L", 'f', "plain"}}},
                                                ReplaceCase{
                                                    "emptyDirectoryByFile",
                                                    {{"E/.keep", "k"}},
                                                    {{"E", 'f', "file"}}}),
                                            ::testing::Values(DamageKind{"checksumOnly",
                                                                         [](const std::string& archive) {
                                                                           std::string wrong = archive + "x";
                                                                           return MakeSfx(archive, &wrong);
                                                                         }},
                                                              DamageKind{"cutLate",
                                                                         [](const std::string& archive) {
                                                                           return MakeSfx(archive.substr(
                                                                               0, archive.size() * 9 / 10));
                                                                         }})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// The same replacements from a whole archive take place.
TEST(Sfx, WholeArchiveReplacesWhatExists) {
  ScratchDir box;
  std::string dest = box / "dest";
  WriteBytes(dest + "/A.TXT", "mine");
  WriteBytes(dest + "/B.TXT", "other");
  WriteBytes(dest + "/DIR", "a file where a directory goes");
  WriteBytes(dest + "/EMPTY/.keep", "");
  unlink((dest + "/EMPTY/.keep").c_str());
  WriteBytes(dest + "/FULL/KEEP.TXT", "kept");
  ASSERT_EQ(symlink("B.TXT", (dest + "/L").c_str()), 0);
  WriteBytes(box / "DISK.EXE",
             MakeSfx(MakeArchive({{"A.TXT", 'f', "theirs"},
                                  {"DIR/", 'd', ""},
                                  {"DIR/F.TXT", 'f', "f"},
                                  {"EMPTY", 'f', "was an empty directory"},
                                  {"FULL", 'f', "cannot replace a full directory"},
                                  {"L", 'f', "plain"}})),
             0755);
  RunResult r = RunTool({box / "DISK.EXE", "-d", "-o", "--verbose", dest});
  EXPECT_EQ(r.code, 5) << r.err;  // the full directory stays
  EXPECT_NE(r.err.find("FULL"), std::string::npos) << r.err;
  EXPECT_EQ(ReadBytes(dest + "/A.TXT"), "theirs");
  EXPECT_EQ(ReadBytes(dest + "/DIR/F.TXT"), "f");
  EXPECT_EQ(ReadBytes(dest + "/EMPTY"), "was an empty directory");
  EXPECT_EQ(ReadBytes(dest + "/FULL/KEEP.TXT"), "kept");
  EXPECT_EQ(ReadBytes(dest + "/L"), "plain");
  EXPECT_EQ(ReadBytes(dest + "/B.TXT"), "other");  // not written through the link
  EXPECT_EQ(Tree(dest), (std::vector<std::string>{"A.TXT", "B.TXT", "DIR/", "DIR/F.TXT", "EMPTY", "FULL/",
                                                  "FULL/KEEP.TXT", "L"}));
  EXPECT_NE(r.out.find("A.TXT (replaced)"), std::string::npos) << r.out;
}

// A small tmpfs of its own mounted on a directory (as root), unmounted
// again before the directory goes.
struct SmallDisk {
  std::string path;
  bool mounted = false;
  SmallDisk(const std::string& at, const char* size) : path(at) {
    mkdir(path.c_str(), 0755);
    std::string options = std::string("size=") + size + ",mode=0755";
    mounted = mount("tessaly-test", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
};

std::string Noise(std::size_t n, uint32_t seed) {
  std::string data(n, '\0');
  for (char& c : data) c = char((seed = seed * 1103515245u + 12345u) >> 24);
  return data;
}

// With -o, a file or link where the archive has a directory is taken only
// when the run commits: on a destination that fills up first it is back,
// and the directory made in its place is gone.
TEST(Sfx, FullDestinationPutsBackWhatStoodWhereADirectoryComes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  struct Case {
    const char* name;
    const char* where;  // what stood at SUB/A: a file "mine", or a link to B.TXT
    bool link;
  } cases[] = {{"file", "SUB/A", false}, {"link", "SUB/A", true}, {"fileAtTheTop", "A", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir box;
    SmallDisk disk(box / "dest", "64k");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string at = disk.path + "/" + c.where;
    WriteBytes(disk.path + "/SUB/B.TXT", "other");
    if (c.link) {
      ASSERT_EQ(symlink("B.TXT", at.c_str()), 0);
    } else {
      WriteBytes(at, "mine");
    }
    std::vector<std::string> before = Tree(disk.path);
    std::string dir = std::string(c.where) + "/";
    WriteBytes(box / "DISK.EXE",
               MakeSfx(MakeArchive({{"SUB/", 'd', ""},
                                    {dir, 'd', ""},
                                    {dir + "IN/", 'd', ""},
                                    {dir + "IN/F.TXT", 'f', "f"},
                                    {"BIG.BIN", 'f', Noise(256 << 10, 7)}})),
               0755);
    RunResult r = RunTool({box / "DISK.EXE", "-d", "-o", disk.path});
    EXPECT_EQ(r.code, 50) << r.err;
    EXPECT_EQ(Tree(disk.path), before);
    if (c.link) {
      char target[64] = {};
      EXPECT_EQ(readlink(at.c_str(), target, sizeof target - 1), 5);
      EXPECT_STREQ(target, "B.TXT");
    } else {
      EXPECT_EQ(ReadBytes(at), "mine");
    }
  }
}

// A disk archive killed while it replaces files leaves its staged files
// behind; the next run into the destination removes them.
TEST(Sfx, NextRunRemovesTheStagingLeftoversOfAKilledOne) {
  ScratchDir box;
  std::string dest = box / "dest";
  std::vector<ArcEntry> entries = {{"WAS_A_FILE/", 'd', ""}, {"WAS_A_FILE/IN.TXT", 'f', "in"}};
  WriteBytes(dest + "/WAS_A_FILE", "mine");
  std::vector<std::string> want = {"WAS_A_FILE/", "WAS_A_FILE/IN.TXT"};
  for (int i = 0; i < 1500; ++i) {
    std::string name = "F" + std::to_string(10000 + i) + ".TXT";
    WriteBytes(dest + "/" + name, "old");
    entries.push_back({name, 'f', "new " + name});
    want.push_back(name);
  }
  std::sort(want.begin(), want.end());
  WriteBytes(box / "DISK.EXE", MakeSfx(MakeArchive(entries)), 0755);
  {
    // Its lines are not read: it cannot reach the commit.
    RunningTool run({box / "DISK.EXE", "-d", "-o", dest});
    ASSERT_GT(run.pid, 0);
    bool staging = WaitForEntries(dest, kSfxStagingPrefix, 1);
    std::vector<std::string> dirs = EntriesStarting(dest, kSfxStagingPrefix);
    bool staged = staging && dirs.size() == 1 && WaitForEntries(dest + "/" + dirs[0], "", 3);
    EXPECT_EQ(run.Kill(), 128 + SIGKILL);
    ASSERT_TRUE(staged) << "no staged files seen";
  }
  RunResult again = RunTool({box / "DISK.EXE", "-d", "-o", dest});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Tree(dest), want);
  EXPECT_EQ(ReadBytes(dest + "/F10077.TXT"), "new F10077.TXT");
}

// Only what a run of the same user left and no live run holds is removed,
// and nothing while a live run holds its staging there.
TEST(Sfx, StagingDirectoriesOfLiveRunsAndOtherUsersStay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  SfxBox b({{"A.TXT", 'f', "alpha"}});
  WriteBytes(b.dest + "/A.TXT", "old");
  std::string prefix = b.dest + "/" + kSfxStagingPrefix;
  WriteBytes(prefix + "1-0/0", "left by a killed run");
  WriteBytes(prefix + "2-0/0", "held by a live run");
  WriteBytes(prefix + "3-0/0", "another user's");
  ASSERT_EQ(chown((prefix + "3-0").c_str(), 4242, 4242), 0);
  int held = open((prefix + "2-0").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::vector<std::string> before = Tree(b.dest);
  // While a run goes on there, another neither replays a leftover nor
  // writes anything.
  RunResult during = b.Unpack({"-o"});
  close(held);
  EXPECT_EQ(during.code, 5) << during.err;
  EXPECT_EQ(Tree(b.dest), before);
  RunResult r = b.Unpack({"-o"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string shown = std::string(kSfxStagingPrefix);
  EXPECT_EQ(Tree(b.dest), (std::vector<std::string>{shown + "3-0/", shown + "3-0/0", "A.TXT"}));
  EXPECT_EQ(ReadBytes(b.dest + "/A.TXT"), "alpha");
}

// Names reach the terminal with their control characters escaped: a name
// can neither move the cursor nor change colours or the window title.
TEST(Sfx, NamesWithControlCharactersAreEscaped) {
  const std::vector<ArcEntry> named = {
      {"RED\x1B[31mTEXT.TXT", 'f', "r"}, {"TWO\nLINES.TXT", 'f', "t"}, {"LINK", 'l', "T\x1B]0;title\x07"}};
  std::vector<ArcEntry> refused = named;
  refused.push_back({"../UP\x1B[2J", 'f', "x"});
  SfxBox sound(named), hostile(refused);
  RunResult r = sound.Unpack({"-v"}), h = hostile.Unpack({"-v"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(h.code, 4) << h.err;
  for (const std::string* text : {&r.out, &r.err, &h.out, &h.err})
    for (char c : *text)
      EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7F)) << ::testing::PrintToString(*text);
  for (const std::string* out : {&r.out, &h.out}) {
    EXPECT_NE(out->find("RED\\e[31mTEXT.TXT\n"), std::string::npos) << *out;
    EXPECT_NE(out->find("TWO\\nLINES.TXT\n"), std::string::npos) << *out;
    EXPECT_NE(out->find("LINK -> T\\e]0;title\\x07\n"), std::string::npos) << *out;
  }
  EXPECT_NE(h.err.find("../UP\\e[2J: refused"), std::string::npos) << h.err;
  // The files themselves carry their names as stored.
  EXPECT_EQ(ReadBytes(sound.dest + "/RED\x1B[31mTEXT.TXT"), "r");
  EXPECT_EQ(ReadBytes(sound.dest + "/TWO\nLINES.TXT"), "t");
  // The refused archive took back what it had written.
  EXPECT_FALSE(PathExists(hostile.dest));
}

// Many files in many directories and files larger than the reader's
// buffers: every byte arrives, in the right file, whichever writer took it.
void ManyFilesRoundTrip(const std::vector<std::string>& env);

TEST(Sfx, ManyFilesAndLargeOnesArriveWhole) {
  for (const std::vector<std::string>& env : OpenRoads()) {
    SCOPED_TRACE("road" + RoadName(env));
    ManyFilesRoundTrip(env);
  }
}

void ManyFilesRoundTrip(const std::vector<std::string>& env) {
  std::vector<ArcEntry> entries;
  std::map<std::string, std::string> want;
  for (int d = 0; d < 12; ++d) {
    std::string dir = "D" + std::to_string(d) + "/";
    entries.push_back({dir, 'd', "", 0755, 1500000000 + d});
    for (int f = 0; f < 60; ++f) {
      std::string name = dir + "F" + std::to_string(f) + ".TXT";
      std::string data(std::size_t(f * 37 + d), char('a' + (f + d) % 26));
      entries.push_back({name, 'f', data, 0600 + unsigned(f % 2) * 0044, 1400000000 + f});
      want[name] = data;
    }
  }
  for (int i = 0; i < 2; ++i) {
    std::string big;
    for (int k = 0; big.size() < (std::size_t(13) << 20); ++k)
      big += "block " + std::to_string(k * (i + 1)) + "\n";
    entries.push_back({"BIG" + std::to_string(i) + ".BIN", 'f', big});
    want["BIG" + std::to_string(i) + ".BIN"] = big;
  }
  SfxBox b(entries);
  RunResult r = b.Unpack({"-d", "-v"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  for (auto& [name, bytes] : want) {
    std::string got = ReadBytes(b.dest + "/" + name);
    EXPECT_TRUE(got == bytes) << name << ": " << got.size() << " bytes, " << bytes.size() << " expected";
  }
  struct stat st;
  ASSERT_EQ(stat((b.dest + "/D3/F7.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_mtime, 1400000007);
  ASSERT_EQ(stat((b.dest + "/D5").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1500000005);
  // The lines come in the archive's order.
  std::size_t d0 = r.out.find("D0/F0.TXT\n"), d11 = r.out.find("D11/F59.TXT\n"),
              big = r.out.find("BIG1.BIN\n");
  EXPECT_LT(d0, d11);
  EXPECT_LT(d11, big);
  EXPECT_NE(big, std::string::npos);
}

TEST(Sfx, ProgramWithoutArchiveIsRefused) {
  ScratchDir box;
  RunResult r = RunTool({BinPath("tessaly-sfx"), box / "dest"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("no archive attached"), std::string::npos) << r.err;
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int code;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class SfxUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(SfxUsage, ExitCode) {
  SfxBox b(kTree);
  std::vector<std::string> args = GetParam().args;
  args.insert(args.begin(), b.exe);
  RunResult r = RunTool(args, {}, b.box.path);
  EXPECT_EQ(r.code, GetParam().code) << r.err;
  if (GetParam().code != 0) {
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_FALSE(PathExists(b.dest));
}

INSTANTIATE_TEST_SUITE_P(Arguments, SfxUsage,
                         ::testing::Values(UsageCase{"help", {"--help"}, 0},
                                           UsageCase{"noDest", {"-d", "-o"}, 2},
                                           UsageCase{"unknownOption", {"-x", "dest"}, 2},
                                           UsageCase{"twoDestinations", {"dest", "other"}, 2},
                                           UsageCase{"emptyDest", {""}, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Hostile archives: an escaping entry makes the whole archive unsafe
// (exit 4): the harmless entry before it is taken back with the
// destination this run made, and nothing appears outside it.
struct EscapeCase {
  const char* name;
  std::vector<ArcEntry> (*entries)(const std::string& box);
  std::vector<std::string> flags;
  std::vector<std::string> env;
};
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class SfxEscapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(SfxEscapes, RefusedAndNothingOutside) {
  ScratchDir box;
  WriteBytes(box / "victim", "precious");
  std::vector<ArcEntry> entries = GetParam().entries(box.path);
  entries.insert(entries.begin(), {"OK.TXT", 'f', "fine"});
  WriteBytes(box / "DISK.EXE", MakeSfx(MakeArchive(entries)), 0755);
  std::vector<std::string> outside = Tree(box.path);
  std::vector<std::string> args = GetParam().flags;
  args.insert(args.begin(), box / "DISK.EXE");
  args.push_back(box / "dest");
  RunResult r = RunTool(args, GetParam().env, box.path);
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
  EXPECT_FALSE(PathExists(box / "dest"));
  EXPECT_EQ(Tree(box.path), outside);
  EXPECT_EQ(ReadBytes(box / "victim"), "precious");
}

std::vector<EscapeCase> EscapeCases() {
  struct Base {
    const char* name;
    std::vector<ArcEntry> (*entries)(const std::string& box);
  };
  std::vector<Base> cases = {
      {"absolutePath",
       [](const std::string& box) {
         return std::vector<ArcEntry>{{box + "/abs.txt", 'f', "x"}};
       }},
      {"dotDot",
       [](const std::string&) {
         return std::vector<ArcEntry>{{"../up.txt", 'f', "x"}};
       }},
      {"dotDotInside",
       [](const std::string&) {
         return std::vector<ArcEntry>{{"a/../../up.txt", 'f', "x"}};
       }},
      {"symlinkAbsoluteThenFileThroughIt",
       [](const std::string& box) {
         return std::vector<ArcEntry>{{"evil", 'l', box}, {"evil/through.txt", 'f', "x"}};
       }},
      {"symlinkUpThenFileThroughIt",
       [](const std::string&) {
         return std::vector<ArcEntry>{{"evil", 'l', ".."}, {"evil/victim", 'f', "overwritten"}};
       }},
      {"symlinkToLinkThatClimbs",
       [](const std::string&) {
         return std::vector<ArcEntry>{{"here", 'l', "."}, {"up", 'l', "here/.."}, {"up/victim", 'f', "bad"}};
       }},
      {"hardlinkOut",
       [](const std::string&) {
         return std::vector<ArcEntry>{{"hl", 'h', "../victim"}};
       }},
      {"hardlinkAbsolute",
       [](const std::string& box) {
         return std::vector<ArcEntry>{{"hl", 'h', box + "/victim"}};
       }},
      {"deviceNode",
       [](const std::string&) {
         return std::vector<ArcEntry>{{"null", 'c', ""}};
       }},
      {"fifo",
       [](const std::string&) {
         return std::vector<ArcEntry>{{"pipe", 'p', ""}};
       }},
  };
  std::vector<EscapeCase> all;
  for (const Base& c : cases) {
    for (const std::vector<std::string>& env : OpenRoads()) {
      all.push_back({c.name, c.entries, {}, env});
      all.push_back({c.name, c.entries, {"-d", "-o"}, env});
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Hostile, SfxEscapes, ::testing::ValuesIn(EscapeCases()), [](const auto& info) {
  return std::string(info.param.name) + (info.param.flags.empty() ? "_flat" : "_dirs") +
         RoadName(info.param.env);
});

TEST(Sfx, FileThroughAnInsideLinkIsRefused) {
  for (const std::vector<std::string>& env : OpenRoads()) {
    SCOPED_TRACE("road" + RoadName(env));
    // The link itself stays inside, but writing through any link is refused,
    // and with it the archive.
    SfxBox b({{"SUB/", 'd', ""}, {"link", 'l', "SUB"}, {"link/F.TXT", 'f', "x"}});
    RunResult r = b.Unpack({"-d"}, env);
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("link/F.TXT: refused: a path through the symbolic link link stored earlier"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(PathExists(b.dest));
  }
}

// A hard link joins only a file this run wrote. A name the destination
// held before is never joined, whatever the flags, and nothing is written;
// where the stored file was kept beside an older one or replaced it, the
// link joins the file this run wrote.
TEST(Sfx, HardLinksJoinOnlyWhatThisRunWrote) {
  const std::vector<std::vector<std::string>> everyFlag = {{}, {"-d"}, {"-o"}, {"-d", "-o"}};
  for (const std::vector<std::string>& flags : everyFlag) {
    SCOPED_TRACE(flags.size() == 2 ? "-d -o" : flags.empty() ? "none" : flags[0]);
    SfxBox b({{"OK.TXT", 'f', "fine"}, {"hl", 'h', "victim"}});
    WriteBytes(b.dest + "/victim", "precious");
    RunResult r = b.Unpack(flags);
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("hl: refused: hard link to a name no entry before it laid down"), std::string::npos)
        << r.err;
    EXPECT_EQ(Tree(b.dest), std::vector<std::string>{"victim"});
    struct stat st;
    ASSERT_EQ(lstat((b.dest + "/victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(ReadBytes(b.dest + "/victim"), "precious");
  }
  const struct {
    std::vector<std::string> flags;
    const char* landed;  // where the stored victim went
    const char* line;
  } stored[] = {
      {{"-d", "-v"}, "victim.001", "hl => victim.001\n"},
      {{"-d", "-o", "-v"}, "victim", "hl => victim\n"},
  };
  for (const auto& c : stored) {
    SCOPED_TRACE(c.landed);
    SfxBox b({{"victim", 'f', "mine"}, {"hl", 'h', "victim"}});
    WriteBytes(b.dest + "/victim", "precious");
    struct stat old;
    ASSERT_EQ(lstat((b.dest + "/victim").c_str(), &old), 0);
    RunResult r = b.Unpack(c.flags);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    struct stat landed, link, victim;
    ASSERT_EQ(lstat((b.dest + "/" + c.landed).c_str(), &landed), 0);
    ASSERT_EQ(lstat((b.dest + "/hl").c_str(), &link), 0);
    ASSERT_EQ(lstat((b.dest + "/victim").c_str(), &victim), 0);
    EXPECT_EQ(link.st_ino, landed.st_ino);
    EXPECT_EQ(landed.st_nlink, 2u);
    EXPECT_EQ(ReadBytes(b.dest + "/hl"), "mine");
    EXPECT_NE(link.st_ino, old.st_ino);
    // Kept beside it, the older file is as it was.
    if (std::string(c.landed) != "victim") {
      EXPECT_EQ(victim.st_ino, old.st_ino);
      EXPECT_EQ(victim.st_nlink, 1u);
      EXPECT_EQ(ReadBytes(b.dest + "/victim"), "precious");
    }
  }
}

// Where the destination's file system holds no links (FAT): each hard
// link is a copy of its file, with its mode and time, also where it
// replaces a file; a symbolic link is named on the error output and left
// out, and everything else is laid down.
TEST(Sfx, WithoutLinksHardLinksAreCopiesAndSymbolicLinksAreToldAndLeftOut) {
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"-d"}, std::vector<std::string>{"-d", "-o"}}) {
    SCOPED_TRACE(flags.size() == 2 ? "-d -o" : "-d");
    SfxBox b({{"BIN/", 'd', ""},
              {"BIN/TOOL", 'f', "#!/bin/sh\n"},
              {"BIN/SAME", 'h', "BIN/TOOL"},
              {"HL", 'h', "BIN/TOOL"},
              {"TOOL", 'l', "BIN/TOOL"},
              {"Z.TXT", 'f', "last"}});
    // An older file where a copy goes: replaced with -o, kept beside it
    // without.
    WriteBytes(b.dest + "/HL", "older");
    RunResult r = b.Unpack(flags, {kNoLinks});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("Operation not permitted"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("TOOL: not made: the destination's file system holds no symbolic links"),
              std::string::npos)
        << r.err;
    std::vector<std::string> want = {"BIN/", "BIN/SAME", "BIN/TOOL", "HL", "Z.TXT"};
    if (flags.size() == 1) want.insert(want.begin() + 4, "HL.001");
    EXPECT_EQ(Tree(b.dest), want);
    struct stat tool, same;
    ASSERT_EQ(lstat((b.dest + "/BIN/TOOL").c_str(), &tool), 0);
    ASSERT_EQ(lstat((b.dest + "/BIN/SAME").c_str(), &same), 0);
    EXPECT_NE(same.st_ino, tool.st_ino);
    EXPECT_EQ(tool.st_nlink, 1u);
    EXPECT_EQ(same.st_mode, tool.st_mode);
    EXPECT_EQ(same.st_mtim.tv_sec, tool.st_mtim.tv_sec);
    EXPECT_EQ(ReadBytes(b.dest + "/BIN/SAME"), "#!/bin/sh\n");
    EXPECT_EQ(ReadBytes(b.dest + (flags.size() == 1 ? "/HL.001" : "/HL")), "#!/bin/sh\n");
    if (flags.size() == 1) {
      EXPECT_EQ(ReadBytes(b.dest + "/HL"), "older");
    }
    EXPECT_EQ(ReadBytes(b.dest + "/Z.TXT"), "last");
  }
}

TEST(Sfx, PreexistingLinkInDestinationIsNotFollowed) {
  for (const std::vector<std::string>& env : OpenRoads()) {
    SCOPED_TRACE("road" + RoadName(env));
    for (std::vector<std::string> flags :
         {std::vector<std::string>{"-d"}, std::vector<std::string>{"-d", "-o"}}) {
      ScratchDir outside;
      SfxBox b(
          {{"SUB/", 'd', ""}, {"SUB/F.TXT", 'f', "x"}, {"SUB/DEEP/", 'd', ""}, {"SUB/DEEP/G.TXT", 'f', "g"}});
      mkdir(b.dest.c_str(), 0755);
      ASSERT_EQ(symlink(outside.path.c_str(), (b.dest + "/SUB").c_str()), 0);
      RunResult r = b.Unpack(flags, env);
      EXPECT_TRUE(Tree(outside.path).empty());
      if (flags.size() == 1) {
        EXPECT_NE(r.code, 0);
        EXPECT_EQ(Tree(b.dest), std::vector<std::string>{"SUB@"});
      } else {
        // -o replaces the link itself with the stored directory.
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(ReadBytes(b.dest + "/SUB/DEEP/G.TXT"), "g");
      }
    }
  }
}

// The packer's disk command writes what the disk-archive program unpacks.
TEST(SfxPacked, RoundTripKeepsTreeModesAndLinks) {
  ScratchDir box;
  WriteBytes(box / "src/README.TXT", "read me");
  WriteBytes(box / "src/BIN/TOOL", "#!/bin/sh\n", 0750);
  ASSERT_EQ(symlink("BIN/TOOL", (box / "src/TOOL").c_str()), 0);
  RunResult c = RunTool({BinPath("tessaly-pack"), "disk", box / "src", "-o", box / "D.EXE", "--level", "3"});
  ASSERT_EQ(c.code, 0) << c.err;
  RunResult r = RunTool({box / "D.EXE", "-d", box / "dest"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Tree(box / "dest"), (std::vector<std::string>{"BIN/", "BIN/TOOL", "README.TXT", "TOOL@"}));
  struct stat st;
  ASSERT_EQ(stat((box / "dest/BIN/TOOL").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // An archive made with a disk archive as the program image carries only
  // its own tree.
  RunResult again = RunTool(
      {BinPath("tessaly-pack"), "disk", box / "src/BIN", "-o", box / "E.EXE", "--sfx", box / "D.EXE"});
  ASSERT_EQ(again.code, 0) << again.err;
  RunResult r2 = RunTool({box / "E.EXE", box / "dest2"});
  ASSERT_EQ(r2.code, 0) << r2.err;
  EXPECT_EQ(Tree(box / "dest2"), std::vector<std::string>{"TOOL"});
}

struct CreateRefusal {
  const char* name;
  void (*prepare)(const std::string& src);
};
void PrintTo(const CreateRefusal& c, std::ostream* os) { *os << c.name; }

class SfxPackRefuses : public ::testing::TestWithParam<CreateRefusal> {};

TEST_P(SfxPackRefuses, NoArchiveWritten) {
  ScratchDir box;
  WriteBytes(box / "src/A.TXT", "a");
  GetParam().prepare(box / "src");
  RunResult c = RunTool({BinPath("tessaly-pack"), "disk", box / "src", "-o", box / "D.EXE"});
  EXPECT_NE(c.code, 0);
  EXPECT_FALSE(c.err.empty());
  EXPECT_EQ(Tree(box.path, "src"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Trees, SfxPackRefuses,
    ::testing::Values(
        CreateRefusal{"linkUp", [](const std::string& s) { (void)!symlink("../x", (s + "/L").c_str()); }},
        CreateRefusal{"linkAbsolute",
                      [](const std::string& s) { (void)!symlink("/etc/passwd", (s + "/L").c_str()); }},
        CreateRefusal{"fifo", [](const std::string& s) { mkfifo((s + "/P").c_str(), 0644); }},
        CreateRefusal{"notADirectory",
                      [](const std::string& s) {
                        unlink((s + "/A.TXT").c_str());
                        rmdir(s.c_str());
                        WriteBytes(s, "a file");
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
