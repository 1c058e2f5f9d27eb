// The one check of the data file, on real files: what it finds wrong and
// the detail it gives, and what it hands over for a valid file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "datawriter/datawriter.h"
#include "format/datafile_format.h"
#include "tests/support/data_block.h"

namespace {

// Runs DataFileCheck on real files without going through the exit routine, so that the fault
// itself can be examined along with the disk and lengths it reports. A two-disk package is built
// into a block, altered before or after building, put behind 300 stub bytes and opened through the
// fixture, which keeps the descriptor. For a valid file the image must give the block's place and
// contents and is then released. Two further tests try the name rules and the byte-order helpers
// on plain values.
const std::string kStub(300, 'x');

// The contents differ in letter and length, 100 bytes of 'a' and 2 of 'b', so the payload is 102
// bytes and the border between the files can be told.
PackageInput TwoDisks() {
  PackageInput pkg;
  pkg.baseName = "DEMO";
  pkg.disks = {DiskInput{"DISK1.EXE", "APP", std::string(100, 'a')}, DiskInput{"DISK2.EXE", "", "bb"}};
  return pkg;
}

// A file in a fresh temporary directory, open for reading.
class CheckedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tessaly-format-XXXXXX";
    // mkdtemp replaces the X's within the string itself, so the directory's name can be taken over
    // only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    // rmdir removes only an empty directory, so the file has to go first.
    unlink((dir_ + "/PROG.EXE").c_str());
    rmdir(dir_.c_str());
  }
  // The fixture owns the returned descriptor: it is valid until the next Open or TearDown, and
  // callers must not close it. O_TRUNC drops the tail of a longer former file, and the second open
  // gives a read-only descriptor at offset 0.
  int Open(const std::string& bytes) {
    if (fd_ >= 0) close(fd_);
    std::string path = dir_ + "/PROG.EXE";
    int w = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(write(w, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(w);
    fd_ = open(path.c_str(), O_RDONLY);
    return fd_;
  }
  std::string dir_;
  int fd_ = -1;
};

TEST_F(CheckedFile, ValidFileGivesItsImageAndLeavesTheOffset) {
  std::string block = BuildDataBlock(TwoDisks());
  int fd = Open(kStub + block);
  // An offset that is neither the start nor the end shows whether the check moves it or merely
  // rewinds to 0.
  ASSERT_EQ(lseek(fd, 17, SEEK_SET), 17);
  DataFileImage image;
  DataFileFault fault;
  ASSERT_TRUE(DataFileCheck(fd, &image, &fault));
  EXPECT_EQ(fault.kind, kDataFileOk);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 17);
  EXPECT_EQ(image.fileLength, kStub.size() + block.size());
  EXPECT_EQ(image.blockStart, kStub.size());
  EXPECT_EQ(image.blockLength, block.size());
  EXPECT_EQ(image.payload, 102u);
  EXPECT_STREQ(image.header.baseName, "DEMO");
  ASSERT_EQ(image.header.diskCount, 2);
  EXPECT_STREQ(image.records[0].fileName, "DISK1.EXE");
  EXPECT_STREQ(image.records[0].subdirectory, "APP");
  EXPECT_EQ(DiskFileSize(&image.records[1]), 2u);
  // The first embedded file's bytes are where the image says.
  char first[4] = {};
  // Three bytes go into a zeroed array of four, so the text keeps its NUL for the comparison
  // below.
  ASSERT_EQ(pread(fd, first, 3, off_t(DataFileFirstFile(&image))), 3);
  EXPECT_STREQ(first, "aaa");
  DataFileRelease(&image);
  EXPECT_EQ(image.records, nullptr);
}

