// The one way out of the program, the exit question and the error boxes.
#include "report/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "console/console.h"
#include "platform/screen.h"
#include "platform/test_hooks.h"

int FatalExitCode = kExitFailure;

namespace {

constexpr const char* kThanks = "Thank you for using Corvane products.";

char messageBuffer[kMessageSize];
char displayBuffer[kMessageSize];

RemoveFilesHook removeFilesHook = nullptr;

// Every text is bounded to its buffer; a longer one is cut.
__attribute__((format(printf, 2, 3))) void Bounded(char* buffer, const char* fmt, ...);
void Bounded(char* buffer, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, kMessageSize, fmt, args);
  va_end(args);
}

[[noreturn]] void EndProcess(int code) {
  if (gTestHooks.exit != nullptr) gTestHooks.exit(code);
  std::exit(code);
}

// Shows text literally in the error box; fatal from level 2 on.
void ShowError(int level, const char* text) {
  if (gTestHooks.errorShown != nullptr) gTestHooks.errorShown(text);
  PushColors(kErrorLook);
  AlertBox("ERROR", "%s", text);
  PopColors();
  if (level >= 2) ExitProgram(FatalExitCode);
}

struct SpawnText {
  int error;
  const char* text;
};

constexpr SpawnText kSpawnTexts[] = {
    {ENOENT, "The file or path is not found."},
    {E2BIG,
     "In MS-DOS, the argument list exceeds 128 bytes, \nor the space required for the environment \n"
     "information exceeds 32K."},
    {ENOEXEC, "The specified file is not executable\nor has an invalid executable-file format."},
    {ENOMEM, "Not enough memory is available\nto execute the child process."},
    {EINVAL, "The mode argument is invalid."},
};

}  // namespace

void SetRemoveFilesHook(RemoveFilesHook hook) { removeFilesHook = hook; }

void RemoveWorkFiles() {
  SetColors(kNoticeLook.text, kNoticeLook.background);
  MessageBox(kNoticeFrame, 10, "", "\nRemoving temporary files. Please wait...\n");
  // Seen while the files go: the screen is cleared right after.
  ScrFlush();
  if (removeFilesHook != nullptr) removeFilesHook();
  SetColors(kScreenLook.text, kScreenLook.background);
  ClearScreen();
  GotoRowCol(1, 1);
  ScrSetCursorShape(kCursorUnderline);
}

void ExitProgram(int code) {
  RemoveWorkFiles();
  ScrOutText(kThanks);
  ScrFlush();
  // The terminal keeps the picture on its normal screen: the line stays
  // there, the prompt comes below it.
  ScrClose();
  EndProcess(code);
}

namespace {

// The files go before the guard waits for its key: a run ended there (a
// closed terminal, a signal) leaves nothing behind either.
[[noreturn]] void StopOutOfMemory(const char* figures) {
  RemoveWorkFiles();
  ShowMemoryGuard(figures);
  ScrFlush();
  ScrClose();
  EndProcess(kExitFailure);
}

}  // namespace

void InstallConsoleStop() { ConSetOutOfMemoryStop(StopOutOfMemory); }

void StopOnSignal(int signo) {
  RemoveWorkFiles();
  ScrFlush();
  ScrClose();
  EndProcess(128 + signo);
}

void ConfirmExit() {
  PushColors(kNoticeLook);
  int answer = YesNoBox(10, "Tessaly", "Do you want to exit now?");
  PopColors();
  if (answer == 1) ExitProgram(kExitDone);
}

void ErrorBox(int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(messageBuffer, sizeof messageBuffer, fmt, args);
  va_end(args);
  ShowError(level, messageBuffer);
}

void FatalErrorBox(int exitCode, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(messageBuffer, sizeof messageBuffer, fmt, args);
  va_end(args);
  FatalExitCode = exitCode;
  ShowError(2, messageBuffer);
  ExitProgram(FatalExitCode);  // not reached: level 2 ends there already
}

void ErrorBoxAt(const char* module, int line, int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(messageBuffer, sizeof messageBuffer, fmt, args);
  va_end(args);
  Bounded(displayBuffer, "%s\nF=%s, l=%d.", messageBuffer, module, line);
  ShowError(level, displayBuffer);
}

void SpawnErrorBox() {
  int error = errno;
  const char* text = nullptr;
  for (const SpawnText& entry : kSpawnTexts) {
    if (entry.error == error) text = entry.text;
  }
  if (text != nullptr) {
    Bounded(displayBuffer, "%s", text);
  } else {
    Bounded(displayBuffer, "Err No = %d", error);
  }
  ShowError(1, displayBuffer);
}
