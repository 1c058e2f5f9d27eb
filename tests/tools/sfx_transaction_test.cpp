// The disk archive's unpacking as a transaction: every step goes through
// the held parent of its entry, and whatever ends a run early (a swap of a
// directory, a signal, a kill found by the next run, a memory limit) leaves
// the destination as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include "tests/support/support.h"
#include "tests/tools/running_tool.h"
#include "tests/tools/tool_run.h"

namespace {

// Entries enough for more lines than the pipe of a RunningTool holds: the
// run blocks before its commit until they are read.
void AddManyFiles(std::vector<ArcEntry>* entries, const std::string& dir, int count) {
  for (int i = 0; i < count; ++i) {
    std::string name = dir + "F" + std::to_string(10000 + i) + ".TXT";
    entries->push_back({name, 'f', "new " + name});
  }
}

// Stopped once its staging directory appears, the run meets a directory of
// the destination swapped for a link to a directory outside it: what it
// replaces there at its commit stays inside the destination.
TEST(SfxTransaction, DirectorySwappedForALinkDuringTheCommitLeadsNowhere) {
  ScratchDir box;
  std::string dest = box / "dest", secret = box / "secret";
  WriteBytes(dest + "/a/target", "mine");
  WriteBytes(secret + "/target", "secret");
  chmod(secret.c_str(), 0700);
  std::vector<ArcEntry> entries = {{"a/", 'd', ""}, {"a/target", 'f', "the archive's"}};
  AddManyFiles(&entries, "", 400);
  WriteBytes(box / "DISK.EXE", MakeSfx(MakeArchive(entries)), 0755);
  RunningTool run({box / "DISK.EXE", "-d", "-o", dest});
  ASSERT_GT(run.pid, 0);
  bool staging = WaitForEntries(dest, kSfxStagingPrefix, 1);
  kill(run.pid, SIGSTOP);
  bool swapped = rename((dest + "/a").c_str(), (dest + "/a.old").c_str()) == 0 &&
                 symlink(secret.c_str(), (dest + "/a").c_str()) == 0;
  kill(run.pid, SIGCONT);
  int code = run.Finish();
  ASSERT_TRUE(staging) << "no staging directory seen";
  ASSERT_TRUE(swapped);
  EXPECT_EQ(ReadBytes(secret + "/target"), "secret");
  EXPECT_EQ(Tree(secret), std::vector<std::string>{"target"});
  // The replacement is refused where the directory was (a link stands
  // there now), or made in the directory the run held.
  EXPECT_TRUE(code == kSfxIoError || code == kSfxOk) << code;
  std::string kept = ReadBytes(dest + "/a.old/target");
  EXPECT_TRUE(kept == "mine" || kept == "the archive's") << kept;
  EXPECT_EQ(EntriesStarting(dest, kSfxStagingPrefix), std::vector<std::string>{});
}

}  // namespace

