// What the cell buffer needs from the terminal back end, and what the
// keyboard needs from it. Internal to the platform module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The cell buffer's state that the terminal renders.
const uint8_t* ScrCells();
// Absolute 1-based screen position of the cursor (where it is shown).
void ScrCursorScreenPos(int* row, int* col);

// Terminal back end (screen_terminal.cpp).
bool TermOpen(std::string* error);
void TermClose();
bool TermIsOpen();
void TermFlush();
void TermBell();
void TermSetCursorShape(uint16_t shape);
void TermSuspend();
void TermResume();
std::size_t TermBytesSent();
// The terminal's input descriptor, or -1 when it is not open.
int TermInputFd();
// Applies a pending size change. Returns true when the terminal is at
// least 80x25, so that keys may act on the screen.
bool TermCheckSize();
