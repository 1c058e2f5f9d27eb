// Data files at the limits of the format load with every field as written.
// A block of nearly 4 GiB (sparse) loads; sizes that add up past 32 bits do
// not.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/datafile/limit_packages.h"
#include "tests/datafile/package_fixture.h"
#include "tests/support/data_block.h"

namespace {

using fixture::Outcome;

// Builds data files at the edges of the format, loads them and compares the loaded header and disk
// records with the input. Those records live outside the fixture, so the program state is reset
// before and after each test. A file that is refused ends the process, so that case goes through
// RunToExit and is judged by status and message.
class DataFileLimits : public ::testing::Test {
 protected:
  void SetUp() override { fixture::ResetProgramState(); }
  void TearDown() override { fixture::ResetProgramState(); }
  TempDrive drive;
};

// Holds a builder instead of a finished package, so each package is made only when the loop
// reaches it.
struct LimitCase {
  const char* name;
  PackageInput (*make)();
};

const LimitCase kPackages[] = {
    {"full width, fifteen disks", limits::FullWidth},
    {"empty fields, fifteen disks", limits::EmptyFields},
    {"short texts with leftovers", limits::Leftovers},
};

TEST_F(DataFileLimits, EveryFieldLoadsAsWritten) {
  for (const LimitCase& c : kPackages) {
    SCOPED_TRACE(c.name);
    // SetUp ran once for the whole loop, so each further package needs its own reset before
    // loading.
    fixture::ResetProgramState();
    PackageInput pkg = c.make();
    // Stops here if the builder broke a rule of the format, before the loader could be blamed for
    // it.
    ASSERT_EQ(CheckPackage(pkg), "");
    ASSERT_EQ(fixture::LoadProgram(fixture::WriteProgram(drive, pkg)), 0);
    EXPECT_EQ(dataHeader.baseName, pkg.baseName);
    EXPECT_EQ(dataHeader.version, pkg.version);
    EXPECT_EQ(dataHeader.shortDescription, pkg.shortDescription);
    EXPECT_EQ(dataHeader.longDescription, pkg.longDescription);
    EXPECT_EQ(dataHeader.language, pkg.language);
    EXPECT_EQ(dataHeader.installerName, pkg.installerName);
    EXPECT_EQ(dataHeader.readmeName, pkg.readmeName);
    EXPECT_EQ(dataHeader.defaultDestination, pkg.defaultDestination);
    EXPECT_EQ(dataHeader.optionFlags, pkg.optionFlags);
    ASSERT_EQ(dataHeader.diskCount, pkg.disks.size());
    for (std::size_t k = 0; k < pkg.disks.size(); ++k) {
      SCOPED_TRACE(k + 1);
      const DiskInput& d = pkg.disks[k];
      ASSERT_NE(diskRecords[k], nullptr);
      EXPECT_EQ(diskRecords[k]->fileName, d.fileName);
      EXPECT_EQ(diskRecords[k]->subdirectory, d.subdirectory);
      // A negative value in the input stands for the disk's own number counted from 1, so the
      // third disk loads as 3.
      EXPECT_EQ(diskRecords[k]->diskFlags, d.diskFlags < 0 ? int(k + 1) : d.diskFlags);
      EXPECT_EQ(DiskFileSize(diskRecords[k]), d.contents.size());
    }
  }
}

TEST_F(DataFileLimits, BlockOfNearlyFourGiBLoads) {
  std::string path = drive.Host("HUGE.EXE");
  ASSERT_TRUE(limits::WriteHuge(path, fixture::StubBytes()));
  ASSERT_EQ(fixture::LoadProgram(path), 0);
  ASSERT_EQ(dataHeader.diskCount, 2);
  EXPECT_EQ(DiskFileSize(diskRecords[0]), limits::kHugeFirst);
  EXPECT_EQ(DiskFileSize(diskRecords[1]), limits::kHugeSecond);
  EXPECT_STREQ(diskRecords[1]->subdirectory, "TWO");
}

TEST_F(DataFileLimits, SizesThatAddUpPastThirtyTwoBitsAreACrossMatchFault) {
  // 0xFFFFFFFF + 101 bytes wrap around to the 100 the block holds.
  PackageInput pkg = fixture::Package({0, 100});
  std::string block = BuildDataBlock(pkg);
  // Only the size fields are patched; the contents stay 0 and 100 bytes. A sum kept in 32 bits
  // would match the block and let the file load, so the total must be formed in a wider type or
  // checked for overflow.
  limits::SetFileSize(&block, 1, 0xFFFFFFFFu);
  limits::SetFileSize(&block, 2, 101);
  drive.WriteFile("WRAP.EXE", fixture::StubBytes() + block, 0755);
  std::string path = drive.Host("WRAP.EXE");
  Outcome out = fixture::RunToExit([&] {
    fixture::TypeAtWaits({fixture::kEnter});
    fixture::LoadProgram(path);
  });
  EXPECT_EQ(out.status, 3);
  EXPECT_EQ(out.errorText, "The data file is not valid:\nsignature Cross Match failed:\n" + path + ".");
}

}  // namespace
