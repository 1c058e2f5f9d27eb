// What the packer says as it works: one line per disk in a log, a line
// redrawn a few times a second on a terminal, nothing but errors with
// --quiet, each file with --verbose; the diskette warning once per build;
// extract silent per file unless --verbose.
#include <gtest/gtest.h>
#include <pty.h>
#include <time.h>

#include <random>
#include <regex>

#include "tests/tools/pack_box.h"
#include "tests/tools/tool_run.h"

namespace {

RunResult Pack(const std::vector<std::string>& args) {
  std::vector<std::string> all = {BinPath("tessaly-pack")};
  all.insert(all.end(), args.begin(), args.end());
  return RunTool(all);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  if (at < text.size()) lines.push_back(text.substr(at));
  return lines;
}

// The text without its warnings: a sanitizer build's images are dynamic
// and carry symbols, which the packer warns of.
std::string WithoutWarnings(const std::string& text) {
  std::string kept;
  for (const std::string& line : Lines(text))
    if (line.find(": warning: ") == std::string::npos) kept += line + "\n";
  return kept;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Text that compresses, slowly at the highest levels.
std::string Words(std::size_t n) {
  static const char* const words[] = {"alpha", "beta", "node", "module", "export", "const", "return"};
  std::mt19937 random(7);
  std::string s;
  while (s.size() < n) s += std::string(words[random() % 7]) + std::to_string(random() % 1000) + ' ';
  return s;
}

std::string Noise(std::size_t n) {
  std::mt19937 random(11);
  std::string s(n, '\0');
  for (char& c : s) c = char(random());
  return s;
}

TEST(PackOutput, ALogGetsOneLinePerDiskAndOneForTheProgram) {
  PackBox b;
  WriteBytes(b.box / "ready.exe", "#!/bin/sh\nexit 0\n", 0755);
  RunResult r = b.Pack({"--disk", b.box / "d1", "--disk", b.box / "d2", "--disk", b.box / "ready.exe"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  const std::vector<std::string> lines = Lines(WithoutWarnings(r.err));
  ASSERT_EQ(lines.size(), 4u) << r.err;
  // d1: README.TXT and INSTALL; d2: DATA/ and DATA/PART.DAT.
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(disk 1 \(DISK1\.EXE\): 2 entries, 32 bytes read, \d+ bytes written, [0-9.]+ s)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(R"(disk 2 \(DISK2\.EXE\): 2 entries, 5000 bytes read, \d+ bytes written, [0-9.]+ s)")))
      << lines[1];
  EXPECT_EQ(lines[2], "disk 3 (READY.EXE): " + b.box / "ready.exe" + ": a ready disk archive, 17 bytes");
  EXPECT_EQ(lines[3], b.out + ": " + std::to_string(ReadBytes(b.out).size()) + " bytes, 3 disks");
  // What a disk line counts as written is the disk as it is carried.
  Parsed p = Parse(ReadBytes(b.out));
  ASSERT_TRUE(p.ok);
  EXPECT_NE(lines[0].find(" " + std::to_string(p.files[0].size()) + " bytes written"), std::string::npos)
      << lines[0];
}

TEST(PackOutput, QuietSaysErrorsOnlyAndVerboseNamesEachFile) {
  PackBox b;
  WriteBytes(b.box / "big/BIG.BIN", Noise(1600000));
  // Warned of without --quiet: a disk over a diskette where the menu offers them.
  const std::vector<std::string> warned = {"--menu-label", "create", "--disk", b.box / "big"};
  std::vector<std::string> args = warned;
  RunResult normal = b.Pack(args);
  ASSERT_EQ(normal.code, 0) << normal.err;
  EXPECT_NE(normal.err.find("warning: disk 1 (DISK1.EXE) takes "), std::string::npos) << normal.err;
  args.push_back("--quiet");
  RunResult quiet = b.Pack(args);
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.out + quiet.err, "");
  RunResult failed = b.Pack({"--quiet", "--disk", b.box / "missing"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("missing"), std::string::npos) << failed.err;

  RunResult verbose = b.Pack({"--verbose", "--disk", b.box / "d1", "--disk", b.box / "d2"});
  ASSERT_EQ(verbose.code, 0) << verbose.err;
  for (const char* line : {"disk 1 (DISK1.EXE): INSTALL\n", "disk 1 (DISK1.EXE): README.TXT\n",
                           "disk 2 (DISK2.EXE): DATA/\n", "disk 2 (DISK2.EXE): DATA/PART.DAT\n"})
    EXPECT_EQ(Count(verbose.err, line), 1u) << line << verbose.err;
  RunResult disk =
      Pack({"disk", b.box / "d2", "-o", b.box / "D2.EXE", "--sfx", BinPath("tessaly-sfx"), "--verbose"});
  ASSERT_EQ(disk.code, 0) << disk.err;
  EXPECT_NE(disk.err.find(b.box / "D2.EXE" + ": DATA/PART.DAT\n"), std::string::npos) << disk.err;
  RunResult both = b.Pack({"--quiet", "--verbose", "--disk", b.box / "d1"});
  EXPECT_EQ(both.code, 2);
  EXPECT_NE(both.err.find("--quiet and --verbose exclude each other"), std::string::npos) << both.err;
}

TEST(PackOutput, TheDisketteWarningIsSaidOnceForEveryDiskItConcerns) {
  PackBox b;
  const std::string large = "#!/bin/sh\n#" + std::string(1474560, 'x') + "\n";
  for (const char* name : {"one.exe", "two.exe", "three.exe"}) WriteBytes(b.box / name, large, 0755);
  WriteBytes(b.box / "small.exe", "#!/bin/sh\n", 0755);
  const std::vector<std::string> disks = {"--disk", b.box / "one.exe", "--disk", b.box / "small.exe",
                                          "--disk", b.box / "two.exe", "--disk", b.box / "three.exe"};
  std::vector<std::string> create = disks;
  create.insert(create.end(), {"--menu-label", "create"});
  RunResult r = b.Pack(create);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Count(r.err, "warning:"), 1u) << r.err;
  EXPECT_NE(r.err.find("warning: disks 1 (ONE.EXE, 1474572 bytes), 3 (TWO.EXE, 1474572 bytes), 4 (THREE.EXE, "
                       "1474572 bytes) take more than the 1.44 MB (1474560 bytes) of a diskette each"),
            std::string::npos)
      << r.err;
  RunResult copy = b.Pack(disks);  // the menu offers a copy to the hard disk
  ASSERT_EQ(copy.code, 0) << copy.err;
  EXPECT_EQ(copy.err.find("warning"), std::string::npos) << copy.err;
}

double Seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A program started with a terminal of its own: its pid, the terminal's
// master side in *master.
pid_t StartOnPty(const std::vector<std::string>& args, int* master) {
  pid_t pid = forkpty(master, nullptr, nullptr, nullptr);
  if (pid == 0) ExecArgs(args);
  return pid;
}

// A build slow enough to be watched: one large text at the highest level
// on one thread.
std::vector<std::string> SlowBuild(const PackBox& b) {
  WriteBytes(b.box / "slow/TEXT.TXT", Words(1500000));
  return {BinPath("tessaly-pack"), "build",   "-o", b.out,       "--stub", b.stub,   "--sfx",
          BinPath("tessaly-sfx"),  "--level", "19", "--threads", "1",      "--disk", b.box / "slow"};
}

TEST(PackOutput, ATerminalGetsOneLineRedrawnAFewTimesASecond) {
  PackBox b;
  std::vector<std::string> args = SlowBuild(b);
  int master = -1;
  double start = Seconds();
  pid_t pid = StartOnPty(args, &master);
  ASSERT_GE(pid, 0);
  std::string seen;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) seen.append(buf, std::size_t(n));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  double elapsed = Seconds() - start;
  close(master);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  // Each redraw starts with a carriage return and shows what is read and
  // written so far; the line is then taken off for the disk's last line.
  std::size_t redraws = Count(seen, "\rdisk 1 (DISK1.EXE): ");
  EXPECT_GE(redraws, 1u) << seen;
  EXPECT_LE(double(redraws), 4 * elapsed + 2) << elapsed << " s: " << seen;
  EXPECT_NE(seen.find(" MB read, "), std::string::npos) << seen;
  EXPECT_TRUE(
      std::regex_search(seen, std::regex(R"(\r *\rdisk 1 \(DISK1\.EXE\): 1 entry, 1500\d+ bytes read)")))
      << seen;
  EXPECT_EQ(Count(WithoutWarnings(seen), "\n"), 2u) << seen;  // the disk's line and the program's
}

