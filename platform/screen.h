// Host text screen: an 80x25 cell buffer in place of the adapter's text
// memory, with text window, colours, wrapping and cursor shape.
//
// The cell buffer is the core; a back end (screen_backend.h) shows it: the
// terminal (terminfo) in what ships, a headless one in the tests. All
// positions are 1-based.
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

struct ScreenBackend;
// The terminal back end: opens the controlling terminal; fails with a
// message when that cannot be done (no terminal, TERM unset or without
// cursor addressing).
extern const ScreenBackend kTerminalScreen;

// --- Life cycle -----------------------------------------------------------
// Shows the screen through `backend` (the one open before is closed). False
// with a message in `error` when the back end cannot open; the screen is
// closed then.
bool ScrOpen(const ScreenBackend* backend, std::string* error);
// Gives the screen back (idempotent; safe to call from an exit path). Until
// the next ScrOpen nothing is shown and no key can be read.
void ScrClose();
// The back end in use (nullptr: closed), to open it again after a close.
const ScreenBackend* ScrBackend();
// Hands the terminal over to a child program (normal mode, screen kept)
// and takes it back afterwards with a full redraw.
void ScrSuspend();
void ScrResume();
// Job control (SIGTSTP, SIGCONT): gives the terminal back as the end does,
// the picture kept, and takes it again with a full redraw. While a child
// has the terminal, neither touches it.
void ScrStop();
void ScrContinue();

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

// --- Keys -------------------------------------------------------------------
// The back end's key wait and test (keyboard.h's KbdRead and KbdHit).
uint16_t ScrReadKey();
bool ScrKeyWaiting();

// Bytes the back ends sent so far, all together (output benchmarks).
std::size_t ScrBytesSent();
