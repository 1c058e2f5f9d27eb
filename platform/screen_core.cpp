// The 80x25 cell buffer every back end shows: text window, colours,
// wrapping, scrolling and the cursor. The back ends only render what is
// here, through their table of functions.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>

#include "platform/screen.h"
#include "platform/screen_backend.h"
#include "platform/signals.h"
#include "platform/terminal.h"

namespace {

struct Window {
  int top, left, bottom, right;  // screen coordinates, inclusive
};

uint8_t gCells[kScreenBytes];
Window gWin = {1, 1, kScreenRows, kScreenCols};
// Absolute cursor. The column may be one past the window's right edge: the
// last cell was written and the wrap waits for the next character, so that
// filling the bottom-right cell does not scroll.
int gRow = 1;
int gCol = 1;
int gText = 7;
long gBack = 0;
bool gWrap = true;
uint16_t gCursorShape = kCursorUnderline;
uint16_t gAdapter = kAdapterColour;
std::chrono::steady_clock::time_point gLastPaced;

// No screen open: nothing is shown, and a key wait has nothing to wait on.
bool ClosedOpen(std::string*) { return true; }
void Nothing() {}
void NoText(const char*) {}
void NoShape(uint16_t) {}
// Nothing will ever come: as for a terminal that hung up, the run ends
// through the stop handler, its files removed.
uint16_t NoKey() {
  static const char kMsg[] = "no screen is open to read keys from\n";
  ssize_t ignored = write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
  (void)ignored;
  SigRecord(SIGHUP);
  SigCheck();
  return 0;  // not reached: SigCheck ends the process for a recorded signal
}
bool NoKeyWaiting() { return false; }
std::size_t NoBytes() { return 0; }
constexpr ScreenBackend kClosed = {ClosedOpen, Nothing, Nothing, NoText, NoShape,      Nothing,
                                   Nothing,    Nothing, Nothing, NoKey,  NoKeyWaiting, NoBytes};

const ScreenBackend* gBackend = &kClosed;
std::size_t gBytesBefore = 0;  // sent through back ends closed since

constexpr auto kPacedInterval = std::chrono::milliseconds(30);

uint8_t CurrentAttr() { return uint8_t((gBack & 0x07) << 4 | (gText & 0x0F)); }

uint8_t* Cell(int row, int col) { return &gCells[((row - 1) * kScreenCols + (col - 1)) * 2]; }

int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

void Fill(const Window& w, uint8_t attr) {
  for (int r = w.top; r <= w.bottom; ++r) {
    for (int c = w.left; c <= w.right; ++c) {
      uint8_t* p = Cell(r, c);
      p[0] = ' ';
      p[1] = attr;
    }
  }
}

void ScrollUp(const Window& w) {
  const std::size_t bytes = std::size_t(w.right - w.left + 1) * 2;
  for (int r = w.top; r < w.bottom; ++r) std::memmove(Cell(r, w.left), Cell(r + 1, w.left), bytes);
  Fill(Window{w.bottom, w.left, w.bottom, w.right}, CurrentAttr());
}

void LineFeed(const Window& w) {
  if (gRow < w.bottom) {
    ++gRow;
  } else {
    ScrollUp(w);
  }
}

// Writes one character inside `w`, wrapping or cutting at its right edge.
void Put(const Window& w, uint8_t ch, bool wrap) {
  if (ch == '\n') {
    gCol = w.left;
    LineFeed(w);
    return;
  }
  if (gCol > w.right) {
    if (!wrap) return;
    gCol = w.left;
    LineFeed(w);
  }
  uint8_t* p = Cell(gRow, gCol);
  p[0] = ch;
  p[1] = CurrentAttr();
  ++gCol;
}

// Output may start from a cursor left outside the window (ScrStdout).
void CursorIntoWindow() {
  gRow = Clamp(gRow, gWin.top, gWin.bottom);
  gCol = Clamp(gCol, gWin.left, gWin.right + 1);
}

void ResetState() {
  gWin = Window{1, 1, kScreenRows, kScreenCols};
  gText = 7;
  gBack = 0;
  gWrap = true;
  gCursorShape = kCursorUnderline;
  gAdapter = kAdapterColour;
  Fill(gWin, CurrentAttr());
  gRow = 1;
  gCol = 1;
}

struct Init {
  Init() { ResetState(); }
} gInit;

}  // namespace

