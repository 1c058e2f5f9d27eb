// The package's texts in the program's character set: the header holds
// what the screen shows, in the screen's code page, while the publisher
// writes UTF-8.
#include <cstdint>
#include <string>

#include "datawriter/datawriter.h"
#include "platform/cp437.h"
#include "tools/pack/pack.h"

namespace {

// The code point of a character's UTF-8 bytes.
uint32_t CodePoint(const std::string& bytes) {
  const auto lead = uint8_t(bytes[0]);
  uint32_t cp = lead & (0x7F >> bytes.size());
  for (std::size_t i = 1; i < bytes.size(); ++i) cp = cp << 6 | (uint8_t(bytes[i]) & 0x3F);
  return cp;
}

bool ToCodePage(const char* option, std::string* text) {
  std::string converted, bad;
  if (Cp437TextFromUtf8(*text, &converted, &bad)) {
    *text = converted;
    return true;
  }
  if (bad.empty()) {
    PackComplain("build: %s: not UTF-8 text", option);
  } else {
    PackComplain("build: %s: '%s' (U+%04X) has no place in the program's character set (code page 437)",
                 option, bad.c_str(), unsigned(CodePoint(bad)));
  }
  return false;
}

}  // namespace

int PackTextsToCodePage(PackageInput* pkg) {
  const struct {
    const char* option;
    std::string* text;
  } texts[] = {
      {"--base-name", &pkg->baseName},
      {"--version", &pkg->version},
      {"--short-description", &pkg->shortDescription},
      {"--long-description", &pkg->longDescription},
      {"--language", &pkg->language},
      {"--installer", &pkg->installerName},
      {"--readme", &pkg->readmeName},
      {"--destination", &pkg->defaultDestination},
  };
  for (const auto& t : texts) {
    if (!ToCodePage(t.option, t.text)) return kPackFault;
  }
  return kPackOk;
}
