// A small 80x25 terminal model for the benchmarks: it interprets what a
// curses program sends to an xterm-like terminal (cursor addressing,
// erasing, scrolling regions, repeats, the alternate screen) well enough
// to tell which texts are on the screen. The program only sends what
// changed, so the bytes alone do not say what the user sees.
#pragma once

#include <cstddef>
#include <string>

constexpr int kVtRows = 25;
constexpr int kVtCols = 80;

struct Vt {
  char32_t cells[2][kVtRows][kVtCols];
  int screen;  // 0 normal, 1 alternate
  int row, col;
  bool wrapPending;
  int top, bottom;  // scrolling region, 0-based, inclusive
  bool lineDrawing;
  char32_t last;
  int savedRow, savedCol;
  int state;
  std::string params;
  char32_t utf8Value;
  int utf8Need;
};

void VtInit(Vt* vt);
void VtFeed(Vt* vt, const char* data, std::size_t size);
// True when some row holds text (ASCII, on one row).
bool VtContains(const Vt* vt, const char* text);
// A row (1-based) as UTF-8 text, trailing blanks removed.
std::string VtRow(const Vt* vt, int row);
