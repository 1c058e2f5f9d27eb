// Bytes sent to the terminal per entry-field keystroke and per full
// redraw, with the terminal back end on a pseudo-terminal.
//
// The measuring side runs in a child whose controlling terminal is the
// pseudo-terminal; the parent plays the terminal: it reads (and counts)
// everything sent and types the keys. Rows "figure<TAB>value<TAB>goal<TAB>met".
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "tests/support/seams.h"

namespace {

constexpr int kFieldWidth = 40;
constexpr double kKeyGoal = 64;
constexpr double kRedrawGoal = 16 * 1024;

std::vector<std::size_t> gAtWait;  // bytes sent so far at each key wait of the field
FILE* gResults = nullptr;          // where the first wait says "ready"

// At the first wait the field has dropped what was typed before it opened:
// only from then on are keys taken.
void OnKeyWait() {
  if (gAtWait.empty()) {
    std::fputs("ready\n", gResults);
    std::fflush(gResults);
  }
  gAtWait.push_back(ScrBytesSent());
}

// A screen like the program's: frame, title, coloured panels, box text.
void DrawBusyScreen(int variant) {
  SetColors(2, 0);
  ClearScreen();
  DrawFrame(2, 1, 2, 25, 78);
  DrawSeparator(2, 1, 3, 2, 78);
  PrintCentred(2, "Package %d delivery program", variant);
  ColorStack(1, 7, 1);
  MessageBox(2, 4, "", "%s", "     Master diskette(s) creation or hard disk copy     ");
  ColorStack(0, 0, 0);
  ColorStack(1, 1, 7);
  for (int r = 8; r <= 22; ++r)
    PrintAt(r, 4, "%-72.72s", "Line of text in a panel, repeated to fill the screen with cells");
  ColorStack(0, 0, 0);
}

__attribute__((format(printf, 2, 3))) void Row(FILE* out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(out, fmt, ap);
  va_end(ap);
  std::fflush(out);
}

int Measure(int resultFd) {
  FILE* out = fdopen(resultFd, "w");
  std::string error;
  if (!ScrOpen(&kTerminalScreen, &error)) {
    std::fprintf(out, "error\t%s\n", error.c_str());
    return 1;
  }
  ScreenInit();
  ScrSetCursorShape(kCursorHidden);
  DrawBusyScreen(1);
  ScrFlush();

  // Full redraw: the terminal is handed over and taken back.
  ScrSuspend();
  std::size_t before = ScrBytesSent();
  ScrResume();
  const std::size_t redraw = ScrBytesSent() - before;

  // Every cell changed at once.
  DrawBusyScreen(2);
  ColorStack(1, 0, 3);
  ClearRegion(1, 1, 25, 80);
  ColorStack(0, 0, 0);
  before = ScrBytesSent();
  ScrFlush();
  const std::size_t allCells = ScrBytesSent() - before;

  DrawBusyScreen(3);
  ColorStack(1, 4, 7);
  PrintAt(20, 10, "Field: [%*s]", kFieldWidth, "");
  ScrFlush();
  char buffer[kFieldWidth + 1] = "";
  gResults = out;
  ConsoleSetKeyObserver(OnKeyWait);
  const uint8_t end = EditField(20, 18, buffer, kFieldWidth);
  ConsoleSetKeyObserver(nullptr);
  ColorStack(0, 0, 0);
  ScrClose();

  // Wait k flushed what key k-1 changed: differences from the second wait on.
  double perKey = 0;
  std::size_t worst = 0;
  const std::size_t keys = gAtWait.size() > 2 ? gAtWait.size() - 2 : 0;
  for (std::size_t i = 2; i < gAtWait.size(); ++i) {
    const std::size_t d = gAtWait[i] - gAtWait[i - 1];
    perKey += double(d);
    if (d > worst) worst = d;
  }
  if (keys > 0) perKey /= double(keys);
  Row(out, "bytes per entry-field keystroke (mean of %zu, end key %02X)\t%.1f\t< %.0f\t%s\n", keys, end,
      perKey, kKeyGoal, perKey < kKeyGoal ? "yes" : "no");
  Row(out, "bytes per entry-field keystroke (worst)\t%zu\t-\t-\n", worst);
  Row(out, "bytes per full redraw (after a child)\t%zu\t< %.0f\t%s\n", redraw, kRedrawGoal,
      double(redraw) < kRedrawGoal ? "yes" : "no");
  Row(out, "bytes when every cell changes\t%zu\t< %.0f\t%s\n", allCells, kRedrawGoal,
      double(allCells) < kRedrawGoal ? "yes" : "no");
  Row(out, "done\t%zu\n", ScrBytesSent());
  return 0;
}

}  // namespace

