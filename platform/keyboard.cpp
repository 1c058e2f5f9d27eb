// Key words from the screen's back end, the pastes that came with them,
// and the queue of keys decoded from the bytes the terminal back end reads.
#include "platform/keyboard.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>

#include "platform/screen.h"
#include "platform/signals.h"
#include "platform/terminal.h"

namespace {

std::deque<uint16_t> gQueue;  // decoded terminal keys not yet read
KeyDecoder gDecoder;
bool gDecoderReady = false;
std::chrono::steady_clock::time_point gLastByte;
KbdQuitHandler gQuit = nullptr;
bool gQuitAsked = false;          // a quit key came while the size message showed
std::string gPasteComing;         // the bytes of a paste still arriving
std::deque<std::string> gPastes;  // one per kKeyPaste in the queue, in order
std::string gPasteRead;           // the paste of the kKeyPaste read last

// How long an Esc waits for the rest of a sequence before it counts as the
// key: long enough for a slow link to deliver a split one. ESCDELAY (in
// milliseconds, as curses programs read it) sets it otherwise.
constexpr int kEscDelayMs = 100;
constexpr int kEscDelayMaxMs = 10000;

std::chrono::milliseconds gEscDelay{kEscDelayMs};

std::chrono::milliseconds EscDelayFromEnvironment() {
  const char* given = std::getenv("ESCDELAY");
  if (given == nullptr || given[0] == '\0') return std::chrono::milliseconds(kEscDelayMs);
  char* end = nullptr;
  errno = 0;
  const long ms = std::strtol(given, &end, 10);
  if (errno != 0 || *end != '\0' || ms < 0 || ms > kEscDelayMaxMs)
    return std::chrono::milliseconds(kEscDelayMs);
  return std::chrono::milliseconds(ms);
}

void DecoderReady() {
  if (!gDecoderReady) {
    KeyDecoderInit(&gDecoder);
    gEscDelay = EscDelayFromEnvironment();
    gDecoderReady = true;
  }
}

// The keys that end the run from the size message: those that leave
// every screen or answer the exit question (F3, Esc, Ctrl-C) and q.
bool QuitKey(uint16_t w) {
  return KeyScan(w) == kScanF3 || KeyScan(w) == kScanEsc || w == 0 || KeyChar(w) == 'q' || KeyChar(w) == 'Q';
}

// A paste's pieces from the decoder gathered into one; false for a word
// that is no part of a paste.
bool GatherPaste(uint16_t w, bool usable) {
  switch (KeyScan(w)) {
    case kScanPasteStart:
      gPasteComing.clear();
      return true;
    case kScanPasteByte:
      gPasteComing += char(KeyChar(w));
      return true;
    case kScanPasteHeld:
      gPasteComing.append(kPasteEndMark, KeyChar(w));
      return true;
    case kScanPasteEnd:
      // Dropped, as keys are, while the terminal is too small.
      if (usable) {
        KbdAddPaste(gPasteComing.data(), gPasteComing.size());
        gQueue.push_back(kKeyPaste);
      }
      gPasteComing.clear();
      return true;
    default:
      return false;
  }
}

// Decoded keys to the queue while the terminal is large enough; the
// suspend key stops the program wherever it comes.
void Emit(const uint16_t* words, std::size_t n, bool usable, int suspend) {
  for (std::size_t i = 0; i < n; ++i) {
    const uint16_t w = words[i];
    if (GatherPaste(w, usable)) continue;
    if (suspend >= 0 && SigStopsHandled() && w == KbdWordForChar(static_cast<unsigned char>(suspend))) {
      SigAskStop();
    } else if (usable) {
      gQueue.push_back(w);
    } else if (gQuit != nullptr && QuitKey(w)) {
      gQuitAsked = true;
    }
  }
}

}  // namespace

uint16_t KbdRead() {
  ScrFlush();
  SigCheck();
  const uint16_t w = ScrReadKey();
  if (w == kKeyPaste) {
    gPasteRead.clear();
    if (!gPastes.empty()) {
      gPasteRead = std::move(gPastes.front());
      gPastes.pop_front();
    }
  }
  return w;
}

void KbdAddPaste(const char* bytes, std::size_t length) { gPastes.emplace_back(bytes, length); }

const char* KbdPasteText() { return gPasteRead.c_str(); }

std::size_t KbdPasteLength() { return gPasteRead.size(); }

bool KbdHit() { return ScrKeyWaiting(); }

void KbdSetQuitHandler(KbdQuitHandler handler) { gQuit = handler; }

bool KbdQuitOffered() { return gQuit != nullptr; }

void KbdTermQuitIfAsked() {
  if (gQuitAsked) {
    gQuitAsked = false;
    gQuit();
  }
}

bool KbdTermSequenceDue() {
  DecoderReady();
  return KeyDecoderPending(&gDecoder) && std::chrono::steady_clock::now() - gLastByte >= gEscDelay;
}

int KbdTermWaitMs(int timeoutMs) {
  DecoderReady();
  if (!KeyDecoderPending(&gDecoder)) return timeoutMs;
  const auto left = gEscDelay - (std::chrono::steady_clock::now() - gLastByte);
  const int leftMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
  return timeoutMs < 0 || timeoutMs > leftMs ? leftMs : timeoutMs;
}

void KbdTermTimeout(bool usable, int suspend) {
  DecoderReady();
  uint16_t out[2];
  const std::size_t n = KeyDecoderTimeout(&gDecoder, out, 2);
  Emit(out, n, usable, suspend);
}

void KbdTermBytes(const uint8_t* bytes, std::size_t count, bool usable, int suspend) {
  DecoderReady();
  gLastByte = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    uint16_t out[2];
    const std::size_t n = KeyDecoderFeed(&gDecoder, bytes[i], out, 2);
    Emit(out, n, usable, suspend);
  }
}

bool KbdTermKeyQueued() { return !gQueue.empty(); }

uint16_t KbdTermNextKey() {
  const uint16_t w = gQueue.front();
  gQueue.pop_front();
  return w;
}