// Ctrl-C while the line is redrawn: the line stays as far as it got and
// the end is said on a line of its own, not glued to it.
TEST(PackOutput, ASignalEndsTheProgressLineBeforeItsOwn) {
  PackBox b;
  std::vector<std::string> args = SlowBuild(b);
  int master = -1;
  pid_t pid = StartOnPty(args, &master);
  ASSERT_GE(pid, 0);
  std::string seen;
  char buf[4096];
  bool signalled = false;
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
    if (n > 0) seen.append(buf, std::size_t(n));
    if (!signalled && seen.find(" MB read, ") != std::string::npos &&
        seen.rfind(" written") > seen.rfind('\r')) {
      kill(pid, SIGINT);
      signalled = true;
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(master);
  ASSERT_TRUE(signalled) << seen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << seen;
  EXPECT_TRUE(std::regex_search(
      seen, std::regex(R"( MB written\r?\n[^\n]*build: ended by SIGINT; nothing was written)")))
      << seen;
}

TEST(PackOutput, ExtractNamesEachFileOnlyWhenVerbose) {
  PackBox b;
  ASSERT_EQ(b.Pack({"--disk", b.box / "d1", "--disk", b.box / "d2,subdir=TWO"}).code, 0);
  RunResult quiet = Pack({"extract", b.out, b.box / "x"});
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.out + quiet.err, "");
  EXPECT_EQ(ReadBytes(b.box / "x/TWO/DATA/PART.DAT"), std::string(5000, 'd'));
  RunResult verbose = Pack({"extract", "--verbose", b.out, b.box / "y"});
  ASSERT_EQ(verbose.code, 0) << verbose.err;
  for (const char* line : {"README.TXT\n", "INSTALL\n", "DATA/PART.DAT\n"})
    EXPECT_EQ(Count(verbose.out, line), 1u) << line << verbose.out;
}

