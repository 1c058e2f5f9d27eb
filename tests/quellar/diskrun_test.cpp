// One disk's archive run: the child's command line, its screen, its exit
// codes, and the terminal and signals while it runs.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "platform/screen.h"
#include "platform/signals.h"
#include "quellar/quellar.h"
#include "tests/quellar/flow_fixture.h"
#include "tests/support/headless.h"
#include "tests/support/old_kernel.h"

namespace flow {
namespace {

class RunDiskArchiveTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    LoadPackage({{"DISK1.EXE", ""}, {"DISK2.EXE", "SUB2"}, {"DISK3.EXE", ""}});
  }
  // Runs disk `index`; the boxes shown afterwards are in the trace.
  int RunDisk(int index, const char* destination, const Keys& keys) {
    StartScript(keys);
    int result = -1;
    try {
      result = RunDiskArchive(index, destination);
    } catch (const ScriptEnd&) {
      ADD_FAILURE() << "more boxes than keys";
    }
    EXPECT_EQ(ScriptLeft(), 0u);
    EXPECT_EQ(ColorStackDepth(), 0);
    EXPECT_EQ(SavedScreenCount(), 0);
    return result;
  }
  std::string Run(int k, const std::string& dest) {
    return drive.Host("WORK/DISK" + std::to_string(k) + ".EXE") + "|-d|-o|" + dest + "|";
  }
};

struct DestinationCase {
  const char* given;
  const char* passed;
};

void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.given; }

class DestinationWithDrive : public RunDiskArchiveTest,
                             public ::testing::WithParamInterface<DestinationCase> {};

TEST_P(DestinationWithDrive, IsPassedToTheArchive) {
  WriteArchive(drive, "DISK2.EXE", 0);
  EXPECT_EQ(RunDisk(1, GetParam().given, {}), 1);
  EXPECT_EQ(ArchiveRuns(drive), std::vector<std::string>{Run(2, GetParam().passed)});
}

INSTANTIATE_TEST_SUITE_P(Cases, DestinationWithDrive,
                         ::testing::Values(DestinationCase{"C:\\SOFT", "C:\\SOFT"},
                                           DestinationCase{"\\SOFT", "C:\\SOFT"},
                                           DestinationCase{"SOFT\\SUB", "C:SOFT\\SUB"},
                                           DestinationCase{"d:\\x", "d:\\x"}, DestinationCase{"", "C:"}));

TEST_F(RunDiskArchiveTest, CurrentDriveFillsAMissingDrive) {
  std::string d = drive.AddDrive('D');
  ASSERT_EQ(chdir(d.c_str()), 0);
  WriteArchive(drive, "DISK1.EXE", 0);
  EXPECT_EQ(RunDisk(0, "\\SOFT", {}), 1);
  EXPECT_EQ(ArchiveRuns(drive), std::vector<std::string>{Run(1, "D:\\SOFT")});
}

struct ExitCase {
  const char* name;
  int exitCode;  // -1: no archive file; -2: not executable; -3: killed
  const char* destination;
  int result;
  const char* message;  // "" for none
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ArchiveExit : public RunDiskArchiveTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ArchiveExit, TellsTheCodesApart) {
  const ExitCase& c = GetParam();
  if (c.exitCode >= 0) WriteArchive(drive, "DISK1.EXE", c.exitCode);
  if (c.exitCode == -2) drive.WriteFile("WORK/DISK1.EXE", "#!/bin/sh\nexit 0\n", 0600);
  if (c.exitCode == -3) WriteArchive(drive, "DISK1.EXE", 0, "kill -KILL $$\n");
  // Something drawn before, to be found again afterwards.
  PrintAt(20, 10, "%s", "caller's screen");
  std::vector<uint8_t> before(ScrMemory(), ScrMemory() + kScreenBytes);
  bool box = *c.message != '\0';
  EXPECT_EQ(RunDisk(0, c.destination, box ? Keys{kEnter} : Keys{}), c.result);
  if (box) {
    ASSERT_EQ(Trace().size(), 1u);
    EXPECT_NE(Trace()[0].find("ERROR"), std::string::npos);
    std::string message = c.message;
    std::size_t cut = message.find('\n');
    EXPECT_NE(Trace()[0].find(message.substr(0, cut)), std::string::npos) << Trace()[0];
    EXPECT_NE(Trace()[0].find(message.substr(cut + 1)), std::string::npos) << Trace()[0];
    // The box stood over the caller's screen.
    EXPECT_NE(Trace()[0].find("caller's screen"), std::string::npos);
  } else {
    EXPECT_TRUE(Trace().empty());
  }
  // The screen is back exactly.
  EXPECT_EQ(std::vector<uint8_t>(ScrMemory(), ScrMemory() + kScreenBytes), before);
}

