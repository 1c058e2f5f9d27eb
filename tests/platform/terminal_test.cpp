// The terminal back end on a real pseudo-terminal: the child under test has
// it as controlling terminal, standard input and output; the test plays the
// terminal, reading what is sent and typing bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/signals.h"
#include "platform/stdfds.h"

namespace {

// Applied in the child after the defaults for TERM, LANG and NO_COLOR, so an entry can override or
// remove one of these.
struct Env {
  const char* name;
  const char* value;  // nullptr: unset
};

struct PtyResult {
  std::string output;  // everything sent to the terminal
  std::string report;  // what the child wrote to its report channel
  int exitCode = -1;
  std::vector<int> pausedMs;  // the pauses between typed steps as they were
};

// What the terminal does when the child's report shows `when`.
struct Step {
  std::string when;
  std::string type;  // bytes typed
  int rows = 0;      // new size, 0: unchanged
  int cols = 0;
  int pauseMs = 0;  // how long the terminal waits before it types (a slow link)
};

// Writes straight to the descriptor, with no stdio buffer between, so a line is not lost when the
// child leaves through _exit.
void Report(int fd, const std::string& line) {
  const std::string s = line + "\n";
  ssize_t ignored = write(fd, s.data(), s.size());
  (void)ignored;
}

PtyResult RunOnPty(const std::vector<Env>& env, const std::function<void(int)>& body,
                   const std::vector<Step>& steps = {}, int rows = 25, int cols = 80) {
  PtyResult r;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return r;
  }
  winsize ws = {};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  int master = -1;
  std::fflush(nullptr);
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty";
    return r;
  }
  if (pid == 0) {
    close(fds[0]);
    setenv("TERM", "xterm-256color", 1);
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("NO_COLOR");
    for (const Env& e : env) {
      if (e.value) {
        setenv(e.name, e.value, 1);
      } else {
        unsetenv(e.name);
      }
    }
    body(fds[1]);
    ScrClose();
    Report(fds[1], "end");
    _exit(0);
  }
  close(fds[1]);
  std::size_t next = 0;
  auto typed = std::chrono::steady_clock::now();  // when the last step typed
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool reportOpen = true;
  while (reportOpen && std::chrono::steady_clock::now() < deadline) {
    pollfd p[2] = {{master, POLLIN, 0}, {fds[0], POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) continue;
    char buf[4096];
    if (p[0].revents & POLLIN) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) r.output.append(buf, std::size_t(n));
    }
    if (p[1].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) {
        reportOpen = false;
      } else {
        r.report.append(buf, std::size_t(n));
      }
    }
    while (next < steps.size() && r.report.find(steps[next].when + "\n") != std::string::npos) {
      if (steps[next].rows > 0) {
        winsize grow = {};
        grow.ws_row = static_cast<unsigned short>(steps[next].rows);
        grow.ws_col = static_cast<unsigned short>(steps[next].cols);
        ioctl(master, TIOCSWINSZ, &grow);
      }
      if (steps[next].pauseMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(steps[next].pauseMs));
        r.pausedMs.push_back(int(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - typed)
                .count()));
      }
      typed = std::chrono::steady_clock::now();
      if (!steps[next].type.empty()) {
        ssize_t ignored = write(master, steps[next].type.data(), steps[next].type.size());
        (void)ignored;
      }
      ++next;
    }
  }
  // What is still on its way to the terminal.
  for (;;) {
    pollfd q = {master, POLLIN, 0};
    if (poll(&q, 1, 50) <= 0) break;
    char buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    r.output.append(buf, std::size_t(n));
  }
  if (reportOpen) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  close(fds[0]);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  EXPECT_FALSE(reportOpen) << "the child did not finish";
  return r;
}

// Asks the controlling terminal, not descriptor 0, so the answer holds when standard input was
// redirected. A terminal that can't be opened gives false too, so false alone does not prove raw
// mode.
bool Canonical() {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY);
  termios t = {};
  const bool got = fd >= 0 && tcgetattr(fd, &t) == 0;
  if (fd >= 0) close(fd);
  return got && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

// Waits until the terminal has input for us (what the test typed).
bool InputArrived() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int n = 0;
  // FIONREAD counts waiting bytes without taking them, so the key is still there for the code
  // under test. Without raw mode the count would stay 0 until a whole line was typed.
  while ((ioctl(0, FIONREAD, &n) != 0 || n == 0) && std::chrono::steady_clock::now() < deadline) {
    pollfd p = {0, POLLIN, 0};
    poll(&p, 1, 10);
  }
  return n > 0;
}

