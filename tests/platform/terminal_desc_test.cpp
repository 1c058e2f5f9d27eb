// Built-in terminal descriptions, padding removal and the locale's codeset
// from its name, as tables.
#include "platform/terminal_desc.h"

#include <curses.h>
#include <gtest/gtest.h>
#include <term.h>

#include <string>

namespace {

// Fills the control string's parameters as the terminal back end does.
std::string Expand(const char* cap, int a, int b = 0) {
  std::string out;
  // tiparm returns a buffer that the curses library reuses, so the text is copied into out before
  // another call can overwrite it. A string that reads one parameter, such as setaf, leaves b
  // unused.
  TermAppendUnpadded(&out, tiparm(cap, a, b));
  return out;
}

// A name need not be listed exactly to be served: screen2, xtermc, tmuxy-256color and foot-extra
// count as their families, and in these rows the ending -256color raises an 8-colour family to
// 256.
TEST(TermBuiltin, CommonFamiliesAreServed) {
  struct Case {
    const char* term;
    int colours;
    bool cursorHiding;
    // The terminal wraps as soon as its last column is written, so filling the bottom right cell
    // scrolls the picture.
    bool lastCellScrolls;
  };
  const Case cases[] = {
      {"xterm", 8, true, false},
      {"xterm-256color", 256, true, false},
      {"xterm-kitty", 256, true, false},
      {"xterm-direct", 256, true, false},
      {"xterm-vt220", 8, true, false},
      {"xtermc", 8, true, false},
      {"screen2", 8, true, false},
      {"tmuxy-256color", 256, true, false},
      {"rxvt-unicode", 8, true, false},
      {"screen", 8, true, false},
      {"screen-256color", 256, true, false},
      {"screen.xterm-256color", 256, true, false},
      {"tmux-256color", 256, true, false},
      {"rxvt-unicode-256color", 256, true, false},
      {"linux", 8, true, false},
      {"vt100", 0, false, false},
      {"vt102", 0, false, false},
      {"vt220", 0, true, false},
      {"ansi", 8, false, true},
      {"alacritty", 256, true, false},
      {"kitty", 256, true, false},
      {"foot", 256, true, false},
      {"foot-extra", 256, true, false},
      {"wezterm", 256, true, false},
      {"konsole", 8, true, false},
      {"konsole-256color", 256, true, false},
      {"gnome-256color", 256, true, false},
      {"putty", 8, true, false},
      {"st-256color", 256, true, false},
  };
  for (const Case& c : cases) {
    // Zeroed for each row, so that a string left from the row before cannot satisfy a check.
    TermDescription d = {};
    ASSERT_TRUE(TermBuiltinDescription(c.term, &d)) << c.term;
    EXPECT_EQ(d.colours, c.colours) << c.term;
    // The strings and the count must agree: the rows with 0 colours (vt100, vt102, vt220) want
    // both pointers null, the others want both set.
    EXPECT_EQ(d.setaf != nullptr, c.colours > 0) << c.term;
    EXPECT_EQ(d.setab != nullptr, c.colours > 0) << c.term;
    EXPECT_EQ(d.civis != nullptr && d.cnorm != nullptr, c.cursorHiding) << c.term;
    // am alone wraps at once; with xenl the wrap waits for the next character, so the last cell
    // can be written without scrolling.
    EXPECT_EQ(d.am && !d.xenl, c.lastCellScrolls) << c.term;
    ASSERT_NE(d.clear, nullptr) << c.term;
    ASSERT_NE(d.sgr0, nullptr) << c.term;
    // cup is given row and column from 0 while the sequence counts from 1: 24, 79 must come out as
    // 25;80, the last cell of an 80x25 screen.
    EXPECT_EQ(Expand(d.cup, 0, 0), "\x1b[1;1H") << c.term;
    EXPECT_EQ(Expand(d.cup, 24, 79), "\x1b[25;80H") << c.term;
  }
}

// The near misses matter most: vt1000, vt100x and linuxish begin with a served name, and tm is
// only the start of one, yet each must be refused.
TEST(TermBuiltin, OtherNamesAreNotGuessed) {
  for (const char* term :
       {"dumb", "", "vt52", "vt1000", "vt100x", "linuxish", "hp2621", "emacs", "unknown", "tm"}) {
    TermDescription d = {};
    EXPECT_FALSE(TermBuiltinDescription(term, &d)) << term;
  }
  TermDescription d = {};
  EXPECT_FALSE(TermBuiltinDescription(nullptr, &d));
}

// The resize request goes only to types that read window operations; a
// multiplexer or an old terminal would ignore it at best.
TEST(TermBuiltin, WindowOperationsOnlyForTheXtermFamily) {
  struct Case {
    const char* term;
    bool takes;
  };
  // The start of the name decides, not a part further in: screen.xterm contains xterm but is a
  // multiplexer's type, so it gets no request.
  const Case cases[] = {
      {"xterm", true},          {"xterm-256color", true}, {"xterm-kitty", true},
      {"gnome-256color", true}, {"konsole", true},        {"putty", true},
      {"vte-256color", true},   {"screen", false},        {"screen.xterm", false},
      {"tmux-256color", false}, {"rxvt-unicode", false},  {"linux", false},
      {"vt100", false},         {"vt220", false},         {"ansi", false},
      {"dumb", false},          {"no-such-term", false},  {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TermTakesWindowOps(c.term), c.takes) << c.term;
  EXPECT_FALSE(TermTakesWindowOps(nullptr));
}

TEST(TermBuiltin, ColoursExpandToWhatTheTerminalsRead) {
  struct Case {
    const char* term;
    int colour;
    const char* fg;
    const char* bg;
  };
  // Colours 0 to 7 are sent as 30+n and 40+n, 8 to 15 as 90+(n-8) and 100+(n-8): 12 gives 94 and
  // 104. The rows for 8-colour types stay below 8.
  const Case cases[] = {
      {"xterm", 4, "\x1b[34m", "\x1b[44m"},
      {"xterm-256color", 4, "\x1b[34m", "\x1b[44m"},
      {"xterm-256color", 12, "\x1b[94m", "\x1b[104m"},
      {"tmux-256color", 15, "\x1b[97m", "\x1b[107m"},
      {"linux", 7, "\x1b[37m", "\x1b[47m"},
  };
  for (const Case& c : cases) {
    TermDescription d = {};
    ASSERT_TRUE(TermBuiltinDescription(c.term, &d)) << c.term;
    EXPECT_EQ(Expand(d.setaf, c.colour), c.fg) << c.term << " " << c.colour;
    EXPECT_EQ(Expand(d.setab, c.colour), c.bg) << c.term << " " << c.colour;
  }
}

// A direct-colour entry's setaf gives way to the indexed one: the bright
// colours by their codes, never as an RGB value.
TEST(TermBuiltin, IndexedColoursReplaceDirectOnes) {
  TermDescription d = {};
  // Below 8 this sends 3n; from 8 up it splits the number into red n/65536, green n/256 and blue
  // n, the last two masked to 255. So 10 becomes 0:0:10, almost black instead of light green.
  d.setaf = "\x1b[%?%p1%{8}%<%t3%p1%d%e38:2::%p1%{65536}%/%d:%p1%{256}%/%{255}%&%d:%p1%{255}%&%d%;m";
  d.setab = "\x1b[%?%p1%{8}%<%t4%p1%d%e48:2::%p1%{65536}%/%d:%p1%{256}%/%{255}%&%d:%p1%{255}%&%d%;m";
  d.colours = 0x1000000;
  EXPECT_EQ(Expand(d.setaf, 10), "\x1b[38:2::0:0:10m");  // what the entry makes of light green
  TermIndexedColours(&d);
  EXPECT_EQ(Expand(d.setaf, 10), "\x1b[92m");
  EXPECT_EQ(Expand(d.setaf, 3), "\x1b[33m");
  EXPECT_EQ(Expand(d.setab, 4), "\x1b[44m");
  // Only a lower bound: indexes up to 15 must be usable, and the exact count is left open.
  EXPECT_GE(d.colours, 16);
}

TEST(TermSize, LinesAndColumnsFromTheEnvironment) {
  const struct {
    const char* value;
    int taken;
  } cases[] = {{nullptr, 25}, {"", 25},   {"30", 30},  {"9999", 9999}, {"0", 25},
               {"10000", 25}, {"-5", 25}, {"24x", 25}, {" 24", 25},    {"99999999999999999999", 25}};
  // The second argument is the fallback. The whole text must be digits giving 1 to 9999: a leading
  // blank, a trailing letter, a sign or a number too long for an int yields 25.
  for (const auto& c : cases)
    EXPECT_EQ(TermSizeFromEnvironment(c.value, 25), c.taken) << (c.value ? c.value : "unset");
}

TEST(TermPadding, DelaysAreRemovedAndOtherTextKept) {
  struct Case {
    const char* cap;
    const char* sent;
  };
  // A delay is $<, a number that may have a fraction or begin with the point, then optional * and
  // /, then >. Without a number or the closing > the characters are ordinary text and stay.
  const Case cases[] = {
      {"\x1b[H\x1b[J$<50>", "\x1b[H\x1b[J"},
      {"\x1b[m\x0f$<2>", "\x1b[m\x0f"},
      {"\x1b[1;1H$<5>", "\x1b[1;1H"},
      {"$<2*>\x1b[7m", "\x1b[7m"},
      {"\x1b[K$<3/>", "\x1b[K"},
      {"\x1b[A$<1.5*/>x", "\x1b[Ax"},
      {"$<.5>", ""},
      {"a$<2>b$<10>c", "abc"},
      {"$<>", "$<>"},
      {"$<x>", "$<x>"},
      {"$<5", "$<5"},
      {"$5>", "$5>"},
      {"$", "$"},
      {"100$", "100$"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Starts non-empty to show that the function appends and keeps what the string already held.
    std::string out = "[";
    TermAppendUnpadded(&out, c.cap);
    EXPECT_EQ(out, std::string("[") + c.sent) << c.cap;
  }
  std::string out = "kept";
  TermAppendUnpadded(&out, nullptr);
  EXPECT_EQ(out, "kept");
}

TEST(LocaleNames, Utf8IsTakenFromTheFirstNameSet) {
  struct Case {
    const char* lcAll;
    const char* lcCtype;
    const char* lang;
    bool utf8;
  };
  // The first name that is neither null nor empty decides alone, so C in LC_ALL beats a UTF-8
  // LANG. The codeset stands after the dot and before any @, and case, hyphen and underscore do
  // not matter: Utf_8 and utf8 match, while a bare UTF-8 has no dot and does not.
  const Case cases[] = {
      {nullptr, nullptr, "C.UTF-8", true},     {nullptr, nullptr, "en_US.UTF-8", true},
      {nullptr, nullptr, "de_DE.utf8", true},  {nullptr, nullptr, "sr_RS.UTF-8@latin", true},
      {nullptr, nullptr, "en_US.Utf_8", true}, {nullptr, nullptr, "en_US.ISO-8859-1", false},
      {nullptr, nullptr, "en_US", false},      {nullptr, nullptr, "C", false},
      {nullptr, nullptr, "POSIX", false},      {nullptr, nullptr, "UTF-8", false},
      {nullptr, nullptr, "de_DE@euro", false}, {nullptr, nullptr, "en_US.UTF-16", false},
      {nullptr, nullptr, nullptr, false},      {"", "", "", false},
      {"C", nullptr, "en_US.UTF-8", false},    {"C.UTF-8", nullptr, "C", true},
      {"", "en_GB.UTF-8", "C", true},          {nullptr, "C", "en_US.UTF-8", false},
      {"", "", "ja_JP.UTF-8", true},
  };
  for (const Case& c : cases) {
    // Streaming a null char pointer is undefined, so an unset name is printed as a dash.
    EXPECT_EQ(LocaleNamesUtf8(c.lcAll, c.lcCtype, c.lang), c.utf8)
        << (c.lcAll ? c.lcAll : "-") << " " << (c.lcCtype ? c.lcCtype : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

}  // namespace
