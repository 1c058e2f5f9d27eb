// Terminal back end: renders the cell buffer on the controlling terminal
// (or, without one, on the terminal that standard input and output are)
// with the terminal's own control strings (terminfo). Keys are read here
// as raw bytes, which the keyboard module decodes into key words.
//
// Only what changed since the last flush is sent: a copy of what the
// terminal shows is kept, and each row sends only its changed cells. The
// picture is drawn on the terminal's normal screen, as the text mode was:
// what the program leaves (its last line) stays visible after it ends, and
// a child's output appears over the picture.
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// term.h needs curses.h first. Both define many short macros (the
// capability names); nothing in this file uses them.
#include <curses.h>
#include <term.h>

#include "platform/cp437.h"
#include "platform/dos.h"
#include "platform/screen.h"
#include "platform/screen_backend.h"
#include "platform/signals.h"
#include "platform/stdfds.h"
#include "platform/terminal.h"
#include "platform/terminal_desc.h"

namespace {

// The size message: what the terminal has, what the screen needs, and the
// way on. Its second line only where the program ends from there.
constexpr char kTooSmallFormat[] = "This terminal has %dx%d; the program needs at least %dx%d.";
constexpr char kTooSmallWayOut[] = "Enlarge it to go on, or press F3 to exit.";
constexpr char kTooSmallWayOn[] = "Enlarge it to go on.";

constexpr int kSignalPollMs = 100;  // upper bound on how late a signal is acted on

enum class Colours { Mono, Eight, Sixteen };

// What a cell looks like on the terminal.
struct Look {
  int fg, bg;  // terminal colour numbers, -1 in monochrome
  bool bold, reverse;
  bool operator==(const Look& o) const {
    return fg == o.fg && bg == o.bg && bold == o.bold && reverse == o.reverse;
  }
};

// The terminal's state, by concern. One value of it, `gTerminal`, is the
// module's; the helpers are handed the parts they work on.

// The descriptors and the modes.
struct Descriptors {
  bool open = false;
  int inFd = -1;             // keys and modes
  int outFd = -1;            // the picture and the size; the same as inFd on /dev/tty
  bool controlling = false;  // opened as /dev/tty: signals and job control come with it
  bool lent = false;         // a child has the terminal (suspend to resume)
  bool stopped = false;      // given back for a stop of the process
  termios saved = {};        // the terminal's modes before we opened it
  termios raw = {};
  struct sigaction oldWinch = {};
  bool atExit = false;  // the closing at the exit is registered (once a process)
};

// The terminal's description and what it can do.
struct Description {
  TERMINAL* entry = nullptr;     // null when a built-in description serves
  TermDescription caps = {};     // control strings, from the entry or built in
  bool lastCellScrolls = false;  // writing the screen's last cell scrolls it
  Colours colours = Colours::Mono;
  bool utf8 = false;
  // Bracketed paste on and off; null where the terminal type has none.
  const char* pasteOn = nullptr;
  const char* pasteOff = nullptr;
};

// The bytes on their way out and the picture the terminal shows.
struct Picture {
  std::string pending;  // bytes waiting to be written
  std::size_t sent = 0;
  uint8_t shadow[kScreenBytes] = {};  // what the terminal shows now
  bool shadowValid = false;
  bool noticeShown = false;
  bool clipped = false;  // the last picture on a small terminal: what fits of it
};

// The terminal's size and where the screen stands on it.
struct Geometry {
  int rows = 25;
  int cols = 80;
  bool tooSmall = false;
  // The size asked of a terminal that takes window operations when it was
  // too small at start, and the size it had; 0 when nothing was asked.
  int askedRows = 0;
  int askedCols = 0;
  int oldRows = 0;
  int oldCols = 0;
  int offRow = 0;  // terminal row and column (0-based) of screen row 1, column 1
  int offCol = 0;
};

// Where the terminal's cursor and attributes are, as far as we know, and
// the shape the program has asked for.
struct Cursor {
  int row = -1;
  int col = -1;
  bool lookKnown = false;
  Look look = {};
  int shown = -1;  // -1 unknown, 0 hidden, 1 visible
  uint16_t shape = kCursorUnderline;
};

// While the screen is up, messages on standard error (a library's, say)
// would scribble over the picture: they are held in memory and shown on
// the normal terminal when the screen closes. A child gets the real one.
struct HeldStderr {
  int real = -1;
  int held = -1;
};

struct Terminal {
  Descriptors fds;
  Description desc;
  Picture picture;
  Geometry size;
  Cursor cursor;
  HeldStderr err;
};

Terminal gTerminal;

// Set by the SIGWINCH handler, so apart from the struct: the size has
// changed and is measured again.
volatile sig_atomic_t gWinchSignalled = 0;

// Text-mode colour numbers to the terminal's (ANSI order).
constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
// Brightness of the sixteen colours, to tell dark text on a light
// background in monochrome.
constexpr int kLuma[16] = {0, 2, 12, 14, 6, 8, 12, 20, 10, 12, 22, 24, 16, 18, 28, 30};

void OnWinch(int) { gWinchSignalled = 1; }

const char* Cap(const char* name) {
  char* s = tigetstr(name);
  if (s == nullptr || s == reinterpret_cast<char*>(-1) || s[0] == 0) return nullptr;
  return s;
}

// Whether the loaded entry sets colours by RGB value (a direct-colour
// entry: the RGB capability, in any of its forms, or more colours than an
// index could name). Its setaf takes the values from 8 on as RGB.
bool TerminfoDirectColour() {
  return tigetflag("RGB") > 0 || tigetnum("RGB") > 0 || Cap("RGB") != nullptr || tigetnum("colors") > 0xFFFF;
}

// The description of the terminal that setupterm has loaded.
TermDescription TerminfoDescription() {
  TermDescription d = {};
  d.cup = Cap("cup");
  d.clear = Cap("clear");
  d.sgr0 = Cap("sgr0");
  d.bold = Cap("bold");
  d.rev = Cap("rev");
  d.setaf = Cap("setaf");
  d.setab = Cap("setab");
  d.civis = Cap("civis");
  d.cnorm = Cap("cnorm");
  d.bel = Cap("bel");
  d.am = tigetflag("am") > 0;
  d.xenl = tigetflag("xenl") > 0;
  d.colours = tigetnum("colors");
  d.rows = tigetnum("lines") > 0 ? tigetnum("lines") : 0;
  d.cols = tigetnum("cols") > 0 ? tigetnum("cols") : 0;
  if (TerminfoDirectColour()) TermIndexedColours(&d);
  return d;
}

// Control strings go out without their padding.
void Put(Picture& picture, const char* s) { TermAppendUnpadded(&picture.pending, s); }

void WriteOut(int fd, Picture& picture) {
  const std::string& out = picture.pending;
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = write(fd, out.data() + done, out.size() - done);
    if (n > 0) {
      done += std::size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // the terminal is gone; nothing more can be shown
    }
  }
  picture.sent += done;
  picture.pending.clear();
}

