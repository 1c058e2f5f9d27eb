// Stack of saved screens: whole-screen copies around modal boxes and child runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "console/console_internal.h"
#include "format/exit_codes.h"
#include "platform/dos.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/test_hooks.h"

namespace {

// Keeps whole-screen copies on a last-in, first-out stack: ScreenSave puts a heap block on top,
// and ScreenRestore copies the top one back and frees it. Slots below savedCount own their blocks,
// the others are null. After saving A and then B the count is 2, so the first restore reads slot 1
// and brings back B.
uint8_t* savedScreens[kConSavedScreens];
uint16_t savedCount = 0;

uint8_t* AllocateScreen() {
  if (gTestHooks.failScreenAllocation != nullptr && gTestHooks.failScreenAllocation()) return nullptr;
  return static_cast<uint8_t*>(std::malloc(kScreenBytes));
}

ConOutOfMemoryStop outOfMemoryStop = nullptr;

[[noreturn]] void OutOfMemory() {
  char figures[64];
  std::snprintf(figures, sizeof figures, "mem=%lu, stack=%lu.", HostLargestFreeBlock(), HostFreeStack());
  if (outOfMemoryStop != nullptr) outOfMemoryStop(figures);
  // The console on its own: nothing of a program's to remove.
  ShowMemoryGuard(figures);
  ScrFlush();
  ScrClose();
  std::exit(kExitFailure);
}

}  // namespace

void ConSetOutOfMemoryStop(ConOutOfMemoryStop stop) { outOfMemoryStop = stop; }

void ShowMemoryGuard(const char* figures) {
  ScrStdout(figures);
  ConReadKey();
  ScrOutText("ScreenSave");
}

void ScreenSave() {
  if (savedCount >= kConSavedScreens) {
    ConsoleDiagnostic(__LINE__);
    return;
  }
  uint8_t* block = AllocateScreen();
  if (block == nullptr) OutOfMemory();
  std::memcpy(block, ScreenMemory(), kScreenBytes);
  savedScreens[savedCount] = block;
  ++savedCount;
}

void ScreenRestore() {
  if (savedCount <= 0) {
    ConsoleDiagnostic(__LINE__);
    return;
  }
  --savedCount;
  std::memcpy(ScreenMemory(), savedScreens[savedCount], kScreenBytes);
  std::free(savedScreens[savedCount]);
  savedScreens[savedCount] = nullptr;
}

int SavedScreenCount() { return savedCount; }

// Frees the copies without drawing them.
void ConResetSavedScreens() {
  while (savedCount > 0) {
    --savedCount;
    std::free(savedScreens[savedCount]);
    savedScreens[savedCount] = nullptr;
  }
}
