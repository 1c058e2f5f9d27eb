// The whole run after start-up, from a distribution file built with the
// data-file writer, in a child process: exit codes, files left behind,
// the closing question and notice.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "datawriter/datawriter.h"
#include "platform/dos.h"
#include "quellar/quellar.h"
#include "tests/quellar/flow_fixture.h"
#include "tests/support/seams.h"

namespace flow {
namespace {

// Runs the complete program, from its opening screens to its exit code, on scripted keys. The
// parent fills package through WithInstaller and AddDisks, RunAll writes the distribution from it,
// and a child process runs RunSequence. The screen trace lives in the child's memory, so checks on
// it go into the exit hook, while files, archive logs and the exit status are checked by the
// parent afterwards. WithInstaller has to come before AddDisks, which looks for SETUP.SRC to
// decide what disk 1 unpacks.
const Keys kOpening = Keys{kEnter} + Repeat(kPgDn, 3) + Text("PHXWWG") + Keys{kEnter};
// Menu: action; destination: the default; create it: yes; success: Ok.
const Keys kCopy = Keys{kEnter, kEnter, kEnter, kEnter};

// None names an installer without providing one, Script is one that runs and exits with 7, Broken
// is an executable file that the system cannot start.
enum class Installer { None, Script, Broken };

// What follows `text` on its line of the box, frame and blanks trimmed.
std::string AfterOnLine(const std::string& screen, const std::string& text) {
  std::size_t at = screen.find(text);
  // A marker instead of an empty string, because an empty result is a valid answer when the notice
  // names no directory.
  if (at == std::string::npos) return "<not shown>";
  at += text.size();
  std::string rest = screen.substr(at, screen.find('\n', at) - at);
  // 0xBA and 0xB3 are the double and single vertical frame lines of code page 437, so " SUB1   "
  // followed by a frame comes out as "SUB1".
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\xBA' || rest.back() == '\xB3'))
    rest.pop_back();
  while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  return rest;
}

const char* const kReadme = "Please read the file \"README.TXT\" located in";

// The program's own file as start-up takes it: its path, and the file
// opened once.
void StartFrom(const std::string& self) {
  std::snprintf(selfPath, sizeof selfPath, "%s", self.c_str());
  selfFile = open(self.c_str(), O_RDONLY | O_CLOEXEC);
}

class RunSequenceTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    // The run makes and holds a working directory of its own.
    DATCloseWorkPlaceForTest();
    rmdir(drive.Host("WORK").c_str());
    std::memset(WorkDirectory, 0, sizeof WorkDirectory);
    drive.WriteFile("STUB", "stub program\n");
    package.baseName = "PKG00001";
    package.version = "2.5";
    package.shortDescription = "Sample Suite";
    package.longDescription = "Sample Suite for testing the whole run";
    package.language = "US";
    package.defaultDestination = "C:\\SOFT";
  }
  // Disk 1 unpacks DISK1.TXT and, when there is one, the installer.
  void AddDisks(int count, const std::string& sub1 = "SUB1", int failing = 0) {
    for (int k = 1; k <= count; ++k) {
      std::string name = "DISK" + std::to_string(k);
      std::string body = UnpackBody(drive, name);
      if (k == 1 && drive.Exists("SETUP.SRC")) {
        body += "cp '" + drive.Host("SETUP.SRC") + "' '" + drive.root + "'\"$rel/SETUP.EXE\"\n";
      }
      package.disks.push_back(DiskInput{name + ".EXE", k == 1 ? sub1 : "SUB" + std::to_string(k),
                                        ArchiveScript(drive.Host("RUNS.LOG"), k == failing ? 50 : 0, body)});
    }
  }
  void WithInstaller(Installer kind) {
    package.installerName = "SETUP.EXE";
    if (kind == Installer::Script) {
      drive.WriteFile("SETUP.SRC",
                      "#!/bin/sh\n{ echo \"args=$#\"; ls -a '" + drive.root + "'; } > '" +
                          drive.Host("INSTALLED.LOG") + "'\nexit 7\n",
                      0755);
    } else if (kind == Installer::Broken) {
      drive.WriteFile("SETUP.SRC", std::string("\x7f\x01\x02\x03 not a program"), 0755);
    }
  }
  // Builds the distribution and runs the whole sequence in a child.
  int RunAll(const Keys& keys, std::function<void()> check = nullptr) {
    std::string error;
    EXPECT_TRUE(WriteDistributionImage(drive.ReadFile("STUB"), package, drive.Host("PKG00001.EXE"), &error))
        << error;
    std::string self = drive.Host("PKG00001.EXE");
    return RunInChild([&] {
      StartFrom(self);
      ExpectThanksOnExit(check);
      StartScript(keys);
      RunSequence();
    });
  }
  bool WorkDirectoryLeft() {
    bool found = false;
    if (DIR* d = opendir(drive.root.c_str())) {
      while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "~TMP", 4) == 0) {
          ADD_FAILURE() << "left behind: " << e->d_name;
          found = true;
        }
      }
      closedir(d);
    }
    return found;
  }
  PackageInput package;
};