TEST_F(CheckedFile, EachFaultWithItsDetailAndExitCode) {
  // Length of the unaltered file. It also holds for the row with blockLengthDelta, which changes
  // the stated length but adds no bytes.
  const uint64_t length = kStub.size() + BuildDataBlock(TwoDisks()).size();
  const struct {
    const char* name;
    // `change` alters the package before the block is built, `patch` the finished bytes of the
    // whole file, and a row may leave either out. `disk` counts from 1; 0 stands for a fault that
    // is not tied to one record.
    std::function<void(PackageInput*)> change;
    std::function<void(std::string*)> patch;  // of the whole file, after building
    DataFileFaultKind kind;
    int exitCode;
    int disk;
    std::function<void(const DataFileFault&)> detail;
  } cases[] = {
      {"no trailer", nullptr, [](std::string* f) { f->resize(f->size() - 1); }, kDataFileNoTrailer, 2, 0,
       nullptr},
      {"shorter than a trailer", nullptr, [](std::string* f) { f->assign("EX0"); }, kDataFileNoTrailer, 2, 0,
       nullptr},
      {"block beyond the file", [](PackageInput* s) { s->blockLengthDelta = 1000; }, nullptr,
       kDataFileBlockLength, 3, 0,
       [&](const DataFileFault& f) {
         EXPECT_EQ(f.fileLength, length);
         // The stub takes 300 bytes, so the real block is length - 300. Stating 1000 more
         // overshoots the file by 700, whereas a surplus of up to 300 would still fit into it.
         EXPECT_EQ(f.blockLength, length - kStub.size() + 1000);
       }},
      {"block below a header", nullptr,
       [](std::string* f) {
         // A block of the trailer alone, whose length still fits the file.
         uint8_t le[4];
         WriteLE32(le, uint32_t(kTrailerSize));
         // The stated block length is the last four bytes of the file.
         f->replace(f->size() - 4, 4, reinterpret_cast<char*>(le), 4);
       },
       kDataFileBlockLength, 3, 0, nullptr},
      {"leading signature", [](PackageInput* s) { s->leadingSignature = "EX02"; }, nullptr, kDataFileLeading,
       3, 0, nullptr},
      {"records beyond the block", [](PackageInput* s) { s->diskCountOverride = 3; }, nullptr,
       kDataFileShortForRecord, 3, 3, nullptr},
      {"disk number", [](PackageInput* s) { s->disks[1].diskFlags = 0x13; }, nullptr, kDataFileDiskId, 5, 2,
       [](const DataFileFault& f) { EXPECT_EQ(f.diskNumber, 3); }},
      {"file name", [](PackageInput* s) { s->disks[0].fileName = "A:B"; }, nullptr, kDataFileBadName, 5, 1,
       [](const DataFileFault& f) { EXPECT_STREQ(DataFileBadName(&f), "A:B"); }},
      {"subdirectory with a control character", [](PackageInput* s) { s->disks[1].subdirectory = "X\x1b"; },
       nullptr, kDataFileBadName, 5, 2,
       [](const DataFileFault& f) { EXPECT_STREQ(DataFileBadName(&f), "X\x1b"); }},
      {"sizes beyond the block", nullptr,
       [](std::string* f) {
         // Disk 2 claims four bytes more than the block holds.
         uint8_t le[4];
         WriteLE32(le, 6);
         // kRecordsOffset counts from the start of the block, hence the stub's size in front, and
         // one kRecordSize leads to disk 2. It claims 6 bytes but has 2, so the needed length is
         // the block's plus 4.
         f->replace(kStub.size() + kRecordsOffset + kRecordSize + offsetof(DiskRecord, fileSizeBytes), 4,
                    reinterpret_cast<char*>(le), 4);
       },
       kDataFileShortForFiles, 3, 0, [](const DataFileFault& f) { EXPECT_EQ(f.needed, f.blockLength + 4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageInput pkg = TwoDisks();
    if (c.change) c.change(&pkg);
    std::string file = kStub + BuildDataBlock(pkg);
    if (c.patch) c.patch(&file);
    DataFileImage image;
    DataFileFault fault;
    EXPECT_FALSE(DataFileCheck(Open(file), &image, &fault));
    EXPECT_EQ(image.records, nullptr);  // nothing to release
    EXPECT_EQ(fault.kind, c.kind);
    EXPECT_EQ(fault.disk, c.disk);
    // The exit code is looked up from the kind. Four kinds share code 3, so the code alone would
    // not tell them apart.
    EXPECT_EQ(DataFileFaultInfo(fault.kind).exitCode, c.exitCode);
    if (c.detail) c.detail(fault);
  }
}

TEST(DataFileNames, ControlCharactersAreNoNames) {
  // An empty text is no file name but is allowed as a subdirectory, and a backslash is allowed
  // only there. 0x1f and 0x7f are refused while the space, 0x20, passes. Bytes from 0x80 up must
  // pass too, although they are negative where char is signed.
  const struct {
    const char* name;
    bool plain;
    bool subdirectory;
  } cases[] = {
      {"DISK1.EXE", true, true}, {"", false, true},         {"A\x01", false, false},
      {"A\x1f", false, false},   {"A\x7f", false, false},   {"A B", true, true},
      {"\x80\xff", true, true},  {"APP\\SUB", false, true}, {"APP\\..", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DATPlainFileName(c.name), c.plain);
    EXPECT_EQ(DATSafeSubdirectory(c.name), c.subdirectory);
  }
}

// Every width the files store, least significant byte first, and back.
TEST(LittleEndian, EveryWidthBothWays) {
  const struct {
    std::size_t width;
    uint8_t bytes[8];
    uint64_t value;
  } cases[] = {
      {1, {0xA5}, 0xA5},
      {2, {0x34, 0x12}, 0x1234},
      {4, {0x01, 0x02, 0x03, 0x84}, 0x84030201u},
      {8, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x81}, 0x8102030405060708u},
      {8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ~uint64_t(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadLE(c.bytes, c.width), c.value) << c.width;
    // One byte more than the widest number, so that out[c.width] exists even for width 8.
    uint8_t out[9];
    // No row contains 0x5A, so a byte that WriteLE left out would show as well.
    std::memset(out, 0x5A, sizeof out);
    WriteLE(out, c.value, c.width);
    EXPECT_EQ(std::memcmp(out, c.bytes, c.width), 0) << c.width;
    EXPECT_EQ(out[c.width], 0x5A) << c.width;  // nothing behind the number is touched
  }
}

}  // namespace
