// The screen frame and the notice screen.
#include <string>

#include "console/console.h"
#include "platform/screen.h"
#include "quellar/quellar.h"
#include "tests/quellar/flow_fixture.h"
#include "tests/support/headless.h"

namespace flow {
namespace {

// Draws the title bar, footer, package block and notice on the headless screen and reads
// characters, colours and rows back. A package is loaded first in each test, and where the drawing
// code waits for keys a script is started before the call, so that the trace holds one entry for
// each wait. ScrCharAt, ScrAttrAt and Find count columns from 1 while a row's text counts from 0,
// so column 77 is index 76.
TEST_F(FlowTest, TitleBarAndFrame) {
  LoadPackage({});
  DrawTitleBar();
  EXPECT_EQ(ScrRowText(2).substr(3, 7), "Tessaly");
  std::string version = std::string("Version ") + TESSALY_SCREEN_VERSION;
  EXPECT_EQ(ScrRowText(2).substr(77 - version.size(), version.size()), version);  // ends in column 77
  EXPECT_EQ(uint8_t(ScrCharAt(1, 2)), 0xC9);
  EXPECT_EQ(uint8_t(ScrCharAt(25, 79)), 0xBC);
  EXPECT_EQ(uint8_t(ScrCharAt(3, 2)), 0xCC);
  EXPECT_EQ(uint8_t(ScrCharAt(3, 79)), 0xB9);
  EXPECT_EQ(ScrCharAt(2, 1), ' ');
  EXPECT_EQ(ScrAttrAt(2, 4), 0x02);  // green on black
}

TEST_F(FlowTest, FooterKinds) {
  LoadPackage({});
  FooterTexts[0] = "left";
  FooterTexts[1] = "middle";
  FooterTexts[2] = "right";
  DrawFooter(3);
  EXPECT_EQ(uint8_t(ScrCharAt(23, 2)), 0xC7);
  EXPECT_EQ(uint8_t(ScrCharAt(23, 40)), 0xC4);
  EXPECT_EQ(ScrRowText(24).substr(4, 4), "left");
  EXPECT_EQ(ScrRowText(24).substr(36, 6), "middle");  // (80 - 6) / 2 = 37
  EXPECT_EQ(ScrRowText(24).substr(71, 5), "right");   // ends in column 76
  ClearScreen();
  DrawFooter(1);
  // A lone text goes to the middle, not to the left end. Column 38 is index 37, hence 37 blanks
  // before it, and Row gives the text without the blanks that follow it.
  EXPECT_EQ(Row(24), std::string(37, ' ') + "left");  // (80 - 4) / 2 = 38
}

TEST_F(FlowTest, PackageBlockShowsTheBaseNameInCapitals) {
  LoadPackage({{"DISK1.EXE", ""}, {"DISK2.EXE", ""}});
  ShowPackageInfo(8);
  EXPECT_STREQ(dataHeader.baseName, "PKG00001");
  int row = 0, col = 0;
  ASSERT_TRUE(Find("PKG00001.EXE: 2 diskette(s)", &row, &col));
  EXPECT_EQ(row, 9);
  // The text has 27 characters, so 53 / 2 rounds down to column 26.
  EXPECT_EQ(col, (80 - 27) / 2);
  ASSERT_TRUE(Find("Sample Suite for testing the distribution flows", &row, &col));
  EXPECT_EQ(row, 10);
  // The version is padded to 16 characters, so "2.5" gets 13 blanks, and 28 more blanks follow
  // before the language.
  ASSERT_TRUE(Find("Version 2.5" + std::string(13, ' ') + std::string(28, ' ') + "Language: US", &row, &col));
  EXPECT_EQ(row, 11);
}

TEST_F(FlowTest, NoticeWaitsForEnterOnly) {
  LoadPackage({{"DISK1.EXE", ""}});
  // The first six keys must all be passed over, the letter and the blank among them. Only the
  // seventh ends the wait, which gives seven trace entries and an empty script.
  StartScript(Keys{kEsc, kF3, kPgDn, kBreak} + Text("y ") + Keys{kEnter});
  ShowNotice();
  EXPECT_EQ(ScriptLeft(), 0u);
  EXPECT_EQ(Trace().size(), 7u);
  // The ownership line over the box's first line, underlined to its length.
  int row = 0, col = 0;
  ASSERT_TRUE(Find("Copyright (C) 2026 Tessaly developers", &row, &col));
  EXPECT_EQ(row, 11);
  int length = int(std::string("Copyright (C) 2026 Tessaly developers").size());
  EXPECT_EQ(col, (80 - length) / 2);
  EXPECT_EQ(uint8_t(ScrCharAt(12, 40 - length / 2)), 0xC4);
  EXPECT_EQ(uint8_t(ScrCharAt(12, 40 - length / 2 + length - 1)), 0xC4);
  // The line covers 37 cells, so the cell right after the last dash must hold something else.
  EXPECT_NE(uint8_t(ScrCharAt(12, 40 - length / 2 + length)), 0xC4);
  // Both placeholders in capitals.
  std::string screen = ScreenText();
  EXPECT_NE(screen.find("PKG00001.EXE delivers"), std::string::npos);
  EXPECT_NE(screen.find("pass PKG00001.EXE on"), std::string::npos);
  EXPECT_EQ(screen.find("pkg00001"), std::string::npos);
  EXPECT_EQ(ScrRowText(24).substr(27, 23), "Press ENTER to continue");  // (80 - 23) / 2 = 28
  // The high digit of an attribute is the background and the low digit the text colour, so 0x17
  // and 0x71 are the same two colours swapped.
  EXPECT_EQ(ScrAttrAt(5, 40), 0x17);                                    // package block: light grey on blue
  EXPECT_EQ(ScrAttrAt(13, 40), 0x71);                                   // notice: blue on light grey
  EXPECT_EQ(ColorStackDepth(), 0);
}

TEST_F(FlowTest, OverlongTitleReportsAndShowsTheCutText) {
  LoadPackage({});
  std::string title(1200, 'T');
  // The single key is for the error box. The box is the only wait, and once it is closed the
  // drawing goes on with the shortened title.
  StartScript(Keys{kEnter});
  DrawTitleBarText("%s", title.c_str());
  ASSERT_EQ(Trace().size(), 1u);
  EXPECT_NE(Trace()[0].find("ERROR"), std::string::npos);
  EXPECT_NE(Trace()[0].find("Text too long."), std::string::npos);
  EXPECT_NE(Trace()[0].find("F=quellar, l=319."), std::string::npos);
  EXPECT_EQ(ScrCharAt(2, 40), 'T');
  EXPECT_EQ(uint8_t(ScrCharAt(3, 2)), 0xCC);
}

}  // namespace
}  // namespace flow
