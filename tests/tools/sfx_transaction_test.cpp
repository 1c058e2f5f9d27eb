// The disk archive's unpacking as a transaction: every step goes through
// the held parent of its entry, and whatever ends a run early (a swap of a
// directory, a signal, a kill found by the next run, a memory limit) leaves
// the destination as it was.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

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
  Interrupted() {
    WriteBytes(dest + "/DATA", "mine");
    WriteBytes(dest + "/KEEP.TXT", "kept");
    std::vector<ArcEntry> entries = {{"NEW.TXT", 'f', "new"},
                                     {"DATA/", 'd', ""},
                                     {"DATA/BIG.BIN", 'f', std::string(size_t(192) << 20, 'z')}};
    AddManyFiles(&entries, "DATA/", 20);
    WriteBytes(exe, MakeSfx(MakeArchive(entries)), 0755);
    before = Tree(dest);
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
};

// A stop signal while the large file is written takes back what the run
// wrote and puts the user's file back: the destination is as it was.
TEST(SfxTransaction, StopSignalLeavesTheDestinationAsItWas) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    Interrupted x;
    bool seen = false;
    int code = x.RunUntilTheLargeFile(signal, &seen);
    ASSERT_TRUE(seen) << "the large file was never seen being written";
    EXPECT_EQ(code, 128 + signal);
    EXPECT_EQ(Tree(x.dest), x.before);
    EXPECT_EQ(ReadBytes(x.dest + "/DATA"), "mine");
  }
}

// Killed at the same moment, the run leaves its journal; the next disk
// archive into the destination, another one, undoes what it did first.
TEST(SfxTransaction, NextRunFinishesTheTakeBackOfAKilledOne) {
  Interrupted x;
  bool seen = false;
  EXPECT_EQ(x.RunUntilTheLargeFile(SIGKILL, &seen), 128 + SIGKILL);
  ASSERT_TRUE(seen) << "the large file was never seen being written";
  EXPECT_FALSE(PathExists(x.dest + "/DATA/BIG.BIN"));  // never under its own name while it is written
  WriteBytes(x.box / "OTHER.EXE", MakeSfx(MakeArchive({{"OTHER.TXT", 'f', "other"}})), 0755);
  RunResult r = RunTool({x.box / "OTHER.EXE", "-d", "-o", x.dest});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> want = x.before;
  want.push_back("OTHER.TXT");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Tree(x.dest), want);
  EXPECT_EQ(ReadBytes(x.dest + "/DATA"), "mine");
}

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

}  // namespace
