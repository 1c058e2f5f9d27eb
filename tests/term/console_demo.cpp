// A small program on the terminal back end for the real-terminal test:
// echoes decoded keys until F10, then asks a Yes/No question and reads an
// entry field, writing every result as a line to the file it is given.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/console.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/signals.h"

namespace {

FILE* gLog = nullptr;

__attribute__((format(printf, 1, 2))) void Log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(gLog, fmt, ap);
  va_end(ap);
  std::fputc('\n', gLog);
  std::fflush(gLog);
}

void Stop(int signo) {
  ScrClose();
  Log("signal %d", signo);
  _exit(128 + signo);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s RESULT-FILE\n", argv[0]);
    return 2;
  }
  gLog = std::fopen(argv[1], "w");
  if (gLog == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  SigInstall();
  SigSetStopHandler(Stop);
  std::string error;
  if (!ScrOpen(&kTerminalScreen, &error)) {
    std::fprintf(stderr, "console_demo: %s\n", error.c_str());
    Log("open failed: %s", error.c_str());
    return 3;
  }
  Log("pid %d", int(getpid()));
  ScreenInit();
  ScrSetCursorShape(kCursorHidden);
  SetColors(2, 0);
  ClearScreen();
  DrawFrame(2, 1, 2, 25, 78);
  DrawSeparator(2, 1, 3, 2, 78);
  PrintCentred(2, "%s", "Console demo");
  PrintAt(5, 5, "%s", "Keys are shown here; F10 goes on.");

  for (;;) {
    const uint16_t key = KbdRead();
    Log("key %04X", key);
    PrintAt(7, 5, "Last key: %04X", key);
    if (key == KeyWord(kScanF10, 0)) break;
  }

  ColorStack(1, 1, 7);
  const int yes = YesNoBox(10, "Tessaly", "%s", "Do you want to go on?");
  ColorStack(0, 0, 0);
  Log("yesno %d", yes);

  char buffer[16] = "";
  ColorStack(1, 4, 7);
  PrintAt(20, 10, "Word: [%6s]", "");
  const uint8_t end = EditField(20, 17, buffer, 6);
  ColorStack(0, 0, 0);
  Log("edit %02X '%s'", end, buffer);

  SetColors(7, 0);
  ClearScreen();
  GotoRowCol(1, 1);
  ScrSetCursorShape(kCursorUnderline);
  Print("%s", "Demo finished.");
  ScrClose();
  Log("closed");
  return 0;
}
