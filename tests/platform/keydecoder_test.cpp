// Terminal byte strings to key words, as tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/keyboard_decoder.h"

namespace {

// Feeds the bytes; "\xFF" is not a byte here but the escape delay passing.
std::vector<uint16_t> Decode(const std::string& bytes, bool timeoutAtEnd = true) {
  // Each call starts its own decoder, so bytes one case leaves unfinished cannot reach the next.
  KeyDecoder d;
  KeyDecoderInit(&d);
  std::vector<uint16_t> keys;
  uint16_t out[2];
  // The bytes are read unsigned: as a signed char, 0xFF would be -1 and never equal the 0xFF test
  // below.
  for (unsigned char b : bytes) {
    std::size_t n = b == 0xFF ? KeyDecoderTimeout(&d, out, 2) : KeyDecoderFeed(&d, b, out, 2);
    EXPECT_LE(n, 2u);
    keys.insert(keys.end(), out, out + n);
  }
  // The closing delay flushes what is still held. A table row holding just ESC gets its Esc key
  // from here, and after it nothing may be pending.
  if (timeoutAtEnd) {
    std::size_t n = KeyDecoderTimeout(&d, out, 2);
    keys.insert(keys.end(), out, out + n);
    EXPECT_FALSE(KeyDecoderPending(&d));
  }
  return keys;
}

// One table row: the name is printed only on a mismatch, and keys lists the expected words in
// order. The string is built from a literal, so a zero byte in it would cut it short.
struct Case {
  const char* name;
  std::string bytes;
  std::vector<uint16_t> keys;
};

// A key word has the scan code in its high byte and the character in its low byte: Enter is 1C
// with 0D. Keys that have no character, such as the arrows, have a zero low byte.
constexpr uint16_t kUp = 0x4800, kDown = 0x5000, kLeft = 0x4B00, kRight = 0x4D00;
constexpr uint16_t kHome = 0x4700, kEnd = 0x4F00, kPgUp = 0x4900, kPgDn = 0x5100;
constexpr uint16_t kIns = 0x5200, kDel = 0x5300, kEsc = 0x011B, kEnter = 0x1C0D;
// F1 is 0x3B00 and F10 is 0x4400, one scan code apart each; the tables use it for 1 to 10 only.
constexpr uint16_t F(int n) { return uint16_t((0x3A + n) << 8); }

// Shift shows only in the character: a and A share scan code 1E, and % has the 06 of the key it
// sits on. Ctrl-A keeps its scan code, while Ctrl-C becomes a word of zero.
const Case kPlain[] = {
    {"letters", "aA", {0x1E61, 0x1E41}},
    {"digits and punctuation", "1%\\", {0x0231, 0x0625, 0x2B5C}},
    {"carriage return", "\r", {kEnter}},
    {"line feed", "\n", {kEnter}},
    {"tab", "\t", {0x0F09}},
    {"space", " ", {0x3920}},
    {"backspace ^H", "\b", {0x0E08}},
    {"backspace DEL", "\x7F", {0x0E08}},
    {"ctrl-c is break", "\x03", {0x0000}},
    {"ctrl-a", "\x01", {0x1E01}},
};

// A modifier is a second parameter and does not change the key: in ESC [ 5 ; 3 ~ the 5 alone picks
// PgUp. The tilde numbers are not continuous, F5 is 15 and F6 is 17. The Linux console puts a
// second [ before its letter, so that [ must not end the sequence.
const Case kEscapes[] = {
    {"lone esc after the delay", "\x1B", {kEsc}},
    {"two escs", "\x1B\x1B", {kEsc, kEsc}},
    {"csi arrows", "\x1B[A\x1B[B\x1B[C\x1B[D", {kUp, kDown, kRight, kLeft}},
    {"ss3 arrows", "\x1BOA\x1BOB\x1BOC\x1BOD", {kUp, kDown, kRight, kLeft}},
    {"modifiers ignored", "\x1B[1;5A\x1B[1;2D\x1B[5;3~", {kUp, kLeft, kPgUp}},
    {"home and end forms",
     "\x1B[H\x1B[F\x1BOH\x1BOF\x1B[1~\x1B[4~\x1B[7~\x1B[8~",
     {kHome, kEnd, kHome, kEnd, kHome, kEnd, kHome, kEnd}},
    {"pages", "\x1B[5~\x1B[6~", {kPgUp, kPgDn}},
    {"insert delete", "\x1B[2~\x1B[3~", {kIns, kDel}},
    {"ss3 f1-f4", "\x1BOP\x1BOQ\x1BOR\x1BOS", {F(1), F(2), F(3), F(4)}},
    {"csi f1-f4 with modifier", "\x1B[1;2P\x1B[1;5R", {F(1), F(3)}},
    {"tilde f1-f10",
     "\x1B[11~\x1B[12~\x1B[13~\x1B[14~\x1B[15~\x1B[17~\x1B[18~\x1B[19~\x1B[20~\x1B[21~",
     {F(1), F(2), F(3), F(4), F(5), F(6), F(7), F(8), F(9), F(10)}},
    {"linux console f1-f5", "\x1B[[A\x1B[[B\x1B[[C\x1B[[D\x1B[[E", {F(1), F(2), F(3), F(4), F(5)}},
    {"keypad enter", "\x1BOM", {kEnter}},
    {"shift tab", "\x1B[Z", {0x0F00}},
};

// An unknown sequence has to be swallowed up to its final byte, or its tail would come out as
// typed keys: after ESC [ 99 ~ only the a may appear. A control byte or a new ESC inside a
// sequence drops what was begun and is then handled itself.
const Case kDropped[] = {
    {"unknown tilde number", "\x1B[99~a", {0x1E61}},
    {"f11 f12", "\x1B[23~\x1B[24~", {}},
    {"private csi", "\x1B[?1;2c", {}},
    {"mouse sgr", "\x1B[<0;10;5M", {}},
    {"unknown final", "\x1B[5n", {}},
    {"intermediate", "\x1B[1 q", {}},
    {"overlong csi to its final",
     "\x1B[1;2;3;4;5;6;7;8;9;10;11;12A"
     "b",
     {0x3062}},
    {"unfinished csi after the delay",
     "\x1B[1;5\xFF"
     "x",
     {0x2D78}},
    {"unknown ss3", "\x1BOx", {}},
    {"linux console unknown", "\x1B[[Z", {}},
    {"control inside csi restarts", "\x1B[1\r", {kEnter}},
    {"esc inside csi starts anew", "\x1B[1\x1B[B", {kDown}},
};

// Alt (Meta) with a key arrives as ESC and the key: a key of its own.
constexpr uint16_t kAltOther = kKeyAltOther;
// Alt words have a zero low byte: Alt+X is 0x2D00, a plain x is 0x2D78. The digit row has codes of
// its own from 0x7800 for 1 to 0x8100 for 0, but Alt+! keeps scan code 02. ESC [ and ESC O may
// also begin a sequence, so only the delay makes them Alt keys. Some literals are split because a
// hex escape takes every hex digit after it.
const Case kAlt[] = {
    {"letters either case", "\x1Bx\x1BX\x1By", {0x2D00, 0x2D00, 0x1500}},
    {"digits and - =",
     "\x1B"
     "1\x1B"
     "9\x1B"
     "0\x1B-\x1B=",
     {0x7800, 0x8000, 0x8100, 0x8200, 0x8300}},
    {"punctuation", "\x1B.\x1B/\x1B;\x1B\\\x1B!", {0x3400, 0x3500, 0x2700, 0x2B00, 0x0200}},
    {"alt+space is not space", "\x1B ", {kAltOther}},
    {"alt+enter, tab, backspace, ctrl-c",
     "\x1B\r\x1B\t\x1B\x7F\x1B\b\x1B\x03",
     {kAltOther, kAltOther, kAltOther, kAltOther, kAltOther}},
    {"alt+[ and alt+O alone", "\x1B[\xFF\x1BO", {0x1A00, 0x1800}},
    {"alt with a character beyond ascii", "\x1B\xC3\xA9\x1B\xE2\x94\x8C", {kAltOther, kAltOther}},
    {"alt with a cut character", "\x1B\xC3q", {kKeyUnknownChar, 0x1071}},
    {"alt then a plain key",
     "\x1B"
     "ab",
     {0x1E00, 0x3062}},
    {"esc, then alt+x", "\x1B\x1Bx", {kEsc, 0x2D00}},
    {"esc after the delay, then x", "\x1B\xFFx", {kEsc, 0x2D78}},
    {"lone esc stays esc", "\x1B", {kEsc}},
};

// Mapped characters have a zero scan code, so e acute is 0x0082. A malformed sequence counts once,
// not once per byte: E0 80 AF gives one unknown key. C0 and FE can each begin nothing, so they
// give two. A byte that cuts a character short is still decoded as its own key.
const Case kUtf8[] = {
    {"e acute maps to its code", "\xC3\xA9", {0x0082}},
    {"box corner", "\xE2\x94\x8C", {0x00DA}},
    {"unmappable", "\xE2\x82\xAC", {kKeyUnknownChar}},
    {"four bytes", "\xF0\x9F\x98\x80", {kKeyUnknownChar}},
    {"overlong", "\xE0\x80\xAF", {kKeyUnknownChar}},
    {"surrogate", "\xED\xA0\x80", {kKeyUnknownChar}},
    {"stray continuation", "\x80", {kKeyUnknownChar}},
    {"invalid lead", "\xC0\xFE", {kKeyUnknownChar, kKeyUnknownChar}},
    {"cut by ascii", "\xC3q", {kKeyUnknownChar, 0x1071}},
    {"cut by the delay", "\xE2\x94", {kKeyUnknownChar}},
    {"cut by esc", "\xC3\x1B[A", {kKeyUnknownChar, kUp}},
};

// A failed row does not stop the table: EXPECT_EQ reports it by name and the loop goes on.
void RunTable(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) EXPECT_EQ(Decode(c->bytes), c->keys) << c->name;
}

