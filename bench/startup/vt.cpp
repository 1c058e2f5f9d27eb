/*
 * Interprets a terminal byte stream and keeps the resulting characters in a grid of cells. VtFeed
 * runs a state machine over the bytes: plain text goes through Put, control bytes through Control,
 * and escape sequences through Escape and Csi. The state, collected parameters and partial UTF-8
 * character live in Vt, so a sequence may be split between two calls. VtInit has to run before the
 * first feed. VtContains and VtRow read whichever of the two screens is active.
 */
#include "bench/startup/vt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// What the next byte belongs to. kStringEscape means an ESC arrived inside a string and may be the
// first half of its two-byte terminator.
enum { kGround, kEscape, kCsi, kString, kStringEscape, kCharset };

// Points at the first row of the active screen, so Grid(vt)[row][col] is a cell. The pointer does
// not follow a later screen switch.
char32_t (*Grid(Vt* vt))[kVtCols] { return vt->cells[vt->screen]; }

// The end column is exclusive and both ends are cut to the row, so callers may pass a range that
// runs past the edge. The row itself must already be valid.
void ClearCells(Vt* vt, int row, int from, int to) {
  for (int c = std::max(0, from); c < std::min(kVtCols, to); ++c) Grid(vt)[row][c] = U' ';
}

void ClearRows(Vt* vt, int from, int to) {
  for (int r = std::max(0, from); r < std::min(kVtRows, to); ++r) ClearCells(vt, r, 0, kVtCols);
}

// Moves rows [first, last] up by n (n < 0: down), blanking what comes in.
void ScrollRows(Vt* vt, int first, int last, int n) {
  if (first > last) return;
  auto* g = Grid(vt);
  int height = last - first + 1;
  // A shift by the full height or more leaves no old row, and the copy loops below would have
  // nothing to move.
  if (n >= height || -n >= height) {
    ClearRows(vt, first, last + 1);
    return;
  }
  if (n > 0) {
    // Copying from the top down reads each source row before it is overwritten. For rows 0 to 4
    // and n = 2, rows 2 to 4 move to 0 to 2, and rows 3 and 4 are blanked.
    for (int r = first; r <= last - n; ++r) std::memcpy(g[r], g[r + n], sizeof g[r]);
    ClearRows(vt, last - n + 1, last + 1);
  } else if (n < 0) {
    // Here n is negative, so r + n lies above r and the copy must start at the bottom. For rows 2
    // to 5 and n = -1, rows 4, 3 and 2 move to 5, 4 and 3, and row 2 is blanked.
    for (int r = last; r >= first - n; --r) std::memcpy(g[r], g[r + n], sizeof g[r]);
    ClearRows(vt, first, first - n);
  }
}

void LineFeed(Vt* vt) {
  // Scrolling happens just on the bottom margin. A cursor below the region moves down to the last
  // row and then stays there.
  if (vt->row == vt->bottom)
    ScrollRows(vt, vt->top, vt->bottom, 1);
  else if (vt->row < kVtRows - 1)
    ++vt->row;
}

void ReverseLineFeed(Vt* vt) {
  if (vt->row == vt->top)
    ScrollRows(vt, vt->top, vt->bottom, -1);
  else if (vt->row > 0)
    --vt->row;
}

void Put(Vt* vt, char32_t ch) {
  // All line-drawing characters become one horizontal line, so the letters that encode them are
  // not found as text on the screen.
  if (vt->lineDrawing && ch >= 0x5F && ch <= 0x7E) ch = U'\u2500';
  // The wrap is put off until another character arrives. After 80 characters the cursor still sits
  // in the last column, so a following CR LF moves down one row, not two.
  if (vt->wrapPending) {
    vt->col = 0;
    LineFeed(vt);
    vt->wrapPending = false;
  }
  Grid(vt)[vt->row][vt->col] = ch;
  vt->last = ch;
  if (vt->col == kVtCols - 1)
    vt->wrapPending = true;
  else
    ++vt->col;
}

// Brings the cursor back onto the screen after a move. The move also cancels a pending wrap, or
// the next character would land at the start of the following row.
void Clamp(Vt* vt) {
  vt->row = std::clamp(vt->row, 0, kVtRows - 1);
  vt->col = std::clamp(vt->col, 0, kVtCols - 1);
  vt->wrapPending = false;
}