TEST(TerminalScreen, OpenFailsWithAClearMessage) {
  struct Case {
    std::vector<Env> env;
    bool stdinFromNull;
    const char* message;
  };
  const Case cases[] = {
      {{{"TERM", nullptr}}, false, "TERM is not set"},
      {{{"TERM", ""}}, false, "TERM is not set"},
      {{{"TERM", "dumb"}}, false, "has no cursor addressing"},
      {{{"TERM", "no-such-terminal-type"}}, false, "unknown terminal type \"no-such-terminal-type\""},
      {{}, true, "standard input and output must be a terminal"},
  };
  for (const Case& c : cases) {
    const bool fromNull = c.stdinFromNull;
    PtyResult r = RunOnPty(c.env, [fromNull](int report) {
      // Only standard input leaves the terminal; standard output stays on it, so the case shows
      // that one of the two is not enough.
      if (fromNull) dup2(open("/dev/null", O_RDONLY), 0);
      std::string error;
      const bool ok = ScrOpen(&kTerminalScreen, &error);
      Report(report, ok ? "opened" : "failed: " + error);
      Report(report, std::string("canonical ") + (Canonical() ? "yes" : "no"));
    });
    // rfind with position 0 tests only the start of the string, so this means "begins with".
    EXPECT_EQ(r.report.rfind("failed: ", 0), 0u) << r.report;
    EXPECT_NE(r.report.find(c.message), std::string::npos) << r.report;
    // A refused open must leave the terminal in its normal modes.
    EXPECT_NE(r.report.find("canonical yes"), std::string::npos) << c.message;
  }
}

TEST(TerminalScreen, RawWhileOpenCookedForAChildAndAfterClose) {
  PtyResult r = RunOnPty({}, [](int report) {
    Report(report, std::string("before ") + (Canonical() ? "cooked" : "raw"));
    ScrOpen(&kTerminalScreen, nullptr);
    Report(report, std::string("open ") + (Canonical() ? "cooked" : "raw"));
    ScrSuspend();
    Report(report, std::string("suspended ") + (Canonical() ? "cooked" : "raw"));
    ScrResume();
    Report(report, std::string("resumed ") + (Canonical() ? "cooked" : "raw"));
    ScrClose();
    ScrClose();  // a second close changes nothing
    Report(report, std::string("closed ") + (Canonical() ? "cooked" : "raw"));
  });
  // The whole report is compared, so the "end" line also proves that the second close returned
  // normally.
  EXPECT_EQ(r.report, "before cooked\nopen raw\nsuspended cooked\nresumed raw\nclosed cooked\nend\n");
}

// A message on standard error while the screen is up would spoil the
// picture: it is held and shown after the screen closes. A child that runs
// meanwhile writes to the real one.
TEST(TerminalScreen, StandardErrorIsHeldUntilTheScreenCloses) {
  PtyResult r = RunOnPty({}, [](int) {
    ScrOpen(&kTerminalScreen, nullptr);
    std::fputs("held-message\n", stderr);
    std::fflush(stderr);
    ScrOutText("drawn");
    ScrFlush();
    ScrSuspend();
    std::fputs("child-message\n", stderr);
    std::fflush(stderr);
    ScrResume();
    ScrClose();
  });
  const std::size_t held = r.output.find("held-message");
  const std::size_t child = r.output.find("child-message");
  ASSERT_NE(held, std::string::npos);
  ASSERT_NE(child, std::string::npos);
  // The held message was written first yet must arrive last: after the drawing, and after the
  // child's message, which went out during the suspension.
  EXPECT_GT(held, child);
  EXPECT_GT(held, r.output.find("drawn"));
  // Held text must be shown once, not repeated by both the suspend and the close.
  EXPECT_EQ(r.output.find("held-message", held + 1), std::string::npos);
}

