// Selection lists and the key waits: key tables, hot letters, drawing.
#include <string>
#include <vector>

#include "console/console.h"
#include "tests/console/console_fixture.h"
#include "tests/support/headless.h"

namespace contest {
namespace {

using SelectTest = ConsoleTest;

// The last capital wins wherever it stands, so "CopY to HD" gives 'D'. Without a capital the first
// character is taken, as in "abc".
TEST(HotLetters, LastCapitalOrFirstCharacter) {
  struct {
    const char* label;
    char hot;
  } cases[] = {{"eXit", 'X'},       {"Yes", 'Y'}, {"No", 'N'},         {"Ok", 'O'},
               {"CopY to HD", 'D'}, {"abc", 'a'}, {"1. Install", 'I'}, {"x-Z", 'Z'}};
  for (const auto& c : cases) EXPECT_EQ(HotLetter(c.label), c.hot) << c.label;
}

// The hot letters are C, R and X. The third label begins with a letter that is not its hot one,
// which the table uses.
const char* const kMenu[] = {"Copy", "Read me", "eXit"};

// result is 1 for Enter and 0 for a cancel. index is what the caller's variable holds afterwards,
// and it is kept in both cases.
struct MenuCase {
  const char* name;
  int start;
  std::vector<uint16_t> keys;
  int result;
  int index;
};

// A typed lower-case letter is matched with the capital hot letter of a label, so 'x' moves to
// entry 2 and 'X' does nothing. Hot letters only move: from entry 2, 'r' goes to 1 and 'c' to 0,
// and Enter then confirms. A cancel does not undo earlier moves, so Down and Esc from 0 leave 1.
const std::vector<MenuCase> kMenuCases = {
    {"Down from the last wraps to the first", 2, {kDown, kEnter}, 1, 0},
    {"Up from the first wraps to the last", 0, {kUp, kEnter}, 1, 2},
    {"Tab is next", 1, {kTab, kEnter}, 1, 2},
    {"Space is next", 0, {kSpace, kEnter}, 1, 1},
    {"Right is next", 2, {kRight, kEnter}, 1, 0},
    {"Left is previous", 1, {kLeft, kEnter}, 1, 0},
    {"End selects the last", 0, {kEnd, kEnter}, 1, 2},
    {"PgDn selects the last", 1, {kPgDn, kEnter}, 1, 2},
    {"Home selects the first", 2, {kHome, kEnter}, 1, 0},
    {"PgUp selects the first", 1, {kPgUp, kEnter}, 1, 0},
    {"lower-case hot letter moves without confirming", 0, {Ch('x'), kEnter}, 1, 2},
    {"upper-case hot letter is ignored", 0, {Ch('X'), kEnter}, 1, 0},
    {"hot letter of a lower-case label start never matches", 1, {Ch('e'), kEnter}, 1, 1},
    {"hot letters r and c", 2, {Ch('r'), Ch('c'), kEnter}, 1, 0},
    {"Esc cancels and keeps the index", 1, {kEsc}, 0, 1},
    {"F3 cancels", 2, {kF3}, 0, 2},
    {"Ctrl-Break cancels", 0, {kBreak}, 0, 0},
    {"cancel keeps the index as moved", 0, {kDown, kEsc}, 0, 1},
    {"keys without a role change nothing", 1, {kF1, Ch('z'), kDelete, Ch('1'), kBackspace, kEnter}, 1, 1},
    {"Alt keys have no role, hot letters and Space included",
     1,
     {KbdAltWord('x'), KbdAltWord('c'), KbdAltWord('X'), KbdAltWord(' '), KbdAltWord('\t'), kKeyAltOther,
      kEnter},
     1,
     1},
};

TEST_F(SelectTest, VerticalMenuKeyTable) {
  for (const MenuCase& c : kMenuCases) {
    SCOPED_TRACE(c.name);
    int waits = Waits();
    // One step for each key is needed because a list discards what is queued when it opens; these
    // keys arrive only once it waits.
    for (uint16_t key : c.keys) Keys({key});
    int index = c.start;
    EXPECT_EQ(VerticalMenu(5, &index, kMenu, 3), c.result);
    EXPECT_EQ(index, c.index);
    // Every key costs one wait, those without a role included. They are passed over silently,
    // unlike in the entry field, so the bell count after the loop is 0.
    EXPECT_EQ(Waits() - waits, int(c.keys.size()));
  }
  EXPECT_EQ(ScrBellCount(), 0);
  EXPECT_EQ(ScrTakeStdout(), "");
}

// Runs the same cases through the bar, so a key that acts differently in one of the two lists
// fails here or in the test above.
TEST_F(SelectTest, ButtonBarSharesTheKeyTable) {
  for (const MenuCase& c : kMenuCases) {
    SCOPED_TRACE(c.name);
    for (uint16_t key : c.keys) Keys({key});
    int index = c.start;
    EXPECT_EQ(ButtonBar(20, 10, 70, &index, kMenu, 3), c.result);
    EXPECT_EQ(index, c.index);
  }
  EXPECT_EQ(ScrBellCount(), 0);
}

// "Alpha" and "cAt" both have the hot letter A. Starting on index 2, which matches too, shows that
// the search begins at the first entry and not at the selected one.
TEST_F(SelectTest, SameHotLetterSelectsTheLowerIndex) {
  const char* const labels[] = {"Alpha", "Beta", "cAt"};
  Keys({Ch('a'), kEnter});
  int index = 2;
  EXPECT_EQ(VerticalMenu(3, &index, labels, 3), 1);
  EXPECT_EQ(index, 0);
}

TEST_F(SelectTest, OneEntryStaysSelected) {
  const char* const labels[] = {"Ok"};
  // With a single entry, next and previous both wrap back to index 0.
  Keys({kDown, kUp, kTab, kLeft, kEnter});
  int index = 0;
  EXPECT_EQ(VerticalMenu(3, &index, labels, 1), 1);
  EXPECT_EQ(index, 0);
}

// The pair 2 on 0 gives 0x02 for plain entries and, swapped, 0x20 for the selected one. Centring
// puts the 4 characters of "Copy" at (80 - 4) / 2 = 38 and the 7 of "Read me" at 36, rounded down.
TEST_F(SelectTest, MenuIsCentredWithTheSelectedEntryReversed) {
  ColorStack(1, 2, 0);
  Keys({kDown, kEnter});
  int index = 0;
  ASSERT_EQ(VerticalMenu(5, &index, kMenu, 3), 1);
  // First wait: entry 0 highlighted; second: entry 1.
  const Snapshot& first = At(0);
  EXPECT_EQ(first.Text(5, 38, 4), "Copy");
  EXPECT_EQ(first.Text(6, 36, 7), "Read me");
  EXPECT_EQ(first.Text(7, 38, 4), "eXit");
  EXPECT_EQ(first.Attr(5, 38), 0x20);
  EXPECT_EQ(first.Attr(6, 36), 0x02);
  const Snapshot& second = At(1);
  EXPECT_EQ(second.Attr(5, 38), 0x02);
  // The highlight must cover the full label, blank included: columns 36 to 42.
  for (int col = 36; col <= 42; ++col) EXPECT_EQ(second.Attr(6, col), 0x20) << col;
  EXPECT_EQ(second.Attr(7, 38), 0x02);
  // The caller's colours are in force afterwards.
  EXPECT_EQ(ScrGetTextColor(), 2);
  EXPECT_EQ(ScrGetBackColor(), 0);
  ColorStack(0, 0, 0);
}

TEST_F(SelectTest, CallingAgainWithTheReturnedIndexHighlightsTheSameEntry) {
  ColorStack(1, 7, 0);
  // End and Esc serve the first call and Enter the second. At(2) is therefore the first screen of
  // the second call, with entry 2 on row 7 already reversed.
  Keys({kEnd, kEsc, kEnter});
  int index = 0;
  EXPECT_EQ(VerticalMenu(5, &index, kMenu, 3), 0);
  EXPECT_EQ(VerticalMenu(5, &index, kMenu, 3), 1);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(At(2).Attr(7, 38), 0x70);
  EXPECT_EQ(At(2).Attr(5, 38), 0x07);
  ColorStack(0, 0, 0);
}

TEST_F(SelectTest, TypeAheadIsDiscardedWhenAListOpens) {
  // Were these kept, Esc would cancel the list at once and the result would be 0.
  TypeAhead({kEsc, kDown});
  Keys({kEnter});
  int index = 0;
  EXPECT_EQ(VerticalMenu(5, &index, kMenu, 3), 1);
  EXPECT_EQ(index, 0);
}

// The result is 0 when the selection moved, 1 for Enter and -1 for a cancel. Position in "CRX" is
// the index, so 'c' selects 0. Keys without a role are consumed inside the same call, so {F1,
// Down} takes two waits but returns once.
TEST_F(SelectTest, SelectionKeyReturnsOnlyForAKeyWithARole) {
  struct {
    std::vector<uint16_t> keys;
    int result;
    int index;
  } cases[] = {
      {{kF1, kDown}, 0, 2},  // F1 is read past: no redraw for it
      {{kEnter}, 1, 1},     {{kEsc}, -1, 1}, {{kBreak}, -1, 1}, {{Ch('Z'), Ch('c')}, 0, 0},
  };
  for (const auto& c : cases) {
    int waits = Waits();
    for (uint16_t key : c.keys) Keys({key});
    int index = 1;
    EXPECT_EQ(SelectionKey(&index, 3, "CRX"), c.result);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(Waits() - waits, int(c.keys.size()));
  }
}

// The list holds scan codes and ends with 0; the last argument holds hot letters as capitals. 'a'
// and 'Q' are read past, and 'q' matches and is handed back as typed. Ctrl-Break returns 0, the
// others here 1.
TEST_F(SelectTest, ReadSelectionKeyReportsScanAndCharacter) {
  const char list[] = {char(kScanEnter), char(kScanBreak), 0};
  uint8_t scan = 0;
  char ch = 0;
  Keys({Ch('a'), Ch('Q'), Ch('q')});
  EXPECT_EQ(ReadSelectionKey(&scan, &ch, list, "Q"), 1);
  EXPECT_EQ(ch, 'q');
  // The scan code is the high byte of the key word.
  EXPECT_EQ(scan, uint8_t(Ch('q') >> 8));
  Keys({kBreak});
  EXPECT_EQ(ReadSelectionKey(&scan, &ch, list, "Q"), 0);
  EXPECT_EQ(scan, kScanBreak);
  Keys({kEnter});
  EXPECT_EQ(ReadSelectionKey(&scan, &ch, list, ""), 1);
  EXPECT_EQ(scan, kScanEnter);
}

TEST_F(SelectTest, WaitKeyWaitsForAListedScanCode) {
  const char enterEsc[] = {char(kScanEnter), char(kScanEsc), 0};
  const char enterBreak[] = {char(kScanEnter), char(kScanBreak), 0};
  // The first four keys are not in the list, Ctrl-Break among them, so Enter ends the call at the
  // fifth wait. Ctrl-Break ends a wait only when its code is listed, as in the next call.
  Keys({Ch('a'), kF1, kBreak, kSpace, kEnter});
  EXPECT_EQ(WaitKey(enterEsc), kScanEnter);
  EXPECT_EQ(Waits(), 5);
  Keys({kBreak});
  EXPECT_EQ(WaitKey(enterBreak), kScanBreak);
  Keys({kEsc});
  EXPECT_EQ(WaitKey(enterEsc), kScanEsc);
  // Type-ahead is not discarded first.
  TypeAhead({kEnter});
  EXPECT_EQ(WaitKey(enterEsc), kScanEnter);
  EXPECT_EQ(ScrBellCount(), 0);
}

TEST_F(SelectTest, WaitCharWaitsForAListedCharacter) {
  // 'a' and Enter are read past, since neither is among the listed characters.
  Keys({Ch('a'), kEnter, Ch('n')});
  EXPECT_EQ(WaitChar("YyNn"), 'n');
  Keys({Ch('Y')});
  EXPECT_EQ(WaitChar("YyNn"), 'Y');
  // Ctrl-Break ends the wait with something that is not a yes.
  Keys({Ch('q'), kBreak});
  // The test does not fix which character Ctrl-Break gives, only that a caller asking for a yes
  // cannot take it for one.
  char c = WaitChar("YyNn");
  EXPECT_NE(c, 'Y');
  EXPECT_NE(c, 'y');
  Keys({kBreak});
  c = WaitChar("YyNn");
  EXPECT_NE(c, 'Y');
  EXPECT_NE(c, 'y');
}

// Dropping the queue is what makes keys typed behind a refused key disappear in the entry field.
TEST_F(SelectTest, BeepRingsAndDropsTypeAhead) {
  TypeAhead({Ch('a'), Ch('b')});
  int bells = ScrBellCount();
  Beep();
  EXPECT_EQ(ScrBellCount(), bells + 1);
  EXPECT_EQ(ScrTakeStdout(), "\a");
  EXPECT_EQ(KbdQueued(), 0u);
}

}  // namespace
}  // namespace contest