int main() {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    std::perror("pipe");
    return 1;
  }
  winsize ws = {};
  ws.ws_row = 25;
  ws.ws_col = 80;
  int master = -1;
  setenv("TERM", "xterm-256color", 1);
  setenv("LANG", "C.UTF-8", 1);
  unsetenv("NO_COLOR");
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    std::perror("forkpty");
    return 1;
  }
  if (pid == 0) {
    close(pipeFds[0]);
    _exit(Measure(pipeFds[1]));
  }
  close(pipeFds[1]);

  // The keys: 30 letters, 10 backspaces, 20 letters, Enter.
  std::string keys;
  for (int i = 0; i < 30; ++i) keys += char('a' + i % 26);
  keys.append(10, '\x7F');
  for (int i = 0; i < 20; ++i) keys += char('A' + i % 26);
  keys += '\r';

  std::size_t received = 0;
  std::string results;
  bool typed = false;
  bool done = false;
  while (!done) {
    pollfd p[2] = {{master, POLLIN, 0}, {pipeFds[0], POLLIN, 0}};
    if (poll(p, 2, 20000) <= 0) {
      std::fprintf(stderr, "bench_screen: no progress\n");
      kill(pid, SIGKILL);
      return 1;
    }
    char buf[4096];
    if (p[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) received += std::size_t(n);
    }
    if (p[1].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = read(pipeFds[0], buf, sizeof buf);
      if (n <= 0) break;
      results.append(buf, std::size_t(n));
      if (!typed && results.find("ready\n") != std::string::npos) {
        // One key at a time, each once the previous one's output came.
        for (char k : keys) {
          if (write(master, &k, 1) != 1) break;
          pollfd q = {master, POLLIN, 0};
          if (poll(&q, 1, 5000) > 0) {
            const ssize_t n2 = read(master, buf, sizeof buf);
            if (n2 > 0) received += std::size_t(n2);
          }
        }
        typed = true;
      }
      done = results.find("done\t") != std::string::npos;
    }
  }
  // Drain what is left of the terminal, then reap.
  for (;;) {
    pollfd q = {master, POLLIN, 0};
    if (poll(&q, 1, 200) <= 0) break;
    char buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    received += std::size_t(n);
  }
  int status = 0;
  waitpid(pid, &status, 0);

  std::size_t sent = 0;
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::size_t pos = 0;
  while (pos < results.size()) {
    const std::size_t nl = results.find('\n', pos);
    const std::string line = results.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? results.size() : nl + 1;
    if (line == "ready") continue;
    if (line.rfind("done\t", 0) == 0) {
      sent = std::strtoull(line.c_str() + 5, nullptr, 10);
    } else if (line.rfind("error\t", 0) == 0) {
      std::fprintf(stderr, "bench_screen: %s\n", line.c_str() + 6);
      ok = false;
    } else if (!line.empty()) {
      std::printf("%s\n", line.c_str());
    }
  }
  // What the program counted must be what the terminal got.
  std::printf("bytes counted by the screen / read on the terminal\t%zu / %zu\t-\t-\n", sent, received);
  return ok ? 0 : 1;
}
