// Code page 437, the character set of the screen cells, in terms of
// Unicode and of plain ASCII for terminals that cannot show more.
#pragma once

#include <cstdint>

// The Unicode code point that shows a cell's character (0x00 and 0xFF are
// shown as a blank).
uint32_t Cp437ToUnicode(uint8_t code);
// A printable ASCII character that stands for it (box lines as + - = |,
// triangles and arrows as > < ^ v, letters without their accents).
char Cp437ToAscii(uint8_t code);
// The code of a code point in 0x80..0xFF (what a key typed as that
// character gives), or -1 when it has none there.
int Cp437FromUnicode(uint32_t cp);
