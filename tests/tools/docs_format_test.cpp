// The package format's page against the layout the code reads: every row
// of its tables (offset, size, field) and the magics it names, the
// trailer of a disk archive as encoded, and the exit code and words of
// every fault of the check. A field moved, resized or renamed in the code
// fails here until the page says so too.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "archive/sfx.h"
#include "format/datafile_format.h"
#include "format/image_mark.h"
#include "format/terms_area.h"
#include "tests/tools/tool_run.h"

namespace {

const char* const kPage = TESSALY_DOCS "/package-format.md";

// The text of the page's section under "## heading", up to the next one.
std::string Section(const std::string& heading) {
  const std::string page = ReadBytes(kPage);
  std::size_t at = page.find("\n## " + heading + "\n");
  EXPECT_NE(at, std::string::npos) << "no section \"" << heading << "\" in " << kPage;
  if (at == std::string::npos) return "";
  std::size_t end = page.find("\n## ", at + 1);
  return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string Trim(const std::string& s) {
  std::size_t from = s.find_first_not_of(' '), to = s.find_last_not_of(' ');
  return from == std::string::npos ? "" : s.substr(from, to - from + 1);
}

// The rows of the section's table, without its head and rule, as cells.
std::vector<std::vector<std::string>> Rows(const std::string& heading) {
  std::vector<std::vector<std::string>> rows;
  const std::string text = Section(heading);
  bool head = true;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("|---", 0) == 0) {
      head = false;  // the rule under the table's head
      continue;
    }
    if (head || line.rfind("| ", 0) != 0) continue;
    std::vector<std::string> cells;
    for (std::size_t from = 1; from < line.size();) {
      std::size_t bar = line.find(" | ", from);
      if (bar == std::string::npos) bar = line.rfind(" |");
      cells.push_back(Trim(line.substr(from, bar - from)));
      from = bar + 3;
    }
    rows.push_back(cells);
  }
  return rows;
}

struct Field {
  const char* name;
  std::size_t offset;
  std::size_t size;
};

#define FIELD(type, name) \
  { #name, offsetof(type, name), sizeof(type::name) }
const Field kHeaderFields[] = {
    FIELD(DataFileHeader, baseName),           FIELD(DataFileHeader, version),
    FIELD(DataFileHeader, shortDescription),   FIELD(DataFileHeader, longDescription),
    FIELD(DataFileHeader, reserved1),          FIELD(DataFileHeader, language),
    FIELD(DataFileHeader, diskCount),          FIELD(DataFileHeader, optionFlags),
    FIELD(DataFileHeader, installerName),      FIELD(DataFileHeader, readmeName),
    FIELD(DataFileHeader, defaultDestination),
};
const Field kRecordFields[] = {
    FIELD(DiskRecord, fileName),     FIELD(DiskRecord, diskFlags), FIELD(DiskRecord, fileSizeBytes),
    FIELD(DiskRecord, subdirectory), FIELD(DiskRecord, reserved),
};
#undef FIELD

template <std::size_t N>
void ExpectFieldTable(const std::string& heading, const Field (&fields)[N]) {
  const auto rows = Rows(heading);
  ASSERT_EQ(rows.size(), N) << heading;
  for (std::size_t i = 0; i < N; ++i) {
    ASSERT_GE(rows[i].size(), 3u) << heading << ", row " << i + 1;
    EXPECT_EQ(rows[i][2], "`" + std::string(fields[i].name) + "`") << heading << ", row " << i + 1;
    EXPECT_EQ(rows[i][0], std::to_string(fields[i].offset)) << fields[i].name;
    EXPECT_EQ(rows[i][1], std::to_string(fields[i].size)) << fields[i].name;
  }
}

TEST(PackageFormatPage, HeaderAndRecordFieldsAreWhereTheCodeReadsThem) {
  ExpectFieldTable("The header", kHeaderFields);
  ExpectFieldTable("A disk record", kRecordFields);
}

// Offset and size of each row, in the order given.
void ExpectOffsets(const std::string& heading,
                   const std::vector<std::pair<std::string, std::string>>& wanted) {
  const auto rows = Rows(heading);
  ASSERT_EQ(rows.size(), wanted.size()) << heading;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    ASSERT_GE(rows[i].size(), 2u) << heading << ", row " << i + 1;
    EXPECT_EQ(rows[i][0], wanted[i].first) << heading << ", row " << i + 1;
    EXPECT_EQ(rows[i][1], wanted[i].second) << heading << ", row " << i + 1;
  }
}