void MoveTo(Terminal& t, int row, int col) {
  Cursor& cur = t.cursor;
  if (row == cur.row && col == cur.col) return;
  Put(t.picture, tiparm(t.desc.caps.cup, row, col));
  cur.row = row;
  cur.col = col;
}

void SetLook(Terminal& t, const Look& look) {
  Cursor& cur = t.cursor;
  const TermDescription& caps = t.desc.caps;
  if (cur.lookKnown && look == cur.look) return;
  // A colour change alone needs no reset; turning bold or reverse off does.
  const bool reset = !cur.lookKnown || (cur.look.bold && !look.bold) || (cur.look.reverse && !look.reverse);
  if (reset) Put(t.picture, caps.sgr0);
  if (look.bold && (reset || !cur.look.bold)) Put(t.picture, caps.bold);
  if (look.reverse && (reset || !cur.look.reverse)) Put(t.picture, caps.rev);
  if (look.fg >= 0 && (reset || look.fg != cur.look.fg)) Put(t.picture, tiparm(caps.setaf, look.fg));
  if (look.bg >= 0 && (reset || look.bg != cur.look.bg)) Put(t.picture, tiparm(caps.setab, look.bg));
  cur.look = look;
  cur.lookKnown = true;
}

Look LookOf(Colours colours, uint8_t attr) {
  const int fg = attr & 0x0F;
  const int bg = (attr >> 4) & 0x07;
  switch (colours) {
    case Colours::Sixteen:
      return Look{kAnsi[fg & 7] + (fg & 8), kAnsi[bg], false, false};
    case Colours::Eight:
      return Look{kAnsi[fg & 7], kAnsi[bg], (fg & 8) != 0, false};
    case Colours::Mono:
      break;
  }
  // The selected button is drawn in swapped colours: keep it visible.
  const bool reverse = kLuma[bg] > kLuma[fg];
  return Look{-1, -1, !reverse && (fg & 8) != 0, reverse};
}