TEST(TerminalScreen, KeysAreDecodedFromWhatTheTerminalSends) {
  PtyResult r = RunOnPty({},
                         [](int report) {
                           ScrOpen(&kTerminalScreen, nullptr);
                           Report(report, "keys please");
                           char line[64];
                           // One read per key: ESC [ A gives 4800, "a" 1E61, byte 03 0000, ESC O P
                           // 3B00, carriage return 1C0D and the lone Esc 011B. The high byte is
                           // the scan code, the low byte the character, 0 for keys without one. A
                           // sequence split wrongly would shift the values after it.
                           for (int i = 0; i < 6; ++i) {
                             std::snprintf(line, sizeof line, "%04X", KbdRead());
                             Report(report, line);
                           }
                         },
                         // Bytes as a terminal sends them, several keys in one write, ending
                         // in a lone Esc that only the delay completes.
                         {{"keys please", "\x1b[Aa\x03\x1bOP\r\x1b"}});
  EXPECT_EQ(r.report, "keys please\n4800\n1E61\n0000\n3B00\n1C0D\n011B\nend\n");
}

// An Esc waits for the rest of its sequence: a sequence split by 60 ms (a
// slow link) is one key within the delay of 100 ms; ESCDELAY sets another.
TEST(TerminalScreen, AnEscapeSequenceSplitOnASlowLinkIsOneKey) {
  const struct {
    std::vector<Env> env;
    int pauseMs;
    const char* keys;  // the key words read, up to the x typed last
  } cases[] = {
      {{}, 60, "5000 2D78"},
      {{{"ESCDELAY", "20"}}, 60, "011B 1A5B 3042 2D78"},  // Esc, then [ and B as typed
      {{{"ESCDELAY", "500"}}, 200, "5000 2D78"},
      {{{"ESCDELAY", "nonsense"}}, 60, "5000 2D78"},
  };
  for (const auto& c : cases) {
    // The pause may come out longer on a loaded machine than the delay
    // allows: such a round proves nothing and is made again.
    for (int round = 0; round < 3; ++round) {
      PtyResult r =
          RunOnPty(c.env,
                   [](int report) {
                     ScrOpen(&kTerminalScreen, nullptr);
                     Report(report, "keys please");
                     std::string keys;
                     char word[8];
                     for (uint16_t w = 0; KeyChar(w) != 'x';) {
                       w = KbdRead();
                       std::snprintf(word, sizeof word, "%s%04X", keys.empty() ? "" : " ", w);
                       keys += word;
                     }
                     Report(report, keys);
                   },
                   {{"keys please", "\x1b"}, {"keys please", "[B", 0, 0, c.pauseMs}, {"keys please", "x"}});
      ASSERT_EQ(r.pausedMs.size(), 1u);
      if (c.env.empty() && r.pausedMs[0] >= 95) continue;
      EXPECT_EQ(r.report, "keys please\n" + std::string(c.keys) + "\nend\n") << c.pauseMs << " ms";
      break;
    }
  }
}

