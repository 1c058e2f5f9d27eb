// Fixtures of the program-flow tests: key scripts fed one key per console
// wait (so that a bell's type-ahead discard finds nothing queued), a trace
// of what the screen showed at each wait, and package set-up helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "datafile/datafile.h"
#include "tests/support/keys.h"
#include "tests/support/support.h"

namespace flow {

using Keys = std::vector<uint16_t>;

using namespace testkeys;

// Each character as its key.
Keys Text(const char* text);
// Joins key lists.
Keys operator+(Keys a, const Keys& b);
Keys Repeat(uint16_t key, int times);

// Thrown at a wait that finds no scripted key left, so that a flow that
// waits longer than its script fails the test instead of ending it.
struct ScriptEnd {};

// What a wait records; by default the whole screen.
using StateFn = std::function<std::string()>;

// Starts feeding keys: at every console wait one scripted key is queued
// (when none is), after the state of the screen was recorded.
void StartScript(const Keys& keys, StateFn state = nullptr);
void StopScript();
std::size_t ScriptLeft();
// One entry per wait so far.
const std::vector<std::string>& Trace();
// The trace with runs of equal entries collapsed and empty entries dropped.
std::string CollapsedTrace(const char* separator = " ");
// The trace's entries with runs of equal entries collapsed.
std::vector<std::string> CollapsedWaits();
// Index of the first wait whose entry contains text, or -1.
int WaitShowing(const std::string& text);

// The 25 rows joined with line feeds (trailing blanks removed).
std::string ScreenText();
// Row, column (1-based) of the first cell where text starts, or false.
bool Find(const std::string& text, int* row, int* col);

// A loaded package: header fields set (the base name written in small
// letters, then capitalised as after loading), disk records allocated.
struct DiskSetup {
  std::string fileName;
  std::string subdirectory;
};
void LoadPackage(const std::vector<DiskSetup>& disks, uint8_t optionFlags = kOptionExtractLabel);

// A shell script that stands in for a disk's archive: it records its
// arguments in LOG (host path) and ends with `exitCode` after `body`.
std::string ArchiveScript(const std::string& logHost, int exitCode, const std::string& body = "");

// Writes an archive script as WORK/<name> on the drive (WorkDirectory is
// C:\WORK in FlowTest), mode 0700. `body` runs before the exit.
void WriteArchive(const TempDrive& drive, const std::string& name, int exitCode,
                  const std::string& body = "");
// A script body that writes <name>.TXT into the destination ($3).
std::string UnpackBody(const TempDrive& drive, const std::string& name);
// The archive runs logged so far: one line per run, "$0|$1|$2|$3|", $0
// as the host path of the file that ran.
std::vector<std::string> ArchiveRuns(const TempDrive& drive);

// A drive with the flows' state reset around each test.
class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  TempDrive drive;
};

// An exit hook for children: runs `check` (assertions on the trace), then
// ends with kChildTestFailed when an assertion failed, with kNoThanks when
// row 1 does not show the thank-you line, else with the exit code.
constexpr int kNoThanks = 97;
void ExpectThanksOnExit(std::function<void()> check = nullptr);

}  // namespace flow
