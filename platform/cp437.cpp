// Code page 437 tables.
#include "platform/cp437.h"

namespace {

constexpr uint16_t kLow[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18
};

constexpr uint16_t kHigh[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x0020,  // F8
};

// One character per code, 0x00..0x1F then 0x80..0xFF.
constexpr char kAsciiLow[] =
    " oo*****"
    "*oo*****"
    "><|!PS_|"
    "^v><L-^v";
constexpr char kAsciiHigh[] =
    "CueaaaaceeeiiiAA"
    "EaAooouuyOUcLYPf"
    "aiounNao?--24!<>"
    "###|++++++|+++++"
    "++++-++++++++=++"
    "+++++++++++#####"
    "aBGpSstuPTOd8pen"
    "=+><||/~o..vn2# ";

static_assert(sizeof kAsciiLow == 33, "one character per low code");
static_assert(sizeof kAsciiHigh == 129, "one character per high code");

}  // namespace

uint32_t Cp437ToUnicode(uint8_t code) {
  if (code < 0x20) return kLow[code];
  if (code == 0x7F) return 0x2302;
  if (code < 0x80) return code;
  return kHigh[code - 0x80];
}

char Cp437ToAscii(uint8_t code) {
  if (code < 0x20) return kAsciiLow[code];
  if (code == 0x7F) return '^';
  if (code < 0x80) return char(code);
  return kAsciiHigh[code - 0x80];
}

int Cp437FromUnicode(uint32_t cp) {
  if (cp < 0x80 || cp == 0x20) return -1;
  for (int i = 0; i < 127; ++i) {  // 0xFF (no-break space) is only shown, never typed
    if (kHigh[i] == cp) return 0x80 + i;
  }
  return -1;
}

namespace {

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    *out += char(cp);
  } else if (cp < 0x800) {
    *out += char(0xC0 | cp >> 6);
    *out += char(0x80 | (cp & 0x3F));
  } else {
    *out += char(0xE0 | cp >> 12);
    *out += char(0x80 | (cp >> 6 & 0x3F));
    *out += char(0x80 | (cp & 0x3F));
  }
}

// The code point of the UTF-8 sequence at text[at] and its length; 0 for
// bytes that are no UTF-8 (overlong, surrogate, cut or stray).
std::size_t Utf8At(const std::string& text, std::size_t at, uint32_t* cp) {
  const auto lead = uint8_t(text[at]);
  std::size_t n = lead >= 0xC2 && lead <= 0xDF   ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
  if (n == 0 || at + n > text.size()) return 0;
  uint32_t value = lead & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = uint8_t(text[at + i]);
    if ((b & 0xC0) != 0x80) return 0;
    value = value << 6 | (b & 0x3F);
  }
  const uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return n;
}

}  // namespace

void Cp437AppendGlyph(std::string* out, uint8_t code) { AppendUtf8(out, Cp437ToUnicode(code)); }

std::string Cp437TextToUtf8(const std::string& text) {
  std::string out;
  for (char c : text) {
    const auto code = uint8_t(c);
    AppendUtf8(&out, code < 0x80 ? code : kHigh[code - 0x80]);
  }
  return out;
}

bool Cp437TextFromUtf8(const std::string& utf8, std::string* text, std::string* bad) {
  text->clear();
  bad->clear();
  for (std::size_t at = 0; at < utf8.size();) {
    const auto c = uint8_t(utf8[at]);
    if (c < 0x80) {
      *text += char(c);
      ++at;
      continue;
    }
    uint32_t cp = 0;
    const std::size_t n = Utf8At(utf8, at, &cp);
    if (n == 0) return false;
    const int code = Cp437FromUnicode(cp);
    if (code < 0) {
      *bad = utf8.substr(at, n);
      return false;
    }
    *text += char(code);
    at += n;
  }
  return true;
}
