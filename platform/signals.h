// Termination signals: the handlers only record the signal; the program
// acts on it at its next wait or copy step through SigCheck().
#pragma once

// Installs handlers for SIGTERM, SIGHUP, SIGQUIT and SIGINT (SIGINT from
// outside: the terminal itself is in raw mode, so Ctrl-C arrives as a key).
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
// Calls the stop handler when a signal is pending (never returns then).
void SigCheck();
// While a child runs, SIGINT and SIGQUIT are ignored by the program so that
// Ctrl-C reaches the child only. Nesting is not supported.
void SigIgnoreInteractive(bool ignore);
// Records a signal as its handler would (the terminal hung up without one
// arriving, or it is ignored).
void SigRecord(int signo);
#if TESSALY_TEST_SEAMS
// Clears a recorded signal (test builds only).
void SigClearForTest();
#endif
