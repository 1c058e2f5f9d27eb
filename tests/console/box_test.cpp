// Message boxes and button boxes: geometry, cells, colours and results.
#include <string>
#include <vector>

#include "console/console.h"
#include "tests/console/console_fixture.h"
#include "tests/support/headless.h"

namespace contest {
namespace {

using BoxTest = ConsoleTest;

// Drives the console's boxes with scripted keys and compares what they draw, cell by cell, with
// literal rows, columns, characters and attributes. The first two tables check line counting and
// measuring alone; the later tests open whole boxes. A box that waits for keys has put the screen
// back by the time its call returns, so its picture is read from the Snapshot taken at a wait,
// while MessageBox returns with its box still showing and is read from the live cells. Keys must
// be queued before the call that consumes them, and waits are numbered across a whole test, not
// per box.
struct TextCase {
  const char* text;
  int lines, longest;
};

// A line count is the number of newlines plus one, also when the text ends in a newline: the empty
// string has 1 line and three newlines make 4. Newlines do not add to the longest line.
const TextCase kTexts[] = {
    {"", 1, 0},
    {"abc", 1, 3},
    {"\nRemoving temporary files. Please wait...\n", 3, 40},
    {"ab\nabcde\nabc", 3, 5},
    {"abcdef\n", 2, 6},
    {"\n\n\n", 4, 0},
};

TEST(BoxText, LinesAndLongestLine) {
  for (const TextCase& c : kTexts) {
    EXPECT_EQ(CountLines(c.text), c.lines) << c.text;
    EXPECT_EQ(LongestLine(c.text), c.longest) << c.text;
  }
}

// In all the cases right is left + width + 6, and left is 37 less half the width rounded up: width
// 25 gives 37 - 13 = 24 and 24 + 25 + 6 = 55.
struct MeasureCase {
  const char* name;
  std::string caption, text;
  int lines, width, left, right;
};

// The width is that of the longer of caption and text, held to 72. Rows are counted at 73 columns:
// 146 characters fill exactly 2 rows and 147 need 3, so with the short and the empty line that
// case has 1 + 2 + 1 + 3 = 7.
const std::vector<MeasureCase> kMeasures = {
    {"exit question", "", "Do you want to exit now?", 1, 24, 25, 55},
    {"odd width", "", std::string(25, 'w'), 1, 25, 24, 55},
    {"caption wider than the text", "A caption of 30 characters ..", "short", 1, 29, 22, 57},
    {"caption as wide as the text", "abcd", "wxyz", 1, 4, 35, 45},
    {"lines capped at 23", "", std::string(30, '\n'), 23, 0, 37, 43},
    {"the widest that fits", "", std::string(72, 'f'), 1, 72, 1, 79},
    // Wider lines wrap in the widest box, whose text area is 73 columns.
    {"one more still takes one row", "", std::string(73, 'f'), 1, 72, 1, 79},
    {"full width takes two rows", "", std::string(80, 'f'), 2, 72, 1, 79},
    {"wider than the screen", "", std::string(200, 'g'), 3, 72, 1, 79},
    {"each line counts its own rows", "", "short\n" + std::string(146, 'h') + "\n\n" + std::string(147, 'i'),
     7, 72, 1, 79},
    {"wrapped rows capped at 23", "", std::string(100 * 73, 'j'), 23, 72, 1, 79},
    {"a wide caption makes the widest box", std::string(90, 'c'), "short", 1, 72, 1, 79},
};

TEST(BoxMeasure, GeometryTable) {
  for (const MeasureCase& c : kMeasures) {
    SCOPED_TRACE(c.name);
    // None of the expected values is -1, so a result that MeasureBox leaves unwritten fails its
    // check.
    int lines = -1, width = -1, left = -1, right = -1;
    MeasureBox(c.caption.c_str(), c.text.c_str(), &lines, &width, &left, &right);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(right, c.right);
  }
}

// Checks a double or single frame on a snapshot or the live screen; the
// sides of a separator row are its ends, checked by the caller.
template <typename CharAt>
void ExpectFrame(CharAt at, bool dbl, int top, int left, int bottom, int right, int separatorRow = 0) {
  EXPECT_EQ(at(top, left), dbl ? 0xC9 : 0xDA);
  EXPECT_EQ(at(top, right), dbl ? 0xBB : 0xBF);
  EXPECT_EQ(at(bottom, left), dbl ? 0xC8 : 0xC0);
  EXPECT_EQ(at(bottom, right), dbl ? 0xBC : 0xD9);
  for (int col = left + 1; col < right; ++col) {
    EXPECT_EQ(at(top, col), dbl ? 0xCD : 0xC4) << "top col " << col;
    EXPECT_EQ(at(bottom, col), dbl ? 0xCD : 0xC4) << "bottom col " << col;
  }
  for (int row = top + 1; row < bottom; ++row) {
    // Rows count from 1, so the default separatorRow of 0 skips nothing. A separator row ends in
    // joints such as 0xCC and 0xB9 instead of the plain sides.
    if (row == separatorRow) continue;
    EXPECT_EQ(at(row, left), dbl ? 0xBA : 0xB3) << "left row " << row;
    EXPECT_EQ(at(row, right), dbl ? 0xBA : 0xB3) << "right row " << row;
  }
}

TEST_F(BoxTest, ExitQuestionCellsAndColours) {
  Fill('.', 7, 0);
  ColorStack(1, 7, 1);
  auto before = std::vector<uint8_t>(ScrMemory(), ScrMemory() + kScreenBytes);
  ScrSetCursorShape(kCursorUnderline);
  Keys({kEnter});
  EXPECT_EQ(YesNoBox(10, "", "Do you want to exit now?"), 1);
  ASSERT_EQ(Waits(), 1);
  const Snapshot& s = At(0);

  ExpectFrame([&](int r, int c) { return s.Char(r, c); }, true, 10, 25, 14, 55);
  EXPECT_EQ(s.Text(11, 26, 29), "  Do you want to exit now?   ");
  EXPECT_EQ(s.Text(12, 26, 29), std::string(29, ' '));
  EXPECT_EQ(s.Text(13, 26, 29), "        Yes       No         ");
  for (int col = 26; col <= 54; ++col) {
    // The button centres divide the frame evenly: (55 - 25) / 3 = 10 puts Yes around column 35 and
    // No around 45. Yes starts out highlighted, with text and background colours exchanged, so
    // 0x17 becomes 0x71.
    bool yes = col >= 34 && col <= 36;
    EXPECT_EQ(s.Attr(13, col), yes ? 0x71 : 0x17) << "col " << col;
    EXPECT_EQ(s.Attr(11, col), 0x17) << "col " << col;
  }
  // Nothing outside the box is touched.
  EXPECT_EQ(s.Char(9, 25), '.');
  EXPECT_EQ(s.Char(15, 55), '.');
  EXPECT_EQ(s.Char(12, 24), '.');
  EXPECT_EQ(s.Char(12, 56), '.');
  EXPECT_EQ(s.cursorShape, kCursorHidden);

  // Afterwards the screen, cursor, colours and window are as they were.
  EXPECT_EQ(std::vector<uint8_t>(ScrMemory(), ScrMemory() + kScreenBytes), before);
  EXPECT_EQ(ScrGetCursorShape(), kCursorUnderline);
  EXPECT_EQ(ScrGetTextColor(), 7);
  EXPECT_EQ(ScrGetBackColor(), 1);
  EXPECT_EQ(ColorStackDepth(), 1);
  EXPECT_EQ(CursorStackDepth(), 0);
  EXPECT_EQ(SavedScreenCount(), 0);
  GotoRowCol(25, 80);
  EXPECT_EQ(ScrGetRow(), 25);
  EXPECT_EQ(ScrGetCol(), 80);
  ColorStack(0, 0, 0);
  EXPECT_EQ(ScrTakeStdout(), "");
}

// The caption takes row 11 and the separator row 12, which pushes the text to row 13. The caption
// is centred over the 24 text columns that start at 28: (24 - 7) / 2 = 8, so it begins at 36.
TEST_F(BoxTest, ExitQuestionWithCaptionMovesEverythingTwoRowsDown) {
  Keys({kEnter});
  EXPECT_EQ(YesNoBox(10, "Tessaly", "Do you want to exit now?"), 1);
  const Snapshot& s = At(0);
  ExpectFrame([&](int r, int c) { return s.Char(r, c); }, true, 10, 25, 16, 55, 12);
  EXPECT_EQ(s.Text(11, 26, 29), "          Tessaly            ");
  EXPECT_EQ(s.Char(12, 25), 0xCC);
  for (int col = 26; col <= 54; ++col) EXPECT_EQ(s.Char(12, col), 0xCD);
  EXPECT_EQ(s.Char(12, 55), 0xB9);
  EXPECT_EQ(s.Text(13, 28, 24), "Do you want to exit now?");
  EXPECT_EQ(s.Text(14, 26, 29), std::string(29, ' '));
  EXPECT_EQ(s.Text(15, 34, 3), "Yes");
  EXPECT_EQ(s.Text(15, 44, 2), "No");
}

struct AnswerCase {
  const char* name;
  std::vector<uint16_t> keys;
  int result;
};

// A letter, Right, Tab or End only moves the highlight here, and Enter takes the button it is on.
// Esc, F3 and Ctrl-Break give 0 although Yes is still highlighted.
const std::vector<AnswerCase> kAnswers = {
    {"Enter confirms Yes", {kEnter}, 1},
    {"n moves to No without closing", {Ch('n'), kEnter}, 0},
    {"N in upper case is ignored", {Ch('N'), kEnter}, 1},
    {"n then y", {Ch('n'), Ch('y'), kEnter}, 1},
    {"Right then Enter", {kRight, kEnter}, 0},
    {"Tab twice wraps to Yes", {kTab, kTab, kEnter}, 1},
    {"End then Enter", {kEnd, kEnter}, 0},
    {"Esc on Yes", {kEsc}, 0},
    {"F3 on Yes", {kF3}, 0},
    {"Ctrl-Break on Yes", {kBreak}, 0},
    {"F1 does nothing", {kF1, kEnter}, 1},
};

TEST_F(BoxTest, YesNoAnswers) {
  for (const AnswerCase& c : kAnswers) {
    SCOPED_TRACE(c.name);
    // Waits() runs on through the loop, so each case compares the difference with its number of
    // keys; a box that closed early or asked once more would show.
    int waits = Waits();
    for (uint16_t key : c.keys) Keys({key});
    EXPECT_EQ(YesNoBox(10, "", "Do you want to exit now?"), c.result);
    EXPECT_EQ(Waits() - waits, int(c.keys.size()));
    EXPECT_EQ(SavedScreenCount(), 0);
  }
  EXPECT_EQ(ScrBellCount(), 0);
}

TEST_F(BoxTest, TypedNMovesTheHighlightWhileTheBoxStaysUp) {
  ColorStack(1, 7, 1);
  Keys({Ch('n'), kEnter});
  EXPECT_EQ(YesNoBox(10, "", "Do you want to exit now?"), 0);
  ASSERT_EQ(Waits(), 2);
  // At(1) is the screen after n was handled and before Enter: Yes is back in the normal colours
  // and both columns of No are highlighted.
  EXPECT_EQ(At(1).Attr(13, 34), 0x17);
  EXPECT_EQ(At(1).Attr(13, 44), 0x71);
  EXPECT_EQ(At(1).Attr(13, 45), 0x71);
  ColorStack(0, 0, 0);
}

TEST_F(BoxTest, OkAndAlertBoxes) {
  Keys({kEsc});
  EXPECT_EQ(OkBox(5, "", "%s", "Done."), 0);
  Keys({kEnter});
  EXPECT_EQ(OkBox(5, "", "%s", "Done."), 1);
  // "Done." is 5 wide: frame 34 to 45, the one button centred on 39.
  EXPECT_EQ(At(1).Text(6, 37, 5), "Done.");
  EXPECT_EQ(At(1).Text(8, 38, 2), "Ok");
  EXPECT_EQ(At(1).Char(5, 34), 0xC9);
  EXPECT_EQ(At(1).Char(9, 45), 0xBC);
  Keys({Ch('o'), kEnter});
  EXPECT_EQ(AlertBox("ERROR", "Disk %d failed.", 3), 1);
  // The two boxes above used waits 0 and 1, and the o is read at wait 2, so wait 3 shows the alert
  // still open after its button's letter was typed.
  const Snapshot& s = At(3);
  EXPECT_EQ(s.Char(10, 30), 0xC9);  // top row 10
  EXPECT_EQ(s.Text(11, 37, 5), "ERROR");
  EXPECT_EQ(s.Text(13, 33, 15), "Disk 3 failed. ");
}

TEST_F(BoxTest, PercentSignInAValueIsShownAsIs) {
  Keys({kEnter});
  EXPECT_EQ(YesNoBox(10, "", "Create %s?", "C:\\100%s%d"), 1);
  EXPECT_EQ(At(0).Text(11, 31, 18), "Create C:\\100%s%d?");
  // ButtonBox takes its text unformatted, and captions are never formatted.
  const char* const labels[] = {"Ok"};
  int selected = 0;
  Keys({kEnter});
  // The numbers are the top row, the count of text rows and the left and right frame columns. The
  // caption and its separator take rows 4 and 5, so the text lands in row 6.
  EXPECT_EQ(ButtonBox(3, 1, 30, 50, labels, 1, &selected, "%d%%", "50%s done"), 1);
  EXPECT_EQ(At(1).Text(4, 38, 4), "%d%%");
  EXPECT_EQ(At(1).Text(6, 33, 9), "50%s done");
}

// The variable selected goes in as the button highlighted first and comes out as the one Enter was
// pressed on. Enter on Ignore returns 0 and leaves 1 there; after r moves to Retry, Enter returns
// 1 and leaves 0.
TEST_F(BoxTest, ButtonBoxSpreadsButtonsAndOnlyTheFirstConfirms) {
  const char* const labels[] = {"Retry", "Ignore", "Abort"};
  int selected = 1;
  ColorStack(1, 7, 0);
  Keys({kEnter});
  EXPECT_EQ(ButtonBox(5, 1, 20, 60, labels, 3, &selected, "", "Drive not ready."), 0);
  EXPECT_EQ(selected, 1);
  // Spacing (60 - 20) / 4 = 10: centres 30, 40 and 50.
  const Snapshot& s = At(0);
  // A label starts half its length, rounded down, before its centre: Retry at 30 - 2 = 28, Ignore
  // at 40 - 3 = 37.
  EXPECT_EQ(s.Text(8, 28, 5), "Retry");
  EXPECT_EQ(s.Text(8, 37, 6), "Ignore");
  EXPECT_EQ(s.Text(8, 48, 5), "Abort");
  EXPECT_EQ(s.Attr(8, 28), 0x07);
  EXPECT_EQ(s.Attr(8, 37), 0x70);
  EXPECT_EQ(s.Attr(8, 48), 0x07);
  Keys({Ch('r'), kEnter});
  EXPECT_EQ(ButtonBox(5, 1, 20, 60, labels, 3, &selected, "", "Drive not ready."), 1);
  EXPECT_EQ(selected, 0);
  ColorStack(0, 0, 0);
}

// The two fills differ so that the copies can be told apart. Closing the box must bring back the i
// screen and leave the caller's copy held, which ScreenRestore then uses to bring back the o
// screen.
TEST_F(BoxTest, BoxInsideAHeldCopyRestoresInBracketOrder) {
  Fill('o', 7, 0);
  auto outer = std::vector<uint8_t>(ScrMemory(), ScrMemory() + kScreenBytes);
  ScreenSave();
  Fill('i', 7, 0);
  auto inner = std::vector<uint8_t>(ScrMemory(), ScrMemory() + kScreenBytes);
  Keys({kEnter});
  EXPECT_EQ(YesNoBox(10, "", "Sure?"), 1);
  EXPECT_EQ(std::vector<uint8_t>(ScrMemory(), ScrMemory() + kScreenBytes), inner);
  EXPECT_EQ(SavedScreenCount(), 1);
  ScreenRestore();
  EXPECT_EQ(std::vector<uint8_t>(ScrMemory(), ScrMemory() + kScreenBytes), outer);
}

// The first argument picks the frame, 1 for single here and 2 for double in the next test. No key
// is queued and no saved copy remains, because the box stays up when the call returns.
TEST_F(BoxTest, RemovingTemporaryFilesMessage) {
  Fill('.', 7, 0);
  MessageBox(1, 10, "", "\nRemoving temporary files. Please wait...\n");
  // Three lines, width 40: frame rows 10 to 14, columns 17 to 63.
  ExpectFrame([](int r, int c) { return CellChar(r, c); }, false, 10, 17, 14, 63);
  EXPECT_EQ(Text(11, 18, 45), std::string(45, ' '));
  EXPECT_EQ(Text(12, 18, 45), "  Removing temporary files. Please wait...   ");
  EXPECT_EQ(Text(13, 18, 45), std::string(45, ' '));
  EXPECT_EQ(CellChar(9, 17), '.');
  EXPECT_EQ(CellChar(15, 63), '.');
  EXPECT_EQ(CellChar(12, 16), '.');
  EXPECT_EQ(CellChar(12, 64), '.');
  EXPECT_EQ(SavedScreenCount(), 0);
}

TEST_F(BoxTest, MessageBoxWithCaptionAsWideAsTheCaption) {
  Fill('.', 7, 0);
  MessageBox(2, 3, "Tessaly", "ab\n%s", "c%d");
  // Width 7 from the caption: frame columns 33 to 46, rows 3 to 8.
  ExpectFrame([](int r, int c) { return CellChar(r, c); }, true, 3, 33, 8, 46, 5);
  EXPECT_EQ(Text(4, 34, 12), "  Tessaly   ");
  EXPECT_EQ(CellChar(5, 33), 0xCC);
  EXPECT_EQ(CellChar(5, 46), 0xB9);
  EXPECT_EQ(Text(6, 36, 8), "ab      ");
  EXPECT_EQ(Text(7, 36, 8), "c%d     ");
  GotoRowCol(25, 1);
  EXPECT_EQ(ScrGetRow(), 25);
}

// A path of `length` characters that tells its own positions apart.
std::string Path(int length) {
  // The part numbers grow, so a row lost, repeated or swapped in wrapping changes the text. The
  // loop adds whole parts and may pass the length, and the cut makes it exact: Path(5) builds
  // /d1/d2/ and returns /d1/d.
  std::string path = "/";
  for (int i = 1; int(path.size()) < length; ++i) path += "d" + std::to_string(i) + "/";
  return path.substr(0, std::size_t(length));
}

// The text rows of a box, lines joined by "\n" where a row is not full:
// what a reader sees of the text, wrapped rows joined again.
template <typename CharAt>
std::string BoxText(CharAt at, int firstRow, int lastRow, int left, int right) {
  std::string text;
  for (int row = firstRow; row <= lastRow; ++row) {
    std::string line;
    for (int col = left; col <= right; ++col) line.push_back(char(at(row, col)));
    const std::size_t end = line.find_last_not_of(' ');
    line = end == std::string::npos ? "" : line.substr(0, end + 1);
    text += line;
    // A row filled to its last column is taken to run on in the next. A line exactly as wide as
    // the area would therefore lose its newline, and a full row ending in a blank would gain one,
    // so the texts compared must avoid both.
    if (int(line.size()) < right - left + 1) text += "\n";
  }
  return text;
}

struct LongCase {
  const char* name;
  std::string text;
  int top, left, bottom, right;  // the frame
  std::string shown;             // the text rows as a reader sees them
};

std::string Numbered(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += (i > 1 ? "\nline " : "line ") + std::to_string(i);
  return text;
}

std::string NotValid(int pathLength) {
  return "The data file is not valid:\ninvalid signature:\n" + Path(pathLength) + ".";
}

// With a caption and a button the bottom row is top + text rows + 5. Four rows from row 10 end at
// 19; twelve would end at 27, so the top moves up to 25 - 17 = 8. With the top at 1, 25 - 1 - 5 =
// 19 rows remain.
const std::vector<LongCase> kLongTexts = {
    // The path's line wraps in the widest box: 2, 3 and 4 rows.
    {"a path of 100", NotValid(100), 10, 1, 19, 79, NotValid(100) + "\n"},
    {"a path of 170", NotValid(170), 10, 1, 20, 79, NotValid(170) + "\n"},
    {"a path of 230", NotValid(230), 10, 1, 21, 79, NotValid(230) + "\n"},
    // 13 rows do not fit below row 10: the box moves up.
    {"a path of 900", "Unable to open file: " + Path(900) + ".", 7, 1, 25, 79,
     "Unable to open file: " + Path(900) + ".\n"},
    {"twelve lines move the box up", Numbered(12), 8, 33, 25, 46, Numbered(12) + "\n"},
    // More than the screen holds: the first 19 lines.
    {"forty lines keep their start", Numbered(40), 1, 33, 25, 46, Numbered(19) + "\n"},
};

TEST_F(BoxTest, LongTextsCloseTheFrameAndKeepTheirStart) {
  for (const LongCase& c : kLongTexts) {
    SCOPED_TRACE(c.name);
    Fill('.', 7, 0);
    Keys({kEnter});
    EXPECT_EQ(AlertBox("ERROR", "%s", c.text.c_str()), 1);
    const Snapshot& s = At(Waits() - 1);
    auto at = [&](int r, int col) { return s.Char(r, col); };
    ExpectFrame(at, true, c.top, c.left, c.bottom, c.right, c.top + 2);
    for (int row = 1; row <= 25; ++row) {
      // The widest frame ends at column 79, which leaves column 80 to check. Column 40 lies within
      // each frame of the table, so above the top it shows an edge drawn too high.
      EXPECT_EQ(s.Char(row, c.right + 1), '.') << "row " << row;
      if (row < c.top) {
        EXPECT_EQ(s.Char(row, 40), '.') << "row " << row;
      }
    }
    EXPECT_EQ(s.Text(c.top + 1, 37, 5), "ERROR");
    EXPECT_EQ(BoxText(at, c.top + 3, c.bottom - 3, c.left + 3, c.right - 3), c.shown);
    EXPECT_EQ(s.Text(c.bottom - 2, c.left + 1, c.right - c.left - 1).find_first_not_of(' '),
              std::string::npos)
        << "the row above the button";
    EXPECT_EQ(s.Text(c.bottom - 1, (c.left + c.right) / 2 - 1, 2), "Ok");
  }
}

TEST_F(BoxTest, MessageBoxWithALongLineCountsItsRows) {
  Fill('.', 7, 0);
  // The second line has 9 + 150 + 14 = 173 characters, laid out as 73 + 73 + 27. None of its
  // blanks falls at the end of a full row, so BoxText can join the rows again.
  const std::string text = "Running: " + Path(150) + " -d -o C:\\SOFT";
  MessageBox(1, 1, "", "Disk #1/1.\n%s", text.c_str());
  // Two lines, the second of 3 rows: frame rows 1 to 6, columns 1 to 79.
  ExpectFrame([](int r, int c) { return CellChar(r, c); }, false, 1, 1, 6, 79);
  EXPECT_EQ(BoxText([](int r, int c) { return CellChar(r, c); }, 2, 5, 4, 76), "Disk #1/1.\n" + text + "\n");
  EXPECT_EQ(CellChar(7, 40), '.');
  EXPECT_EQ(CellChar(3, 80), '.');
}

}  // namespace
}  // namespace contest
