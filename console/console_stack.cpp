// Colour and cursor-shape stacks: screens and boxes give back what they found.
#include <cstdint>

#include "console/console.h"
#include "console/console_internal.h"
#include "platform/screen.h"

namespace {

// Twenty entries each, of which the last is never used.
constexpr int kStackSlots = 20;

// Entries in use, and so the index of the next free slot.
uint16_t colourDepth = 0;
int16_t savedText[kStackSlots];
int16_t savedBack[kStackSlots];

uint16_t cursorDepth = 0;
uint16_t savedShape[kStackSlots];

}  // namespace

// A pop ignores text and background. On a full or empty stack the colours stay as they are and
// only a diagnostic is made.
void ColorStack(int push, int text, int background) {
  if (push != 0) {
    if (colourDepth >= kConStackDepth) {
      ConsoleDiagnostic(__LINE__);
      return;
    }
    savedText[colourDepth] = int16_t(ScrGetTextColor());
    // Keeps the low 16 bits, read back as signed: 65535 is stored as -1, 7 stays 7. The new
    // background below is narrowed the same way.
    savedBack[colourDepth] = int16_t(ScrGetBackColor() & 0xFFFF);
    ++colourDepth;
    ScrSetTextColor(text);
    ScrSetBackColor(long(int16_t(background)));
    return;
  }
  if (colourDepth < 1) {
    ConsoleDiagnostic(__LINE__);
    return;
  }
  --colourDepth;
  ScrSetTextColor(savedText[colourDepth]);
  ScrSetBackColor(savedBack[colourDepth]);
}

// EditField pushes just before its key wait and pops right after, so its underline shows only
// while waiting.
void CursorStack(int push, uint16_t shape) {
  if (push != 0) {
    if (cursorDepth >= kConStackDepth) {
      ConsoleDiagnostic(__LINE__);
      return;
    }
    savedShape[cursorDepth] = ScrGetCursorShape();
    ++cursorDepth;
    ScrSetCursorShape(shape);
    return;
  }
  if (cursorDepth < 1) {
    ConsoleDiagnostic(__LINE__);
    return;
  }
  --cursorDepth;
  ScrSetCursorShape(savedShape[cursorDepth]);
}

int ColorStackDepth() { return colourDepth; }
int CursorStackDepth() { return cursorDepth; }

// The arrays need no clearing: a push writes a slot before a pop can read it.
void ConResetColourStacks() {
  colourDepth = 0;
  cursorDepth = 0;
}

void ConsoleResetForTest() {
  ConResetColourStacks();
  ConResetSavedScreens();
}
