// What the terminal back end needs to know about a terminal: its control
// strings and a few flags, read from its terminfo entry or, when the host
// has no entry for it, from a small built-in table of the common families.
// Pure: no I/O; the tests call it on its own.
#pragma once

#include <string>

// Control strings, in terminfo's notation (parameters as %p1...);
// null where the terminal has none.
struct TermDescription {
  const char* cup;
  const char* clear;
  const char* sgr0;
  const char* bold;
  const char* rev;
  const char* setaf;
  const char* setab;
  const char* civis;
  const char* cnorm;
  const char* bel;
  bool am;      // writing the last column wraps
  bool xenl;    // ... only when the next character comes
  int colours;  // 0 or less: none
  int rows;     // the size the description gives, 0 when unknown
  int cols;
};

// The built-in description that serves a terminal type of a known family:
// every name that starts with xterm, screen, tmux or rxvt; linux, vt100,
// vt102, vt220 and ansi, alone or with a "-" or "." suffix; the terminals
// that call themselves compatible with xterm (alacritty, kitty, foot,
// konsole, gnome, putty, wezterm...). False for any other name, "dumb"
// among them.
bool TermBuiltinDescription(const char* term, TermDescription* out);

// Whether the terminal type names xterm or one that calls itself compatible
// with it: a terminal that reads window operations (the resize request) as
// such. Every other type may show their bytes as text.
bool TermTakesWindowOps(const char* term);

// Sets colours by index, the sixteen as the ANSI and bright codes (30-37,
// 90-97, 40-47): in place of a direct-colour entry's setaf and setab,
// which read every colour from 8 on as an RGB value (bright green would be
// a blue near black).
void TermIndexedColours(TermDescription* d);

// A size from the environment (LINES, COLUMNS): its value when it is a
// whole number from 1 to 9999, else `fallback`.
int TermSizeFromEnvironment(const char* value, int fallback);

// The strings that ask a terminal of a built-in family to mark pastes
// (bracketed paste) and to stop: the xterm-compatible ones and tmux know
// them; null for every other name, whose terminal may show them as text.
const char* TermBuiltinPasteOn(const char* term);
const char* TermBuiltinPasteOff(const char* term);

// Appends a control string without its padding: the "$<5>", "$<2*>" or
// "$<20/>" delays are for real serial lines and must never reach the
// screen as text. A "$<" that is not a delay is kept as it is.
void TermAppendUnpadded(std::string* out, const char* cap);

// Whether the locale that the environment names speaks UTF-8, decided from
// the strings alone: the first set of LC_ALL, LC_CTYPE and LANG (null or
// empty counts as unset), by its codeset ("en_US.UTF-8", "C.utf8").
// For a host that has no locale files to load.
bool LocaleNamesUtf8(const char* lcAll, const char* lcCtype, const char* lang);