TEST_F(RunSequenceTest, MainRoadEndsWithExitCodeZero) {
  AddDisks(2);
  package.readmeName = "README.TXT";
  int status = RunAll(kOpening + kCopy + Keys{kEnter}, [] {
    EXPECT_EQ(AfterOnLine(Trace().back(), kReadme), "SUB1");
    EXPECT_NE(Trace().back().find("for instructions on how to install the software."), std::string::npos);
    EXPECT_EQ(WaitShowing("Do you want to install"), -1);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(drive.ReadFile("SOFT/SUB1/DISK1.TXT"), "DISK1\n");
  EXPECT_EQ(drive.ReadFile("SOFT/SUB2/DISK2.TXT"), "DISK2\n");
  EXPECT_EQ(ArchiveRuns(drive).size(), 2u);
  EXPECT_FALSE(WorkDirectoryLeft());
}

struct ClosingCase {
  const char* name;
  Installer installer;
  // False leaves the package without an installer name; true with Installer::None names one that
  // no disk unpacks.
  bool installerNamed;
  const char* readme;
  const char* sub1;
  Keys closingKeys;
  int status;
  bool asked;
  const char* locatedIn;  // nullptr when no notice is to be shown
};

void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.name; }

class ClosingSteps : public RunSequenceTest, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(ClosingSteps, QuestionAndNotice) {
  const ClosingCase& c = GetParam();
  if (c.installerNamed) WithInstaller(c.installer);
  package.readmeName = c.readme;
  AddDisks(1, c.sub1);
  const char* locatedIn = c.locatedIn;
  bool asked = c.asked;
  int status = RunAll(kOpening + kCopy + c.closingKeys, [locatedIn, asked] {
    EXPECT_EQ(WaitShowing("Do you want to install Sample Suite now?") != -1, asked);
    int notice = WaitShowing(kReadme);
    if (locatedIn == nullptr) {
      EXPECT_EQ(notice, -1);
    } else {
      // Stops the check when there is no notice, since -1 would index outside the trace.
      ASSERT_NE(notice, -1);
      EXPECT_EQ(AfterOnLine(Trace()[std::size_t(notice)], kReadme), locatedIn);
      EXPECT_EQ(notice, int(Trace().size()) - 1);  // the last thing shown
    }
  });
  EXPECT_EQ(status, c.status);
  EXPECT_FALSE(WorkDirectoryLeft());
  // No case of this suite gets an installer running: it is absent, declined or cannot be started.
  EXPECT_FALSE(drive.Exists("INSTALLED.LOG"));
}

const Keys kNo = Text("n") + Keys{kEnter};

// The closing keys answer what appears after the copy. InstallerDeclined needs three: n and Enter
// for the question, Enter for the notice. InstallerNotThere goes straight to the notice.
// InstallerCannotStart says Yes, closes the error box and ends with 1, without a notice.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClosingSteps,
    ::testing::Values(
        ClosingCase{"NothingToOffer", Installer::None, false, "", "SUB1", {}, 0, false, nullptr},
        ClosingCase{"ReadmeOnly", Installer::None, false, "README.TXT", "SUB1", Keys{kEnter}, 0, false,
                    "SUB1"},
        ClosingCase{"InstallerNotThere", Installer::None, true, "README.TXT", "SUB1", Keys{kEnter}, 0, false,
                    "SUB1"},
        ClosingCase{"InstallerDeclined", Installer::Script, true, "README.TXT", "SUB1", kNo + Keys{kEnter}, 0,
                    true, "SUB1"},
        ClosingCase{"InstallerDeclinedNoReadme", Installer::Script, true, "", "SUB1", kNo, 0, true, nullptr},
        ClosingCase{"InstallerDeclinedWithEsc", Installer::Script, true, "", "SUB1", Keys{kEsc}, 0, true,
                    nullptr},
        // Looked up in the destination itself; the notice names nothing.
        ClosingCase{"EmptySubdirectory", Installer::Script, true, "README.TXT", "", kNo + Keys{kEnter}, 0,
                    true, ""},
        ClosingCase{"InstallerCannotStart", Installer::Broken, true, "README.TXT", "SUB1",
                    Keys{kEnter, kEnter}, 1, true, nullptr}),
    [](const ::testing::TestParamInfo<ClosingCase>& info) { return std::string(info.param.name); });