void PutGlyph(bool utf8, std::string& out, uint8_t code) {
  if (utf8) {
    Cp437AppendGlyph(&out, code);
  } else {
    out += Cp437ToAscii(code);
  }
}

void DrawCell(Terminal& t, int row, int col, const uint8_t* cell) {
  const Geometry& size = t.size;
  const int y = size.offRow + row;
  const int x = size.offCol + col;
  if (t.picture.clipped && (y >= size.rows || x >= size.cols)) return;
  // On a terminal without the delayed wrap, the very last cell would
  // scroll the whole terminal: leave it.
  if (t.desc.lastCellScrolls && y == size.rows - 1 && x == size.cols - 1) return;
  MoveTo(t, y, x);
  SetLook(t, LookOf(t.desc.colours, cell[1]));
  PutGlyph(t.desc.utf8, t.picture.pending, cell[0]);
  ++t.cursor.col;
  if (t.cursor.col >= size.cols) t.cursor.col = -1;  // where the cursor is now differs by terminal
}

void ShowCursor(Terminal& t, int visible) {
  if (visible == t.cursor.shown) return;
  Put(t.picture, visible ? t.desc.caps.cnorm : t.desc.caps.civis);
  t.cursor.shown = visible;
}

bool ShapeHidden(uint16_t shape) { return (shape & 0x2000) != 0 || (shape >> 8 & 0x1F) > (shape & 0x1F); }

void ClearTerminal(Terminal& t) {
  Put(t.picture, t.desc.caps.sgr0);
  t.cursor.lookKnown = false;
  if (t.desc.caps.clear != nullptr) {
    Put(t.picture, t.desc.caps.clear);
  } else {
    for (int r = 0; r < t.size.rows; ++r) {
      MoveTo(t, r, 0);
      t.picture.pending.append(std::size_t(t.size.cols), ' ');
      t.cursor.col = -1;
    }
  }
  t.cursor.row = t.cursor.col = -1;
}

// The terminal's size as it says. One that does not know it (0x0: a
// serial line, a pty nobody sized) is taken at LINES and COLUMNS where
// they are set, else at the screen's own size: waiting for it to grow
// would be waiting forever.
void QuerySize(int fd, int* rows, int* cols) {
  winsize ws = {};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    *rows = ws.ws_row;
    *cols = ws.ws_col;
  } else {
    *rows = TermSizeFromEnvironment(std::getenv("LINES"), kScreenRows);
    *cols = TermSizeFromEnvironment(std::getenv("COLUMNS"), kScreenCols);
  }
}

void MeasureTerminal(Terminal& t) {
  Geometry& size = t.size;
  QuerySize(t.fds.outFd, &size.rows, &size.cols);
  size.tooSmall = size.rows < kScreenRows || size.cols < kScreenCols;
  size.offRow = size.tooSmall ? 0 : (size.rows - kScreenRows) / 2;
  size.offCol = size.tooSmall ? 0 : (size.cols - kScreenCols) / 2;
}

// Words of the text in lines of at most `width` characters (a longer word
// is cut).
std::vector<std::string> Wrapped(const std::string& text, int width) {
  std::vector<std::string> texts;
  std::string line;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = text.find(' ', i);
    std::string word = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
    i = end == std::string::npos ? text.size() : end + 1;
    if (word.size() > std::size_t(width)) word.resize(std::size_t(width));
    if (!line.empty() && line.size() + 1 + word.size() > std::size_t(width)) {
      texts.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) texts.push_back(line);
  return texts;
}

