// Ending on a signal: a command that is interrupted (Ctrl-C, a time-out's
// SIGTERM, a closed terminal) leaves nothing behind and ends with 128 + the
// signal. A build ends at once: its unfinished output (the replacement
// beside OUT) and its staging files are removed by the handler itself,
// with async-signal-safe calls alone. An unpacking only records the signal
// and stops at its next entry, taking back what it wrote.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/hostio.h"
#include "tools/pack/pack.h"

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
const char* const kSignalNames[] = {"SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The line the handler writes for each signal, made before any arrives.
char endLines[kSignalCount][256];
std::size_t endLengths[kSignalCount];

// A staging file of this run that has a name (where the system offers no
// unnamed one): removed by the handler too.
std::atomic<int> stagingNamed{0};
char stagingPath[PATH_MAX];

volatile sig_atomic_t recorded = 0;

int SignalIndex(int signo) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == signo) return i;
  return -1;
}

void EndNow(int signo) {
  IoReplaceRemoveUnfinished();
  if (stagingNamed.load()) unlink(stagingPath);
  int i = SignalIndex(signo);
  // The redrawn progress line stays, as far as it got; the end is said below it.
  if (i >= 0 && PackProgressLineOpen() && write(STDERR_FILENO, "\n", 1) < 0) {
    // Nothing more can be said.
  }
  if (i >= 0 && write(STDERR_FILENO, endLines[i], endLengths[i]) < 0) {
    // Nothing more can be said.
  }
  _exit(128 + signo);
}

void Record(int signo) {
  if (recorded == 0) recorded = signo;
}

// Installs handler for the four signals, leaving one that was ignored at
// start ignored (nohup's SIGHUP): nobody asked for it to end the command.
void Install(void (*handler)(int), const char* command, const char* outcome) {
  for (int i = 0; i < kSignalCount; ++i) {
    int n = std::snprintf(endLines[i], sizeof endLines[i], "%s: %s: ended by %s; %s\n", packProgram, command,
                          kSignalNames[i], outcome);
    endLengths[i] = n < 0 ? 0 : std::min(std::size_t(n), sizeof endLines[i] - 1);
    struct sigaction old;
    if (sigaction(kSignals[i], nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(kSignals[i], &sa, nullptr);
  }
}

}  // namespace

void PackEndOnSignals(const char* command) { Install(EndNow, command, "nothing was written"); }

void PackStopOnSignals(const char* command) {
  Install(Record, command,
          "what it unpacked was taken back, but for disks finished in directories that were there before");
}

const volatile sig_atomic_t* PackStopFlag() { return &recorded; }

int PackStopEnd() {
  int signo = recorded;
  int i = SignalIndex(signo);
  if (i < 0) return 0;
  if (write(STDERR_FILENO, endLines[i], endLengths[i]) < 0) {
    // As in the handler.
  }
  return 128 + signo;
}

void PackRemoveOnSignal(const std::string& path) {
  stagingNamed.store(0);
  if (path.empty() || path.size() >= sizeof stagingPath) return;
  std::memcpy(stagingPath, path.c_str(), path.size() + 1);
  stagingNamed.store(1);
}
