// Drawing layer: frames, separators, positioned and windowed text.
#include <string>

#include "console/console.h"
#include "tests/console/console_fixture.h"
#include "tests/support/headless.h"

namespace contest {
namespace {

using DrawTest = ConsoleTest;

// The exp fields are the first and last rows and columns after clamping, both inclusive. Height 20
// from row 10 would end on row 29 and is cut to 25. An edge before row 1 is moved first and the
// height counted from there: top -2 with height 5 covers rows 1 to 5, not 1 to 2.
struct FrameCase {
  const char* name;
  int style, top, left, height, width;
  int expTop, expLeft, expBottom, expRight;
};

const FrameCase kFrames[] = {
    {"around the screen but the outer columns", 2, 1, 2, 25, 78, 1, 2, 25, 79},
    {"height cut to the last row", 1, 10, 5, 20, 10, 10, 5, 25, 14},
    {"width cut to the last column", 1, 3, 75, 4, 20, 3, 75, 6, 80},
    {"whole screen", 2, 1, 1, 25, 80, 1, 1, 25, 80},
    {"any style but 2 is single", 7, 4, 4, 3, 3, 4, 4, 6, 6},
    // Edges before row or column 1 are moved onto it, and the frame closes.
    {"left edge before column 1", 2, 5, 0, 4, 90, 5, 1, 8, 80},
    {"top edge before row 1", 1, -2, 10, 5, 10, 1, 10, 5, 19},
};

// Compares all 2000 cells with a frame worked out from the expected edges. Cells inside the frame
// and outside it must still hold the '.' from Fill, which shows that the frame neither clears its
// inside nor spills over.
TEST_F(DrawTest, FramesCoverTheirClampedRectangleAndLeaveTheInside) {
  for (const FrameCase& c : kFrames) {
    SCOPED_TRACE(c.name);
    Fill('.', 7, 0);
    DrawFrame(c.style, c.top, c.left, c.height, c.width);
    bool dbl = c.style == 2;
    for (int row = 1; row <= 25; ++row) {
      for (int col = 1; col <= 80; ++col) {
        uint8_t want = '.';
        bool topEdge = row == c.expTop, bottomEdge = row == c.expBottom;
        bool leftEdge = col == c.expLeft, rightEdge = col == c.expRight;
        bool inRows = row >= c.expTop && row <= c.expBottom;
        bool inCols = col >= c.expLeft && col <= c.expRight;
        // Corners are tested before the edges because a corner cell also meets the edge conditions
        // below and would be given a line character there.
        if (topEdge && leftEdge)
          want = dbl ? 0xC9 : 0xDA;
        else if (topEdge && rightEdge)
          want = dbl ? 0xBB : 0xBF;
        else if (bottomEdge && leftEdge)
          want = dbl ? 0xC8 : 0xC0;
        else if (bottomEdge && rightEdge)
          want = dbl ? 0xBC : 0xD9;
        else if ((topEdge || bottomEdge) && inCols)
          want = dbl ? 0xCD : 0xC4;
        else if ((leftEdge || rightEdge) && inRows)
          want = dbl ? 0xBA : 0xB3;
        // ASSERT stops at the first wrong cell; a frame off by one would otherwise report a
        // failure for a great many cells.
        ASSERT_EQ(CellChar(row, col), want) << "row " << row << " col " << col;
      }
    }
  }
}

// A write to the last cell can make a text screen advance and scroll. The top left corner would
// then have left row 1, so both ends of the frame are checked.
TEST_F(DrawTest, FrameOfTheWholeScreenDoesNotScroll) {
  DrawFrame(2, 1, 1, 25, 80);
  EXPECT_EQ(CellChar(1, 1), 0xC9);
  EXPECT_EQ(CellChar(25, 80), 0xBC);
}

struct SeparatorCase {
  int frameStyle, lineStyle;
  uint8_t leftEnd, line, rightEnd;
};

const SeparatorCase kSeparators[] = {
    {1, 1, 0xC3, 0xC4, 0xB4},
    {1, 2, 0xC6, 0xCD, 0xB5},
    {2, 1, 0xC7, 0xC4, 0xB6},
    {2, 2, 0xCC, 0xCD, 0xB9},
};

// The line starts in column 2 and is 78 wide, so its ends fall on columns 2 and 79, the same
// columns a frame drawn at column 2 with width 78 has for its sides. The dots checked around it
// show that it stays within its row and width.
TEST_F(DrawTest, SeparatorsJoinTheSidesOfTheirFrame) {
  for (const SeparatorCase& c : kSeparators) {
    SCOPED_TRACE(testing::Message() << "frame " << c.frameStyle << " line " << c.lineStyle);
    Fill('.', 7, 0);
    DrawSeparator(c.frameStyle, c.lineStyle, 23, 2, 78);
    EXPECT_EQ(CellChar(23, 1), '.');
    EXPECT_EQ(CellChar(23, 2), c.leftEnd);
    for (int col = 3; col <= 78; ++col) ASSERT_EQ(CellChar(23, col), c.line) << "col " << col;
    EXPECT_EQ(CellChar(23, 79), c.rightEnd);
    EXPECT_EQ(CellChar(23, 80), '.');
    EXPECT_EQ(CellChar(22, 2), '.');
    EXPECT_EQ(CellChar(24, 2), '.');
  }
}

// Style 0 gives the single line, as style 1 does. A length of 0 draws nothing, and a count of 0 or
// below prints no blanks, so only PrintSpaces(4) moves the column, from 10 to 14.
TEST_F(DrawTest, HorizontalLinesAndBlanks) {
  Fill('.', 7, 0);
  DrawHLine(2, 5, 10, 3);
  DrawHLine(1, 6, 10, 2);
  DrawHLine(0, 7, 10, 1);
  DrawHLine(2, 8, 10, 0);
  GotoRowCol(9, 10);
  PrintSpaces(4);
  PrintSpaces(0);
  PrintSpaces(-3);
  // Each text read starts one column before the line and ends one after it, so the dots at both
  // ends prove the exact length.
  EXPECT_EQ(Text(5, 9, 5), ".\xCD\xCD\xCD.");
  EXPECT_EQ(Text(6, 9, 4), ".\xC4\xC4.");
  EXPECT_EQ(Text(7, 9, 3), ".\xC4.");
  EXPECT_EQ(Text(8, 9, 3), "...");
  EXPECT_EQ(Text(9, 9, 6), ".    .");
  EXPECT_EQ(ScrGetCol(), 14);
}

enum class Op { At, RightAt, CentredOn, Centred };

struct PlaceCase {
  const char* name;
  Op op;
  int row, col;
  std::string text;
  int startCol;  // where the text starts, and where the position is for an empty text
};

const std::string k20(20, 'a');
const std::string k21(21, 'b');
const std::string k79(79, 'c');
const std::string k80(80, 'd');

// RightAt ends before its column: "abc" at 10 fills 7 to 9. CentredOn takes off half the length
// rounded down: 40 - 3 / 2 = 39. Centred fits (80 - length) / 2 rounded down and not below 1: 20
// characters give 30, 21 give 29, and both 79 and 80 give 0, which becomes 1. Its col is 0 because
// the call takes no column.
const PlaceCase kPlaces[] = {
    {"at", Op::At, 4, 12, "hello", 12},
    {"at, empty text only moves", Op::At, 7, 12, "", 12},
    {"right: ends one column before", Op::RightAt, 5, 10, "abc", 7},
    {"right: longer than the room starts in column 1", Op::RightAt, 5, 3, "abcdef", 1},
    {"centred on, even length", Op::CentredOn, 6, 40, "abcd", 38},
    {"centred on, odd length rounds down", Op::CentredOn, 6, 40, "abc", 39},
    {"centred, 20 characters", Op::Centred, 8, 0, k20, 30},
    {"centred, 21 characters", Op::Centred, 8, 0, k21, 29},
    {"centred, 79 characters at the edge", Op::Centred, 8, 0, k79, 1},
    {"centred, 80 characters", Op::Centred, 8, 0, k80, 1},
    {"centred, empty only moves to column 40", Op::Centred, 8, 0, "", 40},
};

TEST_F(DrawTest, PositionedTextStartsWhereItsRuleSays) {
  for (const PlaceCase& c : kPlaces) {
    SCOPED_TRACE(c.name);
    // Several cases use the same row, and the comparison below expects blanks on both sides of the
    // text, so each case needs a cleared screen.
    ScrReset();
    const char* t = c.text.c_str();
    switch (c.op) {
      case Op::At:
        PrintAt(c.row, c.col, "%s", t);
        break;
      case Op::RightAt:
        PrintRightAt(c.row, c.col, "%s", t);
        break;
      case Op::CentredOn:
        PrintCentredOn(c.row, c.col, "%s", t);
        break;
      case Op::Centred:
        PrintCentred(c.row, "%s", t);
        break;
    }
    int length = int(c.text.size());
    std::string row = ScrRowText(c.row);
    // The whole row is compared, so stray characters anywhere in it fail. For "abc" starting in
    // column 7 that is 6 blanks, the text and 71 blanks.
    EXPECT_EQ(row, std::string(std::size_t(c.startCol - 1), ' ') + c.text +
                       std::string(std::size_t(80 - (c.startCol - 1) - length), ' '));
    // Printing text moves the position on, so it still equals the start only when the text is
    // empty.
    if (length == 0) {
      EXPECT_EQ(ScrGetRow(), c.row);
      EXPECT_EQ(ScrGetCol(), c.startCol);
    }
  }
  EXPECT_EQ(ScrTakeStdout(), "");
}

// The dots matter here: on a blank screen, blanks written by mistake would not show.
TEST_F(DrawTest, EmptyFormatMovesWithoutWriting) {
  Fill('.', 7, 0);
  PrintAt(7, 12, "%s", "");
  EXPECT_EQ(ScrGetRow(), 7);
  EXPECT_EQ(ScrGetCol(), 12);
  EXPECT_EQ(Text(7, 1, 80), std::string(80, '.'));
}

// The value holds "%d%s" itself. Were the finished text used as a format a second time, these
// would be taken as conversions with no arguments behind them. The blank at the end of each
// expected string shows where the text stops.
TEST_F(DrawTest, FormattedOnceSoPercentSignsInValuesStay) {
  PrintAt(3, 1, "%s|%d", "C:\\100%d%s", 7);
  EXPECT_EQ(Text(3, 1, 13), "C:\\100%d%s|7 ");
  GotoRowCol(4, 1);
  Print("%s", "50%");
  EXPECT_EQ(Text(4, 1, 4), "50% ");
}

TEST_F(DrawTest, TextPastTheBufferIsCutTo999WithTheDiagnostic) {
  const std::string longText(1200, 'x');
  Keys({kEnter});  // the key the diagnostic waits for
  PrintAt(1, 1, "%s", longText.c_str());
  ExpectDiagnostic(ScrTakeStdout());
  EXPECT_EQ(Waits(), 1);
  // 999 characters from (1, 1) with wrapping: 12 full rows and 39 more.
  // The diagnostic itself went through standard output, so count only
  // the rows below where it was written.
  EXPECT_EQ(Text(12, 1, 80), std::string(80, 'x'));
  // The blank in column 40 shows that a 1000th character was not written.
  EXPECT_EQ(Text(13, 1, 40), std::string(39, 'x') + " ");
}

TEST_F(DrawTest, TextOf999CharactersFitsWithoutDiagnostic) {
  const std::string text(999, 'y');
  PrintAt(1, 1, "%s", text.c_str());
  EXPECT_EQ(ScrTakeStdout(), "");
  // 12 rows of 80 make 960, so character 999 stands in row 13, column 39, with a blank after it.
  EXPECT_EQ(Text(13, 39, 2), "y ");
}

// The window is given as top, left, bottom, right: three rows of 11 columns. The 14 characters of
// the last line split into 11 and 3, so the text needs six rows and the first three scroll away.
TEST_F(DrawTest, PrintWindowBlanksWrapsScrollsAndGivesTheScreenBack) {
  Fill('.', 7, 0);
  SetColors(14, 1);
  PrintWindow(5, 10, 7, 20, "%s", "L1\nL2\nL3\nL4\nL5-long-enough");
  // Five lines (the last one wrapping) in three rows: the last ones stay.
  EXPECT_EQ(Text(5, 10, 11), "L4         ");
  EXPECT_EQ(Text(6, 10, 11), "L5-long-eno");
  EXPECT_EQ(Text(7, 10, 11), "ugh        ");
  // The background is in the high four bits: 1 and 14 make 0x1E.
  EXPECT_EQ(ScrAttrAt(5, 15), 0x1E);
  // Outside the window nothing changed.
  EXPECT_EQ(Text(4, 9, 13), std::string(13, '.'));
  EXPECT_EQ(Text(8, 9, 13), std::string(13, '.'));
  EXPECT_EQ(CellChar(6, 9), '.');
  EXPECT_EQ(CellChar(6, 21), '.');
  // The full-screen window is back.
  GotoRowCol(25, 80);
  EXPECT_EQ(ScrGetRow(), 25);
  EXPECT_EQ(ScrGetCol(), 80);
}

// Bounds are inclusive: rows 3 to 5 and columns 4 to 6. The loops go one cell further on each side
// to catch a region that is too large. Cleared cells take the whole current attribute, 4 and 15
// giving 0x4F, while their neighbours keep 0x07.
TEST_F(DrawTest, ClearRegionBlanksInTheBackgroundOnly) {
  Fill('.', 7, 0);
  SetColors(15, 4);
  ClearRegion(3, 4, 5, 6);
  for (int row = 2; row <= 6; ++row) {
    for (int col = 3; col <= 7; ++col) {
      bool inside = row >= 3 && row <= 5 && col >= 4 && col <= 6;
      EXPECT_EQ(CellChar(row, col), inside ? ' ' : '.') << row << "," << col;
      EXPECT_EQ(ScrAttrAt(row, col), inside ? 0x4F : 0x07) << row << "," << col;
    }
  }
  GotoRowCol(1, 1);
  EXPECT_EQ(ScrGetRow(), 1);
  ClearScreen();
  EXPECT_EQ(ScrAttrAt(25, 80), 0x4F);
  EXPECT_EQ(CellChar(25, 80), ' ');
}

TEST_F(DrawTest, MoveRowColIsRelativeToThePosition) {
  GotoRowCol(5, 10);
  MoveRowCol(2, -3);
  EXPECT_EQ(ScrGetRow(), 7);
  EXPECT_EQ(ScrGetCol(), 7);
}

// The adapter decides the segment that is reported, while ScreenMemory must agree with ScrMemory
// in both cases. The test ends with the colour adapter set.
TEST_F(DrawTest, ScreenInitPicksTheSegmentOfTheAdapter) {
  ScrSetAdapterWord(kAdapterMono);
  ScreenInit();
  EXPECT_EQ(ScreenSegment(), 0xB000);
  EXPECT_EQ(ScreenMemory(), ScrMemory());
  ScrSetAdapterWord(kAdapterColour);
  ScreenInit();
  EXPECT_EQ(ScreenSegment(), 0xB800);
  EXPECT_EQ(ScreenMemory(), ScrMemory());
}

}  // namespace
}  // namespace contest