namespace {

// A destination with a user's file where the disk has a directory, and a
// disk whose large file inside that directory takes a while to write.
struct Interrupted {
  ScratchDir box;
  std::string dest = box / "dest";
  std::string exe = box / "DISK.EXE";
  std::vector<std::string> before;
  // frames > 0: the disk's stream in frames of that many bytes with their
  // index, decoded on several threads.
  explicit Interrupted(std::size_t frames = 0) {
    WriteBytes(dest + "/DATA", "mine");
    WriteBytes(dest + "/KEEP.TXT", "kept");
    WriteBytes(dest + "/OLD/MINE.TXT", "mine too");
    std::vector<ArcEntry> entries = {{"NEW.TXT", 'f', "new"},
                                     {"OLD/", 'd', ""},
                                     {"OLD/NEW.TXT", 'f', "new there"},
                                     {"DATA/", 'd', ""},
                                     {"DATA/BIG.BIN", 'f', std::string(size_t(192) << 20, 'z')}};
    AddManyFiles(&entries, "DATA/", 20);
    WriteBytes(exe, MakeSfx(MakeArchive(entries, frames)), 0755);
    before = Tree(dest);
    // The existing directories' times, from long ago.
    for (const std::string& dir : {dest + "/OLD", dest}) {
      struct timespec times[2] = {{1000000000, 0}, {1000000000, 500}};
      utimensat(AT_FDCWD, dir.c_str(), times, 0);
    }
  }
  // A directory's modification time, in nanoseconds.
  static int64_t MTime(const std::string& dir) {
    struct stat st;
    return stat(dir.c_str(), &st) != 0 ? -1 : int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  // Starts the disk and waits until the large file is being written under
  // its part name in the disk's DATA directory, once the user's file has
  // gone aside into the staging directory (next to its journal); then
  // sends the signal. The run's exit code.
  int RunUntilTheLargeFile(int signal, bool* seen) {
    RunningTool run({exe, "-d", "-o", dest});
    *seen = run.pid > 0 && WaitForEntries(dest, kSfxStagingPrefix, 1);
    std::vector<std::string> staging = EntriesStarting(dest, kSfxStagingPrefix);
    *seen = *seen && staging.size() == 1 && WaitForEntries(dest + "/" + staging[0], "", 2);
    // The directory follows the move aside at once; the large file's bytes
    // come first in it.
    struct stat st;
    for (long i = 0;
         *seen && i < 100000000 && !(stat((dest + "/DATA").c_str(), &st) == 0 && S_ISDIR(st.st_mode)); ++i)
      sched_yield();
    *seen = *seen && WaitForEntries(dest + "/DATA", kSfxPartPrefix, 1);
    kill(run.pid, signal);
    return run.Finish();
  }
  // Another disk archive, run into the destination after a killed run:
  // the destination as it was, with that archive's file.
  void ExpectTheNextRunToUndoIt() {
    WriteBytes(box / "OTHER.EXE", MakeSfx(MakeArchive({{"OTHER.TXT", 'f', "other"}})), 0755);
    RunResult r = RunTool({box / "OTHER.EXE", "-d", "-o", dest});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> want = before;
    want.push_back("OTHER.TXT");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Tree(dest), want);
    EXPECT_EQ(ReadBytes(dest + "/DATA"), "mine");
  }
};

// A stop signal while the large file is written takes back what the run
// wrote and puts the user's file back: the destination is as it was.
TEST(SfxTransaction, StopSignalLeavesTheDestinationAsItWas) {
  // Decoded by one thread, and by several in independent frames.
  for (std::size_t frames : {std::size_t(0), std::size_t(8) << 20})
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(strsignal(signal)) + (frames ? " framed" : ""));
      Interrupted x(frames);
      bool seen = false;
      int code = x.RunUntilTheLargeFile(signal, &seen);
      ASSERT_TRUE(seen) << "the large file was never seen being written";
      EXPECT_EQ(code, 128 + signal);
      // The directories it changed and changed back have their times again.
      for (const std::string& dir : {x.dest + "/OLD", x.dest})
        EXPECT_EQ(Interrupted::MTime(dir), 1000000000000000500) << dir;
      EXPECT_EQ(Tree(x.dest), x.before);
      EXPECT_EQ(ReadBytes(x.dest + "/DATA"), "mine");
    }
}

// Killed at the same moment, the run leaves its journal; the next disk
// archive into the destination, another one, undoes what it did first.
TEST(SfxTransaction, NextRunFinishesTheTakeBackOfAKilledOne) {
  for (std::size_t frames : {std::size_t(0), std::size_t(8) << 20}) {
    SCOPED_TRACE(frames ? "framed" : "one frame");
    Interrupted x(frames);
    bool seen = false;
    EXPECT_EQ(x.RunUntilTheLargeFile(SIGKILL, &seen), 128 + SIGKILL);
    ASSERT_TRUE(seen) << "the large file was never seen being written";
    EXPECT_FALSE(PathExists(x.dest + "/DATA/BIG.BIN"));  // never under its own name while it is written
    x.ExpectTheNextRunToUndoIt();
  }
}

