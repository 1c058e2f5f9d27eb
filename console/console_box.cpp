// Message boxes and button boxes, centred on the screen.
#include <cstring>
#include <string>

#include "console/console.h"
#include "console/console_internal.h"
#include "platform/screen.h"

namespace {

constexpr int kMaxBoxLines = 23;
constexpr int kBoxTop = 10;
// The widest box whose frame stays on the screen: columns 1 to 79, its text
// area columns 4 to 76. A wider line wraps inside that area.
constexpr int kMaxBoxWidth = kScreenCols - 8;

const char* const kYesNoLabels[] = {"Yes", "No"};
const char* const kOkLabels[] = {"Ok"};

int CaptionRows(const char* caption) { return caption[0] != '\0' ? 2 : 0; }

int ClampInt(int value, int low, int high) {
  if (value < low) return low;
  if (value > high) return high;
  return value;
}

// Rows a text takes in an area `cols` wide, each line wrapping at its edge.
int TextRows(const char* text, int cols) {
  int rows = 0;
  int length = 0;
  for (const char* p = text;; ++p) {
    if (*p != '\n' && *p != '\0') {
      ++length;
      continue;
    }
    rows += length <= cols ? 1 : (length + cols - 1) / cols;
    length = 0;
    if (*p == '\0') return rows;
  }
}

// The start of the text that fills at most `rows` rows of `cols` columns:
// written into such a window it never scrolls, so a text too long for its
// box loses its end, never its start.
std::string FittingStart(const char* text, int cols, int rows) {
  if (cols < 1 || rows < 1) return "";
  int row = 1;
  int col = 0;
  const char* p = text;
  for (; *p != '\0'; ++p) {
    if (*p == '\n') {
      if (row == rows) break;
      ++row;
      col = 0;
      continue;
    }
    if (col == cols) {
      if (row == rows) break;
      ++row;
      col = 0;
    }
    ++col;
  }
  return std::string(text, std::size_t(p - text));
}

// A box that would reach below the screen moves up, as far as row 1; one
// that is still too high there keeps the lines that fit. `otherRows` are
// the box's rows besides its text lines.
void FitOnScreen(int* top, int* lines, int otherRows) {
  if (*top + otherRows + *lines - 1 <= kScreenRows) return;
  *top = kScreenRows - otherRows - *lines + 1;
  if (*top < 1) {
    *top = 1;
    *lines = kScreenRows - otherRows;
  }
}

// The fixed button sets all start with the first button selected.
int FixedButtonBox(int top, const char* caption, const char* text, const char* const* labels, int count) {
  int lines = 0;
  int width = 0;
  int left = 0;
  int right = 0;
  MeasureBox(caption, text, &lines, &width, &left, &right);
  int selected = 0;
  return ButtonBox(top, lines, left, right, labels, count, &selected, caption, text);
}

}  // namespace

int CountLines(const char* text) {
  int lines = 1;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') ++lines;
  }
  return lines;
}

int LongestLine(const char* text) {
  int longest = 0;
  int current = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') {
      current = 0;
    } else if (++current > longest) {
      longest = current;
    }
  }
  return longest;
}

void MeasureBox(const char* caption, const char* text, int* lines, int* width, int* left, int* right) {
  *width = LongestLine(text);
  int captionWidth = LongestLine(caption);
  if (captionWidth >= *width) *width = captionWidth;
  // A line wider than the screen allows wraps in the widest box, and the
  // box counts the rows it takes. Lines that fit take one row each.
  if (*width > kMaxBoxWidth) *width = kMaxBoxWidth;
  *lines = TextRows(text, *width + 1);
  if (*lines > kMaxBoxLines) *lines = kMaxBoxLines;
  *left = ClampInt((kScreenCols - *width) / 2 - 3, 0, kScreenCols);
  *right = ClampInt((*width + kScreenCols) / 2 + 3, 0, kScreenCols - 1);
}

void MessageBox(int style, int top, const char* caption, const char* fmt, ...) {
  char text[kConFormatSize];
  CON_FORMAT_ARGS(text, fmt);

  int lines = 0;
  int width = 0;
  int left = 0;
  int right = 0;
  MeasureBox(caption, text, &lines, &width, &left, &right);
  int captionRows = CaptionRows(caption);
  FitOnScreen(&top, &lines, captionRows + 2);
  int bottom = top + captionRows + lines + 1;

  ClearRegion(top, left, bottom, right);
  DrawFrame(style, top, left, bottom - top + 1, right - left + 1);
  if (captionRows != 0) {
    DrawSeparator(style, style, top + 2, left, right - left + 1);
    ConPutCentred(top + 1, caption);
  }
  ConPutWindow(top + captionRows + 1, left + 3, bottom - 1, right - 3,
               FittingStart(text, right - left - 5, lines).c_str());
}

int ButtonBox(int top, int lines, int left, int right, const char* const* labels, int count, int* selected,
              const char* caption, const char* text) {
  int captionRows = CaptionRows(caption);
  FitOnScreen(&top, &lines, captionRows + 4);
  int bottom = top + captionRows + lines + 3;

  ScreenSave();
  CursorStack(1, kCursorHidden);

  ClearRegion(top, left, bottom, right);
  DrawFrame(2, top, left, bottom - top + 1, right - left + 1);
  if (captionRows != 0) {
    DrawSeparator(2, 2, top + 2, left, right - left + 1);
    ConPutCentred(top + 1, caption);
  }
  // The row above the buttons stays blank.
  ScrSetWindow(top + captionRows + 1, left + 3, bottom - 2, right - 3);
  ScrOutText(FittingStart(text, right - left - 5, lines < 1 ? 1 : lines).c_str());
  ConSetFullWindow();

  int confirmed = ButtonBar(bottom - 1, left, right, selected, labels, count);
  int result = confirmed == 1 && *selected == 0 ? 1 : 0;

  ScreenRestore();
  CursorStack(0, 0);
  return result;
}

int YesNoBox(int top, const char* caption, const char* fmt, ...) {
  char text[kConFormatSize];
  CON_FORMAT_ARGS(text, fmt);
  return FixedButtonBox(top, caption, text, kYesNoLabels, 2);
}

int OkBox(int top, const char* caption, const char* fmt, ...) {
  char text[kConFormatSize];
  CON_FORMAT_ARGS(text, fmt);
  return FixedButtonBox(top, caption, text, kOkLabels, 1);
}

int AlertBox(const char* caption, const char* fmt, ...) {
  char text[kConFormatSize];
  CON_FORMAT_ARGS(text, fmt);
  return FixedButtonBox(kBoxTop, caption, text, kOkLabels, 1);
}
