// The packer ended by a signal at a known moment of its work (caught there
// and held with SIGSTOP, then sent the signal): nothing left beside OUT,
// in TMPDIR or in DIR, exit code 128 + the signal; the file a killed build
// left beside OUT removed by the next build, but not a live build's; and a
// full TMPDIR named as such.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>

#include <functional>
#include <random>

#include "tests/tools/pack_box.h"
#include "tests/tools/tool_run.h"

namespace {

// Bytes that do not compress.
std::string Noise(std::size_t n, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = random();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// A tool started in the background, its output in files of logs.
struct Started {
  pid_t pid = -1;
  std::string out, err;
};

Started Start(const std::vector<std::string>& args, const ScratchDir& logs,
              const std::vector<std::string>& env = {}) {
  Started s;
  s.out = logs / "out";
  s.err = logs / "err";
  s.pid = StartTool(args, env, "", s.out, s.err);
  return s;
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Waits without sleeping until `reached` holds, then stops the child there.
// False (with its exit status in *status) when it ended first.
bool CatchAndStop(pid_t pid, const std::function<bool()>& reached, int* status) {
  for (;;) {
    if (reached()) break;
    if (waitpid(pid, status, WNOHANG) == pid) return false;
    sched_yield();
  }
  kill(pid, SIGSTOP);
  return waitpid(pid, status, WUNTRACED) == pid && WIFSTOPPED(*status);
}

// Sends signo to the stopped child, lets it go on and waits for its end.
int SignalAndWait(pid_t pid, int signo) {
  kill(pid, signo);
  kill(pid, SIGCONT);
  int status = 0;
  while (waitpid(pid, &status, 0) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
  }
  return ExitCode(status);
}

// The names in dir.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* de = d ? readdir(d) : nullptr)
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) names.push_back(de->d_name);
  if (d) closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A replacement being written in dir: a temporary of the packer's that
// holds more than `past` bytes already.
bool OutputBeingWritten(const std::string& dir, off_t past = 0) {
  for (const std::string& name : Names(dir)) {
    struct stat st;
    if (name.rfind(".tessaly-", 0) == 0 && stat((dir + "/" + name).c_str(), &st) == 0 && st.st_size > past)
      return true;
  }
  return false;
}

// The child holds a file open in dir (one with no name counts: the kernel
// shows it under dir all the same).
bool HoldsFileIn(pid_t pid, const std::string& dir) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& fd : Names(fds)) {
    char target[PATH_MAX];
    ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, std::size_t(n)).rfind(dir + "/", 0) == 0) return true;
  }
  return false;
}

// A box whose build takes a while in each of its steps: a directory of
// noise to pack (with a TMPDIR of its own, which stays empty), and a large
// ready disk copied behind it.
struct SlowBuild {
  PackBox b;
  std::string tmp = b.box / "tmp";
  SlowBuild() {
    mkdir(tmp.c_str(), 0700);
    WriteBytes(b.box / "d1/NOISE.BIN", Noise(24 << 20, 1));
    WriteBytes(b.box / "ready.exe", "#!/bin/sh\nexit 0\n#" + Noise(48 << 20, 2), 0755);
    WriteBytes(b.out, "old program", 0755);
  }
  std::vector<std::string> Args() const {
    return {BinPath("tessaly-pack"), "build",   "-o", b.out,    "--stub",     b.stub,   "--sfx",
            BinPath("tessaly-sfx"),  "--level", "1",  "--disk", b.box / "d1", "--disk", b.box / "ready.exe"};
  }
};

