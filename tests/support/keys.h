// Key words as the keyboard gives them, for queuing in tests.
#pragma once

#include <cstdint>

#include "platform/keyboard.h"

namespace testkeys {

// Builds key words from a scan code and a character code, as compile-time constants that a test
// can pass to KbdQueueKey.
constexpr uint16_t kEnter = KeyWord(kScanEnter, 0x0D);
constexpr uint16_t kEsc = KeyWord(kScanEsc, 0x1B);
constexpr uint16_t kTab = KeyWord(kScanTab, 0x09);
constexpr uint16_t kSpace = KeyWord(kScanSpace, 0x20);
constexpr uint16_t kBackspace = KeyWord(kScanBackspace, 0x08);
// Function, cursor and Delete keys have no character here, so the second part is 0 and the scan
// code alone tells them apart.
constexpr uint16_t kF1 = KeyWord(kScanF1, 0);
constexpr uint16_t kF3 = KeyWord(kScanF3, 0);
constexpr uint16_t kHome = KeyWord(kScanHome, 0);
constexpr uint16_t kEnd = KeyWord(kScanEnd, 0);
constexpr uint16_t kPgUp = KeyWord(kScanPgUp, 0);
constexpr uint16_t kPgDn = KeyWord(kScanPgDn, 0);
constexpr uint16_t kUp = KeyWord(kScanUp, 0);
constexpr uint16_t kDown = KeyWord(kScanDown, 0);
constexpr uint16_t kLeft = KeyWord(kScanLeft, 0);
constexpr uint16_t kRight = KeyWord(kScanRight, 0);
constexpr uint16_t kDelete = KeyWord(kScanDelete, 0);
// A bare zero, with no scan code.
constexpr uint16_t kBreak = 0;  // Ctrl-Break

}  // namespace testkeys