void ShowSizeMessage(Terminal& t) {
  const Geometry& size = t.size;
  ClearTerminal(t);
  char has[96];
  std::snprintf(has, sizeof has, kTooSmallFormat, size.cols, size.rows, kScreenCols, kScreenRows);
  std::vector<std::string> texts = Wrapped(has, size.cols);
  for (const std::string& l : Wrapped(KbdQuitOffered() ? kTooSmallWayOut : kTooSmallWayOn, size.cols)) {
    texts.push_back(l);
  }
  const int count = int(texts.size());
  const int top = count < size.rows ? (size.rows - count) / 2 : 0;
  for (int i = 0; i < count && top + i < size.rows; ++i) {
    const int len = int(texts[std::size_t(i)].size());
    MoveTo(t, top + i, (size.cols - len) / 2);
    t.picture.pending += texts[std::size_t(i)];
    t.cursor.row = t.cursor.col = -1;
  }
}

void Render(Terminal& t) {
  Picture& picture = t.picture;
  if (t.size.tooSmall) {
    if (!picture.noticeShown) {
      ShowSizeMessage(t);
      picture.noticeShown = true;
      picture.shadowValid = false;
    }
    ShowCursor(t, 0);
    WriteOut(t.fds.outFd, picture);
    return;
  }
  const uint8_t* cells = ScrCells();
  if (!picture.shadowValid) {
    ClearTerminal(t);
    picture.noticeShown = false;
    for (int r = 0; r < kScreenRows; ++r) {
      for (int c = 0; c < kScreenCols; ++c) DrawCell(t, r, c, cells + (r * kScreenCols + c) * 2);
    }
    std::memcpy(picture.shadow, cells, kScreenBytes);
    picture.shadowValid = true;
  } else {
    for (int r = 0; r < kScreenRows; ++r) {
      const uint8_t* now = cells + r * kScreenCols * 2;
      uint8_t* was = picture.shadow + r * kScreenCols * 2;
      if (std::memcmp(now, was, kScreenCols * 2) == 0) continue;
      for (int c = 0; c < kScreenCols; ++c) {
        if (now[c * 2] != was[c * 2] || now[c * 2 + 1] != was[c * 2 + 1]) DrawCell(t, r, c, now + c * 2);
      }
      std::memcpy(was, now, kScreenCols * 2);
    }
  }
  const bool hidden = ShapeHidden(t.cursor.shape);
  if (!hidden) {
    int row, col;
    ScrCursorScreenPos(&row, &col);
    MoveTo(t, t.size.offRow + row - 1, t.size.offCol + col - 1);
  }
  ShowCursor(t, hidden ? 0 : 1);
  WriteOut(t.fds.outFd, picture);
}

// Leaves the terminal's cursor where the program's is (a child's output
// starts there) or, for the shell prompt after the end, at the start of the
// row below it when it stands after text. Colours and cursor back to the
// terminal's own.
void HandOver(Terminal& t, bool nextLine) {
  const Geometry& size = t.size;
  int row, col;
  ScrCursorScreenPos(&row, &col);
  int y = size.tooSmall ? size.rows - 1 : size.offRow + row - 1;
  int x = size.tooSmall ? 0 : size.offCol + col - 1;
  if (y >= size.rows) y = size.rows - 1;  // a clipped picture's cursor beyond the terminal
  if (x >= size.cols) x = size.cols - 1;
  bool breakLine = false;
  if (nextLine && (col > 1 || size.tooSmall)) {
    x = 0;
    if (y + 1 < size.rows && !size.tooSmall) {
      ++y;
    } else {
      breakLine = true;
    }
  }
  Put(t.picture, t.desc.pasteOff);
  Put(t.picture, t.desc.caps.sgr0);
  t.cursor.lookKnown = false;
  t.cursor.row = t.cursor.col = -1;
  MoveTo(t, y, x);
  if (breakLine) t.picture.pending += "\r\n";
  Put(t.picture, t.desc.caps.cnorm);
  t.cursor.shown = -1;
  t.cursor.row = t.cursor.col = -1;
  WriteOut(t.fds.outFd, t.picture);
}

// Whether the terminal is ours to use: a controlling terminal only while
// the process group is in its foreground (the shell takes it back at a
// stop). A terminal that cannot tell (no job control) counts as ours.
bool InForeground(const Descriptors& fds) {
  if (!fds.controlling) return true;
  const pid_t group = tcgetpgrp(fds.inFd);
  return group < 0 || group == getpgrp();
}

