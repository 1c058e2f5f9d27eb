// The terminal back end's pieces inside the platform module: what the
// renderer needs from the cell buffer and what the terminal's key reading
// needs from the keyboard. Not for other modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The cell buffer's state that the terminal renders.
const uint8_t* ScrCells();
// Absolute 1-based screen position of the cursor (where it is shown).
void ScrCursorScreenPos(int* row, int* col);

// Whether a key ends the run from the size message: the message offers it
// then.
bool KbdQuitOffered();
// A quit key came while the size message showed: the quit handler runs.
void KbdTermQuitIfAsked();

// The keyboard's side of the terminal's bytes (keyboard.cpp). `usable`:
// the terminal is large enough for keys to act on the screen (else they
// are dropped but for the quit keys); `suspend`: the terminal's suspend
// character, or -1.
//
// True when bytes of a sequence are held and no byte followed for the
// escape delay: KbdTermTimeout then decides what they were.
bool KbdTermSequenceDue();
void KbdTermTimeout(bool usable, int suspend);
// How long a wait for the next bytes may last: timeoutMs (negative for no
// limit), shortened while a sequence waits for its rest.
int KbdTermWaitMs(int timeoutMs);
void KbdTermBytes(const uint8_t* bytes, std::size_t count, bool usable, int suspend);
// The decoded keys not yet read, oldest first.
bool KbdTermKeyQueued();
uint16_t KbdTermNextKey();
