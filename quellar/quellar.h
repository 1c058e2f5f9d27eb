// The program flow: start-up, screens, menu, working directory, hard disk
// copy, disk archive runs and the run sequence.
#pragma once

#include <cstdint>

#include "format/terms_area.h"
#include "platform/dos.h"
#include "report/report.h"

// The program's own executable, whatever path it was started by (set at
// start-up).
// As long as a path the host opens (PATH_MAX).
constexpr int kSelfPathSize = 4096;
extern char selfPath[kSelfPathSize];
// The working directory the archives are extracted into; "" when none
// could be made (the current drive's root serves then). Owned by the
// working directory module; the data file is told where it is.
extern char WorkDirectory[kPathSize];

constexpr int kDestinationSize = 56;
constexpr int kConfirmWordSize = 6;
constexpr const char* kConfirmWord = "PHXWWG";
constexpr const char* kProgramTitle = "Tessaly";
// The looks of the program's screens, by role (report.h has the boxes'
// that the exit routine shares).
constexpr ColorPair kStartLook = {kGreen, kBlack};         // the screen after start-up
constexpr ColorPair kTitleLook = {kLightGray, kBlue};      // title boxes and the read-me note
constexpr ColorPair kPanelLook = {kBlue, kLightGray};      // the panels below the titles
constexpr ColorPair kEntryLook = {kRed, kLightGray};       // entry fields
constexpr ColorPair kDiskRunLook = {kLightGreen, kBlack};  // while a disk archive runs
// Frames by role.
constexpr int kScreenFrame = kFrameDouble;  // around the whole screen and its separators
constexpr int kTitleFrame = kFrameDouble;   // title boxes and panels
constexpr int kRuleLine = kFrameSingle;     // rules and the separator above the footer

// Exit code when the terminal cannot be opened (nothing was written).
constexpr int kNoTerminalExitCode = 125;
// Exit code when the current directory is on no drive (nothing was written).
constexpr int kNoDriveExitCode = 125;

// Start-up
int InitProgram();

// Screens
extern const char* FooterTexts[3];
void DrawTitleBar();
__attribute__((format(printf, 1, 2))) void DrawTitleBarText(const char* fmt, ...);
void ShowPackageInfo(int row);
void DrawFooter(int kind);
void ShowNotice();
int ShowTerms();

// Flows
int MainMenu();
int PrepareWorkDirectory(const char* path);
int HardDiskCopy(char* destination, int capacity);
int CheckDestination(const char* destination);
int RunDiskArchive(int index, const char* destination);

// The whole run after start-up; never returns.
[[noreturn]] void RunSequence();
// Entry used by main(): start-up then the run sequence.
int QuellarMain(int argc, char** argv);

// Terms pages: four texts of 12 lines. The built-in ones, unless the
// executable carries a publisher's pages in its terms area.
const char* TermsPage(int page);  // page 1..4
// The terms area itself: kTermsMagic, the used flag, the four pages.
extern char TermsArea[kTermsAreaSize];
