// The program's file replaced between loading and extraction by one whose
// records differ: nothing is extracted (no cut-off archive is written),
// and the stop is not taken for a full drive.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "tests/datafile/package_fixture.h"

namespace {

// Each case loads a two-disk package, changes a copy of it, writes the copy under the same path
// and extracts from that path. The unchanged copy must unpack with its contents intact, while a
// changed one must make the extraction return 0 and leave neither disk file in the work place. The
// loaded records and the work place are global state, so they are reset around the test and again
// before each case.
class ReplacedFile : public ::testing::Test {
 protected:
  void SetUp() override { fixture::ResetProgramState(); }
  void TearDown() override { fixture::ResetProgramState(); }
  TempDrive drive;
};

TEST_F(ReplacedFile, RecordsThatDifferStopBeforeAnythingIsWritten) {
  const struct {
    const char* name;
    std::function<void(PackageInput*)> change;  // of the loaded package
    int result;
  } cases[] = {
      {"the same package again", [](PackageInput*) {}, 1},
      {"a longer second disk", [](PackageInput* s) { s->disks[1].contents += "more bytes"; }, 0},
      {"a shorter first disk", [](PackageInput* s) { s->disks[0].contents.resize(10); }, 0},
      {"another file name", [](PackageInput* s) { s->disks[1].fileName = "OTHER.EXE"; }, 0},
      {"one disk fewer", [](PackageInput* s) { s->disks.pop_back(); }, 0},
      {"one disk more",
       [](PackageInput* s) {
         s->disks.push_back(DiskInput{"DISK3.EXE", "", "abc", -1});
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::ResetProgramState();
    PackageInput loaded = fixture::Package({3000, 200});
    std::string path = fixture::WriteProgram(drive, loaded);
    ASSERT_EQ(fixture::LoadProgram(path), 0);
    ASSERT_EQ(DosMkdir("C:\\WORK", 0700), 0);
    ASSERT_EQ(DATOpenWorkPlace("C:\\WORK", true), 1);

    // The change goes to a copy, so loaded keeps the contents the extracted files are compared
    // with.
    PackageInput now = loaded;
    c.change(&now);
    fixture::WriteProgram(drive, now);
    // Cleared so that the check against 28, ENOSPC on Linux, sees no value left by earlier calls.
    errno = 0;
    EXPECT_EQ(DATExtractFiles(path.c_str()), c.result);
    if (c.result == 1) {
      EXPECT_EQ(drive.ReadFile("WORK/DISK1.EXE"), loaded.disks[0].contents);
      EXPECT_EQ(drive.ReadFile("WORK/DISK2.EXE"), loaded.disks[1].contents);
    } else {
      EXPECT_NE(errno, 28);
      EXPECT_FALSE(drive.Exists("WORK/DISK1.EXE"));
      EXPECT_FALSE(drive.Exists("WORK/DISK2.EXE"));
      EXPECT_EQ(diskFileExtracted[0], 0);
    }
    // The next case makes this directory again and would fail if it stayed.
    DATRemoveFiles();
    EXPECT_FALSE(drive.Exists("WORK"));
  }
}

}  // namespace
