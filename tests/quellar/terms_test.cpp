// The terms pages and the terms pager.
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "console/console.h"
#include "platform/screen.h"
#include "quellar/quellar.h"
#include "tests/quellar/flow_fixture.h"
#include "tests/support/headless.h"

namespace flow {
namespace {

// Checks the text of the terms pages and the pager that shows them. TermsPage takes a page from
// the publisher's area if the flag is set and the page ends inside the area, and otherwise gives
// the built-in one. The pager cases feed keys to ShowTerms and record a state at each wait, before
// the key acts, so a script has to hold exactly the keys the pager takes. Lines splits a page for
// the layout test and adds the empty last line that getline drops after a closing line break.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  if (!text.empty() && text.back() == '\n') lines.push_back("");
  return lines;
}

TEST(TermsPages, BuiltInPagesKeepTheLayout) {
  for (int page = 1; page <= 4; ++page) {
    SCOPED_TRACE(page);
    std::vector<std::string> lines = Lines(TermsPage(page));
    ASSERT_EQ(lines.size(), std::size_t(kTermsPageLines));
    EXPECT_EQ(lines.front(), "");
    EXPECT_EQ(lines.back(), std::string(56, ' ') + "Page " + std::to_string(page) + "/4");
    int textLines = 0;
    for (const std::string& line : lines) {
      EXPECT_LE(line.size(), std::size_t(kTermsLineWidth)) << line;
      // Counts the filled lines except the page label. The label is told by its address, which
      // works only because line is a reference into the vector.
      if (!line.empty() && &line != &lines.back()) ++textLines;
    }
    EXPECT_LE(textLines, page < 4 ? kTermsTextLines : kTermsLastPageLines);
    if (page == 4) {
      // The middle stays empty for the confirmation box.
      for (int i = 3; i < kTermsPageLines - 1; ++i) EXPECT_EQ(lines[std::size_t(i)], "") << i;
    }
  }
}

// Writes publisher pages into the area and puts the area back afterwards.
class TermsAreaTest : public ::testing::Test {
 protected:
  // The area belongs to the whole program, so pages left in it would show up in later tests. The
  // copy covers the magic and the flag too.
  void SetUp() override { std::memcpy(saved_, TermsArea, sizeof saved_); }
  void TearDown() override { std::memcpy(TermsArea, saved_, sizeof saved_); }
  // Lays the area out as the magic, one flag byte and then the pages, each closed by a NUL. The
  // rest is zeroed first so that no earlier page remains. Nothing here checks the total length, so
  // the pages have to fit the area.
  void Fill(const std::vector<std::string>& pages, char flag) {
    std::memset(TermsArea + sizeof(kTermsMagic), 0, kTermsAreaSize - sizeof(kTermsMagic));
    TermsArea[sizeof(kTermsMagic)] = flag;
    std::size_t at = sizeof(kTermsMagic) + 1;
    for (const std::string& page : pages) {
      // The extra byte is the terminator, which also marks where the next page starts: "one" takes
      // 4 bytes, so "two" begins 4 bytes further on.
      std::memcpy(TermsArea + at, page.c_str(), page.size() + 1);
      at += page.size() + 1;
    }
  }
  char saved_[kTermsAreaSize];
};

TEST_F(TermsAreaTest, AreaStartsWithTheMagicAndNoPages) {
  EXPECT_EQ(std::memcmp(TermsArea, kTermsMagic, sizeof kTermsMagic), 0);
  EXPECT_EQ(TermsArea[sizeof kTermsMagic], 0);
}

TEST_F(TermsAreaTest, PublisherPagesReplaceTheBuiltInOnes) {
  Fill({"one", "two", "three", "four"}, 1);
  EXPECT_STREQ(TermsPage(1), "one");
  EXPECT_STREQ(TermsPage(2), "two");
  EXPECT_STREQ(TermsPage(3), "three");
  EXPECT_STREQ(TermsPage(4), "four");
}

TEST_F(TermsAreaTest, PagesWithoutTheFlagAreNotShown) {
  std::string builtIn = TermsPage(2);
  // These are the same pages as in the test before with only the flag changed, so the flag alone
  // decides.
  Fill({"one", "two", "three", "four"}, 0);
  EXPECT_EQ(TermsPage(2), builtIn);
}

TEST_F(TermsAreaTest, UnterminatedAreaFallsBackToTheBuiltInPages) {
  std::string builtIn = TermsPage(4);
  Fill({"one", "two", "three"}, 1);
  // The fourth page runs to the end of the area without a terminator.
  std::size_t at = sizeof(kTermsMagic) + 1 + 4 + 4 + 6;
  // Behind the flag, "one" and "two" take 4 bytes each and "three" takes 6, so page 4 starts 14
  // bytes after the flag. Filling from there overwrites every NUL up to the end of the area.
  std::memset(TermsArea + at, 'x', kTermsAreaSize - at);
  EXPECT_EQ(TermsPage(4), builtIn);
  // The fallback goes page by page: a bad fourth page does not take the good first one away.
  EXPECT_STREQ(TermsPage(1), "one");
}

// The page shown (its label on row 21), the confirmation field on the last
// page, and X while the exit question is up.
std::string PagerState() {
  // The question is looked for before the label, so the state is X whatever page stands behind the
  // box.
  if (ScreenText().find("Do you want to exit now?") != std::string::npos) return "X";
  std::string label = ScrRowText(21);
  std::size_t at = label.find("Page ");
  if (at == std::string::npos) return "?";
  // "Page " has five characters, and one digit is enough for pages 1 to 4.
  std::string page = label.substr(at + 5, 1);
  if (page != "4") return page;
  // The six cells between the brackets, which stand at indexes 35 and 42.
  std::string field = ScrRowText(19).substr(36, 6);
  // Cuts the blanks after the typed letters. For an empty field the search gives npos, and npos +
  // 1 wraps to 0, so the whole string goes and the state is "4[]".
  field.erase(field.find_last_not_of(' ') + 1);
  return "4[" + field + "]";
}

struct PagerCase {
  const char* name;
  Keys keys;
  const char* trace;  // states at the waits, runs collapsed
  // How many beeps the keys should cause, counted from the start of the case.
  int bells;
};

// GoogleTest finds this by argument lookup and prints the name of a failing case instead of its
// bytes.
void PrintTo(const PagerCase& c, std::ostream* os) { *os << c.name; }

const Keys kToLast = Repeat(kPgDn, 3);

class TermsPager : public FlowTest, public ::testing::WithParamInterface<PagerCase> {};

TEST_P(TermsPager, PagesAndAccepts) {
  const PagerCase& c = GetParam();
  LoadPackage({{"DISK1.EXE", ""}});
  StartScript(c.keys, PagerState);
  // The counter is not reset here, so the case is judged by the difference.
  int bellsBefore = ScrBellCount();
  int result = 0;
  try {
    // ShowTerms returns once the word is accepted. If it asks for a key after the script has run
    // out, ScriptEnd is thrown, so a wrong case fails instead of waiting forever.
    result = ShowTerms();
  } catch (const ScriptEnd&) {
    FAIL() << "the pager wanted more keys; trace " << CollapsedTrace();
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(ScriptLeft(), 0u) << "accepted too early; trace " << CollapsedTrace();
  // An ignored or refused key leaves the state as it was, and equal neighbours are merged. The
  // trace therefore does not show a beep, and the bell count has to be checked as well.
  EXPECT_EQ(CollapsedTrace(), c.trace);
  EXPECT_EQ(ScrBellCount() - bellsBefore, c.bells);
  EXPECT_EQ(ColorStackDepth(), 0);
}

// Ten states for ten keys: three that turn the page, six letters and the final Enter, which is
// taken while the full word stands in the field.
const char* const kWordTrace = "1 2 3 4[] 4[P] 4[PH] 4[PHX] 4[PHXW] 4[PHXWW] 4[PHXWWG]";

// Each case ends with the right word and Enter, because the test expects acceptance. In the traces
// Home empties the field, so a wrong word can be typed anew, whereas a refused Enter leaves the
// letters in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, TermsPager,
    ::testing::Values(
        PagerCase{"PgDnToTheLastPage", kToLast + Text("PHXWWG") + Keys{kEnter}, kWordTrace, 0},
        PagerCase{"EnterPagesForward", Repeat(kEnter, 3) + Text("PHXWWG") + Keys{kEnter}, kWordTrace, 0},
        PagerCase{"LowerCaseWord", kToLast + Text("phxwwg") + Keys{kEnter},
                  "1 2 3 4[] 4[p] 4[ph] 4[phx] 4[phxw] 4[phxww] 4[phxwwg]", 0},
        PagerCase{"MixedCaseWord", kToLast + Text("PhXwWg") + Keys{kEnter},
                  "1 2 3 4[] 4[P] 4[Ph] 4[PhX] 4[PhXw] 4[PhXwW] 4[PhXwWg]", 0},
        PagerCase{"PgUpOnTheFirstPageBeeps", Keys{kPgUp} + kToLast + Text("PHXWWG") + Keys{kEnter},
                  kWordTrace, 1},
        PagerCase{"PgDnOnTheLastPageBeeps", Repeat(kPgDn, 4) + Text("PHXWWG") + Keys{kEnter}, kWordTrace, 1},
        PagerCase{"PgUpGoesBack", Keys{kPgDn, kPgDn, kPgUp, kPgDn, kPgDn} + Text("PHXWWG") + Keys{kEnter},
                  "1 2 3 2 3 4[] 4[P] 4[PH] 4[PHX] 4[PHXW] 4[PHXWW] 4[PHXWWG]", 0},
        PagerCase{"EscOnTheFirstPagesIsIgnored",
                  Keys{kEsc, kPgDn, kEsc, kF1, kPgDn, kPgDn} + Text("PHXWWG") + Keys{kEnter}, kWordTrace, 0},
        // A wrong word beeps and stays with the text kept: the rest typed
        // after it completes the word.
        PagerCase{"ShortWordBeepsAndKeepsTheText",
                  kToLast + Text("PHX") + Keys{kEnter} + Text("WWG") + Keys{kEnter},
                  "1 2 3 4[] 4[P] 4[PH] 4[PHX] 4[PHXW] 4[PHXWW] 4[PHXWWG]", 1},
        PagerCase{
            "WrongWordBeeps", kToLast + Text("PHXWWX") + Keys{kEnter, kHome} + Text("PHXWWG") + Keys{kEnter},
            "1 2 3 4[] 4[P] 4[PH] 4[PHX] 4[PHXW] 4[PHXWW] 4[PHXWWX] 4[] 4[P] 4[PH] 4[PHX] 4[PHXW] 4[PHXWW] "
            "4[PHXWWG]",
            1},
        // Leaving the last page with PgUp empties the word.
        PagerCase{
            "PgUpEmptiesTheWord",
            kToLast + Text("PHX") + Keys{kPgUp, kPgDn} + Text("WWG") + Keys{kEnter, kHome} + Text("PHXWWG") +
                Keys{kEnter},
            "1 2 3 4[] 4[P] 4[PH] 4[PHX] 3 4[] 4[W] 4[WW] 4[WWG] 4[] 4[P] 4[PH] 4[PHX] 4[PHXW] 4[PHXWW] "
            "4[PHXWWG]",
            1},
        PagerCase{"EscOnTheLastPageKeepsTheWord",
                  kToLast + Text("PHX") + Keys{kEsc} + Text("WWG") + Keys{kEnter}, kWordTrace, 0},
        // F3 asks; declining (Esc, or No) shows the same page with the word.
        PagerCase{"DeclinedExitOnTheLastPage",
                  kToLast + Text("PHX") + Keys{kF3, kEsc} + Text("WWG") + Keys{kEnter},
                  "1 2 3 4[] 4[P] 4[PH] 4[PHX] X 4[PHX] 4[PHXW] 4[PHXWW] 4[PHXWWG]", 0},
        PagerCase{"DeclinedExitOnAnEarlyPage",
                  Keys{kPgDn, kF3} + Text("n") + Keys{kEnter, kPgDn, kPgDn} + Text("PHXWWG") + Keys{kEnter},
                  "1 2 X 2 3 4[] 4[P] 4[PH] 4[PHX] 4[PHXW] 4[PHXWW] 4[PHXWWG]", 0}),
    [](const ::testing::TestParamInfo<PagerCase>& info) { return std::string(info.param.name); });

TEST_F(FlowTest, TermsScreenFrame) {
  LoadPackage({{"DISK1.EXE", ""}});
  StartScript(kToLast + Text("PHXWWG") + Keys{kEnter});
  ASSERT_EQ(ShowTerms(), 1);
  // The screen at the first wait, before any key has acted, and so page 1. Entry 3 is the screen
  // after three PgDn, the last page with its field still empty.
  const std::string& first = Trace().front();
  EXPECT_NE(first.find("Sample Suite - LICENSE AGREEMENT"), std::string::npos);
  EXPECT_NE(first.find("You MUST view and PHXWWG the entire agreement."), std::string::npos);
  EXPECT_NE(first.find("ENTER: Continue"), std::string::npos);
  EXPECT_NE(first.find("PgUp/PgDn: Read the license"), std::string::npos);
  // The last page with its confirmation box and field.
  EXPECT_NE(Trace()[3].find("type 'PHXWWG' below and press ENTER."), std::string::npos);
  EXPECT_EQ(ScrRowText(19).substr(35, 8), "[PHXWWG]");
  EXPECT_EQ(ScrAttrAt(19, 37), 0x74);  // red on light grey
  EXPECT_EQ(ScrAttrAt(12, 10), 0x71);  // the page: blue on light grey
  EXPECT_EQ(Row(24).substr(4, 15), "ENTER: Continue");
  EXPECT_EQ(ScrRowText(24).substr(68, 8), "F3: Exit");  // ends in column 76
}

TEST_F(FlowTest, ExitFromTheTermsEndsTheRun) {
  LoadPackage({{"DISK1.EXE", ""}});
  // Confirming the exit ends the process, so the pager runs in a child and the test sees only its
  // status. Enter alone confirms, because the question opens with Yes chosen.
  int status = RunInChild([] {
    StartScript(Keys{kPgDn, kF3, kEnter});
    ShowTerms();
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace flow