const char* const kGeneric =
    "An error occured during the file extraction.\nCheck that your system has enough disk space.";

INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveExit,
    ::testing::Values(ExitCase{"Success", 0, "C:\\SOFT", 1, ""},
                      ExitCase{"DiskFull", 50, "C:\\SOFT", 0,
                               "The disk C: is full. Please free some space\nor choose another drive."},
                      // The drive as the caller gave it, not the one added.
                      ExitCase{"DiskFullLowerCase", 50, "e:\\soft", 0,
                               "The disk e: is full. Please free some space\nor choose another drive."},
                      ExitCase{"DiskFullNoDrive", 50, "\\SOFT", 0,
                               "The disk \\: is full. Please free some space\nor choose another drive."},
                      ExitCase{"OtherCode", 3, "C:\\SOFT", 0, kGeneric},
                      ExitCase{"CodeOne", 1, "C:\\SOFT", 0, kGeneric},
                      ExitCase{"KilledBySignal", -3, "C:\\SOFT", 0, kGeneric},
                      ExitCase{"MissingArchive", -1, "C:\\SOFT", 0,
                               "Unable to start the DOS process.\nFree some memory and retry later (2)."},
                      ExitCase{"NotExecutable", -2, "C:\\SOFT", 0,
                               "Unable to start the DOS process.\nFree some memory and retry later (13)."}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

// Where the host lacks what an archive needs to run (an old kernel: no
// execveat and no /proc; a noexec working directory without memory
// files), the box says what is lacking instead of asking to free memory.
TEST_F(RunDiskArchiveTest, WhatTheHostLacksIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: private mounts";
  const struct {
    bool noexec;
    const char* lines[2];
  } cases[] = {
      {false,
       {"This kernel has no execveat, and /proc, which then", "serves in its place, is not mounted (38)."}},
      {true,
       {"The working directory is mounted noexec, and this", "memory files to run the archive from (13)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines[0]);
    int status = RunInChild([&] {
      ASSERT_EQ(unshare(CLONE_NEWNS), 0);
      ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
      WriteArchive(drive, "DISK1.EXE", 0);
      if (c.noexec) {
        // The work place held again, on a noexec mount in its place.
        DATCloseWorkPlaceForTest();
        const std::string archive = drive.ReadFile("WORK/DISK1.EXE");
        ASSERT_EQ(mount("none", drive.Host("WORK").c_str(), "tmpfs", MS_NOEXEC, "mode=0700"), 0);
        drive.WriteFile("WORK/DISK1.EXE", archive, 0700);
        ASSERT_EQ(DATOpenWorkPlace(WorkDirectory, true), 1);
      } else {
        ASSERT_EQ(umount2("/proc", MNT_DETACH), 0);
      }
      ASSERT_TRUE(InstallOldKernelFilter(ENOSYS));
      EXPECT_EQ(RunDisk(0, "C:\\SOFT", Keys{kEnter}), 0);
      ASSERT_EQ(Trace().size(), 1u);
      EXPECT_NE(Trace()[0].find("Unable to start the DOS process."), std::string::npos) << Trace()[0];
      for (const char* line : c.lines) EXPECT_NE(Trace()[0].find(line), std::string::npos) << Trace()[0];
      EXPECT_EQ(Trace()[0].find("Free some memory"), std::string::npos);
    });
    EXPECT_EQ(status, 0);
  }
}

TEST_F(RunDiskArchiveTest, OtherCodeIsNotShown) {
  WriteArchive(drive, "DISK1.EXE", 77);
  EXPECT_EQ(RunDisk(0, "C:\\SOFT", Keys{kEnter}), 0);
  ASSERT_EQ(Trace().size(), 1u);
  EXPECT_EQ(Trace()[0].find("77"), std::string::npos);
}

TEST_F(RunDiskArchiveTest, ChildOutputGoesToTheLog) {
  WriteArchive(drive, "DISK1.EXE", 0, "echo unpacking now\necho oops >&2\n");
  EXPECT_EQ(RunDisk(0, "C:\\SOFT", {}), 1);
  std::string log = drive.ReadFile("CHILD.LOG");
  EXPECT_NE(log.find("unpacking now"), std::string::npos);
  // Its error output is kept apart, for the box of a failed disk.
  EXPECT_EQ(log.find("oops"), std::string::npos);
  EXPECT_EQ(ScreenText().find("unpacking"), std::string::npos);
}

// A failed disk's box keeps its text and adds, below it, the last line the
// archive wrote to its standard error, made printable; nothing without one.
TEST_F(RunDiskArchiveTest, FailedDiskTellsTheArchivesLastErrorLine) {
  const std::string generic = "Check that your system has enough disk space.";
  const struct {
    int code;
    const char* body;
    std::vector<std::string> lines;  // the box's last lines
  } cases[] = {
      {3,
       "echo earlier >&2\necho 'DISK2.EXE: damaged archive: checksum mismatch' >&2\necho on-stdout\n",
       {generic, "DISK2.EXE: damaged archive: checksum mismatch"}},
      {50,
       "printf 'A.TXT: No space left on device\\n\\n  \\n' >&2\n",
       {"or choose another drive.", "A.TXT: No space left on device"}},
      {4, "printf 'bad\\033[2Jname\\n' >&2\n", {generic, "bad?[2Jname"}},
      {1, "", {generic}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.back());
    WriteArchive(drive, "DISK1.EXE", c.code, c.body);
    EXPECT_EQ(RunDisk(0, "C:\\SOFT", Keys{kEnter}), 0);
    ASSERT_EQ(Trace().size(), 1u);
    const std::string& box = Trace()[0];
    std::size_t at = box.find(c.lines[0]);
    ASSERT_NE(at, std::string::npos) << box;
    for (std::size_t i = 1; i < c.lines.size(); ++i) {
      std::size_t next = box.find(c.lines[i], at);
      EXPECT_NE(next, std::string::npos) << box;
      // On the next row of the box.
      EXPECT_EQ(box.substr(at, next - at).find('\n'), box.substr(at, next - at).rfind('\n')) << box;
      at = next;
    }
    for (const char* absent : {"earlier", "on-stdout", "\x1b"})
      EXPECT_EQ(box.find(absent), std::string::npos) << box;
    // Below the last line only the blank row above the button.
    std::size_t rowEnd = box.find('\n', at);
    std::string below = box.substr(rowEnd + 1, box.find('\n', rowEnd + 1) - rowEnd - 1);
    EXPECT_TRUE(std::none_of(below.begin(), below.end(), [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch));
    })) << box;
  }
}

// Someone renames the working directory away and puts their own under its
// name, with a look-alike archive in it: ours runs, theirs is neither run
// nor deleted, and their directory stays.
TEST_F(RunDiskArchiveTest, RenamedAndReplacedWorkDirectoryChangesNothing) {
  WriteArchive(drive, "DISK1.EXE", 0);
  diskFileExtracted[0] = 1;
  ASSERT_EQ(rename(drive.Host("WORK").c_str(), drive.Host("MOVED").c_str()), 0);
  drive.WriteFile("WORK/DISK1.EXE", "#!/bin/sh\n: > '" + drive.Host("PLANTED.RAN") + "'\nexit 0\n", 0777);

  EXPECT_EQ(RunDisk(0, "C:\\SOFT", {}), 1);
  EXPECT_FALSE(drive.Exists("PLANTED.RAN"));
  EXPECT_EQ(ArchiveRuns(drive), std::vector<std::string>{drive.Host("MOVED/DISK1.EXE") + "|-d|-o|C:\\SOFT|"});

  DATRemoveFiles();
  EXPECT_FALSE(drive.Exists("MOVED/DISK1.EXE"));
  EXPECT_TRUE(drive.Exists("WORK/DISK1.EXE"));
  EXPECT_EQ(DATWorkPlaceFd(), -1);
}

// A FIFO opened for reading and writing never blocks on open.
int OpenFifo(const std::string& path) {
  if (mkfifo(path.c_str(), 0600) != 0) return -1;
  return open(path.c_str(), O_RDWR | O_CLOEXEC);
}

// The box while the archive runs, and where the archive's output starts:
// below the box, which takes a row more when the command line wraps.
TEST_F(RunDiskArchiveTest, BoxShownWhileTheArchiveRuns) {
  const std::string longest = "C:\\" + std::string(45, 'L') + "\\SUB2";  // 56, the entry's limit
  const std::string longRun = "Running: C:\\WORK\\DISK2.EXE -d -o " + longest;
  struct Case {
    std::string destination;
    std::vector<std::string> text;  // the box's rows after its first line
    int outputRow;
  };
  const Case cases[] = {
      {"C:\\SOFT\\SUB2", {"Running: C:\\WORK\\DISK2.EXE -d -o C:\\SOFT\\SUB2"}, 5},
      {longest, {longRun.substr(0, 73), longRun.substr(73)}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    std::string ready = drive.Host("READY");
    std::string go = drive.Host("GO");
    int readyFd = OpenFifo(ready);
    int goFd = OpenFifo(go);
    ASSERT_GE(readyFd, 0);
    ASSERT_GE(goFd, 0);
    // The archive says it is running, then waits to be let go.
    WriteArchive(drive, "DISK2.EXE", 0, "echo ready > '" + ready + "'\nread line < '" + go + "'\n");

    std::vector<std::string> rows;
    uint8_t boxAttr = 0;
    int outputRow = 0;
    std::thread watcher([&] {
      pollfd p = {readyFd, POLLIN, 0};
      if (poll(&p, 1, 20000) == 1) {
        // The flow is blocked waiting for the child: the screen holds still.
        for (int r = 1; r <= 7; ++r) rows.push_back(Row(r));
        boxAttr = ScrAttrAt(2, 5);
        outputRow = ScrGetRow();
      }
      (void)!write(goFd, "go\n", 3);
    });
    EXPECT_EQ(RunDisk(1, c.destination.c_str(), {}), 1);
    watcher.join();
    close(readyFd);
    close(goFd);
    unlink(ready.c_str());
    unlink(go.c_str());

    ASSERT_EQ(rows.size(), 7u) << "the archive never said it was running";
    const std::size_t bottom = c.text.size() + 2;  // index of the bottom edge's row
    EXPECT_NE(rows[1].find("Disk #2/3. Extraction in progress. Please wait..."), std::string::npos)
        << rows[1];
    for (std::size_t i = 0; i < c.text.size(); ++i) {
      EXPECT_NE(rows[2 + i].find(c.text[i]), std::string::npos) << rows[2 + i];
    }
    EXPECT_EQ(uint8_t(rows[0][rows[0].find_first_not_of(' ')]), 0xDA);  // single frame from row 1
    EXPECT_EQ(uint8_t(rows[bottom][rows[bottom].find_first_not_of(' ')]), 0xC0);
    EXPECT_EQ(rows[bottom + 1], "");
    EXPECT_EQ(outputRow, c.outputRow);
    EXPECT_EQ(boxAttr, 0x0A);  // light green on black
  }
}

// A termination request while the archive runs stops the archive (which
// notes its process id and then waits), also one that ignores SIGTERM,
// and the run ends at once; the rest of the archive never runs.
TEST_F(RunDiskArchiveTest, ATerminationRequestStopsTheArchive) {
  struct Case {
    int signo;
    const char* archiveStart;  // what the archive does before it asks
  };
  const Case cases[] = {
      {SIGTERM, ""}, {SIGHUP, ""},
      {SIGINT, ""},                                // from another process: not the terminal's Ctrl-C
      {SIGQUIT, ""}, {SIGTERM, "trap '' TERM\n"},  // made to stop after the grace
  };
  for (const Case& c : cases) {
    const std::string pidFile = drive.Host("archive-pid");
    unlink(pidFile.c_str());
    WriteArchive(drive, "DISK1.EXE", 0,
                 std::string(c.archiveStart) + "echo $$ > '" + pidFile + "'\nkill -" +
                     std::to_string(c.signo) + " $PPID\nexec sleep 600\n" + UnpackBody(drive, "DISK1"));
    int status = RunInChild([this] {
      SigInstall();
      SigSetStopHandler(StopOnSignal);
      RunDisk(0, "C:\\SOFT", {});
      _exit(1);  // not reached: the stop comes first
    });
    EXPECT_EQ(status, 128 + c.signo) << c.signo << " " << c.archiveStart;
    EXPECT_FALSE(drive.Exists("SOFT/DISK1.TXT")) << c.signo;
    const pid_t archive = pid_t(std::stol(drive.ReadFile("archive-pid")));
    EXPECT_NE(kill(archive, 0), 0) << "the archive outlived the program";
  }
}
}  // namespace
}  // namespace flow