// Where the terminal type knows bracketed paste, it is asked for while the
// program has the terminal and given up for a child and at the end; a
// paste then arrives as one key word with its bytes. Other types are sent
// nothing of it.
TEST(TerminalScreen, BracketedPasteWhileTheProgramHasTheTerminal) {
  const std::string on = "\x1b[?2004h", off = "\x1b[?2004l";
  struct Case {
    const char* term;
    bool marks;
  };
  const Case cases[] = {
      {"xterm-256color", true},          // terminfo's entry
      {"tmux-256color", true},           // ... of tmux
      {"xterm-tessaly-256color", true},  // no entry: the family's built-in strings
      {"vt100", false},
      {"linux", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    PtyResult r =
        RunOnPty({{"TERM", c.term}},
                 [](int report) {
                   ScrOpen(&kTerminalScreen, nullptr);
                   ScrSuspend();
                   Report(report, "lent");
                   ScrResume();
                   Report(report, "paste please");
                   char line[64];
                   for (int i = 0; i < 2; ++i) {
                     const uint16_t w = KbdRead();
                     std::snprintf(line, sizeof line, "%04X %s", w, w == kKeyPaste ? KbdPasteText() : "");
                     Report(report, line);
                   }
                   ScrClose();
                 },
                 {{"paste please", "\x1b[200~/a b\x1b[201~x"}});
    if (!c.marks) {
      EXPECT_EQ(r.output.find("\x1b[?2004"), std::string::npos);
      continue;
    }
    EXPECT_NE(r.report.find("F100 /a b\n2D78 \n"), std::string::npos) << r.report;
    // On, off for the child, on again, off at the end.
    std::vector<std::string> marks;
    for (std::size_t at = r.output.find("\x1b[?2004"); at != std::string::npos;
         at = r.output.find("\x1b[?2004", at + 1)) {
      marks.push_back(r.output.substr(at, on.size()));
    }
    EXPECT_EQ(marks, (std::vector<std::string>{on, off, on, off}));
  }
}

// A child given the terminal writes in the colours in force (a disk's run:
// light green on black), not in the terminal's own.
TEST(TerminalScreen, AChildWritesInTheColoursInForce) {
  PtyResult r = RunOnPty({{"TERM", "xterm-256color"}}, [](int report) {
    ScrOpen(&kTerminalScreen, nullptr);
    ScrSetTextColor(10);
    ScrSetBackColor(0);
    ScrFlush();
    Report(report, "drawn");
    ScrSuspend();
    std::fputs("child output", stdout);
    std::fflush(stdout);
    ScrResume();
    ScrClose();
  });
  const std::size_t child = r.output.find("child output");
  ASSERT_NE(child, std::string::npos) << r.output;
  // Light green (bright green) on black, after the reset of the hand-over.
  const std::size_t reset = r.output.rfind("\x1b[m", child);
  ASSERT_NE(reset, std::string::npos);
  EXPECT_NE(r.output.substr(reset, child - reset).find("\x1b[92m\x1b[40m"), std::string::npos)
      << ::testing::PrintToString(r.output.substr(reset, child - reset));
}

TEST(TerminalScreen, GlyphsAndColoursFollowLocaleAndTerminal) {
  struct Case {
    std::vector<Env> env;
    // Text colour in the low four bits, background above: 0x1E is text 14 on background 1, 0x70 is
    // text 0 on background 7.
    uint8_t attr;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    uint16_t adapter;
  };
  const Case cases[] = {
      {{},
       0x1E,
       {"\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x90\xE2\x96\xBA", "\x1b[93m", "\x1b[44m"},
       {},
       kAdapterColour},
      {{{"LANG", "C"}, {"LC_ALL", "C"}}, 0x1E, {"+-+>"}, {"\xE2\x94"}, kAdapterColour},
      {{{"TERM", "xterm"}}, 0x1E, {"\x1b[1m", "\x1b[33m", "\x1b[44m"}, {"\x1b[93m"}, kAdapterColour},
      {{{"NO_COLOR", "1"}}, 0x70, {"\x1b[7m"}, {"\x1b[30m", "\x1b[47m"}, kAdapterMono},
      {{{"NO_COLOR", "1"}}, 0x07, {}, {"\x1b[7m"}, kAdapterMono},
  };
  for (const Case& c : cases) {
    const uint8_t attr = c.attr;
    PtyResult r = RunOnPty(c.env, [attr](int report) {
      ScrOpen(&kTerminalScreen, nullptr);
      ScrSetTextColor(attr & 0x0F);
      ScrSetBackColor(attr >> 4);
      ScrSetPos(3, 5);
      // Code page 437 bytes for a corner, a line, a corner and a triangle. They must arrive as
      // UTF-8 characters, or as "+-+>" in the C locale.
      ScrOutText("\xDA\xC4\xBF\x10");
      ScrFlush();
      Report(report, std::to_string(ScrAdapterWord()));
    });
    for (const std::string& s : c.present) EXPECT_NE(r.output.find(s), std::string::npos) << s;
    for (const std::string& s : c.absent) EXPECT_EQ(r.output.find(s), std::string::npos) << s;
    // The newline keeps a longer number that merely begins with the expected one from passing.
    EXPECT_NE(r.report.find(std::to_string(c.adapter) + "\n"), std::string::npos) << r.report;
  }
}

TEST(TerminalScreen, OnlyChangesAreSentAndEveryByteIsCounted) {
  PtyResult r = RunOnPty({}, [](int report) {
    ScrOpen(&kTerminalScreen, nullptr);
    ScrSetCursorShape(kCursorHidden);
    ScrOutText("first");
    ScrFlush();
    const std::size_t a = ScrBytesSent();
    // Nothing was drawn since the last flush, so this one must add no bytes.
    ScrFlush();
    const std::size_t b = ScrBytesSent();
    ScrSetPos(10, 10);
    ScrOutText("Z");
    ScrFlush();
    const std::size_t c = ScrBytesSent();
    Report(report, "unchanged " + std::to_string(b - a));
    // The upper bound leaves room for a cursor move and one character but not for a repaint. The
    // exact count is reported only on failure, where it helps.
    Report(report, std::string("one cell ") + (c - b > 0 && c - b < 32 ? "small" : std::to_string(c - b)));
    ScrClose();
    // Taken after the close, so the bytes that restore the terminal are in the total as well.
    Report(report, "total " + std::to_string(ScrBytesSent()));
  });
  EXPECT_NE(r.report.find("unchanged 0\n"), std::string::npos) << r.report;
  EXPECT_NE(r.report.find("one cell small\n"), std::string::npos) << r.report;
  // Compares the program's own count with what the master side received. A write that bypasses the
  // counter, or a byte changed or added on the way, makes the two differ.
  EXPECT_NE(r.report.find("total " + std::to_string(r.output.size()) + "\n"), std::string::npos)
      << r.report << " received " << r.output.size();
}

TEST(TerminalScreen, TooSmallShowsTheNoticeDropsKeysAndRedrawsOnGrowing) {
  PtyResult r = RunOnPty(
      {},
      [](int report) {
        ScrOpen(&kTerminalScreen, nullptr);
        ScrOutText("Picture");
        ScrFlush();
        Report(report, "small");
        // A key typed while too small is read and dropped.
        const bool arrived = InputArrived();
        const bool hit = KbdHit();
        // Both halves are needed: without waiting for the arrival, KbdHit could say no simply
        // because the "q" was not there yet. The line also triggers the step that grows the
        // terminal and types "b".
        Report(report, std::string("dropped ") + (arrived && !hit ? "yes" : "no"));
        const uint16_t key = KbdRead();  // typed after growing
        char line[32];
        std::snprintf(line, sizeof line, "key %04X", key);
        Report(report, line);
      },
      {{"small", "q"}, {"dropped yes", "b", 25, 80}}, 20, 70);
  // What it has, what it needs; without a quit handler no way out is offered.
  const std::size_t notice = r.output.find("This terminal has 70x20; the program needs at least 80x25.");
  ASSERT_NE(notice, std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Enlarge it to go on.", notice), std::string::npos);
  EXPECT_EQ(r.output.find("press F3"), std::string::npos);
  // The first "Picture" in the output must be the first one after the notice, so none came
  // earlier.
  EXPECT_EQ(r.output.find("Picture"), r.output.find("Picture", notice))
      << "the picture was shown while small";
  // The comparison above would also hold if the word were missing altogether, so its presence is
  // checked separately.
  EXPECT_NE(r.output.find("Picture", notice), std::string::npos) << "no redraw after growing";
  EXPECT_NE(r.report.find("key 3062\n"), std::string::npos) << r.report;
}

// A pty that does not know its size (0x0: a serial line, ssh -tt from a
// script) is taken at LINES and COLUMNS where they are set, else at 80x25:
// the picture is drawn, centred on the size taken, and no size message
// waits for a growth that never comes.
TEST(TerminalScreen, AnUnsizedTerminalTakesLinesAndColumnsOrTheScreensSize) {
  const struct {
    std::vector<Env> env;
    const char* at;  // the clearing and where the picture's first cell goes
    bool message;    // the size message instead
  } cases[] = {
      {{{"LINES", nullptr}, {"COLUMNS", nullptr}}, "\x1b[2J\x1b[1;1H", false},
      {{{"LINES", "31"}, {"COLUMNS", "100"}}, "\x1b[2J\x1b[4;11H", false},
      {{{"LINES", "31"}, {"COLUMNS", "80x"}}, "\x1b[2J\x1b[4;1H", false},
      {{{"LINES", "24"}, {"COLUMNS", nullptr}}, "This terminal has 80x24", true},
  };
  for (const auto& c : cases) {
    PtyResult r = RunOnPty(
        c.env,
        [](int report) {
          ScrOpen(&kTerminalScreen, nullptr);
          ScrOutText("Picture");
          ScrFlush();
          Report(report, "drawn");
        },
        {}, 0, 0);
    EXPECT_NE(r.output.find(c.at), std::string::npos) << c.at;
    if (!c.message) {
      EXPECT_NE(r.output.find("Picture"), std::string::npos) << c.at;
    }
    EXPECT_EQ(r.output.find("This terminal has") != std::string::npos, c.message) << c.at;
  }
}

// The quit handler takes no arguments, so the report descriptor reaches it through this variable.
// It is set in the child only.
int gQuitReport = -1;

// Closes the screen before asking for the modes, so the report shows whether the terminal was
// restored, and does not return to the interrupted KbdRead.
void QuitAndSay() {
  ScrClose();
  Report(gQuitReport, std::string("quit, ") + (Canonical() ? "cooked" : "raw"));
  _exit(0);
}

// One row short: the message offers the way out, and each of the quit keys
// (after a key that is dropped) ends the run through the handler, the
// terminal restored.
TEST(TerminalScreen, TooSmallTheQuitKeysEndTheRun) {
  struct Case {
    const char* key;
    const char* typed;
  };
  const Case cases[] = {{"F3", "\x1bOR"}, {"Esc", "\x1b"}, {"Ctrl-C", "\x03"}, {"q", "q"}, {"Q", "Q"}};
  for (const Case& c : cases) {
    PtyResult r = RunOnPty(
        {},
        [](int report) {
          gQuitReport = report;
          KbdSetQuitHandler(QuitAndSay);
          ScrOpen(&kTerminalScreen, nullptr);
          ScrOutText("Picture");
          ScrFlush();
          Report(report, "small");
          // Must not return: the handler ends the process inside this call. A "read" line in the
          // report would mean that the Enter typed first, or the quit key itself, came through as
          // a normal key.
          const uint16_t key = KbdRead();
          Report(report, "read " + std::to_string(key));
        },
        {{"small", std::string("\r") + c.typed}}, 24, 80);
    const std::size_t notice = r.output.find("This terminal has 80x24; the program needs at least 80x25.");
    ASSERT_NE(notice, std::string::npos) << c.key;
    EXPECT_NE(r.output.find("Enlarge it to go on, or press F3 to exit."), std::string::npos) << c.key;
    // The picture only at the end, in place of the message: what fits of it.
    EXPECT_GT(r.output.find("Picture"), notice) << c.key;
    // A search that finds nothing gives npos, which is greater than any position, so the
    // comparison above would pass without this check.
    EXPECT_NE(r.output.find("Picture"), std::string::npos) << c.key;
    EXPECT_EQ(r.report, "small\nquit, cooked\n") << c.key;
  }
}

// The resize requests (CSI 8 ; rows ; cols t) in what was sent, in order.
std::vector<std::string> ResizeRequests(const std::string& output) {
  std::vector<std::string> found;
  for (std::size_t at = output.find("\x1b[8;"); at != std::string::npos;
       at = output.find("\x1b[8;", at + 1)) {
    // Skips the four bytes of the prefix. For ESC [8;25;80t found at 0 the scan runs from 4 to the
    // "t" at 9, and ten bytes are kept.
    std::size_t end = at + 4;
    while (end < output.size() &&
           (std::isdigit(static_cast<unsigned char>(output[end])) || output[end] == ';')) {
      ++end;
    }
    // A sequence that is cut off or ends in another letter is not a resize request and is left
    // out.
    if (end < output.size() && output[end] == 't') found.push_back(output.substr(at, end + 1 - at));
  }
  return found;
}

// A terminal of the xterm family that is too small at start is asked once
// for the size the screen needs and given its size back at the end when it
// gave it; others are never sent the request.
TEST(TerminalScreen, AnXtermTooSmallIsAskedForTheSizeOnce) {
  struct Case {
    const char* term;
    int rows, cols;
    bool grows;  // the test plays a terminal that does as asked
    const char* asked;
    const char* back;
  };
  // The size asked for raises only what is too small: 20x100 becomes 25x100, keeping its columns.
  // That terminal does not grow, so no size is given back.
  const Case cases[] = {
      {"xterm-256color", 24, 80, true, "\x1b[8;25;80t", "\x1b[8;24;80t"},
      {"xterm", 20, 100, false, "\x1b[8;25;100t", nullptr},
      {"xterm", 30, 100, false, nullptr, nullptr},
      {"screen", 24, 80, false, nullptr, nullptr},
      {"vt220", 24, 80, false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const bool grows = c.grows;
    std::vector<Step> steps;
    // Plays the obedient terminal: takes the new size, then types a key.
    if (grows) steps.push_back({"open", "x", 25, 80});
    PtyResult r = RunOnPty(
        {{"TERM", c.term}},
        [grows](int report) {
          ScrOpen(&kTerminalScreen, nullptr);
          ScrFlush();
          Report(report, "open");
          // Waiting for the key makes sure the new size has been set before the close. The other
          // cases get no key, so a read there would hang.
          if (grows) Report(report, "key " + std::to_string(KbdRead()));
          ScrClose();
        },
        steps, c.rows, c.cols);
    std::vector<std::string> want;
    if (c.asked != nullptr) want.push_back(c.asked);
    if (c.back != nullptr) want.push_back(c.back);
    // Comparing the whole list also catches a request sent twice or in the wrong order.
    EXPECT_EQ(ResizeRequests(r.output), want) << c.term << " " << c.rows << "x" << c.cols;
  }
}

// In a session of its own (no controlling terminal) the program works on
// the terminal that standard input and output are.
TEST(TerminalScreen, WithoutAControllingTerminalStandardInputAndOutputServe) {
  PtyResult r =
      RunOnPty({},
               [](int report) {
                 std::fflush(nullptr);
                 // A second fork is needed because setsid fails for a process group leader, which
                 // the child of forkpty already is.
                 const pid_t child = fork();
                 if (child == 0) {
                   setsid();
                   // This open is expected to fail, which proves that the new session has no
                   // controlling terminal.
                   const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
                   Report(report, tty < 0 ? "no controlling terminal" : "still one");
                   std::string error;
                   Report(report, ScrOpen(&kTerminalScreen, &error) ? "opened" : "failed: " + error);
                   termios t = {};
                   // Canonical() would be of no use here, as it depends on /dev/tty; the modes are
                   // read from standard input instead.
                   tcgetattr(0, &t);
                   Report(report, std::string("modes ") + ((t.c_lflag & ICANON) ? "cooked" : "raw"));
                   ScrOutText("Picture");
                   Report(report, "key " + std::to_string(KbdRead()));
                   ScrClose();
                   tcgetattr(0, &t);
                   Report(report, std::string("closed ") + ((t.c_lflag & ICANON) ? "cooked" : "raw"));
                   // Keeps this process from returning into RunOnPty's child code, which would
                   // report a second "end".
                   _exit(0);
                 }
                 int status = 0;
                 // Waits so that the outer child's own close and "end" come after all the lines of
                 // the inner one.
                 waitpid(child, &status, 0);
               },
               {{"modes raw", "b"}});
  // 12386 is 0x3062, the key "b".
  EXPECT_EQ(r.report, "no controlling terminal\nopened\nmodes raw\nkey 12386\nclosed cooked\nend\n");
  EXPECT_NE(r.output.find("Picture"), std::string::npos);
}

// Puts the signal number into the exit status: SIGHUP (1) gives 61, distinct from the 1 and 2 that
// the child uses for a failed open and a returned key read.
void StopWith60Plus(int signo) { _exit(60 + signo); }

TEST(TerminalScreen, AHangUpEndsAKeyWaitThroughTheStopHandler) {
  // With SIGHUP ignored too: the wait must not spin on a terminal that is gone.
  for (bool ignoreHup : {false, true}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int master = -1;
    std::fflush(nullptr);
    // RunOnPty can't serve here, since it holds the master open until the child ends, while this
    // test must close it during the key wait.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      setenv("TERM", "xterm-256color", 1);
      SigInstall();
      // Comes after SigInstall so that the ignore setting is the one in force. The lost terminal
      // can then be noticed only through its descriptor, not by a signal.
      if (ignoreHup) signal(SIGHUP, SIG_IGN);
      SigSetStopHandler(StopWith60Plus);
      if (!ScrOpen(&kTerminalScreen, nullptr)) _exit(1);
      Report(fds[1], "waiting");
      KbdRead();
      _exit(2);
    }
    close(fds[1]);
    char buf[64];
    std::string report;
    // Hanging up before the screen is open would test the wrong moment. The loop also ends if the
    // child dies early and the pipe closes.
    while (report.find("waiting") == std::string::npos) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      report.append(buf, std::size_t(n));
    }
    // Closing the only master descriptor is the hang-up.
    close(master);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      // Serves as a short pause between the checks, cut short when the child's end of the pipe
      // closes.
      pollfd p = {fds[0], POLLIN, 0};
      poll(&p, 1, 10);
    }
    // Ends and reaps a stuck child before the assertion below can leave the function.
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    close(fds[0]);
    ASSERT_EQ(done, pid) << "still waiting after the hang-up, ignoreHup " << ignoreHup;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 60 + SIGHUP) << ignoreHup;
  }
}

