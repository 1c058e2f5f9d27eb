// The hard disk copy: the entry field, the checks and the run of N disks.
#include <sys/stat.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "console/console.h"
#include "platform/screen.h"
#include "quellar/quellar.h"
#include "tests/quellar/flow_fixture.h"
#include "tests/support/headless.h"

namespace flow {
namespace {

class HardDiskCopyTest : public FlowTest {
 protected:
  // Three disks, each unpacking into its own subdirectory; disk `failing`
  // (1-based, 0 for none) ends with `failCode` instead.
  void ThreeDisks(int failing = 0, int failCode = 50) {
    LoadPackage({{"DISK1.EXE", "SUB1"}, {"DISK2.EXE", "SUB2"}, {"DISK3.EXE", "SUB3"}});
    for (int k = 1; k <= 3; ++k) {
      std::string name = "DISK" + std::to_string(k);
      WriteArchive(drive, name + ".EXE", k == failing ? failCode : 0, UnpackBody(drive, name));
    }
  }
  int Copy(const Keys& keys) {
    StartScript(keys);
    int result = -1;
    try {
      result = HardDiskCopy(destination, kDestinationSize, &held);
    } catch (const ScriptEnd&) {
      ADD_FAILURE() << "the copy wanted more keys; last screen:\n" << (Trace().empty() ? "" : Trace().back());
    }
    EXPECT_EQ(ScriptLeft(), 0u);
    EXPECT_EQ(ColorStackDepth(), 0);
    return result;
  }
  std::string Run(int k, const std::string& dest) {
    return drive.Host("WORK/DISK" + std::to_string(k) + ".EXE") + "|-d|-o|" + dest + "|";
  }
  void TearDown() override {
    DestinationRelease(&held);
    FlowTest::TearDown();
  }
  char destination[kDestinationSize + 1];
  Destination held;
};

TEST_F(HardDiskCopyTest, EveryDiskIntoItsSubdirectory) {
  ThreeDisks();
  EXPECT_EQ(Copy(Keys{kEnter, kEnter, kEnter}), 1);
  EXPECT_EQ(ArchiveRuns(drive), (std::vector<std::string>{Run(1, "C:\\SOFT\\SUB1"), Run(2, "C:\\SOFT\\SUB2"),
                                                          Run(3, "C:\\SOFT\\SUB3")}));
  for (int k = 1; k <= 3; ++k) {
    std::string name = "DISK" + std::to_string(k);
    EXPECT_EQ(drive.ReadFile("SOFT/SUB" + std::to_string(k) + "/" + name + ".TXT"), name + "\n");
  }
  EXPECT_STREQ(destination, "C:\\SOFT");
  // The create question, then the success box.
  ASSERT_EQ(Trace().size() >= 3, true);
  EXPECT_NE(Trace()[1].find("The directory C:\\SOFT"), std::string::npos);
  EXPECT_NE(Trace()[2].find("The software has been successfully copied"), std::string::npos);
  EXPECT_NE(Trace()[2].find("to C:\\SOFT."), std::string::npos);
}

TEST_F(HardDiskCopyTest, ScreenAndPrefilledField) {
  ThreeDisks();
  EXPECT_EQ(Copy(Keys{kEsc}), 0);
  const std::string& screen = Trace().front();
  EXPECT_NE(screen.find("                    Hard disk copy                     "), std::string::npos);
  EXPECT_NE(screen.find("Enter full path of location for extraction of software masters:"),
            std::string::npos);
  EXPECT_NE(screen.find("ENTER: validate"), std::string::npos);
  EXPECT_NE(screen.find("Esc: cancel"), std::string::npos);
  EXPECT_NE(screen.find("F3: exit"), std::string::npos);
  EXPECT_NE(screen.find("PKG00001.EXE: 3 diskette(s)"), std::string::npos);
  EXPECT_EQ(ScrCharAt(17, 12), '[');
  EXPECT_EQ(ScrCharAt(17, 69), ']');
  EXPECT_EQ(ScrRowText(17).substr(12, 7), "C:\\SOFT");
  EXPECT_EQ(ScrAttrAt(17, 13), 0x74);  // red on light grey
  EXPECT_TRUE(ArchiveRuns(drive).empty());
}

TEST_F(HardDiskCopyTest, LongDefaultIsCutToTheField) {
  ThreeDisks();
  std::string longPath = "C:\\" + std::string(70, 'L');
  std::strcpy(dataHeader.defaultDestination, longPath.c_str());
  std::memset(destination, 'z', sizeof destination);
  EXPECT_EQ(Copy(Keys{kEsc}), 0);
  EXPECT_EQ(std::string(destination), longPath.substr(0, kDestinationSize));
}

TEST_F(HardDiskCopyTest, FailingDiskStopsTheCopy) {
  ThreeDisks(2, 50);
  // Enter, create: yes, the error box, then Esc in the field.
  EXPECT_EQ(Copy(Keys{kEnter, kEnter, kEnter, kEsc}), 0);
  EXPECT_EQ(ArchiveRuns(drive),
            (std::vector<std::string>{Run(1, "C:\\SOFT\\SUB1"), Run(2, "C:\\SOFT\\SUB2")}));
  EXPECT_TRUE(drive.Exists("SOFT/SUB1/DISK1.TXT"));  // what was unpacked stays
  EXPECT_FALSE(drive.Exists("SOFT/SUB3"));
  ASSERT_EQ(Trace().size(), 4u);
  EXPECT_NE(Trace()[2].find("The disk C: is full. Please free some space"), std::string::npos);
  EXPECT_EQ(ScrRowText(17).substr(12, 7), "C:\\SOFT");  // back in the field with the text
  EXPECT_EQ(WaitShowing("successfully copied"), -1);
}

TEST_F(HardDiskCopyTest, RetryRepeatsTheChecksAndStartsFromDiskOne) {
  ThreeDisks();
  // Disk 2 fails once, then works.
  WriteArchive(drive, "DISK2.EXE", 0,
               "if [ ! -e '" + drive.Host("ONCE") + "' ]; then : > '" + drive.Host("ONCE") +
                   "'; exit 3; fi\n" + UnpackBody(drive, "DISK2"));
  // Enter, create: yes, error box, Enter again, not empty: yes, success.
  EXPECT_EQ(Copy(Keys{kEnter, kEnter, kEnter, kEnter, kEnter, kEnter}), 1);
  EXPECT_EQ(ArchiveRuns(drive).size(), 5u);
  EXPECT_NE(Trace()[2].find("An error occured during the file extraction."), std::string::npos);
  EXPECT_NE(Trace()[3].find("C:\\SOFT"), std::string::npos);
  EXPECT_NE(Trace()[4].find("Directory C:\\SOFT is not empty."), std::string::npos);
  EXPECT_NE(Trace()[5].find("successfully copied"), std::string::npos);
  EXPECT_TRUE(drive.Exists("SOFT/SUB3/DISK3.TXT"));
}

TEST_F(HardDiskCopyTest, SuccessBoxNamesTheDestinationAsTyped) {
  ThreeDisks();
  EXPECT_EQ(Copy(Keys{kHome} + Text("c:\\Soft") + Keys{kEnter, kEnter, kEnter}), 1);
  EXPECT_STREQ(destination, "c:\\Soft");
  EXPECT_NE(Trace().back().find("to c:\\Soft."), std::string::npos);
  // The checks show the capitals; the archives get the directory they
  // passed, as the host spells it.
  EXPECT_NE(WaitShowing("The directory C:\\SOFT"), -1);
  EXPECT_EQ(ArchiveRuns(drive).front(), Run(1, "C:\\SOFT\\SUB1"));
}

// Where names differ only in case, one rule picks the directory the
// checks pass, and the archives get that very directory as the host
// spells it, down to the disk's subdirectory.
struct SpellingCase {
  const char* name;
  std::vector<std::string> dirs;  // made on C: first
  const char* typed;
  bool notEmpty;       // asks whether to write there
  const char* passed;  // disk 1's destination
  const char* landed;  // where disk 1's file is
};

void PrintTo(const SpellingCase& c, std::ostream* os) { *os << c.name; }

class Spelling : public HardDiskCopyTest, public ::testing::WithParamInterface<SpellingCase> {};

TEST_P(Spelling, ArchivesGetTheDirectoryTheChecksPassed) {
  const SpellingCase& c = GetParam();
  ThreeDisks();
  for (const std::string& dir : c.dirs) ASSERT_EQ(mkdir(drive.Host(dir).c_str(), 0755), 0) << dir;
  Keys keys = Keys{kHome} + Text(c.typed) + Keys{kEnter};
  if (c.notEmpty) keys = keys + Keys{kEnter};
  EXPECT_EQ(Copy(keys + Keys{kEnter}), 1);
  ASSERT_FALSE(ArchiveRuns(drive).empty());
  EXPECT_EQ(ArchiveRuns(drive).front(), Run(1, c.passed));
  EXPECT_EQ(drive.ReadFile(c.landed), "DISK1\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Spelling,
    ::testing::Values(
        SpellingCase{"OtherCase", {"Soft"}, "c:\\soft", false, "C:\\Soft\\SUB1", "Soft/SUB1/DISK1.TXT"},
        SpellingCase{
            "CapitalsFirst", {"Soft", "SOFT"}, "C:\\Soft", false, "C:\\SOFT\\SUB1", "SOFT/SUB1/DISK1.TXT"},
        SpellingCase{
            "FirstInByteOrder", {"soft", "Soft"}, "c:\\soft", false, "C:\\Soft\\SUB1", "Soft/SUB1/DISK1.TXT"},
        SpellingCase{"SubdirectoryAsThere",
                     {"SOFT", "SOFT/sub1"},
                     "C:\\SOFT",
                     true,
                     "C:\\SOFT\\sub1",
                     "SOFT/sub1/DISK1.TXT"}),
    [](const ::testing::TestParamInfo<SpellingCase>& info) { return std::string(info.param.name); });

// The destination's name led elsewhere after the checks (here disk 1 puts
// another directory in its place): nothing more is run.
TEST_F(HardDiskCopyTest, ReplacedDestinationRunsNothingMore) {
  ThreeDisks();
  WriteArchive(
      drive, "DISK1.EXE", 0,
      "mv '" + drive.Host("SOFT") + "' '" + drive.Host("OLD") + "' && mkdir '" + drive.Host("SOFT") + "'\n");
  // Enter, create: yes, the error box, then Esc in the field.
  EXPECT_EQ(Copy(Keys{kEnter, kEnter, kEnter, kEsc}), 0);
  EXPECT_EQ(ArchiveRuns(drive), std::vector<std::string>{Run(1, "C:\\SOFT\\SUB1")});
  int box = WaitShowing("is no longer the directory that was checked.");
  ASSERT_NE(box, -1);
  EXPECT_NE(Trace()[box].find("The directory C:\\SOFT"), std::string::npos);
  EXPECT_NE(Trace()[box].find("ERROR"), std::string::npos);
  EXPECT_TRUE(drive.Exists("SOFT"));
  EXPECT_FALSE(drive.Exists("SOFT/SUB2"));
  EXPECT_EQ(WaitShowing("successfully copied"), -1);
}

// A host path pasted into the field stands for its drive's DOS path,
// shown in the field before the checks, and the files go where it names.
TEST_F(HardDiskCopyTest, PastedHostPathIsTakenInDosForm) {
  ThreeDisks();
  ASSERT_EQ(mkdir(drive.Host("apps").c_str(), 0755), 0);
  std::string pasted = drive.Host("apps") + "/New";
  ASSERT_LE(pasted.size(), std::size_t(kDestinationSize));
  // Enter, create: yes, success.
  EXPECT_EQ(Copy(Keys{kHome} + Text(pasted.c_str()) + Keys{kEnter, kEnter, kEnter}), 1);
  EXPECT_STREQ(destination, "C:\\apps\\New");
  int question = WaitShowing("does not exist. Would you like to create it?");
  ASSERT_NE(question, -1);
  // Named as the host will spell what is made.
  EXPECT_NE(Trace()[question].find("The directory C:\\apps\\New "), std::string::npos);
  EXPECT_EQ(ArchiveRuns(drive).front(), Run(1, "C:\\apps\\New\\SUB1"));
  EXPECT_EQ(drive.ReadFile("apps/New/SUB1/DISK1.TXT"), "DISK1\n");
  EXPECT_NE(Trace().back().find("to C:\\apps\\New."), std::string::npos);
  EXPECT_EQ(ScrRowText(17).substr(12, 12), "C:\\apps\\New ");
}

// A host path pasted whole (the terminal marks it as a paste) is taken in
// its DOS form, which the field's length then applies to: a host path
// longer than the field lands where it names, not cut.
TEST_F(HardDiskCopyTest, PasteOfAHostPathLongerThanTheFieldArrivesWhole) {
  ThreeDisks();
  const std::size_t root = drive.Host("").size();
  ASSERT_LT(root + 10, std::size_t(kDestinationSize));
  std::string name = "product-name-" + std::string(kDestinationSize + 9 - root - 14, 'x') + "-2024";
  std::string pasted = drive.Host(name);
  ASSERT_GT(pasted.size(), std::size_t(kDestinationSize));
  ASSERT_LE(name.size() + 3, std::size_t(kDestinationSize));
  KbdAddPaste(pasted.data(), pasted.size());
  // The paste, Enter, create: yes, success.
  EXPECT_EQ(Copy(Keys{kHome, kKeyPaste, kEnter, kEnter, kEnter}), 1);
  EXPECT_EQ(std::string(destination), "C:\\" + name);
  EXPECT_EQ(drive.ReadFile(name + "/SUB1/DISK1.TXT"), "DISK1\n");
  EXPECT_EQ(ScrBellCount(), 0);
}

// A paste the field cannot take whole leaves it as it was, with one bell
// and a box that says why; nothing of it is typed.
TEST_F(HardDiskCopyTest, PasteWithABlankIsRefusedWhole) {
  ThreeDisks();
  ASSERT_EQ(mkdir(drive.Host("data").c_str(), 0755), 0);
  drive.WriteFile("data/OLD.TXT", "x");
  std::string pasted = drive.Host("data files");
  KbdAddPaste(pasted.data(), pasted.size());
  const int bells = ScrBellCount();
  // The paste, the box's Ok, then Esc from the field.
  EXPECT_EQ(Copy(Keys{kKeyPaste, kEnter, kEsc}), 0);
  EXPECT_EQ(ScrBellCount() - bells, 1);
  int box = WaitShowing("The pasted text holds a blank,");
  ASSERT_NE(box, -1);
  EXPECT_NE(Trace()[box].find("which the field does not take."), std::string::npos);
  EXPECT_STREQ(destination, dataHeader.defaultDestination);
  EXPECT_TRUE(ArchiveRuns(drive).empty());
}

TEST_F(HardDiskCopyTest, PastedHostPathUnderNoDriveNamesTheDrives) {
  ThreeDisks();
  std::string d = drive.AddDrive('D');
  EXPECT_EQ(Copy(Keys{kHome} + Text("/nowhere/apps") + Keys{kEnter, kEnter, kEsc}), 0);
  int box = WaitShowing("lies on none of the drives:");
  ASSERT_NE(box, -1);
  EXPECT_NE(Trace()[box].find("The path /nowhere/apps"), std::string::npos);
  EXPECT_NE(Trace()[box].find("C: " + drive.root), std::string::npos) << Trace()[box];
  EXPECT_NE(Trace()[box].find("D: " + d), std::string::npos) << Trace()[box];
  EXPECT_EQ(Trace()[box].find("ERROR"), std::string::npos);
  EXPECT_STREQ(destination, "/nowhere/apps");
  EXPECT_TRUE(ArchiveRuns(drive).empty());
}

TEST_F(HardDiskCopyTest, RefusedCheckKeepsTheTypedText) {
  ThreeDisks();
  EXPECT_EQ(Copy(Keys{kHome} + Text("a:\\x") + Keys{kEnter, kEnter, kPgUp, kPgDn, kEsc}), 0);
  EXPECT_EQ(std::string(destination), "a:\\x");
  EXPECT_NE(WaitShowing("Invalid disk drive."), -1);
  EXPECT_TRUE(ArchiveRuns(drive).empty());
}

TEST_F(HardDiskCopyTest, DeclinedExitStaysInTheField) {
  ThreeDisks();
  EXPECT_EQ(Copy(Keys{kF3, kEsc, kEsc}), 0);
  EXPECT_NE(Trace()[1].find("Do you want to exit now?"), std::string::npos);
}

TEST_F(HardDiskCopyTest, ExitFromTheFieldEndsTheRun) {
  ThreeDisks();
  int status = RunInChild([this] {
    ExpectThanksOnExit();
    StartScript(Keys{kF3, kEnter});
    HardDiskCopy(destination, kDestinationSize, &held);
  });
  EXPECT_EQ(status, 0);
}

TEST_F(HardDiskCopyTest, NoDisksStillReportsSuccess) {
  LoadPackage({});
  EXPECT_EQ(Copy(Keys{kEnter, kEnter, kEnter}), 1);
  EXPECT_TRUE(ArchiveRuns(drive).empty());
  EXPECT_NE(Trace().back().find("successfully copied"), std::string::npos);
}

}  // namespace
}  // namespace flow