void Control(Vt* vt, unsigned char b) {
  switch (b) {
    case '\b':
      if (vt->col > 0) --vt->col;
      vt->wrapPending = false;
      break;
    case '\t':
      // Tab stops are every 8 columns: column 5 goes to 8, 8 goes to 16, and 78 would give 80 and
      // stops at 79.
      vt->col = std::min(kVtCols - 1, (vt->col / 8 + 1) * 8);
      break;
    case '\n':
    case '\v':
    case '\f':
      LineFeed(vt);
      vt->wrapPending = false;
      break;
    case '\r':
      vt->col = 0;
      vt->wrapPending = false;
      break;
    default:
      break;  // bell, shifts and the rest draw nothing
  }
}

void SwitchScreen(Vt* vt, bool alternate) {
  // A repeated request for the screen already shown does nothing, so it cannot overwrite the saved
  // cursor or blank the alternate screen again. The normal screen's cells are left alone and
  // reappear on return. The saved position shares its fields with ESC 7 and ESC 8.
  if (alternate && vt->screen == 0) {
    vt->savedRow = vt->row;
    vt->savedCol = vt->col;
    vt->screen = 1;
    ClearRows(vt, 0, kVtRows);
  } else if (!alternate && vt->screen == 1) {
    vt->screen = 0;
    vt->row = vt->savedRow;
    vt->col = vt->savedCol;
    Clamp(vt);
  }
}