// What a terminal type without an entry on this host, or with padding in its
// entry, gets: a working screen whose control strings carry no delays.
TEST(TerminalScreen, EveryTerminalGetsCleanControlStrings) {
  struct Case {
    const char* term;
    std::vector<std::string> present;
  };
  const Case cases[] = {
      // No entry anywhere: the family's built-in description serves.
      {"xterm-tessaly-256color", {"\x1b[4;6H", "\x1b[93m", "\x1b[44m", "\x1b[?25l"}},
      {"screen.tessaly-test", {"\x1b[4;6H", "\x1b[1m", "\x1b[33m", "\x1b[44m"}},
      {"vt220-tessaly-test", {"\x1b[4;6H", "\x1b[?25l"}},
      // Entries with delays in them.
      {"vt100", {"\x1b[4;6H"}},
      {"vt102", {"\x1b[4;6H"}},
  };
  for (const Case& c : cases) {
    PtyResult r = RunOnPty({{"TERM", c.term}, {"LC_ALL", "C"}}, [](int report) {
      std::string error;
      Report(report, ScrOpen(&kTerminalScreen, &error) ? "opened" : "failed: " + error);
      ScrSetCursorShape(kCursorHidden);
      // The same colours as 0x1E in the test above: bright yellow on blue. Terminals with few
      // colours get bold plus 33 in place of 93.
      ScrSetTextColor(0x0E);
      ScrSetBackColor(1);
      // Row and column count from 1 here, as in the control sequence, hence ESC [4;6H in the
      // table.
      ScrSetPos(4, 6);
      ScrOutText("Boxed");
      ScrFlush();
      ScrStdout("\a");
    });
    EXPECT_EQ(r.report.rfind("opened\n", 0), 0u) << c.term << ": " << r.report;
    EXPECT_NE(r.output.find("Boxed"), std::string::npos) << c.term;
    EXPECT_NE(r.output.find('\a'), std::string::npos) << c.term;
    // "$<" starts a delay in a terminfo string. It must be worked out before sending, or it would
    // show up as text on the screen.
    EXPECT_EQ(r.output.find("$<"), std::string::npos) << c.term;
    for (const std::string& s : c.present)
      EXPECT_NE(r.output.find(s), std::string::npos) << c.term << " " << s;
  }
}