const uint8_t* ScrCells() { return gCells; }

void ScrCursorScreenPos(int* row, int* col) {
  *row = Clamp(gRow, 1, kScreenRows);
  *col = Clamp(gCol, 1, kScreenCols);
}

bool ScrOpen(const ScreenBackend* backend, std::string* error) {
  if (backend != gBackend) ScrClose();
  if (!backend->open(error)) return false;
  gBackend = backend;
  gBackend->setCursorShape(gCursorShape);
  return true;
}

void ScrClose() {
  gBackend->close();
  gBytesBefore += gBackend->bytesSent();
  gBackend = &kClosed;
}

const ScreenBackend* ScrBackend() { return gBackend == &kClosed ? nullptr : gBackend; }

void ScrSuspend() { gBackend->suspend(); }

void ScrResume() { gBackend->resume(); }

void ScrStop() { gBackend->stop(); }

void ScrContinue() { gBackend->cont(); }

uint8_t* ScrMemory() { return gCells; }

uint16_t ScrAdapterWord() { return gAdapter; }

void ScrSetAdapterWord(uint16_t word) { gAdapter = word; }

void ScrOutText(const char* text) {
  CursorIntoWindow();
  for (const char* p = text; *p; ++p) Put(gWin, uint8_t(*p), gWrap);
}

void ScrSetPos(int row, int col) {
  gRow = Clamp(gWin.top + row - 1, gWin.top, gWin.bottom);
  gCol = Clamp(gWin.left + col - 1, gWin.left, gWin.right);
}

int ScrGetRow() { return Clamp(gRow, gWin.top, gWin.bottom) - gWin.top + 1; }

int ScrGetCol() { return Clamp(gCol, gWin.left, gWin.right) - gWin.left + 1; }

void ScrSetTextColor(int colour) { gText = colour & 0x0F; }

int ScrGetTextColor() { return gText; }

void ScrSetBackColor(long colour) { gBack = colour & 0x07; }

long ScrGetBackColor() { return gBack; }

void ScrSetWindow(int top, int left, int bottom, int right) {
  top = Clamp(top, 1, kScreenRows);
  bottom = Clamp(bottom, 1, kScreenRows);
  left = Clamp(left, 1, kScreenCols);
  right = Clamp(right, 1, kScreenCols);
  if (top > bottom || left > right) return;  // an empty window is refused
  gWin = Window{top, left, bottom, right};
  gRow = top;
  gCol = left;
}

void ScrClearScreen() {
  Fill(Window{1, 1, kScreenRows, kScreenCols}, CurrentAttr());
  gRow = gWin.top;
  gCol = gWin.left;
}

void ScrClearWindow() {
  Fill(gWin, CurrentAttr());
  gRow = gWin.top;
  gCol = gWin.left;
}

bool ScrSetWrap(bool on) {
  const bool old = gWrap;
  gWrap = on;
  return old;
}

uint16_t ScrSetCursorShape(uint16_t shape) {
  const uint16_t old = gCursorShape;
  gCursorShape = shape;
  gBackend->setCursorShape(shape);
  return old;
}

uint16_t ScrGetCursorShape() { return gCursorShape; }

void ScrStdout(const char* text) {
  const Window full = {1, 1, kScreenRows, kScreenCols};
  gRow = Clamp(gRow, 1, kScreenRows);
  gCol = Clamp(gCol, 1, kScreenCols + 1);
  for (const char* p = text; *p; ++p) {
    const uint8_t ch = uint8_t(*p);
    if (ch == '\a') {
      // The back end rings it.
    } else if (ch == '\r') {
      gCol = 1;
    } else {
      Put(full, ch, true);
    }
  }
  gBackend->stdoutText(text);
}

void ScrFlush() {
  gBackend->flush();
  gLastPaced = std::chrono::steady_clock::now();
}

void ScrFlushPaced() {
  const auto now = std::chrono::steady_clock::now();
  if (now - gLastPaced < kPacedInterval) return;
  gBackend->flush();
  gLastPaced = now;
}

uint16_t ScrReadKey() { return gBackend->readKey(); }

bool ScrKeyWaiting() { return gBackend->keyWaiting(); }

std::size_t ScrBytesSent() { return gBytesBefore + gBackend->bytesSent(); }
