// The packer's listing reads data files at the limits of the format: every
// field and record as written, nothing of the bytes behind the NULs, and a
// block of nearly 4 GiB (sparse) with its sizes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/datafile/limit_packages.h"
#include "tests/tools/tool_run.h"

namespace {

// Builds data files at the edges of the format, runs the packer's list command on them as a child
// process and looks for exact lines in its output. Two helpers spell out the expected lines from
// the same input the package was written from, one for header fields and one for disk records.
// Lines are searched as substrings, so their order is not checked. Each ends in a newline, so
// extra bytes printed after a value make the match fail.
std::string Listed(const char* label, const std::string& value) {
  char line[1200];
  std::snprintf(line, sizeof line, "%-22s%s\n", label, value.c_str());
  return line;
}

// k counts from 1. Negative diskFlags in the input stand for the disk's own number, so disk 10
// without explicit flags is expected as 0x0A.
std::string DiskLine(std::size_t k, const DiskInput& d) {
  char line[1200];
  std::snprintf(line, sizeof line,
                "Disk %zu: fileName %s, fileSize %zu, diskFlags 0x%02X, subdirectory \"%s\", %s\n", k,
                d.fileName.c_str(), d.contents.size(), unsigned(d.diskFlags < 0 ? int(k) : d.diskFlags),
                d.subdirectory.c_str(), d.contents.empty() ? "empty" : "other program");
  return line;
}

TEST(PackLimits, ListShowsEveryFieldAsWritten) {
  const struct {
    const char* name;
    PackageInput (*make)();
  } cases[] = {
      {"full width, fifteen disks", limits::FullWidth},
      {"empty fields, fifteen disks", limits::EmptyFields},
      {"short texts with leftovers", limits::Leftovers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir box;
    PackageInput pkg = c.make();
    std::string error;
    ASSERT_TRUE(WriteDistributionImage(ReadBytes(BinPath("tessaly")), pkg, box / "PKG.EXE", &error)) << error;
    RunResult r = RunTool({BinPath("tessaly-pack"), "list", box / "PKG.EXE"});
    ASSERT_EQ(r.code, 0) << r.err;
    // An empty field still has its line: the label padded to 22 columns, then the newline at once.
    const std::string expected[] = {
        Listed("baseName:", pkg.baseName),
        Listed("version:", pkg.version),
        Listed("shortDescription:", pkg.shortDescription),
        Listed("longDescription:", pkg.longDescription),
        Listed("language:", pkg.language),
        Listed("diskCount:", std::to_string(pkg.disks.size())),
        Listed("installerName:", pkg.installerName),
        Listed("readmeName:", pkg.readmeName),
        Listed("defaultDestination:", pkg.defaultDestination),
        Listed("Terms pages:", "built-in"),
    };
    for (const std::string& line : expected) EXPECT_NE(r.out.find(line), std::string::npos) << line;
    // Disk numbers start at 1 but the vector at 0, hence k - 1.
    for (std::size_t k = 1; k <= pkg.disks.size(); ++k) {
      std::string line = DiskLine(k, pkg.disks[k - 1]);
      EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
    // From the fields on (the file's path above them may hold any letter).
    EXPECT_EQ(r.out.find('Z', r.out.find("baseName:")), std::string::npos) << r.out;
  }
}

TEST(PackLimits, ListReadsABlockOfNearlyFourGiB) {
  ScratchDir box;
  ASSERT_TRUE(limits::WriteHuge(box / "HUGE.EXE", "MZ image"));
  RunResult r = RunTool({BinPath("tessaly-pack"), "list", box / "HUGE.EXE"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The image is the 8 characters passed to WriteHuge, too little for an ELF header. 4294967295 is
  // 2^32 - 1, the largest length 32 bits can hold, so a signed or narrower size in the listing
  // would show here.
  const std::string expected[] = {
      Listed("Program image:", "8 bytes"),
      Listed("Architecture:", "none (not an ELF executable)"),
      Listed("Block length:", "4294967295 bytes"),
      "Disk 1: fileName BIG1.EXE, fileSize " + std::to_string(limits::kHugeFirst) +
          ", diskFlags 0x01, subdirectory \"ONE\", other program\n",
      "Disk 2: fileName BIG2.EXE, fileSize " + std::to_string(limits::kHugeSecond) +
          ", diskFlags 0x02, subdirectory \"TWO\", other program\n",
  };
  for (const std::string& line : expected) EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  // Every byte of the block is accounted for.
  EXPECT_EQ(r.out.find("Unused bytes:"), std::string::npos) << r.out;
}

}  // namespace