// A disk whose writing fails gets no line of a packed one: its counts
// would tell of an archive that was not kept.
TEST(PackOutput, ADiskThatFailsGetsNoLineOfAPackedOne) {
  PackBox b;
  const std::string small = b.box / "small";
  mkdir(small.c_str(), 0700);
  // More than the 1 MiB the output's directory takes, compressed; and a
  // stream long enough to be cut into frames, which several threads write.
  std::string noise(24 << 20, '\0');
  uint64_t x = 88172645463325252u;
  for (char& c : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = char(x);
  }
  WriteBytes(b.box / "framed/NOISE.BIN", noise);
  noise.resize(3 << 20);
  WriteBytes(b.box / "big/NOISE.BIN", noise);
  const std::string pack = BinPath("tessaly-pack"), sfx = BinPath("tessaly-sfx");
  const std::vector<std::string> runs[] = {
      {pack, "disk", b.box / "big", "-o", small + "/D.EXE", "--sfx", sfx},
      {pack, "build", "-o", small + "/PKG.EXE", "--stub", b.stub, "--sfx", sfx, "--disk", b.box / "big"},
      {pack, "disk", b.box / "framed", "-o", small + "/D.EXE", "--sfx", sfx, "--threads", "4"},
      {pack, "build", "-o", small + "/PKG.EXE", "--stub", b.stub, "--sfx", sfx, "--disk", b.box / "framed",
       "--threads", "4"}};
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args[1] + " " + args.back());
    RunResult r = RunTool(args, {kSmallTmpfs + small});
    if (r.code == 77) GTEST_SKIP() << "no tmpfs can be mounted in a mount namespace here";
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(" bytes written, "), std::string::npos) << r.err;
    EXPECT_FALSE(PathExists(small + "/D.EXE") || PathExists(small + "/PKG.EXE"));
  }
}

}  // namespace
