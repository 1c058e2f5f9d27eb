/*
 * Feeds scripted keys to the console and captures its screen at each point where it waits for one.
 * SetUp puts the headless screen and keyboard into a known state and installs OnWait as the key
 * observer, which stores a snapshot and then queues the next scripted step. The script, the
 * position in it and the snapshots are shared at file level, so SetUp empties them before each
 * test. A test scripts its keys first, runs the operation, then looks at the snapshots by wait
 * number.
 */
#include "tests/console/console_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "console/console.h"
#include "tests/support/headless.h"
#include "tests/support/seams.h"

namespace contest {
namespace {

std::vector<std::vector<uint16_t>> pendingSteps;
std::size_t nextStep = 0;
std::vector<Snapshot> snapshots;

// The capture comes before the keys are queued, so At(n) shows the screen before the keys of step
// n act on it.
void OnWait() {
  Snapshot s;
  std::memcpy(s.cells, ScrMemory(), kScreenBytes);
  s.cursorShape = ScrGetCursorShape();
  s.row = ScrGetRow();
  s.col = ScrGetCol();
  snapshots.push_back(s);
  if (nextStep >= pendingSteps.size()) {
    if (KbdQueued() > 0) return;  // type-ahead left for this wait
    // Nothing left to type: the operation waits for more keys than the
    // case gives. Stop here rather than hang or guess a key.
    std::fprintf(stderr, "console test: wait %zu has no key scripted\n", snapshots.size());
    std::abort();
  }
  for (uint16_t key : pendingSteps[nextStep]) KbdQueueKey(key);
  ++nextStep;
}

}  // namespace

uint16_t Ch(char c) { return KbdWordForChar(static_cast<unsigned char>(c)); }

std::string Snapshot::Text(int row, int col, int length) const {
  std::string out;
  for (int i = 0; i < length; ++i) out += char(Char(row, col + i));
  return out;
}

void ConsoleTest::SetUp() {
  // A static local is initialised once per process, so later tests reuse the result and do not
  // open the screen again.
  static bool opened = ScrOpen(&kHeadlessScreen, nullptr);
  ASSERT_TRUE(opened);
  ScrReset();
  KbdQueueClear();
  ConsoleResetForTest();
  ScreenInit();
  ScrTakeStdout();
  pendingSteps.clear();
  nextStep = 0;
  snapshots.clear();
  ConsoleSetKeyObserver(OnWait);
}

void ConsoleTest::TearDown() {
  ConsoleSetKeyObserver(nullptr);
  EXPECT_EQ(StepsLeft(), 0) << "keys scripted but never read";
  KbdQueueClear();
  ConsoleResetForTest();
}

void ConsoleTest::Steps(std::vector<std::vector<uint16_t>> steps) {
  for (auto& step : steps) pendingSteps.push_back(step);
}

void ConsoleTest::Keys(std::initializer_list<uint16_t> keys) {
  for (uint16_t key : keys) pendingSteps.push_back({key});
}

void ConsoleTest::TypeAhead(std::initializer_list<uint16_t> keys) {
  for (uint16_t key : keys) KbdQueueKey(key);
}

int ConsoleTest::Waits() const { return int(snapshots.size()); }
const Snapshot& ConsoleTest::At(int wait) const { return snapshots.at(std::size_t(wait)); }
// OnWait raises nextStep only while it is below the size, so this unsigned subtraction cannot
// wrap.
int ConsoleTest::StepsLeft() const { return int(pendingSteps.size() - nextStep); }

void ConsoleTest::Fill(char ch, int text, int back) {
  uint8_t* mem = ScrMemory();
  for (std::size_t i = 0; i < kScreenBytes; i += 2) {
    mem[i] = uint8_t(ch);
    mem[i + 1] = uint8_t(back << 4 | text);
  }
}

uint8_t CellChar(int row, int col) { return uint8_t(ScrCharAt(row, col)); }

std::string Text(int row, int col, int length) {
  return ScrRowText(row).substr(std::size_t(col - 1), std::size_t(length));
}

int ExpectDiagnostic(const std::string& out) {
  static const std::regex kForm("Text too long\\.\nF=console, l=([0-9]+)\\.");
  std::smatch m;
  // regex_match must cover the whole string, so a second diagnostic or any other output around it
  // fails here.
  if (!std::regex_match(out, m, kForm)) {
    ADD_FAILURE() << "not one console diagnostic: \"" << out << "\"";
    return -1;
  }
  return std::stoi(m[1]);
}

}  // namespace contest
