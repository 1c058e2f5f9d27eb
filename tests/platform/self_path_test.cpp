// The program's own path with and without /proc: the target of
// /proc/self/exe, the path the kernel was given, argv[0] along PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/dos.h"
#include "tests/support/support.h"

namespace {

// A drive with programs and look-alikes in it:
//   bin/PROG (0755), bin/PLAIN (0644), other/PLAIN (0755), PROG (0755),
//   dir/PROG/ (a directory), other/NAME (0755).
struct SelfPathTest : ::testing::Test {
  TempDrive drive;
  void SetUp() override {
    drive.WriteFile("bin/PROG", "#!/bin/sh\n", 0755);
    drive.WriteFile("bin/PLAIN", "data\n", 0644);
    drive.WriteFile("other/PLAIN", "#!/bin/sh\n", 0755);
    drive.WriteFile("other/NAME", "#!/bin/sh\n", 0755);
    drive.WriteFile("PROG", "#!/bin/sh\n", 0755);
    ASSERT_EQ(mkdir(drive.Host("dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(drive.Host("dir/PROG").c_str(), 0755), 0);
  }
  // "@" in a text stands for the drive's root.
  std::string At(const std::string& text) const {
    std::string out;
    for (char c : text) out += c == '@' ? drive.root : std::string(1, c);
    return out;
  }
};

TEST_F(SelfPathTest, EachSourceInTurn) {
  struct Case {
    const char* what;
    const char* procExe;
    const char* execFn;
    const char* argv0;
    const char* cwd;
    const char* path;  // nullptr: PATH unset
    const char* want;
  } cases[] = {
      {"/proc/self/exe wins", "/opt/pkg/PKG.EXE", "@/bin/PROG", "PROG", "@", "", "/opt/pkg/PKG.EXE"},
      {"kernel's absolute path", "", "@/bin/PROG", "elsewhere", "@", "", "@/bin/PROG"},
      {"kernel's path, ./ dropped", "", "./bin/PROG", "", "@", "", "@/bin/PROG"},
      {"kernel's path, ././/", "", ".//.//bin/PROG", "", "@", "", "@/bin/PROG"},
      {"kernel's bare name is in the current directory", "", "PROG", "", "@", "@/bin", "@/PROG"},
      {"kernel's path with ..", "", "dir/../bin/PROG", "", "@", "", "@/dir/../bin/PROG"},
      {"kernel's path gone: argv[0] with a slash", "", "@/gone/PROG", "bin/PROG", "@", "", "@/bin/PROG"},
      {"argv[0] along PATH, first hit", "", "", "PROG", "@", "@/none:@/dir:@/bin:@", "@/bin/PROG"},
      {"not executable: the next entry", "", "", "PLAIN", "@", "@/bin:@/other", "@/other/PLAIN"},
      {"a directory is no program", "", "", "PROG", "@", "@/dir", ""},
      {"empty entry is the current directory", "", "", "PROG", "@", "@/none::@/bin", "@/PROG"},
      {"trailing empty entry", "", "", "PROG", "@", "@/none:", "@/PROG"},
      {"relative entry", "", "", "NAME", "@", "other", "@/other/NAME"},
      {"PATH unset: the C library's list", "", "", "sh", "@", nullptr, "/bin/sh"},
      {"name on no PATH entry", "", "", "NAME", "@", "@/bin:@/dir", ""},
      {"argv[0] with a slash is not looked up", "", "", "x/NAME", "@", "@/other", ""},
      {"nothing given", "", "", "", "@", "@/bin", ""},
      {"current directory unknown: kept relative", "", "bin/PROG", "", "", "", "bin/PROG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostSelfSources sources;
    sources.procExe = c.procExe;
    sources.execFn = At(c.execFn).c_str();
    sources.argv0 = c.argv0;
    sources.cwd = At(c.cwd).c_str();
    std::string path = c.path != nullptr ? At(c.path) : "";
    sources.path = c.path != nullptr ? path.c_str() : nullptr;
    EXPECT_STREQ(HostFindSelfPath(sources).c_str(), At(c.want).c_str());
  }
}

// A path longer than 259 characters is found like any other; one that
// would be too long to open once joined to the current directory stays
// relative.
TEST_F(SelfPathTest, LongPaths) {
  std::string deep = "deep";
  while (deep.size() < 600) deep += "/a-directory-name-of-some-length";
  drive.WriteFile(deep + "/PKG.EXE", "#!/bin/sh\n", 0755);
  HostSelfSources sources;
  sources.execFn = ("./" + deep + "/PKG.EXE").c_str();
  sources.cwd = drive.root.c_str();
  EXPECT_STREQ(HostFindSelfPath(sources).c_str(), (drive.root + "/" + deep + "/PKG.EXE").c_str());

  sources.cwd = ("/" + std::string(PATH_MAX - 8, 'x')).c_str();
  EXPECT_STREQ(HostFindSelfPath(sources).c_str(), (deep + "/PKG.EXE").c_str());
}

// What stands at /proc is taken at its word only when it is the kernel's:
// a directory of links made there (here a tmpfs in a mount namespace of
// the child's own) names a look-alike, and the program still opens and
// names the file that runs, by the name it was started by (from the
// directory it was started in: no drive here).
TEST(SelfPath, OnlyTheKernelsProcIsAWitness) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  struct stat running;
  ASSERT_EQ(stat("/proc/self/exe", &running), 0);
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tessaly-self-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string lookAlike = dir + "/LOOK.EXE";
  int made = open(lookAlike.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  ASSERT_GE(made, 0);
  close(made);
  int status = RunInChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0 || mkdir("/proc/self", 0755) != 0 ||
        symlink(lookAlike.c_str(), "/proc/self/exe") != 0)
      _exit(77);
    int fd = HostOpenSelf();
    ASSERT_GE(fd, 0);
    struct stat opened;
    ASSERT_EQ(fstat(fd, &opened), 0);
    EXPECT_EQ(opened.st_dev, running.st_dev);
    EXPECT_EQ(opened.st_ino, running.st_ino);
    EXPECT_STRNE(HostSelfPath().c_str(), lookAlike.c_str());
  });
  unlink(lookAlike.c_str());
  rmdir(dir.c_str());
  if (status == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(status, 0);
}

}  // namespace
