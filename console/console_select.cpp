// Selection lists (vertical menu, button bar): their keys, hot letters
// and the selected entry.
#include <array>
#include <cstddef>

#include "console/console.h"
#include "console/console_internal.h"
#include "platform/keyboard.h"
#include "platform/screen.h"

namespace {

// Room for 11 hot letters and the terminating zero.
constexpr int kHotLetterSlots = 11;

enum class Move { Confirm, Cancel, Next, Previous, First, Last };

struct KeyAction {
  uint8_t scan;
  Move move;
};

// The keys of every selection list and what each does; the navigation keys
// a list waits for are these, in this order.
constexpr KeyAction kSelectionActions[] = {
    {kScanPgUp, Move::First}, {kScanHome, Move::First},    {kScanPgDn, Move::Last},
    {kScanEnd, Move::Last},   {kScanLeft, Move::Previous}, {kScanUp, Move::Previous},
    {kScanRight, Move::Next}, {kScanDown, Move::Next},     {kScanSpace, Move::Next},
    {kScanTab, Move::Next},   {kScanEnter, Move::Confirm}, {kScanEsc, Move::Cancel},
    {kScanF3, Move::Cancel},  {kScanBreak, Move::Cancel},
};
constexpr std::size_t kSelectionKeyCount = sizeof kSelectionActions / sizeof kSelectionActions[0];

constexpr std::array<char, kSelectionKeyCount + 1> NavigationKeys() {
  std::array<char, kSelectionKeyCount + 1> keys{};
  for (std::size_t i = 0; i < kSelectionKeyCount; ++i) keys[i] = char(kSelectionActions[i].scan);
  return keys;
}
constexpr std::array<char, kSelectionKeyCount + 1> kNavigationKeys = NavigationKeys();

void BuildHotLetters(char* table, const char* const* labels, int count) {
  int n = count < kHotLetterSlots ? count : kHotLetterSlots;
  if (n < 0) n = 0;
  for (int i = 0; i < n; ++i) table[i] = HotLetter(labels[i]);
  table[n] = '\0';
}

// Where the entries of a list go: one per row centred on the screen, or
// spread along one row at a fixed spacing.
struct Placement {
  bool vertical;
  int row;
  int left;
  int spacing;
};

void PlaceEntry(const Placement& at, int index, const char* label) {
  if (at.vertical) {
    ConPutCentred(at.row + index, label);
  } else {
    ConPutCentredOn(at.row, at.left + (index + 1) * at.spacing, label);
  }
}

int RunSelection(const Placement& at, int* selected, const char* const* labels, int count) {
  int text = ScrGetTextColor();
  int back = int(ScrGetBackColor());
  FlushKeys();
  char hotLetters[kHotLetterSlots + 1];
  BuildHotLetters(hotLetters, labels, count);
  for (;;) {
    // The selected entry in reversed colours, the others in the caller's.
    for (int i = 0; i < count; ++i) {
      if (i == *selected) SetColors(back, text);
      PlaceEntry(at, i, labels[i]);
      if (i == *selected) SetColors(text, back);
    }
    int r = SelectionKey(selected, count, hotLetters);
    if (r != 0) return r == 1 ? 1 : 0;
  }
}

}  // namespace

char HotLetter(const char* label) {
  char hot = label[0];
  for (const char* p = label; *p != '\0'; ++p) {
    if (*p >= 'A' && *p <= 'Z') hot = *p;
  }
  return hot;
}

int VerticalMenu(int firstRow, int* selected, const char* const* labels, int count) {
  return RunSelection(Placement{true, firstRow, 0, 0}, selected, labels, count);
}

int ButtonBar(int row, int left, int right, int* selected, const char* const* labels, int count) {
  int spacing = count + 1 > 0 ? (right - left) / (count + 1) : 0;
  return RunSelection(Placement{false, row, left, spacing}, selected, labels, count);
}

int SelectionKey(int* selected, int count, const char* hotLetters) {
  uint8_t scan = 0;
  char ch = 0;
  if (ReadSelectionKey(&scan, &ch, kNavigationKeys.data(), hotLetters) == 0) return -1;

  for (const KeyAction& action : kSelectionActions) {
    if (action.scan != scan) continue;
    switch (action.move) {
      case Move::Confirm:
        return 1;
      case Move::Cancel:
        return -1;
      case Move::Next:
        *selected = *selected >= count - 1 ? 0 : *selected + 1;
        return 0;
      case Move::Previous:
        *selected = *selected <= 0 ? count - 1 : *selected - 1;
        return 0;
      case Move::First:
        *selected = 0;
        return 0;
      case Move::Last:
        *selected = count - 1;
        return 0;
    }
  }
  for (int i = 0; i < count && hotLetters[i] != '\0'; ++i) {
    if (int(uint8_t(hotLetters[i])) == int(uint8_t(ch)) - 32) {
      *selected = i;
      break;
    }
  }
  return 0;
}