constexpr uint16_t kPasteStart = KeyWord(kScanPasteStart, 0), kPasteEnd = KeyWord(kScanPasteEnd, 0);
// Pasted bytes have their own scan code, so a pasted carriage return cannot be taken for the Enter
// key. The cast keeps a negative char from spreading its sign bits.
constexpr uint16_t P(char c) { return KeyWord(kScanPasteByte, uint8_t(c)); }
// Stands for the first n bytes of the end mark that turned out not to be one. ESC [ 2 0 x gives
// Held(4) and then the x, so even a broken mark needs only two words.
constexpr uint16_t Held(int n) { return KeyWord(kScanPasteHeld, uint8_t(n)); }

// Between the marks only the full end mark has a meaning: Ctrl-C is no break there and an arrow
// sequence is no arrow.
const Case kPaste[] = {
    {"a paste", "\x1B[200~a b\x1B[201~", {kPasteStart, P('a'), P(' '), P('b'), kPasteEnd}},
    {"keys after it", "\x1B[200~a\x1B[201~b", {kPasteStart, P('a'), kPasteEnd, 0x3062}},
    {"control bytes and escapes are its own",
     "\x1B[200~\r\x03\x1B[A\x1B[201~",
     {kPasteStart, P('\r'), P('\x03'), Held(2), P('A'), kPasteEnd}},
    {"an end mark begun and not finished",
     "\x1B[200~\x1B[20x\x1B[201~",
     {kPasteStart, Held(4), P('x'), kPasteEnd}},
    {"a begun end mark and a new one", "\x1B[200~\x1B[2\x1B[201~", {kPasteStart, Held(3), kPasteEnd}},
    {"the delay does not end it",
     std::string("\x1B[200~a\xFF") + "b\x1B[201~",
     {kPasteStart, P('a'), P('b'), kPasteEnd}},
    {"an end mark alone is dropped", "\x1B[201~x", {0x2D78}},
};

