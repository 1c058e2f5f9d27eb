// The headless back end: nothing is sent anywhere; keys come from a queue.
#include "tests/support/headless.h"

#include <unistd.h>

#include <deque>

#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/screen_backend.h"

namespace {

// Stands in for a screen device: kHeadlessScreen routes standard output into gStdout and gBells
// and key reads to gKeys, and its other entries do nothing or give a fixed answer. Tests fill the
// queue through the KbdQueue functions, then inspect the cell memory that ScrMemory gives. The
// state is shared by the whole process: ScrReset clears the text and the bell count but leaves the
// queue to KbdQueueClear.
std::deque<uint16_t> gKeys;
std::string gStdout;
int gBells = 0;

bool Open(std::string*) { return true; }
void Nothing() {}
void NoShape(uint16_t) {}
std::size_t NoBytes() { return 0; }

void Stdout(const char* text) {
  for (const char* p = text; *p; ++p) {
    gStdout.push_back(*p);
    if (*p == '\a') ++gBells;
  }
}

uint16_t ReadKey() {
  if (gKeys.empty()) {
    static const char kMsg[] = "headless: no key queued\n";
    ssize_t ignored = write(2, kMsg, sizeof kMsg - 1);
    (void)ignored;
    _exit(99);
  }
  const uint16_t w = gKeys.front();
  gKeys.pop_front();
  return w;
}

bool KeyWaiting() { return !gKeys.empty(); }

// A cell is two bytes, character then attribute, and coordinates start at 1: with 80 columns, row
// 2, column 3 lies at byte (80 + 2) * 2 = 164. Callers check the range first.
const uint8_t* CellAt(int row, int col) { return ScrMemory() + ((row - 1) * kScreenCols + (col - 1)) * 2; }

bool OnScreen(int row, int col) { return row >= 1 && row <= kScreenRows && col >= 1 && col <= kScreenCols; }

}  // namespace

const ScreenBackend kHeadlessScreen = {Open,    Nothing, Nothing, Stdout,  NoShape,    Nothing,
                                       Nothing, Nothing, Nothing, ReadKey, KeyWaiting, NoBytes};

void KbdQueueKey(uint16_t word) { gKeys.push_back(word); }

void KbdQueueText(const char* text) {
  for (const char* p = text; *p; ++p) gKeys.push_back(KbdWordForChar(static_cast<unsigned char>(*p)));
}

void KbdQueueClear() { gKeys.clear(); }

std::size_t KbdQueued() { return gKeys.size(); }

void ScrReset() {
  ScrSetWindow(1, 1, kScreenRows, kScreenCols);
  ScrSetTextColor(7);
  ScrSetBackColor(0);
  ScrSetWrap(true);
  ScrSetCursorShape(kCursorUnderline);
  ScrSetAdapterWord(kAdapterColour);
  ScrClearScreen();
  // Cleared after the screen calls, so that nothing they may have sent to Stdout stays behind.
  gStdout.clear();
  gBells = 0;
}

char ScrCharAt(int row, int col) { return OnScreen(row, col) ? char(CellAt(row, col)[0]) : 0; }

uint8_t ScrAttrAt(int row, int col) { return OnScreen(row, col) ? CellAt(row, col)[1] : 0; }

std::string ScrRowText(int row) {
  std::string s;
  if (row < 1 || row > kScreenRows) return s;
  for (int c = 1; c <= kScreenCols; ++c) s.push_back(char(CellAt(row, c)[0]));
  return s;
}

// The swap leaves gStdout empty; the bell count is kept until ScrReset.
std::string ScrTakeStdout() {
  std::string s;
  s.swap(gStdout);
  return s;
}

int ScrBellCount() { return gBells; }