// A mode change from the background stops the process for SIGTTOU until
// the shell's fg continues it; the continue's handler interrupts the call,
// and it is made again. Continued to be ended (a shell's kill sends
// SIGTERM, then SIGCONT), it is not: the stop would last forever. False
// when the modes were left so.
bool SetModes(const Descriptors& fds, const termios& modes) {
  for (;;) {
    if (SigPending() != 0 && !InForeground(fds)) return false;
    if (tcsetattr(fds.inFd, TCSADRAIN, &modes) == 0 || errno != EINTR) return true;
  }
}

bool SetRaw(const Descriptors& fds) { return SetModes(fds, fds.raw); }

void SetSaved(const Descriptors& fds) { SetModes(fds, fds.saved); }

void CloseAtExit() { ScrClose(); }

void Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
}

void Abandon(Terminal& t) {
  if (t.desc.entry != nullptr) {
    del_curterm(t.desc.entry);
    t.desc.entry = nullptr;
  }
  Descriptors& fds = t.fds;
  if (fds.outFd >= 0 && fds.outFd != fds.inFd) close(fds.outFd);
  if (fds.inFd >= 0) close(fds.inFd);
  fds.inFd = fds.outFd = -1;
}

// A descriptor of the terminal above the standard ones, which others may
// redirect; -1 with errno when there is none.
int AboveStandard(int fd, bool own) {
  if (fd > STDERR_FILENO) return fd;
  const int above = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int dupErrno = errno;
  if (own) close(fd);
  errno = dupErrno;
  return above;
}

// The terminal's descriptors: /dev/tty, the controlling terminal; without
// one (a new session, some remote runners), standard input and output when
// both are a terminal.
bool OpenTerminal(Terminal& t, std::string* error) {
  Descriptors& fds = t.fds;
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  int why = errno;
  if (tty >= 0) {
    fds.inFd = fds.outFd = AboveStandard(tty, true);
    why = errno;
    fds.controlling = true;
  } else if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    fds.inFd = AboveStandard(STDIN_FILENO, false);
    fds.outFd = fds.inFd < 0 ? -1 : AboveStandard(STDOUT_FILENO, false);
    why = errno;
    fds.controlling = false;
  }
  if (fds.inFd < 0 || fds.outFd < 0) {
    Fail(error, std::string("cannot open /dev/tty: ") + std::strerror(why));
    Abandon(t);
    return false;
  }
  return true;
}

// The window operation that resizes the terminal to rows x cols.
void SendResize(int fd, Picture& picture, int rows, int cols) {
  char request[32];
  std::snprintf(request, sizeof request, "\x1b[8;%d;%dt", rows, cols);
  picture.pending += request;
  WriteOut(fd, picture);
}

// A terminal that takes window operations and is too small at start is
// asked once for the size the screen needs, keeping what it has beyond.
void AskForSize(Terminal& t, const char* term) {
  Geometry& size = t.size;
  if (!size.tooSmall || !TermTakesWindowOps(term)) return;
  size.oldRows = size.rows;
  size.oldCols = size.cols;
  size.askedRows = size.rows < kScreenRows ? kScreenRows : size.rows;
  size.askedCols = size.cols < kScreenCols ? kScreenCols : size.cols;
  SendResize(t.fds.outFd, t.picture, size.askedRows, size.askedCols);
}

// The size it had, back at the end, unless it was not given or has been
// changed since by hand.
void GiveSizeBack(Terminal& t) {
  Geometry& size = t.size;
  if (size.askedRows == 0) return;
  int rows = 0;
  int cols = 0;
  QuerySize(t.fds.outFd, &rows, &cols);
  if (rows == size.askedRows && cols == size.askedCols)
    SendResize(t.fds.outFd, t.picture, size.oldRows, size.oldCols);
  size.askedRows = size.askedCols = 0;
}

void HoldStderr(HeldStderr& err) {
  if (err.held >= 0 || !isatty(STDERR_FILENO)) return;
  int held = HostAnonymousFile("tessaly-stderr");
  if (held < 0) return;
  int real = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (real < 0 || dup2(held, STDERR_FILENO) < 0) {
    if (real >= 0) close(real);
    close(held);
    return;
  }
  err.real = real;
  err.held = held;
}