// Started with standard descriptors closed, the terminal gets a number of
// its own; what is written to standard error then cannot reach it.
TEST(TerminalScreen, ClosedStandardDescriptorsLeaveTheTerminalItsOwn) {
  // 1 closes standard input, 4 standard error, 5 both of these, and 7 all three.
  for (int closedSet : {1, 4, 5, 7}) {  // bit n: descriptor n closed
    PtyResult r = RunOnPty({}, [closedSet](int report) {
      for (int fd = 0; fd <= 2; ++fd) {
        if (closedSet & (1 << fd)) close(fd);
      }
      // Runs before ScrOpen because a new descriptor takes the lowest free number: with 2 closed,
      // the terminal could otherwise become descriptor 2 and receive what is meant for standard
      // error.
      StdFdsInit();
      std::string error;
      const bool opened = ScrOpen(&kTerminalScreen, &error);
      Report(report, opened ? "opened" : "failed: " + error);
      for (int fd = 0; fd <= 2; ++fd) {
        Report(report, std::to_string(fd) + (StdFdClosedAtStart(fd) ? " was closed" : " was open"));
      }
      // Written directly to descriptor 2, whatever it now stands for; 17 is the length of the
      // text.
      ssize_t ignored = write(2, "to-standard-error", 17);
      (void)ignored;
      ScrOutText("Picture");
      ScrFlush();
    });
    EXPECT_EQ(r.report.rfind("opened\n", 0), 0u) << closedSet << ": " << r.report;
    for (int fd = 0; fd <= 2; ++fd) {
      const std::string line = std::to_string(fd) + ((closedSet & (1 << fd)) ? " was closed" : " was open");
      EXPECT_NE(r.report.find(line), std::string::npos) << closedSet << ": " << r.report;
    }
    EXPECT_NE(r.output.find("Picture"), std::string::npos) << closedSet;
    // Checked only where descriptor 2 was closed. With the set 1 it is still open on the terminal
    // from the start.
    if (closedSet & 4) {
      EXPECT_EQ(r.output.find("to-standard-error"), std::string::npos)
          << "standard error reached the terminal";
    }
  }
}

}  // namespace
