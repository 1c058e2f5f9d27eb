// The four terms pages: the built-in ones, or the publisher's pages that
// the packer wrote into the terms area of this executable.
#include <cstring>

#include "format/terms_area.h"
#include "quellar/quellar.h"

// The packer finds this block by its magic in the executable file and
// overwrites it in place, so it must stay writable data that the linker
// keeps and the optimiser cannot fold: never const, never static.
__attribute__((used)) char TermsArea[kTermsAreaSize] = "TESSALY:TERMS:1";

namespace {

constexpr bool SameMagic(const char* a, const char* b) {
  for (std::size_t i = 0; i < sizeof(kTermsMagic); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
// Checked at compile time only: using kTermsMagic at run time would put a
// second copy of the magic into the executable.
static_assert(SameMagic("TESSALY:TERMS:1", kTermsMagic));

constexpr std::size_t kFlagOffset = kTermsUsedOffset;
constexpr std::size_t kPagesOffset = kTermsTextOffset;

#define TERMS_BLANK_LINE "\n"
#define TERMS_LABEL(n) "                                                        Page " #n "/4"

const char* const kBuiltInPages[4] = {
    // Page 1
    TERMS_BLANK_LINE
    "This software package comes in a distribution program. By\n"
    "using it you accept the terms set out on these four pages.\n"
    "\n"
    "1. Licence. You may install and use the software on any number\n"
    "   of computers that you own or control.\n"
    "2. Copies. You may copy the distribution program and pass it on\n"
    "   to others, provided that it is passed on whole and unchanged,\n"
    "   with these terms, and that no fee is charged for it.\n"
    "\n"
    "\n" TERMS_LABEL(1),
    // Page 2
    TERMS_BLANK_LINE
    "3. No sale. You may not sell, rent or lease the software or the\n"
    "   distribution program, nor include them in a product that is\n"
    "   sold, without the written permission of the publisher.\n"
    "4. Changes. You may not change, translate or take apart the\n"
    "   software, except where the law allows it in spite of these\n"
    "   terms.\n"
    "5. Ownership. The software remains the property of its\n"
    "   publisher; these terms give you no title to it.\n"
    "\n"
    "\n" TERMS_LABEL(2),
    // Page 3
    TERMS_BLANK_LINE
    "6. No warranty. The software is provided as it is, without any\n"
    "   warranty of any kind, express or implied, including fitness\n"
    "   for a particular purpose.\n"
    "7. No liability. The publisher is not liable for any damage or\n"
    "   loss of data that comes from using the software or from not\n"
    "   being able to use it.\n"
    "8. End. These terms end when you break them; you must then\n"
    "   remove every copy of the software that you hold.\n"
    "\n"
    "\n" TERMS_LABEL(3),
    // Page 4: two lines of text, the middle left empty for the
    // confirmation box.
    TERMS_BLANK_LINE
    "9. Acceptance. Typing the word asked for below means that you\n"
    "   have read these terms and that you accept all of them.\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n" TERMS_LABEL(4),
};

#undef TERMS_LABEL
#undef TERMS_BLANK_LINE

// The publisher's page n (1..4) when the area holds four complete pages,
// else nullptr.
const char* PublisherPage(int page) {
  const char* area = TermsArea;
  if (area[kFlagOffset] != 1) return nullptr;
  std::size_t offset = kPagesOffset;
  for (int n = 1; n <= 4; ++n) {
    const void* end = std::memchr(area + offset, '\0', kTermsAreaSize - offset);
    if (end == nullptr) return nullptr;  // unterminated: not trusted
    if (n == page) return area + offset;
    offset = std::size_t(static_cast<const char*>(end) - area) + 1;
    if (offset >= kTermsAreaSize) return nullptr;
  }
  return nullptr;
}

}  // namespace

const char* TermsPage(int page) {
  if (page < 1 || page > 4) return "";
  const char* own = PublisherPage(page);
  return own != nullptr ? own : kBuiltInPages[page - 1];
}
