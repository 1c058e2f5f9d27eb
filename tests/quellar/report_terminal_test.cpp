// The ends of a run on a real terminal (a pseudo-terminal): the terminal
// is given back in its normal mode, and the thank-you line stays on it.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>

#include "console/console.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/signals.h"
#include "report/report.h"

namespace {

// What stays on an xterm-like terminal's normal screen: enough of the
// control strings to place text (cursor addressing, erasing, the
// alternate screen); everything else is passed over.
struct Screen {
  std::string cells[2][25];
  int alt = 0, row = 0, col = 0;

  Screen() {
    for (auto& s : cells)
      for (auto& r : s) r.assign(80, ' ');
  }
  void Put(char c) {
    if (col >= 80) {
      col = 0;
      Down();
    }
    cells[alt][row][std::size_t(col++)] = c;
  }
  void Down() {
    if (row < 24) {
      ++row;
      return;
    }
    for (int r = 0; r < 24; ++r) cells[alt][r] = cells[alt][r + 1];
    cells[alt][24].assign(80, ' ');
  }
  void Csi(const std::string& params, char final) {
    int a = 0, b = 0;
    bool second = false, priv = !params.empty() && params[0] == '?';
    for (char c : params) {
      if (c == ';') second = true;
      if (c >= '0' && c <= '9') (second ? b : a) = (second ? b : a) * 10 + (c - '0');
    }
    if (final == 'H' || final == 'f') {
      row = std::max(1, a) - 1;
      col = std::max(1, b) - 1;
    } else if (final == 'J' && a == 2) {
      for (auto& r : cells[alt]) r.assign(80, ' ');
    } else if (final == 'K') {
      for (int c = a == 0 ? col : 0; c < 80; ++c) cells[alt][row][std::size_t(c)] = ' ';
    } else if (priv && (a == 1049 || a == 47 || a == 1047)) {
      alt = final == 'h' ? 1 : 0;
    }
  }
  void Feed(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      char c = bytes[i];
      if (c == '\x1b' && i + 1 < bytes.size()) {
        char n = bytes[++i];
        if (n == '[') {
          std::string params;
          while (++i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7E)) params += bytes[i];
          if (i < bytes.size()) Csi(params, bytes[i]);
        } else if (n == '(' || n == ')') {
          ++i;
        }
      } else if (c == '\r') {
        col = 0;
      } else if (c == '\n') {
        Down();
      } else if (c == '\b') {
        if (col > 0) --col;
      } else if (static_cast<unsigned char>(c) >= 0x20) {
        Put(c);
      }
    }
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& r : cells[0]) n += r.find(text) != std::string::npos;
    return n;
  }
};

struct TermRun {
  int status = -1;
  std::string output;
  bool cooked = false;  // canonical mode and echo on afterwards
};

// Runs fn in a child whose controlling terminal is a fresh pseudo-terminal
// in raw mode, reading everything it writes until it is gone.
TermRun OnTerminal(const std::function<void()>& fn) {
  TermRun run;
  int master = -1;
  struct winsize size = {25, 80, 0, 0};
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty";
    return run;
  }
  if (pid == 0) {
    setenv("TERM", "xterm", 1);
    std::string error;
    if (!ScrOpen(&kTerminalScreen, &error)) _exit(97);
    fn();
    _exit(98);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[4096];
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        run.output.append(buf, std::size_t(n));
        continue;
      }
    }
    // Nothing to read (EIO once the child is gone): has it ended?
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid = -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  if (pid > 0) {
    ADD_FAILURE() << "the child did not end";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  struct termios t;
  if (tcgetattr(master, &t) == 0) run.cooked = (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
  close(master);
  return run;
}

TEST(ReportOnTerminal, ThankYouLineStaysOnTheNormalScreen) {
  TermRun run = OnTerminal([] {
    SetColors(2, 0);
    for (int r = 1; r <= 25; ++r) PrintAt(r, 1, "%s", "picture picture picture");
    ExitProgram(6);
  });
  EXPECT_EQ(run.status, 6);
  EXPECT_TRUE(run.cooked);
  Screen screen;
  screen.Feed(run.output);
  EXPECT_EQ(screen.alt, 0);
  // Once, on the blank screen the removal left.
  EXPECT_EQ(screen.Count("Thank you for using Corvane products."), 1) << run.output;
  EXPECT_EQ(screen.Count("picture"), 0);
}

TEST(ReportOnTerminal, TerminationSignalRestoresTheTerminal) {
  TermRun run = OnTerminal([] {
    SigInstall();
    SigSetStopHandler(StopOnSignal);
    raise(SIGHUP);
    KbdRead();
  });
  EXPECT_EQ(run.status, 128 + SIGHUP);
  EXPECT_TRUE(run.cooked);
  EXPECT_EQ(run.output.find("Thank you"), std::string::npos);
}

}  // namespace
