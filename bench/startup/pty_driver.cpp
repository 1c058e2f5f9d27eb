/*
 * Runs a child program on a pseudo-terminal and keeps a model of its screen that callers can wait
 * on. PtyStart forks the child and fills in the PtyChild that the other calls share, so it has to
 * come first. PtyWaitFor and PtyWaitExit both take in output through Pump, which feeds it to the
 * terminal model, while PtyType writes keys to the same descriptor. The descriptor becomes -1 once
 * the terminal closes, and status stays negative until the child is reaped.
 */
#include "bench/startup/pty_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

double NowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool PtyStart(PtyChild* child, const std::vector<std::string>& argv, const std::string& cwd,
              const EnvList& env, std::string* error) {
  VtInit(&child->vt);
  child->status = -1;
  // Set before the fork, so after a failed start Pump and PtyType find no terminal to use.
  child->master = -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  winsize size{};
  size.ws_row = kVtRows;
  size.ws_col = kVtCols;
  int master = -1;
  child->started = NowSeconds();
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    *error = std::string("forkpty: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // The child leaves through _exit, which does not flush the stdio buffers it inherited from the
    // parent. Status 126 means the directory failed, 127 that execv returned.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    setenv("TERM", "xterm-256color", 1);
    if (!getenv("LANG") && !getenv("LC_ALL")) setenv("LANG", "C.UTF-8", 1);
    // Applied last, so an entry in env can replace the TERM and LANG set above.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    execv(args[0], args.data());
    _exit(127);
  }
  // Keeps programs started later from inheriting the descriptor and holding this terminal open.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  child->pid = pid;
  child->master = master;
  return true;
}

namespace {

// One read of whatever is there, waiting at most ms. False once the
// terminal has closed (every writer gone).
bool Pump(PtyChild* child, int ms) {
  if (child->master < 0) return false;
  pollfd p{child->master, POLLIN, 0};
  int r = poll(&p, 1, ms);
  if (r < 0 && errno == EINTR) return true;
  // A timeout also counts as true: the terminal is still open, and the caller checks its own
  // deadline.
  if (r <= 0) return true;
  char buffer[65536];
  ssize_t n = read(child->master, buffer, sizeof buffer);
  if (n > 0) {
    VtFeed(&child->vt, buffer, std::size_t(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  close(child->master);
  child->master = -1;
  return false;
}

}  // namespace

bool PtyWaitFor(PtyChild* child, const char* text, double timeout) {
  double deadline = NowSeconds() + timeout;
  while (!VtContains(&child->vt, text)) {
    double left = deadline - NowSeconds();
    if (left <= 0) return false;
    // The added millisecond rounds up: with 0.0004 s left the product truncates to 0, and poll
    // would return at once instead of waiting.
    if (!Pump(child, int(left * 1000) + 1)) return VtContains(&child->vt, text);
  }
  return true;
}

bool PtyType(PtyChild* child, const char* keys) {
  std::size_t length = std::strlen(keys), done = 0;
  while (child->master >= 0 && done < length) {
    ssize_t n = write(child->master, keys + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take just part of the keys, so the next one starts after what was accepted.
    done += std::size_t(n);
  }
  return done == length;
}

int PtyWaitExit(PtyChild* child, double timeout) {
  double deadline = NowSeconds() + timeout;
  bool killed = false;
  while (child->status < 0) {
    int status = 0;
    pid_t r = waitpid(child->pid, &status, WNOHANG);
    if (r == child->pid) {
      child->status = status;
      break;
    }
    if (!killed && NowSeconds() > deadline) {
      kill(child->pid, SIGKILL);
      killed = true;
    }
    // The program may still be writing its last screen: keep reading so
    // that it never blocks on a full terminal. Once the terminal is closed
    // only the reaping is left.
    if (!Pump(child, 20)) {
      // After SIGKILL the end is certain, so this wait may block. Before it, blocking would keep
      // the deadline check from running.
      if (waitpid(child->pid, &status, killed ? 0 : WNOHANG) == child->pid) child->status = status;
      if (child->status < 0) {
        // With no descriptors poll is a plain 5 ms sleep. Pump returns immediately on a closed
        // terminal, so the loop would otherwise spin.
        pollfd none{-1, 0, 0};
        poll(&none, 0, 5);
      }
    }
  }
  if (child->master >= 0) {
    close(child->master);
    child->master = -1;
  }
  return child->status;
}

std::string PtyScreen(const PtyChild* child) {
  std::string out;
  for (int r = 1; r <= kVtRows; ++r) {
    out += VtRow(&child->vt, r);
    out += '\n';
  }
  return out;
}