TEST_F(RunSequenceTest, InstallerCannotStartShowsWhy) {
  WithInstaller(Installer::Broken);
  AddDisks(1);
  int status = RunAll(kOpening + kCopy + Keys{kEnter, kEnter}, [] {
    ASSERT_GE(Trace().size(), 2u);
    const std::string& box = Trace()[Trace().size() - 1];
    EXPECT_NE(box.find("ERROR"), std::string::npos);
    EXPECT_NE(box.find("The specified file is not executable"), std::string::npos) << box;
  });
  EXPECT_EQ(status, 1);
}

TEST_F(RunSequenceTest, InstallerTakesThePlaceOfTheProgram) {
  WithInstaller(Installer::Script);
  package.readmeName = "README.TXT";
  AddDisks(2);
  int status = RunAll(kOpening + kCopy + Keys{kEnter});
  EXPECT_EQ(status, 7);  // the installer's own exit code
  std::string log = drive.ReadFile("INSTALLED.LOG");
  EXPECT_NE(log.find("args=0"), std::string::npos) << log;
  // The working directory was gone before the installer started.
  EXPECT_EQ(log.find("~TMP"), std::string::npos) << log;
  // Proves that the listing was really taken, so that the missing ~TMP above means something.
  EXPECT_NE(log.find("SOFT"), std::string::npos) << log;
  EXPECT_FALSE(WorkDirectoryLeft());
}

// The last disk puts another directory, with an installer of its own,
// where the destination was: neither installer starts.
TEST_F(RunSequenceTest, InstallerIsNotStartedFromAReplacedDestination) {
  WithInstaller(Installer::Script);
  AddDisks(1);
  // This installer would leave PLANTED.RAN and exit with 9, so a run of it could not go unnoticed.
  drive.WriteFile("PLANTED.SRC", "#!/bin/sh\n: > '" + drive.Host("PLANTED.RAN") + "'\nexit 9\n", 0755);
  package.disks.push_back(
      DiskInput{"DISK2.EXE", "SUB2",
                ArchiveScript(drive.Host("RUNS.LOG"), 0,
                              "mv '" + drive.Host("SOFT") + "' '" + drive.Host("OLD") + "' && mkdir -p '" +
                                  drive.Host("SOFT/SUB1") + "' && cp '" + drive.Host("PLANTED.SRC") + "' '" +
                                  drive.Host("SOFT/SUB1/SETUP.EXE") + "'\n")});
  // The copy, yes to the installer, then the box.
  int status = RunAll(kOpening + kCopy + Keys{kEnter, kEnter}, [] {
    const std::string& box = Trace().back();
    EXPECT_NE(box.find("ERROR"), std::string::npos);
    EXPECT_NE(box.find("The directory C:\\SOFT"), std::string::npos) << box;
    EXPECT_NE(box.find("is no longer the directory that was checked."), std::string::npos) << box;
  });
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(drive.Exists("PLANTED.RAN"));
  EXPECT_FALSE(drive.Exists("INSTALLED.LOG"));
  // Shows that the swap took place: the unpacked installer moved away with its directory, and
  // INSTALLED.LOG above shows that it was not run there either.
  EXPECT_TRUE(drive.Exists("OLD/SUB1/SETUP.EXE"));
  EXPECT_FALSE(WorkDirectoryLeft());
}

