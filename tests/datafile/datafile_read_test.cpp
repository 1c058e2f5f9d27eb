// Validation and loading of the appended data file: every fault stops the
// run with its message and exit code; valid variants load.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/datafile/package_fixture.h"
#include "tests/support/data_block.h"

namespace {

using fixture::Outcome;

// Loads program files with purposely built data blocks and compares the outcome with the expected
// message, exit code or decoded fields. A package description is altered, turned into a block, put
// behind stub bytes on a temporary drive and loaded. Loads that may stop go through Load, which
// brings back status, error text and first screen row from a child process. Loads whose results
// are inspected run in the test process itself, because those results lie in the globals
// dataHeader, diskRecords and diskFileExtracted. The last test covers the byte-order helpers
// without a file.
constexpr const char* kThanks = "Thank you for using Corvane products.";

class DataFileRead : public ::testing::Test {
 protected:
  // The loaded header and records are global, and a test that loads in this process leaves them
  // filled. Resetting on both sides keeps them away from the next test, whichever suite it belongs
  // to.
  void SetUp() override { fixture::ResetProgramState(); }
  void TearDown() override { fixture::ResetProgramState(); }

  // Loads the file in a child; the error box (if any) is dismissed.
  Outcome Load(const std::string& path) {
    // A child is needed because the recording exit hook ends its process with _exit. One Enter is
    // scripted for the error box. A load that succeeds comes back with status 0 and empty texts,
    // since the hook that writes them did not run.
    return fixture::RunToExit([&] {
      fixture::TypeAtWaits({fixture::kEnter});
      fixture::LoadProgram(path);
    });
  }

