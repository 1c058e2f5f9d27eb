// The exit routine, the exit question and the error boxes. A small target
// of its own between the console and the data file, so that the lower
// modules report through it without depending on the program flow.
#pragma once

#include "console/console.h"
#include "format/exit_codes.h"

constexpr int kMessageSize = 800;  // 799 characters and the terminator

// How the boxes of the exit routine and the error boxes look, by role;
// the program's screens use them too.
constexpr ColorPair kErrorLook = {kLightGray, kRed};     // errors and warnings
constexpr ColorPair kNoticeLook = {kBlack, kCyan};       // waits, questions, confirmations
constexpr ColorPair kScreenLook = {kLightGray, kBlack};  // the bare screen
constexpr int kNoticeFrame = kFrameSingle;               // notices and waits

// The exit code a fatal error box (level 2) ends the program with
// (ProgramExit).
extern int FatalExitCode;

[[noreturn]] void ExitProgram(int code);
void RemoveWorkFiles();
void ConfirmExit();
__attribute__((format(printf, 2, 3))) void ErrorBox(int level, const char* fmt, ...);
__attribute__((format(printf, 4, 5))) void ErrorBoxAt(const char* module, int line, int level,
                                                      const char* fmt, ...);
// Stores `exitCode` as FatalExitCode and shows the fatal (level 2) error
// box: the program ends with that code once the box is answered.
[[noreturn]] __attribute__((format(printf, 2, 3))) void FatalErrorBox(int exitCode, const char* fmt, ...);
void SpawnErrorBox();

// The step of RemoveWorkFiles that deletes the extracted files; datafile
// registers DATRemoveFiles here when it starts loading.
using RemoveFilesHook = void (*)();
void SetRemoveFilesHook(RemoveFilesHook hook);

// Makes the console's own stop (no memory for a saved screen) end the run
// here: the program's files removed first, then the memory guard, exit
// status kExitFailure. Installed once at start-up.
void InstallConsoleStop();

// Ends the run after a termination signal: files removed, terminal
// restored, exit status 128 + signo. Installed with SigSetStopHandler.
[[noreturn]] void StopOnSignal(int signo);