std::string N(std::size_t n) { return std::to_string(n); }

TEST(PackageFormatPage, BlockAndChecksumsAreLaidOutAsWritten) {
  ExpectOffsets("The block", {{"0", N(kSignatureSize)},
                              {N(kHeaderOffset), N(kHeaderSize)},
                              {N(kRecordsOffset), N(kRecordSize) + " per disk"},
                              {"behind the records", "the disks' sizes"},
                              {"length - " + N(kTrailerSize), N(kSignatureSize)},
                              {"length - " + N(kTrailerSize - kSignatureSize), "4"}});
  const std::string block = Section("The block");
  EXPECT_NE(block.find("without disks, is " + N(BlockNeeded(0, 0)) + " bytes"), std::string::npos);
  EXPECT_NE(Section("The check").find("shorter than " + N(BlockNeeded(0, 0)) + " |"), std::string::npos);

  ExpectOffsets(
      "The packer's checksums",
      {{"0", "8"}, {N(kSealImageAt), "4"}, {N(kSealHeaderAt), "4"}, {N(kSealDisksAt), "8 per disk"}});
  EXPECT_NE(Section("The packer's checksums").find("header offset " + N(kSealOffset)), std::string::npos);
  EXPECT_NE(Section("The header").find("in its first " + N(kSealSize) + " bytes"), std::string::npos);
}

TEST(PackageFormatPage, DiskArchiveTrailerIsEncodedAsTabled) {
  ExpectOffsets("The disk archive", {{"0", "8"}, {"8", "4"}, {"12", "4"}, {"16", "8"}});
  EXPECT_NE(Section("The disk archive").find("a trailer of " + N(kSfxTrailerSize) + " bytes"),
            std::string::npos);
  SfxTrailer trailer;
  trailer.archiveLength = 0x0102030405060708;
  trailer.crc = 0x11121314;
  trailer.imageCrc = 0x21222324;
  unsigned char bytes[kSfxTrailerSize];
  SfxTrailerEncode(trailer, bytes);
  EXPECT_EQ(ReadLE(bytes + 0, 8), trailer.archiveLength);
  EXPECT_EQ(ReadLE32(bytes + 8), trailer.crc);
  EXPECT_EQ(ReadLE32(bytes + 12), trailer.imageCrc);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 16), 8), kSfxMagic);
}

TEST(PackageFormatPage, NamesTheMagicsTheCodeWrites) {
  const std::string page = ReadBytes(kPage);
  for (const char* magic :
       {kSignature, static_cast<const char*>(kSealMagic), static_cast<const char*>(kSfxMagic),
        static_cast<const char*>(kImageMarkMagic), static_cast<const char*>(kTermsMagic)}) {
    EXPECT_NE(page.find("`" + std::string(magic) + "`"), std::string::npos) << magic;
  }
  EXPECT_NE(page.find("The image mark, " + N(sizeof(ImageMark)) + " bytes"), std::string::npos);
  EXPECT_NE(page.find("The terms area of `tessaly`, " + N(kTermsAreaSize) + " bytes"), std::string::npos);
}

// Each row of the check's table with the faults it stands for, in the
// order the check looks.
TEST(PackageFormatPage, CheckTellsTheExitCodeAndWordsOfEachFault) {
  const std::vector<std::vector<DataFileFaultKind>> kinds = {
      {kDataFileNoTrailer},
      {kDataFileBlockLength},
      {kDataFileLeading, kDataFileHeaderUnread},
      {kDataFileNoMemory},
      {kDataFileShortForRecord, kDataFileRecordUnread},
      {kDataFileDiskId},
      {kDataFileBadName},
      {kDataFileShortForFiles},
  };
  const auto rows = Rows("The check");
  ASSERT_EQ(rows.size(), kinds.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 3u) << "row " << i + 1;
    for (DataFileFaultKind kind : kinds[i]) {
      const DataFileFaultText& info = DataFileFaultInfo(kind);
      EXPECT_EQ(rows[i][1], N(std::size_t(info.exitCode))) << "row " << i + 1;
      const std::string words =
          info.form == kFormPlain ? "the whole message: \"" + std::string(info.words) + "\"" : info.words;
      EXPECT_EQ(rows[i][2], words) << "row " << i + 1;
    }
  }
  EXPECT_NE(Section("The check").find("\"" + std::string(kNotValid) + "\""), std::string::npos);
}

}  // namespace
