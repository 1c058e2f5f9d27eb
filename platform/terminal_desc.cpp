// Built-in terminal descriptions, padding removal and the locale's codeset
// from its name.
#include "platform/terminal_desc.h"

#include <cctype>
#include <cstring>

namespace {

// %i raises both parameters by one, so callers count rows and columns from 0: row 0, column 4
// becomes "\x1b[1;5H".
constexpr const char* kCup = "\x1b[%i%p1%d;%p2%dH";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kRev = "\x1b[7m";
constexpr const char* kBel = "\x07";
constexpr const char* kCivis = "\x1b[?25l";
constexpr const char* kCnorm = "\x1b[?25h";
constexpr const char* kSetaf8 = "\x1b[3%p1%dm";
constexpr const char* kSetab8 = "\x1b[4%p1%dm";
// Colours 8 to 15 as the bright forms (90-97, 100-107), higher ones indexed.
constexpr const char* kSetaf256 = "\x1b[%?%p1%{8}%<%t3%p1%d%e%p1%{16}%<%t9%p1%{8}%-%d%e38;5;%p1%d%;m";
// Three ranges by the value of %p1: colour 3 gives "\x1b[43m", 12 gives 12 - 8 = 4 and so
// "\x1b[104m", and 200 gives "\x1b[48;5;200m".
constexpr const char* kSetab256 = "\x1b[%?%p1%{8}%<%t4%p1%d%e%p1%{16}%<%t10%p1%{8}%-%d%e48;5;%p1%d%;m";

// The families' own strings; colours are filled in by name.
constexpr TermDescription kXterm = {
    kCup,   "\x1b[H\x1b[2J",      "\x1b(B\x1b[m", kBold, kRev, kSetaf8, kSetab8,
    kCivis, "\x1b[?12l\x1b[?25h", kBel,           true,  true, 8,       24,
    80};
constexpr TermDescription kScreen = {kCup,   "\x1b[H\x1b[J",      "\x1b[m\x0f", kBold, kRev, kSetaf8, kSetab8,
                                     kCivis, "\x1b[34h\x1b[?25h", kBel,         true,  true, 8,       24,
                                     80};
constexpr TermDescription kRxvt = {kCup,   "\x1b[H\x1b[2J", "\x1b[m\x0f", kBold, kRev, kSetaf8, kSetab8,
                                   kCivis, kCnorm,          kBel,         true,  true, 8,       24,
                                   80};
constexpr TermDescription kLinux = {kCup,
                                    "\x1b[H\x1b[J",
                                    "\x1b[m\x0f",
                                    kBold,
                                    kRev,
                                    kSetaf8,
                                    kSetab8,
                                    "\x1b[?25l\x1b[?1c",
                                    "\x1b[?25h\x1b[?0c",
                                    kBel,
                                    true,
                                    true,
                                    8,
                                    25,
                                    80};
// The null setaf also keeps TermBuiltinDescription from adding indexed colours, so a name such as
// "vt100-256color" stays at 0 colours.
constexpr TermDescription kVt100 = {kCup,    "\x1b[H\x1b[J", "\x1b[m", kBold, kRev, nullptr, nullptr, nullptr,
                                    nullptr, kBel,           true,     true,  0,    24,      80};
constexpr TermDescription kVt220 = {kCup,   "\x1b[H\x1b[J", "\x1b[m\x1b(B", kBold, kRev, nullptr, nullptr,
                                    kCivis, kCnorm,         kBel,           true,  true, 0,       24,
                                    80};
// No delayed wrap: the last cell of the screen would scroll it.
constexpr TermDescription kAnsi = {kCup,    "\x1b[H\x1b[J", "\x1b[0;10m", kBold, kRev,  kSetaf8, kSetab8,
                                   nullptr, nullptr,        kBel,         true,  false, 8,       24,
                                   80};

struct Family {
  const char* name;  // the type itself, or its prefix before '-' or '.'
  const TermDescription* description;
  bool manyColours;  // more than eight colours even without a suffix saying so
  bool anySuffix;    // a prefix of any name: "xterm" serves "xtermc" too
};

// Searched from the top, and the first match wins. "screen.xterm-256color" therefore gets the
// screen strings, and "xterm-kitty" has to meet the kitty row before the xterm row, which takes
// any suffix.
constexpr Family kFamilies[] = {
    {"screen", &kScreen, false, true},
    {"tmux", &kScreen, false, true},
    {"rxvt", &kRxvt, false, true},
    {"linux", &kLinux, false, false},
    {"vt100", &kVt100, false, false},
    {"vt102", &kVt100, false, false},
    {"vt220", &kVt220, false, false},
    {"ansi", &kAnsi, false, false},
    // Terminals that describe themselves as compatible with xterm.
    {"alacritty", &kXterm, true, false},
    {"kitty", &kXterm, true, false},
    {"foot", &kXterm, true, false},
    {"wezterm", &kXterm, true, false},
    {"contour", &kXterm, true, false},
    {"ghostty", &kXterm, true, false},
    {"konsole", &kXterm, false, false},
    {"gnome", &kXterm, false, false},
    {"vte", &kXterm, false, false},
    {"putty", &kXterm, false, false},
    {"st", &kXterm, false, false},
    {"terminator", &kXterm, false, false},
    {"terminology", &kXterm, false, false},
    {"mintty", &kXterm, false, false},
    {"termite", &kXterm, false, false},
    // After the compatible ones, which some name "xterm-" + their own.
    {"xterm", &kXterm, false, true},
};

// "screen" serves "screen", "screen-256color" and "screen.xterm-256color".
bool NamedAs(const char* term, const char* family, bool anySuffix) {
  // Once the first n characters agree, term[n] is at worst the terminating zero, so reading it is
  // within the string. Without anySuffix, "st" takes "st-256color" but not "sterm".
  const std::size_t n = std::strlen(family);
  return std::strncmp(term, family, n) == 0 &&
         (anySuffix || term[n] == '\0' || term[n] == '-' || term[n] == '.');
}

// Some of the compatible ones also go by "xterm-kitty", "xterm-ghostty".
bool InFamily(const char* term, const Family& f) {
  // The second form skips the six characters of "xterm-" and matches the rest strictly.
  // "xterm-256color" leaves "256color", which names no family, so it falls through to the xterm
  // row.
  return NamedAs(term, f.name, f.anySuffix) ||
         (f.description == &kXterm && std::strncmp(term, "xterm-", 6) == 0 &&
          NamedAs(term + 6, f.name, false));
}

bool NamesManyColours(const char* term) {
  return std::strstr(term, "256color") != nullptr || std::strstr(term, "16color") != nullptr ||
         std::strstr(term, "direct") != nullptr || std::strstr(term, "truecolor") != nullptr;
}

// Length of a delay in terminfo's padding notation at s ("$<" digits [. digits] [*] [/]
// ">"), or 0 when s does not start one.
std::size_t PaddingLength(const char* s) {
  if (s[0] != '$' || s[1] != '<') return 0;
  std::size_t i = 2;
  std::size_t digits = 0;
  while (std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  // Digits on both sides of the point count together: "$<.5>" is a delay, "$<.>" is not.
  if (s[i] == '.') {
    ++i;
    while (std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return 0;
  while (s[i] == '*' || s[i] == '/') ++i;
  // The length includes the closing '>', so "$<5>" gives 4. Without that '>' the result is 0 and
  // the caller keeps the characters as text.
  return s[i] == '>' ? i + 1 : 0;
}

}  // namespace

// On false, *out is left as it was. On true its pointers refer to string literals, so the copy
// stays valid for the whole run and nothing is to be freed.
bool TermBuiltinDescription(const char* term, TermDescription* out) {
  if (term == nullptr) return false;
  for (const Family& f : kFamilies) {
    if (!InFamily(term, f)) continue;
    *out = *f.description;
    // A name with "16color" gets the 256-colour strings as well, since they send colours 8 to 15
    // as the bright codes.
    if (out->setaf != nullptr && (f.manyColours || NamesManyColours(term))) TermIndexedColours(out);
    return true;
  }
  return false;
}

void TermIndexedColours(TermDescription* d) {
  d->setaf = kSetaf256;
  d->setab = kSetab256;
  d->colours = 256;
}

int TermSizeFromEnvironment(const char* value, int fallback) {
  if (value == nullptr) return fallback;
  int n = 0;
  const char* p = value;
  // The bound on n stops the loop before n can overflow. "123456" stops at n = 12345 with '6'
  // unread, so the fallback is returned; "10000" is read to its end and fails the range check. An
  // empty value leaves p at its start and also falls back.
  for (; *p >= '0' && *p <= '9' && n < 10000; ++p) n = n * 10 + (*p - '0');
  return p != value && *p == '\0' && n >= 1 && n <= 9999 ? n : fallback;
}

bool TermTakesWindowOps(const char* term) {
  if (term == nullptr) return false;
  for (const Family& f : kFamilies) {
    // The first matching family decides, as in TermBuiltinDescription, so both agree on a name.
    // The comparison is of addresses: rows count as compatible by pointing at kXterm itself.
    if (InFamily(term, f)) return f.description == &kXterm;
  }
  return false;
}

namespace {

// tmux shares the screen description, so TermTakesWindowOps is false for it and it needs its own
// test. That test is strict: "tmux-256color" passes, "tmuxc" does not, and screen gets no paste
// strings.
bool MarksPastes(const char* term) {
  return TermTakesWindowOps(term) || (term != nullptr && NamedAs(term, "tmux", false));
}

}  // namespace

// Mode 2004 is set with a final 'h' and reset with 'l'. Both functions ask MarksPastes, so for a
// given name they return either two strings or two nulls.
const char* TermBuiltinPasteOn(const char* term) { return MarksPastes(term) ? "\x1b[?2004h" : nullptr; }

const char* TermBuiltinPasteOff(const char* term) { return MarksPastes(term) ? "\x1b[?2004l" : nullptr; }

void TermAppendUnpadded(std::string* out, const char* cap) {
  if (cap == nullptr) return;
  for (const char* p = cap; *p != '\0';) {
    // In "\x1b[?5h$<100/>\x1b[?5l" the delay measures 7 and is skipped whole, leaving the two
    // sequences joined. Where the length is 0, a single character is copied, so each pass moves
    // forward.
    const std::size_t pad = PaddingLength(p);
    if (pad != 0) {
      p += pad;
    } else {
      out->push_back(*p++);
    }
  }
}

bool LocaleNamesUtf8(const char* lcAll, const char* lcCtype, const char* lang) {
  const char* name = nullptr;
  for (const char* candidate : {lcAll, lcCtype, lang}) {
    // The first non-empty value settles it even when it names no codeset: with lcAll "C" and lang
    // "en_US.UTF-8" the answer is false.
    if (candidate != nullptr && candidate[0] != '\0') {
      name = candidate;
      break;
    }
  }
  if (name == nullptr) return false;
  const char* dot = std::strchr(name, '.');
  if (dot == nullptr) return false;
  std::string codeset;
  // Stops at '@' so that a modifier is left out: "de_DE.UTF-8@euro" yields "utf8". Dropping '-'
  // and '_' and lowering the case makes "UTF-8", "utf8" and "UTF_8" compare equal.
  for (const char* p = dot + 1; *p != '\0' && *p != '@'; ++p) {
    if (*p == '-' || *p == '_') continue;
    // tolower is defined only for unsigned char values and EOF, so a char that may be negative is
    // converted first.
    codeset.push_back(char(std::tolower(static_cast<unsigned char>(*p))));
  }
  return codeset == "utf8";
}
