// One-line text entry field editing the caller's buffer in place.
#include <cstring>

#include "console/console.h"
#include "console/console_internal.h"
#include "platform/keyboard.h"
#include "platform/screen.h"

namespace {

// Edits the caller's text key by key: EditField redraws the field, waits for one key, then either
// returns its scan code, if listed here, or changes the buffer and loops. Each change is in the
// buffer at once, so a caller that wants the old text back after Esc must keep its own copy. The
// buffer needs room for maxLen characters and the terminating zero.
const char kEndingKeys[] = {char(kScanF3),   char(kScanEsc),  char(kScanEnter),
                            char(kScanPgUp), char(kScanPgDn), 0};

bool IsEndingKey(uint8_t scan) {
  for (const char* p = kEndingKeys; *p != '\0'; ++p) {
    if (uint8_t(*p) == scan) return true;
  }
  return false;
}

bool IsAccepted(uint8_t ch) { return ch >= 0x21 && ch <= 0x7E; }

// Why a pasted text cannot be typed into the field; "" when it can.
std::string Refused(const std::string& text, int room) {
  for (char c : text) {
    if (IsAccepted(uint8_t(c))) continue;
    const char* what = c == ' '                 ? "a blank"
                       : uint8_t(c) >= 0x80     ? "a letter beyond ASCII"
                       : c == '\n' || c == '\r' ? "a line break"
                                                : "a control character";
    return std::string("The pasted text holds ") + what + ",\nwhich the field does not take.";
  }
  if (int(text.size()) > room) {
    return "The pasted text has " + std::to_string(text.size()) + " characters;\nthe field has room for " +
           std::to_string(room) + ".";
  }
  return "";
}

// The paste just read, taken whole into the field or refused whole.
void TakePaste(char* buffer, int* length, int maxLen, const EditPaste* paste) {
  std::string text(KbdPasteText(), KbdPasteLength());
  if (text.empty()) return;
  bool replace = false;
  std::string why;
  const bool converted = paste == nullptr || paste->convert == nullptr ||
                         paste->convert(paste->context, &text, maxLen, &replace, &why);
  if (converted) why = Refused(text, replace ? maxLen : maxLen - *length);
  if (!why.empty()) {
    Beep();
    OkBox(10, "", "%s", why.c_str());
    return;
  }
  if (replace) *length = 0;
  std::memcpy(buffer + *length, text.data(), text.size());
  *length += int(text.size());
  buffer[*length] = '\0';
}

}  // namespace

uint8_t EditField(int row, int col, char* buffer, int maxLen, const EditPaste* paste) {
  int length = int(std::strlen(buffer));
  FlushKeys();
  for (;;) {
    GotoRowCol(row, col);
    PrintSpaces(maxLen);
    GotoRowCol(row, col);
    // The text goes out as it is: it may hold a percent sign.
    if (buffer[0] != '\0') ScrOutText(buffer);
    if (length < maxLen) {
      ScrOutText(" ");
    } else {
      length = maxLen;
    }
    MoveRowCol(0, -1);

    CursorStack(1, kCursorUnderline);
    uint16_t word = ConReadKey();
    CursorStack(0, 0);

    if (word == 0) continue;
    uint8_t scan = KeyScan(word);
    uint8_t ch = KeyChar(word);
    if (IsEndingKey(scan)) return scan;
    if (word == kKeyPaste) {
      TakePaste(buffer, &length, maxLen, paste);
      continue;
    }

    if (IsAccepted(ch) && maxLen > 0) {
      if (length < maxLen) {
        buffer[length++] = char(ch);
      } else {
        buffer[length - 1] = char(ch);
      }
      buffer[length] = '\0';
    } else if (scan == kScanBackspace || scan == kScanLeft) {
      if (length > 0) {
        buffer[--length] = '\0';
      } else {
        Beep();
      }
    } else if (scan == kScanHome) {
      if (length > 0) {
        length = 0;
        buffer[0] = '\0';
      } else {
        Beep();
      }
    } else {
      Beep();
    }
  }
}
