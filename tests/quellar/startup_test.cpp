// Start-up settings.
#include "console/console.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "quellar/quellar.h"
#include "tests/quellar/flow_fixture.h"
#include "tests/support/headless.h"

namespace flow {
namespace {

// Gives the exit code, colours, cursor shape and key queue values that differ from the start-up
// ones, so that the checks pass only if InitProgram sets them itself. Four queued keys must be
// gone afterwards, since the first screen would otherwise take them as its answer.
TEST_F(FlowTest, InitProgramSetsTheStartUpState) {
  FatalExitCode = 4;
  SetColors(7, 1);
  ScrSetCursorShape(kCursorUnderline);
  // Keys typed while the program loads.
  KbdQueueText("abc");
  KbdQueueKey(kEnter);
  EXPECT_EQ(InitProgram(), 0);
  EXPECT_EQ(KbdQueued(), 0u);
  EXPECT_EQ(FatalExitCode, 1);
  EXPECT_EQ(ScrGetCursorShape(), kCursorHidden);
  EXPECT_EQ(ScrGetTextColor(), 2);
  EXPECT_EQ(ScrGetBackColor(), 0);
  EXPECT_EQ(CursorStackDepth(), 0);
  EXPECT_EQ(ColorStackDepth(), 0);
}

}  // namespace
}  // namespace flow
