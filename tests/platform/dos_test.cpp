// DOS services over the host: drive map, path resolution, find-first,
// files and the write seam, child programs.
#include "platform/dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/small_std.h"
#include "tests/support/old_kernel.h"
#include "tests/support/seams.h"
#include "tests/support/support.h"

namespace {

// A refusal is recorded with the DOS path in its message but does not stop the test, so the call
// can stand inside an expectation. The host string then goes on to the caller's comparison as it
// is.
std::string Resolved(const std::string& dos) {
  std::string host;
  EXPECT_TRUE(DosResolve(dos.c_str(), &host)) << dos;
  return host;
}

// The variable has to be set before DosDrivesInit, which parses it. The init also writes its own
// canonical form back, so afterwards the variable may differ from `value`: "d=X;c=Y" reads back as
// "C=Y;D=X".
void MapDrives(const std::string& value) {
  setenv(kDrivesVariable, value.c_str(), 1);
  DosDrivesInit();
}

// Mode 0755 gives the execute right and the "#!" line makes the kernel start /bin/sh on the file.
// The body's exit code is therefore the code DosSpawnAt or DosExec ends with.
void WriteScript(const TempDrive& drive, const std::string& relative, const std::string& body) {
  drive.WriteFile(relative, "#!/bin/sh\n" + body + "\n", 0755);
}

// Starts the program a DOS path names the way the program starts a disk's
// archive: its directory held, the name looked up there, argv[0] the host
// path. -1 with errno when the directory cannot be held.
int Spawn(const std::string& program, std::vector<std::string> args = {}) {
  // For "C:\BIN\CHILD.SH" sep is 6: the directory is "C:\BIN\" and the name "CHILD.SH". The
  // backslash stays with the directory so that "C:\X.EXE" gives "C:\". Without any backslash npos
  // + 1 wraps to 0, which leaves an empty directory, the current one, and the whole string as the
  // name.
  std::size_t sep = program.rfind('\\');
  int dir = DosOpenDir(program.substr(0, sep + 1).c_str(), DosDirRule::Unshared, nullptr);
  if (dir < 0) return -1;
  // DosNameAt turns the name into the spelling the directory holds, CHILD.SH into Child.sh. A name
  // that matches nothing comes back unchanged, so a missing program is reported by DosSpawnAt.
  std::string name = DosNameAt(dir, program.substr(sep + 1).c_str());
  std::string host;
  DosResolve(program.c_str(), &host);
  // The array holds pointers into `host` and into the by-value `args`. Both must stay alive and
  // unchanged until DosSpawnAt returns, and the closing null pointer ends the list.
  std::vector<char*> argv;
  argv.push_back(host.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int code = DosSpawnAt(dir, name.c_str(), argv.data());
  // close may overwrite errno, and ProgramThatCannotStart reads it after this function has
  // returned, so it is kept across the close.
  int err = errno;
  close(dir);
  errno = err;
  return code;
}

// --- Drive map ---------------------------------------------------------------

TEST(DosDrives, MapIsParsedCanonicalAndExported) {
  TempDrive drive;
  mkdir(drive.Host("ONE").c_str(), 0755);
  mkdir(drive.Host("TWO").c_str(), 0755);
  const std::string one = drive.Host("ONE");
  const std::string two = drive.Host("TWO");

  // Letters count in either case, blanks around them and around the root are dropped, and the
  // export is ordered by letter. In the fourth row "junk" has no '=', "1" is no letter, "DD" is
  // two and "E=" names no root, so only C: is left. The third row shows that two drives may share
  // one root.
  struct Case {
    std::string value;
    std::string c, d;
    std::string exported;
  } cases[] = {
      {"C=" + one + ";D=" + two, one, two, "C=" + one + ";D=" + two},
      {"d=" + two + ";c=" + one, one, two, "C=" + one + ";D=" + two},
      {"C=" + one + "/../TWO/./;D=" + two + "//", two, two, "C=" + two + ";D=" + two},
      {" C = " + one + " ;junk;1=/x;DD=/y;E=", one, "", "C=" + one},
      {"D=ONE", "", one, "D=" + one},  // relative to the current directory
      {"", drive.root, "", "C=" + drive.root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    MapDrives(c.value);
    EXPECT_EQ(DosDriveRoot('C'), c.c);
    EXPECT_EQ(DosDriveRoot('c'), c.c);
    EXPECT_EQ(DosDriveRoot('D'), c.d);
    // Fatal, because the next line builds a string from the pointer and a null one would be
    // undefined behaviour.
    ASSERT_NE(std::getenv(kDrivesVariable), nullptr);
    EXPECT_EQ(std::string(std::getenv(kDrivesVariable)), c.exported);
  }

  // No variable at all is tried apart from the table's empty value. Both fall back to C: on the
  // current directory, and the fallback is exported like a map that was given.
  unsetenv(kDrivesVariable);
  DosDrivesInit();
  EXPECT_EQ(DosDriveRoot('C'), drive.root);
  EXPECT_EQ(std::string(std::getenv(kDrivesVariable)), "C=" + drive.root);
  EXPECT_EQ(DosDriveRoot('1'), "");
}

// A child reads the map the program put into the environment: every root,
// whatever bytes its name holds, reads back as the same directory.
// A letter named twice, in any case, is told; the last directory is the
// one mapped.
TEST(DosDrives, ALetterNamedTwiceIsTold) {
  TempDrive drive;
  const std::string one = drive.Host("ONE"), two = drive.Host("TWO");
  mkdir(one.c_str(), 0755);
  mkdir(two.c_str(), 0755);
  const struct {
    std::string value;
    char twice;
  } cases[] = {
      {"C=" + one + ";D=" + two, 0},
      {"C=" + one + ";c=" + two, 'C'},
      {"D=" + one + ";C=" + one + ";D=" + one, 'D'},
      {"C=" + one + ";E=" + two + ";E=" + one + ";C=" + two, 'E'},  // the first named again
      {"C=" + one + ";1=" + two + ";1=" + one, 0},                  // no letter: no drive
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    MapDrives(c.value);
    EXPECT_EQ(DosDriveNamedTwice(), c.twice);
  }
  MapDrives("C=" + one + ";C=" + two);
  EXPECT_EQ(DosDriveRoot('C'), two);
  unsetenv(kDrivesVariable);
  DosDrivesInit();
}

// A child reads the map the program put into the environment: every root,
// whatever bytes its name holds, reads back as the same directory.
TEST(DosDrives, ExportedMapNamesEveryRootExactly) {
  TempDrive drive;
  // The names hold what the map's own syntax uses: ';' between entries, '=' after the letter, '%'
  // for escapes, and blanks at the ends, which parsing would trim. "pct%3B" already looks like an
  // escape and must not come back as "pct;".
  const char* const names[] = {"semi;colon=x", "eq=;=",     "100%",       "pct%3B",      " lead",
                               "trail ",       "tab\there", "line\nfeed", "caf\xc3\xa9", "back\\slash"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string dir = drive.root + "/" + name;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // With the variable unset the root is taken from the current directory, so the raw name enters
    // the map without being parsed. The export is then the first place where it has to be escaped.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    unsetenv(kDrivesVariable);
    DosDrivesInit();
    ASSERT_EQ(DosDriveRoot('C'), dir);
    const std::string exported = std::getenv(kDrivesVariable);
    // Only one drive is mapped here, so any ';' would be an unescaped byte of the name. The search
    // for '=' starts at index 2, just past the "C=" that belongs there.
    EXPECT_EQ(exported.find(';'), std::string::npos) << exported;
    EXPECT_EQ(exported.find('=', 2), std::string::npos) << exported;
    // Read again, as a child reads it, beside a second drive.
    MapDrives(exported + ";D=" + drive.root);
    EXPECT_EQ(DosDriveRoot('C'), dir);
    EXPECT_EQ(DosDriveRoot('D'), drive.root);
    EXPECT_EQ(std::string(std::getenv(kDrivesVariable)), exported + ";D=" + drive.root);
    ASSERT_EQ(chdir(drive.root.c_str()), 0);
  }
  // A map written by hand: a '%' that starts no escape is itself.
  const struct {
    // Escapes are decoded once: in "pct%253B" the "%25" gives '%' and the result stays "pct%3B".
    // Lower-case digits count too, "%3b" being ';'. "%00" is left as written, since a path cannot
    // hold a zero byte; that directory is not made, and the map takes it all the same.
    std::string value, root;
  } hand[] = {
      {"C=" + drive.Host("100%"), drive.Host("100%")},
      {"C=" + drive.root + "/pct%253B", drive.Host("pct%3B")},
      {"C=" + drive.root + "/semi%3bcolon%3dx", drive.Host("semi;colon=x")},
      {"C=" + drive.root + "/x%00", drive.Host("x%00")},
  };
  for (const auto& c : hand) {
    SCOPED_TRACE(c.value);
    MapDrives(c.value);
    EXPECT_EQ(DosDriveRoot('C'), c.root);
  }
}

TEST(DosDrives, CurrentDriveIsTheLongestRootHoldingTheDirectory) {
  TempDrive drive;
  // Both roots are then a prefix of any path under D:, so only the longer match tells the drives
  // apart. The numbers expected below count from A: as 0, which makes C: 2 and D: 3.
  const std::string d = drive.AddDrive('D');  // lies inside C:
  mkdir((d + "/SUB").c_str(), 0755);
  const char* tmp = std::getenv("TMPDIR");
  std::string outside =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tessaly-outside-XXXXXX";
  // mkdtemp replaces the X's in the string itself, so it needs the writable buffer, and `outside`
  // holds the real name afterwards. The directory has to lie under neither root for the last row
  // to mean anything.
  ASSERT_NE(mkdtemp(outside.data()), nullptr);

  struct Case {
    std::string cwd;
    int drive;
  } cases[] = {
      {drive.root, 2}, {d, 3}, {d + "/SUB", 3}, {outside, 2},  // under no root: C:
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd);
    ASSERT_EQ(chdir(c.cwd.c_str()), 0);
    EXPECT_EQ(DosCurrentDrive(), c.drive);
  }
  // The process leaves the directory before it is removed; otherwise it would stand in a deleted
  // one and relative names would lead nowhere.
  ASSERT_EQ(chdir(drive.root.c_str()), 0);
  rmdir(outside.c_str());
}

TEST(DosDrives, DiskStatusTellsMappedReadyDrives) {
  TempDrive drive;
  drive.WriteFile("AFILE", "x");
  MapDrives("A=" + drive.root + ";C=" + drive.root + ";E=" + drive.root + "/GONE;F=" + drive.Host("AFILE") +
            ";Z=" + drive.root);
  // Numbers from 0x80 count from C:, so 0x82 is E:, 0x83 is F: and 0x97, 23 further than 0x80, is
  // Z:; 0x98 lies past the last letter. Low numbers reach A: and B: only: 0x02 is refused although
  // C: is mapped and ready.
  struct Case {
    int number;
    bool ready;
  } cases[] = {
      {0x00, true},  {0x01, false}, {0x80, true},  {0x81, false}, {0x82, false},  // root missing
      {0x83, false},                                                              // root is a file
      {0x97, true},  {0x98, false}, {0x02, false}, {0x7F, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(DosDiskStatus(static_cast<uint8_t>(c.number)) == 0, c.ready);
  }
}

// --- Paths -------------------------------------------------------------------

TEST(DosPaths, ResolveMatchesCaseAndStaysInsideTheDrive) {
  TempDrive drive;
  drive.WriteFile("Soft/ReadMe.TXT", "r");
  drive.WriteFile("Soft/Docs/a.txt", "a");
  // Two entries that differ only in case need a case-sensitive file system under the drive;
  // elsewhere the second write would replace the first and the rows on exact matches would fail.
  drive.WriteFile("Twin/AB", "upper");
  drive.WriteFile("Twin/ab", "lower");
  drive.WriteFile("Twin/Ab2", "x");
  const std::string d = drive.AddDrive('D');
  mkdir((d + "/Data").c_str(), 0755);
  const std::string& r = drive.root;

  // Each part is matched on its own: an exact name wins, then one differing in case, and a part
  // that is missing keeps its spelling along with all that follow. For "aB" both "AB" and "ab"
  // would do, and 'A' (0x41) sorts before 'a' (0x61). A ".." at the root has nothing to take away
  // and is dropped.
  struct Case {
    std::string dos, host;
  } cases[] = {
      {"C:\\SOFT\\README.TXT", r + "/Soft/ReadMe.TXT"},
      {"c:/soft/docs/A.TXT", r + "/Soft/Docs/a.txt"},
      {"C:\\Soft\\NEW\\File.x", r + "/Soft/NEW/File.x"},  // missing parts kept as given
      {"C:\\TWIN\\AB", r + "/Twin/AB"},                   // exact match first
      {"C:\\TWIN\\ab", r + "/Twin/ab"},
      {"C:\\TWIN\\aB", r + "/Twin/AB"},  // else the first in byte order
      {"C:\\twin\\AB2", r + "/Twin/Ab2"},
      {"C:\\..\\..\\SOFT", r + "/Soft"},  // never above the root
      {"C:\\SOFT\\..\\..\\TWIN\\.\\AB", r + "/Twin/AB"},
      {"C:\\", r},
      {"C:", r},
      {"", r},
      {"\\soft\\\\docs\\", r + "/Soft/Docs"},
      {"soft", r + "/Soft"},
      {"D:\\DATA", d + "/Data"},
      {"D:data", d + "/Data"},  // D: is not current: relative to its root
      {"d:..", d},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dos);
    EXPECT_EQ(Resolved(c.dos), c.host);
  }

  // Relative names follow the current directory of the current drive.
  ASSERT_EQ(chdir(drive.Host("Soft/Docs").c_str()), 0);
  EXPECT_EQ(Resolved("A.TXT"), r + "/Soft/Docs/a.txt");
  EXPECT_EQ(Resolved("C:..\\readme.txt"), r + "/Soft/ReadMe.TXT");
  // Four steps up from a directory two levels deep: the first two reach the root and the others
  // have no effect.
  EXPECT_EQ(Resolved("..\\..\\..\\.."), r);
  EXPECT_EQ(Resolved("\\TWIN"), r + "/Twin");
  EXPECT_EQ(Resolved(""), r + "/Soft/Docs");
  // D: becomes the current drive merely because the directory now lies under its root. A bare name
  // then starts there, while "C:soft" starts from the root of C: and no longer from the directory
  // left behind.
  ASSERT_EQ(chdir(d.c_str()), 0);
  EXPECT_EQ(Resolved("data"), d + "/Data");
  EXPECT_EQ(Resolved("C:soft"), r + "/Soft");  // C: is no longer current
  ASSERT_EQ(chdir(r.c_str()), 0);

  std::string host = "unchanged";
  // Cleared first, so that the ENOENT checked below must come from this call and not from an
  // earlier one. The other tests of errno do the same.
  errno = 0;
  EXPECT_FALSE(DosResolve("Q:\\X", &host));
  EXPECT_EQ(errno, ENOENT);
}

// The spelled form is what a child is given: resolved again it names the
// same entries, with no choice left among names that differ in case.
TEST(DosPaths, SpelledFormResolvesToTheSameEntries) {
  TempDrive drive;
  drive.WriteFile("Soft/Docs/a.txt", "a");
  drive.WriteFile("Twin/AB", "upper");
  drive.WriteFile("Twin/ab", "lower");
  const std::string d = drive.AddDrive('D');
  const std::string& r = drive.root;
  // The spelling is always absolute, with an upper-case drive letter: "soft\docs" becomes
  // "C:\Soft\Docs", so a child need not share the current directory. Parts that do not exist keep
  // the case they were given.
  struct Case {
    std::string dos, host, spelled;
  } cases[] = {
      {"C:\\SOFT\\DOCS", r + "/Soft/Docs", "C:\\Soft\\Docs"},
      {"c:\\soft\\NEW\\deeper", r + "/Soft/NEW/deeper", "C:\\Soft\\NEW\\deeper"},
      {"C:\\TWIN\\aB", r + "/Twin/AB", "C:\\Twin\\AB"},
      {"C:\\TWIN\\ab", r + "/Twin/ab", "C:\\Twin\\ab"},
      {"C:\\..\\SOFT\\.\\", r + "/Soft", "C:\\Soft"},
      {"C:", r, "C:\\"},
      {"soft\\docs", r + "/Soft/Docs", "C:\\Soft\\Docs"},
      {"d:\\x", d + "/x", "D:\\x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dos);
    std::string host, spelled;
    ASSERT_TRUE(DosResolveSpelled(c.dos.c_str(), &host, &spelled));
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(spelled, c.spelled);
    EXPECT_EQ(Resolved(spelled), host);
  }
  // A host name with a backslash has no DOS spelling.
  ASSERT_EQ(mkdir((drive.root + "/back\\slash").c_str(), 0755), 0);
  ASSERT_EQ(chdir((drive.root + "/back\\slash").c_str()), 0);
  std::string host, spelled;
  errno = 0;
  // The empty path stands for the current directory. This is how a name that no DOS path could
  // spell is reached at all: resolving to the host would work, but spelling it fails. DosFromHost
  // reports the same case with an empty string.
  EXPECT_FALSE(DosResolveSpelled("", &host, &spelled));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(DosFromHost((drive.root + "/back\\slash").c_str()), "");
  ASSERT_EQ(chdir(r.c_str()), 0);
}

TEST(DosPaths, FromHostGivesTheDosForm) {
  TempDrive drive;
  drive.WriteFile("Soft/ReadMe.TXT", "r");
  const std::string d = drive.AddDrive('d');
  // D: lies inside C:, and its paths come out under D:, the longer root. The path need not exist,
  // as "NEW/x" shows. "/" holds the roots but lies under none, so the answer is empty.
  struct Case {
    std::string host, dos;
  } cases[] = {
      {drive.Host("Soft/ReadMe.TXT"), "C:\\Soft\\ReadMe.TXT"},
      {drive.root, "C:\\"},
      {drive.root + "/", "C:\\"},
      {d, "D:\\"},
      {d + "/NEW/x", "D:\\NEW\\x"},
      {"Soft", "C:\\Soft"},  // relative to the current directory
      {"/", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(DosFromHost(c.host.c_str()), c.dos);
  }
}

// --- A destination held ---------------------------------------------------------

// The rule for what another user may change, on the owner, group and
// mode of one component, with accounts of the test's own.
TEST(DosHeldPath, OthersCanChangeByOwnerGroupAndMode) {
#if !TESSALY_TEST_SEAMS
  GTEST_SKIP() << "the accounts are pointed at through the test seams";
#else
  if (geteuid() != 0) GTEST_SKIP() << "the cases are written for root";
  TempDrive drive;
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/sh\n"
      "other:x:4242:4242::/:/bin/sh\n"
      "third:x:4343:4700::/:/bin/sh\n";
  // A comment and an empty line name nothing; the last line has no line
  // break.
  const std::string group =
      "root:x:0:\n# note:x:4600:root\n\nother:x:4242:\nsolo:x:4500:root\npair:x:4501:root,other\n"
      "empty:x:4502:\nmixed:x:4700:root\nlast:x:4800:root";
  drive.WriteFile("passwd", passwd);
  drive.WriteFile("group", group);
  drive.WriteFile("passwd+", passwd + "+@netgroup::::::\n");
  const std::string passwdFile = drive.Host("passwd"), groupFile = drive.Host("group");
  const std::string withNis = drive.Host("passwd+");
  const struct {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool last;
    bool changeable;
    const char* sudoUid;
    bool nis;
  } cases[] = {
      {"ours", 0, 0, S_IFDIR | 0755, true, false, nullptr, false},
      {"theirs", 4242, 4242, S_IFDIR | 0755, true, true, nullptr, false},
      {"theirsUnderSudoForThem", 4242, 4242, S_IFDIR | 0755, true, false, "4242", false},
      {"theirsUnderSudoForAnother", 4242, 4242, S_IFDIR | 0755, true, true, "4343", false},
      {"sudoUidNotANumber", 4242, 4242, S_IFDIR | 0755, true, true, "4242x", false},
      {"ourPrimaryGroupAlone", 0, 0, S_IFDIR | 0775, true, false, nullptr, false},
      {"groupNamingUsAlone", 0, 4500, S_IFDIR | 0775, true, false, nullptr, false},
      {"groupOfTwoNames", 0, 4501, S_IFDIR | 0775, true, true, nullptr, false},
      {"groupWithoutMembers", 0, 4502, S_IFDIR | 0775, true, true, nullptr, false},
      {"groupNobodyNames", 0, 4600, S_IFDIR | 0775, true, true, nullptr, false},
      {"anotherAccountsPrimaryGroup", 0, 4242, S_IFDIR | 0775, true, true, nullptr, false},
      {"namesUsAndIsAnothersPrimary", 0, 4700, S_IFDIR | 0775, true, true, nullptr, false},
      {"theLastLine", 0, 4800, S_IFDIR | 0775, true, false, nullptr, false},
      {"accountsFromElsewhereToo", 0, 0, S_IFDIR | 0775, true, true, nullptr, true},
      {"theirPrivateGroupUnderSudo", 4242, 4242, S_IFDIR | 0775, true, false, "4242", false},
      {"othersWriteToo", 0, 0, S_IFDIR | 0777, true, true, nullptr, false},
      {"aFileOfOurPrivateGroup", 0, 0, S_IFREG | 0664, true, true, nullptr, false},
      {"stickyAboveTheEnd", 0, 0, S_IFDIR | 01777, false, false, nullptr, false},
      {"stickyAsTheEnd", 0, 0, S_IFDIR | 01777, true, true, nullptr, false},
      {"ourLink", 0, 0, S_IFLNK | 0777, true, false, nullptr, false},
      {"theirLink", 4242, 4242, S_IFLNK | 0777, true, true, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DosSetAccountFiles(c.nis ? withNis.c_str() : passwdFile.c_str(), groupFile.c_str());
    if (c.sudoUid != nullptr) setenv("SUDO_UID", c.sudoUid, 1);
    struct stat st {};
    st.st_uid = c.uid;
    st.st_gid = c.gid;
    st.st_mode = c.mode;
    EXPECT_EQ(HostOthersCanChange(st, c.last), c.changeable);
    unsetenv("SUDO_UID");
  }
  DosSetAccountFiles(nullptr, nullptr);
#endif
}

// Links that never end and paths longer than a host path end the walk
// with the kernel's own errors, naming where it stopped.
TEST(DosHeldPath, GuardedWalkEndsOnLinkLoopsAndOverlongPaths) {
  TempDrive drive;
  ASSERT_EQ(symlink("LOOP", drive.Host("LOOP").c_str()), 0);
  ASSERT_EQ(mkdir(drive.Host("A").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(drive.Host("A/B").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../A/B", drive.Host("A/UP").c_str()), 0);
  const struct {
    std::string path;
    HostGuardEnd end;
    int err;
    std::string where;
  } cases[] = {
      {drive.Host("LOOP/X"), kGuardFault, ELOOP, drive.Host("LOOP")},
      {drive.Host(std::string(5000, 'n')), kGuardFault, ENAMETOOLONG, ""},
      {drive.Host("A/" + std::string(300, 'n')), kGuardFault, ENAMETOOLONG,
       drive.Host("A/" + std::string(300, 'n'))},
      // A link of ours climbs from the directory that holds it.
      {drive.Host("A/UP/C"), kGuardMissing, ENOENT, drive.Host("A/../A/B/C")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 80));
    HostGuard guard;
    EXPECT_EQ(HostOpenGuarded(c.path.c_str(), &guard), -1);
    EXPECT_EQ(guard.end, c.end);
    EXPECT_EQ(guard.err, c.err);
    if (!c.where.empty()) {
      EXPECT_EQ(StdString(guard.where), c.where);
    }
  }
}

TEST(DosHeldPath, GuardedWalkMakesWhatIsMissingForNobodyElseWhateverTheUmask) {
  TempDrive drive;
  drive.WriteFile("AFILE", "x");
  for (mode_t mask : {mode_t(0), mode_t(002), mode_t(022), mode_t(077)}) {
    SCOPED_TRACE(mask);
    const std::string top = drive.Host("U" + std::to_string(mask));
    mode_t old = umask(mask);
    HostGuard guard;
    guard.createMode = 0755;
    int fd = HostOpenGuarded((top + "/NEW/DEEPER").c_str(), &guard);
    umask(old);
    ASSERT_GE(fd, 0) << guard.err;
    EXPECT_EQ(guard.made, 3);
    EXPECT_EQ(StdString(guard.where), top + "/NEW/DEEPER");
    struct stat held, named;
    ASSERT_EQ(fstat(fd, &held), 0);
    ASSERT_EQ(stat((top + "/NEW/DEEPER").c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
    close(fd);
    for (const std::string& level : {top, top + "/NEW", top + "/NEW/DEEPER"}) {
      struct stat st;
      ASSERT_EQ(stat(level.c_str(), &st), 0) << level;
      EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask) << level;
    }
  }
  // One that is there already is opened as it is; a file on the way ends
  // the walk, naming it.
  HostGuard again;
  again.createMode = 0755;
  int fd = HostOpenGuarded(drive.Host("U0/NEW").c_str(), &again);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(again.made, 0);
  if (fd >= 0) close(fd);
  HostGuard file;
  file.createMode = 0755;
  EXPECT_EQ(HostOpenGuarded(drive.Host("AFILE/SUB").c_str(), &file), -1);
  EXPECT_EQ(file.end, kGuardFault);
  EXPECT_EQ(file.err, ENOTDIR);
  EXPECT_EQ(StdString(file.where), drive.Host("AFILE"));
  EXPECT_FALSE(drive.Exists("AFILE/SUB"));
}

TEST(DosHeldPath, HoldTellsEntriesAndWhetherANameStillLeadsThere) {
  TempDrive drive;
  ASSERT_EQ(mkdir(drive.Host("EMPTY").c_str(), 0755), 0);
  drive.WriteFile("FULL/.hidden", "");
  drive.WriteFile("PLAIN", "x");
  // A name with a leading dot counts as an entry, so FULL is not empty. HostHold takes a plain
  // file as well, which simply has no entries.
  const struct {
    const char* name;
    bool entries;
  } cases[] = {{"EMPTY", false}, {"FULL", true}, {"PLAIN", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DosDirId id{};
    int fd = HostHold(drive.Host(c.name).c_str(), &id);
    ASSERT_GE(fd, 0);
    // The descriptor closes on exec, so a program started while the directory is held does not
    // inherit it.
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(DosHeldHasEntries(fd), c.entries);
    EXPECT_TRUE(DosLeadsTo((std::string("c:\\") + c.name).c_str(), id));
    close(fd);
  }
  errno = 0;
  DosDirId id{};
  EXPECT_EQ(HostHold(drive.Host("GONE").c_str(), &id), -1);
  EXPECT_EQ(errno, ENOENT);

  // Renamed away and another put under its name: the name leads elsewhere.
  int fd = HostHold(drive.Host("EMPTY").c_str(), &id);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(rename(drive.Host("EMPTY").c_str(), drive.Host("MOVED").c_str()), 0);
  // The id belongs to the directory, not to its name. It is refused when the name is gone, refused
  // again when a new directory has taken the name, and accepted under the new name MOVED.
  EXPECT_FALSE(DosLeadsTo("C:\\EMPTY", id));
  ASSERT_EQ(mkdir(drive.Host("EMPTY").c_str(), 0755), 0);
  EXPECT_FALSE(DosLeadsTo("C:\\EMPTY", id));
  EXPECT_TRUE(DosLeadsTo("C:\\MOVED", id));
  close(fd);
}

// --- Attributes and find-first -------------------------------------------------

TEST(DosFindFirst, MasksAndWildcards) {
  TempDrive drive;
  drive.WriteFile("DIR/A.TXT", "a");
  drive.WriteFile("DIR/b.doc", "bb");
  drive.WriteFile("DIR/NOEXT", "ccc");
  drive.WriteFile("DIR/.hidden", "");
  mkdir(drive.Host("DIR/SUB").c_str(), 0755);
  mkdir(drive.Host("DIR/.hiddendir").c_str(), 0755);

  using Names = std::set<std::string>;
  // The mask adds kinds and does not filter: plain files are found whatever it holds.
  // kAttrDirectory brings in directories with "." and "..", and kAttrHidden brings in names with a
  // leading dot, so ".hiddendir" needs both. As in DOS, "*.*" and "noext.*" also match a name
  // without a dot.
  struct Case {
    std::string pattern;
    uint8_t mask;
    Names names;
  } cases[] = {
      {"C:\\DIR\\*.*", 0, {"A.TXT", "b.doc", "NOEXT"}},
      {"C:\\DIR\\*", 0, {"A.TXT", "b.doc", "NOEXT"}},
      {"C:\\DIR\\*.*", kAttrDirectory, {".", "..", "A.TXT", "b.doc", "NOEXT", "SUB"}},
      {"C:\\DIR\\*.*", kAttrHidden, {".hidden", "A.TXT", "b.doc", "NOEXT"}},
      {"C:\\DIR\\*.*",
       kAttrHidden | kAttrSystem | kAttrDirectory,
       {".", "..", ".hidden", ".hiddendir", "A.TXT", "b.doc", "NOEXT", "SUB"}},
      {"C:\\dir\\*.TXT", 0, {"A.TXT"}},
      {"C:\\DIR\\?.DOC", 0, {"b.doc"}},
      {"C:\\DIR\\noext.*", 0, {"NOEXT"}},
      {"C:\\DIR\\N*T", 0, {"NOEXT"}},
      {"C:\\DIR\\SUB", 0, {}},
      {"C:\\DIR\\SUB", kAttrDirectory, {"SUB"}},
      {"C:\\DIR\\a.txt", 0, {"A.TXT"}},
      {"C:\\DIR\\*.X", 0, {}},
      {"C:\\NODIR\\*.*", 0x16, {}},
      {"C:\\DIR\\", 0x16, {}},
      {"Q:\\*.*", 0x16, {}},
      {"DIR/*.doc", 0, {"b.doc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " mask " + std::to_string(c.mask));
    Names got;
    DosFind f;
    // DosFindFirst fills `f` with the first match and DosFindNext goes on from there. The close
    // below also runs when nothing was found, so it has to accept that state.
    for (bool ok = DosFindFirst(c.pattern.c_str(), c.mask, &f); ok; ok = DosFindNext(&f)) {
      // A set would swallow an entry reported twice, so the insertion itself is checked. The order
      // of the matches is left open.
      EXPECT_TRUE(got.insert(f.name).second) << "twice: " << f.name;
    }
    DosFindClose(&f);
    DosFindClose(&f);  // harmless twice
    EXPECT_EQ(got, c.names);
  }
}

TEST(DosFindFirst, EntryCarriesSizeAndAttributes) {
  TempDrive drive;
  drive.WriteFile("DIR/FILE.BIN", std::string(1234, 'x'));
  mkdir(drive.Host("DIR/SUB").c_str(), 0755);
  DosFind f;
  ASSERT_TRUE(DosFindFirst("C:\\DIR\\FILE.*", 0, &f));
  EXPECT_STREQ(f.name, "FILE.BIN");
  EXPECT_EQ(f.size, 1234u);
  EXPECT_EQ(f.attr & kAttrDirectory, 0);
  // The search is closed before `f` is used again; the next DosFindFirst starts a new one in the
  // same structure.
  DosFindClose(&f);
  ASSERT_TRUE(DosFindFirst("C:\\DIR\\S*", kAttrDirectory, &f));
  EXPECT_STREQ(f.name, "SUB");
  EXPECT_NE(f.attr & kAttrDirectory, 0);
  DosFindClose(&f);
}

TEST(DosAttributes, GetAttrOfFilesDirectoriesAndRoots) {
  TempDrive drive;
  drive.WriteFile("Soft/File.txt", "x");
  drive.WriteFile("Soft/.secret", "x");
  drive.WriteFile("Soft/Locked", "x", 0444);
  // `set` lists bits that must be there and `clear` bits that must not; the rest are not judged. A
  // root is a directory and not hidden, a leading dot means hidden, and a path that goes on
  // through a plain file does not exist.
  struct Case {
    std::string path;
    bool exists;
    uint8_t set, clear;
  } cases[] = {
      {"C:\\", true, kAttrDirectory, kAttrHidden},
      {"C:", true, kAttrDirectory, 0},
      {"C:\\SOFT", true, kAttrDirectory, kAttrHidden},
      {"c:\\soft\\file.TXT", true, 0, kAttrDirectory | kAttrHidden | kAttrReadOnly},
      {"C:\\SOFT\\.SECRET", true, kAttrHidden, kAttrDirectory},
      {"C:\\SOFT\\MISSING", false, 0, 0},
      {"C:\\SOFT\\FILE.TXT\\X", false, 0, 0},
      {"Q:\\", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Starting from all ones makes a `clear` check fail if the call reported success without
    // storing an attribute.
    uint8_t attr = 0xFF;
    ASSERT_EQ(DosGetAttr(c.path.c_str(), &attr), c.exists);
    if (!c.exists) continue;
    EXPECT_EQ(attr & c.set, c.set);
    EXPECT_EQ(attr & c.clear, 0);
  }
  if (geteuid() != 0) {  // the superuser may write anything
    uint8_t attr = 0;
    ASSERT_TRUE(DosGetAttr("C:\\SOFT\\LOCKED", &attr));
    EXPECT_NE(attr & kAttrReadOnly, 0);
  }
}

// --- Files and directories -------------------------------------------------------

TEST(DosFiles, CreateWriteSeekReadDelete) {
  TempDrive drive;
  mkdir(drive.Host("Out").c_str(), 0755);
  int dir = DosOpenDir("C:\\OUT", DosDirRule::Unshared, nullptr);
  ASSERT_GE(dir, 0);
  int fd = DosCreateAt(dir, "DATA.BIN", 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(DosWrite(fd, "hello world", 11), 11);
  EXPECT_EQ(DosLength(fd), 11);
  EXPECT_EQ(DosSeek(fd, 6, SEEK_SET), 6);
  char buf[16] = {};
  EXPECT_EQ(DosRead(fd, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "world");
  EXPECT_EQ(DosClose(fd), 0);
  EXPECT_EQ(drive.ReadFile("Out/DATA.BIN"), "hello world");

  // An existing file, in whatever case it is named, is never created
  // over: what it holds stays.
  EXPECT_EQ(DosNameAt(dir, "data.bin"), "DATA.BIN");
  errno = 0;
  EXPECT_EQ(DosCreateAt(dir, DosNameAt(dir, "data.bin").c_str(), 0600), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(drive.ReadFile("Out/DATA.BIN"), "hello world");

  fd = open(drive.Host("Out/DATA.BIN").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(DosWrite(fd, "x", 1), -1);  // opened for reading only
  DosClose(fd);

  EXPECT_EQ(DosDeleteAt(dir, "DATA.BIN"), 0);
  EXPECT_FALSE(drive.Exists("Out/DATA.BIN"));
  errno = 0;
  EXPECT_EQ(DosDeleteAt(dir, "DATA.BIN"), -1);
  EXPECT_EQ(errno, ENOENT);
  close(dir);
}

TEST(DosFiles, MkdirAndRmdir) {
  TempDrive drive;
  // The rows run in order on one drive: the second meets the directory the first made, and the
  // fourth builds inside it. Only the last part of a path is made, so C:\NONE\SUB fails.
  struct Case {
    std::string path;
    int result, err;
  } cases[] = {
      {"C:\\NEW", 0, 0},
      {"C:\\new", -1, EEXIST},  // the same directory, other case
      {"C:\\NONE\\SUB", -1, ENOENT},
      {"C:\\NEW\\SUB", 0, 0},
      {"Q:\\X", -1, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_EQ(DosMkdir(c.path.c_str(), 0755), c.result);
    if (c.result != 0) {
      EXPECT_EQ(errno, c.err);
    }
  }
  EXPECT_TRUE(drive.Exists("NEW/SUB"));
  // The ids are taken while both directories stand, because DosRmdirSame removes a directory only
  // if it is still the one the id names. The refusal for C:\NEW while SUB is inside leaves it in
  // place, and the same id works once SUB is gone.
  DosDirId made{}, sub{};
  for (auto [path, id] : {std::pair{"C:\\NEW", &made}, std::pair{"C:\\NEW\\SUB", &sub}}) {
    int fd = DosOpenDir(path, DosDirRule::Unshared, id);
    ASSERT_GE(fd, 0) << path;
    close(fd);
  }
  EXPECT_EQ(DosRmdirSame("C:\\NEW", made), -1);  // not empty
  EXPECT_EQ(DosRmdirSame("C:\\new\\sub", sub), 0);
  EXPECT_EQ(DosRmdirSame("C:\\NEW", made), 0);
  EXPECT_FALSE(drive.Exists("NEW"));
}

#if TESSALY_TEST_SEAMS  // the write-limit seam
// A new or emptied file on the drive, read and write: what the seam
// counts is what goes through DosWrite.
int NewFile(const TempDrive& drive, const char* relative) {
  // A plain open, because ENV.BIN is opened twice and DosCreateAt refuses a name that exists.
  // O_TRUNC makes each use start from an empty file.
  return open(drive.Host(relative).c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
}

TEST(DosFiles, WriteLimitGivesShortWritesWithNoSpace) {
  TempDrive drive;
  int fd = NewFile(drive, "FULL.BIN");
  ASSERT_GE(fd, 0);
  DosFaultWriteLimit(10);
  // With room for 10 bytes the first write takes 6 and leaves 4, the second gets those 4 of its 6
  // and reports ENOSPC, and the third gets none. A write of nothing is no error even with no room
  // left.
  struct Step {
    std::size_t n;
    long written;
    bool noSpace;
  } steps[] = {{6, 6, false}, {6, 4, true}, {1, 0, true}, {0, 0, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.n);
    errno = 0;
    EXPECT_EQ(DosWrite(fd, "abcdef", s.n), s.written);
    EXPECT_EQ(errno == ENOSPC, s.noSpace);
  }
  DosFaultWriteLimit(-1);
  EXPECT_EQ(DosWrite(fd, "z", 1), 1);
  DosClose(fd);
  EXPECT_EQ(drive.ReadFile("FULL.BIN"), "abcdefabcdz");

  // The environment sets the same seam for a whole run.
  setenv("TESSALY_FAULT_WRITE_LIMIT", "3", 1);
  // The variable is read during this call, so it can be removed straight afterwards and the limit
  // of 3 still holds. The later call, with the variable gone, lifts the limit again.
  SeamsFromEnvironment();
  unsetenv("TESSALY_FAULT_WRITE_LIMIT");
  fd = NewFile(drive, "ENV.BIN");
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(DosWrite(fd, "abcdef", 6), 3);
  EXPECT_EQ(errno, ENOSPC);
  DosClose(fd);
  SeamsFromEnvironment();
  fd = NewFile(drive, "ENV.BIN");
  EXPECT_EQ(DosWrite(fd, "abcdef", 6), 6);
  DosClose(fd);
}
#endif  // TESSALY_TEST_SEAMS

TEST(DosFiles, RealFullDeviceGivesShortCount) {
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  errno = 0;
  // Nothing fits, and the result is a count of 0 with ENOSPC, not -1: the same answer the write
  // limit gives once its room is used up.
  EXPECT_EQ(DosWrite(fd, "abc", 3), 0);
  EXPECT_EQ(errno, ENOSPC);
  close(fd);
}

// --- Child programs ----------------------------------------------------------------

TEST(DosSpawnAt, ExitCodesOfTheChild) {
  TempDrive drive;
  // A child ended by a signal is reported as a shell would do it, 128 plus the signal number: 137
  // for SIGKILL (9) and 143 for SIGTERM (15). In the script "$$" is the shell's own process.
  struct Case {
    std::string body;
    int code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 50", 50},
      {"exit 3", 3},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    WriteScript(drive, "Bin/Child.sh", c.body);
    EXPECT_EQ(Spawn("C:\\BIN\\CHILD.SH"), c.code);
  }
}

TEST(DosSpawnAt, ArgumentsEnvironmentAndSignalDuringTheWait) {
  TempDrive drive;
  // The script writes $0 and each argument followed by '|', then the drive map it was given, and
  // signals its parent before it exits with 7. The parent is this test, which is waiting in
  // DosSpawnAt at that moment.
  WriteScript(drive, "Bin/Args.sh",
              "printf '%s|' \"$0\" \"$@\" > \"$(dirname \"$0\")/ARGS.OUT\"\n"
              "printf '%s' \"$TESSALY_DRIVES\" > \"$(dirname \"$0\")/ENV.OUT\"\n"
              "kill -USR1 $PPID\nexit 7");
  // A signal that interrupts the wait must not lose the child's code.
  struct sigaction sa = {}, old = {};
  // A handler that does nothing is needed because the default action of SIGUSR1 would end the test
  // process. The old action is put back after the spawn.
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the wait sees EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  EXPECT_EQ(Spawn("c:\\bin\\args.sh", {"-d", "-o", "C:\\DEST DIR"}), 7);
  sigaction(SIGUSR1, &old, nullptr);
  // A script reads itself through the held directory's descriptor
  // (/dev/fd/N/NAME); the arguments come as given.
  std::string seen = drive.ReadFile("Bin/ARGS.OUT");
  EXPECT_NE(seen.find("/fd/"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("/Args.sh|-d|-o|C:\\DEST DIR|")) << seen;
  EXPECT_EQ(drive.ReadFile("Bin/ENV.OUT"), "C=" + drive.root);
}

TEST(DosSpawnAt, ProgramThatCannotStart) {
  TempDrive drive;
  // PLAIN.TXT lacks the execute right, which gives EACCES even for the superuser. GARBAGE.EXE has
  // it but is in no format the kernel knows, which gives ENOEXEC.
  drive.WriteFile("PLAIN.TXT", "not a program\n", 0644);
  drive.WriteFile("GARBAGE.EXE", std::string("\x01\x02\x03\x04garbage", 11), 0755);
  mkdir(drive.Host("ADIR").c_str(), 0755);
  struct Case {
    std::string program;
    int err;
  } cases[] = {
      {"C:\\MISSING.EXE", ENOENT}, {"C:\\NODIR\\X.EXE", ENOENT}, {"Q:\\X.EXE", ENOENT},
      {"C:\\PLAIN.TXT", EACCES},   {"C:\\ADIR", EACCES},         {"C:\\GARBAGE.EXE", ENOEXEC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    errno = 0;
    // A missing directory fails already in DosOpenDir and a missing file only in DosSpawnAt. Spawn
    // passes both on as -1 with errno, so the caller sees ENOENT either way.
    EXPECT_EQ(Spawn(c.program), -1);
    EXPECT_EQ(errno, c.err);
  }
}

#if TESSALY_TEST_SEAMS  // the child log
TEST(DosSpawnAt, ChildLogTakesOutputAndGivesEmptyInput) {
  TempDrive drive;
  // The script writes to both output streams and then tries to read. With the log set its input is
  // at an end, so `read` fails and "eof" is written, and the child does not wait on a terminal.
  // The second run adds to the log and does not replace it.
  WriteScript(drive, "Talk.sh", "echo out; echo err >&2; if read x; then echo \"got $x\"; else echo eof; fi");
  const std::string log = drive.Host("child.log");
  DosSetChildLog(log.c_str());
  EXPECT_EQ(Spawn("C:\\TALK.SH"), 0);
  EXPECT_EQ(Spawn("C:\\TALK.SH"), 0);
  DosSetChildLog(nullptr);
  EXPECT_EQ(drive.ReadFile("child.log"), "out\nerr\neof\nout\nerr\neof\n");
}
#endif  // TESSALY_TEST_SEAMS

TEST(DosExec, ReplacesTheProcessOrReportsWhy) {
  TempDrive drive;
  WriteScript(
      drive, "Inst/Setup.sh",
      "[ $# -eq 0 ] || exit 9\n[ \"$TESSALY_DRIVES\" = \"C=" + drive.root + "\" ] || exit 8\nexit 42");
  drive.WriteFile("PLAIN.TXT", "x", 0644);
  // DosExec replaces the calling process, so it runs in a child. The script ends with 9 if it got
  // arguments, 8 if the drive map is wrong and 42 otherwise; the _exit(1) is reached only when
  // DosExec has returned.
  EXPECT_EQ(RunInChild([] {
              char program[] = "C:\\INST\\SETUP.SH";
              char* argv[] = {program, nullptr};
              DosExec(argv);
              _exit(1);
            }),
            42);

  struct Case {
    const char* program;
    int err;
  } cases[] = {{"C:\\INST\\GONE.SH", ENOENT}, {"C:\\PLAIN.TXT", EACCES}, {"Q:\\SETUP.EXE", ENOENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    char* argv[] = {const_cast<char*>(c.program), nullptr};
    errno = 0;
    // A failing DosExec returns to its caller, so these cases need no child process of their own.
    EXPECT_EQ(DosExec(argv), -1);
    EXPECT_EQ(errno, c.err);
  }
}

// --- A directory held open --------------------------------------------------

constexpr uid_t kOtherUid = 4242;  // a local user who is not us

struct DirCase {
  const char* name;
  unsigned mode;
  bool otherOwner;  // chowned to kOtherUid (needs root)
  bool symlink;     // a symbolic link to a directory of ours
  int privateErr;   // errno of DosOpenDir with the Private rule, 0: opened
  int unsharedErr;  // the same with the Unshared rule
};

TEST(DosHeldDir, OpenChecksOwnerRightsAndLinks) {
  TempDrive drive;
  // Private refuses any right for group or others, Unshared only the right to write: 0750 passes
  // the second and not the first. The sticky bit does not make up for a directory open to all,
  // another owner is refused under both rules, and a link is refused although its target is ours
  // with mode 0700.
  const DirCase cases[] = {
      {"MINE", 0700, false, false, 0, 0},
      {"GROUPREAD", 0750, false, false, EPERM, 0},
      {"SHARED", 0755, false, false, EPERM, 0},
      {"GROUPWRITE", 0770, false, false, EPERM, EPERM},
      {"WORLDWRITE", 0777, false, false, EPERM, EPERM},
      {"STICKY", 01777, false, false, EPERM, EPERM},
      {"THEIRS", 0700, true, false, EPERM, EPERM},
      {"THEIRSOPEN", 0755, true, false, EPERM, EPERM},
      {"LINK", 0700, false, true, ENOTDIR, ENOTDIR},
  };
  for (const DirCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && geteuid() != 0) continue;  // only root can give a directory away
    std::string host = drive.Host(c.name);
    if (c.symlink) {
      ASSERT_EQ(mkdir(drive.Host("TARGET").c_str(), 0700), 0);
      ASSERT_EQ(symlink(drive.Host("TARGET").c_str(), host.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(host.c_str(), 0700), 0);
      // The mode is set apart from mkdir, which applies the umask: under 022 a mode of 0777 would
      // come out as 0755 and the row would test something else.
      ASSERT_EQ(chmod(host.c_str(), c.mode), 0);
      if (c.otherOwner) {
        ASSERT_EQ(chown(host.c_str(), kOtherUid, kOtherUid), 0);
      }
    }
    std::string dos = std::string("C:\\") + c.name;
    for (DosDirRule rule : {DosDirRule::Private, DosDirRule::Unshared}) {
      int want = rule == DosDirRule::Private ? c.privateErr : c.unsharedErr;
      errno = 0;
      DosDirId id{};
      int fd = DosOpenDir(dos.c_str(), rule, &id);
      if (want == 0) {
        EXPECT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(stat(host.c_str(), &st), 0);
        EXPECT_EQ(id.ino, uint64_t(st.st_ino));
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      } else {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, want);
      }
      if (fd >= 0) close(fd);
    }
  }
}

TEST(DosTempPlaces, TmpdirFirstWhenAbsolute) {
  // An unset, an empty and a relative TMPDIR all count as none. "/tmp" given explicitly appears
  // once, not twice.
  struct Case {
    const char* tmpdir;  // nullptr: unset
    std::vector<std::string> places;
  } cases[] = {
      {nullptr, {"/tmp", "/var/tmp"}},        {"", {"/tmp", "/var/tmp"}},
      {"relative/dir", {"/tmp", "/var/tmp"}}, {"/scratch/me", {"/scratch/me", "/tmp", "/var/tmp"}},
      {"/tmp", {"/tmp", "/var/tmp"}},
  };
  const char* saved = std::getenv("TMPDIR");
  // The value is copied before the loop because setenv and unsetenv may invalidate the pointer
  // getenv gave. After the loop `saved` only tells whether there was a value.
  std::string keep = saved != nullptr ? saved : "";
  for (const Case& c : cases) {
    if (c.tmpdir != nullptr)
      setenv("TMPDIR", c.tmpdir, 1);
    else
      unsetenv("TMPDIR");
    EXPECT_EQ(HostTempPlaces(), c.places) << (c.tmpdir ? c.tmpdir : "unset");
  }
  if (saved != nullptr)
    setenv("TMPDIR", keep.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// With memory files and without (an old kernel, a filter refusing the
// call): a file that holds what is written, and no name left anywhere.
TEST(DosTempPlaces, AnonymousFileLeavesNoName) {
  for (int err : {0, ENOSYS, EPERM}) {
    SCOPED_TRACE(err);
    TempDrive drive;
    std::string tmp = drive.root;
    // A child process, because a system call filter cannot be taken off again once installed;
    // TMPDIR also changes in the child alone. It points at the fresh drive, where any file left
    // behind by the fallback would show up.
    int code = RunInChild([&] {
      setenv("TMPDIR", tmp.c_str(), 1);
      if (err != 0) {
        ASSERT_TRUE(InstallOldKernelFilter(err));
      }
      int fd = HostAnonymousFile("held");
      ASSERT_GE(fd, 0);
      EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      ASSERT_EQ(write(fd, "kept", 4), 4);
      char back[4] = {};
      // Read at offset 0 explicitly, since the write has moved the position to 4.
      ASSERT_EQ(pread(fd, back, 4, 0), 4);
      EXPECT_EQ(std::string(back, 4), "kept");
      close(fd);
    });
    EXPECT_EQ(code, 0);
    DIR* d = opendir(tmp.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> left;
    while (struct dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) left.push_back(e->d_name);
    closedir(d);
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

// Without execveat (an old kernel, an emulator, a container's filter) the
// held directory's descriptor path serves, with the same rule: what runs is
// the entry the directory holds, whatever took its name elsewhere, and an
// entry that is not a plain file is not run.
TEST(DosHeldDir, OlderKernelRunsTheHeldEntry) {
  for (int err : {ENOSYS, EPERM}) {
    SCOPED_TRACE(err);
    TempDrive drive;
    ASSERT_EQ(mkdir(drive.Host("WORK").c_str(), 0700), 0);
    WriteScript(drive, "WORK/RUN.SH", "echo ours > \"$1\"\nexit 5");
    ASSERT_EQ(symlink("/bin/true", drive.Host("WORK/LINK").c_str()), 0);
    // A real binary is tried beside the script because the two start differently: the interpreter
    // has to open a script a second time by its path, while a binary is loaded directly.
    // /bin/false ends with 1, which cannot be taken for the script's 5.
    std::ifstream program("/bin/false", std::ios::binary);
    drive.WriteFile("WORK/FALSE", std::string(std::istreambuf_iterator<char>(program), {}), 0700);
    int dir = DosOpenDir("C:\\WORK", DosDirRule::Private, nullptr);
    ASSERT_GE(dir, 0);
    // The held directory becomes MOVED and a different script takes the name WORK/RUN.SH. Exit
    // code 6 or the word "planted" would show that the name had been followed and not the
    // descriptor.
    ASSERT_EQ(rename(drive.Host("WORK").c_str(), drive.Host("MOVED").c_str()), 0);
    WriteScript(drive, "WORK/RUN.SH", "echo planted > \"$1\"\nexit 6");

    std::string out = drive.Host("OUT");
    int code = RunInChild([&] {
      ASSERT_TRUE(InstallOldKernelFilter(err));
      char* script[] = {out.data(), out.data(), nullptr};
      EXPECT_EQ(DosSpawnAt(dir, "RUN.SH", script), 5);
      char* plain[] = {out.data(), nullptr};
      EXPECT_EQ(DosSpawnAt(dir, "FALSE", plain), 1);
      errno = 0;
      // LINK leads to a working program, /bin/true, so following it would give 0. It has to be
      // refused before anything is run.
      EXPECT_EQ(DosSpawnAt(dir, "LINK", plain), -1);
      EXPECT_EQ(errno, EACCES);
      EXPECT_EQ(DosSpawnAt(dir, "NONE", plain), -1);
      EXPECT_EQ(errno, ENOENT);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(drive.ReadFile("OUT"), "ours\n");
    close(dir);
  }
}

// Without execveat and without /proc (a chroot or container of an old
// kernel) a held file cannot be run: the failure says /proc is lacking,
// while a missing file on a kernel with both lacks nothing.
TEST(DosHeldDir, OlderKernelWithoutProcSaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: /proc unmounted in a private mount namespace";
  for (int err : {ENOSYS, EPERM}) {
    SCOPED_TRACE(err);
    TempDrive drive;
    ASSERT_EQ(mkdir(drive.Host("WORK").c_str(), 0700), 0);
    WriteScript(drive, "WORK/RUN.SH", "exit 5");
    int dir = DosOpenDir("C:\\WORK", DosDirRule::Private, nullptr);
    ASSERT_GE(dir, 0);
    int code = RunInChild([&] {
      std::string out = drive.Host("OUT");
      char* args[] = {out.data(), nullptr};
      EXPECT_EQ(DosSpawnAt(dir, "NONE", args), -1);
      EXPECT_STREQ(DosSpawnLacked(), "");
      ASSERT_EQ(unshare(CLONE_NEWNS), 0);
      ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
      ASSERT_EQ(umount2("/proc", MNT_DETACH), 0);
      ASSERT_TRUE(InstallOldKernelFilter(err));
      errno = 0;
      EXPECT_EQ(DosSpawnAt(dir, "RUN.SH", args), -1);
      EXPECT_EQ(errno, err);
      EXPECT_STREQ(DosSpawnLacked(), "/proc");
    });
    EXPECT_EQ(code, 0);
    close(dir);
  }
}

// A held directory on a file system mounted noexec: its files run from
// sealed copies in memory, on a kernel with execveat and without it; where
// the kernel has no memory files either (before 3.17), nothing can run
// them and the refusal comes back. A private mount namespace (root only).
TEST(DosHeldDir, NoexecDirectoryRunsFromMemory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a private tmpfs mount";
  const struct {
    const char* name;
    unsigned first, last;  // the calls refused, none when first is 0
    int err;
    bool runs;
  } cases[] = {
      {"a kernel with both", 0, 0, 0, true},
      {"without execveat (3.17, 3.18)", SYS_execveat, SYS_execveat, ENOSYS, true},
      {"without either", kFirstCallAfter310, ~0u, ENOSYS, false},
      {"both refused by a filter", kFirstCallAfter310, ~0u, EPERM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDrive drive;
    std::string dir = drive.Host("NOEXEC");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::ifstream program("/bin/false", std::ios::binary);
    std::string falseBytes(std::istreambuf_iterator<char>(program), {});
    std::string out = drive.Host("OUT");
    int code = RunInChild([&] {
      ASSERT_EQ(unshare(CLONE_NEWNS), 0);
      ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
      ASSERT_EQ(mount("none", dir.c_str(), "tmpfs", MS_NOEXEC, "mode=0700"), 0);
      WriteScript(drive, "NOEXEC/RUN.SH", "echo \"ran $#\" > \"$1\"\nexit 5");
      drive.WriteFile("NOEXEC/FALSE", falseBytes, 0700);
      int held = DosOpenDir("C:\\NOEXEC", DosDirRule::Private, nullptr);
      ASSERT_GE(held, 0);
      // Run in place it is refused: the mount is what it says.
      ASSERT_NE(access(drive.Host("NOEXEC/FALSE").c_str(), X_OK), 0);
      if (c.first != 0) {
        ASSERT_TRUE(InstallCallFilter(c.first, c.last, c.err));
      }
      char* script[] = {out.data(), out.data(), nullptr};
      char* plain[] = {out.data(), nullptr};
      if (c.runs) {
        EXPECT_EQ(DosSpawnAt(held, "RUN.SH", script), 5);
        EXPECT_EQ(DosSpawnAt(held, "FALSE", plain), 1);
        EXPECT_STREQ(DosSpawnLacked(), "");
      } else {
        errno = 0;
        EXPECT_EQ(DosSpawnAt(held, "FALSE", plain), -1);
        EXPECT_EQ(errno, EACCES);
        EXPECT_STREQ(DosSpawnLacked(), "memory files");
      }
      close(held);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(drive.Exists("OUT"), c.runs);
    if (c.runs) {
      EXPECT_EQ(drive.ReadFile("OUT"), "ran 1\n");
    }
  }
}

// A run's lock and mark; the next run removes what a dead run left, and
// nothing else: not a live run's directory, not an unmarked one, not
// another user's, not one others may enter, not through a link.
// The first free name, from one reading of the directory; on a drive a
// name in another letter case counts as taken.
TEST(DosHeldDir, WorkDirIsTheFirstFreeName) {
  const struct {
    const char* name;
    std::vector<std::string> taken;
    bool anyCase;
    const char* made;  // nullptr: every name taken
  } cases[] = {
      {"none taken", {}, false, "~TMP0000"},
      {"a gap", {"~TMP0000", "~TMP0002"}, false, "~TMP0001"},
      {"other case, host rule", {"~tmp0000"}, false, "~TMP0000"},
      {"other case, drive rule", {"~tmp0000", "~Tmp0001", "~TMP0002"}, true, "~TMP0003"},
      {"other forms are no names", {"~TMP00000", "~TMP1", "~TMP1000x", "~TMP20000"}, true, "~TMP0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDrive drive;
    for (const std::string& t : c.taken) drive.WriteFile(t, "");
    std::string path;
    ASSERT_EQ(HostMakeWorkDir(drive.root.c_str(), &path, c.anyCase), 0);
    EXPECT_EQ(path, drive.Host(c.made));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  // Every number taken, in another letter case: nothing is made.
  TempDrive drive;
  for (int n = 0; n <= kWorkDirLastNumber; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "%s%04d", n % 2 ? "~tmp" : "~TmP", n);
    drive.WriteFile(name, "");
  }
  std::string path;
  errno = 0;
  EXPECT_EQ(HostMakeWorkDir(drive.root.c_str(), &path, true), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(path, drive.Host("~TMP10000"));
  EXPECT_EQ(HostMakeWorkDir(drive.root.c_str(), &path, false), 0);
  EXPECT_EQ(path, drive.Host("~TMP0000"));
}

// A run's lock and mark; the next run removes what a dead run left, and
// nothing else: not a live run's directory, not an unmarked one, not
// another user's, not one others may enter, not through a link.
TEST(DosHeldDir, DeadRunsAreRemovedAndNothingElse) {
  TempDrive drive;
  // Most rows spoil one condition of the first: still live, not marked, another owner, mode 0755,
  // reached by a link, or holding a directory. The name counts too: "~TMP" followed by digits,
  // four or five of them here, so ~TMP10000 goes while ~TMPX and OTHER stay.
  struct Case {
    const char* name;
    bool marked, live, theirs, link;
    unsigned mode;
    const char* inside;  // a further entry: "f" file, "d" directory
    bool removed;
  } cases[] = {
      {"~TMP0000", true, false, false, false, 0700, "f", true},
      {"~TMP0001", true, true, false, false, 0700, "f", false},
      {"~TMP0002", false, false, false, false, 0700, "f", false},
      {"~TMP0003", true, false, true, false, 0700, "f", false},
      {"~TMP0004", true, false, false, false, 0755, "f", false},
      {"~TMP0005", true, false, false, true, 0700, "f", false},
      {"~TMP0006", true, false, false, false, 0700, "d", false},
      {"~TMP10000", true, false, false, false, 0700, "", true},
      {"~TMPX", true, false, false, false, 0700, "", false},
      {"OTHER", true, false, false, false, 0700, "", false},
  };
  std::vector<int> held;
  for (const Case& c : cases) {
    if (c.theirs && geteuid() != 0) continue;  // only root can give a directory away
    std::string dir = drive.Host(c.link ? "TARGET" : c.name);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.marked) {
      ASSERT_EQ(HostMarkRun(fd), 0);
    }
    if (std::string(c.inside) == "f")
      drive.WriteFile((c.link ? "TARGET/" : std::string(c.name) + "/") + "DISK1.EXE", "x");
    if (std::string(c.inside) == "d") {
      ASSERT_EQ(mkdir((dir + "/SUB").c_str(), 0700), 0);
    }
    // Mode and owner are changed last, after the directory has been marked and filled under our
    // own rights.
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    if (c.theirs) {
      ASSERT_EQ(chown(dir.c_str(), kOtherUid, kOtherUid), 0);
    }
    if (c.link) {
      ASSERT_EQ(symlink(dir.c_str(), drive.Host(c.name).c_str()), 0);
    }
    // The lock goes with the descriptor: a live run keeps it open.
    if (c.live)
      held.push_back(fd);
    else
      close(fd);
  }
  // A second live run cannot take a held one's lock.
  ASSERT_FALSE(held.empty());
  // A separate open stands for another process. The lock goes by the opening and not by the
  // process, so HostMarkRun is refused here although the same test holds the lock.
  int again = open(drive.Host("~TMP0001").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  errno = 0;
  EXPECT_EQ(HostMarkRun(again), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  close(again);

  HostRemoveDeadRuns(drive.root.c_str());
  for (const Case& c : cases) {
    if (c.theirs && geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drive.Exists(c.name), !c.removed);
  }
  // Being kept is not enough, the contents must be whole too: neither the file behind the link nor
  // the subdirectory may have been removed on the way.
  EXPECT_TRUE(drive.Exists("TARGET/DISK1.EXE"));
  EXPECT_TRUE(drive.Exists("~TMP0006/SUB"));
  for (int fd : held) close(fd);
  // Once its run has let go, the live one's turn comes too.
  HostRemoveDeadRuns(drive.root.c_str());
  EXPECT_FALSE(drive.Exists("~TMP0001"));
  for (const char* name : {"~TMP0003", "~TMP0004"}) chmod(drive.Host(name).c_str(), 0700);
}

// The directory renamed away and another put under its name: every step
// through the held descriptor still meets the files that were made there.
TEST(DosHeldDir, RenameAndReplacementChangeNothing) {
  TempDrive drive;
  ASSERT_EQ(mkdir(drive.Host("WORK").c_str(), 0700), 0);
  DosDirId id{};
  int dir = DosOpenDir("C:\\WORK", DosDirRule::Private, &id);
  ASSERT_GE(dir, 0);
  int fd = DosCreateAt(dir, "RUN.SH", 0700);
  ASSERT_GE(fd, 0);
  std::string script = "#!/bin/sh\necho ours > \"$1\"\nexit 5\n";
  ASSERT_EQ(write(fd, script.data(), script.size()), ssize_t(script.size()));
  // Closed before the spawn: the kernel refuses to execute a file that is still open for writing.
  close(fd);

  ASSERT_EQ(rename(drive.Host("WORK").c_str(), drive.Host("MOVED").c_str()), 0);
  WriteScript(drive, "WORK/RUN.SH", "echo planted > \"$1\"\nexit 6");

  std::string out = drive.Host("OUT");
  std::string host = drive.Host("WORK/RUN.SH");
  // argv[0] names WORK/RUN.SH, where the planted script now lies. The result is still 5, so the
  // path in argv[0] has no say in what is run.
  char* argv[] = {host.data(), out.data(), nullptr};
  EXPECT_EQ(DosSpawnAt(dir, "RUN.SH", argv), 5);
  EXPECT_EQ(drive.ReadFile("OUT"), "ours\n");

  // A name taken already is never created through, nor opened.
  errno = 0;
  EXPECT_EQ(DosCreateAt(dir, "RUN.SH", 0700), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(DosNameAt(dir, "run.sh"), "RUN.SH");
  EXPECT_EQ(DosNameAt(dir, "OTHER"), "OTHER");

  EXPECT_EQ(DosDeleteAt(dir, "RUN.SH"), 0);
  EXPECT_FALSE(drive.Exists("MOVED/RUN.SH"));
  EXPECT_TRUE(drive.Exists("WORK/RUN.SH"));
  // The name now refers to another directory: it is left alone.
  errno = 0;
  // The id was taken from the directory now called MOVED, so the name C:\WORK leads to a different
  // one and the answer is ESTALE.
  EXPECT_EQ(DosRmdirSame("C:\\WORK", id), -1);
  EXPECT_EQ(errno, ESTALE);
  EXPECT_TRUE(drive.Exists("WORK/RUN.SH"));
  close(dir);

  ASSERT_EQ(rename(drive.Host("WORK").c_str(), drive.Host("THEIRS").c_str()), 0);
  // With the first directory back under its old name the same id matches again. It can be removed
  // because RUN.SH was deleted through the descriptor above, which left it empty.
  ASSERT_EQ(rename(drive.Host("MOVED").c_str(), drive.Host("WORK").c_str()), 0);
  EXPECT_EQ(DosRmdirSame("C:\\WORK", id), 0);
  EXPECT_FALSE(drive.Exists("WORK"));
}

// Without /proc a program started through a held directory finds itself by
// the name the kernel gave it, "/dev/fd/N/NAME", read through descriptor
// N: the file that ran, whatever was renamed since.
TEST(DosHeldDir, ExecFnThroughTheDirectoryNamesTheFileThatRan) {
  TempDrive drive;
  ASSERT_EQ(mkdir(drive.Host("WORK").c_str(), 0700), 0);
  drive.WriteFile("WORK/DISK1.EXE", "ours");
  drive.WriteFile("PLAIN", "not a directory");
  int dir = DosOpenDir("C:\\WORK", DosDirRule::Private, nullptr);
  ASSERT_GE(dir, 0);
  int plain = open(drive.Host("PLAIN").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(plain, 0);
  ASSERT_EQ(rename(drive.Host("WORK").c_str(), drive.Host("MOVED").c_str()), 0);
  drive.WriteFile("WORK/DISK1.EXE", "planted");

  std::string fd = "/dev/fd/" + std::to_string(dir);
  int self = HostOpenExecFnAt((fd + "/DISK1.EXE").c_str());
  ASSERT_GE(self, 0);
  char buf[16] = {};
  // Four bytes mean "ours"; the file planted under the old name would give seven. One byte less
  // than the buffer is asked for, so the string stays terminated.
  EXPECT_EQ(read(self, buf, sizeof buf - 1), 4);
  EXPECT_STREQ(buf, "ours");
  close(self);

  // Only "/dev/fd/", a decimal number, a slash and one plain name will do. The rows leave out the
  // name or the number, go a level deeper, use a descriptor that is no directory, or name an entry
  // that does not exist.
  const std::string refused[] = {
      "",
      drive.Host("WORK/DISK1.EXE"),
      fd,
      fd + "/",
      fd + "/SUB/DISK1.EXE",
      "/dev/fd/x/DISK1.EXE",
      "/dev/fd//DISK1.EXE",
      "/dev/fd/" + std::to_string(plain) + "/DISK1.EXE",
      fd + "/MISSING.EXE",
  };
  for (const std::string& execFn : refused) {
    SCOPED_TRACE(execFn);
    EXPECT_EQ(HostOpenExecFnAt(execFn.c_str()), -1);
  }
  close(plain);
  close(dir);
}

TEST(DosHeldDir, CreateRefusesLinksAndPathNames) {
  TempDrive drive;
  ASSERT_EQ(mkdir(drive.Host("WORK").c_str(), 0700), 0);
  drive.WriteFile("ELSEWHERE", "keep");
  ASSERT_EQ(symlink(drive.Host("ELSEWHERE").c_str(), drive.Host("WORK/LINK").c_str()), 0);
  int dir = DosOpenDir("C:\\WORK", DosDirRule::Private, nullptr);
  ASSERT_GE(dir, 0);
  // The link is refused as a name already taken, though its target could have been opened. The
  // other names are not single entries of the directory and give ENOENT; "../OUT" would otherwise
  // have landed in the root of the drive, which is checked below.
  struct Case {
    const char* name;
    int err;
  } cases[] = {{"LINK", EEXIST}, {"../OUT", ENOENT}, {"", ENOENT}, {"..", ENOENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(DosCreateAt(dir, c.name, 0700), -1);
    EXPECT_EQ(errno, c.err);
  }
  EXPECT_EQ(drive.ReadFile("ELSEWHERE"), "keep");
  EXPECT_FALSE(drive.Exists("OUT"));
  close(dir);
}

// --- Runtime figures ----------------------------------------------------------------

TEST(DosRuntime, SelfPathAndFreeFigures) {
  // The test program itself, whatever the directory it was started from.
  std::string self = HostSelfPath().c_str();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self[0], '/');
  // This ties the test to the name of its own executable: a build that calls it something else
  // fails here.
  EXPECT_EQ(self.substr(self.rfind('/') + 1), "test_platform");
  EXPECT_EQ(access(self.c_str(), X_OK), 0);

  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &rl), 0);
  unsigned long stack = HostFreeStack();
  EXPECT_GT(stack, 0ul);
  // With no limit on the stack there is no figure to compare with. Otherwise the free part must be
  // strictly smaller than the limit, since the running program already uses some of it.
  if (rl.rlim_cur != RLIM_INFINITY) {
    EXPECT_LT(stack, static_cast<unsigned long>(rl.rlim_cur));
  }
  // 65280 bytes is the size of the buffer that the copying tests hand to DosCopy.
  EXPECT_GT(HostLargestFreeBlock(), 65280ul);
}

}  // namespace
