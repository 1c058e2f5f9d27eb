// Termination and job-control signals: the handlers only record the
// signal; the program acts on it at its next wait or copy step through
// SigCheck(), or while it waits for a child through SigWaitChild().
#pragma once

#include <sys/types.h>

// Installs handlers for SIGTERM, SIGHUP, SIGQUIT and SIGINT (SIGINT from
// outside: the terminal itself is in raw mode, so Ctrl-C arrives as a key),
// and for SIGTSTP (unless it was ignored at start: then nobody could
// continue the program) and SIGCONT.
void SigInstall();
// The recorded signal number, or 0.
int SigPending();
// What to do with a recorded signal; the program sets it at start-up to a
// routine that removes its files, restores the terminal and ends with
// 128 + the signal number. Without one, SigCheck ends the process so.
using SigStopHandler = void (*)(int signo);
void SigSetStopHandler(SigStopHandler handler);
// What leaves the terminal usable when there is no stop handler or it
// returned (the program registers the screen's close); SigCheck calls it
// before it ends the process.
using SigRestoreHook = void (*)();
void SigSetRestoreHook(SigRestoreHook hook);
// Job control: `leave` gives the terminal back before the process stops
// (SIGTSTP), `enter` takes it again once it is continued (SIGCONT, also one
// that follows a stop from elsewhere).
using SigJobHook = void (*)();
void SigSetJobHooks(SigJobHook leave, SigJobHook enter);
// True when a stop request is acted on (SIGTSTP handled): the suspend key
// may then ask for one with SigAskStop.
bool SigStopsHandled();
// Stops the process group, as the terminal's suspend key does in normal
// mode (the terminal is in raw mode, so the key arrives as a byte).
void SigAskStop();
// Acts on what was recorded: a termination signal calls the stop handler
// (never returns then); a stop request stops the process between the job
// hooks; a continue calls the `enter` hook.
void SigCheck();
// Waits for the child `pid` to end and stores its status as waitpid does;
// returns pid, or -1 with errno. While it waits, the program's stops and
// continues are passed on to the child, and a termination signal stops the
// child (SIGTERM, then SIGKILL after a grace of kSigChildGraceMs) so that
// the caller's SigCheck can end the run at once.
constexpr int kSigChildGraceMs = 2000;
pid_t SigWaitChild(pid_t pid, int* status);
// While a child runs, SIGINT and SIGQUIT from the terminal (its Ctrl-C and
// Ctrl-\ in normal mode) are the child's alone: only those another process
// sends count. Nesting is not supported.
void SigIgnoreInteractive(bool ignore);
// Records a signal as its handler would (the terminal hung up without one
// arriving, or it is ignored).
void SigRecord(int signo);
// Clears a recorded signal, so that a test starts with none (the program
// itself never takes one back).
void SigClearForTest();