TEST_F(RunSequenceTest, NoDisksUsesAnEmptySubdirectory) {
  package.readmeName = "README.TXT";
  // No disks were added, so there is no first subdirectory to name; the last Enter closes a notice
  // that ends after "located in".
  int status = RunAll(kOpening + kCopy + Keys{kEnter}, [] {
    EXPECT_EQ(AfterOnLine(Trace().back(), kReadme), "");
    EXPECT_NE(WaitShowing("You will need 0 disk(s)"), -1);
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(WorkDirectoryLeft());
}

TEST_F(RunSequenceTest, ExtractionIsDoneOncePerRun) {
  AddDisks(2);
  // Menu, Esc in the destination entry, menu again, then the copy.
  int status = RunAll(kOpening + Keys{kEnter, kEsc} + kCopy, [] {
    int secondMenu = -1;
    for (std::size_t i = 1; i < Trace().size(); ++i) {
      if (Trace()[i].find("Master diskette(s) creation") != std::string::npos &&
          Trace()[i - 1].find("Hard disk copy") != std::string::npos) {
        secondMenu = int(i);
      }
    }
    EXPECT_NE(secondMenu, -1) << "the menu did not come back";
  });
  EXPECT_EQ(status, 0);
  std::vector<std::string> runs = ArchiveRuns(drive);
  ASSERT_EQ(runs.size(), 2u);
  for (const std::string& run : runs) EXPECT_NE(run.find("/~TMP0000/DISK"), std::string::npos) << run;
  EXPECT_FALSE(drive.Exists("~TMP0001"));
  EXPECT_FALSE(WorkDirectoryLeft());
}

#if TESSALY_TEST_SEAMS  // the write-limit seam
TEST_F(RunSequenceTest, ExtractionFailureEndsWithExitCodeZero) {
  AddDisks(2);
  std::string error;
  ASSERT_TRUE(WriteDistributionImage(drive.ReadFile("STUB"), package, drive.Host("PKG00001.EXE"), &error))
      << error;
  std::string self = drive.Host("PKG00001.EXE");
  int status = RunInChild([&] {
    StartFrom(self);
    ExpectThanksOnExit([] {
      EXPECT_NE(WaitShowing("The current drive is full."), -1);
      EXPECT_EQ(WaitShowing("Enter full path of location"), -1);
    });
    StartScript(kOpening + Keys{kEnter, kEnter});
    DosFaultWriteLimit(0);
    RunSequence();
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(ArchiveRuns(drive).empty());
  EXPECT_FALSE(WorkDirectoryLeft());
}
#endif  // TESSALY_TEST_SEAMS

// Once started, the program reads only the file it started from: a
// look-alike (the same disk names and sizes, another program as disk 1)
// renamed over its name is neither loaded nor written out nor run.
TEST_F(RunSequenceTest, LookAlikeRenamedOverTheProgramChangesNothing) {
  AddDisks(2);
  PackageInput lookAlike = package;
  std::string planted = "#!/bin/sh\n: > '" + drive.Host("PLANTED.RAN") + "'\nexit 0\n";
  std::string& first = lookAlike.disks[0].contents;
  ASSERT_LE(planted.size(), first.size());
  first = planted + std::string(first.size() - planted.size(), '#');
  std::string error;
  ASSERT_TRUE(WriteDistributionImage(drive.ReadFile("STUB"), package, drive.Host("PKG00001.EXE"), &error))
      << error;
  ASSERT_TRUE(WriteDistributionImage(drive.ReadFile("STUB"), lookAlike, drive.Host("LOOK.EXE"), &error))
      << error;
  std::string self = drive.Host("PKG00001.EXE");
  int status = RunInChild([&] {
    StartFrom(self);
    ASSERT_EQ(rename(drive.Host("LOOK.EXE").c_str(), self.c_str()), 0);
    ExpectThanksOnExit(nullptr);
    StartScript(kOpening + kCopy);
    RunSequence();
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(drive.Exists("PLANTED.RAN"));
  EXPECT_EQ(ArchiveRuns(drive).size(), 2u);
  EXPECT_EQ(drive.ReadFile("SOFT/SUB1/DISK1.TXT"), "DISK1\n");
  EXPECT_FALSE(WorkDirectoryLeft());
}

TEST_F(RunSequenceTest, FailedDiskThenExitFromTheMenu) {
  AddDisks(3, "SUB1", 2);
  // Copy fails at disk 2 (error box), Esc back to the menu, Esc, Yes.
  int status = RunAll(kOpening + Keys{kEnter, kEnter, kEnter, kEnter, kEsc, kEsc, kEnter}, [] {
    // Disk 2's archive exits with 50, which the copy reports as a full disk.
    EXPECT_NE(WaitShowing("The disk C: is full."), -1);
    EXPECT_NE(WaitShowing("Do you want to exit now?"), -1);
    EXPECT_EQ(WaitShowing("successfully copied"), -1);
  });
  EXPECT_EQ(status, 0);
  // Disks 1 and 2; the failure stops the copy before disk 3.
  EXPECT_EQ(ArchiveRuns(drive).size(), 2u);
  EXPECT_FALSE(WorkDirectoryLeft());
}

TEST_F(RunSequenceTest, ExitFromTheTermsScreen) {
  AddDisks(1);
  // Enter leaves the first screen, F3 on the next one brings up the exit question, and the last
  // Enter takes its Yes.
  EXPECT_EQ(RunAll(Keys{kEnter, kF3, kEnter}), 0);
  EXPECT_FALSE(WorkDirectoryLeft());
}

TEST_F(RunSequenceTest, ProgramWithoutDataEndsWithItsCode) {
  // The bare stub carries no package, so the signature check fails; the one Enter closes the error
  // box and the run ends with 2.
  std::string self = drive.Host("STUB");
  int status = RunInChild([&] {
    StartFrom(self);
    ExpectThanksOnExit([] { EXPECT_NE(WaitShowing("invalid signature:"), -1); });
    StartScript(Keys{kEnter});
    RunSequence();
  });
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace flow
