// Host keyboard: key words (keyboard_decoder.h) read through the screen's
// back end: decoded from terminal input by the terminal one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/keyboard_decoder.h"

// Waits for a key and returns its word (0 for Ctrl-Break). Flushes the
// screen first. Between keys it checks for a pending signal (signals.h).
uint16_t KbdRead();
// True when a key is waiting (does not block).
bool KbdHit();
// What F3, Esc, Ctrl-C and q do while the terminal is too small for the
// screen (the size message shows): the program ends its run there as the
// exit question's Yes does. Without a handler they are dropped like every
// other key.
using KbdQuitHandler = void (*)();
void KbdSetQuitHandler(KbdQuitHandler handler);

// A paste the terminal marked as one (bracketed paste): the key word
// kKeyPaste stands for it among the keys, in order, and the paste's bytes,
// as they came, are what KbdPasteText gives once that word has been read.
// Its character is 0, so no list, box or hot letter takes it for a key.
constexpr uint8_t kScanPaste = 0xF1;
constexpr uint16_t kKeyPaste = uint16_t(kScanPaste << 8);
// The bytes of the next paste whose kKeyPaste is queued among the keys
// (the terminal's keys queue both; a key script queues the word itself).
void KbdAddPaste(const char* bytes, std::size_t length);
// The bytes of the paste whose kKeyPaste KbdRead gave last; "" before any.
const char* KbdPasteText();
std::size_t KbdPasteLength();
