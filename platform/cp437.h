// Code page 437, the character set of the screen cells, in terms of
// Unicode and of plain ASCII for terminals that cannot show more.
#pragma once

#include <cstdint>
#include <string>

// The Unicode code point that shows a cell's character (0x00 and 0xFF are
// shown as a blank).
uint32_t Cp437ToUnicode(uint8_t code);
// A printable ASCII character that stands for it (box lines as + - = |,
// triangles and arrows as > < ^ v, letters without their accents).
char Cp437ToAscii(uint8_t code);
// The code of a code point in 0x80..0xFF (what a key typed as that
// character gives), or -1 when it has none there.
int Cp437FromUnicode(uint32_t cp);
// Appends to out the UTF-8 bytes of the character that shows a cell's
// code (Cp437ToUnicode's).
void Cp437AppendGlyph(std::string* out, uint8_t code);

// A text of the code page (what a package's header holds and the screen
// shows) in UTF-8: ASCII as it is, every other code as its character.
std::string Cp437TextToUtf8(const std::string& text);
// UTF-8 text in the code page, where each character has a place there:
// ASCII as it is. False when one has none or the text is no UTF-8; *bad
// then holds that character (its UTF-8 bytes), or "" for bytes that are
// no UTF-8.
bool Cp437TextFromUtf8(const std::string& utf8, std::string* text, std::string* bad);
