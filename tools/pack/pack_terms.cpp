// A publisher's own terms pages, checked and laid out into the fixed-size
// area of the program image.
#include <elf.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "format/terms_area.h"
#include "tools/pack/pack.h"

namespace {

constexpr uint64_t kTermsFileMax = 1 << 16;
constexpr const char* kPageBreak = "----";
constexpr int kPages = 4;
constexpr int kLabelIndent = 56;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

}  // namespace

bool PackParseTerms(const std::string& path, std::string* area, std::string* error) {
  std::string text;
  if (!PackReadFile(path, kTermsFileMax, &text, error)) return false;
  std::vector<std::vector<std::string>> pages(1);
  for (const std::string& line : SplitLines(text)) {
    if (line == kPageBreak)
      pages.emplace_back();
    else
      pages.back().push_back(line);
  }
  std::string where = "--terms " + path + ": ";
  if (pages.size() != kPages) {
    *error = where + std::to_string(pages.size()) + " pages; 4 expected, separated by lines \"----\"";
    return false;
  }
  std::string laid;
  for (int p = 0; p < kPages; ++p) {
    std::vector<std::string>& lines = pages[p];
    // Blank lines at the end of a page are the page's own fill.
    while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos) lines.pop_back();
    int most = p == kPages - 1 ? kTermsLastPageLines : kTermsTextLines;
    std::string page = "page " + std::to_string(p + 1);
    if (int(lines.size()) > most) {
      *error = where + page + " has " + std::to_string(lines.size()) + " lines of text; at most " +
               std::to_string(most) + " fit";
      return false;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string at = page + ", line " + std::to_string(i + 1);
      if (lines[i].size() > std::size_t(kTermsLineWidth)) {
        *error = where + at + " is " + std::to_string(lines[i].size()) + " characters long; at most " +
                 std::to_string(kTermsLineWidth) + " fit";
        return false;
      }
      for (unsigned char c : lines[i]) {
        if (c < 0x20 || c > 0x7E) {
          *error = where + at + " holds a character that is not printable ASCII";
          return false;
        }
      }
    }
    // An empty first line, the text, empty lines to fill, the page label.
    std::vector<std::string> out(kTermsPageLines);
    for (std::size_t i = 0; i < lines.size(); ++i) out[1 + i] = lines[i];
    out[kTermsPageLines - 1] = std::string(kLabelIndent, ' ') + "Page " + std::to_string(p + 1) + "/4";
    for (int i = 0; i < kTermsPageLines; ++i) {
      laid += out[i];
      if (i + 1 < kTermsPageLines) laid += '\n';
    }
    laid += '\0';
  }
  if (laid.size() > kTermsTextSize) {
    *error = where + "the pages do not fit the terms area";
    return false;
  }
  laid.resize(kTermsTextSize, '\0');
  *area = laid;
  return true;
}

// The header of a 64-bit ELF image whose section headers (or program
// headers) lie inside the image.
bool ElfTable(const std::string& image, Elf64_Ehdr* eh, bool programHeaders) {
  if (image.size() < sizeof *eh) return false;
  std::memcpy(eh, image.data(), sizeof *eh);
  uint64_t offset = programHeaders ? eh->e_phoff : eh->e_shoff;
  uint64_t entry = programHeaders ? eh->e_phentsize : eh->e_shentsize;
  uint64_t count = programHeaders ? eh->e_phnum : eh->e_shnum;
  uint64_t wanted = programHeaders ? sizeof(Elf64_Phdr) : sizeof(Elf64_Shdr);
  return std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
         entry == wanted && offset <= image.size() && count * wanted <= image.size() - offset;
}

// The file ranges of an ELF image that are loaded as writable data. The
// area is such data; read-only copies of the marker's bytes (constants
// that a build without optimisation keeps in every unit) are not it.
std::vector<std::pair<std::size_t, std::size_t>> WritableRanges(const std::string& image) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  Elf64_Ehdr eh;
  if (!ElfTable(image, &eh, false)) return ranges;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, image.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    if (sh.sh_type != SHT_PROGBITS || (sh.sh_flags & (SHF_ALLOC | SHF_WRITE)) != (SHF_ALLOC | SHF_WRITE))
      continue;
    if (sh.sh_offset > image.size() || sh.sh_size > image.size() - sh.sh_offset) continue;
    ranges.emplace_back(std::size_t(sh.sh_offset), std::size_t(sh.sh_size));
  }
  return ranges;
}

int64_t PackFindTermsArea(const std::string& image) {
  std::string magic(kTermsMagic, sizeof kTermsMagic);
  std::vector<std::pair<std::size_t, std::size_t>> ranges = WritableRanges(image);
  if (ranges.empty()) ranges.emplace_back(0, image.size());  // not an ELF image: all of it
  int64_t found = -1;
  for (const auto& [start, size] : ranges) {
    for (std::size_t at = image.find(magic, start);
         at != std::string::npos && at + magic.size() <= start + size; at = image.find(magic, at + 1)) {
      if (found >= 0) return -2;
      if (size - (at - start) < kTermsAreaSize) continue;
      found = int64_t(at);
    }
  }
  return found;
}

bool PackPlaceTerms(std::string* image, const std::string& area, std::string* error) {
  int64_t at = PackFindTermsArea(*image);
  if (at == -1) {
    *error = "the program has no terms area";
    return false;
  }
  if (at == -2) {
    *error = "the program holds the terms area marker more than once";
    return false;
  }
  std::size_t used = std::size_t(at) + sizeof kTermsMagic;
  (*image)[used] = 1;
  image->replace(used + 1, kTermsTextSize, area);
  return true;
}

namespace {

// True when a program header (or a section header) of the image has the
// type: the first 32 bits of a program header, the second of a section
// header.
bool ElfHasEntry(const std::string& image, bool programHeaders, uint32_t type) {
  Elf64_Ehdr eh;
  if (!ElfTable(image, &eh, programHeaders)) return false;
  uint64_t offset = programHeaders ? eh.e_phoff : eh.e_shoff;
  std::size_t size = programHeaders ? sizeof(Elf64_Phdr) : sizeof(Elf64_Shdr);
  unsigned count = programHeaders ? eh.e_phnum : eh.e_shnum;
  std::size_t at = programHeaders ? offsetof(Elf64_Phdr, p_type) : offsetof(Elf64_Shdr, sh_type);
  for (unsigned i = 0; i < count; ++i) {
    uint32_t t;
    std::memcpy(&t, image.data() + offset + i * size + at, sizeof t);
    if (t == type) return true;
  }
  return false;
}

}  // namespace

bool PackImageIsDynamic(const std::string& image) { return ElfHasEntry(image, true, PT_INTERP); }

bool PackImageHasSymbols(const std::string& image) { return ElfHasEntry(image, false, SHT_SYMTAB); }