  TempDrive drive;
};

// `what` brings its own line feed, so the path stands on the third line with the full stop
// directly behind it.
std::string NotValid(const char* what, const std::string& path) {
  return std::string("The data file is not valid:\n") + what + path + ".";
}

// Patches the 32-bit size of record k in a data block.
void PatchFileSize(std::string* block, int k, uint32_t size) {
  // Records are counted from 1 and follow the signature and the header, so k = 2 skips one whole
  // record. Within a record, 514 is the 513-byte file name plus one further byte. Four bytes
  // replace four, so the block keeps its length.
  std::size_t at = kSignatureSize + kHeaderSize + kRecordSize * std::size_t(k - 1) + 514;
  uint8_t le[4];
  WriteLE32(le, size);
  block->replace(at, 4, reinterpret_cast<const char*>(le), 4);
}

// One row of the fault table. Exactly one of `what` and `message` is set: faults of the file as a
// whole name its path, which is known only once the file is written, while faults of a single
// record have a fixed text.
struct FaultCase {
  const char* name;
  std::function<void(PackageInput*)> change;  // on a valid two-disk package
  int status;
  const char* what;  // "invalid signature:\n" etc.; nullptr: message given below
  const char* message;
};

TEST_F(DataFileRead, FaultsStopWithTheirMessageAndExitCode) {
  // Rows that change both signatures alike keep them equal, so the trailer's own check has to
  // refuse them. A length delta of 1 moves the block start one byte back into the stub, which ends
  // in 'n', so "nEX0" stands where the signature is expected. The disk number is the low four bits
  // of diskFlags: 0x40 at position 2 reads as 0. The message puts a full stop behind a refused
  // name, so "." appears as "..".
  const FaultCase cases[] = {
      {"trailer not EX01", [](PackageInput* s) { s->trailerSignature = s->leadingSignature = "EX02"; }, 2,
       "invalid signature:\n", nullptr},
      {"trailer with other digits",
       [](PackageInput* s) { s->trailerSignature = s->leadingSignature = "EXO1"; }, 2, "invalid signature:\n",
       nullptr},
      {"leading differs", [](PackageInput* s) { s->leadingSignature = "EX02"; }, 3,
       "signature Cross Match failed:\n", nullptr},
      {"leading in other case", [](PackageInput* s) { s->trailerSignature = "Ex01"; }, 3,
       "signature Cross Match failed:\n", nullptr},
      {"block length one too large", [](PackageInput* s) { s->blockLengthDelta = 1; }, 3,
       "signature Cross Match failed:\n", nullptr},
      {"block length beyond the file", [](PackageInput* s) { s->blockLengthDelta = 1 << 20; }, 3,
       "signature Cross Match failed:\n", nullptr},
      {"more records than the block holds", [](PackageInput* s) { s->diskCountOverride = 3; }, 3,
       "signature Cross Match failed:\n", nullptr},
      {"disk number 2 at position 1", [](PackageInput* s) { s->disks[0].diskFlags = 2; }, 5, nullptr,
       "The data file is not valid:\nbad disk ID 1: 2."},
      {"disk number 0 at position 2", [](PackageInput* s) { s->disks[1].diskFlags = 0x40; }, 5, nullptr,
       "The data file is not valid:\nbad disk ID 2: 0."},
      {"empty file name", [](PackageInput* s) { s->disks[1].fileName = ""; }, 5, nullptr,
       "The data file is not valid:\nbad file name 2: ."},
      {"file name with backslash", [](PackageInput* s) { s->disks[0].fileName = "..\\EVIL.EXE"; }, 5, nullptr,
       "The data file is not valid:\nbad file name 1: ..\\EVIL.EXE."},
      {"file name with slash", [](PackageInput* s) { s->disks[0].fileName = "A/B.EXE"; }, 5, nullptr,
       "The data file is not valid:\nbad file name 1: A/B.EXE."},
      {"file name with drive", [](PackageInput* s) { s->disks[0].fileName = "D:X.EXE"; }, 5, nullptr,
       "The data file is not valid:\nbad file name 1: D:X.EXE."},
      {"file name dot", [](PackageInput* s) { s->disks[0].fileName = "."; }, 5, nullptr,
       "The data file is not valid:\nbad file name 1: .."},
      {"file name dot dot", [](PackageInput* s) { s->disks[1].fileName = ".."; }, 5, nullptr,
       "The data file is not valid:\nbad file name 2: ..."},
      {"subdirectory dot dot", [](PackageInput* s) { s->disks[1].subdirectory = ".."; }, 5, nullptr,
       "The data file is not valid:\nbad file name 2: ..."},
      {"subdirectory ending in dot dot", [](PackageInput* s) { s->disks[0].subdirectory = "A\\B\\.."; }, 5,
       nullptr, "The data file is not valid:\nbad file name 1: A\\B\\..."},
      // Control characters would reach the screen and the host's names raw.
      {"file name with an escape", [](PackageInput* s) { s->disks[0].fileName = "D\x1b[2JISK1.EXE"; }, 5,
       nullptr, "The data file is not valid:\nbad file name 1: D\x1b[2JISK1.EXE."},
      {"file name with a line feed", [](PackageInput* s) { s->disks[1].fileName = "DISK2\n.EXE"; }, 5,
       nullptr, "The data file is not valid:\nbad file name 2: DISK2\n.EXE."},
      {"file name ending in DEL", [](PackageInput* s) { s->disks[1].fileName = "DISK2.EXE\x7f"; }, 5, nullptr,
       "The data file is not valid:\nbad file name 2: DISK2.EXE\x7f."},
      {"file name with 0x01", [](PackageInput* s) { s->disks[0].fileName = "\x01"; }, 5, nullptr,
       "The data file is not valid:\nbad file name 1: \x01."},
      {"subdirectory with a tab", [](PackageInput* s) { s->disks[0].subdirectory = "APP\tX"; }, 5, nullptr,
       "The data file is not valid:\nbad file name 1: APP\tX."},
      {"subdirectory with 0x1e", [](PackageInput* s) { s->disks[1].subdirectory = "A\\\x1e"; }, 5, nullptr,
       "The data file is not valid:\nbad file name 2: A\\\x1e."},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row changes a fresh package, so no change carries over into the next row.
    PackageInput pkg = fixture::Package({100, 200});
    c.change(&pkg);
    std::string path = fixture::WriteProgram(drive, pkg);
    Outcome out = Load(path);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.errorText, c.what ? NotValid(c.what, path) : std::string(c.message));
    // The stop went through the exit routine.
    EXPECT_EQ(out.firstRow, kThanks);
  }
}

