// The main menu and its way out through the exit question.
#include <ostream>
#include <string>

#include "console/console.h"
#include "platform/screen.h"
#include "quellar/quellar.h"
#include "tests/quellar/flow_fixture.h"
#include "tests/support/headless.h"

namespace flow {
namespace {

// Drives MainMenu with scripted keys and checks what it draws, how the highlight moves and when it
// returns. The label cases read the finished screen after a single Enter. The way-out cases hand
// MenuState to StartScript, which records the state at each wait, so one collapsed trace shows the
// path between the menu and the exit question. The cases that answer Yes run in a child process,
// since there the run ends inside MainMenu.
constexpr uint8_t kSelected = 0x17;  // reversed blue on light grey
constexpr uint8_t kPlain = 0x71;

// M0 / M1: the highlighted entry; X: the exit question.
std::string MenuState() {
  // Tested before the attributes, so the question wins even where menu rows stay visible around
  // its box.
  if (ScreenText().find("Do you want to exit now?") != std::string::npos) return "X";
  // Both rows must agree: two highlighted entries, or none, fall through to "?", which no expected
  // trace contains.
  if (ScrAttrAt(18, 30) == kSelected && ScrAttrAt(19, 30) == kPlain) return "M0";
  if (ScrAttrAt(19, 30) == kSelected && ScrAttrAt(18, 30) == kPlain) return "M1";
  return "?";
}

struct LabelCase {
  uint8_t optionFlags;
  const char* action;
};

// GoogleTest finds this by argument type and uses it to print the parameter of a failed case.
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.action; }

class MenuLabels : public FlowTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(MenuLabels, ActionEntryFollowsTheOptionBit) {
  LoadPackage({{"DISK1.EXE", ""}}, GetParam().optionFlags);
  StartScript(Keys{kEnter});
  EXPECT_EQ(MainMenu(), 1);
  std::string action = std::string(" \x10") + GetParam().action + "\x11 ";
  // Two characters on either side of a 25-character label; substr(24, 29) below then covers
  // columns 25 to 53.
  ASSERT_EQ(action.size(), 29u);
  EXPECT_EQ(ScrRowText(18).substr(24, 29), action);
  EXPECT_EQ(ScrRowText(19).substr(24, 29), " \x10           eXit          \x11 ");
  EXPECT_EQ(ScrAttrAt(18, 25), kSelected);
  EXPECT_EQ(ScrAttrAt(19, 25), kPlain);
  std::string screen = ScreenText();
  EXPECT_NE(screen.find("     Master diskette(s) creation or hard disk copy     "), std::string::npos);
  // The count unchanged, "disk(s)" also for one disk.
  EXPECT_NE(screen.find("You will need 1 disk(s) of 1.44 Mb to create your"), std::string::npos);
  EXPECT_NE(screen.find("master diskettes after extracting the files to your hard disk."), std::string::npos);
  EXPECT_NE(screen.find("\x18\x19: change selection"), std::string::npos);
  EXPECT_NE(screen.find("ENTER: validate"), std::string::npos);
  EXPECT_NE(screen.find("F3: exit"), std::string::npos);
  EXPECT_NE(screen.find("PKG00001.EXE: 1 diskette(s)"), std::string::npos);
  EXPECT_EQ(ColorStackDepth(), 0);
}

// Bit 1 alone decides: 0x02 and 0xFF have it set and give the extraction label, 0x00 and 0xFD
// (every bit but that one) give the other.
INSTANTIATE_TEST_SUITE_P(Cases, MenuLabels,
                         ::testing::Values(LabelCase{0x02, " Extract to hard disk    "},
                                           LabelCase{0xFF, " Extract to hard disk    "},
                                           LabelCase{0x00, " Create master diskettes "},
                                           LabelCase{0xFD, " Create master diskettes "}));

struct WayOutCase {
  const char* name;
  Keys keys;
  const char* trace;
};

void PrintTo(const WayOutCase& c, std::ostream* os) { *os << c.name; }

class MenuWayOut : public FlowTest, public ::testing::WithParamInterface<WayOutCase> {};

// Declining the question always brings the menu back with the entry the
// user had; only the action entry returns.
TEST_P(MenuWayOut, DeclinedQuestionKeepsTheEntry) {
  LoadPackage({{"DISK1.EXE", ""}, {"DISK2.EXE", ""}});
  StartScript(GetParam().keys, MenuState);
  int result = 0;
  try {
    result = MainMenu();
  } catch (const ScriptEnd&) {
    FAIL() << "the menu wanted more keys; trace " << CollapsedTrace();
  }
  EXPECT_EQ(result, 1);
  // A menu that returned too early would leave keys unread.
  EXPECT_EQ(ScriptLeft(), 0u);
  EXPECT_EQ(CollapsedTrace(), GetParam().trace);
}

// One key is taken per wait, so EscThenNo records M0, X, X, M0: Esc opens the question, n moves
// inside it, Enter declines and the last Enter takes the action entry. The two X collapse into
// one.
INSTANTIATE_TEST_SUITE_P(
    Cases, MenuWayOut,
    ::testing::Values(WayOutCase{"EscThenNo", Keys{kEsc} + Text("n") + Keys{kEnter, kEnter}, "M0 X M0"},
                      WayOutCase{"F3ThenEsc", Keys{kF3, kEsc, kEnter}, "M0 X M0"},
                      WayOutCase{"BreakThenF3", Keys{kBreak, kF3, kEnter}, "M0 X M0"},
                      WayOutCase{"ExitEntryThenNo",
                                 Keys{kDown, kEnter} + Text("n") + Keys{kEnter, kUp, kEnter},
                                 "M0 M1 X M1 M0"},
                      WayOutCase{"HotLetterThenEsc", Text("x") + Keys{kEsc, kEsc} + Text("e") + Keys{kEnter},
                                 "M0 M1 X M1 M0"},
                      WayOutCase{"CapitalHotLetterIsIgnored", Text("X") + Keys{kEnter}, "M0"}),
    [](const ::testing::TestParamInfo<WayOutCase>& info) { return std::string(info.param.name); });

struct ExitCase {
  const char* name;
  Keys keys;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class MenuExit : public FlowTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(MenuExit, YesEndsTheRunWithExitCodeZero) {
  LoadPackage({{"DISK1.EXE", ""}});
  int status = RunInChild([] {
    StartScript(GetParam().keys);
    MainMenu();
  });
  EXPECT_EQ(status, 0);
}

// A plain Enter on the question is enough because Yes is preselected. In the last case, declining
// returns to the exit entry, so the next Enter asks again before y and Enter confirm.
INSTANTIATE_TEST_SUITE_P(
    Cases, MenuExit,
    ::testing::Values(ExitCase{"Esc", Keys{kEsc, kEnter}}, ExitCase{"F3", Keys{kF3, kEnter}},
                      ExitCase{"ExitEntry", Keys{kDown, kEnter, kEnter}},
                      ExitCase{"ExitEntryAfterNo", Keys{kDown, kEnter} + Text("n") + Keys{kEnter, kEnter} +
                                                       Text("y") + Keys{kEnter}}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace flow
