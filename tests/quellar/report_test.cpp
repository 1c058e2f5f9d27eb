// The exit routine, the exit question, the error boxes and the stop on a
// termination signal.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <regex>
#include <string>

#include "quellar/quellar.h"
#include "tests/datafile/package_fixture.h"
#include "tests/support/headless.h"
#include "tests/support/seams.h"

namespace {

using fixture::Key;
using fixture::Outcome;

// Checks how a run ends and what its message boxes leave behind. The class prepares a package
// extracted into a real working directory and a patterned screen. Code that may end the program
// goes through RunToExit, whose Outcome carries back the exit status, the first screen row, the
// error text and the notes written along the way. Code placed after a call that exits does not
// run, so a note such as "returned" is the evidence that the call came back.
constexpr const char* kThanks = "Thank you for using Corvane products.";

class Report : public ::testing::Test {
 protected:
  // The tests change program-wide state such as WorkDirectory, so it is reset on both sides and no
  // test depends on the one before.
  void SetUp() override { fixture::ResetProgramState(WorkDirectory); }
  void TearDown() override { fixture::ResetProgramState(WorkDirectory); }

  // A package extracted into C:\~TMP0000, as the first pass of a run
  // leaves it.
  void Extracted() {
    std::string path = fixture::WriteProgram(drive, fixture::Package({1000, 2000}));
    ASSERT_EQ(fixture::LoadProgram(path), 0);
    // The directory has to be named and made before DATOpenWorkPlace is given it, and the
    // extraction comes after the opening.
    std::snprintf(WorkDirectory, kPathSize, "%s", "C:\\~TMP0000");
    ASSERT_EQ(DosMkdir(WorkDirectory, 0700), 0);
    ASSERT_EQ(DATOpenWorkPlace(WorkDirectory, true), 1);
    ASSERT_EQ(DATExtractFiles(path.c_str()), 1);
    ASSERT_TRUE(drive.Exists("~TMP0000/DISK2.EXE"));
  }

  // Draws something to tell whether a box put the screen back.
  static void Backdrop() {
    // Text colour 2 on 0 is what the tests later expect to find again. Rows 1 to 25 get their own
    // number and a letter from B to Z, so a row restored in the wrong place shows.
    SetColors(2, 0);
    for (int r = 1; r <= 25; ++r)
      PrintAt(r, 1, "row %02d %s", r, std::string(60, char('A' + r % 26)).c_str());
  }

  static std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    for (int r = 1; r <= 25; ++r) rows.push_back(Row(r));
    return rows;
  }

  TempDrive drive;
};

// Row 12 while the removal runs: the middle row of its box.
void NoteRemovalBox() { fixture::Note(Row(12)); }

TEST_F(Report, ExitProgramRemovesTheFilesAndEndsWithTheThankYouLine) {
  Extracted();
  Outcome out = fixture::RunToExit([] {
    // The hook notes the box's row before it deletes, while the message is still on the screen.
    SetRemoveFilesHook([] {
      NoteRemovalBox();
      DATRemoveFiles();
    });
    ExitProgram(7);
  });
  EXPECT_EQ(out.status, 7);
  EXPECT_EQ(out.firstRow, kThanks);
  EXPECT_NE(out.notes.find("Removing temporary files. Please wait..."), std::string::npos) << out.notes;
  EXPECT_FALSE(drive.Exists("~TMP0000"));
}

// No memory for the screen a box saves: the run ends through the exit
// routine, the files removed before the memory guard waits for its key.
TEST_F(Report, NoMemoryForASavedScreenRemovesTheFilesFirst) {
  Extracted();
  const std::string workDir = drive.Host("~TMP0000");
  static std::string watched;
  watched = workDir;
  Outcome out = fixture::RunToExit([] {
    InstallConsoleStop();
    ConsoleSetKeyObserver([] {
      fixture::Note(Row(1) + (access(watched.c_str(), F_OK) == 0 ? "|files there" : "|files gone"));
    });
    KbdQueueKey(fixture::kEnter);
    ConsoleFailNextScreenAllocation();
    YesNoBox(10, "Tessaly", "Do you want to exit now?");
    fixture::Note("returned");
  });
  EXPECT_EQ(out.status, kExitFailure);
  EXPECT_FALSE(drive.Exists("~TMP0000"));
  // The figures at the top of the blank screen while the guard waits,
  // "ScreenSave" after them once the key came.
  EXPECT_TRUE(std::regex_match(out.notes, std::regex("mem=[0-9]+, stack=[0-9]+\\.\\|files gone")))
      << out.notes;
  EXPECT_TRUE(std::regex_match(out.firstRow, std::regex("mem=[0-9]+, stack=[0-9]+\\.ScreenSave")))
      << out.firstRow;
}