TEST_F(DataFileRead, SizesThatDoNotAddUpAreACrossMatchFault) {
  // A record that claims more bytes than the block carries: nothing may be
  // read from beyond the embedded files.
  PackageInput pkg = fixture::Package({100, 200});
  // The block is built with its true sizes and patched afterwards, so only the claim changes. The
  // files hold 100 + 200 = 300 bytes, and the claim of 100 + 201 = 301 is one too many.
  std::string block = BuildDataBlock(pkg);
  PatchFileSize(&block, 2, 201);
  drive.WriteFile("PROG.EXE", fixture::StubBytes() + block, 0755);
  std::string path = drive.Host("PROG.EXE");
  Outcome out = Load(path);
  EXPECT_EQ(out.status, 3);
  EXPECT_EQ(out.errorText, NotValid("signature Cross Match failed:\n", path));

  // One byte less is a valid file (the embedded files end before the
  // trailer; the rest is not read).
  PatchFileSize(&block, 2, 199);
  // The same block now claims 100 + 199 = 299 of its 300 bytes. It is written over the former
  // file, so `path` still names it.
  drive.WriteFile("PROG.EXE", fixture::StubBytes() + block, 0755);
  EXPECT_EQ(Load(path).status, 0);
}

TEST_F(DataFileRead, FileThatCannotBeOpenedOrHasNoDataFile) {
  // No file of this name is written, so open fails and LoadProgram hands its -1 on to
  // DATReadHeader. The message for this stands alone, without the "not valid" heading.
  std::string missing = drive.Host("NONE.EXE");
  Outcome out = Load(missing);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.errorText, "Unable to open file: " + missing + ".");

  // Files without a complete trailer. "EX01" is the right signature text but lacks the four length
  // bytes that belong behind it, so it gives the same fault as a file with no bytes at all.
  const struct {
    const char* name;
    std::string bytes;
  } plain[] = {
      {"program bytes only", fixture::StubBytes()},
      {"shorter than a trailer", "EX01"},
      {"empty", ""},
  };
  for (const auto& c : plain) {
    SCOPED_TRACE(c.name);
    drive.WriteFile("PLAIN.EXE", c.bytes, 0755);
    std::string path = drive.Host("PLAIN.EXE");
    out = Load(path);
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(out.errorText, NotValid("invalid signature:\n", path));
  }
}

TEST_F(DataFileRead, SixteenRecordsStopAtTheSixteenth) {
  // Four bits hold disk numbers up to 15, so no record can carry the number that position 16 asks
  // for: 16 & 15 is 0. The first fifteen records pass and the sixteenth stops the load.
  PackageInput pkg = fixture::Package(std::vector<std::size_t>(16, 10));
  std::string path = fixture::WriteProgram(drive, pkg);
  Outcome out = Load(path);
  EXPECT_EQ(out.status, 5);
  EXPECT_EQ(out.errorText, "The data file is not valid:\nbad disk ID 16: 0.");
}

