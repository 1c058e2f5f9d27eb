// Data files at the limits of the format: the opening screens show the
// fields and nothing of the bytes behind their NULs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quellar/quellar.h"
#include "tests/datafile/limit_packages.h"
#include "tests/datafile/package_fixture.h"
#include "tests/support/headless.h"

namespace {

using fixture::Outcome;

class ScreenLimits : public ::testing::Test {
 protected:
  void SetUp() override { fixture::ResetProgramState(WorkDirectory); }
  void TearDown() override { fixture::ResetProgramState(WorkDirectory); }
  TempDrive drive;
};

// Text centred on the screen starts at this index of its row.
std::size_t Centred(const std::string& text) { return (80 - text.size()) / 2 - 1; }

std::string VersionLine(const PackageInput& s) {
  char line[200];
  std::snprintf(line, sizeof line, "Version %-16s%28sLanguage: %2s", s.version.c_str(), "",
                s.language.c_str());
  return line;
}

struct Shown {
  int row;
  std::string text;
  std::size_t at;  // index in the row; npos: anywhere
};

TEST_F(ScreenLimits, OpeningScreensShowTheFieldsAndNothingBehindThem) {
  const std::size_t kAnywhere = std::string::npos;
  const PackageInput full = limits::FullWidth(), empty = limits::EmptyFields(), kit = limits::Leftovers();
  const std::string fullTitle = full.shortDescription + " - LICENSE AGREEMENT";
  const struct {
    const char* name;
    const PackageInput& pkg;
    std::vector<Shown> notice;  // on the notice screen
    Shown title;                // on the first terms page
  } cases[] = {
      // A base name of 256 letters fills the package block and runs on
      // over the notice; it is shown in capitals and nothing breaks.
      {"full width", full, {{8, "BBBB.EXE: 15 diskette(s)", kAnywhere}}, {2, fullTitle, Centred(fullTitle)}},
      {"empty fields",
       empty,
       {{5, ".EXE: 15 diskette(s)", Centred(".EXE: 15 diskette(s)")},
        {7, VersionLine(empty), 7},
        {13, ".EXE delivers a software package.", 8}},
       {2, " - LICENSE AGREEMENT", Centred(" - LICENSE AGREEMENT")}},
      {"leftovers",
       kit,
       {{5, "PKG1.EXE: 1 diskette(s)", Centred("PKG1.EXE: 1 diskette(s)")},
        {6, "A kit", 7},
        {7, VersionLine(kit), 7},
        {16, "Please pass PKG1.EXE on only in this form.", 8}},
       {2, "Kit - LICENSE AGREEMENT", Centred("Kit - LICENSE AGREEMENT")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::ResetProgramState(WorkDirectory);
    std::string path = fixture::WriteProgram(drive, c.pkg);
    Outcome out = fixture::RunToExit([&] {
      fixture::LoadProgram(path);
      CapitalizeBaseName();
      HeadlessScreen();
      fixture::TypeAtWaits({fixture::kEnter, fixture::kEnter, fixture::kEnter, fixture::kEnter,
                            fixture::Key('p'), fixture::Key('h'), fixture::Key('x'), fixture::Key('w'),
                            fixture::Key('w'), fixture::Key('g'), fixture::kEnter});
      ShowNotice();
      int accepted = ShowTerms();
      // Every screen the waits saw, one row a line; the first two are the
      // notice and the first terms page.
      std::string rows = "accepted " + std::to_string(accepted) + "\n";
      for (const auto& screen : fixture::CurrentScript().screens) {
        for (int r = 1; r <= kScreenRows; ++r) rows += screen[std::size_t(r)] + "\n";
      }
      fixture::Note(rows);
      ExitProgram(0);
    });
    ASSERT_EQ(out.status, 0);
    std::vector<std::string> rows;
    for (std::size_t at = 0, next; (next = out.notes.find('\n', at)) != std::string::npos; at = next + 1)
      rows.push_back(out.notes.substr(at, next - at));
    ASSERT_GE(rows.size(), 1u + 2 * kScreenRows);
    EXPECT_EQ(rows[0], "accepted 1");
    auto row = [&](int screen, int r) { return rows[1 + std::size_t(screen * kScreenRows + r - 1)]; };
    for (const Shown& s : c.notice) {
      std::size_t at = row(0, s.row).find(s.text);
      EXPECT_NE(at, std::string::npos) << "notice row " << s.row << ": " << row(0, s.row);
      if (s.at != kAnywhere) {
        EXPECT_EQ(at, s.at) << s.text;
      }
    }
    EXPECT_EQ(row(1, c.title.row).find(c.title.text), c.title.at) << row(1, c.title.row);
    // The bytes behind the NULs show nowhere, and the base name only in
    // capitals.
    EXPECT_EQ(out.notes.find('Z'), std::string::npos);
    if (!c.pkg.baseName.empty()) {
      EXPECT_EQ(out.notes.find(c.pkg.baseName.substr(0, 4)), std::string::npos);
    }
  }
}

}  // namespace