TEST_F(Report, RemoveWorkFilesLeavesABlankScreenAndRunsTwice) {
  Extracted();
  Backdrop();
  RemoveWorkFiles();
  EXPECT_FALSE(drive.Exists("~TMP0000"));
  for (int r = 1; r <= 25; ++r) EXPECT_EQ(Row(r), "") << r;
  EXPECT_EQ(ScrGetCursorShape(), kCursorUnderline);
  EXPECT_EQ(ScrGetRow(), 1);
  EXPECT_EQ(ScrGetCol(), 1);
  EXPECT_EQ(ScrAttrAt(1, 1), 0x07);
  RemoveWorkFiles();  // nothing left to delete: no report, no wait
  EXPECT_EQ(KbdQueued(), 0u);
  EXPECT_FALSE(drive.Exists("~TMP0000"));
}

TEST_F(Report, ExitQuestion) {
  const struct {
    const char* name;
    std::vector<uint16_t> keys;
    bool exits;
  } cases[] = {
      {"Enter on Yes", {fixture::kEnter}, true},
      {"y then Enter", {Key('y'), fixture::kEnter}, true},
      {"n then Enter", {Key('n'), fixture::kEnter}, false},
      {"Esc", {fixture::kEsc}, false},
      {"F3", {KeyWord(kScanF3, 0)}, false},
      {"Ctrl-Break", {fixture::kBreak}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh extraction, because both ways out remove the directory: Yes inside
    // ConfirmExit, the others through ExitProgram(42).
    fixture::ResetProgramState(WorkDirectory);
    HeadlessScreen();
    Extracted();
    Backdrop();
    std::vector<std::string> before = Rows();
    Outcome out = fixture::RunToExit([&] {
      fixture::TypeAtWaits(c.keys);
      ConfirmExit();
      // Back with the screen and colours as they were.
      if (Rows() != before) fixture::Note("screen changed;");
      // The question must pop the colours it pushed: depth 0 again, and Backdrop's 2 on 0.
      if (ColorStackDepth() != 0 || ScrGetTextColor() != 2 || ScrGetBackColor() != 0)
        fixture::Note("colours;");
      const fixture::Script& seen = fixture::CurrentScript();
      // Recorded screens are indexed by the row number itself, unlike Rows(), where row 1 is at
      // index 0.
      if (seen.screens.empty() || seen.screens[0][11].find("Tessaly") == std::string::npos ||
          seen.screens[0][13].find("Do you want to exit now?") == std::string::npos) {
        fixture::Note("no question;");
      }
      fixture::Note("returned");
      // A code of its own, so that a declined question cannot be mistaken for the 0 of a Yes.
      ExitProgram(42);
    });
    EXPECT_EQ(out.status, c.exits ? 0 : 42);
    // Notes are compared whole: one complaint in front of "returned" fails the case, and after a
    // Yes nothing may have been noted.
    EXPECT_EQ(out.notes, c.exits ? "" : "returned");
    EXPECT_EQ(out.firstRow, kThanks);
    EXPECT_FALSE(drive.Exists("~TMP0000"));
  }
}

TEST_F(Report, ExitQuestionBeforeAnythingWasExtracted) {
  Outcome out = fixture::RunToExit([] {
    fixture::TypeAtWaits({fixture::kEnter});
    // The removal is hooked up although no work place was opened: having nothing to remove must
    // not keep the exit from finishing with 0.
    SetRemoveFilesHook(DATRemoveFiles);
    ConfirmExit();
  });
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.firstRow, kThanks);
}

// Attribute of the first text cell of the error box while it waits.
uint8_t errorTextAttr = 0;
// Stands in front of the fixture's observer and hands on to it, so that the script still records
// the screen and feeds its key.
void NoteErrorBoxAttr() {
  errorTextAttr = ScrAttrAt(13, 40);
  fixture::ScriptObserver();
}

