// Helpers shared by the console's own files; not for other modules.
#pragma once

#include <cstdarg>
#include <cstdint>

// Formats into buf (kConFormatSize bytes). False when the text did not fit;
// buf then holds its first 999 characters.
__attribute__((format(printf, 2, 0))) bool ConFormat(char* buf, const char* fmt, va_list ap);
// Formats the arguments that follow fmt into buf (kConFormatSize bytes); a
// text that does not fit is reported with the caller's line.
#define CON_FORMAT_ARGS(buf, fmt)            \
  do {                                       \
    va_list ap_;                             \
    va_start(ap_, fmt);                      \
    bool fits_ = ConFormat(buf, fmt, ap_);   \
    va_end(ap_);                             \
    if (!fits_) ConsoleDiagnostic(__LINE__); \
  } while (0)

// Writing already formatted text: never used as a format.
void ConPutCentred(int row, const char* text);
void ConPutCentredOn(int row, int col, const char* text);
void ConPutWindow(int top, int left, int bottom, int right, const char* text);
void ConSetFullWindow();

// Every wait for a key goes through here, so that a test can look at the
// screen while the console waits.
uint16_t ConReadKey();

// Empty the colour and cursor-shape stacks, and the saved screens.
void ConResetColourStacks();
void ConResetSavedScreens();
