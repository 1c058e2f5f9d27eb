// Runs a program on a pseudo-terminal of 80x25, reads everything it sends
// into a terminal model and types keys when a screen shows a given text.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "bench/startup/vt.h"

struct PtyChild {
  pid_t pid;
  int master;  // -1 once the terminal has closed
  Vt vt;
  double started;  // monotonic seconds, just before the fork
  int status;      // wait status once reaped, else -1
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

double NowSeconds();
// Starts argv[0] (a host path) with TERM=xterm-256color and the variables
// in env, in directory cwd. False with a message when it cannot start.
bool PtyStart(PtyChild* child, const std::vector<std::string>& argv, const std::string& cwd,
              const EnvList& env, std::string* error);
// Reads output until text is on the screen; false at the deadline
// (seconds from now) or when the terminal closed first.
bool PtyWaitFor(PtyChild* child, const char* text, double timeout);
bool PtyType(PtyChild* child, const char* keys);
// Reads until the child has ended (killing it at the deadline); returns
// its wait status.
int PtyWaitExit(PtyChild* child, double timeout);
// The screen as text, for diagnostics.
std::string PtyScreen(const PtyChild* child);
