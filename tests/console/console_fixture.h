// Headless screen fixture for the console tests: keys are handed to the
// console one wait at a time, and the screen is captured at every wait so
// that a box or list can be looked at while it is up.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/keyboard.h"
#include "platform/screen.h"
#include "tests/support/keys.h"

namespace contest {

using namespace testkeys;

// One character as its US-layout key.
uint16_t Ch(char c);

// The screen as it was when the console began one wait for a key.
struct Snapshot {
  uint8_t cells[kScreenBytes];
  uint16_t cursorShape;
  int row;
  int col;
  uint8_t Char(int row, int col) const { return cells[((row - 1) * kScreenCols + (col - 1)) * 2]; }
  uint8_t Attr(int row, int col) const { return cells[((row - 1) * kScreenCols + (col - 1)) * 2 + 1]; }
  std::string Text(int row, int col, int length) const;
};

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Each wait of the console gets the keys of the next step, queued at
  // once (so that keys after the first of a step are type-ahead).
  void Steps(std::vector<std::vector<uint16_t>> steps);
  // One key per wait.
  void Keys(std::initializer_list<uint16_t> keys);
  // Keys queued now, before the operation starts: type-ahead.
  void TypeAhead(std::initializer_list<uint16_t> keys);
  // Number of waits so far, and the screen at each.
  int Waits() const;
  const Snapshot& At(int wait) const;
  // Steps not yet handed over.
  int StepsLeft() const;

  // Fills the whole screen with one character in one attribute.
  static void Fill(char ch, int text, int back);
};

uint8_t CellChar(int row, int col);
std::string Text(int row, int col, int length);
// Checks that `out` is exactly one console diagnostic; returns its line.
int ExpectDiagnostic(const std::string& out);

}  // namespace contest
