// Terminal bytes to BIOS key words, and the US layout's key words of plain
// characters. Pure: no I/O, no clock; the caller tells it when the escape
// delay has passed.
#include "platform/keyboard_decoder.h"

#include <cstring>

#include "platform/cp437.h"

namespace {

constexpr uint8_t kEsc = 0x1B;

constexpr uint16_t Ext(uint8_t scan) { return KeyWord(scan, 0); }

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

// The scan code of the key that types a printable character.
constexpr uint8_t ScanOf(char printable) { return kAsciiScan[uint8_t(printable) - 0x20]; }

// Control characters other than the named keys: Ctrl+letter keeps the
// letter's scan code, as the BIOS gives it; Ctrl with @ \ ] ^ _ gives the
// characters 0x00 and 0x1C to 0x1F.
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

// ESC [ n ~
struct TildeKey {
  int number;
  uint8_t scan;
};
constexpr TildeKey kTildeKeys[] = {
    {1, kScanHome}, {2, kScanInsert}, {3, kScanDelete}, {4, kScanEnd}, {5, kScanPgUp}, {6, kScanPgDn},
    {7, kScanHome}, {8, kScanEnd},    {11, kScanF1},    {12, kScanF2}, {13, kScanF3},  {14, kScanF4},
    {15, kScanF5},  {17, kScanF6},    {18, kScanF7},    {19, kScanF8}, {20, kScanF9},  {21, kScanF10},
};

// Final letters of ESC [ ... X and ESC O X.
struct LetterKey {
  uint8_t final;
  uint16_t word;
};
constexpr LetterKey kCsiLetters[] = {
    {'A', Ext(kScanUp)},   {'B', Ext(kScanDown)}, {'C', Ext(kScanRight)}, {'D', Ext(kScanLeft)},
    {'H', Ext(kScanHome)}, {'F', Ext(kScanEnd)},  {'P', Ext(kScanF1)},    {'Q', Ext(kScanF2)},
    {'R', Ext(kScanF3)},   {'S', Ext(kScanF4)},   {'Z', Ext(kScanTab)},  // shift-Tab
};
constexpr LetterKey kSs3Letters[] = {
    {'A', Ext(kScanUp)},
    {'B', Ext(kScanDown)},
    {'C', Ext(kScanRight)},
    {'D', Ext(kScanLeft)},
    {'H', Ext(kScanHome)},
    {'F', Ext(kScanEnd)},
    {'P', Ext(kScanF1)},
    {'Q', Ext(kScanF2)},
    {'R', Ext(kScanF3)},
    {'S', Ext(kScanF4)},
    {'M', KeyWord(kScanEnter, '\r')},
};
// Linux console: ESC [ [ A..E
constexpr LetterKey kLinuxF[] = {
    {'A', Ext(kScanF1)}, {'B', Ext(kScanF2)}, {'C', Ext(kScanF3)}, {'D', Ext(kScanF4)}, {'E', Ext(kScanF5)},
};

template <std::size_t N>
int FindLetter(const LetterKey (&table)[N], uint8_t final) {
  for (const LetterKey& k : table) {
    if (k.final == final) return k.word;
  }
  return -1;
}

void Reset(KeyDecoder* d) {
  d->count = 0;
  d->discarding = false;
  d->alt = false;
}

struct Out {
  uint16_t* words;
  std::size_t cap;
  std::size_t n;
  void Put(uint16_t w) {
    if (n < cap) words[n++] = w;
  }
};

// The parameters and final byte of a CSI sequence held in pending[2..].
int DecodeCsi(const KeyDecoder* d, uint8_t final) {
  const uint8_t* p = d->pending + 2;
  const std::size_t len = d->count - 2;
  // Private forms (mouse, replies) and intermediates name nothing we read.
  if (len > 0 && p[0] >= 0x3C && p[0] <= 0x3F) return -1;
  int first = -1;
  for (std::size_t i = 0; i < len; ++i) {
    if (p[i] < 0x30 || p[i] > 0x3F) return -1;
    if (p[i] == ';') break;
    if (p[i] > '9') return -1;
    if (first < 0) first = 0;
    if (first < 1000) first = first * 10 + (p[i] - '0');
  }
  if (final == '~') {
    if (first == 200) return KeyWord(kScanPasteStart, 0);
    for (const TildeKey& k : kTildeKeys) {
      if (k.number == first) return Ext(k.scan);
    }
    return -1;
  }
  // Modifiers (ESC [ 1 ; 5 A) are ignored; other numbers name nothing.
  if (first > 1) return -1;
  return FindLetter(kCsiLetters, final);
}

uint16_t DecodeUtf8(const uint8_t* p, std::size_t n) {
  uint32_t cp = 0;
  uint32_t min = 0;
  if (n == 2) {
    cp = p[0] & 0x1F;
    min = 0x80;
  } else if (n == 3) {
    cp = p[0] & 0x0F;
    min = 0x800;
  } else {
    cp = p[0] & 0x07;
    min = 0x10000;
  }
  for (std::size_t i = 1; i < n; ++i) cp = cp << 6 | (p[i] & 0x3F);
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kKeyUnknownChar;
  const int code = Cp437FromUnicode(cp);
  return code < 0 ? kKeyUnknownChar : KeyWord(0, uint8_t(code));
}

std::size_t Utf8Length(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// A byte with nothing held.
void Start(KeyDecoder* d, uint8_t b, Out* out) {
  if (b == kEsc || Utf8Length(b) != 0) {
    d->pending[0] = b;
    d->count = 1;
    return;
  }
  if (b == 0x03) {
    out->Put(0);  // Ctrl-C is Ctrl-Break
  } else if (b < 0x80) {
    out->Put(KbdWordForChar(b));
  } else {
    out->Put(kKeyUnknownChar);  // a stray continuation or invalid byte
  }
}

void Append(KeyDecoder* d, uint8_t b) {
  if (d->count == sizeof d->pending) {
    // Longer than any key sends: drop it up to its final byte.
    d->count = 0;
    d->discarding = true;
    return;
  }
  d->pending[d->count++] = b;
}

void FeedEscape(KeyDecoder* d, uint8_t b, Out* out) {
  if (d->count == 1) {
    if (b == '[' || b == 'O') {
      Append(d, b);
    } else if (b == kEsc) {
      out->Put(KeyWord(kScanEsc, kEsc));  // the first is a key of its own
    } else if (Utf8Length(b) != 0) {
      // Alt with a character beyond ASCII: held until it is whole.
      Reset(d);
      d->pending[0] = b;
      d->count = 1;
      d->alt = true;
    } else {
      // Alt (Meta) with a key: the terminal sent ESC before it.
      out->Put(KbdAltWord(b));
      Reset(d);
    }
    return;
  }
  const bool csi = d->pending[1] == '[';
  if (csi && d->count == 2 && b == '[') {
    Append(d, b);
    return;
  }
  if (csi && d->count == 3 && d->pending[2] == '[') {
    const int w = FindLetter(kLinuxF, b);
    if (w >= 0) out->Put(uint16_t(w));
    Reset(d);
    return;
  }
  if (b >= 0x20 && b <= 0x3F) {
    Append(d, b);
  } else if (b >= 0x40 && b <= 0x7E) {
    int w = -1;
    if (csi) {
      w = DecodeCsi(d, b);
    } else if (d->count == 2 || (d->pending[2] >= '0' && d->pending[2] <= '9')) {
      w = FindLetter(kSs3Letters, b);
    }
    if (w >= 0) out->Put(uint16_t(w));
    Reset(d);
    d->pasting = w == KeyWord(kScanPasteStart, 0);
  } else {
    // A control or non-ASCII byte cannot be part of the sequence: the
    // sequence is dropped and the byte taken on its own.
    Reset(d);
    Start(d, b, out);
  }
}

void FeedUtf8(KeyDecoder* d, uint8_t b, Out* out) {
  if (b < 0x80 || b > 0xBF) {
    out->Put(kKeyUnknownChar);  // the cut-off character
    Reset(d);
    Start(d, b, out);
    return;
  }
  d->pending[d->count++] = b;
  if (d->count == Utf8Length(d->pending[0])) {
    out->Put(d->alt ? kKeyAltOther : DecodeUtf8(d->pending, d->count));
    Reset(d);
  }
}

// A byte of a paste: the end mark is held as it comes; what only began
// like it is given back as held bytes, and the byte then taken afresh.
void FeedPaste(KeyDecoder* d, uint8_t b, Out* out) {
  const std::size_t markLength = sizeof kPasteEndMark - 1;
  if (b == uint8_t(kPasteEndMark[d->endHeld])) {
    if (++d->endHeld == markLength) {
      d->pasting = false;
      d->endHeld = 0;
      out->Put(KeyWord(kScanPasteEnd, 0));
    }
    return;
  }
  if (d->endHeld > 0) {
    out->Put(KeyWord(kScanPasteHeld, d->endHeld));
    d->endHeld = 0;
    if (b == uint8_t(kPasteEndMark[0])) {
      d->endHeld = 1;
      return;
    }
  }
  out->Put(KeyWord(kScanPasteByte, b));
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

void KeyDecoderInit(KeyDecoder* d) {
  std::memset(d->pending, 0, sizeof d->pending);
  Reset(d);
  d->pasting = false;
  d->endHeld = 0;
}

std::size_t KeyDecoderFeed(KeyDecoder* d, uint8_t byte, uint16_t* out, std::size_t outCap) {
  Out o = {out, outCap, 0};
  if (d->pasting) {
    FeedPaste(d, byte, &o);
    return o.n;
  }
  if (d->discarding) {
    if (byte >= 0x40 && byte <= 0x7E) {
      d->discarding = false;
      return 0;
    }
    if (byte >= 0x20 && byte <= 0x3F) return 0;
    d->discarding = false;
    Start(d, byte, &o);
    return o.n;
  }
  if (d->count == 0) {
    Start(d, byte, &o);
  } else if (d->pending[0] == kEsc) {
    FeedEscape(d, byte, &o);
  } else {
    FeedUtf8(d, byte, &o);
  }
  return o.n;
}

std::size_t KeyDecoderTimeout(KeyDecoder* d, uint16_t* out, std::size_t outCap) {
  Out o = {out, outCap, 0};
  if (d->pasting) return 0;  // a paste waits for its end mark
  if (d->count == 1 && d->pending[0] == kEsc) {
    o.Put(KeyWord(kScanEsc, kEsc));
  } else if (d->count == 2 && d->pending[0] == kEsc) {
    o.Put(KbdAltWord(d->pending[1]));  // ESC [ or ESC O and nothing more
  } else if (d->count > 0 && d->pending[0] != kEsc) {
    o.Put(kKeyUnknownChar);
  }
  Reset(d);
  return o.n;
}

bool KeyDecoderPending(const KeyDecoder* d) { return !d->pasting && (d->count > 0 || d->discarding); }
