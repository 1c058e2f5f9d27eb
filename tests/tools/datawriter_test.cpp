// The data-file writer: the limits it checks, the layout of the block it
// builds and the distribution program it writes.
#include "datawriter/datawriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "format/datafile_format.h"
#include "tests/support/data_block.h"
#include "tests/support/support.h"

namespace {

// The package the tests start from: CheckPackage accepts it as it stands, so a test changes only
// the field it is about. The one disk holds size bytes of 'a', and size 0 gives an empty disk.
PackageInput OneDisk(std::size_t size) {
  PackageInput pkg;
  pkg.baseName = "PKG00001";
  pkg.version = "2.1";
  pkg.shortDescription = "Short";
  pkg.longDescription = "Long description";
  pkg.language = "US";
  pkg.defaultDestination = "C:\\PKG";
  pkg.disks.push_back(DiskInput{"DISK1.EXE", "SUB", std::string(size, 'a'), -1});
  return pkg;
}

// CheckPackage returns a message, empty when the package is valid. A text limit leaves room for
// the closing NUL: 256 letters pass in baseName and 257 do not. For disk 1 the diskFlags value
// 0x41 passes because its low bits still say 1, while a plain 2 is refused.
TEST(DataWriter, CheckPackageNamesTheFieldOverItsLimit) {
  const struct {
    const char* name;
    std::function<void(PackageInput*)> change;
    const char* problem;  // "" valid; otherwise a part of the message
  } cases[] = {
      {"valid", [](PackageInput*) {}, ""},
      {"baseName at its width less one", [](PackageInput* s) { s->baseName = std::string(256, 'B'); }, ""},
      {"baseName at its width", [](PackageInput* s) { s->baseName = std::string(257, 'B'); }, "baseName"},
      {"language of four", [](PackageInput* s) { s->language = "USAX"; }, "language"},
      {"version with a NUL", [](PackageInput* s) { s->version = std::string("1\0002", 3); }, "version"},
      {"defaultDestination", [](PackageInput* s) { s->defaultDestination = std::string(408, 'D'); },
       "defaultDestination"},
      {"no disks", [](PackageInput* s) { s->disks.clear(); }, ""},
      {"fifteen disks",
       [](PackageInput* s) {
         // OneDisk has already put in disk 1, so counting from 2 to 15 adds fourteen and reaches
         // the largest count accepted.
         for (int i = 2; i <= 15; ++i) s->disks.push_back(DiskInput{"D" + std::to_string(i), "", "", -1});
       },
       ""},
      {"sixteen disks",
       [](PackageInput* s) {
         for (int i = 2; i <= 16; ++i) s->disks.push_back(DiskInput{"D" + std::to_string(i), "", "", -1});
       },
       "more than 15 disks"},
      {"file name with a path", [](PackageInput* s) { s->disks[0].fileName = "A\\B.EXE"; },
       "disk 1: fileName"},
      {"empty file name", [](PackageInput* s) { s->disks[0].fileName = ""; }, "disk 1: fileName"},
      {"file name dot dot", [](PackageInput* s) { s->disks[0].fileName = ".."; }, "disk 1: fileName"},
      {"subdirectory climbing", [](PackageInput* s) { s->disks[0].subdirectory = "X\\.."; },
       "disk 1: subdirectory"},
      {"subdirectory at its width", [](PackageInput* s) { s->disks[0].subdirectory = std::string(261, 'S'); },
       "disk 1: subdirectory"},
      {"disk number in the upper bits too", [](PackageInput* s) { s->disks[0].diskFlags = 0x41; }, ""},
      {"wrong disk number", [](PackageInput* s) { s->disks[0].diskFlags = 2; }, "disk 1: diskFlags"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageInput pkg = OneDisk(10);
    c.change(&pkg);
    std::string problem = CheckPackage(pkg);
    // An empty text is found in every string, so the valid cases need a comparison of their own.
    if (c.problem[0] == '\0') {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
  }
  // The table accepts a package without disks through the default second argument; with false the
  // same package is refused.
  PackageInput none = OneDisk(1);
  none.disks.clear();
  EXPECT_EQ(CheckPackage(none, false), "no disks");
}

// The offsets are written out as numbers so that a change of the layout shows here. Signature 4,
// header 2088, record 1392, contents 147794 and an 8-byte trailer make 151286 bytes; the header
// thus starts at 4, the record at 2092 and the contents at 3484.
TEST(DataWriter, BlockLayout) {
  PackageInput pkg = OneDisk(147794);
  // The ends differ from the 'a' between them, so contents shifted by a single byte are noticed.
  pkg.disks[0].contents[0] = 'S';
  pkg.disks[0].contents.back() = 'E';
  std::string block = BuildDataBlock(pkg);
  ASSERT_EQ(block.size(), 151286u);
  const auto* b = reinterpret_cast<const uint8_t*>(block.data());
  EXPECT_EQ(block.substr(0, 4), "EX01");
  EXPECT_EQ(block.substr(block.size() - 8, 4), "EX01");
  // The recorded length counts the whole block, with both signatures and the length field itself.
  // A reader can therefore find the start of the block from the end of the file.
  EXPECT_EQ(ReadLE32(b + block.size() - 4), 151286u);
  EXPECT_EQ(block.substr(4, 9), std::string("PKG00001\0", 9));
  EXPECT_EQ(b[4 + 652], 1);     // diskCount
  EXPECT_EQ(b[4 + 653], 0x02);  // optionFlags
  EXPECT_EQ(block.substr(2092, 10), std::string("DISK1.EXE\0", 10));
  EXPECT_EQ(b[2092 + 513], 1);  // diskFlags
  EXPECT_EQ(ReadLE32(b + 2092 + 514), 147794u);
  EXPECT_EQ(block.substr(2092 + 518, 4), std::string("SUB\0", 4));
  EXPECT_EQ(block[3484], 'S');  // the archive starts behind the record
  EXPECT_EQ(block[3484 + 147794 - 1], 'E');

  // Overrides for damaged fixtures.
  pkg.disks[0].contents = "x";
  // A signature shorter than four bytes is filled up with NULs, so the header stays at offset 4.
  pkg.leadingSignature = "ab";
  pkg.trailerSignature = "Ex01";
  // The delta changes only the length that is recorded: one byte of contents makes a block of 3493
  // bytes, and 3488 is written down.
  pkg.blockLengthDelta = -5;
  pkg.diskCountOverride = 7;
  pkg.fillByte = '#';
  block = BuildDataBlock(pkg);
  // The assignment above may have moved the string's storage, so the pointer has to be taken
  // again.
  b = reinterpret_cast<const uint8_t*>(block.data());
  EXPECT_EQ(block.substr(0, 4), std::string("ab\0\0", 4));
  EXPECT_EQ(block.substr(block.size() - 8, 4), "Ex01");
  EXPECT_EQ(ReadLE32(b + block.size() - 4), uint32_t(block.size() - 5));
  EXPECT_EQ(b[4 + 652], 7);
  // The fill byte begins behind the NUL that ends the text and does not replace it.
  EXPECT_EQ(block.substr(4, 10), std::string("PKG00001\0#", 10));
}

// Gives each test a drive of its own and lists its root, so that a leftover temporary file shows
// in the count of names.
class Distribution : public ::testing::Test {
 protected:
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    if (DIR* d = opendir(drive.root.c_str())) {
      while (dirent* e = readdir(d)) {
        // Leaves out "." and ".." by their length; a hidden name of three or more characters is
        // still counted, since a temporary file could have one.
        if (e->d_name[0] != '.' || std::strlen(e->d_name) > 2) names.push_back(e->d_name);
      }
      closedir(d);
    }
    return names;
  }
  TempDrive drive;
};

TEST_F(Distribution, StubThenBlockExecutable) {
  drive.WriteFile("OUT.EXE", "an older program", 0644);
  PackageInput pkg = OneDisk(1000);
  std::string error;
  ASSERT_TRUE(WriteDistributionImage("#!stub program\n", pkg, drive.Host("OUT.EXE"), &error)) << error;
  EXPECT_EQ(drive.ReadFile("OUT.EXE"), "#!stub program\n" + BuildDataBlock(pkg));
  struct stat st;
  ASSERT_EQ(stat(drive.Host("OUT.EXE").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(Entries().size(), 1u);  // no temporary file left
}

TEST_F(Distribution, FailuresLeaveNothingBehind) {
  drive.WriteFile("OUT.EXE", "keep", 0644);
  const struct {
    const char* name;
    std::string out;
    std::function<void(PackageInput*)> change;
  } cases[] = {
      {"missing directory", drive.Host("NODIR/OUT.EXE"), [](PackageInput*) {}},
      {"invalid package", drive.Host("OUT.EXE"), [](PackageInput* s) { s->disks[0].fileName = "..\\X"; }},
      {"output is a directory", drive.root, [](PackageInput*) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageInput pkg = OneDisk(10);
    c.change(&pkg);
    std::string error;
    EXPECT_FALSE(WriteDistributionImage("stub", pkg, c.out, &error));
    EXPECT_NE(error, "");
    EXPECT_EQ(drive.ReadFile("OUT.EXE"), "keep");
    EXPECT_EQ(Entries().size(), 1u);
  }
}

// Disks held in open files are copied from them: the program comes out as
// if their bytes had been held in memory, and a file that is shorter than
// its disk says is a fault that leaves nothing behind.
TEST_F(Distribution, DisksStreamedFromFiles) {
  std::string first(200000, '\0'), second = "the second disk's archive";
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = char(i * 31 + i / 977);
  drive.WriteFile("disks", "lead" + first + "gap" + second + "tail", 0644);
  int fd = open(drive.Host("disks").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  PackageInput held = OneDisk(0), streamed = OneDisk(0);
  held.disks[0].contents = first;
  held.disks.push_back(DiskInput{"DISK2.EXE", "TWO", second, -1});
  streamed.disks.push_back(DiskInput{"DISK2.EXE", "TWO", "", -1});
  streamed.disks[0].fd = streamed.disks[1].fd = fd;
  streamed.disks[0].offset = 4;
  streamed.disks[0].size = first.size();
  streamed.disks[1].offset = 4 + first.size() + 3;
  streamed.disks[1].size = second.size();
  std::string error;
  ASSERT_TRUE(WriteDistributionImage("#!stub program\n", streamed, drive.Host("OUT.EXE"), &error)) << error;
  EXPECT_TRUE(drive.ReadFile("OUT.EXE") == "#!stub program\n" + BuildDataBlock(held));
  ASSERT_TRUE(WriteDistributionImage("image", streamed, drive.Host("IMG.EXE"), &error)) << error;
  EXPECT_TRUE(drive.ReadFile("IMG.EXE") == "image" + BuildDataBlock(held));

  streamed.disks[1].size = second.size() + 100;  // beyond the end of the file
  EXPECT_FALSE(WriteDistributionImage("image", streamed, drive.Host("IMG.EXE"), &error));
  EXPECT_NE(error.find("disk 2: the file changed while it was read"), std::string::npos) << error;
  EXPECT_TRUE(drive.ReadFile("IMG.EXE") == "image" + BuildDataBlock(held));
  EXPECT_EQ(Entries().size(), 3u);  // disks, OUT.EXE, IMG.EXE: no temporary left
  close(fd);
}

}  // namespace