// A second run into the destination while one is unpacking there is
// refused before it writes anything: were both to go on, a later replay of
// the one that was killed would remove what the other put in its names.
TEST(SfxTransaction, ASecondRunIntoTheSameDestinationIsRefused) {
  Interrupted x;
  RunningTool first({x.exe, "-d", "-o", x.dest});
  ASSERT_GT(first.pid, 0);
  bool seen = WaitForEntries(x.dest, kSfxStagingPrefix, 1);
  WriteBytes(x.box / "OTHER.EXE", MakeSfx(MakeArchive({{"OTHER.TXT", 'f', "other"}})), 0755);
  RunResult second = RunTool({x.box / "OTHER.EXE", "-d", "-o", x.dest});
  kill(first.pid, SIGKILL);
  EXPECT_EQ(first.Finish(), 128 + SIGKILL);
  ASSERT_TRUE(seen) << "no staging directory seen";
  EXPECT_EQ(second.code, kSfxIoError) << second.err;
  EXPECT_NE(second.err.find("another run is unpacking into it; nothing was extracted"), std::string::npos)
      << second.err;
  EXPECT_FALSE(PathExists(x.dest + "/OTHER.TXT"));
  // The next run, alone, undoes the killed one's.
  x.ExpectTheNextRunToUndoIt();
}

}  // namespace

namespace {

// Makes the directories of rel below root one at a time (mkdirat and
// openat), as deep as the case asks.
void MakeDirsBelow(const std::string& root, const std::string& rel) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t at = 0, slash; fd >= 0 && (slash = rel.find('/', at)) != std::string::npos;
       at = slash + 1) {
    std::string name = rel.substr(at, slash - at);
    mkdirat(fd, name.c_str(), 0755);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  if (fd >= 0) close(fd);
}

// A run that ends once its commit is recorded leaves the commit to the
// next run into the destination, which finishes it from the journal (the
// replacement in place of the user's file, the disk's directory where the
// user's file stood) before its own entries; a damaged one is taken back
// whole. At the top of the destination and 1,800 levels down (paths of
// 3,600 bytes, each step through its own parent).
struct EndedCase {
  const char* name;
  int levels;
  bool damaged;  // else killed the moment its commit is recorded
};

void PrintTo(const EndedCase& c, std::ostream* os) { *os << c.name; }

class SfxEndedRun : public ::testing::TestWithParam<EndedCase> {};