void LendStderr(const HeldStderr& err) {
  if (err.real >= 0) dup2(err.real, STDERR_FILENO);
}

void TakeStderr(const HeldStderr& err) {
  if (err.held >= 0) dup2(err.held, STDERR_FILENO);
}

void ReleaseStderr(HeldStderr& err) {
  if (err.held < 0) return;
  dup2(err.real, STDERR_FILENO);
  char buf[4096];
  ssize_t n;
  lseek(err.held, 0, SEEK_SET);
  while ((n = read(err.held, buf, sizeof buf)) > 0) {
    if (write(STDERR_FILENO, buf, std::size_t(n)) != n) break;
  }
  close(err.held);
  close(err.real);
  err.held = err.real = -1;
}

// How many colours the picture uses: none when NO_COLOR asks for that or
// the terminal cannot set them.
Colours ColoursOf(const TermDescription& caps) {
  const char* noColour = std::getenv("NO_COLOR");
  if ((noColour == nullptr || noColour[0] == 0) && caps.setaf != nullptr && caps.setab != nullptr) {
    if (caps.colours >= 16) return Colours::Sixteen;
    if (caps.colours >= 8) return Colours::Eight;
  }
  return Colours::Mono;
}

// The terminal's suspend character (Ctrl-Z) when it is the controlling
// terminal and sends signals in its normal mode; else -1. In raw mode the
// character arrives as a key and stands for that signal.
int TermSuspendChar() {
  const Descriptors& fds = gTerminal.fds;
  if (!fds.open || !fds.controlling || (fds.saved.c_lflag & ISIG) == 0) return -1;
  const cc_t c = fds.saved.c_cc[VSUSP];
  return c == _POSIX_VDISABLE ? -1 : int(c);
}

// Applies a pending size change. Returns true when the terminal is at
// least 80x25, so that keys may act on the screen.
bool TermCheckSize() {
  Terminal& t = gTerminal;
  if (!t.fds.open) return true;
  if (!t.fds.controlling && !gWinchSignalled) {
    // No SIGWINCH without a controlling terminal: the size is asked.
    int rows = 0;
    int cols = 0;
    QuerySize(t.fds.outFd, &rows, &cols);
    if (rows != t.size.rows || cols != t.size.cols) gWinchSignalled = 1;
  }
  if (gWinchSignalled) {
    gWinchSignalled = 0;
    MeasureTerminal(t);
    t.picture.shadowValid = false;
    t.picture.noticeShown = false;  // drawn again, centred on the new size
  }
  return !t.size.tooSmall;
}

// Reads what the terminal has and hands it to the keyboard's decoder;
// waits at most timeoutMs. Keys read while the terminal is too small are
// dropped but for the quit keys.
void PumpKeys(int timeoutMs) {
  const Descriptors& fds = gTerminal.fds;
  if (!fds.open) return;
  if (KbdTermSequenceDue()) {
    KbdTermTimeout(TermCheckSize(), TermSuspendChar());
    return;
  }
  pollfd p = {fds.inFd, POLLIN, 0};
  const int r = poll(&p, 1, KbdTermWaitMs(timeoutMs));
  if (r <= 0) return;  // timeout, or a signal to be looked at by the caller
  uint8_t buf[256];
  const ssize_t got = read(fds.inFd, buf, sizeof buf);
  if (got <= 0) {
    // The terminal went away: nothing more will come. Treat it as a
    // hang-up, also when SIGHUP itself is ignored, so that the run ends
    // through the stop handler instead of waiting forever.
    if (got == 0 || (errno != EINTR && errno != EAGAIN)) SigRecord(SIGHUP);
    return;
  }
  KbdTermBytes(buf, std::size_t(got), TermCheckSize(), TermSuspendChar());
}

uint16_t TermReadKey() {
  while (!KbdTermKeyQueued()) {
    SigCheck();
    KbdTermQuitIfAsked();
    TermCheckSize();
    ScrFlush();
    PumpKeys(kSignalPollMs);
  }
  return KbdTermNextKey();
}

bool TermKeyWaiting() {
  if (!KbdTermKeyQueued()) PumpKeys(0);
  return KbdTermKeyQueued();
}

