// The working directory: its name on the current drive, its mode, the
// extraction into it and the messages when that fails.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quellar/quellar.h"
#include "tests/datafile/package_fixture.h"
#include "tests/support/headless.h"
#include "tests/support/seams.h"

namespace {

using fixture::Key;
using fixture::Outcome;

class WorkDir : public ::testing::Test {
 protected:
  void SetUp() override { fixture::ResetProgramState(WorkDirectory); }
  void TearDown() override { fixture::ResetProgramState(WorkDirectory); }

  void Load(const PackageInput& pkg) {
    path = fixture::WriteProgram(drive, pkg);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(fixture::LoadProgram(path), 0);
  }

  static unsigned Mode(const std::string& host) {
    struct stat st;
    // Keeps the permission, set-id and sticky bits and drops the file type. A path that cannot be
    // read gives 0, which fails any comparison with 0700.
    return stat(host.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0;
  }

  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
    }
    // readdir promises no order, so the names are sorted to compare with a fixed list. A directory
    // that cannot be opened gives the same empty list as an empty one.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Every ~TMP name of the drive taken by a plain file.
  void TakeEveryName() {
    for (int n = 0; n <= 10000; ++n) {
      char name[16];
      std::snprintf(name, sizeof name, "~TMP%04d", n);
      int fd = open(drive.Host(name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      close(fd);
    }
  }

  static constexpr unsigned long kOk = 0, kRo = MS_RDONLY, kNoexec = MS_NOEXEC;
  // Not mount flags: a file system without one free block, and one with
  // `room` bytes left (a tmpfs of its own).
  static constexpr unsigned long kFull = 1UL << 63, kPart = 1UL << 62;

  // Fills the file system of the drive's directory `dir` until `room`
  // bytes are left.
  void Fill(const std::string& dir, std::size_t room) {
    std::string fill = dir + "/FILL";
    int fd = open(fill.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(65536, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    off_t size = lseek(fd, 0, SEEK_END);
    if (room > 0) {
      ASSERT_EQ(ftruncate(fd, size - off_t(room)), 0);
    }
    close(fd);
  }

  // In a private mount namespace (the calling process, a test's child):
  // fresh tmpfs mounts at /tmp, /var/tmp and `tmpdir` (a directory of
  // the drive), mounted with the flags given, the drive itself bound back
  // in place with its flags. kFull and kPart make the drive (or TMPDIR) a
  // small tmpfs of its own, filled up, or up to `room` bytes; the drive's
  // then holds the program again. TMPDIR names `tmpdir`.
  void MountPlaces(unsigned long driveFlags, unsigned long tmpdirFlags, unsigned long tmp,
                   unsigned long varTmp, const std::string& tmpdir, std::size_t room = 0) {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    int driveFd = open(drive.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(driveFd, 0);
    for (const char* at : {"/tmp", "/var/tmp"})
      ASSERT_EQ(mount("none", at, "tmpfs", 0, "mode=1777"), 0) << at;
    for (std::size_t slash = 1; (slash = drive.root.find('/', slash)) != std::string::npos; ++slash)
      mkdir(drive.root.substr(0, slash).c_str(), 0755);
    mkdir(drive.root.c_str(), 0700);
    std::string bound = "/proc/self/fd/" + std::to_string(driveFd);
    ASSERT_EQ(mount(bound.c_str(), drive.root.c_str(), nullptr, MS_BIND, nullptr), 0);
    if (driveFlags == kFull || driveFlags == kPart) {
      // A small tmpfs in the drive's place, holding the program, filled up.
      std::ifstream in(path, std::ios::binary);
      std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_EQ(mount("none", drive.root.c_str(), "tmpfs", 0, "size=8m,mode=0755"), 0);
      drive.WriteFile("PROG.EXE", program);
      mkdir(tmpdir.c_str(), 0755);
      Fill(drive.root, driveFlags == kPart ? room : 0);
    } else {
      ASSERT_EQ(mount(nullptr, drive.root.c_str(), nullptr, MS_BIND | MS_REMOUNT | driveFlags, nullptr), 0);
    }
    if (tmpdirFlags == kPart) {
      ASSERT_EQ(mount("none", tmpdir.c_str(), "tmpfs", 0, "size=1m,mode=1777"), 0);
      Fill(tmpdir, room);
    } else {
      ASSERT_EQ(mount("none", tmpdir.c_str(), "tmpfs", tmpdirFlags, "mode=1777"), 0);
    }
    ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | tmp, "mode=1777"), 0);
    ASSERT_EQ(mount(nullptr, "/var/tmp", nullptr, MS_REMOUNT | varTmp, "mode=1777"), 0);
    close(driveFd);
    ASSERT_EQ(chdir(drive.root.c_str()), 0);
    setenv("TMPDIR", tmpdir.c_str(), 1);
  }

  TempDrive drive;
  std::string path;
};

TEST_F(WorkDir, TheFirstFreeNameIsCreatedPrivateAndFilled) {
  const struct {
    const char* name;
    std::vector<std::string> dirs, files;  // taken before
    const char* expected;
  } cases[] = {
      {"nothing taken", {}, {}, "~TMP0000"},
      {"a directory and a plain file", {"~TMP0000"}, {"~TMP0001"}, "~TMP0002"},
      {"a plain file only", {}, {"~TMP0000"}, "~TMP0001"},
      {"a gap", {"~TMP0001"}, {}, "~TMP0000"},
      // The drive's names are matched in any letter case.
      {"names in another case", {"~tmp0000"}, {"~Tmp0001"}, "~TMP0002"},
      {"not a number's name", {"~TMP00000", "~TMP1", "~TMP000x"}, {}, "~TMP0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::ResetProgramState(WorkDirectory);
    HeadlessScreen();
    Load(fixture::Package({147794, 10}));
    for (const std::string& d : c.dirs) mkdir(drive.Host(d).c_str(), 0755);
    for (const std::string& f : c.files) drive.WriteFile(f, "taken");

    ASSERT_EQ(PrepareWorkDirectory(path.c_str()), 1);
    EXPECT_EQ(std::string(WorkDirectory), std::string("C:\\") + c.expected);
    EXPECT_EQ(Mode(drive.Host(c.expected)), 0700u);
    EXPECT_EQ(drive.ReadFile(std::string(c.expected) + "/DISK1.EXE").size(), 147794u);
    EXPECT_EQ(DATOutputPath(2), std::string("C:\\") + c.expected + "\\DISK2.EXE");
    // The please-wait box stays, with the last progress line in it.
    EXPECT_EQ(ScrRowText(12).substr(22, 34), "          Please wait...          ");
    EXPECT_EQ(uint8_t(ScrCharAt(11, 20)), 0xDA);
    EXPECT_EQ(ScrAttrAt(12, 30), 0x30);  // black on cyan
    EXPECT_EQ(Row(13).substr(24, 21), std::string("C:\\") + c.expected + "\\DISK2.EXE");
    EXPECT_EQ(ColorStackDepth(), 0);

    DATRemoveFiles();
    EXPECT_FALSE(drive.Exists(c.expected));
    for (const std::string& d : c.dirs) rmdir(drive.Host(d).c_str());
    for (const std::string& f : c.files) unlink(drive.Host(f).c_str());
  }
}

TEST_F(WorkDir, NamedAfterTheCurrentDrive) {
  std::string d = drive.AddDrive('D');
  Load(fixture::Package({100}));
  // The program file stays on C:, so the D: in the result can come only from the current
  // directory.
  ASSERT_EQ(chdir(d.c_str()), 0);
  ASSERT_EQ(PrepareWorkDirectory(path.c_str()), 1);
  EXPECT_STREQ(WorkDirectory, "D:\\~TMP0000");
  EXPECT_EQ(drive.ReadFile("DRIVE_D/~TMP0000/DISK1.EXE").size(), 100u);
  EXPECT_FALSE(drive.Exists("~TMP0000"));
  DATRemoveFiles();
  EXPECT_FALSE(drive.Exists("DRIVE_D/~TMP0000"));
}

// With every name taken the working directory goes off the drives.
TEST_F(WorkDir, WithEveryNameTakenTheWorkingDirectoryGoesOffTheDrives) {
  TakeEveryName();
  std::string tmpdir = drive.Host("TMPDIR");
  ASSERT_EQ(mkdir(tmpdir.c_str(), 0700), 0);
  Load(fixture::Package({100, 200}));
  Outcome out = fixture::RunToExit([&] {
    setenv("TMPDIR", tmpdir.c_str(), 1);
    fixture::TypeAtWaits({fixture::kEnter});
    fixture::Note(std::to_string(PrepareWorkDirectory(path.c_str())) + "|" + WorkDirectory);
    EXPECT_EQ(drive.ReadFile("TMPDIR/~TMP0000/DISK2.EXE").size(), 200u);
    EXPECT_EQ(DATOutputPath(1), tmpdir + "/~TMP0000/DISK1.EXE");
    ExitProgram(0);
  });
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.notes, "1|" + tmpdir + "/~TMP0000");
  EXPECT_EQ(out.errorText, "");
  EXPECT_EQ(Entries(tmpdir), std::vector<std::string>{});
  EXPECT_FALSE(drive.Exists("DISK1.EXE"));
  EXPECT_TRUE(drive.Exists("~TMP10000"));
}

// With every name taken and no temporary place to hold it either, the
// archives go into the drive's root, but only where nobody else can put
// or swap a file there. The places are read-only tmpfs mounts of a
// private mount namespace (root only).
TEST_F(WorkDir, WithEveryNameTakenAndNoPlaceOffTheDrivesTheRootServesOnlyWhereNobodyElseWrites) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: private mounts";
  TakeEveryName();
  std::string tmpdir = drive.Host("TMPDIR");
  ASSERT_EQ(mkdir(tmpdir.c_str(), 0755), 0);
  const struct {
    unsigned rootMode;
    bool served;
  } cases[] = {{0700, true}, {0755, true}, {0775, false}, {0777, false}, {01777, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rootMode);
    fixture::ResetProgramState(WorkDirectory);
    HeadlessScreen();
    Load(fixture::Package({100, 200}));
    ASSERT_EQ(chmod(drive.root.c_str(), c.rootMode), 0);
    // Another user's file where the first archive would go.
    if (!c.served) drive.WriteFile("DISK1.EXE", "planted", 0777);
    Outcome out = fixture::RunToExit([&] {
      MountPlaces(kOk, kRo, kRo, kRo, tmpdir);
      fixture::TypeAtWaits({fixture::kEnter});
      fixture::Note(std::to_string(PrepareWorkDirectory(path.c_str())) + "|" + WorkDirectory);
      if (c.served) {
        // Written, run and deleted in the same place.
        EXPECT_EQ(DATOutputPath(1), "\\DISK1.EXE");
        EXPECT_EQ(drive.ReadFile("DISK2.EXE").size(), 200u);
        EXPECT_EQ(Mode(drive.Host("DISK1.EXE")), 0700u);
      }
      ExitProgram(0);
    });
    chmod(drive.root.c_str(), 0700);
    EXPECT_EQ(out.status, 0);
    if (c.served) {
      EXPECT_EQ(out.notes, "1|");
      EXPECT_EQ(out.errorText, "");
      EXPECT_FALSE(drive.Exists("DISK1.EXE"));
    } else {
      EXPECT_EQ(out.notes, "0|");
      EXPECT_EQ(out.errorText, "Unable to extract data files.");
      EXPECT_EQ(drive.ReadFile("DISK1.EXE"), "planted");
      unlink(drive.Host("DISK1.EXE").c_str());
    }
    EXPECT_FALSE(drive.Exists("DISK2.EXE"));
    EXPECT_TRUE(drive.Exists("~TMP10000"));
  }
}

#if TESSALY_TEST_SEAMS  // the write-limit seam
// The limit holds for every write: each place off the drives fills in
// turn (as root they are private mounts, else only TMPDIR is the test's).
TEST_F(WorkDir, FullDriveIsToldAndNothingIsLeftAtExit) {
  Load(fixture::Package({147794, 10}));
  std::string tmpdir = drive.Host("TMPDIR");
  ASSERT_EQ(mkdir(tmpdir.c_str(), 0755), 0);
  Outcome out = fixture::RunToExit([&] {
    if (geteuid() == 0) {
      MountPlaces(kOk, kOk, kOk, kOk, tmpdir);
    } else {
      setenv("TMPDIR", tmpdir.c_str(), 1);
    }
    fixture::TypeAtWaits({fixture::kEnter});
    DosFaultWriteLimit(100000);
    int result = PrepareWorkDirectory(path.c_str());
    fixture::Note(std::to_string(result));
    ExitProgram(0);
  });
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.notes, "0");
  EXPECT_EQ(out.errorText, "The current drive is full. \nPlease free some room and try again.");
  EXPECT_EQ(Entries(drive.root), (std::vector<std::string>{"PROG.EXE", "TMPDIR"}));
  EXPECT_EQ(Entries(tmpdir), std::vector<std::string>{});
}
#endif  // TESSALY_TEST_SEAMS

// A current drive that cannot hold the working directory sends it to the
// first temporary place that can (TMPDIR, /tmp, /var/tmp), made and held
// the same way; with none, the box names each directory tried and why.
// The places are tmpfs mounts of a private mount namespace (root only).
TEST_F(WorkDir, OffTheDrivesWhereTheDriveCannotHoldIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: private mounts";
  const struct {
    const char* name;
    unsigned long drive, tmpdir, tmp, varTmp;  // mount flags
    const char* place;                         // "" the drive, "T" the TMPDIR, a host path, nullptr none
  } cases[] = {
      {"drive read-only", kRo, kOk, kOk, kOk, "T"},
      {"drive full", kFull, kOk, kOk, kOk, "T"},
      // Room for the first archive, not for the second: the archives start
      // afresh off the drives, nothing left behind.
      {"drive fills part way", kPart, kOk, kOk, kOk, "T"},
      {"drive and TMPDIR fill part way", kPart, kPart, kOk, kOk, "/tmp"},
      {"drive fills part way, TMPDIR read-only", kPart, kRo, kNoexec, kOk, "/var/tmp"},
      {"drive noexec", kNoexec, kOk, kOk, kOk, "T"},
      {"drive and TMPDIR noexec", kNoexec, kNoexec, kOk, kOk, "/tmp"},
      {"only /var/tmp", kRo, kRo, kNoexec, kOk, "/var/tmp"},
      // Then a place mounted noexec: its archives run from memory.
      {"noexec everywhere", kNoexec, kNoexec, kNoexec, kNoexec, ""},
      {"only /tmp, noexec", kRo, kRo, kNoexec, kRo, "/tmp"},
      {"nowhere", kRo, kRo, kRo, kRo, nullptr},
      {"the drive when it can", kOk, kRo, kRo, kRo, ""},
  };
  Load(fixture::Package({3000, 10}));
  std::string tmpdir = drive.Host("TMPDIR");
  ASSERT_EQ(mkdir(tmpdir.c_str(), 0755), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = fixture::RunToExit([&] {
      MountPlaces(c.drive, c.tmpdir, c.tmp, c.varTmp, tmpdir, 4096);
      fixture::TypeAtWaits({fixture::kEnter});
      int result = PrepareWorkDirectory(path.c_str());
      std::string work = WorkDirectory;
      fixture::Note(std::to_string(result) + "|" + work);
      if (result == 1) {
        std::string host = work;
        if (work[0] != '/') {
          ASSERT_TRUE(DosResolve(work.c_str(), &host));
        }
        EXPECT_EQ(Mode(host), 0700u);
        EXPECT_EQ(Entries(host), (std::vector<std::string>{".tessaly-run", "DISK1.EXE", "DISK2.EXE"}));
        EXPECT_EQ(DATOutputPath(1), work + (work[0] == '/' ? "/" : "\\") + "DISK1.EXE");
        DATRemoveFiles();
        EXPECT_NE(access(host.c_str(), F_OK), 0) << host;
      }
      // Nothing left in any place (but the way down to the drive).
      for (const std::string& place : {tmpdir, std::string("/tmp"), std::string("/var/tmp")}) {
        std::vector<std::string> left = Entries(place);
        std::string down = drive.root.compare(0, place.size() + 1, place + "/") == 0
                               ? drive.root.substr(place.size() + 1,
                                                   drive.root.find('/', place.size() + 1) - place.size() - 1)
                               : "";
        left.erase(std::remove(left.begin(), left.end(), down), left.end());
        EXPECT_EQ(left, std::vector<std::string>{}) << place;
      }
      ExitProgram(0);
    });
    EXPECT_EQ(out.status, 0);
    if (c.place == nullptr) {
      EXPECT_EQ(out.notes, "0|");
      EXPECT_EQ(out.errorText,
                "Unable to extract data files.\n"
                "C:\\~TMP0000: Read-only file system.\n" +
                    tmpdir +
                    "/~TMP0000: Read-only file system.\n"
                    "/tmp/~TMP0000: Read-only file system.\n"
                    "/var/tmp/~TMP0000: Read-only file system.");
    } else {
      std::string where = std::string(c.place) == "T" ? tmpdir : c.place;
      EXPECT_EQ(out.notes, "1|" + (where.empty() ? std::string("C:\\~TMP0000") : where + "/~TMP0000"));
      EXPECT_EQ(out.errorText, "");
    }
    EXPECT_EQ(Entries(drive.root), (std::vector<std::string>{"PROG.EXE", "TMPDIR"}));
  }
}

// The overwrite question of a long output path stays inside the box it is
// asked in: the box grows, and the path is shortened in the middle where
// the widest box could not hold it.
TEST_F(WorkDir, LongOverwriteQuestionStaysInsideItsBox) {
  for (int length : {30, 70}) {
    SCOPED_TRACE(length);
    fixture::ResetProgramState(WorkDirectory);
    PackageInput pkg = fixture::Package({100, 100});
    const std::string name = std::string(std::size_t(length), 'N') + ".EXE";
    pkg.disks[0].fileName = pkg.disks[1].fileName = name;  // the second asks
    Load(pkg);
    Outcome out = fixture::RunToExit([&] {
      fixture::TypeAtWaits({Key('N'), fixture::kEnter});
      PrepareWorkDirectory(path.c_str());
      const std::vector<std::string>& rows = fixture::CurrentScript().screens.at(0);
      for (int row = 11; row <= 14; ++row) fixture::Note(rows[std::size_t(row)] + "\n");
      ExitProgram(0);
    });
    std::vector<std::string> rows;
    for (std::size_t from = 0, cut; (cut = out.notes.find('\n', from)) != std::string::npos; from = cut + 1)
      rows.push_back(out.notes.substr(from, cut - from));
    ASSERT_EQ(rows.size(), 4u) << out.notes;
    const std::string& top = rows[0];
    const std::string& question = rows[2];
    const std::size_t left = top.find_first_not_of(' '), right = top.size() - 1;
    const std::size_t asked = question.find("Overwrite ");
    ASSERT_NE(asked, std::string::npos) << question;
    // The frame's sides stand on the question's row, the question between.
    EXPECT_EQ(question.substr(left, 1), rows[1].substr(left, 1)) << out.notes;
    ASSERT_GT(question.size(), right) << out.notes;
    EXPECT_EQ(question.substr(right, 1), rows[1].substr(right, 1)) << out.notes;
    EXPECT_GT(asked, left);
    EXPECT_LT(question.find("? (Y/N)"), right);
    EXPECT_NE(question.find("NNNN.EXE? (Y/N)"), std::string::npos);
    EXPECT_EQ(question.find("..."), length == 70 ? asked + 10 + 24 : std::string::npos) << question;
  }
}

TEST_F(WorkDir, OtherFailuresAreToldAsSuch) {
  PackageInput pkg = fixture::Package({100, 100});
  pkg.disks[1].fileName = "DISK1.EXE";  // the second asks; the answer is no
  Load(pkg);
  Outcome out = fixture::RunToExit([&] {
    // N refuses to replace the first archive with the second of the same name, and Enter closes
    // the error box that follows.
    fixture::TypeAtWaits({Key('N'), fixture::kEnter});
    int result = PrepareWorkDirectory(path.c_str());
    fixture::Note(std::to_string(result));
    ExitProgram(0);
  });
  EXPECT_EQ(out.notes, "0");
  EXPECT_EQ(out.errorText, "Unable to extract data files.");
  // The first archive had already been written when the second was refused, and it must go as
  // well.
  EXPECT_EQ(Entries(drive.root), std::vector<std::string>{"PROG.EXE"});
}

// An embedded file that cannot be made is named in the box with why.
TEST_F(WorkDir, AFileThatCannotBeMadeIsNamedWithItsReason) {
  PackageInput pkg = fixture::Package({100});
  pkg.disks[0].fileName = std::string(300, 'L') + ".EXE";  // longer than a host name may be
  Load(pkg);
  Outcome out = fixture::RunToExit([&] {
    fixture::TypeAtWaits({fixture::kEnter});
    fixture::Note(std::to_string(PrepareWorkDirectory(path.c_str())));
    ExitProgram(0);
  });
  EXPECT_EQ(out.notes, "0");
  // Its path shortened in the middle, as the progress row shows it.
  const std::string head = "Unable to extract data files.\nC:\\~TMP0000\\LLL";
  const std::string tail = "LLL: File name too long.";
  EXPECT_EQ(out.errorText.compare(0, head.size(), head), 0) << out.errorText;
  EXPECT_NE(out.errorText.find("L...L"), std::string::npos) << out.errorText;
  ASSERT_GT(out.errorText.size(), tail.size());
  EXPECT_EQ(out.errorText.substr(out.errorText.size() - tail.size()), tail) << out.errorText;
}

}  // namespace
