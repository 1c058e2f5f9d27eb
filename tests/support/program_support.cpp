// The test support of the program's layers: the console's stacks are
// emptied with the screen, and the exit routine ends a test's child
// process with its code. Linked as objects, so that the steps are added
// before any test runs.
#include <unistd.h>

#include <cstdio>

#include "console/console.h"
#include "report/report.h"
#include "tests/support/seams.h"
#include "tests/support/support.h"

namespace {

void EndChild(int code) {
  std::fflush(nullptr);
  _exit(code);
}

void ChildExitThroughCode() { SetExitHook(EndChild); }

struct Steps {
  Steps() {
    SupportOnReset(ConsoleResetForTest);
    SupportOnChild(ChildExitThroughCode);
  }
} steps;

}  // namespace
