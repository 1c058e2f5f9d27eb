// The terminal back end's pieces inside the platform module: what the
// renderer needs from the cell buffer and what the keyboard needs from the
// terminal. Not for other modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The cell buffer's state that the terminal renders.
const uint8_t* ScrCells();
// Absolute 1-based screen position of the cursor (where it is shown).
void ScrCursorScreenPos(int* row, int* col);

// The terminal's input descriptor, or -1 when it is not open.
int TermInputFd();
// The terminal's suspend character (Ctrl-Z) when it is the controlling
// terminal and sends signals in its normal mode; else -1. In raw mode the
// character arrives as a key and stands for that signal.
int TermSuspendChar();
// Whether a key ends the run from the size message (keyboard.cpp): the
// message offers it then.
bool TermQuitOffered();
// Applies a pending size change. Returns true when the terminal is at
// least 80x25, so that keys may act on the screen.
bool TermCheckSize();

// Keys from the terminal (keyboard.cpp).
uint16_t TermReadKey();
bool TermKeyWaiting();
