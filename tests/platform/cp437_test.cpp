// The code page's glyphs in UTF-8: one, two and three bytes, and the codes
// a cell shows as a blank.
#include "platform/cp437.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Cp437, GlyphsAppendTheirUtf8) {
  struct Case {
    uint8_t code;
    const char* utf8;
  };
  const Case cases[] = {
      {'A', "A"},       {0x00, " "},      {0xFF, " "},      {0x01, "\u263A"},
      {0x7F, "\u2302"}, {0x82, "\u00E9"}, {0xC9, "\u2554"}, {0xE0, "\u03B1"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    Cp437AppendGlyph(&out, c.code);
    EXPECT_EQ(out, std::string("x") + c.utf8) << int(c.code);
  }
}

}  // namespace
