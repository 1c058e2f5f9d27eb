// Colour and cursor-shape stacks at their limits, and the console
// diagnostic for every limit the console guards.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "console/console.h"
#include "tests/console/console_fixture.h"
#include "tests/support/headless.h"

namespace contest {
namespace {

using StackTest = ConsoleTest;

// Fills the colour and cursor-shape stacks to 19 entries and empties them again, checking that a
// refused push or pop prints a diagnostic and leaves the current value alone. A first argument of
// 1 pushes and applies the new value, 0 pops. The last test walks a table of limits, covering the
// stacks, the saved screens and the text calls in one loop. A key is queued before each refused
// call, because the diagnostic reads one.
TEST_F(StackTest, ColourPushesStopAt19AndPopsGiveBackInOrder) {
  SetColors(7, 0);
  // The colours wrap at 16 and 8, so push 19 leaves text 3 on background 3, which the refused push
  // of 1 on 1 must not change.
  for (int i = 1; i <= 19; ++i) ColorStack(1, i % 16, i % 8);
  EXPECT_EQ(ColorStackDepth(), 19);
  EXPECT_EQ(ScrTakeStdout(), "");

  Keys({kEnter});
  ColorStack(1, 1, 1);  // the 20th: refused
  ExpectDiagnostic(ScrTakeStdout());
  EXPECT_EQ(ColorStackDepth(), 19);
  EXPECT_EQ(ScrGetTextColor(), 19 % 16);
  EXPECT_EQ(ScrGetBackColor(), 19 % 8);

  // Each pop brings back what the matching push found.
  for (int i = 19; i >= 1; --i) {
    ColorStack(0, 0, 0);
    // Undoing push i gives back what push i - 1 set: pop 17 finds 0 on 0, and pop 1 the 7 on 0
    // from before the loop.
    int before = i - 1;
    EXPECT_EQ(ScrGetTextColor(), before == 0 ? 7 : before % 16) << "pop " << i;
    EXPECT_EQ(ScrGetBackColor(), before == 0 ? 0 : before % 8) << "pop " << i;
  }
  EXPECT_EQ(ColorStackDepth(), 0);
  EXPECT_EQ(ScrTakeStdout(), "");
}

TEST_F(StackTest, ColourPopOnAnEmptyStackChangesNothing) {
  SetColors(10, 1);
  Keys({kEnter});
  ColorStack(0, 0, 0);
  ExpectDiagnostic(ScrTakeStdout());
  EXPECT_EQ(ScrGetTextColor(), 10);
  EXPECT_EQ(ScrGetBackColor(), 1);
  EXPECT_EQ(ColorStackDepth(), 0);
}

TEST_F(StackTest, ColourChangeAppliesToLaterTextOnly) {
  SetColors(7, 0);
  PrintAt(1, 1, "a");
  ColorStack(1, 14, 4);
  PrintAt(1, 2, "b");
  ColorStack(0, 0, 0);
  PrintAt(1, 3, "c");
  EXPECT_EQ(ScrAttrAt(1, 1), 0x07);
  // Background 4 fills the high four bits and text colour 14 (0xE) the low four.
  EXPECT_EQ(ScrAttrAt(1, 2), 0x4E);
  EXPECT_EQ(ScrAttrAt(1, 3), 0x07);
}

TEST_F(StackTest, CursorPushesStopAt19AndPopsGiveBackInOrder) {
  ScrSetCursorShape(kCursorUnderline);
  std::vector<uint16_t> shapes;
  for (int i = 1; i <= 19; ++i) {
    // Odd pushes hide the cursor and even ones give shapes from 0x0602 to 0x0612, so neighbours
    // differ and a skipped entry shows.
    uint16_t shape = uint16_t(i % 2 == 1 ? kCursorHidden : 0x0600 + i);
    shapes.push_back(shape);
    CursorStack(1, shape);
  }
  EXPECT_EQ(CursorStackDepth(), 19);
  Keys({kEnter});
  CursorStack(1, 0x0101);
  ExpectDiagnostic(ScrTakeStdout());
  EXPECT_EQ(ScrGetCursorShape(), shapes.back());
  for (int i = 19; i >= 1; --i) {
    CursorStack(0, 0);
    // Push k is stored at index k - 1, so pop i expects index i - 2: pop 19 gives shapes[17],
    // which is 0x0612.
    EXPECT_EQ(ScrGetCursorShape(), i == 1 ? kCursorUnderline : shapes[std::size_t(i - 2)]) << "pop " << i;
  }
  Keys({kEnter});
  CursorStack(0, 0);
  ExpectDiagnostic(ScrTakeStdout());
  EXPECT_EQ(ScrGetCursorShape(), kCursorUnderline);
  EXPECT_EQ(CursorStackDepth(), 0);
}

// One limit to meet from a freshly reset console; trip has to cause exactly one diagnostic and one
// key wait.
struct Limit {
  const char* name;
  std::function<void()> setUp;  // brings the console to the limit, silently
  std::function<void()> trip;   // the call that meets it
};

std::vector<Limit> Limits() {
  // Captured by value below, because the lambdas run after this function has returned.
  const std::string tooLong(1000, 'z');
  auto fillColour = [] {
    for (int i = 0; i < 19; ++i) ColorStack(1, 7, 0);
  };
  auto fillCursor = [] {
    for (int i = 0; i < 19; ++i) CursorStack(1, kCursorHidden);
  };
  auto fillScreens = [] {
    for (int i = 0; i < 5; ++i) ScreenSave();
  };
  auto none = [] {};
  return {
      {"colour push", fillColour, [] { ColorStack(1, 1, 1); }},
      {"colour pop", none, [] { ColorStack(0, 0, 0); }},
      {"cursor push", fillCursor, [] { CursorStack(1, kCursorHidden); }},
      {"cursor pop", none, [] { CursorStack(0, 0); }},
      {"sixth save", fillScreens, [] { ScreenSave(); }},
      {"restore with none saved", none, [] { ScreenRestore(); }},
      {"Print", none, [tooLong] { Print("%s", tooLong.c_str()); }},
      {"PrintAt", none, [tooLong] { PrintAt(1, 1, "%s", tooLong.c_str()); }},
      {"PrintRightAt", none, [tooLong] { PrintRightAt(1, 80, "%s", tooLong.c_str()); }},
      {"PrintCentredOn", none, [tooLong] { PrintCentredOn(1, 40, "%s", tooLong.c_str()); }},
      {"PrintCentred", none, [tooLong] { PrintCentred(1, "%s", tooLong.c_str()); }},
      {"PrintWindow", none, [tooLong] { PrintWindow(1, 1, 25, 80, "%s", tooLong.c_str()); }},
      {"MessageBox", none, [tooLong] { MessageBox(1, 1, "", "%s", tooLong.c_str()); }},
  };
}

TEST_F(StackTest, EveryLimitReportsTextTooLongWithItsOwnLineAndReadsOneKey) {
  // The line numbers seen so far. A number that insert refuses means two checks cannot be told
  // apart by their diagnostics.
  std::set<int> lines;
  for (const Limit& limit : Limits()) {
    SCOPED_TRACE(limit.name);
    ConsoleResetForTest();
    ScrReset();
    limit.setUp();
    // Proves that setUp stopped short of the limit, so the diagnostic read later comes from trip.
    ASSERT_EQ(ScrTakeStdout(), "");
    int waitsBefore = Waits();
    Keys({Ch('q')});
    limit.trip();
    EXPECT_EQ(Waits(), waitsBefore + 1);
    EXPECT_EQ(KbdQueued(), 0u);
    int line = ExpectDiagnostic(ScrTakeStdout());
    EXPECT_GT(line, 0);
    EXPECT_TRUE(lines.insert(line).second) << "line " << line << " shared with another check";
  }
}

}  // namespace
}  // namespace contest
