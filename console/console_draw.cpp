// Drawing layer: screen memory, frames, separators and formatted text.
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "console/console_internal.h"
#include "platform/keyboard.h"
#include "platform/screen.h"

namespace {

// Null until ScreenInit has run; ScreenMemory uses that to initialise on first use. The segment
// starts as the colour one and is settled by ScreenInit too.
uint8_t* screenMemory = nullptr;
uint16_t screenSegment = 0xB800;

constexpr uint16_t kMonoSegment = 0xB000;
constexpr uint16_t kColourSegment = 0xB800;

// The pieces are strings, not characters, because they go straight to ScrOutText.
struct FrameSet {
  const char* topLeft;
  const char* horizontal;
  const char* topRight;
  const char* vertical;
  const char* bottomRight;
  const char* bottomLeft;
};

constexpr FrameSet kSingleFrame = {"\xDA", "\xC4", "\xBF", "\xB3", "\xD9", "\xC0"};
constexpr FrameSet kDoubleFrame = {"\xC9", "\xCD", "\xBB", "\xBA", "\xBC", "\xC8"};

struct SeparatorSet {
  const char* leftEnd;
  const char* line;
  const char* rightEnd;
};

// Indexed by [frame style - 1][line style - 1].
constexpr SeparatorSet kSeparators[2][2] = {
    {{"\xC3", "\xC4", "\xB4"}, {"\xC6", "\xCD", "\xB5"}},
    {{"\xC7", "\xC4", "\xB6"}, {"\xCC", "\xCD", "\xB9"}},
};

int Clamp(int value, int low, int high) {
  if (value < low) return low;
  if (value > high) return high;
  return value;
}

void PutAt(int row, int col, const char* text) {
  ScrSetPos(row, col);
  ScrOutText(text);
}

// A zero or negative count writes nothing, so callers can pass width - 2 without checking for
// narrow shapes.
void PutRun(const char* ch, int count) {
  for (int i = 0; i < count; ++i) ScrOutText(ch);
}

// Moves to a start column and writes; an empty text only moves.
void PutFrom(int row, int col, const char* text) {
  ScrSetPos(row, col);
  if (text[0] != '\0') ScrOutText(text);
}

}  // namespace

void ScreenInit() {
  screenSegment = ScrAdapterWord() == kAdapterMono ? kMonoSegment : kColourSegment;
  screenMemory = ScrMemory();
}

uint8_t* ScreenMemory() {
  if (screenMemory == nullptr) ScreenInit();
  return screenMemory;
}

uint16_t ScreenSegment() { return screenSegment; }

void ConsoleDiagnostic(int line) {
  char message[128];
  std::snprintf(message, sizeof message, "%s\nF=%s, l=%d.", "Text too long.", "console", line);
  ScrStdout(message);
  ConReadKey();
}

// Formats into a buffer that must hold kConFormatSize bytes. The result is false when the text was
// cut: vsnprintf returns the full length needed, so 999 characters fit and 1000 do not. A
// formatting error leaves an empty text and counts as success.
bool ConFormat(char* buf, const char* fmt, va_list ap) {
  int n = std::vsnprintf(buf, kConFormatSize, fmt, ap);
  if (n < 0) {
    buf[0] = '\0';
    return true;
  }
  return n < kConFormatSize;
}

void ConSetFullWindow() { ScrSetWindow(1, 1, kScreenRows, kScreenCols); }

void ConPutCentred(int row, const char* text) {
  int length = int(std::strlen(text));
  // Half of the free columns go before the text: a length of 10 gives (80 - 10) / 2, so it starts
  // at column 35.
  PutFrom(row, (kScreenCols - length) / 2, text);
}

void ConPutCentredOn(int row, int col, const char* text) {
  int length = int(std::strlen(text));
  // The half length rounds down: 5 characters centred on column 40 fill columns 38 to 42.
  PutFrom(row, col - length / 2, text);
}

void ConPutWindow(int top, int left, int bottom, int right, const char* text) {
  ScrSetWindow(top, left, bottom, right);
  ScrClearWindow();
  // Wrapping is switched on just for this text, and the previous setting is put back afterwards.
  bool wrap = ScrSetWrap(true);
  ScrOutText(text);
  ScrSetWrap(wrap);
  // Later calls give positions for the whole screen, so the window must not stay narrowed.
  ConSetFullWindow();
}