// Carries out one complete control sequence. The parameter text is split at semicolons into
// numbers, and an omitted number becomes 0: "5;" gives 5 and 0, while an empty text gives no
// arguments.
void Csi(Vt* vt, char final) {
  char prefix = 0;
  const char* p = vt->params.c_str();
  if (*p == '?' || *p == '>' || *p == '=' || *p == '<') prefix = *p++;
  std::vector<int> args;
  if (*p) {
    int value = 0;
    for (; *p; ++p) {
      if (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
      } else if (*p == ';') {
        args.push_back(value);
        value = 0;
      }  // intermediates carry nothing we draw
    }
    args.push_back(value);
  }
  // A missing or zero argument takes the fallback, so a cursor move without a count moves by one.
  auto arg = [&](std::size_t i, int fallback) { return i < args.size() && args[i] > 0 ? args[i] : fallback; };
  if (prefix == '?') {
    if (final == 'h' || final == 'l')
      for (int mode : args)
        if (mode == 1049 || mode == 1047 || mode == 47) SwitchScreen(vt, final == 'h');
    return;
  }
  // Other private sequences share final letters with the ordinary ones below and must not be run
  // as those.
  if (prefix) return;
  int n = arg(0, 1);
  switch (final) {
    case 'H':
    case 'f':
      // Parameters count from 1 and the model from 0: "5;10" puts the cursor at row 4, column 9.
      vt->row = arg(0, 1) - 1;
      vt->col = arg(1, 1) - 1;
      Clamp(vt);
      break;
    case 'A':
      vt->row -= n;
      Clamp(vt);
      break;
    case 'B':
      vt->row += n;
      Clamp(vt);
      break;
    case 'C':
      vt->col += n;
      Clamp(vt);
      break;
    case 'D':
      vt->col -= n;
      Clamp(vt);
      break;
    case 'E':
      vt->row += n;
      vt->col = 0;
      Clamp(vt);
      break;
    case 'F':
      vt->row -= n;
      vt->col = 0;
      Clamp(vt);
      break;
    case 'G':
    case '`':
      vt->col = n - 1;
      Clamp(vt);
      break;
    case 'd':
      vt->row = n - 1;
      Clamp(vt);
      break;
    case 'J': {
      // Read directly because 0 is a mode of its own here: erase from the cursor to the end. Mode
      // 1 erases from the start through the cursor cell.
      int mode = args.empty() ? 0 : args[0];
      if (mode == 0) {
        ClearCells(vt, vt->row, vt->col, kVtCols);
        ClearRows(vt, vt->row + 1, kVtRows);
      } else if (mode == 1) {
        ClearRows(vt, 0, vt->row);
        ClearCells(vt, vt->row, 0, vt->col + 1);
      } else {
        ClearRows(vt, 0, kVtRows);
      }
      break;
    }
    case 'K': {
      int mode = args.empty() ? 0 : args[0];
      if (mode == 0)
        ClearCells(vt, vt->row, vt->col, kVtCols);
      else if (mode == 1)
        ClearCells(vt, vt->row, 0, vt->col + 1);
      else
        ClearCells(vt, vt->row, 0, kVtCols);
      break;
    }
    case 'X':
      ClearCells(vt, vt->row, vt->col, vt->col + n);
      break;
    case '@': {
      auto* line = Grid(vt)[vt->row];
      // Works from the right so that line[c - n] still holds its old character. With the cursor at
      // 10 and n = 2, cell 12 takes cell 10, and cells 10 and 11 become blank.
      for (int c = kVtCols - 1; c >= vt->col; --c) line[c] = c - n >= vt->col ? line[c - n] : U' ';
      break;
    }
    case 'P': {
      auto* line = Grid(vt)[vt->row];
      // The mirror case runs from the left, pulling characters towards the cursor and blanking the
      // last n cells.
      for (int c = vt->col; c < kVtCols; ++c) line[c] = c + n < kVtCols ? line[c + n] : U' ';
      break;
    }
    case 'L':
      // Inserting lines pushes down the rows from the cursor to the bottom margin. Outside the
      // scrolling region the sequence has no effect.
      if (vt->row >= vt->top && vt->row <= vt->bottom) ScrollRows(vt, vt->row, vt->bottom, -n);
      break;
    case 'M':
      if (vt->row >= vt->top && vt->row <= vt->bottom) ScrollRows(vt, vt->row, vt->bottom, n);
      break;
    case 'S':
      ScrollRows(vt, vt->top, vt->bottom, n);
      break;
    case 'T':
      ScrollRows(vt, vt->top, vt->bottom, -n);
      break;
    case 'r':
      vt->top = arg(0, 1) - 1;
      vt->bottom = arg(1, kVtRows) - 1;
      // A region needs at least two rows within the screen; anything else selects the full screen.
      // This keeps both margins valid as row indexes for ScrollRows.
      if (vt->top < 0 || vt->bottom >= kVtRows || vt->top >= vt->bottom) {
        vt->top = 0;
        vt->bottom = kVtRows - 1;
      }
      vt->row = 0;
      vt->col = 0;
      vt->wrapPending = false;
      break;
    case 'b':
      // The repeat stops after one screenful, 25 * 80 = 2000 characters, however large the count.
      for (int i = 0; i < n && i < kVtRows * kVtCols; ++i) Put(vt, vt->last);
      break;
    default:
      break;  // colours, modes, reports: nothing to draw
  }
}

void Escape(Vt* vt, unsigned char b) {
  // Most escapes end with this byte, so ground is the default and the cases that need more input
  // override it.
  vt->state = kGround;
  switch (b) {
    case '[':
      vt->state = kCsi;
      vt->params.clear();
      break;
    case ']':
    case 'P':
    case '_':
    case '^':
      vt->state = kString;
      break;
    case '(':
    case ')':
    case '*':
    case '+':
      vt->state = kCharset;
      // The designator is kept because the character set arrives in the next byte, where VtFeed
      // needs to know which slot was meant.
      vt->params.assign(1, char(b));
      break;
    case 'M':
      ReverseLineFeed(vt);
      break;
    case 'D':
      LineFeed(vt);
      break;
    case 'E':
      vt->col = 0;
      LineFeed(vt);
      break;
    case '7':
      vt->savedRow = vt->row;
      vt->savedCol = vt->col;
      break;
    case '8':
      vt->row = vt->savedRow;
      vt->col = vt->savedCol;
      Clamp(vt);
      break;
    case 'c':
      VtInit(vt);
      break;
    default:
      break;
  }
}

}  // namespace

