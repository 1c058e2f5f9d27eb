// Signals are only recorded in their handlers; the program acts on them at
// its next wait, where it is safe to remove files and to hand the terminal
// back and forth.
#include "platform/signals.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

volatile sig_atomic_t gPending = 0;
volatile sig_atomic_t gStopAsked = 0;
volatile sig_atomic_t gStopFromTerminal = 0;  // the terminal's suspend key: its whole group stops already
volatile sig_atomic_t gContinued = 0;
SigStopHandler gStop = nullptr;
SigRestoreHook gRestore = nullptr;
SigJobHook gLeave = nullptr;
SigJobHook gEnter = nullptr;
bool gStopsHandled = false;
pid_t gChild = -1;  // the child SigWaitChild waits for

constexpr int kHandled[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};
// What a wait for a child answers: its end and every handled signal.
constexpr int kChildWake[] = {SIGCHLD, SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGTSTP, SIGCONT};

struct sigaction gSaved[2];  // SIGINT, SIGQUIT while a child runs
bool gIgnoring = false;

// A signal the kernel generated (the terminal's keys, a hang-up) carries a
// positive si_code; one a process sent with kill, tkill or sigqueue does not.
bool SentByProcess(const siginfo_t* info) { return info == nullptr || info->si_code <= 0; }

void Record(int signo) {
  if (gPending == 0) gPending = signo;
}

void RecordSent(int signo, siginfo_t* info, void*) {
  if (SentByProcess(info)) Record(signo);
}

void RecordStop(int, siginfo_t* info, void*) {
  gStopFromTerminal = !SentByProcess(info);
  gStopAsked = 1;
}

void RecordContinue(int) { gContinued = 1; }

// Only there so that a wait for a child wakes up when it ends.
void ChildChanged(int) {}

// No restart for any of them: a blocking wait returns and looks at the
// signal.
void Handle(int signo, void (*handler)(int), struct sigaction* old = nullptr) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(signo, &sa, old);
}

void Handle(int signo, void (*action)(int, siginfo_t*, void*), struct sigaction* old = nullptr) {
  struct sigaction sa = {};
  sa.sa_sigaction = action;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO;
  sigaction(signo, &sa, old);
}

// Stops this process with the default action of SIGTSTP; returns once it
// is continued.
void StopHere() {
  struct sigaction handled = {};
  Handle(SIGTSTP, SIG_DFL, &handled);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigset_t before;
  sigprocmask(SIG_UNBLOCK, &tstp, &before);
  raise(SIGTSTP);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGTSTP, &handled, nullptr);
}

void ActOnJobControl() {
  if (gStopAsked) {
    gStopAsked = 0;
    if (gLeave != nullptr) gLeave();
    // A stop the terminal sent has reached the child already; one sent to
    // the program alone is passed on, so that nothing writes to the
    // terminal while the shell has it.
    if (gChild > 0 && !gStopFromTerminal) kill(gChild, SIGTSTP);
    StopHere();
    // Continued to be ended (a shell's kill sends SIGCONT after SIGTERM):
    // the terminal stays the shell's.
    if (gPending != 0) return;
    gContinued = 1;
  }
  if (gContinued) {
    gContinued = 0;
    if (gChild > 0) kill(gChild, SIGCONT);
    if (gEnter != nullptr) gEnter();
  }
}

long NowMs() {
  timespec t = {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The run is to end: the child is asked to stop, then made to. SIGCHLD is
// blocked here, so that its arrival can be waited for without a race.
pid_t EndChild(pid_t pid, int* status) {
  kill(pid, SIGTERM);
  kill(pid, SIGCONT);  // a stopped child acts on it only once continued
  const long deadline = NowMs() + kSigChildGraceMs;
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  for (;;) {
    const pid_t w = waitpid(pid, status, WNOHANG);
    if (w != 0) return w;
    const long left = deadline - NowMs();
    if (left <= 0) break;
    timespec wait = {left / 1000, (left % 1000) * 1000000};
    sigtimedwait(&chld, nullptr, &wait);
  }
  kill(pid, SIGKILL);
  pid_t w;
  do {
    w = waitpid(pid, status, 0);
  } while (w < 0 && errno == EINTR);
  return w;
}

}  // namespace

void SigInstall() {
  for (int s : kHandled) Handle(s, Record);
  // A program started with SIGTSTP ignored (by a shell without job
  // control) has nobody to continue it: it is not stopped then.
  struct sigaction tstp = {};
  sigaction(SIGTSTP, nullptr, &tstp);
  gStopsHandled = tstp.sa_handler != SIG_IGN;
  if (gStopsHandled) Handle(SIGTSTP, RecordStop);
  Handle(SIGCONT, RecordContinue);
}

int SigPending() { return gPending; }

void SigSetStopHandler(SigStopHandler handler) { gStop = handler; }

void SigSetRestoreHook(SigRestoreHook hook) { gRestore = hook; }

void SigSetJobHooks(SigJobHook leave, SigJobHook enter) {
  gLeave = leave;
  gEnter = enter;
}

bool SigStopsHandled() { return gStopsHandled; }

void SigAskStop() {
  if (gStopsHandled) kill(0, SIGTSTP);
}

void SigCheck() {
  // A termination signal that came while the program was stopped is acted
  // on at once after it.
  if (gPending == 0) ActOnJobControl();
  const int s = gPending;
  if (s == 0) return;
  if (gStop != nullptr) gStop(s);
  // No handler, or one that returned: still leave the terminal usable.
  if (gRestore != nullptr) gRestore();
  _exit(128 + s);
}

pid_t SigWaitChild(pid_t pid, int* status) {
  struct sigaction before = {};
  Handle(SIGCHLD, ChildChanged, &before);
  // Every signal that needs an answer is blocked outside sigsuspend, so
  // none can slip in between a look at the flags and the wait.
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int s : kChildWake) sigaddset(&blocked, s);
  sigset_t mask;
  sigprocmask(SIG_BLOCK, &blocked, &mask);
  gChild = pid;
  pid_t w;
  for (;;) {
    w = waitpid(pid, status, WNOHANG);
    if (w != 0) break;
    if (gPending != 0) {
      w = EndChild(pid, status);
      break;
    }
    if (gStopAsked || gContinued) {
      ActOnJobControl();
      continue;
    }
    sigsuspend(&mask);
  }
  const int waitErrno = errno;
  gChild = -1;
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  sigaction(SIGCHLD, &before, nullptr);
  errno = waitErrno;
  return w;
}

void SigIgnoreInteractive(bool ignore) {
  if (ignore == gIgnoring) return;
  if (ignore) {
    Handle(SIGINT, RecordSent, &gSaved[0]);
    Handle(SIGQUIT, RecordSent, &gSaved[1]);
  } else {
    sigaction(SIGINT, &gSaved[0], nullptr);
    sigaction(SIGQUIT, &gSaved[1], nullptr);
  }
  gIgnoring = ignore;
}

void SigRecord(int signo) { Record(signo); }

void SigClearForTest() { gPending = 0; }