struct EndCase {
  const char* name;
  int signo;
  bool packing;  // caught while it packs the directory into OUT, else while it copies the ready disk
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class PackEndsOnSignal : public ::testing::TestWithParam<EndCase> {};

TEST_P(PackEndsOnSignal, BuildLeavesNothingAndEndsWith128PlusTheSignal) {
  const EndCase& c = GetParam();
  SlowBuild s;
  const std::vector<std::string> before = Tree(s.b.box.path);
  ScratchDir logs;
  Started run = Start(s.Args(), logs, {"TMPDIR=" + s.tmp});
  int status = 0;
  bool caught = CatchAndStop(
      run.pid,
      [&] {
        // The noise packed takes its 24 MiB; past them the ready disk is copied.
        return c.packing ? HoldsFileIn(run.pid, s.b.box / "d1") : OutputBeingWritten(s.b.box.path, 25 << 20);
      },
      &status);
  ASSERT_TRUE(caught) << "ended first with " << ExitCode(status) << ": " << ReadBytes(run.err);
  EXPECT_NE(Tree(s.b.box.path), before);  // the output's temporary is there
  EXPECT_EQ(SignalAndWait(run.pid, c.signo), 128 + c.signo);
  std::string err = ReadBytes(run.err);
  EXPECT_NE(err.find(std::string("build: ended by SIG") + sigabbrev_np(c.signo) + "; nothing was written"),
            std::string::npos)
      << err;
  EXPECT_EQ(Tree(s.b.box.path), before);
  EXPECT_EQ(ReadBytes(s.b.out), "old program");
  EXPECT_TRUE(Names(s.tmp).empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, PackEndsOnSignal,
                         ::testing::Values(EndCase{"TERM_copying_a_ready_disk", SIGTERM, false},
                                           EndCase{"INT_copying_a_ready_disk", SIGINT, false},
                                           EndCase{"HUP_packing", SIGHUP, true},
                                           EndCase{"QUIT_packing", SIGQUIT, true},
                                           EndCase{"TERM_packing", SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PackEndsOnSignal, DiskLeavesNothingBesideTheArchive) {
  SlowBuild s;
  const std::string archive = s.b.box / "DISK1.EXE";
  const std::vector<std::string> before = Tree(s.b.box.path);
  ScratchDir logs;
  Started run = Start({BinPath("tessaly-pack"), "disk", s.b.box / "d1", "-o", archive, "--sfx",
                       BinPath("tessaly-sfx"), "--level", "1"},
                      logs);
  int status = 0;
  ASSERT_TRUE(CatchAndStop(
      run.pid, [&] { return OutputBeingWritten(s.b.box.path); }, &status))
      << ReadBytes(run.err);
  EXPECT_EQ(SignalAndWait(run.pid, SIGTERM), 128 + SIGTERM);
  EXPECT_NE(ReadBytes(run.err).find("disk: ended by SIGTERM"), std::string::npos) << ReadBytes(run.err);
  EXPECT_EQ(Tree(s.b.box.path), before);
}

// A build killed outright leaves its temporary beside OUT; the next build
// there removes it and any other dead one, but keeps a name held under a
// live writer's lock, another user's, and names it does not give.
TEST(PackEndsOnSignal, KilledBuildsLeftoverGoesWithTheNextBuild) {
  SlowBuild s;
  ScratchDir logs;
  Started run = Start(s.Args(), logs, {"TMPDIR=" + s.tmp});
  int status = 0;
  ASSERT_TRUE(CatchAndStop(
      run.pid, [&] { return OutputBeingWritten(s.b.box.path); }, &status))
      << ReadBytes(run.err);
  EXPECT_EQ(SignalAndWait(run.pid, SIGKILL), 128 + SIGKILL);
  std::vector<std::string> left;
  for (const std::string& name : Names(s.b.box.path))
    if (name.rfind(".tessaly-", 0) == 0) left.push_back(name);
  ASSERT_EQ(left.size(), 1u) << "the kill left no temporary to clear";
  EXPECT_EQ(ReadBytes(s.b.out), "old program");
  EXPECT_TRUE(Names(s.tmp).empty());  // the staged disk never had a name

  WriteBytes(s.b.box / ".tessaly-dead01", "another dead build's");
  WriteBytes(s.b.box / ".tessaly-live01", "a live build's");
  WriteBytes(s.b.box / ".tessaly-other1", "another user's");
  ASSERT_EQ(chown((s.b.box / ".tessaly-other1").c_str(), 4242, 4242), 0);
  WriteBytes(s.b.box / ".tessaly-notes", "not a name the packer gives");
  int live = open((s.b.box / ".tessaly-live01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(live, LOCK_EX), 0);
  RunResult next = s.b.Pack({"--disk", s.b.box / "d2"});
  EXPECT_EQ(next.code, 0) << next.err;
  close(live);
  EXPECT_EQ(Names(s.b.box.path),
            (std::vector<std::string>{".tessaly-live01", ".tessaly-notes", ".tessaly-other1", "OUT.EXE", "d1",
                                      "d2", "ready.exe", "stub", "tmp"}));
  EXPECT_TRUE(Parse(ReadBytes(s.b.out)).ok);
}

// A package of one disk of many files, and a DIR to unpack it into.
struct SlowExtract {
  PackBox b;
  std::string dir = b.box / "dest";
  SlowExtract() {
    for (int i = 0; i < 200; ++i)
      WriteBytes(b.box / ("big/F" + std::to_string(i)), Noise(256 << 10, unsigned(i)));
  }
};

struct ExtractCase {
  const char* name;
  int signo;
  bool existing;  // DIR holds a file of the package's names before
};
void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.name; }

class PackExtractEndsOnSignal : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(PackExtractEndsOnSignal, TheDiskIsTakenBack) {
  const ExtractCase& c = GetParam();
  SlowExtract x;
  RunResult built = x.b.Pack({"--disk", x.b.box / "big,subdir=APP"});
  ASSERT_EQ(built.code, 0) << built.err;
  if (c.existing) WriteBytes(x.dir + "/APP/F150", "the user's own");
  const std::vector<std::string> before = c.existing ? Tree(x.dir) : std::vector<std::string>();
  ScratchDir logs;
  Started run = Start({BinPath("tessaly-pack"), "extract", x.b.out, x.dir}, logs);
  int status = 0;
  ASSERT_TRUE(CatchAndStop(
      run.pid, [&] { return PathExists(x.dir + "/APP/F0") || PathExists(x.dir + "/APP/F1"); }, &status))
      << ExitCode(status) << ReadBytes(run.err);
  EXPECT_EQ(SignalAndWait(run.pid, c.signo), 128 + c.signo);
  EXPECT_NE(ReadBytes(run.err).find(std::string("extract: ended by SIG") + sigabbrev_np(c.signo)),
            std::string::npos)
      << ReadBytes(run.err);
  if (c.existing) {
    EXPECT_EQ(Tree(x.dir), before);
    EXPECT_EQ(ReadBytes(x.dir + "/APP/F150"), "the user's own");
  } else {
    EXPECT_FALSE(PathExists(x.dir)) << ::testing::PrintToString(Tree(x.dir));
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, PackExtractEndsOnSignal,
                         ::testing::Values(ExtractCase{"TERM_new_DIR", SIGTERM, false},
                                           ExtractCase{"INT_over_a_file", SIGINT, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stopped during the second of two disks: what this run made goes with
// the disk it finished, where it made the directory that disk went into;
// a directory that was there before keeps the finished disk.
struct SecondDiskCase {
  const char* name;
  int signo;
  const char* dir;                 // below the box
  std::vector<std::string> user;   // the user's files there before ("" none; DIR is made)
  std::vector<std::string> after;  // what DIR holds then (DIR gone: none)
};
void PrintTo(const SecondDiskCase& c, std::ostream* os) { *os << c.name; }

class PackExtractEndsOnSignalInDisk2 : public ::testing::TestWithParam<SecondDiskCase> {};

TEST_P(PackExtractEndsOnSignalInDisk2, WhatTheRunMadeGoes) {
  const SecondDiskCase& c = GetParam();
  SlowExtract x;
  WriteBytes(x.b.box / "d1/SUB/DEEP/X", "x");
  RunResult built = x.b.Pack({"--disk", x.b.box / "d1,subdir=ONE", "--disk", x.b.box / "big,subdir=APP"});
  ASSERT_EQ(built.code, 0) << built.err;
  const std::string dir = x.b.box / c.dir;
  for (const std::string& f : c.user) WriteBytes(dir + "/" + f, "the user's own");
  ScratchDir logs;
  Started run = Start({BinPath("tessaly-pack"), "extract", x.b.out, dir}, logs);
  int status = 0;
  ASSERT_TRUE(CatchAndStop(
      run.pid, [&] { return PathExists(dir + "/APP/F0") || PathExists(dir + "/APP/F1"); }, &status))
      << ExitCode(status) << ReadBytes(run.err);
  ASSERT_TRUE(PathExists(dir + "/ONE/INSTALL"));  // disk 1 was finished
  EXPECT_EQ(SignalAndWait(run.pid, c.signo), 128 + c.signo);
  EXPECT_NE(ReadBytes(run.err).find(std::string("extract: ended by SIG") + sigabbrev_np(c.signo)),
            std::string::npos)
      << ReadBytes(run.err);
  if (c.user.empty()) {
    EXPECT_FALSE(PathExists(dir)) << ::testing::PrintToString(Tree(dir));
    EXPECT_EQ(Names(x.b.box.path), (std::vector<std::string>{"OUT.EXE", "big", "d1", "d2", "stub"}));
  } else {
    EXPECT_EQ(Tree(dir), c.after);
  }
  for (const std::string& f : c.user) EXPECT_EQ(ReadBytes(dir + "/" + f), "the user's own");
}

INSTANTIATE_TEST_SUITE_P(
    Signals, PackExtractEndsOnSignalInDisk2,
    ::testing::Values(SecondDiskCase{"TERM_new_DIR_and_its_parent", SIGTERM, "new/dest", {}, {}},
                      SecondDiskCase{"INT_existing_DIR", SIGINT, "dest", {"USER.KEEP"}, {"USER.KEEP"}},
                      SecondDiskCase{"HUP_existing_disk_1_directory",
                                     SIGHUP,
                                     "dest",
                                     {"ONE/USER.KEEP"},
                                     {"ONE/", "ONE/INSTALL", "ONE/README.TXT", "ONE/SUB/", "ONE/SUB/DEEP/",
                                      "ONE/SUB/DEEP/X", "ONE/USER.KEEP"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Directories are packed straight into the program beside OUT: a full
// TMPDIR does not matter, a full directory of OUT is named with the room
// to find there.
TEST(PackStaging, AFullOutputDirectoryIsNamedWithTheRoomToFind) {
  PackBox b;
  const std::string tmp = b.box / "tmp", outDir = b.box / "small";
  mkdir(tmp.c_str(), 0700);
  mkdir(outDir.c_str(), 0700);
  WriteBytes(b.box / "d1/node_modules/webpack/lib/NOISE.js", Noise(3 << 20, 3));
  const std::vector<std::string> build = {
      BinPath("tessaly-pack"), "build",   "--stub", b.stub,   "--sfx",
      BinPath("tessaly-sfx"),  "--level", "1",      "--disk", b.box / "d1"};
  auto with = [&](std::vector<std::string> args, const std::string& out) {
    args.insert(args.begin() + 2, {"-o", out});
    return args;
  };
  // TMPDIR a tmpfs of 1 MiB, in a mount namespace of the packer's own.
  RunResult r = RunTool(with(build, b.out), {kSmallTmpfs + tmp, "TMPDIR=" + tmp});
  if (r.code == 77) GTEST_SKIP() << "no tmpfs can be mounted in a mount namespace here";
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(PathExists(b.out));
  // OUT's directory that tmpfs.
  const std::string out = outDir + "/PKG.EXE";
  r = RunTool(with(build, out), {kSmallTmpfs + outDir});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("disk 1: writing " + out + ": No space left on device; its directory needs "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("NOISE.js"), std::string::npos) << r.err;  // not a fault of the file it read
  // The room named holds the program: the tree's size at least.
  std::size_t at = r.err.find("needs ");
  ASSERT_NE(at, std::string::npos);
  long mb = std::strtol(r.err.c_str() + at + 6, nullptr, 10);
  EXPECT_GE(mb, 4) << r.err;
  EXPECT_LE(mb, 8) << r.err;
  EXPECT_TRUE(Names(outDir).empty());
  EXPECT_TRUE(Names(tmp).empty());
}

}  // namespace