TEST_F(DataFileRead, ValidVariantsLoad) {
  // Signatures in small letters are accepted as long as the trailer and the leading bytes agree.
  // The diskFlags value 65 is 0x41, whose low four bits give 1, the right number for position 1.
  const struct {
    const char* name;
    std::function<void(PackageInput*)> change;
    int disks;
  } cases[] = {
      {"plain", [](PackageInput*) {}, 2},
      {"mixed-case trailer with the same leading bytes",
       [](PackageInput* s) { s->trailerSignature = s->leadingSignature = "Ex01"; }, 2},
      {"small letters", [](PackageInput* s) { s->trailerSignature = s->leadingSignature = "ex01"; }, 2},
      {"no disks", [](PackageInput* s) { s->disks.clear(); }, 0},
      {"upper bits of the disk number", [](PackageInput* s) { s->disks[0].diskFlags = 65; }, 2},
      {"fifteen disks",
       [](PackageInput* s) {
         // Adds thirteen disks, D3 to D15, to the two already there and so reaches the limit of
         // fifteen.
         for (int i = 2; i < 15; ++i) s->disks.push_back(DiskInput{"D" + std::to_string(i + 1), "", "x", -1});
       },
       15},
      {"subdirectory with dot dot inside", [](PackageInput* s) { s->disks[0].subdirectory = "..\\SUB"; }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp resets once per test, but this loop loads several files in one process, so each row
    // needs its own clean start.
    fixture::ResetProgramState();
    PackageInput pkg = fixture::Package({100, 200});
    c.change(&pkg);
    std::string path = fixture::WriteProgram(drive, pkg);
    ASSERT_EQ(fixture::LoadProgram(path), 0);
    EXPECT_EQ(dataHeader.diskCount, c.disks);
    for (int k = 1; k <= c.disks; ++k) {
      // The next line reads through this pointer, so a null record has to end the test here.
      ASSERT_NE(diskRecords[k - 1], nullptr);
      EXPECT_EQ(diskRecords[k - 1]->diskFlags & 15, k);
      EXPECT_EQ(diskFileExtracted[k - 1], 0);
    }
    // The slot behind the last record must be null. With fifteen disks the condition is false, so
    // no slot past the limit is read and the check holds by itself.
    EXPECT_EQ(c.disks < kMaxDisks ? diskRecords[c.disks] : nullptr, nullptr);
  }
}

TEST_F(DataFileRead, FieldsAreDecodedFromTheirBytes) {
  // 147794 is 0x00024152, stored as 52 41 02 00, so a wrong byte order would change the value. The
  // size 0 shows that a disk with an empty file is valid.
  PackageInput pkg = fixture::Package({147794, 0});
  pkg.fillByte = 'Z';  // leftover bytes behind every NUL
  pkg.disks[1].subdirectory = "SUB2";
  // The top bit is set, so a byte taken as signed would come out as -3 instead of 0xFD.
  pkg.optionFlags = 0xFD;
  std::string path = fixture::WriteProgram(drive, pkg);
  ASSERT_EQ(fixture::LoadProgram(path), 0);
  EXPECT_STREQ(dataHeader.baseName, "PKG00001");
  EXPECT_STREQ(dataHeader.shortDescription, "Sample package");
  EXPECT_STREQ(dataHeader.language, "US");
  EXPECT_STREQ(dataHeader.defaultDestination, "C:\\SAMPLE");
  EXPECT_EQ(dataHeader.optionFlags, 0xFD);
  EXPECT_STREQ(diskRecords[0]->fileName, "DISK1.EXE");
  EXPECT_STREQ(diskRecords[1]->subdirectory, "SUB2");
  EXPECT_EQ(DiskFileSize(diskRecords[0]), 147794u);
  EXPECT_EQ(DiskFileSize(diskRecords[1]), 0u);
  // No work place is named after the reset, so the directory part is empty and the path begins
  // with the backslash.
  EXPECT_EQ(DATOutputPath(1), "\\DISK1.EXE");
}

TEST_F(DataFileRead, TextWithoutItsTerminatorIsCutAtTheFieldEnd) {
  PackageInput pkg = fixture::Package({10});
  std::string block = BuildDataBlock(pkg);
  // baseName and the record's fileName filled to their last byte.
  block.replace(kSignatureSize, 257, std::string(257, 'B'));
  // baseName opens the header right behind the signature, and fileName opens the first record.
  // Each replacement is as long as its field, so nothing behind it moves.
  block.replace(kSignatureSize + kHeaderSize, 513, std::string(513, 'F'));
  drive.WriteFile("PROG.EXE", fixture::StubBytes() + block, 0755);
  ASSERT_EQ(fixture::LoadProgram(drive.Host("PROG.EXE")), 0);
  // The last of the 257 bytes gives way to a NUL, which leaves 256 letters; in the same way 513
  // bytes leave 512. Without that NUL, strlen would run on into the next field.
  EXPECT_EQ(std::strlen(dataHeader.baseName), 256u);
  EXPECT_EQ(std::strlen(diskRecords[0]->fileName), 512u);
}

// The second row works out as 0x52 + 0x41 * 256 + 0x02 * 65536 = 82 + 16640 + 131072 = 147794. The
// rows with 0xFF and 0x84 in the top byte show that the value is built unsigned.
TEST(LittleEndian, BytesInBothDirections) {
  const struct {
    uint8_t bytes[4];
    uint32_t value;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, 0},           {{0x52, 0x41, 0x02, 0x00}, 147794},
      {{0x16, 0x4F, 0x02, 0x00}, 151318},      {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu},
      {{0x01, 0x02, 0x03, 0x84}, 0x84030201u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadLE32(c.bytes), c.value);
    // No row contains the byte 9, so a byte that WriteLE32 left unwritten would fail the
    // comparison.
    uint8_t out[4] = {9, 9, 9, 9};
    WriteLE32(out, c.value);
    EXPECT_EQ(std::memcmp(out, c.bytes, 4), 0) << c.value;
  }
}

}  // namespace
