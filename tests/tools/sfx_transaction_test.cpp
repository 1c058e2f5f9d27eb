// The disk archive's unpacking as a transaction: every step goes through
// the held parent of its entry, and whatever ends a run early (a swap of a
// directory, a signal, a kill found by the next run, a memory limit) leaves
// the destination as it was.
#include <gtest/gtest.h>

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
