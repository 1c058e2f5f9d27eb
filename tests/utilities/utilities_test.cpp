// Path utilities, drive and directory tests, directory creation and the
// installer start, on a temporary drive.
#include "utilities/utilities.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/dos.h"
#include "tests/support/support.h"

namespace {

// Cuts at the last backslash, but a drive's root stays its own parent, so repeated calls settle at
// "C:\" and do not run on to "C:". With no backslash to cut at, the name has no parent and the
// result is empty, except for a bare "C:". A trailing backslash costs a level: "C:\A\B\" gives
// "C:\", not "C:\A".
TEST(UTIPaths, ParentDir) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {
      {"C:\\A\\B", "C:\\A"},
      {"C:\\A", "C:\\"},
      {"C:\\", "C:\\"},
      {"C:", "C:"},
      {"C:A\\B", "C:A"},
      {"A\\B\\C", "A\\B"},
      {"A", ""},
      {"\\A", ""},
      {"C:\\A\\B\\", "C:\\"},
      {"", ""},
      {"C:\\A\\B\\C", "C:\\A\\B"},
      {"A/B", ""},  // only backslashes separate here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(UTIParentDir(c.path), c.parent);
  }
}

// The expected depths agree with counting how often UTIParentDir yields a new, non-empty path.
// "C:\A\B\" reaches "C:\" in one step, so its depth is 1 and not 2; "A" has an empty parent at
// once, so it is 0.
TEST(UTIPaths, PathDepth) {
  struct Case {
    const char* path;
    int depth;
  } cases[] = {
      {"C:\\", 0}, {"C:\\A", 1},  {"C:\\A\\B\\C\\D\\E", 5}, {"C:\\A\\B\\C\\D\\E\\F", 6},
      {"A", 0},    {"A\\B", 1},   {"C:\\A\\B\\", 1},        {"", 0},
      {"C:", 0},   {"\\A\\B", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(UTIPathDepth(c.path), c.depth);
  }
}

// An empty directory returns the file argument untouched, path and all. Otherwise the file loses
// everything up to its last backslash, slash or colon, and a backslash is put between only where
// the directory does not already end in one or in a colon: "C:" with "X.TXT" must stay relative to
// the drive, as "C:X.TXT".
TEST(UTIPaths, MakePath) {
  struct Case {
    const char* dir;
    const char* file;
    const char* result;
  } cases[] = {
      {"", "C:\\X\\SETUP.EXE", "C:\\X\\SETUP.EXE"},
      {"C:\\DEST", "", "C:\\DEST"},
      {"", "", ""},
      {"C:\\DEST", "C:\\X\\SETUP.EXE", "C:\\DEST\\SETUP.EXE"},
      {"C:\\DEST", "SETUP.EXE", "C:\\DEST\\SETUP.EXE"},
      {"C:\\", "A.TXT", "C:\\A.TXT"},
      {"C:", "X.TXT", "C:X.TXT"},
      {"C:\\DEST\\", "D:README", "C:\\DEST\\README"},
      {"DIR", "SUB/FILE.TXT", "DIR\\FILE.TXT"},
      {"\\", "DISK1.EXE", "\\DISK1.EXE"},
      {"C:\\~TMP0001", "*.*", "C:\\~TMP0001\\*.*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.file);
    EXPECT_EQ(UTIMakePath(c.dir, c.file), c.result);
  }
}

// Letters from C on count up from 0x80 in either case: 'Z' is 23 places after 'C', and 0x80 + 23
// is 0x97. Anything but a letter gives -1.
TEST(UTIPaths, DriveNumber) {
  struct Case {
    char letter;
    int number;
  } cases[] = {{'a', 0x00}, {'A', 0x00}, {'b', 0x01}, {'C', 0x80}, {'d', 0x81},
               {'z', 0x97}, {'Z', 0x97}, {'1', -1},   {'\\', -1},  {':', -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letter);
    EXPECT_EQ(UTIDriveNumber(c.letter), c.number);
  }
}

// Three answers are kept apart: 1 for a drive that is there, 0 for a letter without a drive or an
// empty path, -1 where the first character is no letter.
TEST(UTIDrives, DriveReadyAndCurrentDrive) {
  TempDrive drive;
  struct Case {
    const char* path;
    int ready;
  } cases[] = {
      {"C:\\X", 1}, {"c:", 1}, {"Cx", 1},  // only the first character counts
      {"D:", 0},    {"a:", 0}, {"", 0},   {"1:\\", -1}, {"\\SOFT", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(UTIDriveReady(c.path), c.ready);
  }
  EXPECT_EQ(UTIGetCurrentDrive(), 'C');

  const std::string d = drive.AddDrive('D');
  EXPECT_EQ(UTIDriveReady("D:"), 1);
  EXPECT_EQ(UTIGetCurrentDrive(), 'C');
  // Adding a drive does not switch to it; the current drive follows the working directory of the
  // process.
  ASSERT_EQ(chdir(d.c_str()), 0);
  EXPECT_EQ(UTIGetCurrentDrive(), 'D');
  ASSERT_EQ(chdir(drive.root.c_str()), 0);
}

// The lookup ignores case, so "C:\SOFT\README.TXT" finds the host's Soft/ReadMe.txt. An empty path
// counts as existing, and "1:" is a plain 0 here where UTIDriveReady answers -1.
TEST(UTIDrives, PathExists) {
  TempDrive drive;
  drive.WriteFile("Soft/ReadMe.txt", "x");
  struct Case {
    const char* path;
    int exists;
  } cases[] = {
      {"", 1},
      {"C:", 1},
      {"Q:", 0},
      {"1:", 0},
      {"C:\\", 1},
      {"\\", 1},
      {"C:\\SOFT", 1},
      {"soft", 1},
      {"C:\\SOFT\\README.TXT", 1},
      {"C:\\SOFT\\NONE", 0},
      {"Q:\\SOFT", 0},
      {"C:\\SOFT\\README.TXT\\X", 0},
      // A trailing backslash names a directory: a file is not one.
      {"C:\\SOFT\\README.TXT\\", 0},
      {"C:\\SOFT\\README.TXT/", 0},
      {"C:\\SOFT\\", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(UTIPathExists(c.path), c.exists);
  }
}

TEST(UTIDirectories, FileExists) {
  TempDrive drive;
  // EMPTY has nothing but "." and "..", HIDDEN only a dot file and NESTED only a directory: the
  // last two must still match "*.*".
  mkdir(drive.Host("EMPTY").c_str(), 0755);
  drive.WriteFile("HIDDEN/.dotfile", "");
  mkdir(drive.Host("NESTED").c_str(), 0755);
  mkdir(drive.Host("NESTED/INNER").c_str(), 0755);
  drive.WriteFile("FILES/Setup.exe", "x");
  struct Case {
    const char* dir;
    const char* name;
    int exists;
  } cases[] = {
      {"C:\\EMPTY", "*.*", 0},  // "." and ".." do not count
      {"C:\\HIDDEN", "*.*", 1},
      {"C:\\NESTED", "*.*", 1},
      {"C:\\FILES", "*.*", 1},
      {"C:\\FILES", "SETUP.EXE", 1},
      {"C:\\FILES", "*.BAT", 0},
      {"C:\\MISSING", "*.*", 0},
      {"", "C:\\FILES\\SETUP.EXE", 1},
      {"", "C:\\FILES\\OTHER.EXE", 0},
      {"C:\\", "FILES", 1},
      {"Q:\\", "*.*", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    EXPECT_EQ(UTIFileExists(c.dir, c.name), c.exists);
  }
}

// The cases share one drive and run in order: the second expects 0 only because the first has made
// the same path. The result 1 means made (or an empty path), 0 that it already existed or could
// not be made.
TEST(UTIDirectories, CreatePath) {
  TempDrive drive;
  drive.WriteFile("AFILE", "x");
  mkdir(drive.Host("HAVE").c_str(), 0755);
  struct Case {
    const char* path;
    int result;
    const char* created;  // host path that must exist afterwards, or ""
    const char* absent;   // host path that must not exist afterwards, or ""
  } cases[] = {
      {"", 1, "", ""},
      {"C:\\NEW\\SUB\\DEEP", 1, "NEW/SUB/DEEP", ""},
      {"C:\\NEW\\SUB\\DEEP", 0, "NEW/SUB/DEEP", ""},  // exists already
      {"C:\\HAVE", 0, "HAVE", ""},
      {"C:\\", 0, "", ""},
      {"C:", 0, "", ""},
      {"Q:\\X", 0, "", "X"},
      {"C:\\NEW2\\SUB\\", 0, "", "NEW2"},      // trailing backslash: one step, which fails
      {"C:\\HAVE\\SUB\\", 1, "HAVE/SUB", ""},  // ... which serves under an existing parent
      {"C:\\NEW3\\\\SUB", 1, "NEW3/SUB", ""},  // a doubled backslash: its parent made first
      {"C:\\AFILE\\", 0, "", ""},
      {"C:\\AFILE\\SUB", 0, "", "AFILE/SUB"},
      {"REL\\A", 1, "REL/A", ""},  // relative to the current directory
      {"\\ROOTED\\B", 1, "ROOTED/B", ""},
      {"c:\\have\\child", 1, "HAVE/child", "have"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The dry run gives the same answer and makes nothing.
    EXPECT_EQ(UTICanCreatePath(c.path), c.result);
    // Skipped where 0 is expected, since such a directory may rightly stand there before the call.
    if (*c.created != '\0' && c.result == 1) {
      EXPECT_FALSE(drive.Exists(c.created));
    }
    // Must follow the dry run: once the path is made, UTICanCreatePath would answer 0 for it.
    EXPECT_EQ(UTICreatePath(c.path), c.result);
    if (*c.created != '\0') {
      struct stat st;
      ASSERT_EQ(stat(drive.Host(c.created).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    // The last case shows that an existing HAVE is reused under its own spelling, without a second
    // directory "have" beside it.
    if (*c.absent != '\0') {
      EXPECT_FALSE(drive.Exists(c.absent));
    }
  }
}

TEST(UTIDirectories, CreatePathModeAppliesToEveryLevel) {
  TempDrive drive;
  ASSERT_EQ(UTICreatePathMode("C:\\PRIV\\WORK", 0700), 1);
  for (const char* level : {"PRIV", "PRIV/WORK"}) {
    SCOPED_TRACE(level);
    struct stat st;
    ASSERT_EQ(stat(drive.Host(level).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

// What it makes is writable by nobody else, whatever the umask.
TEST(UTIDirectories, CreatePathUnderAnOpenUmask) {
  TempDrive drive;
  mode_t old = umask(0);
  int made = UTICreatePath("C:\\OPEN\\NEW");
  // The umask belongs to the whole process. It is put back before the assertion, which leaves the
  // test on failure.
  umask(old);
  ASSERT_EQ(made, 1);
  for (const char* level : {"OPEN", "OPEN/NEW"}) {
    SCOPED_TRACE(level);
    struct stat st;
    ASSERT_EQ(stat(drive.Host(level).c_str(), &st), 0);
    // With a umask of 0 nothing is masked off, so 0755 has to come from the mode UTICreatePath
    // itself asks for.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
}

// Joins as UTIMakePath does, then gives the path back only if it exists, else an empty string. The
// result keeps the spelling asked for, not the host's "Dest/Setup.exe".
TEST(UTIDirectories, FindFile) {
  TempDrive drive;
  drive.WriteFile("Dest/Setup.exe", "x");
  struct Case {
    const char* dir;
    const char* name;
    const char* result;
  } cases[] = {
      {"C:\\DEST", "SETUP.EXE", "C:\\DEST\\SETUP.EXE"},
      {"C:\\DEST", "C:\\ELSEWHERE\\SETUP.EXE", "C:\\DEST\\SETUP.EXE"},
      {"C:\\DEST", "INSTALL.EXE", ""},
      {"C:\\DEST", "", "C:\\DEST"},                  // the directory itself
      {"\\DEST", "SETUP.EXE", "\\DEST\\SETUP.EXE"},  // no letter: still tested
      {"Q:\\DEST", "SETUP.EXE", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    EXPECT_EQ(UTIFindFile(c.dir, c.name), c.result);
  }
}

TEST(UTIExec, StartsInPlaceOrFailsWithErrno) {
  TempDrive drive;
  // Exits with 9 if it is given any argument, so 33 proves both that it ran and that nothing was
  // added to argv.
  drive.WriteFile("Dest/Setup.sh", "#!/bin/sh\n[ $# -eq 0 ] || exit 9\nexit 33\n", 0755);
  drive.WriteFile("Dest/Plain.exe", "not a program", 0644);
  drive.WriteFile("Dest/Bad.exe", std::string("\x7f\x01\x02garbage", 10), 0755);

  // A successful start replaces the calling process, so it has to happen in a child.
  EXPECT_EQ(RunInChild([] {
              char program[] = "C:\\DEST\\SETUP.SH";
              char* argv[] = {program, nullptr};
              UTIExec(argv);
              // Reached only if UTIExec returned, which makes a failed start show as 1 instead of
              // 33.
              _exit(1);
            }),
            33);

  struct Case {
    const char* program;
    int err;
  } cases[] = {
      {"C:\\DEST\\GONE.EXE", ENOENT},
      {"C:\\DEST\\PLAIN.EXE", EACCES},
      {"C:\\DEST\\BAD.EXE", ENOEXEC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    char* argv[] = {const_cast<char*>(c.program), nullptr};
    // Cleared so that a value left by an earlier call cannot pass for the one expected. These
    // starts all fail, so they can run in the test process itself.
    errno = 0;
    EXPECT_EQ(UTIExec(argv), -1);
    EXPECT_EQ(errno, c.err);
  }
}

}  // namespace