TEST_F(Report, ErrorBoxShowsItsTextLiterallyAndReturnsAtLevelOne) {
  // The caption is on the box's second row: row 11, or higher up where
  // the text's wrapped rows do not fit below row 10.
  const struct {
    const char* name;
    std::function<void()> report;
    // The whole text is limited to 799 characters, suffix included: 790 y leave room for nine
    // more, the line feed and "F=quella". After 799 z, neither "tail" nor the suffix is left.
    std::string shown;
    int captionRow;
  } cases[] = {
      {"percent signs in an argument", [] { ErrorBox(1, "%s", "C:\\100%\\%d%s"); }, "C:\\100%\\%d%s", 11},
      {"formatted", [] { ErrorBox(1, "Disk %d: %s.", 3, "gone"); }, "Disk 3: gone.", 11},
      {"cut at 799", [] { ErrorBox(1, "%s", std::string(1000, 'x').c_str()); }, std::string(799, 'x'), 10},
      {"with module and line", [] { ErrorBoxAt("quellar", 319, 1, "Text too long."); },
       "Text too long.\nF=quellar, l=319.", 11},
      {"with module and line, cut", [] { ErrorBoxAt("quellar", 12, 1, "%s", std::string(790, 'y').c_str()); },
       std::string(790, 'y') + "\nF=quella", 9},
      {"with module and line, message cut first",
       [] { ErrorBoxAt("m", 1, 1, "%s%s", std::string(799, 'z').c_str(), "tail"); }, std::string(799, 'z'),
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessScreen();
    Backdrop();
    std::vector<std::string> before = Rows();
    fixture::TypeAtWaits({fixture::kEnter});
    ConsoleSetKeyObserver(NoteErrorBoxAttr);
    c.report();
    EXPECT_EQ(ErrorBoxLastText(), c.shown);
    const fixture::Script& seen = fixture::CurrentScript();
    ASSERT_EQ(seen.screens.size(), 1u);
    EXPECT_NE(seen.screens[0][c.captionRow].find("ERROR"), std::string::npos);
    EXPECT_EQ(errorTextAttr, 0x47);  // light grey on red
    EXPECT_EQ(Rows(), before);
    EXPECT_EQ(ColorStackDepth(), 0);
    EXPECT_EQ(ScrGetTextColor(), 2);
  }
  // The short ones are shown on the box's text row as they are.
  HeadlessScreen();
  fixture::TypeAtWaits({fixture::kEnter});
  ErrorBox(1, "%s", "50% off %s");
  EXPECT_NE(fixture::CurrentScript().screens[0][13].find("50% off %s"), std::string::npos);
}

TEST_F(Report, FatalErrorBoxEndsWithTheStoredCodeAfterTheBox) {
  Extracted();
  Outcome out = fixture::RunToExit([] {
    fixture::TypeAtWaits({fixture::kEnter});
    // Level 2 ends the program with this stored code; the note after the box would betray a
    // return.
    FatalExitCode = 3;
    ErrorBox(2, "%s", "fatal");
    fixture::Note("returned");
  });
  EXPECT_EQ(out.status, 3);
  EXPECT_EQ(out.errorText, "fatal");
  EXPECT_EQ(out.notes, "");
  EXPECT_EQ(out.firstRow, kThanks);
  EXPECT_FALSE(drive.Exists("~TMP0000"));

  // Nothing stored since: the last code serves again.
  out = fixture::RunToExit([] {
    fixture::TypeAtWaits({fixture::kEnter});
    FatalExitCode = 5;
    ErrorBoxAt("quellar", 1, 2, "%s", "again");
  });
  EXPECT_EQ(out.status, 5);
  EXPECT_EQ(out.errorText, "again\nF=quellar, l=1.");
}

TEST_F(Report, SpawnErrorBoxTellsTheReasonByErrno) {
  const struct {
    // As Linux errno values, 2 is ENOENT, 7 E2BIG, 8 ENOEXEC, 12 ENOMEM and 22 EINVAL. The other
    // three, 0 included, get the bare number as text.
    int error;
    const char* text;
  } cases[] = {
      {2, "The file or path is not found."},
      {7,
       "In MS-DOS, the argument list exceeds 128 bytes, \nor the space required for the environment \n"
       "information exceeds 32K."},
      {8, "The specified file is not executable\nor has an invalid executable-file format."},
      {12, "Not enough memory is available\nto execute the child process."},
      {22, "The mode argument is invalid."},
      {28, "Err No = 28"},
      {13, "Err No = 13"},
      {0, "Err No = 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    HeadlessScreen();
    fixture::TypeAtWaits({fixture::kEnter});
    // Set last, since the screen and script set-up may change errno.
    errno = c.error;
    SpawnErrorBox();
    EXPECT_EQ(ErrorBoxLastText(), std::string(c.text));
    EXPECT_EQ(fixture::CurrentScript().screens.size(), 1u);
    EXPECT_EQ(ColorStackDepth(), 0);
  }
}

TEST_F(Report, TerminationSignalDuringAKeyWaitEndsTheRunCleanly) {
  const int signals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};
  for (int signo : signals) {
    SCOPED_TRACE(signo);
    fixture::ResetProgramState(WorkDirectory);
    Extracted();
    int status = RunInChild([signo] {
      SigInstall();
      SigSetStopHandler(StopOnSignal);
      // With a key already queued, a KbdRead that ignored the signal would return at once and
      // reach _exit(1) instead of hanging.
      KbdQueueKey(fixture::kEnter);
      raise(signo);  // only recorded here
      KbdRead();
      _exit(1);  // the key was read: the signal was not acted on
    });
    // The shell's convention for a death by signal: SIGTERM, 15, gives 143.
    EXPECT_EQ(status, 128 + signo);
    EXPECT_FALSE(drive.Exists("~TMP0000"));
  }
}

}  // namespace
