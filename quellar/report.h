// Program-wide state of the program flow that the lower modules share, the
// exit routine and the error boxes. Kept in a small target of its own so
// that datafile can report through it without depending on the flows.
#pragma once

#define QUE_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

constexpr int kPathSize = 260;     // 259 characters and the terminator
constexpr int kMessageSize = 800;  // 799 characters and the terminator
// The program's own path: as long as a path the host opens (PATH_MAX).
constexpr int kSelfPathSize = 4096;

extern char selfPath[kSelfPathSize];
extern int FatalExitCode;
extern char WorkDirectory[kPathSize];

[[noreturn]] void ExitProgram(int code);
void RemoveWorkFiles();
void ConfirmExit();
void ErrorBox(int level, const char* fmt, ...) QUE_PRINTF(2, 3);
void ErrorBoxAt(const char* module, int line, int level, const char* fmt, ...) QUE_PRINTF(4, 5);
void SpawnErrorBox();
// The text the last error box showed, after formatting and cutting.
const char* ErrorBoxLastText();

// The step of RemoveWorkFiles that deletes the extracted files; datafile
// registers DATRemoveFiles here when it starts loading.
using RemoveFilesHook = void (*)();
void SetRemoveFilesHook(RemoveFilesHook hook);

// Ends the run after a termination signal: files removed, terminal
// restored, exit status 128 + signo. Installed with SigSetStopHandler.
[[noreturn]] void StopOnSignal(int signo);

// Tests run the program flow in a child process; this replaces the final
// process exit so a test can observe the exit code (nullptr: _exit/exit).
using ExitHook = void (*)(int code);
void SetExitHook(ExitHook hook);
