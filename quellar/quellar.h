// The program flow: start-up, screens, menu, working directory, hard disk
// copy, disk archive runs and the run sequence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "format/terms_area.h"
#include "platform/dos.h"
#include "report/report.h"

// The program's own executable, whatever path it was started by (set at
// start-up).
// As long as a path the host opens (PATH_MAX).
constexpr int kSelfPathSize = 4096;
extern char selfPath[kSelfPathSize];
// The same file opened once, first thing at start (-1 when it could not
// be): the data file is read through it alone, whatever is renamed over
// its name later.
extern int selfFile;
// The working directory the archives are extracted into; "" when none
// could be made (the current drive's root serves then). Owned by the
// working directory module, which hands it to the data file when it has
// the place opened.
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
// Exit code when TESSALY_DRIVES names a drive twice (nothing was written).
constexpr int kDriveMapExitCode = 125;

// The destination of the copy: made once from the entry field, resolved
// once by the checks to the host object they passed, and held from there
// to the end of the run. The disk runs and the installer use what is
// held, by the name the host gives it, never the typed text again.
struct Destination {
  char typed[kDestinationSize + 1];    // the field's text: the success box
  char checked[kDestinationSize + 1];  // in upper case: the checks and their messages
  // A host path pasted into the field and put there in DOS form: resolved
  // as the host spells it (the text typed otherwise is resolved in
  // capitals), so that the files go where it names.
  bool pasted = false;
  std::string host;     // the host path the checks resolved it to
  std::string spelled;  // its DOS form as the host spells it: what children get
  int fd = -1;          // held (O_PATH) once the checks passed, else -1
  DosDirId id{};
};
// Takes the field's text as a new destination, nothing resolved or held.
void DestinationFromField(const char* field, bool pasted, Destination* destination);
// Lets go of what the checks held; the destination is unchecked again.
void DestinationRelease(Destination* destination);
// The DOS path of a disk's directory below the held destination: the
// subdirectory's last component, spelled as an entry there spells it.
std::string DestinationDiskPath(const Destination& destination, const char* subdirectory);
// The DOS path of a file in a disk's directory below the held
// destination, found through what is held; "" when there is none.
std::string DestinationFindFile(const Destination& destination, const char* subdirectory, const char* name);
// Before a child is given the destination: true when its name still leads
// to the object that was checked; otherwise an error box says so.
bool DestinationStillHeld(const Destination& destination);

// Start-up
int InitProgram();

// Screens
extern const char* FooterTexts[3];
// The loaded base name in capitals (a to z only), as every screen shows it:
// the one change the flows make to the loaded header, right after loading.
void CapitalizeBaseName();
void DrawTitleBar();
__attribute__((format(printf, 1, 2))) void DrawTitleBarText(const char* fmt, ...);
void ShowPackageInfo(int row);
void DrawFooter(int kind);
void ShowNotice();
int ShowTerms();

// One key a screen answers: the key, its text in the footer and what it
// does to the screen's state. A screen's footer, the keys it waits for and
// what they do come from one table, in its order.
template <typename Screen>
struct ScreenKey {
  uint8_t scan;                 // 0: keys a list reads itself (a footer text only)
  const char* footer;           // nullptr: none of its own
  void (*act)(Screen* screen);  // nullptr: nothing to do
};

// The table's footer texts, in its order, become the first FooterTexts;
// then DrawFooter with kind.
template <typename Screen, std::size_t N>
void DrawKeyFooter(const ScreenKey<Screen> (&keys)[N], int kind) {
  int slot = 0;
  for (const ScreenKey<Screen>& key : keys) {
    if (key.footer != nullptr && slot < 3) FooterTexts[slot++] = key.footer;
  }
  DrawFooter(kind);
}

// The table's keys, in its order, as a zero-terminated key list.
template <typename Screen, std::size_t N>
std::array<char, N + 1> KeyListOf(const ScreenKey<Screen> (&keys)[N]) {
  std::array<char, N + 1> list{};
  std::size_t used = 0;
  for (const ScreenKey<Screen>& key : keys) {
    if (key.scan != 0) list[used++] = char(key.scan);
  }
  return list;
}

// What the table says `scan` does, done to *screen; a key it does not hold
// does nothing.
template <typename Screen, std::size_t N>
void ActOnKey(const ScreenKey<Screen> (&keys)[N], uint8_t scan, Screen* screen) {
  for (const ScreenKey<Screen>& key : keys) {
    if (key.scan == 0 || key.scan != scan) continue;
    if (key.act != nullptr) key.act(screen);
    return;
  }
}

// The exit question, as F3 asks it on every screen.
template <typename Screen>
void AskToExit(Screen*) {
  ConfirmExit();
}

// Flows
int MainMenu();
int PrepareWorkDirectory(const char* path);
// The field's buffer holds capacity characters and the terminator; on
// success the destination is checked and held.
int HardDiskCopy(char* field, int capacity, Destination* destination);
int CheckDestination(Destination* destination);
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
