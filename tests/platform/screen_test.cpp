// The headless cell buffer: windows, clamping, wrapping, scrolling, colours
// and what goes to standard output.
#include "platform/screen.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "platform/keyboard.h"
#include "platform/signals.h"
#include "tests/support/headless.h"

namespace {

// The screen is one shared state that the Scr calls reach without a handle. Resetting it before
// and after each test keeps colours, window and text of one test out of the next, even when an
// assertion ends a test early.
class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScrOpen(&kHeadlessScreen, nullptr);
    ScrReset();
  }
  void TearDown() override { ScrReset(); }
};

// Rows come back padded with blanks; cutting those at the end lets a test compare with short text,
// and a blank row becomes an empty string. Leading blanks stay, so columns still count.
std::string Trimmed(int row) {
  std::string s = ScrRowText(row);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST_F(ScreenTest, StartStateIsBlankLightGreyOnBlackWithFullWindow) {
  EXPECT_EQ(ScrGetTextColor(), 7);
  EXPECT_EQ(ScrGetBackColor(), 0);
  EXPECT_EQ(ScrGetCursorShape(), kCursorUnderline);
  EXPECT_EQ(ScrGetRow(), 1);
  EXPECT_EQ(ScrGetCol(), 1);
  const uint8_t* m = ScrMemory();
  // Steps by two, as each cell is a character byte followed by its attribute byte.
  for (std::size_t i = 0; i < kScreenBytes; i += 2) {
    ASSERT_EQ(m[i], ' ') << i;
    ASSERT_EQ(m[i + 1], 0x07) << i;
  }
}

TEST_F(ScreenTest, MemoryIsCharacterThenAttributeRowByRow) {
  ScrSetTextColor(14);
  ScrSetBackColor(1);
  ScrSetPos(3, 5);
  ScrOutText("AB");
  const uint8_t* m = ScrMemory();
  // Rows and columns count from 1: row 3, column 5 is cell 2 * 80 + 4 = 164, at byte 328.
  const std::size_t at = ((3 - 1) * 80 + (5 - 1)) * 2;
  EXPECT_EQ(m[at], 'A');
  // The background is in the high four bits and the text colour in the low four: 1 and 14 make
  // 0x1E.
  EXPECT_EQ(m[at + 1], 0x1E);
  EXPECT_EQ(m[at + 2], 'B');
  EXPECT_EQ(ScrAttrAt(3, 6), 0x1E);
  // What is written into memory directly is what the screen shows.
  ScrMemory()[0] = 'Z';
  EXPECT_EQ(ScrCharAt(1, 1), 'Z');
}

TEST_F(ScreenTest, ColoursAreKeptInRange) {
  struct Case {
    int text;
    long back;
    int wantText;
    long wantBack;
  };
  // Text colours keep four bits and backgrounds three, so 16 + 3 becomes 3 and 8 + 2 becomes 2.
  // Values wrap here, they are not cut to the highest.
  const Case cases[] = {{0, 0, 0, 0}, {15, 7, 15, 7}, {16 + 3, 8 + 2, 3, 2}, {0x8F, 0x0F, 15, 7}};
  for (const Case& c : cases) {
    ScrSetTextColor(c.text);
    ScrSetBackColor(c.back);
    EXPECT_EQ(ScrGetTextColor(), c.wantText) << c.text;
    EXPECT_EQ(ScrGetBackColor(), c.wantBack) << c.back;
  }
}

TEST_F(ScreenTest, PositionIsClampedToTheNearestWindowEdge) {
  ScrSetWindow(5, 10, 9, 29);  // 5 rows, 20 columns
  struct Case {
    int row, col, wantRow, wantCol;
  };
  // Row and column are clamped separately: -3, 7 goes to row 1 but keeps column 7.
  const Case cases[] = {
      {1, 1, 1, 1},   {5, 20, 5, 20},  {0, 0, 1, 1},      {-3, 7, 1, 7},
      {6, 21, 5, 20}, {3, 100, 3, 20}, {100, -100, 5, 1}, {2, 3, 2, 3},
  };
  for (const Case& c : cases) {
    ScrSetPos(c.row, c.col);
    EXPECT_EQ(ScrGetRow(), c.wantRow) << c.row << "," << c.col;
    EXPECT_EQ(ScrGetCol(), c.wantCol) << c.row << "," << c.col;
  }
  // Output lands in screen coordinates inside the window.
  ScrSetPos(2, 3);
  // Window row 2, column 3 is screen row 5 + 1 = 6, column 10 + 2 = 12.
  ScrOutText("x");
  EXPECT_EQ(ScrCharAt(6, 12), 'x');
}

TEST_F(ScreenTest, SettingTheWindowMovesToItsFirstCellAndRefusesAnEmptyOne) {
  ScrSetWindow(3, 4, 10, 50);
  EXPECT_EQ(ScrGetRow(), 1);
  EXPECT_EQ(ScrGetCol(), 1);
  ScrOutText("a");
  EXPECT_EQ(ScrCharAt(3, 4), 'a');
  ScrSetWindow(10, 10, 5, 5);  // inverted: the window stays as it was
  // The far position is clamped to the window's last cell, which shows which window is in force:
  // still the one ending at row 10, column 50.
  ScrSetPos(100, 100);
  ScrOutText("b");
  EXPECT_EQ(ScrCharAt(10, 50), 'b');
  ScrSetWindow(0, 0, 30, 90);  // beyond the screen: cut to it
  ScrSetPos(25, 80);
  ScrOutText("c");
  EXPECT_EQ(ScrCharAt(25, 80), 'c');
}

TEST_F(ScreenTest, WrapOnContinuesInTheNextWindowRowAndOffCutsAtTheEdge) {
  struct Case {
    bool wrap;
    const char* row1;
    const char* row2;
  };
  const Case cases[] = {{true, "abcde", "fg"}, {false, "abcde", ""}};
  for (const Case& c : cases) {
    // Each round needs a blank screen, or the text of the wrapped round would still be in row 3.
    ScrReset();
    EXPECT_TRUE(ScrSetWrap(c.wrap));
    ScrSetWindow(2, 11, 4, 15);
    // Seven characters for five columns: with wrap, f and g go on in the next row; without it they
    // are lost.
    ScrOutText("abcdefg");
    EXPECT_EQ(Trimmed(2), std::string(10, ' ') + c.row1) << c.wrap;
    EXPECT_EQ(Trimmed(3), c.row2[0] ? std::string(10, ' ') + c.row2 : "") << c.wrap;
    // Nothing spills outside the window.
    EXPECT_EQ(ScrCharAt(2, 16), ' ');
    // Setting the wrap returns the former setting, so this reads back what the round had set.
    EXPECT_EQ(ScrSetWrap(true), c.wrap);
  }
}

TEST_F(ScreenTest, WrapOffResumesAfterALineFeed) {
  ScrSetWrap(false);
  ScrSetWindow(1, 1, 3, 4);
  // 5 and 6 fall off the four-column window, yet the line feed still counts and xy starts row 2.
  ScrOutText("123456\nxy");
  EXPECT_EQ(Trimmed(1), "1234");
  EXPECT_EQ(Trimmed(2), "xy");
}

TEST_F(ScreenTest, LineFeedGoesToColumnOneOfTheNextWindowRow) {
  ScrSetWindow(5, 20, 10, 40);
  // Column 5 of a window that starts at screen column 20 is screen column 24. The line feed then
  // returns to column 20, not to the column the text began in.
  ScrSetPos(1, 5);
  ScrOutText("ab\ncd");
  EXPECT_EQ(ScrCharAt(5, 24), 'a');
  EXPECT_EQ(ScrCharAt(6, 20), 'c');
  EXPECT_EQ(ScrGetRow(), 2);
  EXPECT_EQ(ScrGetCol(), 3);
}

TEST_F(ScreenTest, WritingBelowTheLastRowScrollsOnlyTheWindow) {
  ScrSetPos(1, 1);
  ScrOutText("outside");  // row 1, left of the window
  ScrSetBackColor(4);
  ScrSetWindow(2, 3, 4, 6);
  ScrClearWindow();
  // Four lines for a window of three rows: the last line feed scrolls r1 out and leaves the cursor
  // in window row 3.
  ScrOutText("r1\nr2\nr3\nr4");
  // Index 2 and length 4 pick screen columns 3 to 6, the width of the window.
  EXPECT_EQ(ScrRowText(2).substr(2, 4), "r2  ");
  EXPECT_EQ(ScrRowText(3).substr(2, 4), "r3  ");
  EXPECT_EQ(ScrRowText(4).substr(2, 4), "r4  ");
  EXPECT_EQ(ScrAttrAt(4, 6), 0x47);  // the new row is blank in the current colours
  EXPECT_EQ(Trimmed(1), "outside");
  EXPECT_EQ(ScrCharAt(2, 2), ' ');
  EXPECT_EQ(ScrCharAt(2, 7), ' ');
  EXPECT_EQ(ScrGetRow(), 3);
}

TEST_F(ScreenTest, WrappingPastTheLastRowScrolls) {
  ScrSetWindow(1, 1, 2, 3);
  // Three columns make the rows abc, def and gh; with two rows in the window, abc scrolls away.
  ScrOutText("abcdefgh");
  EXPECT_EQ(ScrRowText(1).substr(0, 3), "def");
  EXPECT_EQ(ScrRowText(2).substr(0, 3), "gh ");
}

TEST_F(ScreenTest, FillingTheBottomRightCellDoesNotScroll) {
  ScrSetPos(1, 1);
  ScrOutText("top");
  ScrSetPos(25, 78);
  // Fills columns 78 to 80 of the last row. The cursor stays on column 80 and the wrap waits for
  // the next character, so a full screen can be drawn without losing its top row.
  ScrOutText("xyz");
  EXPECT_EQ(Trimmed(1), "top");
  EXPECT_EQ(ScrRowText(25).substr(77), "xyz");
  EXPECT_EQ(ScrGetRow(), 25);
  EXPECT_EQ(ScrGetCol(), 80);
  ScrOutText("!");  // the next character does
  EXPECT_EQ(Trimmed(24), std::string(77, ' ') + "xyz");
  EXPECT_EQ(Trimmed(25), "!");
}

TEST_F(ScreenTest, ClearFillsInTheCurrentBackground) {
  ScrOutText("keep");
  ScrSetTextColor(2);
  ScrSetBackColor(3);
  ScrSetWindow(10, 10, 12, 20);
  ScrClearWindow();
  // Blanks take both current colours, background 3 and text 2. The cells just above and just right
  // of the window keep 0x07.
  EXPECT_EQ(ScrAttrAt(10, 10), 0x32);
  EXPECT_EQ(ScrAttrAt(12, 20), 0x32);
  EXPECT_EQ(ScrAttrAt(9, 10), 0x07);
  EXPECT_EQ(ScrAttrAt(12, 21), 0x07);
  EXPECT_EQ(Trimmed(1), "keep");

  ScrSetBackColor(1);
  ScrClearScreen();  // the whole screen, whatever the window
  for (int r = 1; r <= kScreenRows; ++r) {
    EXPECT_EQ(Trimmed(r), "") << r;
    // The text colour is still 2, so the new background 1 gives 0x12.
    EXPECT_EQ(ScrAttrAt(r, 1), 0x12) << r;
    EXPECT_EQ(ScrAttrAt(r, 80), 0x12) << r;
  }
  EXPECT_EQ(ScrGetRow(), 1);
  EXPECT_EQ(ScrGetCol(), 1);
}

TEST_F(ScreenTest, ColourChangesApplyOnlyToLaterText) {
  ScrOutText("a");
  ScrSetTextColor(12);
  ScrSetBackColor(6);
  ScrOutText("b");
  EXPECT_EQ(ScrAttrAt(1, 1), 0x07);
  EXPECT_EQ(ScrAttrAt(1, 2), 0x6C);
}

TEST_F(ScreenTest, CursorShapeSetReturnsThePreviousOne) {
  EXPECT_EQ(ScrSetCursorShape(kCursorHidden), kCursorUnderline);
  EXPECT_EQ(ScrGetCursorShape(), kCursorHidden);
  EXPECT_EQ(ScrSetCursorShape(kCursorUnderline), kCursorHidden);
}

TEST_F(ScreenTest, StdoutIsCapturedAndWrittenAtTheCursorIgnoringTheWindow) {
  ScrSetWindow(10, 10, 11, 12);
  // This is the window's last column, so text that obeyed the window would wrap after one
  // character.
  ScrSetPos(2, 3);  // screen row 11, column 12
  // The bell is counted and captured but takes no cell, and the line feed goes to column 1 of the
  // screen, not of the window.
  ScrStdout("Text\a\nF=x");
  EXPECT_EQ(ScrTakeStdout(), "Text\a\nF=x");
  // Taking the captured text also empties it.
  EXPECT_EQ(ScrTakeStdout(), "");
  EXPECT_EQ(ScrBellCount(), 1);
  EXPECT_EQ(ScrRowText(11).substr(11, 4), "Text");  // past the window's right edge
  EXPECT_EQ(Trimmed(12), "F=x");                    // column 1 of the screen, below the window
  ScrStdout("\a\a");
  EXPECT_EQ(ScrBellCount(), 3);
}

TEST_F(ScreenTest, StdoutScrollsTheWholeScreenAtTheBottom) {
  ScrOutText("first");
  ScrSetPos(25, 1);
  // A line feed in row 25 moves everything up one row: last goes to row 24 and first leaves the
  // screen.
  ScrStdout("last\n");
  EXPECT_EQ(Trimmed(24), "last");
  EXPECT_EQ(Trimmed(1), "");
}

TEST_F(ScreenTest, ResetRestoresTheStartState) {
  ScrSetTextColor(4);
  ScrSetBackColor(2);
  ScrSetWindow(3, 3, 4, 4);
  ScrSetWrap(false);
  ScrSetCursorShape(kCursorHidden);
  ScrSetAdapterWord(kAdapterMono);
  ScrOutText("zz");
  ScrStdout("\a");
  ScrReset();
  EXPECT_EQ(ScrAttrAt(3, 3), 0x07);
  EXPECT_EQ(ScrCharAt(3, 3), ' ');
  // The returned former setting is the check: the reset has turned wrap on again.
  EXPECT_EQ(ScrSetWrap(true), true);
  EXPECT_EQ(ScrGetCursorShape(), kCursorUnderline);
  EXPECT_EQ(ScrAdapterWord(), kAdapterColour);
  EXPECT_EQ(ScrBellCount(), 0);
  EXPECT_EQ(ScrTakeStdout(), "");
  // Row 25, column 80 can be reached only if the reset restored the full window; the 3,3 to 4,4
  // one would have clamped it.
  ScrSetPos(25, 80);
  EXPECT_EQ(ScrGetRow(), 25);
  EXPECT_EQ(ScrGetCol(), 80);
}

TEST(KeyboardHeadless, QueueGivesKeysInOrderAndTextAsUsKeys) {
  ScrOpen(&kHeadlessScreen, nullptr);
  KbdQueueClear();
  KbdQueueKey(KeyWord(kScanF3, 0));
  KbdQueueText("aA1\r");
  // One queued key and four characters of text, each a single word.
  EXPECT_EQ(KbdQueued(), 5u);
  EXPECT_TRUE(KbdHit());
  const uint16_t want[] = {0x3D00, 0x1E61, 0x1E41, 0x0231, 0x1C0D};
  for (uint16_t w : want) EXPECT_EQ(KbdRead(), w);
  EXPECT_FALSE(KbdHit());
}

TEST(KeyboardHeadless, ReadingAnEmptyQueueEndsTheProcessWith99) {
  ScrOpen(&kHeadlessScreen, nullptr);
  KbdQueueClear();
  // The read runs in a child process, so its exit does not end the test run; the text is matched
  // against what the child writes to standard error.
  EXPECT_EXIT(KbdRead(), ::testing::ExitedWithCode(99), "headless: no key queued");
}

// With no screen open nothing will ever come: the wait ends the run as a
// hang-up does, through the stop handler (which removes the files).
TEST(KeyboardHeadless, ReadingWithNoScreenOpenEndsTheRunAsAHangUp) {
  // The handler puts the signal number into the exit code, so the code shows that SIGHUP was the
  // one acted on. Code 1 would mean that the read had returned.
  EXPECT_EXIT(
      {
        ScrClose();
        SigInstall();
        SigSetStopHandler([](int signo) { _exit(60 + signo); });
        KbdRead();
        _exit(1);
      },
      ::testing::ExitedWithCode(60 + SIGHUP), "no screen is open to read keys from");
}

TEST(KeyboardHeadless, WordForCharUsesUsScanCodes) {
  struct Case {
    unsigned char ch;
    uint16_t word;
  };
  // Characters on the same key share the high byte: 1 and ! both have 02, z and Ctrl-Z both have
  // 2C. Carriage return and line feed give the same word, as do backspace and DEL.
  const Case cases[] = {
      {'a', 0x1E61},  {'A', 0x1E41},  {'z', 0x2C7A},  {'Y', 0x1559},  {'n', 0x316E},  {'1', 0x0231},
      {'0', 0x0B30},  {'!', 0x0221},  {'%', 0x0625},  {'\\', 0x2B5C}, {':', 0x273A},  {'?', 0x353F},
      {'~', 0x297E},  {'_', 0x0C5F},  {'\r', 0x1C0D}, {'\n', 0x1C0D}, {'\t', 0x0F09}, {'\b', 0x0E08},
      {0x7F, 0x0E08}, {0x1B, 0x011B}, {' ', 0x3920},  {0x01, 0x1E01}, {0x1A, 0x2C1A},
  };
  // Printed as a number, since several of these characters are control codes.
  for (const Case& c : cases) EXPECT_EQ(KbdWordForChar(c.ch), c.word) << int(c.ch);
}

}  // namespace
