// Key words: BIOS-style 16-bit words (scan code in the high byte,
// character in the low byte), the US layout's words of plain characters,
// and the decoder that makes them of terminal bytes. Pure: no I/O, no
// clock, no state but the decoder's own.
#pragma once

#include <cstddef>
#include <cstdint>

// Scan codes (high byte of a key word).
enum : uint8_t {
  kScanEsc = 0x01,
  kScanBackspace = 0x0E,
  kScanTab = 0x0F,
  kScanEnter = 0x1C,
  kScanSpace = 0x39,
  kScanF1 = 0x3B,
  kScanF2 = 0x3C,
  kScanF3 = 0x3D,
  kScanF4 = 0x3E,
  kScanF5 = 0x3F,
  kScanF6 = 0x40,
  kScanF7 = 0x41,
  kScanF8 = 0x42,
  kScanF9 = 0x43,
  kScanF10 = 0x44,
  kScanHome = 0x47,
  kScanUp = 0x48,
  kScanPgUp = 0x49,
  kScanLeft = 0x4B,
  kScanRight = 0x4D,
  kScanEnd = 0x4F,
  kScanDown = 0x50,
  kScanPgDn = 0x51,
  kScanInsert = 0x52,
  kScanDelete = 0x53,
  kScanAlt1 = 0x78,  // Alt+1 to Alt+9 follow in order
  kScanAlt0 = 0x81,
  kScanAltMinus = 0x82,
  kScanAltEquals = 0x83,
  kScanBreak = 0xFF,  // what the console uses for a key word of 0
};

constexpr uint16_t KeyWord(uint8_t scan, uint8_t ch) { return uint16_t(scan << 8 | ch); }
constexpr uint8_t KeyScan(uint16_t word) { return uint8_t(word >> 8); }
constexpr uint8_t KeyChar(uint16_t word) { return uint8_t(word & 0xFF); }

// The key word a US keyboard gives for a plain ASCII character (letters,
// digits, punctuation, Enter, Tab, Backspace, Esc, Space).
uint16_t KbdWordForChar(unsigned char ch);

// Alt (or Meta) with a key, which a terminal sends as ESC and the key's
// bytes. Letters, digits and punctuation give the PC's Alt key words (the
// key's scan code, Alt+1 to Alt+0 and Alt+- Alt+= their own, with
// character 0); Alt with any other key gives kKeyAltOther. None of them
// has a role on any screen: no list, box or field knows their scan codes,
// and their character 0 is no letter.
constexpr uint8_t kScanAltOther = 0xF0;
constexpr uint16_t kKeyAltOther = uint16_t(kScanAltOther << 8);
uint16_t KbdAltWord(unsigned char ch);

// --- Terminal byte decoder (pure; fuzzed on its own) ----------------------
// Feed bytes as they arrive; completed key words come out through `out`.
// An escape sequence that is not known is dropped whole.
struct KeyDecoder {
  uint8_t pending[16];
  std::size_t count;
  bool discarding;  // an overlong sequence: bytes are dropped up to its final byte
  bool alt;         // the character held came after an ESC: Alt with it
  bool pasting;     // between the marks of a paste
  uint8_t endHeld;  // how many bytes of the paste's end mark are held
};
// What the decoder gives for a paste: its start and end marks and, between
// them, each byte of it as kScanPasteByte with the byte, or, for bytes that
// began like the end mark and were not, kScanPasteHeld with how many of
// the mark's first bytes they were. A paste ends only with its end mark.
constexpr uint8_t kScanPasteStart = 0xF2;
constexpr uint8_t kScanPasteByte = 0xF3;
constexpr uint8_t kScanPasteHeld = 0xF4;
constexpr uint8_t kScanPasteEnd = 0xF5;
constexpr char kPasteEndMark[] = "\x1B[201~";
// What a typed character without a code page 437 form gives: scan code 0
// and an inverted question mark, a character the entry field refuses.
constexpr uint16_t kKeyUnknownChar = 0x00A8;
void KeyDecoderInit(KeyDecoder* d);
// Returns the number of key words written to out (at most outCap; 2 is
// always enough for one byte).
std::size_t KeyDecoderFeed(KeyDecoder* d, uint8_t byte, uint16_t* out, std::size_t outCap);
// Called when no byte followed for the escape delay: a lone ESC becomes
// the Esc key, ESC [ and ESC O become Alt+[ and Alt+O, an unfinished
// sequence is dropped.
std::size_t KeyDecoderTimeout(KeyDecoder* d, uint16_t* out, std::size_t outCap);
// True while bytes are held waiting for the rest of a sequence.
bool KeyDecoderPending(const KeyDecoder* d);