void SetColors(int text, int background) {
  ScrSetTextColor(text);
  ScrSetBackColor(background);
}

void DrawFrame(int style, int top, int left, int height, int width) {
  // Rows and columns start at 1: an edge before them would be drawn on
  // them, and the frame would no longer close.
  top = Clamp(top, 1, kScreenRows);
  // The limit depends on the corrected top, so the order matters. With top 20 and height 10, at
  // most 26 - 20 = 6 rows remain and the frame ends on row 25. The width is limited by the
  // corrected left in the same way.
  height = Clamp(height, 0, kScreenRows + 1 - top);
  left = Clamp(left, 1, kScreenCols);
  width = Clamp(width, 0, kScreenCols + 1 - left);
  // Style 2 is double; any other value draws a single frame.
  const FrameSet& set = style == 2 ? kDoubleFrame : kSingleFrame;
  int bottom = top + height - 1;
  int right = left + width - 1;

  PutAt(top, left, set.topLeft);
  PutRun(set.horizontal, width - 2);
  // Written without a new position: the corner follows directly where the horizontal run left the
  // cursor.
  ScrOutText(set.topRight);

  PutAt(bottom, left, set.bottomLeft);
  PutRun(set.horizontal, width - 2);
  ScrOutText(set.bottomRight);

  // The corners are already drawn, so the sides cover just the rows between them. A frame of two
  // rows or fewer has none.
  for (int row = top + 1; row <= bottom - 1; ++row) PutAt(row, right, set.vertical);
  for (int row = top + 1; row <= bottom - 1; ++row) PutAt(row, left, set.vertical);
}

void DrawSeparator(int frameStyle, int lineStyle, int row, int left, int width) {
  // Only 1 and 2 are meaningful; anything else is drawn as single.
  const SeparatorSet& set = kSeparators[frameStyle == 2 ? 1 : 0][lineStyle == 2 ? 1 : 0];
  // The ends are junction pieces chosen by both styles, so the line joins the frame's sides. The
  // width includes both ends and should equal the frame's.
  PutAt(row, left, set.leftEnd);
  PutRun(set.line, width - 2);
  ScrOutText(set.rightEnd);
}

void DrawHLine(int style, int row, int col, int length) {
  ScrSetPos(row, col);
  PutRun(style == 2 ? kDoubleFrame.horizontal : kSingleFrame.horizontal, length);
}

void PrintSpaces(int count) { PutRun(" ", count); }

void Print(const char* fmt, ...) {
  char buf[kConFormatSize];
  CON_FORMAT_ARGS(buf, fmt);
  if (buf[0] != '\0') ScrOutText(buf);
}

void PrintAt(int row, int col, const char* fmt, ...) {
  char buf[kConFormatSize];
  CON_FORMAT_ARGS(buf, fmt);
  PutFrom(row, col, buf);
}

void PrintRightAt(int row, int col, const char* fmt, ...) {
  char buf[kConFormatSize];
  CON_FORMAT_ARGS(buf, fmt);
  // The column is the one just after the text: "abc" at column 20 starts at 17 and ends at 19.
  PutFrom(row, col - int(std::strlen(buf)), buf);
}

void PrintCentredOn(int row, int col, const char* fmt, ...) {
  char buf[kConFormatSize];
  CON_FORMAT_ARGS(buf, fmt);
  ConPutCentredOn(row, col, buf);
}

void PrintCentred(int row, const char* fmt, ...) {
  char buf[kConFormatSize];
  CON_FORMAT_ARGS(buf, fmt);
  ConPutCentred(row, buf);
}

void PrintWindow(int top, int left, int bottom, int right, const char* fmt, ...) {
  char buf[kConFormatSize];
  CON_FORMAT_ARGS(buf, fmt);
  ConPutWindow(top, left, bottom, right, buf);
}

void ClearRegion(int top, int left, int bottom, int right) {
  // Clearing works on the current window, so the region becomes the window for a moment and the
  // full screen is set again afterwards.
  ScrSetWindow(top, left, bottom, right);
  ScrClearWindow();
  ConSetFullWindow();
}

void ClearScreen() { ScrClearScreen(); }

void GotoRowCol(int row, int col) { ScrSetPos(row, col); }

// Offsets are relative to the current position, and negative ones move up or left.
void MoveRowCol(int rowOffset, int colOffset) { ScrSetPos(ScrGetRow() + rowOffset, ScrGetCol() + colOffset); }
