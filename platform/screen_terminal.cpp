// Terminal back end: renders the cell buffer on the controlling terminal
// (or, without one, on the terminal that standard input and output are)
// with the terminal's own control strings (terminfo). Keys are read as raw
// bytes by the keyboard module.
//
// Only what changed since the last flush is sent: a copy of what the
// terminal shows is kept, and each row sends only its changed cells. The
// picture is drawn on the terminal's normal screen, as the text mode was:
// what the program leaves (its last line) stays visible after it ends, and
// a child's output appears over the picture.
#include <fcntl.h>
#include <langinfo.h>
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
#include "platform/stdfds.h"
#include "platform/terminal.h"
#include "platform/terminal_desc.h"

namespace {

// The size message: what the terminal has, what the screen needs, and the
// way on. Its second line only where the program ends from there.
constexpr char kTooSmallFormat[] = "This terminal has %dx%d; the program needs at least %dx%d.";
constexpr char kTooSmallWayOut[] = "Enlarge it to go on, or press F3 to exit.";
constexpr char kTooSmallWayOn[] = "Enlarge it to go on.";

enum class Colours { Mono, Eight, Sixteen };

// What a cell looks like on the terminal.
struct Look {
  int fg, bg;  // terminal colour numbers, -1 in monochrome
  bool bold, reverse;
  bool operator==(const Look& o) const {
    return fg == o.fg && bg == o.bg && bold == o.bold && reverse == o.reverse;
  }
};

bool gOpen = false;
int gInFd = -1;                 // keys and modes
int gOutFd = -1;                // the picture and the size; the same as gInFd on /dev/tty
bool gControlling = false;      // opened as /dev/tty: signals and job control come with it
bool gLent = false;             // a child has the terminal (suspend to resume)
bool gStopped = false;          // given back for a stop of the process
TERMINAL* gTerm = nullptr;      // null when a built-in description serves
TermDescription gCaps = {};     // control strings, from the entry or built in
bool gLastCellScrolls = false;  // writing the screen's last cell scrolls it
Colours gColours = Colours::Mono;
bool gUtf8 = false;
termios gSaved = {};  // the terminal's modes before we opened it
termios gRaw = {};

std::string gOut;  // bytes waiting to be written
std::size_t gBytes = 0;

uint8_t gShadow[kScreenBytes];  // what the terminal shows now
bool gShadowValid = false;
bool gSmall = false;
bool gNoticeShown = false;
bool gClipped = false;  // the last picture on a small terminal: what fits of it
int gLines = 25;
int gCols = 80;
// The size asked of a terminal that takes window operations when it was
// too small at start, and the size it had; 0 when nothing was asked.
int gAskedRows = 0;
int gAskedCols = 0;
int gOldRows = 0;
int gOldCols = 0;
int gOffRow = 0;  // terminal row and column (0-based) of screen row 1, column 1
int gOffCol = 0;

// Where the terminal's cursor and attributes are, as far as we know.
int gTermRow = -1;
int gTermCol = -1;
bool gLookKnown = false;
Look gTermLook = {};
int gCursorShown = -1;  // -1 unknown, 0 hidden, 1 visible
uint16_t gShape = kCursorUnderline;

volatile sig_atomic_t gWinch = 0;
struct sigaction gOldWinch;
bool gAtExit = false;

// While the screen is up, messages on standard error (a library's, say)
// would scribble over the picture: they are held in memory and shown on
// the normal terminal when the screen closes. A child gets the real one.
int gStderrReal = -1;
int gStderrHeld = -1;

// Text-mode colour numbers to the terminal's (ANSI order).
constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
// Brightness of the sixteen colours, to tell dark text on a light
// background in monochrome.
constexpr int kLuma[16] = {0, 2, 12, 14, 6, 8, 12, 20, 10, 12, 22, 24, 16, 18, 28, 30};

void OnWinch(int) { gWinch = 1; }

const char* Cap(const char* name) {
  char* s = tigetstr(name);
  if (s == nullptr || s == reinterpret_cast<char*>(-1) || s[0] == 0) return nullptr;
  return s;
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
  return d;
}

// Control strings go out without their padding.
void Put(const char* s) { TermAppendUnpadded(&gOut, s); }

void WriteOut() {
  std::size_t done = 0;
  while (done < gOut.size()) {
    const ssize_t n = write(gOutFd, gOut.data() + done, gOut.size() - done);
    if (n > 0) {
      done += std::size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // the terminal is gone; nothing more can be shown
    }
  }
  gBytes += done;
  gOut.clear();
}

void MoveTo(int row, int col) {
  if (row == gTermRow && col == gTermCol) return;
  Put(tiparm(gCaps.cup, row, col));
  gTermRow = row;
  gTermCol = col;
}

void SetLook(const Look& look) {
  if (gLookKnown && look == gTermLook) return;
  // A colour change alone needs no reset; turning bold or reverse off does.
  const bool reset = !gLookKnown || (gTermLook.bold && !look.bold) || (gTermLook.reverse && !look.reverse);
  if (reset) Put(gCaps.sgr0);
  if (look.bold && (reset || !gTermLook.bold)) Put(gCaps.bold);
  if (look.reverse && (reset || !gTermLook.reverse)) Put(gCaps.rev);
  if (look.fg >= 0 && (reset || look.fg != gTermLook.fg)) Put(tiparm(gCaps.setaf, look.fg));
  if (look.bg >= 0 && (reset || look.bg != gTermLook.bg)) Put(tiparm(gCaps.setab, look.bg));
  gTermLook = look;
  gLookKnown = true;
}

Look LookOf(uint8_t attr) {
  const int fg = attr & 0x0F;
  const int bg = (attr >> 4) & 0x07;
  switch (gColours) {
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

void PutGlyph(uint8_t code) {
  if (!gUtf8) {
    gOut += Cp437ToAscii(code);
    return;
  }
  const uint32_t u = Cp437ToUnicode(code);
  if (u < 0x80) {
    gOut += char(u);
  } else if (u < 0x800) {
    gOut += char(0xC0 | u >> 6);
    gOut += char(0x80 | (u & 0x3F));
  } else {
    gOut += char(0xE0 | u >> 12);
    gOut += char(0x80 | (u >> 6 & 0x3F));
    gOut += char(0x80 | (u & 0x3F));
  }
}

void DrawCell(int row, int col, const uint8_t* cell) {
  const int y = gOffRow + row;
  const int x = gOffCol + col;
  if (gClipped && (y >= gLines || x >= gCols)) return;
  // On a terminal without the delayed wrap, the very last cell would
  // scroll the whole terminal: leave it.
  if (gLastCellScrolls && y == gLines - 1 && x == gCols - 1) return;
  MoveTo(y, x);
  SetLook(LookOf(cell[1]));
  PutGlyph(cell[0]);
  ++gTermCol;
  if (gTermCol >= gCols) gTermCol = -1;  // where the cursor is now differs by terminal
}

void ShowCursor(int visible) {
  if (visible == gCursorShown) return;
  Put(visible ? gCaps.cnorm : gCaps.civis);
  gCursorShown = visible;
}

bool ShapeHidden(uint16_t shape) { return (shape & 0x2000) != 0 || (shape >> 8 & 0x1F) > (shape & 0x1F); }

void ClearTerminal() {
  Put(gCaps.sgr0);
  gLookKnown = false;
  if (gCaps.clear != nullptr) {
    Put(gCaps.clear);
  } else {
    for (int r = 0; r < gLines; ++r) {
      MoveTo(r, 0);
      gOut.append(std::size_t(gCols), ' ');
      gTermCol = -1;
    }
  }
  gTermRow = gTermCol = -1;
}

// The terminal's size as it says, or as its description gives it.
void QuerySize(int* rows, int* cols) {
  winsize ws = {};
  if (ioctl(gOutFd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    *rows = ws.ws_row;
    *cols = ws.ws_col;
  } else {
    *rows = gCaps.rows > 0 ? gCaps.rows : kScreenRows;
    *cols = gCaps.cols > 0 ? gCaps.cols : kScreenCols;
  }
}

void MeasureTerminal() {
  QuerySize(&gLines, &gCols);
  gSmall = gLines < kScreenRows || gCols < kScreenCols;
  gOffRow = gSmall ? 0 : (gLines - kScreenRows) / 2;
  gOffCol = gSmall ? 0 : (gCols - kScreenCols) / 2;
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

void ShowSizeMessage() {
  ClearTerminal();
  char has[96];
  std::snprintf(has, sizeof has, kTooSmallFormat, gCols, gLines, kScreenCols, kScreenRows);
  std::vector<std::string> texts = Wrapped(has, gCols);
  for (const std::string& l : Wrapped(TermQuitOffered() ? kTooSmallWayOut : kTooSmallWayOn, gCols)) {
    texts.push_back(l);
  }
  const int count = int(texts.size());
  const int top = count < gLines ? (gLines - count) / 2 : 0;
  for (int i = 0; i < count && top + i < gLines; ++i) {
    const int len = int(texts[std::size_t(i)].size());
    MoveTo(top + i, (gCols - len) / 2);
    gOut += texts[std::size_t(i)];
    gTermRow = gTermCol = -1;
  }
}

void Render() {
  if (gSmall) {
    if (!gNoticeShown) {
      ShowSizeMessage();
      gNoticeShown = true;
      gShadowValid = false;
    }
    ShowCursor(0);
    WriteOut();
    return;
  }
  const uint8_t* cells = ScrCells();
  if (!gShadowValid) {
    ClearTerminal();
    gNoticeShown = false;
    for (int r = 0; r < kScreenRows; ++r) {
      for (int c = 0; c < kScreenCols; ++c) DrawCell(r, c, cells + (r * kScreenCols + c) * 2);
    }
    std::memcpy(gShadow, cells, kScreenBytes);
    gShadowValid = true;
  } else {
    for (int r = 0; r < kScreenRows; ++r) {
      const uint8_t* now = cells + r * kScreenCols * 2;
      uint8_t* was = gShadow + r * kScreenCols * 2;
      if (std::memcmp(now, was, kScreenCols * 2) == 0) continue;
      for (int c = 0; c < kScreenCols; ++c) {
        if (now[c * 2] != was[c * 2] || now[c * 2 + 1] != was[c * 2 + 1]) DrawCell(r, c, now + c * 2);
      }
      std::memcpy(was, now, kScreenCols * 2);
    }
  }
  const bool hidden = ShapeHidden(gShape);
  if (!hidden) {
    int row, col;
    ScrCursorScreenPos(&row, &col);
    MoveTo(gOffRow + row - 1, gOffCol + col - 1);
  }
  ShowCursor(hidden ? 0 : 1);
  WriteOut();
}

// Leaves the terminal's cursor where the program's is (a child's output
// starts there) or, for the shell prompt after the end, at the start of the
// row below it when it stands after text. Colours and cursor back to the
// terminal's own.
void HandOver(bool nextLine) {
  int row, col;
  ScrCursorScreenPos(&row, &col);
  int y = gSmall ? gLines - 1 : gOffRow + row - 1;
  int x = gSmall ? 0 : gOffCol + col - 1;
  if (y >= gLines) y = gLines - 1;  // a clipped picture's cursor beyond the terminal
  if (x >= gCols) x = gCols - 1;
  bool breakLine = false;
  if (nextLine && (col > 1 || gSmall)) {
    x = 0;
    if (y + 1 < gLines && !gSmall) {
      ++y;
    } else {
      breakLine = true;
    }
  }
  Put(gCaps.sgr0);
  gLookKnown = false;
  gTermRow = gTermCol = -1;
  MoveTo(y, x);
  if (breakLine) gOut += "\r\n";
  Put(gCaps.cnorm);
  gCursorShown = -1;
  gTermRow = gTermCol = -1;
  WriteOut();
}

// A stop for a background job's terminal access (SIGTTOU) ends in a
// continue whose handler interrupts the call: it is made again.
void SetModes(const termios& modes) {
  while (tcsetattr(gInFd, TCSADRAIN, &modes) != 0 && errno == EINTR) {
  }
}

void SetRaw() { SetModes(gRaw); }

void SetSaved() { SetModes(gSaved); }

void CloseAtExit() { ScrClose(); }

void Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
}

void Abandon() {
  if (gTerm != nullptr) {
    del_curterm(gTerm);
    gTerm = nullptr;
  }
  if (gOutFd >= 0 && gOutFd != gInFd) close(gOutFd);
  if (gInFd >= 0) close(gInFd);
  gInFd = gOutFd = -1;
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
bool OpenTerminal(std::string* error) {
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  int why = errno;
  if (tty >= 0) {
    gInFd = gOutFd = AboveStandard(tty, true);
    why = errno;
    gControlling = true;
  } else if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    gInFd = AboveStandard(STDIN_FILENO, false);
    gOutFd = gInFd < 0 ? -1 : AboveStandard(STDOUT_FILENO, false);
    why = errno;
    gControlling = false;
  }
  if (gInFd < 0 || gOutFd < 0) {
    Fail(error, std::string("cannot open /dev/tty: ") + std::strerror(why));
    Abandon();
    return false;
  }
  return true;
}

// The window operation that resizes the terminal to rows x cols.
void SendResize(int rows, int cols) {
  char request[32];
  std::snprintf(request, sizeof request, "\x1b[8;%d;%dt", rows, cols);
  gOut += request;
  WriteOut();
}

// A terminal that takes window operations and is too small at start is
// asked once for the size the screen needs, keeping what it has beyond.
void AskForSize(const char* term) {
  if (!gSmall || !TermTakesWindowOps(term)) return;
  gOldRows = gLines;
  gOldCols = gCols;
  gAskedRows = gLines < kScreenRows ? kScreenRows : gLines;
  gAskedCols = gCols < kScreenCols ? kScreenCols : gCols;
  SendResize(gAskedRows, gAskedCols);
}

// The size it had, back at the end, unless it was not given or has been
// changed since by hand.
void GiveSizeBack() {
  if (gAskedRows == 0) return;
  int rows = 0;
  int cols = 0;
  QuerySize(&rows, &cols);
  if (rows == gAskedRows && cols == gAskedCols) SendResize(gOldRows, gOldCols);
  gAskedRows = gAskedCols = 0;
}

void HoldStderr() {
  if (gStderrHeld >= 0 || !isatty(STDERR_FILENO)) return;
  int held = HostAnonymousFile("tessaly-stderr");
  if (held < 0) return;
  int real = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (real < 0 || dup2(held, STDERR_FILENO) < 0) {
    if (real >= 0) close(real);
    close(held);
    return;
  }
  gStderrReal = real;
  gStderrHeld = held;
}

void LendStderr() {
  if (gStderrReal >= 0) dup2(gStderrReal, STDERR_FILENO);
}

void TakeStderr() {
  if (gStderrHeld >= 0) dup2(gStderrHeld, STDERR_FILENO);
}

void ReleaseStderr() {
  if (gStderrHeld < 0) return;
  dup2(gStderrReal, STDERR_FILENO);
  char buf[4096];
  ssize_t n;
  lseek(gStderrHeld, 0, SEEK_SET);
  while ((n = read(gStderrHeld, buf, sizeof buf)) > 0) {
    if (write(STDERR_FILENO, buf, std::size_t(n)) != n) break;
  }
  close(gStderrHeld);
  close(gStderrReal);
  gStderrHeld = gStderrReal = -1;
}

bool TermOpen(std::string* error) {
  if (gOpen) return true;
  gBytes = 0;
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
  if (!OpenTerminal(error)) return false;
  // The terminal's entry when the host has one, else the family's
  // built-in description: a host without terminfo files still works.
  TermDescription desc = {};
  int err = 0;
  if (setupterm(term, gOutFd, &err) == OK) {
    gTerm = cur_term;
    desc = TerminfoDescription();
  } else if (!TermBuiltinDescription(term, &desc)) {
    Fail(error, std::string("unknown terminal type \"") + term + "\"");
    Abandon();
    return false;
  }
  gCaps = desc;
  if (gCaps.cup == nullptr) {
    Fail(error, std::string("terminal type \"") + term + "\" has no cursor addressing");
    Abandon();
    return false;
  }
  if (tcgetattr(gInFd, &gSaved) != 0) {
    Fail(error, std::string("cannot read the terminal modes: ") + std::strerror(errno));
    Abandon();
    return false;
  }
  gLastCellScrolls = gCaps.am && !gCaps.xenl;

  const char* noColour = std::getenv("NO_COLOR");
  const int colours = gCaps.colours;
  gColours = Colours::Mono;
  if ((noColour == nullptr || noColour[0] == 0) && gCaps.setaf != nullptr && gCaps.setab != nullptr) {
    if (colours >= 16) {
      gColours = Colours::Sixteen;
    } else if (colours >= 8) {
      gColours = Colours::Eight;
    }
  }

  // Without locale files the names alone tell.
  if (std::setlocale(LC_CTYPE, "") != nullptr) {
    gUtf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  } else {
    gUtf8 = LocaleNamesUtf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
  }

  // Raw input: every byte as it comes, no echo, no signals from the keys
  // (Ctrl-C is read as Ctrl-Break). Output processing stays as it was.
  gRaw = gSaved;
  gRaw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  gRaw.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  gRaw.c_cflag &= ~tcflag_t(CSIZE | PARENB);
  gRaw.c_cflag |= CS8;
  gRaw.c_cc[VMIN] = 1;
  gRaw.c_cc[VTIME] = 0;
  SetRaw();

  struct sigaction winch = {};
  winch.sa_handler = OnWinch;
  sigemptyset(&winch.sa_mask);
  sigaction(SIGWINCH, &winch, &gOldWinch);

  gOpen = true;
  gLent = gStopped = gClipped = false;
  gShadowValid = false;
  gNoticeShown = false;
  gCursorShown = -1;
  gLookKnown = false;
  gTermRow = gTermCol = -1;
  gWinch = 0;
  if (!gAtExit) {
    std::atexit(CloseAtExit);
    gAtExit = true;
  }
  MeasureTerminal();
  ScrSetAdapterWord(gColours == Colours::Mono ? kAdapterMono : kAdapterColour);
  HoldStderr();
  AskForSize(term);
  Render();
  return true;
}

void TermClose() {
  if (!gOpen) return;
  // Ended while stopped, the terminal was given back at the stop and is the
  // shell's now: nothing more is sent.
  if (!gStopped) {
    TermCheckSize();
    if (gSmall) {
      // The size message goes; what fits of the last picture (the end's
      // line at the top) takes its place.
      gSmall = false;
      gClipped = true;
      gOffRow = gOffCol = 0;
      gShadowValid = false;
    }
    Render();
    HandOver(true);
    SetSaved();
    GiveSizeBack();
  }
  ReleaseStderr();
  gOpen = false;
  sigaction(SIGWINCH, &gOldWinch, nullptr);
  Abandon();
}

// Nothing is drawn while the terminal is given back for a stop.
void TermFlush() {
  if (!gOpen || gStopped) return;
  TermCheckSize();
  Render();
}

void TermBell() {
  if (!gOpen || gStopped) return;
  Put(gCaps.bel != nullptr ? gCaps.bel : "\a");
  WriteOut();
}

void TermStdoutText(const char* text) {
  for (const char* p = text; *p; ++p) {
    if (*p == '\a') TermBell();
  }
}

void TermSetCursorShape(uint16_t shape) { gShape = shape; }

void TermSuspend() {
  if (!gOpen) return;
  TermFlush();
  HandOver(false);
  SetSaved();
  LendStderr();
  gLent = true;
}

// The terminal in the program's mode again, and everything drawn afresh:
// whoever had it may have drawn anything, and the size may have changed.
void TakeBack() {
  TakeStderr();
  SetRaw();
  gWinch = 1;
  TermCheckSize();
  gShadowValid = false;
  gNoticeShown = false;
  gCursorShown = -1;
  Render();
}

void TermResume() {
  if (!gOpen) return;
  gLent = gStopped = false;
  TakeBack();
}

// The shell's prompt comes below the picture, on a line of its own.
void TermStop() {
  if (!gOpen || gLent || gStopped) return;
  TermFlush();
  Put(gCaps.sgr0);
  gLookKnown = false;
  gTermRow = gTermCol = -1;
  MoveTo(gLines - 1, 0);
  gOut += "\r\n";
  Put(gCaps.cnorm);
  gCursorShown = -1;
  gTermRow = gTermCol = -1;
  WriteOut();
  SetSaved();
  LendStderr();
  gStopped = true;
}

// Also after a stop from elsewhere (SIGSTOP), which the program never saw:
// the shell has set the modes it likes meanwhile.
void TermContinue() {
  if (!gOpen || gLent) return;
  gStopped = false;
  TakeBack();
}

std::size_t TermBytesSent() { return gBytes; }

}  // namespace

const ScreenBackend kTerminalScreen = {TermOpen,           TermClose,   TermFlush,      TermStdoutText,
                                       TermSetCursorShape, TermSuspend, TermResume,     TermStop,
                                       TermContinue,       TermReadKey, TermKeyWaiting, TermBytesSent};

int TermInputFd() { return gOpen ? gInFd : -1; }

int TermSuspendChar() {
  if (!gOpen || !gControlling || (gSaved.c_lflag & ISIG) == 0) return -1;
  const cc_t c = gSaved.c_cc[VSUSP];
  return c == _POSIX_VDISABLE ? -1 : int(c);
}

bool TermCheckSize() {
  if (!gOpen) return true;
  if (!gControlling && !gWinch) {
    // No SIGWINCH without a controlling terminal: the size is asked.
    int rows = 0;
    int cols = 0;
    QuerySize(&rows, &cols);
    if (rows != gLines || cols != gCols) gWinch = 1;
  }
  if (gWinch) {
    gWinch = 0;
    MeasureTerminal();
    gShadowValid = false;
    gNoticeShown = false;  // drawn again, centred on the new size
  }
  return !gSmall;
}
