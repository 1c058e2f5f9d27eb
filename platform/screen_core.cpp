// The 80x25 cell buffer shared by both back ends: text window, colours,
// wrapping, scrolling and the cursor. The terminal back end only renders
// what is here.
#include <chrono>
#include <cstring>

#include "platform/screen.h"
#include "platform/screen_backend.h"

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
ScreenBackend gBackend = ScreenBackend::Headless;
std::string gStdout;
int gBells = 0;
std::chrono::steady_clock::time_point gLastPaced;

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
  gStdout.clear();
  gBells = 0;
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

bool ScrOpen(ScreenBackend backend, std::string* error) {
  if (backend == ScreenBackend::Headless) {
    if (TermIsOpen()) TermClose();
    gBackend = ScreenBackend::Headless;
    return true;
  }
  if (!TermIsOpen() && !TermOpen(error)) return false;
  gBackend = ScreenBackend::Terminal;
  TermSetCursorShape(gCursorShape);
  return true;
}

void ScrClose() {
  if (TermIsOpen()) TermClose();
}

ScreenBackend ScrBackend() { return gBackend; }

void ScrSuspend() {
  if (gBackend == ScreenBackend::Terminal) TermSuspend();
}

void ScrResume() {
  if (gBackend == ScreenBackend::Terminal) TermResume();
}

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
  if (gBackend == ScreenBackend::Terminal) TermSetCursorShape(shape);
  return old;
}

uint16_t ScrGetCursorShape() { return gCursorShape; }

void ScrStdout(const char* text) {
  const Window full = {1, 1, kScreenRows, kScreenCols};
  gRow = Clamp(gRow, 1, kScreenRows);
  gCol = Clamp(gCol, 1, kScreenCols + 1);
  for (const char* p = text; *p; ++p) {
    const uint8_t ch = uint8_t(*p);
    gStdout.push_back(char(ch));
    if (ch == '\a') {
      ++gBells;
      if (gBackend == ScreenBackend::Terminal) TermBell();
    } else if (ch == '\r') {
      gCol = 1;
    } else {
      Put(full, ch, true);
    }
  }
}

void ScrFlush() {
  if (gBackend == ScreenBackend::Terminal) {
    TermFlush();
    gLastPaced = std::chrono::steady_clock::now();
  }
}

void ScrFlushPaced() {
  if (gBackend != ScreenBackend::Terminal) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - gLastPaced < kPacedInterval) return;
  TermFlush();
  gLastPaced = now;
}

char ScrCharAt(int row, int col) {
  if (row < 1 || row > kScreenRows || col < 1 || col > kScreenCols) return 0;
  return char(Cell(row, col)[0]);
}

uint8_t ScrAttrAt(int row, int col) {
  if (row < 1 || row > kScreenRows || col < 1 || col > kScreenCols) return 0;
  return Cell(row, col)[1];
}

std::string ScrRowText(int row) {
  std::string s;
  if (row < 1 || row > kScreenRows) return s;
  s.reserve(kScreenCols);
  for (int c = 1; c <= kScreenCols; ++c) s.push_back(char(Cell(row, c)[0]));
  return s;
}

std::string ScrTakeStdout() {
  std::string s;
  s.swap(gStdout);
  return s;
}

int ScrBellCount() { return gBells; }

void ScrReset() {
  ResetState();
  if (gBackend == ScreenBackend::Terminal) TermSetCursorShape(gCursorShape);
}

std::size_t ScrBytesSent() { return TermBytesSent(); }