TEST_P(SfxEndedRun, NextRunFindsTheDestinationWholeOrAsItWas) {
  const EndedCase& c = GetParam();
#if !TESSALY_TEST_SEAMS
  if (!c.damaged) GTEST_SKIP() << "the kill at the commit is a seam of test builds";
#endif
  ScratchDir box;
  const std::string dest = box / "dest";
  std::string deep;
  for (int i = 0; i < c.levels; ++i) deep += "a/";
  mkdir(dest.c_str(), 0755);
  MakeDirsBelow(dest, deep);
  WriteBytes(dest + "/" + deep + "OLD.TXT", "old");
  WriteBytes(dest + "/" + deep + "DATA", "mine");
  const std::vector<std::string> before = Tree(dest);

  std::vector<ArcEntry> entries;
  for (std::size_t slash = deep.find('/'); slash != std::string::npos; slash = deep.find('/', slash + 1))
    entries.push_back({deep.substr(0, slash + 1), 'd', ""});
  for (const ArcEntry& e : std::vector<ArcEntry>{{"OLD.TXT", 'f', "replacement"},
                                                 {"NEW.TXT", 'f', "new"},
                                                 {"EMPTY.TXT", 'f', ""},
                                                 {"DATA/", 'd', ""},
                                                 {"DATA/IN.TXT", 'f', "in"}})
    entries.push_back({deep + e.path, e.type, e.data});
  const std::string archive = MakeArchive(entries);
  const std::string other = "another stream";
  WriteBytes(box / "DISK.EXE", MakeSfx(archive, c.damaged ? &other : nullptr), 0755);
  RunResult first = RunTool({box / "DISK.EXE", "-d", "-o", dest}, {"TESSALY_TEST_KILL_AT_COMMIT=1"});
  EXPECT_EQ(first.code, c.damaged ? int(kSfxDamaged) : 128 + SIGKILL) << first.err.substr(0, 300);
  EXPECT_EQ(ReadBytes(dest + "/" + deep + "OLD.TXT"), "old");  // nothing renamed into place yet
  EXPECT_EQ(EntriesStarting(dest, kSfxStagingPrefix).size(), c.damaged ? 0u : 1u);

  WriteBytes(box / "OTHER.EXE", MakeSfx(MakeArchive({{"OTHER.TXT", 'f', "other"}})), 0755);
  RunResult next = RunTool({box / "OTHER.EXE", "-d", "-o", dest});
  ASSERT_EQ(next.code, 0) << next.err.substr(0, 300);
  std::vector<std::string> want = before;
  if (!c.damaged) {
    want.erase(std::find(want.begin(), want.end(), deep + "DATA"));
    for (const char* made : {"DATA/", "DATA/IN.TXT", "NEW.TXT", "EMPTY.TXT"}) want.push_back(deep + made);
  }
  want.push_back("OTHER.TXT");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Tree(dest), want);
  EXPECT_EQ(ReadBytes(dest + "/" + deep + "OLD.TXT"), c.damaged ? "old" : "replacement");
  if (!c.damaged) {
    EXPECT_EQ(ReadBytes(dest + "/" + deep + "DATA/IN.TXT"), "in");
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, SfxEndedRun,
                         ::testing::Values(EndedCase{"killedAtTheCommit", 0, false},
                                           EndedCase{"killedAtTheCommit1800LevelsDown", 1800, false},
                                           EndedCase{"damaged1800LevelsDown", 1800, true}),
                         [](const ::testing::TestParamInfo<EndedCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace

namespace {

// Many empty files, in directories of a thousand, unpacked under an
// address-space limit: what the run keeps per entry is a few bytes, so
// that they fit in a little memory; where even that is not there, the
// allocation that fails takes back what was written: the destination is
// whole or as it was.
TEST(SfxTransaction, ManyFilesUnderAMemoryLimitArriveWholeOrNotAtAll) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
#endif
  constexpr int kFiles = 120000;
  std::vector<ArcEntry> entries;
  entries.reserve(kFiles + kFiles / 1000);
  for (int i = 0; i < kFiles; ++i) {
    std::string dir = "D" + std::to_string(100 + i / 1000) + "/";
    if (i % 1000 == 0) entries.push_back({dir, 'd', ""});
    entries.push_back({dir + "F" + std::to_string(100000 + i), 'f', ""});
  }
  ScratchDir box;
  WriteBytes(box / "MANY.EXE", MakeSfx(MakeArchive(entries)), 0755);
  struct Limit {
    const char* mib;
    bool fits;  // it must fit; else it may not
  } limits[] = {{"400", true}, {"40", false}};
  for (const Limit& l : limits) {
    SCOPED_TRACE(std::string(l.mib) + " MiB");
    std::string dest = box / (std::string("dest") + l.mib);
    WriteBytes(dest + "/MINE.TXT", "mine");
    RunResult r = RunTool({box / "MANY.EXE", "-d", "-o", dest}, {std::string(kAddressSpaceMiB) + l.mib});
    if (l.fits || r.code == kSfxOk) {
      ASSERT_EQ(r.code, kSfxOk) << r.err;
      EXPECT_EQ(Tree(dest).size(), size_t(kFiles + kFiles / 1000 + 1));
    } else {
      EXPECT_EQ(r.code, kSfxNoMemory) << r.err;
      EXPECT_NE(r.err.find("out of memory"), std::string::npos) << r.err;
      EXPECT_EQ(Tree(dest), std::vector<std::string>{"MINE.TXT"});
    }
  }
}

// A framed archive under address-space limits from too little to enough:
// several decoders may run out of memory at once, and the first to find
// it takes the run back while the others wait for the end it makes.
TEST(SfxTransaction, FramesDecodedUnderAMemoryLimitArriveWholeOrNotAtAll) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
#endif
  std::vector<ArcEntry> entries;
  std::string text;
  for (int i = 0; text.size() < (26u << 20); ++i)
    text += "line " + std::to_string(i * 7919 % 1000003) + " of a log\n";
  for (int i = 0; i < 4; ++i)
    entries.push_back({"LOG" + std::to_string(i) + ".TXT", 'f', text.substr(std::size_t(i) << 20)});
  ScratchDir box;
  WriteBytes(box / "BIG.EXE", MakeSfx(MakeArchive(entries, 4u << 20)), 0755);
  bool refused = false, unpacked = false;
  for (int mib = 20; mib <= 120 && !unpacked; mib += 4) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    std::string dest = box / ("dest" + std::to_string(mib));
    WriteBytes(dest + "/LOG0.TXT", "mine");
    RunResult r =
        RunTool({box / "BIG.EXE", "-o", dest}, {std::string(kAddressSpaceMiB) + std::to_string(mib)});
    if (r.code == kSfxOk) {
      unpacked = true;
      EXPECT_TRUE(ReadBytes(dest + "/LOG3.TXT") == entries[3].data);
    } else {
      refused = true;
      EXPECT_EQ(r.code, kSfxNoMemory) << r.err;
      EXPECT_EQ(Tree(dest), std::vector<std::string>{"LOG0.TXT"}) << r.err;
      EXPECT_EQ(ReadBytes(dest + "/LOG0.TXT"), "mine");
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(unpacked);
}

}  // namespace

namespace {

// One record of a run's journal as the run writes it: kind, name length,
// staging number, name, then the length and the kind again.
std::string JournalRecord(char kind, unsigned stage, const std::string& name) {
  std::string r(1, kind);
  r += char(name.size() & 0xFF);
  r += char(name.size() >> 8);
  for (int i = 0; i < 4; ++i) r += char((stage >> (8 * i)) & 0xFF);
  r += name;
  r += char(name.size() & 0xFF);
  r += char(name.size() >> 8);
  r += kind;
  return r;
}

struct LeftoverCase {
  const char* name;
  unsigned owner;  // of DEST and of the leftover staging directory
  const char* sudoUid;
  const char* journal;  // the records' names: 'C' made, 'D' directory, 'A' aside (stage 0)
  bool staysLeftOver;   // not this user's, or not all of it can be put back: it stays
};

// A leftover staging directory that no run of this user's left, or whose
// journal names what lies outside DEST, changes nothing outside DEST and
// nothing that the journal's run did not make: a sudo user's own, planted
// in their DEST, naming root's files there; root's own, naming paths that
// climb out.
TEST(SfxTransaction, ALeftoverJournalTouchesNothingItsRunDidNotMake) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  TestAccounts accounts;
  const LeftoverCase cases[] = {
      {"plantedByTheSudoUser", TestAccounts::kOtherUid, "4242", "CKEEP.TXT|DSUB|AROOTS.TXT", true},
      {"climbingNames", 0, nullptr, "C../OUTSIDE.TXT|D../OUTDIR|A../MOVED.TXT|CSUB/../../OUTSIDE.TXT", true},
  };
  for (const LeftoverCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir box;
    chmod(box.path.c_str(), 0755);
    std::string dest = box / "dest";
    WriteBytes(box / "OTHER.EXE", MakeSfx(MakeArchive({{"OTHER.TXT", 'f', "other"}})), 0755);
    WriteBytes(box / "OUTSIDE.TXT", "outside");
    mkdir((box / "OUTDIR").c_str(), 0755);
    WriteBytes(dest + "/KEEP.TXT", "root's");
    WriteBytes(dest + "/SUB/IN.TXT", "in");
    std::string staging = dest + "/" + kSfxStagingPrefix + "1-0";
    WriteBytes(staging + "/0", "stage 0");
    std::string records;
    for (std::string rest = c.journal; !rest.empty();) {
      size_t bar = rest.find('|');
      std::string one = rest.substr(0, bar);
      records += JournalRecord(one[0], 0, one.substr(1));
      rest = bar == std::string::npos ? "" : rest.substr(bar + 1);
    }
    WriteBytes(staging + "/journal", records, 0600);
    chmod(staging.c_str(), 0700);
    if (c.owner != 0) {
      ASSERT_EQ(chown(dest.c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(chown(staging.c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(chown((staging + "/journal").c_str(), c.owner, c.owner), 0);
    }
    std::vector<std::string> outside = Tree(box.path, "dest");
    std::vector<std::string> inside = Tree(dest);
    std::vector<std::string> env = accounts.Env();
    if (c.sudoUid != nullptr) env.push_back(std::string("SUDO_UID=") + c.sudoUid);
    RunResult r = RunTool({box / "OTHER.EXE", "-d", "-o", dest}, env);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Tree(box.path, "dest"), outside);
    EXPECT_EQ(ReadBytes(box / "OUTSIDE.TXT"), "outside");
    EXPECT_EQ(ReadBytes(dest + "/KEEP.TXT"), "root's");
    EXPECT_EQ(ReadBytes(dest + "/SUB/IN.TXT"), "in");
    EXPECT_EQ(PathExists(staging), c.staysLeftOver);
    if (c.staysLeftOver) {
      EXPECT_EQ(ReadBytes(staging + "/0"), "stage 0");
    }
  }
}

}  // namespace
