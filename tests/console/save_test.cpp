// Saved screens: whole-screen copies, their order, limits and the stop
// when no memory is left.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "console/console.h"
#include "tests/console/console_fixture.h"
#include "tests/support/headless.h"
#include "tests/support/seams.h"

namespace contest {
namespace {

using SaveTest = ConsoleTest;

// Saves and restores whole screens through the console calls and compares the raw bytes of screen
// memory before and after, so a wrong character and a wrong colour both fail. Memory takes the
// snapshots, and Paint fills the rows with text that differs by letter and row number. Where a
// diagnostic is expected, a key is queued before the call, because the console waits for one. The
// two tests without memory for a copy run in a forked child, since the stop ends the process; the
// parent judges the exit status.
std::vector<uint8_t> Memory() { return std::vector<uint8_t>(ScrMemory(), ScrMemory() + kScreenBytes); }

void Paint(char first) {
  SetColors(7, 0);
  for (int row = 1; row <= 25; ++row) PrintAt(row, 1, "%c%02d%s", first, row, "-row");
  // One stretch in other colours, so a copy that lost the attribute bytes would show in the
  // comparison.
  SetColors(14, 4);
  PrintAt(13, 40, "marked");
  SetColors(7, 0);
}

TEST_F(SaveTest, RestoreBringsBackEveryCell) {
  Paint('A');
  auto before = Memory();
  ScreenSave();
  SetColors(1, 6);
  ClearScreen();
  DrawFrame(2, 1, 1, 25, 80);
  GotoRowCol(20, 30);
  CursorStack(1, kCursorHidden);
  ScreenRestore();
  EXPECT_EQ(Memory(), before);
  EXPECT_EQ(SavedScreenCount(), 0);
  // Position, colours and cursor shape are not part of the copy.
  EXPECT_EQ(ScrGetRow(), 20);
  EXPECT_EQ(ScrGetCol(), 30);
  EXPECT_EQ(ScrGetTextColor(), 1);
  EXPECT_EQ(ScrGetCursorShape(), kCursorHidden);
  // Pops the shape pushed above, so the cursor stack is as deep as before the test.
  CursorStack(0, 0);
}

TEST_F(SaveTest, SavesComeBackInReverseOrder) {
  Paint('A');
  auto first = Memory();
  ScreenSave();
  Paint('B');
  auto second = Memory();
  ScreenSave();
  Paint('C');
  EXPECT_EQ(SavedScreenCount(), 2);
  ScreenRestore();
  EXPECT_EQ(Memory(), second);
  ScreenRestore();
  EXPECT_EQ(Memory(), first);
  EXPECT_EQ(ScrTakeStdout(), "");
}

TEST_F(SaveTest, RestoreBeforeAnySaveLeavesTheScreen) {
  Paint('A');
  auto before = Memory();
  GotoRowCol(1, 1);
  Keys({kEnter});
  ScreenRestore();
  EXPECT_EQ(SavedScreenCount(), 0);
  ExpectDiagnostic(ScrTakeStdout());
  // The diagnostic shows at the cursor (rows 1 and 2); the rest is as it was.
  auto after = Memory();
  // A cell takes two bytes, character and attribute. Skipping three rows leaves out the diagnostic
  // and starts the comparison at row 4.
  const std::size_t rowBytes = kScreenCols * 2;
  EXPECT_TRUE(std::equal(after.begin() + 3 * rowBytes, after.end(), before.begin() + 3 * rowBytes));
}

TEST_F(SaveTest, SixthSaveIsSkippedSoTheLaterRestoreBringsAnOlderScreen) {
  std::vector<std::vector<uint8_t>> screens;
  for (char c = 'A'; c <= 'E'; ++c) {
    Paint(c);
    screens.push_back(Memory());
    ScreenSave();
  }
  EXPECT_EQ(SavedScreenCount(), 5);
  Paint('F');
  Keys({kEnter});
  ScreenSave();
  ExpectDiagnostic(ScrTakeStdout());
  EXPECT_EQ(SavedScreenCount(), 5);
  // F was never stored, so the first restore brings back E (index 4) and the fifth brings back A
  // (index 0).
  for (int i = 4; i >= 0; --i) {
    ScreenRestore();
    EXPECT_EQ(Memory(), screens[std::size_t(i)]) << "restore " << 5 - i;
  }
  EXPECT_EQ(SavedScreenCount(), 0);
}

TEST_F(SaveTest, TheCopyIsTakenFromTheMonochromeScreenToo) {
  ScrSetAdapterWord(kAdapterMono);
  // Has to follow the change of adapter word; the segment is checked before painting, so the copy
  // is known to come from monochrome memory.
  ScreenInit();
  ASSERT_EQ(ScreenSegment(), 0xB000);
  Paint('M');
  auto before = Memory();
  ScreenSave();
  ClearScreen();
  ScreenRestore();
  EXPECT_EQ(Memory(), before);
  ScrSetAdapterWord(kAdapterColour);
  ScreenInit();
}

// The child writes what it showed to stderr on its way out, where the
// parent can read it.
void ReportOnExit() {
  std::string out = ScrTakeStdout();
  std::string screen;
  for (int row = 1; row <= 25; ++row) screen += ScrRowText(row) + "\n";
  std::fprintf(stderr, "STDOUT[%s]\nQUEUED[%zu]\nSCREEN[%s]\n", out.c_str(), KbdQueued(), screen.c_str());
}

TEST_F(SaveTest, NoMemoryForACopyShowsTheFiguresWaitsAndEndsWithStatusOne) {
  int pipeFd[2];
  ASSERT_EQ(pipe(pipeFd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipeFd[0]);
    dup2(pipeFd[1], 2);
    ConsoleSetKeyObserver(nullptr);
    KbdQueueKey(kEnter);
    // Exit handlers run on exit but not on _Exit, so a ScreenSave that returned would give status
    // 42 and no report.
    std::atexit(ReportOnExit);
    GotoRowCol(5, 30);
    ConsoleFailNextScreenAllocation();
    ScreenSave();
    std::_Exit(42);  // not reached when the stop works
  }
  // The parent must drop its own write end, or read would never meet end of file. Reading to the
  // end before waitpid also keeps the child from blocking on a full pipe.
  close(pipeFd[1]);
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipeFd[0], buf, sizeof buf)) > 0) report.append(buf, std::size_t(n));
  close(pipeFd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The brackets on both sides mean that standard output held the figures and nothing else.
  EXPECT_TRUE(std::regex_search(report, std::regex("STDOUT\\[mem=[0-9]+, stack=[0-9]+\\.\\]"))) << report;
  EXPECT_NE(report.find("ScreenSave"), std::string::npos) << report;
  EXPECT_NE(report.find("QUEUED[0]"), std::string::npos) << "the key was not read";
}

TEST_F(SaveTest, NoMemoryStopWaitsForItsKeyFirst) {
  // Without a key queued the wait cannot be served: the headless keyboard
  // ends the process with its own status instead of 1.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    ConsoleSetKeyObserver(nullptr);
    KbdQueueClear();
    ConsoleFailNextScreenAllocation();
    ScreenSave();
    // 42 would mean that ScreenSave returned, 1 that it stopped without waiting for a key.
    std::_Exit(42);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 99);
}

}  // namespace
}  // namespace contest
