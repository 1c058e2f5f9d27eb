// Fixtures of the program-flow tests.
#include "tests/quellar/flow_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "datafile/datafile.h"
#include "platform/dos.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "quellar/quellar.h"
#include "tests/datafile/package_fixture.h"
#include "tests/support/headless.h"
#include "tests/support/seams.h"

namespace flow {

namespace {

// Plays a list of keys to the program and records what it shows at each wait. StartScript fills
// these four variables and installs Observer, which uses them at every wait; the trace functions
// read the record afterwards. They are shared by the whole process, so one script runs at a time.
Keys gScript;
std::size_t gNext = 0;
// When empty, the whole screen text is recorded.
StateFn gState;
std::vector<std::string> gTrace;

void Observer() {
  // Recorded before a key is supplied, so a box that finds the script exhausted is still in the
  // trace.
  gTrace.push_back(gState ? gState() : ScreenText());
  // A key already waiting will serve this wait; adding another would shift the script by one.
  if (KbdQueued() > 0) return;
  // Leaves the wait by exception, where the program would otherwise wait for a key that never
  // comes.
  if (gNext >= gScript.size()) throw ScriptEnd{};
  KbdQueueKey(gScript[gNext++]);
}

}  // namespace

Keys Text(const char* text) {
  Keys keys;
  for (const char* p = text; *p != '\0'; ++p) keys.push_back(KbdWordForChar(static_cast<unsigned char>(*p)));
  return keys;
}

Keys operator+(Keys a, const Keys& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Round brackets choose the count-and-value constructor. times must not be negative, as it would
// turn into a huge size.
Keys Repeat(uint16_t key, int times) { return Keys(std::size_t(times), key); }

void StartScript(const Keys& keys, StateFn state) {
  gScript = keys;
  gNext = 0;
  gState = std::move(state);
  gTrace.clear();
  // Keys left from an earlier run would answer the first boxes in place of this script.
  KbdQueueClear();
  ConsoleSetKeyObserver(Observer);
}

// The trace and the key position stay readable. Dropping gState matters because it may hold
// references to a test's locals.
void StopScript() {
  ConsoleSetKeyObserver(nullptr);
  gState = nullptr;
}

// Cannot wrap below zero: Observer checks the size before it advances gNext.
std::size_t ScriptLeft() { return gScript.size() - gNext; }

const std::vector<std::string>& Trace() { return gTrace; }

std::string CollapsedTrace(const char* separator) {
  std::string out;
  std::string last;
  for (const std::string& entry : gTrace) {
    // Empty entries do not reset last, so "A", "", "A" gives one A, whereas "A", "B", "A" gives
    // all three.
    if (entry.empty() || entry == last) continue;
    if (!out.empty()) out += separator;
    out += entry;
    last = entry;
  }
  return out;
}

// Unlike CollapsedTrace, keeps empty entries, and they separate equal neighbours.
std::vector<std::string> CollapsedWaits() {
  std::vector<std::string> out;
  for (const std::string& entry : gTrace) {
    if (out.empty() || out.back() != entry) out.push_back(entry);
  }
  return out;
}

// The index counts raw waits, repeats included, so it does not fit the collapsed lists.
int WaitShowing(const std::string& text) {
  for (std::size_t i = 0; i < gTrace.size(); ++i) {
    if (gTrace[i].find(text) != std::string::npos) return int(i);
  }
  return -1;
}

std::string ScreenText() {
  std::string out;
  for (int r = 1; r <= kScreenRows; ++r) {
    out += Row(r);
    out += '\n';
  }
  return out;
}

// Matches within one row only and gives positions counted from 1; row and col are untouched when
// nothing is found.
bool Find(const std::string& text, int* row, int* col) {
  for (int r = 1; r <= kScreenRows; ++r) {
    std::size_t at = ScrRowText(r).find(text);
    if (at != std::string::npos) {
      *row = r;
      *col = int(at) + 1;
      return true;
    }
  }
  return false;
}

void LoadPackage(const std::vector<DiskSetup>& disks, uint8_t optionFlags) {
  fixture::DATResetForTest();
  std::strcpy(dataHeader.baseName, "pkg00001");
  std::strcpy(dataHeader.version, "2.5");
  std::strcpy(dataHeader.shortDescription, "Sample Suite");
  std::strcpy(dataHeader.longDescription, "Sample Suite for testing the distribution flows");
  std::strcpy(dataHeader.language, "US");
  std::strcpy(dataHeader.defaultDestination, "C:\\SOFT");
  dataHeader.optionFlags = optionFlags;
  dataHeader.diskCount = uint8_t(disks.size());
  for (std::size_t i = 0; i < disks.size(); ++i) {
    // Zeroed, so fields not set below read as 0.
    auto* record = static_cast<DiskRecord*>(std::calloc(1, kRecordSize));
    std::strcpy(record->fileName, disks[i].fileName.c_str());
    std::strcpy(record->subdirectory, disks[i].subdirectory.c_str());
    record->diskFlags = uint8_t(i + 1);
    diskRecords[i] = record;
  }
  // As the run sequence leaves it after loading.
  CapitalizeBaseName();
}

// printf repeats its format for each argument, giving a line such as "path|-d|-o|C:\SOFT|". The
// line is written before body runs, so an archive that is killed or waits is logged too.
std::string ArchiveScript(const std::string& logHost, int exitCode, const std::string& body) {
  // A script run from the held working directory is read as /dev/fd/N/NAME:
  // the file that stands behind it is logged.
  return "#!/bin/sh\n"
         "printf '%s|' \"$(readlink -f \"$0\")\" \"$@\" >> '" +
         logHost +
         "'\n"
         "printf '\\n' >> '" +
         logHost + "'\n" + body + "exit " + std::to_string(exitCode) + "\n";
}

void WriteArchive(const TempDrive& drive, const std::string& name, int exitCode, const std::string& body) {
  drive.WriteFile("WORK/" + name, ArchiveScript(drive.Host("RUNS.LOG"), exitCode, body), 0700);
}

std::string UnpackBody(const TempDrive& drive, const std::string& name) {
  // $3 is the destination, after -d and -o. "C:\SOFT\SUB" becomes "/SOFT/SUB" and is appended to
  // the drive's root, so it must have a backslash after the colon.
  return "rel=$(printf '%s' \"$3\" | sed -e 's/^[A-Za-z]://' -e 's/\\\\/\\//g')\n"
         "mkdir -p '" +
         drive.root + "'\"$rel\" && echo " + name + " > '" + drive.root + "'\"$rel/" + name + ".TXT\"\n";
}

std::vector<std::string> ArchiveRuns(const TempDrive& drive) {
  std::vector<std::string> runs;
  std::string log = drive.ReadFile("RUNS.LOG");
  std::size_t start = 0;
  // Only lines ended by a newline count as runs.
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    runs.push_back(log.substr(start, end - start));
  }
  return runs;
}

namespace {
std::function<void()> gExitCheck;
void ThanksHook(int code) {
  // The checks below must not be interrupted by a scripted key wait.
  StopScript();
  if (gExitCheck) gExitCheck();
  int status = code;
  // A failed expectation takes precedence over a missing thanks line, and both replace the
  // program's own code.
  if (::testing::Test::HasFailure()) {
    status = kChildTestFailed;
  } else if (Row(1) != "Thank you for using Corvane products.") {
    status = kNoThanks;
  }
  // _exit does not flush stdio, so buffered failure messages would be lost.
  std::fflush(nullptr);
  _exit(status);
}
}  // namespace

void ExpectThanksOnExit(std::function<void()> check) {
  gExitCheck = std::move(check);
  SetExitHook(ThanksHook);
}

void FlowTest::SetUp() {
  HeadlessScreen();
  SetColors(2, 0);
  std::strcpy(WorkDirectory, "C:\\WORK");
  // Held as the extraction holds it: the archives run from there.
  ASSERT_EQ(DosMkdir(WorkDirectory, 0700), 0);
  // Needs the directory made just above.
  ASSERT_EQ(DATOpenWorkPlace(WorkDirectory), 1);
  FatalExitCode = 1;
  DosSetChildLog(drive.Host("CHILD.LOG").c_str());
}

void FlowTest::TearDown() {
  StopScript();
  KbdQueueClear();
  fixture::DATResetForTest();
  DATCloseWorkPlaceForTest();
  std::memset(WorkDirectory, 0, sizeof WorkDirectory);
}

}  // namespace flow
