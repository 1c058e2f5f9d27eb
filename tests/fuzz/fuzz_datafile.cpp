// The data file reader and the extraction on an arbitrary file: whatever
// the bytes, the run either stops through the exit routine or writes only
// into the working directory, and the removal leaves nothing behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "console/console.h"
#include "datafile/datafile.h"
#include "platform/dos.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "report/report.h"
#include "tests/fuzz/fuzz_scratch.h"
#include "tests/support/headless.h"
#include "tests/support/seams.h"

namespace {

// Back to the data file's state before any load.
void DATResetForTest() {
  DATReleaseRecords();
  std::memset(&dataHeader, 0, sizeof dataHeader);
  for (int& flag : diskFileExtracted) flag = 0;
}

struct ExitCalled {};
void ThrowOnExit(int) { throw ExitCalled{}; }

std::string gRoot;
int gKeysFed;

// Boxes drop keys typed ahead, so keys are given one per wait: alternately
// a "y" (the overwrite question) and Enter (the error boxes). A run that
// keeps waiting past the cap ends through the empty queue: a finding.
void FeedKey() {
  if (++gKeysFed > 1000) return;
  KbdQueueKey(KbdWordForChar(gKeysFed % 2 ? 'y' : '\r'));
}

void Setup() {
  gRoot = MakeScratch("tessaly-fuzz");
  setenv(kDrivesVariable, ("C=" + gRoot).c_str(), 1);
  if (chdir(gRoot.c_str()) != 0) abort();
  DosDrivesInit();
  SetExitHook(ThrowOnExit);
  ConsoleSetKeyObserver(FeedKey);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gRoot.empty()) Setup();
  std::string prog = gRoot + "/PROG";
  FILE* f = fopen(prog.c_str(), "wb");
  if (size) fwrite(data, 1, size, f);
  fclose(f);

  DATResetForTest();
  ConsoleResetForTest();
  // The exit routine of the last run closed the screen.
  ScrOpen(&kHeadlessScreen, nullptr);
  ScrReset();
  KbdQueueClear();
  gKeysFed = 0;
  try {
    DATReadHeader(open(prog.c_str(), O_RDONLY | O_CLOEXEC), prog.c_str());
    mkdir((gRoot + "/WORK").c_str(), 0700);
    DATOpenWorkPlace("C:\\WORK", true);
    DATExtractFiles(prog.c_str());
  } catch (ExitCalled&) {
  }
  DATRemoveFiles();
  DATReleaseRecords();
  if (StrayEntries(gRoot, {"PROG"}) != 0) abort();  // something was written outside the working directory
  return 0;
}
