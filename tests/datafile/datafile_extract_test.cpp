// Extraction of the embedded files into the working directory: contents,
// modes, the overwrite question, the percentages per chunk, early stops
// and the removal of what was written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>

#include "tests/datafile/package_fixture.h"
#include "tests/support/copy_roads.h"
#include "tests/support/headless.h"
#include "tests/support/seams.h"

namespace {

using fixture::Key;

class Extraction : public ::testing::Test {
 protected:
  void SetUp() override { fixture::ResetProgramState(); }
  void TearDown() override { fixture::ResetProgramState(); }

  // Writes and loads the package, with C:\WORK as the working directory,
  // held as the extraction holds it.
  void Load(const PackageInput& pkg) {
    path = fixture::WriteProgram(drive, pkg);
    ASSERT_EQ(fixture::LoadProgram(path), 0);
    ASSERT_EQ(DosMkdir("C:\\WORK", 0700), 0);
    ASSERT_EQ(DATOpenWorkPlace("C:\\WORK", true), 1);
  }

  int Extract() { return DATExtractFiles(path.c_str()); }

  static unsigned Mode(const std::string& host) {
    struct stat st;
    return stat(host.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0;
  }

  // Row 13 with the path at its column and, unless empty, the percentage
  // three columns behind it.
  static std::string ProgressRow(const std::string& dosPath, const std::string& percent) {
    int col = (80 - int(dosPath.size())) / 2 - 4;
    std::string row = std::string(std::size_t(col - 1), ' ') + dosPath;
    if (!percent.empty()) row += "   " + percent;
    return row;
  }

  TempDrive drive;
  std::string path;
};

TEST_F(Extraction, WritesEveryDiskExecutableForTheUserAlone) {
  PackageInput pkg = fixture::Package({147794, 5, 70000});
  Load(pkg);
  ASSERT_EQ(Extract(), 1);
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    std::string name = "WORK/DISK" + std::to_string(k) + ".EXE";
    EXPECT_EQ(drive.ReadFile(name), pkg.disks[std::size_t(k - 1)].contents);
    EXPECT_EQ(Mode(drive.Host(name)), 0700u);
    EXPECT_EQ(diskFileExtracted[k - 1], 1);
  }
  EXPECT_EQ(DATOutputPath(2), "C:\\WORK\\DISK2.EXE");
  EXPECT_EQ(Row(13), ProgressRow("C:\\WORK\\DISK3.EXE", "100 %"));
}

#if TESSALY_TEST_SEAMS  // the write-limit seam
// 147,794 bytes go in chunks of 65,280, 65,280 and 17,234; a write that
// comes back short stops the copy where the screen shows the last
// complete chunk.
struct ChunkCase {
  int64_t writeLimit;  // bytes the disk takes; -1: all
  int result;
  const char* percent;  // "" none yet
  std::size_t written;
};
const ChunkCase kChunkCases[] = {
    {-1, 1, "100 %", 147794},     {65279, 0, "", 65279},        {65280, 0, " 44 %", 65280},
    {130559, 0, " 44 %", 130559}, {130560, 0, " 88 %", 130560}, {147793, 0, " 88 %", 147793},
};

TEST_F(Extraction, PercentagePerChunkOf65280Bytes) {
  PackageInput pkg = fixture::Package({147794});
  Load(pkg);
  for (const ChunkCase& c : kChunkCases) {
    SCOPED_TRACE(c.writeLimit);
    HeadlessScreen();
    unlink(drive.Host("WORK/DISK1.EXE").c_str());
    diskFileExtracted[0] = 0;
    DosFaultWriteLimit(c.writeLimit);
    errno = 0;
    int result = Extract();
    int error = errno;
    DosFaultWriteLimit(-1);
    EXPECT_EQ(result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(error, 28);
    }
    EXPECT_EQ(Row(13), ProgressRow("C:\\WORK\\DISK1.EXE", c.percent));
    EXPECT_EQ(drive.ReadFile("WORK/DISK1.EXE"), pkg.disks[0].contents.substr(0, c.written));
    EXPECT_EQ(diskFileExtracted[0], 1);  // a partial file is removed at exit as well
  }
}

// The same stops on every road the copy may take, and a failing read of
// the program's file (from the start, or at the last chunk): a fault that
// is not a full drive.
TEST_F(Extraction, EveryCopyRoadStopsAlike) {
  std::vector<ChunkCase> cases(std::begin(kChunkCases), std::end(kChunkCases));
  constexpr int64_t kReadFault = -2, kLateReadFault = -3;  // write limits that stand for read faults
  cases.push_back({kReadFault, 0, "", 0});
  cases.push_back({kLateReadFault, 0, " 88 %", 130560});
  PackageInput pkg = fixture::Package({147794});
  Load(pkg);
  for (const CopyRoadCase& road : CopyRoads(kCopyBufferMax)) {
    for (const ChunkCase& c : cases) {
      SCOPED_TRACE(std::string(road.name) + ", " + std::to_string(c.writeLimit));
      unlink(drive.Host("WORK/DISK1.EXE").c_str());
      int status = RunInChild([&] {
        HeadlessScreen();
        std::vector<SyscallRule> rules = road.rules;
        if (c.writeLimit <= kReadFault) {
          uint32_t below = c.writeLimit == kLateReadFault ? uint32_t(kCopyBufferMax) : 0;
          for (const SyscallRule& r : ReadFaultOf(DATDataFile(), below)) rules.push_back(r);
        }
        ASSERT_TRUE(InstallSyscallFilter(rules));
        DosFaultWriteLimit(c.writeLimit < 0 ? -1 : c.writeLimit);
        errno = 0;
        EXPECT_EQ(Extract(), c.result);
        int error = errno;
        if (c.result == 0) {
          EXPECT_EQ(error, c.writeLimit <= kReadFault ? EIO : ENOSPC);
        }
        EXPECT_EQ(Row(13), ProgressRow("C:\\WORK\\DISK1.EXE", c.percent));
        EXPECT_EQ(diskFileExtracted[0], 1);
        DATCloseWorkPlaceForTest();
      });
      EXPECT_EQ(status, 0);
      EXPECT_EQ(drive.ReadFile("WORK/DISK1.EXE"), pkg.disks[0].contents.substr(0, c.written));
    }
  }
}
#endif  // TESSALY_TEST_SEAMS

TEST_F(Extraction, ZeroLengthFileShowsThePathButNoPercentage) {
  Load(fixture::Package({0}));
  ASSERT_EQ(Extract(), 1);
  EXPECT_TRUE(drive.Exists("WORK/DISK1.EXE"));
  EXPECT_EQ(drive.ReadFile("WORK/DISK1.EXE"), "");
  EXPECT_EQ(Row(13), ProgressRow("C:\\WORK\\DISK1.EXE", ""));
}

TEST_F(Extraction, NoDisksWritesNothing) {
  Load(fixture::Package({}));
  ASSERT_EQ(Extract(), 1);
  EXPECT_EQ(Row(13), "");
  DATRemoveFiles();
  EXPECT_FALSE(drive.Exists("WORK"));
}

TEST_F(Extraction, OverwriteQuestion) {
  const std::string prompt = "Overwrite C:\\WORK\\DISK1.EXE? (Y/N) ";
  const int col = (80 - 20 - 17) / 2;
  const struct {
    const char* name;
    std::vector<uint16_t> keys;
    int result;
    bool replaced;
    char echoed;  // 0: nothing visible
  } cases[] = {
      {"Y", {Key('Y')}, 1, true, 'Y'},
      {"y after keys that do not count", {Key('x'), fixture::kEnter, Key('y')}, 1, true, 'y'},
      {"N", {Key('N')}, 0, false, 'N'},
      {"n", {Key('n')}, 0, false, 'n'},
      {"Ctrl-Break", {fixture::kBreak}, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::ResetProgramState();
    HeadlessScreen();
    KbdQueueClear();
    PackageInput pkg = fixture::Package({3000, 10});
    path = fixture::WriteProgram(drive, pkg);
    ASSERT_EQ(fixture::LoadProgram(path), 0);
    mkdir(drive.Host("WORK").c_str(), 0700);
    ASSERT_EQ(DATOpenWorkPlace("C:\\WORK", true), 1);
    drive.WriteFile("WORK/DISK1.EXE", "old", 0644);
    unlink(drive.Host("WORK/DISK2.EXE").c_str());
    // Typed before the question: discarded, never an answer.
    KbdQueueKey(Key('Y'));
    fixture::TypeAtWaits(c.keys);

    EXPECT_EQ(Extract(), c.result);
    const fixture::Script& seen = fixture::CurrentScript();
    ASSERT_EQ(seen.screens.size(), c.keys.size());
    EXPECT_EQ(seen.screens[0][13],
              std::string(std::size_t(col - 1), ' ') + prompt.substr(0, prompt.size() - 1));
    EXPECT_EQ(seen.cursors[0], kCursorUnderline);
    EXPECT_EQ(ScrGetCursorShape(), kCursorHidden);
    EXPECT_EQ(drive.ReadFile("WORK/DISK1.EXE"), c.replaced ? pkg.disks[0].contents : "old");
    EXPECT_EQ(diskFileExtracted[0], c.replaced ? 1 : 0);
    EXPECT_EQ(drive.Exists("WORK/DISK2.EXE"), c.replaced);
    if (c.replaced) {
      // The prompt and the echoed answer are blanked.
      EXPECT_EQ(Row(13), ProgressRow("C:\\WORK\\DISK2.EXE", "100 %"));
    } else {
      std::string shown = c.echoed ? prompt + c.echoed : prompt.substr(0, prompt.size() - 1);
      EXPECT_EQ(Row(13), std::string(std::size_t(col - 1), ' ') + shown);
    }
    ConsoleSetKeyObserver(nullptr);
  }
}

TEST_F(Extraction, SameNameTwiceAsksAndReplaces) {
  PackageInput pkg = fixture::Package({500, 700});
  pkg.disks[1].fileName = "DISK1.EXE";
  Load(pkg);
  fixture::TypeAtWaits({Key('Y')});
  ASSERT_EQ(Extract(), 1);
  EXPECT_EQ(fixture::CurrentScript().screens.size(), 1u);
  EXPECT_EQ(drive.ReadFile("WORK/DISK1.EXE"), pkg.disks[1].contents);
  EXPECT_EQ(diskFileExtracted[0], 1);
  EXPECT_EQ(diskFileExtracted[1], 1);
  DATRemoveFiles();
  EXPECT_FALSE(drive.Exists("WORK"));
}

TEST_F(Extraction, RemovalAfterAnEarlyStopAndTwice) {
  PackageInput pkg = fixture::Package({100, 200, 300});
  Load(pkg);
  drive.WriteFile("WORK/DISK2.EXE", "keep out of the list", 0644);
  fixture::TypeAtWaits({Key('n')});
  ASSERT_EQ(Extract(), 0);
  EXPECT_EQ(diskFileExtracted[0], 1);
  EXPECT_EQ(diskFileExtracted[1], 0);
  EXPECT_FALSE(drive.Exists("WORK/DISK3.EXE"));

  // Only what was written is deleted: the refused file stays, and with it
  // the directory.
  DATRemoveFiles();
  EXPECT_FALSE(drive.Exists("WORK/DISK1.EXE"));
  EXPECT_TRUE(drive.Exists("WORK/DISK2.EXE"));
  EXPECT_TRUE(drive.Exists("WORK"));
  DATRemoveFiles();
  EXPECT_TRUE(drive.Exists("WORK/DISK2.EXE"));

  unlink(drive.Host("WORK/DISK2.EXE").c_str());
  DATRemoveFiles();
  EXPECT_FALSE(drive.Exists("WORK"));
  DATRemoveFiles();  // nothing left: no fault
  EXPECT_FALSE(drive.Exists("WORK"));
}

TEST_F(Extraction, WithoutAWorkingDirectoryTheRootOfTheDriveServes) {
  PackageInput pkg = fixture::Package({100});
  path = fixture::WriteProgram(drive, pkg);
  ASSERT_EQ(fixture::LoadProgram(path), 0);
  // No working directory named: the extraction takes the drive's root.
  drive.WriteFile("SUB/.keep", "");
  ASSERT_EQ(chdir(drive.Host("SUB").c_str()), 0);
  drive.WriteFile("DISK1.EXE", "old");
  fixture::TypeAtWaits({Key('Y')});
  ASSERT_EQ(Extract(), 1);
  EXPECT_EQ(DATOutputPath(1), "\\DISK1.EXE");
  EXPECT_EQ(drive.ReadFile("DISK1.EXE"), pkg.disks[0].contents);
  EXPECT_FALSE(drive.Exists("SUB/DISK1.EXE"));
  DATRemoveFiles();
  EXPECT_FALSE(drive.Exists("DISK1.EXE"));
  EXPECT_TRUE(drive.Exists("SUB"));
}

TEST_F(Extraction, OutputThatCannotBeCreated) {
  Load(fixture::Package({100}));
  // Named, but it cannot be held: the extraction tries it again.
  DATCloseWorkPlaceForTest();
  ASSERT_EQ(DATOpenWorkPlace("C:\\MISSING", true), 0);
  ScrTakeStdout();
  EXPECT_EQ(Extract(), 0);
  // Nothing drawn outside a box: the caller tells it, from errno.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ScrTakeStdout(), "");
  EXPECT_EQ(diskFileExtracted[0], 0);
}

TEST_F(Extraction, DataFileCutShortIsNotReportedAsWritten) {
  Load(fixture::Package({1000, 10}));
  // The program file changes under the run: the loaded sizes no longer fit.
  fixture::WriteProgram(drive, fixture::Package({10, 10}));
  errno = 0;
  EXPECT_EQ(Extract(), 0);
  EXPECT_NE(errno, 28);
  // Stopped before anything was written.
  EXPECT_FALSE(drive.Exists("WORK/DISK1.EXE"));
  EXPECT_FALSE(drive.Exists("WORK/DISK2.EXE"));
}

TEST_F(Extraction, DataFileDamagedSinceLoadingIsFatal) {
  PackageInput good = fixture::Package({100});
  const struct {
    const char* name;
    std::string leading, trailer;
    const char* what;
  } cases[] = {
      {"trailer", "EX02", "EX02", "invalid signature:\n"},
      {"leading", "EX02", "EX01", "signature Cross Match failed:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::ResetProgramState();
    Load(good);
    PackageInput bad = good;
    bad.leadingSignature = c.leading;
    bad.trailerSignature = c.trailer;
    fixture::WriteProgram(drive, bad);
    FatalExitCode = 4;  // whatever it holds is the exit code
    fixture::Outcome out = fixture::RunToExit([&] {
      fixture::TypeAtWaits({fixture::kEnter});
      Extract();
    });
    EXPECT_EQ(out.status, 4);
    EXPECT_EQ(out.errorText, std::string("The data file is not valid:\n") + c.what + path + ".");
    EXPECT_FALSE(drive.Exists("WORK"));
    rmdir(drive.Host("WORK").c_str());
  }
}

TEST_F(Extraction, SignalDuringTheCopyEndsTheRunCleanly) {
  Load(fixture::Package({200000}));
  int status = RunInChild([&] {
    SigInstall();
    SigSetStopHandler(StopOnSignal);
    raise(SIGTERM);  // recorded; acted on at the next copy step
    Extract();
  });
  EXPECT_EQ(status, 128 + SIGTERM);
  EXPECT_FALSE(drive.Exists("WORK"));
}

// A large file goes in steps of a power of two that show every whole
// percent on the way (each under a hundredth of the file, unless it is one
// buffer, as the steps of a small file are).
TEST(CopyStep, EveryWholePercentIsShown) {
  const uint32_t buffers[] = {65280, 4096};
  const uint32_t sizes[] = {0, 1, 147794, 6528000, 6528001, 13056000, 19999999, 1u << 30, UINT32_MAX};
  for (uint32_t buffer : buffers) {
    for (uint32_t size : sizes) {
      SCOPED_TRACE(std::to_string(buffer) + " " + std::to_string(size));
      uint32_t step = DATCopyStep(buffer, size);
      ASSERT_GE(step, buffer);
      EXPECT_TRUE(step == buffer || (step < size / 100 && (step & (step - 1)) == 0));
      EXPECT_LE(step, std::max(buffer, kMaxCopyStep));
      int last = 0;
      for (uint64_t done = 0; done < size;) {
        done = std::min<uint64_t>(size, done + step);
        int percent = int(double(done) / double(size) * 100.0);
        if (step < size / 100) {
          EXPECT_LE(percent - last, 1);
        }
        last = percent;
      }
      EXPECT_EQ(last, size > 0 ? 100 : 0);
    }
  }
}

// The heap's figure may exceed any 32-bit size (no limit at all reads as
// ULONG_MAX): the buffer still stays within its bound.
TEST(CopyBuffer, FallbackIsTheLargestBlockUpToTheBound) {
  struct Case {
    unsigned long largest;
    uint32_t size;
  } cases[] = {
      {0, 0},         {1, 1},         {4096, 4096},          {65279, 65279},
      {65280, 65280}, {65281, 65280}, {0xFFFFFFFFul, 65280}, {~0ul, 65280},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.largest);
    EXPECT_EQ(DATFallbackBufferSize(c.largest), c.size);
  }
}

}  // namespace
