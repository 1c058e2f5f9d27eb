// The screen frame shared by every full screen (title bar, package block,
// footer) and the two opening screens: the notice and the terms pager.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "datafile/datafile.h"
#include "platform/keyboard.h"
#include "quellar/quellar.h"

// Draws the frame, title, package block and footer that the full screens share, and runs the
// notice and the terms pager. The package block and both opening screens print from dataHeader, so
// the header must be loaded first. A screen's key table fills the three texts below through
// DrawKeyFooter, and DrawFooter reads them back. The notice ends on its one key; the pager passes
// each key through ActOnKey to a TermsPager until that is marked accepted.
const char* FooterTexts[3] = {"", "", ""};

namespace {

constexpr const char* kOwnershipNotice = " - (C) 2026 Tessaly developers";
constexpr const char* kOwnershipLine = "Copyright (C) 2026 Tessaly developers";
constexpr const char* kVersionLabel = "Version ";
constexpr const char* kVersionNumber = TESSALY_SCREEN_VERSION;  // the build's version
constexpr int kTitleTextSize = 1000;                            // 999 characters and the terminator

// Draws the outer frame only; callers add the separator on row 3 after their title text. It clears
// the screen, so it has to come before anything else is drawn.
void FrameAndSeparator() {
  ClearScreen();
  DrawFrame(kScreenFrame, 1, 2, 25, 78);
}

// Folds a to z only. Both terminators must meet, so a prefix fails: "phx" against "PHXWWG" stops
// at the fourth step, '\0' against 'W'.
bool SameWordIgnoringCase(const char* typed, const char* word) {
  for (;; ++typed, ++word) {
    char a = *typed;
    char b = *word;
    if (a >= 'a' && a <= 'z') a = char(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = char(b - 'a' + 'A');
    if (a != b) return false;
    if (a == '\0') return true;
  }
}

// The notice waits for Enter alone.
struct Notice {};
constexpr ScreenKey<Notice> kNoticeKeys[] = {{kScanEnter, "Press ENTER to continue", nullptr}};

// The terms pager: the page shown, the confirmation typed on the last one.
struct TermsPager {
  // 1 to 4 whenever a page is drawn; a key may leave 0 or 5 here until ShowTerms pulls it back.
  int page = 1;
  char typed[kConfirmWordSize + 1] = {};
  bool accepted = false;
};

// Page 4 is the only place where Enter can accept; a wrong word beeps and stays in the field's
// buffer.
void ContinueOrAccept(TermsPager* pager) {
  if (pager->page < 4) {
    ++pager->page;
  } else if (SameWordIgnoringCase(pager->typed, kConfirmWord)) {
    pager->accepted = true;
  } else {
    Beep();
  }
}

void PreviousPage(TermsPager* pager) {
  --pager->page;
  // Coming back to the last page starts with an empty field.
  pager->typed[0] = '\0';
}

void NextPage(TermsPager* pager) { ++pager->page; }

// Any other key (Esc on the last page) shows the page again.
constexpr ScreenKey<TermsPager> kTermsKeys[] = {
    {kScanEnter, "ENTER: Continue", ContinueOrAccept},
    {kScanPgUp, "PgUp/PgDn: Read the license", PreviousPage},
    {kScanPgDn, nullptr, NextPage},
    {kScanF3, "F3: Exit", AskToExit<TermsPager>},
};

}  // namespace

void DrawTitleBar() {
  FrameAndSeparator();
  PrintAt(2, 4, "%s", kProgramTitle);
  Print("%s", kOwnershipNotice);
  PrintRightAt(2, 78, "%s%s", kVersionLabel, kVersionNumber);
  DrawSeparator(kScreenFrame, kFrameDouble, 3, 2, 78);
}

void DrawTitleBarText(const char* fmt, ...) {
  char text[kTitleTextSize];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  if (n < 0) text[0] = '\0';
  // vsnprintf returns the untruncated length, so 1000 or more means text holds only the first 999
  // characters; those are still drawn.
  if (n >= kTitleTextSize) ErrorBoxAt("quellar", 319, 1, "Text too long.");
  FrameAndSeparator();
  PrintCentred(2, "%s", text);
  DrawSeparator(kScreenFrame, kFrameDouble, 3, 2, 78);
}

void CapitalizeBaseName() {
  for (char* c = dataHeader.baseName; *c != '\0'; ++c) {
    if (*c >= 'a' && *c <= 'z') *c = char(*c - 'a' + 'A');
  }
}

void ShowPackageInfo(int row) {
  // The leading empty line is filled by the PrintCentred below. Padding keeps the language in
  // place for versions up to 16 characters: 8 + 16 + 28 + 10 + 2 makes a line of 64.
  MessageBox(kNoticeFrame, row, "", "\n%s\nVersion %-16s%28sLanguage: %2s", dataHeader.longDescription,
             dataHeader.version, "", dataHeader.language);
  PrintCentred(row + 1, "%s.EXE: %d diskette(s)", dataHeader.baseName, int(dataHeader.diskCount));
}

// Kinds other than 1 and 3 get the separator alone. DrawKeyFooter leaves unfilled slots as they
// were, so kind 3 needs a table with three texts, or an earlier screen's text shows.
void DrawFooter(int kind) {
  DrawSeparator(kScreenFrame, kRuleLine, 23, 2, 78);
  if (kind == 1) {
    PrintCentred(24, "%s", FooterTexts[0] != nullptr ? FooterTexts[0] : "");
  } else if (kind == 3) {
    PrintAt(24, 5, "%s", FooterTexts[0] != nullptr ? FooterTexts[0] : "");
    PrintCentred(24, "%s", FooterTexts[1] != nullptr ? FooterTexts[1] : "");
    PrintRightAt(24, 77, "%s", FooterTexts[2] != nullptr ? FooterTexts[2] : "");
  }
}

void ShowNotice() {
  DrawTitleBar();

  PushColors(kTitleLook);
  ShowPackageInfo(4);
  PopColors();

  PushColors(kPanelLook);
  // The first two lines stay empty: the ownership line and its underline
  // are drawn over them.
  MessageBox(kTitleFrame, 10, "",
             "\n"
             "\n"
             "%s.EXE delivers a software package. You may copy it and pass\n"
             "it on to others, provided that it is passed on whole and\n"
             "unchanged, with its terms, and that nothing is charged for it.\n"
             "Please pass %s.EXE on only in this form.",
             dataHeader.baseName, dataHeader.baseName);
  int length = int(std::strlen(kOwnershipLine));
  PrintCentred(11, "%s", kOwnershipLine);
  // The line is 37 characters long, so the rule starts at column 40 - 18 = 22 and ends at 58.
  DrawHLine(kRuleLine, 12, 40 - length / 2, length);
  PopColors();

  DrawKeyFooter(kNoticeKeys, 1);
  WaitKey(KeyListOf(kNoticeKeys).data());
}

int ShowTerms() {
  DrawTitleBarText("%s - LICENSE AGREEMENT", dataHeader.shortDescription);
  MessageBox(
      kNoticeFrame, 4, "",
      "Please read the license agreement shown below.\nYou MUST view and PHXWWG the entire agreement.");
  DrawKeyFooter(kTermsKeys, 3);

  PushColors(kPanelLook);
  const auto keyList = KeyListOf(kTermsKeys);
  TermsPager pager;
  // Declining the exit question also lands here, and the page is drawn again.
  while (!pager.accepted) {
    MessageBox(kTitleFrame, 9, "", "%s", TermsPage(pager.page));
    uint8_t key;
    if (pager.page < 4) {
      key = WaitKey(keyList.data());
    } else {
      MessageBox(
          kNoticeFrame, 14, "",
          "  To phxwwg the license agreement, please\ntype '%s' below and press ENTER.\n  Press F3 to exit "
          "now.\n\n",
          kConfirmWord);
      PushColors(kEntryLook);
      // Brackets at columns 36 and 43 enclose six blanks, matching kConfirmWordSize; the field
      // starts at 37.
      PrintAt(19, 36, "[%6s]", "");
      key = EditField(19, 37, pager.typed, kConfirmWordSize);
      PopColors();
    }

    ActOnKey(kTermsKeys, key, &pager);
    // The key actions don't check the range, so this must run before TermsPage is asked again:
    // PgUp on page 1 gives 0, PgDn on page 4 gives 5.
    if (pager.page < 1) {
      Beep();
      pager.page = 1;
    } else if (pager.page > 4) {
      Beep();
      pager.page = 4;
    }
  }
  PopColors();
  return 1;
}