bool TermOpen(std::string* error) {
  Terminal& t = gTerminal;
  if (t.fds.open) return true;
  t.picture.sent = 0;
  // A descriptor that was closed at start is no redirection: the screen
  // and the keys go through the terminal's own descriptor anyway.
  const bool inOk = StdFdClosedAtStart(STDIN_FILENO) || isatty(STDIN_FILENO);
  const bool outOk = StdFdClosedAtStart(STDOUT_FILENO) || isatty(STDOUT_FILENO);
  if (!inOk || !outOk) {
    Fail(error, "standard input and output must be a terminal");
    return false;
  }
  const char* term = std::getenv("TERM");
  if (term == nullptr || term[0] == 0) {
    Fail(error, "TERM is not set");
    return false;
  }
  if (!OpenTerminal(t, error)) return false;
  // The terminal's entry when the host has one, else the family's
  // built-in description: a host without terminfo files still works.
  TermDescription desc = {};
  int err = 0;
  t.desc.pasteOn = t.desc.pasteOff = nullptr;
  if (setupterm(term, t.fds.outFd, &err) == OK) {
    t.desc.entry = cur_term;
    desc = TerminfoDescription();
    // The entry's user capabilities for bracketed paste.
    t.desc.pasteOn = Cap("BE");
    t.desc.pasteOff = t.desc.pasteOn != nullptr ? Cap("BD") : nullptr;
    if (t.desc.pasteOff == nullptr) t.desc.pasteOn = nullptr;
  } else if (TermBuiltinDescription(term, &desc)) {
    t.desc.pasteOn = TermBuiltinPasteOn(term);
    t.desc.pasteOff = TermBuiltinPasteOff(term);
  } else {
    Fail(error, std::string("unknown terminal type \"") + term + "\"");
    Abandon(t);
    return false;
  }
  t.desc.caps = desc;
  if (t.desc.caps.cup == nullptr) {
    Fail(error, std::string("terminal type \"") + term + "\" has no cursor addressing");
    Abandon(t);
    return false;
  }
  if (tcgetattr(t.fds.inFd, &t.fds.saved) != 0) {
    Fail(error, std::string("cannot read the terminal modes: ") + std::strerror(errno));
    Abandon(t);
    return false;
  }
  t.desc.lastCellScrolls = t.desc.caps.am && !t.desc.caps.xenl;
  t.desc.colours = ColoursOf(t.desc.caps);

  // Without locale files the names alone tell.
  if (std::setlocale(LC_CTYPE, "") != nullptr) {
    t.desc.utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  } else {
    t.desc.utf8 = LocaleNamesUtf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
  }

  // Raw input: every byte as it comes, no echo, no signals from the keys
  // (Ctrl-C is read as Ctrl-Break). Output processing stays as it was.
  termios& raw = t.fds.raw;
  raw = t.fds.saved;
  raw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~tcflag_t(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  SetRaw(t.fds);

  struct sigaction winch = {};
  winch.sa_handler = OnWinch;
  sigemptyset(&winch.sa_mask);
  sigaction(SIGWINCH, &winch, &t.fds.oldWinch);

  t.fds.open = true;
  t.fds.lent = t.fds.stopped = t.picture.clipped = false;
  t.picture.shadowValid = false;
  t.picture.noticeShown = false;
  t.cursor.shown = -1;
  t.cursor.lookKnown = false;
  t.cursor.row = t.cursor.col = -1;
  gWinchSignalled = 0;
  if (!t.fds.atExit) {
    std::atexit(CloseAtExit);
    t.fds.atExit = true;
  }
  MeasureTerminal(t);
  ScrSetAdapterWord(t.desc.colours == Colours::Mono ? kAdapterMono : kAdapterColour);
  HoldStderr(t.err);
  AskForSize(t, term);
  Put(t.picture, t.desc.pasteOn);
  Render(t);
  return true;
}

void TermClose() {
  Terminal& t = gTerminal;
  if (!t.fds.open) return;
  // Ended while stopped, or in the background (ended while a child had
  // it), the terminal was given back at the stop and is the shell's now:
  // nothing more is sent.
  if (!t.fds.stopped && InForeground(t.fds)) {
    TermCheckSize();
    if (t.size.tooSmall) {
      // The size message goes; what fits of the last picture (the end's
      // line at the top) takes its place.
      t.size.tooSmall = false;
      t.picture.clipped = true;
      t.size.offRow = t.size.offCol = 0;
      t.picture.shadowValid = false;
    }
    Render(t);
    HandOver(t, true);
    SetSaved(t.fds);
    GiveSizeBack(t);
  }
  ReleaseStderr(t.err);
  t.fds.open = false;
  sigaction(SIGWINCH, &t.fds.oldWinch, nullptr);
  Abandon(t);
}

// Nothing is drawn while the terminal is given back for a stop.
void TermFlush() {
  Terminal& t = gTerminal;
  if (!t.fds.open || t.fds.stopped) return;
  TermCheckSize();
  Render(t);
}

void TermBell() {
  Terminal& t = gTerminal;
  if (!t.fds.open || t.fds.stopped) return;
  Put(t.picture, t.desc.caps.bel != nullptr ? t.desc.caps.bel : "\a");
  WriteOut(t.fds.outFd, t.picture);
}

void TermStdoutText(const char* text) {
  for (const char* p = text; *p; ++p) {
    if (*p == '\a') TermBell();
  }
}

void TermSetCursorShape(uint16_t shape) { gTerminal.cursor.shape = shape; }

void TermSuspend() {
  Terminal& t = gTerminal;
  if (!t.fds.open) return;
  TermFlush();
  HandOver(t, false);
  // A child's output comes in the colours in force, those of the screen it
  // is written on; what it sets itself is not known afterwards.
  SetLook(t, LookOf(t.desc.colours, uint8_t(ScrGetBackColor() << 4 | ScrGetTextColor())));
  t.cursor.lookKnown = false;
  WriteOut(t.fds.outFd, t.picture);
  SetSaved(t.fds);
  LendStderr(t.err);
  t.fds.lent = true;
}

// The terminal in the program's mode again, and everything drawn afresh:
// whoever had it may have drawn anything, and the size may have changed.
void TakeBack(Terminal& t) {
  // Continued in the background to be ended: the terminal stays the
  // shell's, and nothing more is sent.
  if (!SetRaw(t.fds)) {
    LendStderr(t.err);
    t.fds.stopped = true;
    return;
  }
  TakeStderr(t.err);
  Put(t.picture, t.desc.pasteOn);
  gWinchSignalled = 1;
  TermCheckSize();
  t.picture.shadowValid = false;
  t.picture.noticeShown = false;
  t.cursor.shown = -1;
  Render(t);
}

void TermResume() {
  Terminal& t = gTerminal;
  if (!t.fds.open) return;
  t.fds.lent = t.fds.stopped = false;
  TakeBack(t);
}

// The shell's prompt comes below the picture, on a line of its own.
void TermStop() {
  Terminal& t = gTerminal;
  if (!t.fds.open || t.fds.lent || t.fds.stopped) return;
  TermFlush();
  Put(t.picture, t.desc.pasteOff);
  Put(t.picture, t.desc.caps.sgr0);
  t.cursor.lookKnown = false;
  t.cursor.row = t.cursor.col = -1;
  MoveTo(t, t.size.rows - 1, 0);
  t.picture.pending += "\r\n";
  Put(t.picture, t.desc.caps.cnorm);
  t.cursor.shown = -1;
  t.cursor.row = t.cursor.col = -1;
  WriteOut(t.fds.outFd, t.picture);
  SetSaved(t.fds);
  LendStderr(t.err);
  t.fds.stopped = true;
}

// Also after a stop from elsewhere (SIGSTOP), which the program never saw:
// the shell has set the modes it likes meanwhile.
void TermContinue() {
  Terminal& t = gTerminal;
  if (!t.fds.open || t.fds.lent) return;
  t.fds.stopped = false;
  TakeBack(t);
}

std::size_t TermBytesSent() { return gTerminal.picture.sent; }

}  // namespace

const ScreenBackend kTerminalScreen = {TermOpen,           TermClose,   TermFlush,      TermStdoutText,
                                       TermSetCursorShape, TermSuspend, TermResume,     TermStop,
                                       TermContinue,       TermReadKey, TermKeyWaiting, TermBytesSent};
