// The entry field: key table, display and bells.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "tests/console/console_fixture.h"
#include "tests/support/headless.h"

namespace contest {
namespace {

using EditTest = ConsoleTest;

// Feeds the entry field scripted keys and checks the edited buffer, the scan code of the key that
// ended it, the number of bells and the screen at chosen waits. Typed turns a string into one step
// per character and adds one step per closing key, so each key arrives at a wait of its own; steps
// holding several keys are written out by hand to test type-ahead. Steps must be queued before
// EditField is called, because the call returns only after an ending key. Bells and waits run on
// across the cases of a test, so the tables compare differences.
std::vector<std::vector<uint16_t>> Typed(const char* text, std::vector<uint16_t> then) {
  std::vector<std::vector<uint16_t>> steps;
  for (const char* p = text; *p != '\0'; ++p) steps.push_back({Ch(*p)});
  for (uint16_t key : then) steps.push_back({key});
  return steps;
}

struct EditCase {
  const char* name;
  const char* initial;
  int maxLen;
  std::vector<std::vector<uint16_t>> steps;
  const char* result;
  uint8_t ending;
  int bells;
};

// A full field takes a further character in place of its last, so Z turns PHXWWG into PHXWWZ
// without a bell. Initial text longer than the field survives Enter, but the first edit cuts it to
// 6 before it applies: ABCDEFGH becomes ABCDEF, then z gives ABCDEz and Backspace gives ABCDE. In
// the last case the refused blank throws away the a and b queued behind it, for one bell in all.
const std::vector<EditCase> kEdits = {
    {"six letters fill the field", "", 6, Typed("PHXWWG", {kEnter}), "PHXWWG", kScanEnter, 0},
    {"a seventh replaces the last", "", 6, Typed("PHXWWGZ", {kEnter}), "PHXWWZ", kScanEnter, 0},
    {"stored as typed", "", 6, Typed("aB9;~!", {kEnter}), "aB9;~!", kScanEnter, 0},
    {"Backspace on empty rings", "", 6, Typed("", {kBackspace, kEnter}), "", kScanEnter, 1},
    {"Left on empty rings", "", 6, Typed("", {kLeft, kEnter}), "", kScanEnter, 1},
    {"Backspace leaves the first of two", "ab", 6, Typed("", {kBackspace, kEnter}), "a", kScanEnter, 0},
    {"Left leaves the first of two", "ab", 6, Typed("", {kLeft, kEnter}), "a", kScanEnter, 0},
    {"Home empties at once", "abc", 6, Typed("", {kHome, kEnter}), "", kScanEnter, 0},
    {"Home on empty rings", "", 6, Typed("", {kHome, kEnter}), "", kScanEnter, 1},
    {"the blank rings", "a", 6, Typed("", {kSpace, kEnter}), "a", kScanEnter, 1},
    {"keys without a role ring", "", 6, Typed("", {kTab, kRight, kEnd, kDelete, kF1, kEnter}), "", kScanEnter,
     5},
    {"characters above 0x7E ring", "", 6, Typed("", {KeyWord(0, 0x82), KeyWord(0, 0x7F), kEnter}), "",
     kScanEnter, 2},
    {"Alt keys ring and type nothing", "ab", 6,
     Typed("", {KbdAltWord('c'), KbdAltWord('1'), KbdAltWord('\x7F'), kKeyAltOther, kEnter}), "ab",
     kScanEnter, 4},
    {"Ctrl-Break is silent", "ab", 6, Typed("", {kBreak, kEnter}), "ab", kScanEnter, 0},
    {"percent sign", "", 6, Typed("%d%s", {kEnter}), "%d%s", kScanEnter, 0},
    {"prefilled text kept", "C:\\SOFT", 56, Typed("", {kEnter}), "C:\\SOFT", kScanEnter, 0},
    {"Esc keeps the edit", "ab", 6, Typed("c", {kEsc}), "abc", kScanEsc, 0},
    {"F3 ends", "", 6, Typed("", {kF3}), "", kScanF3, 0},
    {"PgUp ends", "x", 6, Typed("", {kPgUp}), "x", kScanPgUp, 0},
    {"PgDn ends", "x", 6, Typed("", {kPgDn}), "x", kScanPgDn, 0},
    {"longer than the field kept on Enter", "ABCDEFGH", 6, Typed("", {kEnter}), "ABCDEFGH", kScanEnter, 0},
    {"longer than the field cut by a character", "ABCDEFGH", 6, Typed("z", {kEnter}), "ABCDEz", kScanEnter,
     0},
    {"longer than the field cut by Backspace", "ABCDEFGH", 6, Typed("", {kBackspace, kEnter}), "ABCDE",
     kScanEnter, 0},
    {"type-ahead after a refused key is lost",
     "",
     6,
     {{kSpace, Ch('a'), Ch('b')}, {kEnter}},
     "",
     kScanEnter,
     1},
};

TEST_F(EditTest, KeyTable) {
  for (const EditCase& c : kEdits) {
    SCOPED_TRACE(c.name);
    char buffer[80];
    std::strcpy(buffer, c.initial);
    int bells = ScrBellCount();
    Steps(c.steps);
    EXPECT_EQ(EditField(5, 10, buffer, c.maxLen), c.ending);
    EXPECT_STREQ(buffer, c.result);
    EXPECT_EQ(ScrBellCount() - bells, c.bells);
    // An empty queue and no steps left show that the field read all the keys of the case, so it
    // did not end before the intended key.
    EXPECT_EQ(KbdQueued(), 0u);
    EXPECT_EQ(StepsLeft(), 0);
  }
}

TEST_F(EditTest, TypeAheadIsDiscardedWhenTheFieldOpens) {
  char buffer[8] = "";
  TypeAhead({Ch('q'), Ch('r')});
  // This Enter is handed over only when the field waits, after the discard, so it still arrives
  // while q and r are gone.
  Keys({kEnter});
  EXPECT_EQ(EditField(5, 10, buffer, 6), kScanEnter);
  EXPECT_STREQ(buffer, "");
}

TEST_F(EditTest, FieldShowsTheTextWithTheCursorJustAfterIt) {
  Fill('.', 7, 0);
  ColorStack(1, 0, 7);
  ScrSetCursorShape(kCursorHidden);
  char buffer[8] = "";
  Steps(Typed("ab%", {}));
  // These steps are added behind the first three, which makes 3 + 4 = 7 waits. At(n) is the screen
  // after n keys, so At(6) shows the full field still waiting for Enter.
  Steps(Typed("XYZ", {kEnter}));
  EXPECT_EQ(EditField(5, 10, buffer, 6), kScanEnter);
  ASSERT_EQ(Waits(), 7);
  // Empty field: six blanks in the field's colours, cursor on its start.
  EXPECT_EQ(At(0).Text(5, 9, 8), ".      .");
  EXPECT_EQ(At(0).Attr(5, 10), 0x70);
  EXPECT_EQ(At(0).Attr(5, 15), 0x70);
  EXPECT_EQ(At(0).Attr(5, 16), 0x07);
  EXPECT_EQ(At(0).col, 10);
  EXPECT_EQ(At(0).cursorShape, kCursorUnderline);
  // After "ab%": the cursor stands just after the text.
  EXPECT_EQ(At(3).Text(5, 9, 8), ".ab%   .");
  EXPECT_EQ(At(3).row, 5);
  EXPECT_EQ(At(3).col, 13);
  // Full field: the cursor is on the last character.
  EXPECT_EQ(At(6).Text(5, 9, 8), ".ab%XYZ.");
  // Just after six characters would be column 10 + 6 = 16, outside the field, so the cursor is
  // held at 15.
  EXPECT_EQ(At(6).col, 15);
  // The caller's cursor shape is back.
  EXPECT_EQ(ScrGetCursorShape(), kCursorHidden);
  EXPECT_EQ(CursorStackDepth(), 0);
  ColorStack(0, 0, 0);
}

TEST_F(EditTest, LongerTextIsShownWholeAtFirst) {
  Fill('.', 7, 0);
  char buffer[16] = "ABCDEFGH";
  Keys({Ch('z'), kEnter});
  EXPECT_EQ(EditField(5, 10, buffer, 6), kScanEnter);
  EXPECT_EQ(At(0).Text(5, 10, 9), "ABCDEFGH.");
  // The redraw covers columns 10 to 15, so G and H stay on the screen in 16 and 17 although the
  // buffer no longer holds them.
  EXPECT_EQ(At(1).Text(5, 10, 8), "ABCDEzGH");  // only the field is redrawn
  EXPECT_STREQ(buffer, "ABCDEz");
}

TEST_F(EditTest, BellGoesToStandardOutput) {
  char buffer[8] = "";
  Keys({kSpace, kEnter});
  EditField(5, 10, buffer, 6);
  EXPECT_EQ(ScrTakeStdout(), "\a");
}

// A test conversion: a text starting with '/' becomes "C:" and the rest in
// capitals, in the field's place; "/none" is refused.
bool ConvertSlash(void*, std::string* text, int, bool* replace, std::string* why) {
  // Text without a leading slash is accepted with *replace left as the caller set it.
  if (text->empty() || (*text)[0] != '/') return true;
  if (*text == "/none") {
    *why = "No drive holds it.";
    return false;
  }
  std::string dos = "C:";
  // The leading slash goes through the loop too and gives the backslash after the colon: /x/yy
  // becomes C:\X\YY. The cast keeps bytes above 0x7F from reaching toupper as negative values,
  // which it does not allow.
  for (char c : *text) dos += c == '/' ? '\\' : char(std::toupper(static_cast<unsigned char>(c)));
  *text = dos;
  *replace = true;
  return true;
}

struct PasteCase {
  const char* name;
  const char* initial;
  int maxLen;
  std::string pasted;
  std::vector<std::vector<uint16_t>> steps;  // kKeyPaste stands for the paste
  bool converted;
  const char* result;
  int bells;
  const char* box;  // a line of the box that refuses it, or ""
};

// A refused paste rings once and opens a box, so those cases need two Enters: one closes the box,
// the other ends the field. The length check counts the text already there, 2 + 5 = 7 for a field
// of 6. A conversion that replaces the field is measured alone: C:\X\YY fits in 7 although abc was
// there before. Keys queued behind an accepted paste are kept.
const std::vector<PasteCase> kPastes = {
    {"added whole", "ab", 10, "cd%s", {{kKeyPaste}, {kEnter}}, false, "abcd%s", 0, ""},
    {"exactly the room", "ab", 6, "cdef", {{kKeyPaste}, {kEnter}}, false, "abcdef", 0, ""},
    {"keys typed after it are kept", "ab", 10, "cd", {{kKeyPaste, Ch('x')}, {kEnter}}, false, "abcdx", 0, ""},
    {"too long: refused whole",
     "ab",
     6,
     "cdefg",
     {{kKeyPaste}, {kEnter}, {kEnter}},
     false,
     "ab",
     1,
     "The pasted text has 5 characters;"},
    {"a blank refuses it whole",
     "",
     20,
     "data files",
     {{kKeyPaste}, {kEnter}, {kEnter}},
     false,
     "",
     1,
     "The pasted text holds a blank,"},
    {"a line break", "", 20, "abc\n", {{kKeyPaste}, {kEnter}, {kEnter}}, false, "", 1, "holds a line break,"},
    {"beyond ASCII",
     "",
     20,
     "caf\xC3\xA9",
     {{kKeyPaste}, {kEnter}, {kEnter}},
     false,
     "",
     1,
     "holds a letter beyond ASCII,"},
    {"empty: nothing", "ab", 6, "", {{kKeyPaste}, {kEnter}}, false, "ab", 0, ""},
    {"converted before the length applies",
     "abc",
     7,
     "/x/yy",
     {{kKeyPaste}, {kEnter}},
     true,
     "C:\\X\\YY",
     0,
     ""},
    {"converted but too long", "", 4, "/x/yy", {{kKeyPaste}, {kEnter}, {kEnter}}, true, "", 1, "room for 4."},
    {"refused by the conversion",
     "ab",
     6,
     "/none",
     {{kKeyPaste}, {kEnter}, {kEnter}},
     true,
     "ab",
     1,
     "No drive holds it."},
};

TEST_F(EditTest, PasteIsTakenWholeOrNotAtAll) {
  for (const PasteCase& c : kPastes) {
    SCOPED_TRACE(c.name);
    char buffer[80];
    std::strcpy(buffer, c.initial);
    int bells = ScrBellCount();
    int waits = Waits();
    KbdAddPaste(c.pasted.data(), c.pasted.size());
    Steps(c.steps);
    EditPaste convert = {ConvertSlash, nullptr};
    EXPECT_EQ(EditField(5, 10, buffer, c.maxLen, c.converted ? &convert : nullptr), kScanEnter);
    EXPECT_STREQ(buffer, c.result);
    EXPECT_EQ(ScrBellCount() - bells, c.bells);
    EXPECT_EQ(StepsLeft(), 0);
    bool boxShown = false;
    // The search starts at this case's first wait, so a box from an earlier case cannot count.
    // Each row is searched by itself, so the expected words must stand on one row of the box.
    for (int w = waits; w < Waits(); ++w) {
      for (int row = 1; row <= 25; ++row)
        boxShown = boxShown || At(w).Text(row, 1, 80).find(c.box) != std::string::npos;
    }
    // An empty string is found in any row, so boxShown means something only when the case names a
    // line.
    if (*c.box != '\0') {
      EXPECT_TRUE(boxShown) << c.box;
    }
  }
}

}  // namespace
}  // namespace contest
