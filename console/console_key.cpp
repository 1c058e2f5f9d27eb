// Key input: the console's one wait for a key, the waits for one of a
// list of keys, and type-ahead discarded.
#include "console/console.h"
#include "console/console_internal.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/test_hooks.h"

namespace {

// The zero that ends a list is never a member.
bool InList(const char* list, uint8_t value) {
  for (const char* p = list; *p != '\0'; ++p) {
    if (uint8_t(*p) == value) return true;
  }
  return false;
}

bool IsLowerHotLetter(const char* hotLetters, uint8_t ch) {
  for (const char* p = hotLetters; *p != '\0'; ++p) {
    if (int(ch) == int(uint8_t(*p)) + 32) return true;
  }
  return false;
}

}  // namespace

int ReadSelectionKey(uint8_t* scan, char* ch, const char* keyList, const char* hotLetters) {
  for (;;) {
    uint16_t word = ConReadKey();
    int result = 1;
    if (word == 0) {
      *scan = kScanBreak;
      *ch = 0;
      result = 0;
    } else {
      *scan = KeyScan(word);
      *ch = char(KeyChar(word));
    }
    if (InList(keyList, *scan)) return result;
    if (IsLowerHotLetter(hotLetters, uint8_t(*ch))) return result;
  }
}

uint8_t WaitKey(const char* keyList) {
  for (;;) {
    uint16_t word = ConReadKey();
    uint8_t scan = word == 0 ? uint8_t(kScanBreak) : KeyScan(word);
    if (InList(keyList, scan)) return scan;
  }
}

char WaitChar(const char* keyList) {
  // Ctrl-Break ends the wait with the last character read, which is not
  // one of the listed ones (0 when none was read).
  char last = 0;
  for (;;) {
    uint16_t word = ConReadKey();
    if (word == 0) return last;
    char ch = char(KeyChar(word));
    if (InList(keyList, uint8_t(ch))) return ch;
    last = ch;
  }
}

uint16_t ConReadKey() {
  if (gTestHooks.keyWait != nullptr) gTestHooks.keyWait();
  return KbdRead();
}

void FlushKeys() {
  while (KbdHit()) KbdRead();
}

void Beep() {
  ScrStdout("\a");
  FlushKeys();
}
