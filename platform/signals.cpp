// Termination signals are only recorded in the handler; the program acts on
// them at its next wait, where it is safe to remove files and restore the
// terminal.
#include "platform/signals.h"

#include <unistd.h>

#include <csignal>

namespace {

volatile sig_atomic_t gPending = 0;
SigStopHandler gStop = nullptr;
SigRestoreHook gRestore = nullptr;

constexpr int kHandled[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};

struct sigaction gSaved[2];  // SIGINT, SIGQUIT while a child runs
bool gIgnoring = false;

void Record(int signo) {
  if (gPending == 0) gPending = signo;
}

}  // namespace

void SigInstall() {
  struct sigaction sa = {};
  sa.sa_handler = Record;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocking wait returns and looks at the signal
  for (int s : kHandled) sigaction(s, &sa, nullptr);
}

int SigPending() { return gPending; }

void SigSetStopHandler(SigStopHandler handler) { gStop = handler; }

void SigSetRestoreHook(SigRestoreHook hook) { gRestore = hook; }

void SigCheck() {
  const int s = gPending;
  if (s == 0) return;
  if (gStop != nullptr) gStop(s);
  // No handler, or one that returned: still leave the terminal usable.
  if (gRestore != nullptr) gRestore();
  _exit(128 + s);
}

void SigIgnoreInteractive(bool ignore) {
  if (ignore == gIgnoring) return;
  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  if (ignore) {
    sigaction(SIGINT, &ign, &gSaved[0]);
    sigaction(SIGQUIT, &ign, &gSaved[1]);
  } else {
    sigaction(SIGINT, &gSaved[0], nullptr);
    sigaction(SIGQUIT, &gSaved[1], nullptr);
  }
  gIgnoring = ignore;
}

void SigRecord(int signo) { Record(signo); }

#if TESSALY_TEST_SEAMS
void SigClearForTest() { gPending = 0; }
#endif