TEST(KeyDecoder, PlainBytes) { RunTable(std::begin(kPlain), std::end(kPlain)); }
TEST(KeyDecoder, EscapeSequences) { RunTable(std::begin(kEscapes), std::end(kEscapes)); }
TEST(KeyDecoder, UnknownSequencesAreDroppedWhole) { RunTable(std::begin(kDropped), std::end(kDropped)); }
TEST(KeyDecoder, AltWithAKeyIsAKeyOfItsOwn) { RunTable(std::begin(kAlt), std::end(kAlt)); }
TEST(KeyDecoder, Utf8IsOneKeyPerCharacter) { RunTable(std::begin(kUtf8), std::end(kUtf8)); }

TEST(KeyDecoder, PasteIsGivenByteForByteBetweenItsMarks) { RunTable(std::begin(kPaste), std::end(kPaste)); }

// Looks at the count after each byte, which the tables cannot show since they compare only the
// collected words.
TEST(KeyDecoder, SequenceIsHeldUntilComplete) {
  KeyDecoder d;
  KeyDecoderInit(&d);
  uint16_t out[2];
  EXPECT_EQ(KeyDecoderFeed(&d, 0x1B, out, 2), 0u);
  EXPECT_TRUE(KeyDecoderPending(&d));
  EXPECT_EQ(KeyDecoderFeed(&d, '[', out, 2), 0u);
  EXPECT_EQ(KeyDecoderFeed(&d, '6', out, 2), 0u);
  EXPECT_TRUE(KeyDecoderPending(&d));
  // Asserted, because out[0] is meaningful only if a word was delivered.
  ASSERT_EQ(KeyDecoderFeed(&d, '~', out, 2), 1u);
  EXPECT_EQ(out[0], kPgDn);
  EXPECT_FALSE(KeyDecoderPending(&d));
  EXPECT_EQ(KeyDecoderTimeout(&d, out, 2), 0u);  // nothing held: nothing comes
}

TEST(KeyDecoder, EveryByteAfterAnyPrefixKeepsWithinBounds) {
  // Each byte after each short prefix: never more than two words, never a
  // held sequence longer than the buffer, and the delay always empties it.
  const std::string prefixes[] = {"",        "\x1B", "\x1B[",    "\x1BO", "\x1B[[",
                                  "\x1B[1;", "\xC3", "\xE2\x94", "\xF0"};
  for (const std::string& p : prefixes) {
    // An int counter, since a uint8_t would wrap from 255 to 0 and the loop would never end.
    for (int b = 0; b < 256; ++b) {
      // A new decoder for every pair of prefix and byte, so a failure depends on that pair alone.
      KeyDecoder d;
      KeyDecoderInit(&d);
      uint16_t out[2];
      for (unsigned char c : p) ASSERT_LE(KeyDecoderFeed(&d, c, out, 2), 2u);
      ASSERT_LE(KeyDecoderFeed(&d, uint8_t(b), out, 2), 2u);
      ASSERT_LE(d.count, sizeof d.pending);
      KeyDecoderTimeout(&d, out, 2);
      ASSERT_FALSE(KeyDecoderPending(&d)) << b;
    }
  }
}

}  // namespace
