// Program entry and start-up: the host layer first, then the settings
// every later screen relies on, then the run sequence.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/console.h"
#include "platform/dos.h"
#include "platform/keyboard.h"
#include "platform/path_name.h"
#include "platform/screen.h"
#include "platform/signals.h"
#include "platform/stdfds.h"
#include "quellar/quellar.h"

char selfPath[kSelfPathSize];
int selfFile = -1;

int InitProgram() {
  FatalExitCode = kExitFailure;
  ScreenInit();
  ScrSetCursorShape(kCursorHidden);
  SetColors(kStartLook.text, kStartLook.background);
  // Keys typed while the program loaded must not act on the first screen.
  FlushKeys();
  return 0;
}

namespace {

// The name the program was started by, for messages before any screen: a
// package is run under its own name, never ours.
std::string ProgramName(int argc, char** argv) {
  std::string path = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : HostSelfPath().c_str();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string name = PathBaseName(path.c_str(), kHostPath);
  return name.empty() ? "tessaly" : name;
}

// A terminal too small for the screen still offers a way out.
void QuitFromSizeMessage() { ExitProgram(kExitDone); }

}  // namespace

int QuellarMain(int argc, char** argv) {
  // Only the program's own path is used; further arguments are ignored.
  StdFdsInit();
  // The executed file itself, before anything else: where the host cannot
  // name it (no /proc) the name it was started by is opened now, before
  // it is likely to change.
  selfFile = HostOpenSelf();
  // The value as given: DosDrivesInit puts the resolved map in its place.
  const char* given = std::getenv(kDrivesVariable);
  std::string drives = given != nullptr ? given : "";
  DosDrivesInit();
  // A drive named twice would be taken as the last of its directories,
  // perhaps not the one meant: nothing is drawn or written.
  if (char twice = DosDriveNamedTwice()) {
    std::fprintf(stderr, "%s: %s names the drive %c: more than once (%s); name each drive once.\n",
                 ProgramName(argc, argv).c_str(), kDrivesVariable, twice, drives.c_str());
    return kExitNotStarted;
  }
  // Every path the program writes is on the current drive: without one it
  // stops before anything is drawn or written.
  if (!DosCurrentDirOnDrive()) {
    char cwd[4096];
    const char* here = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "(unknown)";
    std::fprintf(stderr,
                 "%s: the current directory %s lies on none of the drives that %s maps (%s); "
                 "start the program from a directory on one of them.\n",
                 ProgramName(argc, argv).c_str(), here, kDrivesVariable, drives.c_str());
    return kExitNotStarted;
  }
  SigInstall();
  SigSetStopHandler(StopOnSignal);
  InstallConsoleStop();
  SigSetRestoreHook(ScrClose);
  SigSetJobHooks(ScrStop, ScrContinue);
  KbdSetQuitHandler(QuitFromSizeMessage);

  std::string error;
  if (!ScrOpen(&kTerminalScreen, &error)) {
    std::fprintf(stderr, "%s: %s\n", ProgramName(argc, argv).c_str(), error.c_str());
    return kExitNotStarted;
  }
  ScrClearScreen();
  InitProgram();

  // The executable itself, whatever path it was started by.
  Text self = HostSelfPath();
  std::snprintf(selfPath, sizeof selfPath, "%s", self.c_str());

  RunSequence();
}
