// Key words from the screen's back end (the terminal's bytes decoded
// here), and the US-layout scan codes of plain characters.
#include "platform/keyboard.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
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
constexpr int kSignalPollMs = 100;  // upper bound on how late a signal is acted on

// Scan codes of the US layout for 0x20..0x7E; shifted and unshifted
// characters of one key share its code.
constexpr uint8_t kAsciiScan[95] = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28,  // space ! " # $ % & '
    0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,  // ( ) * + , - . /
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // 0 1 2 3 4 5 6 7
    0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,  // 8 9 : ; < = > ?
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22,  // @ A B C D E F G
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // H I J K L M N O
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11,  // P Q R S T U V W
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,  // X Y Z [ \ ] ^ _
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22,  // ` a b c d e f g
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // h i j k l m n o
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11,  // p q r s t u v w
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29,        // x y z { | } ~
};

// Control characters other than the named keys: Ctrl+letter keeps the
// letter's scan code, as the BIOS gives it.
// The scan code of the key that types a printable character.
constexpr uint8_t ScanOf(char printable) { return kAsciiScan[uint8_t(printable) - 0x20]; }

// Ctrl with @ \ ] ^ _ gives the characters 0x00 and 0x1C to 0x1F.
uint16_t ControlWord(unsigned char ch) {
  switch (ch) {
    case 0x00:
      return KeyWord(ScanOf('@'), ch);
    case 0x1C:
      return KeyWord(ScanOf('\\'), ch);
    case 0x1D:
      return KeyWord(ScanOf(']'), ch);
    case 0x1E:
      return KeyWord(ScanOf('^'), ch);
    case 0x1F:
      return KeyWord(ScanOf('_'), ch);
    default:
      return KeyWord(ScanOf(char('a' + ch - 1)), ch);
  }
}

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
void Emit(const uint16_t* words, std::size_t n, bool usable) {
  const int suspend = TermSuspendChar();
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

// Reads what the terminal has and decodes it; waits at most timeoutMs.
// Keys read while the terminal is too small are dropped but for the quit
// keys.
void Pump(int timeoutMs) {
  DecoderReady();
  const int fd = TermInputFd();
  if (fd < 0) return;
  if (KeyDecoderPending(&gDecoder)) {
    const auto left = gEscDelay - (std::chrono::steady_clock::now() - gLastByte);
    const int leftMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
    if (left <= std::chrono::milliseconds(0)) {
      uint16_t out[2];
      const bool usable = TermCheckSize();
      const std::size_t n = KeyDecoderTimeout(&gDecoder, out, 2);
      Emit(out, n, usable);
      return;
    }
    if (timeoutMs < 0 || timeoutMs > leftMs) timeoutMs = leftMs;
  }
  pollfd p = {fd, POLLIN, 0};
  const int r = poll(&p, 1, timeoutMs);
  if (r <= 0) return;  // timeout, or a signal to be looked at by the caller
  uint8_t buf[256];
  const ssize_t got = read(fd, buf, sizeof buf);
  if (got <= 0) {
    // The terminal went away: nothing more will come. Treat it as a
    // hang-up, also when SIGHUP itself is ignored, so that the run ends
    // through the stop handler instead of waiting forever.
    if (got == 0 || (errno != EINTR && errno != EAGAIN)) SigRecord(SIGHUP);
    return;
  }
  gLastByte = std::chrono::steady_clock::now();
  const bool usable = TermCheckSize();
  for (ssize_t i = 0; i < got; ++i) {
    uint16_t out[2];
    const std::size_t n = KeyDecoderFeed(&gDecoder, buf[i], out, 2);
    Emit(out, n, usable);
  }
}

}  // namespace

uint16_t KbdWordForChar(unsigned char ch) {
  switch (ch) {
    case '\r':
    case '\n':
      return KeyWord(kScanEnter, '\r');
    case '\t':
      return KeyWord(kScanTab, '\t');
    case '\b':
    case 0x7F:
      return KeyWord(kScanBackspace, '\b');
    case 0x1B:
      return KeyWord(kScanEsc, 0x1B);
    default:
      break;
  }
  if (ch >= 0x20 && ch <= 0x7E) return KeyWord(ScanOf(char(ch)), ch);
  if (ch < 0x20) return ControlWord(ch);
  return KeyWord(0, ch);
}

uint16_t KbdAltWord(unsigned char ch) {
  if (ch >= '1' && ch <= '9') return KeyWord(uint8_t(kScanAlt1 + ch - '1'), 0);
  switch (ch) {
    case '0':
      return KeyWord(kScanAlt0, 0);
    case '-':
      return KeyWord(kScanAltMinus, 0);
    case '=':
      return KeyWord(kScanAltEquals, 0);
    default:
      break;
  }
  // The blank is left out: Alt+Space must not act as Space.
  if (ch > ' ' && ch <= '~') return KeyWord(ScanOf(char(ch)), 0);
  return kKeyAltOther;
}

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

bool TermQuitOffered() { return gQuit != nullptr; }

uint16_t TermReadKey() {
  while (gQueue.empty()) {
    SigCheck();
    if (gQuitAsked) {
      gQuitAsked = false;
      gQuit();
    }
    TermCheckSize();
    ScrFlush();
    Pump(kSignalPollMs);
  }
  const uint16_t w = gQueue.front();
  gQueue.pop_front();
  return w;
}

bool TermKeyWaiting() {
  if (gQueue.empty()) Pump(0);
  return !gQueue.empty();
}