void VtInit(Vt* vt) {
  for (auto& screen : vt->cells)
    for (auto& line : screen)
      for (auto& cell : line) cell = U' ';
  vt->screen = 0;
  vt->row = vt->col = 0;
  vt->wrapPending = false;
  vt->top = 0;
  vt->bottom = kVtRows - 1;
  vt->lineDrawing = false;
  vt->last = U' ';
  vt->savedRow = vt->savedCol = 0;
  vt->state = kGround;
  vt->params.clear();
  vt->utf8Value = 0;
  vt->utf8Need = 0;
}

void VtFeed(Vt* vt, const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    switch (vt->state) {
      case kEscape:
        Escape(vt, b);
        continue;
      case kCsi:
        if (b >= 0x40 && b <= 0x7E) {
          // Back to ground first, so the state is settled before the sequence is carried out.
          vt->state = kGround;
          Csi(vt, char(b));
        } else if (b == 0x1B) {
          vt->state = kEscape;
        } else if (b >= 0x20) {
          vt->params.push_back(char(b));
        } else {
          // A control byte inside a sequence acts at once, and the sequence continues after it.
          Control(vt, b);
        }
        continue;
      case kString:
        // String contents are dropped. BEL ends the string, as does ESC followed by a backslash.
        if (b == 0x07) vt->state = kGround;
        if (b == 0x1B) vt->state = kStringEscape;
        continue;
      case kStringEscape:
        vt->state = b == '\\' ? kGround : kString;
        continue;
      case kCharset:
        // Just the "(" slot affects drawing; any set other than "0" switches line drawing off.
        if (vt->params == "(") vt->lineDrawing = b == '0';
        vt->state = kGround;
        continue;
      default:
        break;
    }
    if (vt->utf8Need > 0) {
      if ((b & 0xC0) == 0x80) {
        vt->utf8Value = vt->utf8Value << 6 | (b & 0x3F);
        if (--vt->utf8Need == 0) Put(vt, vt->utf8Value);
        continue;
      }
      // The character was cut short. It shows as a replacement character, and the current byte is
      // then handled on its own below.
      vt->utf8Need = 0;
      Put(vt, U'\uFFFD');
    }
    if (b == 0x1B) {
      vt->state = kEscape;
    } else if (b < 0x20) {
      Control(vt, b);
    } else if (b < 0x7F) {
      Put(vt, b);
    } else if (b >= 0xC0 && b < 0xF8) {
      // The lead byte gives the number of continuation bytes and the top bits. For E2 94 80, need
      // is 2 and the mask 0x0F leaves 2; the next bytes make it 0x94 and then 0x2500.
      vt->utf8Need = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
      vt->utf8Value = b & (0x3F >> vt->utf8Need);
    }
  }
}

bool VtContains(const Vt* vt, const char* text) {
  std::size_t length = std::strlen(text);
  // Empty text counts as present, and text longer than a row cannot match. Past this check, c +
  // length stays within the row.
  if (length == 0 || length > std::size_t(kVtCols)) return length == 0;
  const auto* g = vt->cells[vt->screen];
  for (int r = 0; r < kVtRows; ++r)
    for (std::size_t c = 0; c + length <= std::size_t(kVtCols); ++c) {
      std::size_t k = 0;
      while (k < length && g[r][c + k] == char32_t(static_cast<unsigned char>(text[k]))) ++k;
      if (k == length) return true;
    }
  return false;
}

std::string VtRow(const Vt* vt, int row) {
  std::string out;
  if (row < 1 || row > kVtRows) return out;
  for (char32_t ch : vt->cells[vt->screen][row - 1]) {
    if (ch < 0x80) {
      out.push_back(char(ch));
    } else if (ch < 0x800) {
      out.push_back(char(0xC0 | ch >> 6));
      out.push_back(char(0x80 | (ch & 0x3F)));
    } else if (ch < 0x10000) {
      out.push_back(char(0xE0 | ch >> 12));
      out.push_back(char(0x80 | (ch >> 6 & 0x3F)));
      out.push_back(char(0x80 | (ch & 0x3F)));
    } else {
      out.push_back(char(0xF0 | ch >> 18));
      out.push_back(char(0x80 | (ch >> 12 & 0x3F)));
      out.push_back(char(0x80 | (ch >> 6 & 0x3F)));
      out.push_back(char(0x80 | (ch & 0x3F)));
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}
