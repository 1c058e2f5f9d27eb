// Host text screen: an 80x25 cell buffer in place of the adapter's text
// memory, with text window, colours, wrapping and cursor shape.
//
// Two back ends share these operations: the terminal (ncursesw) and the
// headless one used by tests. All positions are 1-based.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int kScreenRows = 25;
constexpr int kScreenCols = 80;
constexpr std::size_t kScreenBytes = kScreenRows * kScreenCols * 2;  // 4000

constexpr uint16_t kCursorHidden = 0x2000;
constexpr uint16_t kCursorUnderline = 0x0707;

constexpr uint16_t kAdapterMono = 0x03B4;
constexpr uint16_t kAdapterColour = 0x03D4;

enum class ScreenBackend { Headless, Terminal };

// --- Life cycle -----------------------------------------------------------
// Opens the back end. Terminal: opens the controlling terminal, returns
// false with a message in `error` when that cannot be done (no terminal,
// TERM unset or without cursor addressing). Headless never fails.
bool ScrOpen(ScreenBackend backend, std::string* error);
// Restores the terminal (idempotent; safe to call from an exit path).
void ScrClose();
ScreenBackend ScrBackend();
// Hands the terminal over to a child program (normal mode, screen kept)
// and takes it back afterwards with a full redraw.
void ScrSuspend();
void ScrResume();

// --- Screen memory --------------------------------------------------------
// The 4000 bytes, character then attribute per cell, row by row.
// Attribute = background << 4 | text colour.
uint8_t* ScrMemory();
// What ScreenInit reads in place of the BIOS data-area word at 0040:0063.
uint16_t ScrAdapterWord();
// Sets the word ScrAdapterWord gives (headless tests of a monochrome
// adapter; the terminal back end sets it from the terminal's colours).
void ScrSetAdapterWord(uint16_t word);

// --- Text operations ------------------------------------------------------
// Writes at the position in the window. After the window's last column the
// wrap to the next row happens when the next character comes, so writing
// the bottom-right cell does not scroll.
void ScrOutText(const char* text);
void ScrSetPos(int row, int col);  // relative to the window, clamped to it
int ScrGetRow();                   // relative to the window
int ScrGetCol();
void ScrSetTextColor(int colour);  // 0..15
int ScrGetTextColor();
void ScrSetBackColor(long colour);  // 0..7
long ScrGetBackColor();
void ScrSetWindow(int top, int left, int bottom, int right);  // screen coordinates
void ScrClearScreen();                                        // whole screen, current background
void ScrClearWindow();                                        // current window, current background
bool ScrSetWrap(bool on);                                     // returns the previous setting
uint16_t ScrSetCursorShape(uint16_t shape);                   // returns the previous shape
uint16_t ScrGetCursorShape();

// What DOS programs send to standard output (the bell, diagnostics): kept
// visible without corrupting the picture. Written into the screen at the
// cursor, ignoring the text window; character 7 rings the bell.
void ScrStdout(const char* text);

// --- Output pacing --------------------------------------------------------
// Sends what changed to the terminal. Called before every blocking wait.
void ScrFlush();
// Sends what changed at most every few tens of milliseconds (long work).
void ScrFlushPaced();

// --- Headless inspection (tests) ------------------------------------------
char ScrCharAt(int row, int col);  // screen coordinates
uint8_t ScrAttrAt(int row, int col);
std::string ScrRowText(int row);  // the 80 characters of a row
// Everything ScrStdout received since the last take; bells count as '\a'.
std::string ScrTakeStdout();
int ScrBellCount();
// Restores the start-up state (blank screen, full window, wrap on,
// light grey on black, cursor underline). Headless only.
void ScrReset();

// Bytes written to the terminal so far (for the output benchmarks).
std::size_t ScrBytesSent();
