// The headless screen back end the tests run on: the cell buffer without a
// device, keys from a queue, and what a test inspects on the screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ScreenBackend;
extern const ScreenBackend kHeadlessScreen;

// Keys are taken from this queue in order. Reading from an empty queue
// ends the process with exit code 99 and the message "headless: no key
// queued" on standard error, so that a test never hangs.
void KbdQueueKey(uint16_t word);
void KbdQueueText(const char* text);  // each character as its US-layout key
void KbdQueueClear();
std::size_t KbdQueued();

// The screen at its start-up state (blank, full window, wrap on, light
// grey on black, cursor underline, colour adapter), nothing sent to
// standard output and no bell.
void ScrReset();

// Inspection, in screen coordinates.
char ScrCharAt(int row, int col);
uint8_t ScrAttrAt(int row, int col);
std::string ScrRowText(int row);  // the 80 characters of a row
// Everything ScrStdout received since the last take; bells count as '\a'.
std::string ScrTakeStdout();
int ScrBellCount();
