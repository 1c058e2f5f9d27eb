// Program entry and start-up: the host layer first, then the settings
// every later screen relies on, then the run sequence.
#include <cstdio>
#include <cstring>
#include <string>

#include "console/console.h"
#include "platform/dos.h"
#include "platform/screen.h"
#include "platform/signals.h"
#include "quellar/quellar.h"

char selfPath[kSelfPathSize];

int InitProgram() {
  FatalExitCode = 1;
  ScreenInit();
  ScrSetCursorShape(kCursorHidden);
  SetColors(2, 0);
  // Keys typed while the program loaded must not act on the first screen.
  FlushKeys();
  return 0;
}

int QuellarMain(int argc, char** argv) {
  // Only the program's own path is used; further arguments are ignored.
  (void)argc;
  (void)argv;
  DosDrivesInit();
  SigInstall();
  SigSetStopHandler(StopOnSignal);

  std::string error;
  if (!ScrOpen(ScreenBackend::Terminal, &error)) {
    std::fprintf(stderr, "tessaly: %s\n", error.c_str());
    return kNoTerminalExitCode;
  }
  ScrClearScreen();
  InitProgram();

  // The executable itself, whatever path it was started by.
  std::string self = HostSelfPath();
  std::snprintf(selfPath, sizeof selfPath, "%s", self.c_str());

  RunSequence();
}
