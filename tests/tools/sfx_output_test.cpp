// What a disk archive prints: on a terminal one progress line, ended
// before any message; elsewhere nothing per entry unless verbose.
#include <errno.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <regex>

#include "tests/tools/tool_run.h"

namespace {

double Seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// `files` files of 1,000 bytes in directories of a hundred.
std::vector<ArcEntry> ManyFiles(int files) {
  std::vector<ArcEntry> entries;
  for (int i = 0; i < files; ++i) {
    if (i % 100 == 0) entries.push_back({"D" + std::to_string(i / 100) + "/", 'd', ""});
    entries.push_back({"D" + std::to_string(i / 100) + "/F" + std::to_string(i) + ".TXT", 'f',
                       std::string(1000, char('a' + i % 26))});
  }
  return entries;
}

// A disk archive run with a terminal of its own (stdout and stderr both);
// `stop` sends SIGINT once a redrawn line stands on it. What the terminal
// got, and the exit status.
struct PtyRun {
  std::string seen;
  int status = 0;
  double seconds = 0;
  bool signalled = false;
};
PtyRun RunOnPty(const std::vector<std::string>& args, bool stop) {
  PtyRun r;
  int master = -1;
  double start = Seconds();
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) ExecArgs(args);
  if (pid < 0) return r;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
    if (n > 0) r.seen.append(buf, std::size_t(n));
    if (stop && !r.signalled && r.seen.find(" of the archive") != std::string::npos) {
      kill(pid, SIGINT);
      r.signalled = true;
    }
  }
  waitpid(pid, &r.status, 0);
  r.seconds = Seconds() - start;
  close(master);
  return r;
}

const std::regex kRedrawn(R"(\r\d+ files?, \d+\.\d MB, \d+% of the archive *)");

TEST(SfxOutput, OffATerminalNothingIsSaidPerEntryUnlessVerbose) {
  ScratchDir box;
  WriteBytes(box / "DISK.EXE", MakeSfx(MakeArchive(ManyFiles(50))), 0755);
  RunResult plain = RunTool({box / "DISK.EXE", "-d", box / "a"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out + plain.err, "");
  EXPECT_EQ(ReadBytes(box / "a/D0/F49.TXT"), std::string(1000, 'x'));
  for (const char* verbose : {"-v", "--verbose"}) {
    RunResult named = RunTool({box / "DISK.EXE", verbose, "-d", box / verbose});
    ASSERT_EQ(named.code, 0) << named.err;
    EXPECT_EQ(Count(named.out, "\n"), 50u) << named.out;
    EXPECT_EQ(Count(named.out, "D0/F49.TXT\n"), 1u) << named.out;
    EXPECT_EQ(named.out.find('\r'), std::string::npos) << named.out;
  }
}

// On a terminal: one line redrawn at most ten times a second, carriage
// returns and printable text only, its last state the whole count, ended
// with one line break; -v names the entries there in its place.
TEST(SfxOutput, ATerminalGetsOneLineRedrawnAtMostTenTimesASecond) {
  ScratchDir box;
  WriteBytes(box / "DISK.EXE", MakeSfx(MakeArchive(ManyFiles(4000))), 0755);
  PtyRun r = RunOnPty({box / "DISK.EXE", "-d", box / "dest"}, false);
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.seen;
  EXPECT_EQ(ReadBytes(box / "dest/D39/F3999.TXT"), std::string(1000, 'a' + 3999 % 26));
  for (char c : r.seen) EXPECT_TRUE(c == '\r' || c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);
  // (The terminal turns the line break into a carriage return and one.)
  EXPECT_TRUE(
      std::regex_match(r.seen, std::regex(R"((\r\d+ files?, \d+\.\d MB, \d+% of the archive *)+\r?\n)")))
      << ::testing::PrintToString(r.seen);
  EXPECT_NE(r.seen.find("\r4000 files, 4.0 MB, 100% of the archive"), std::string::npos) << r.seen;
  std::size_t redraws = Count(r.seen, "\r") - Count(r.seen, "\r\n");
  EXPECT_LE(double(redraws), 10 * r.seconds + 2) << r.seconds << " s: " << r.seen;

  PtyRun named = RunOnPty({box / "DISK.EXE", "-v", "-d", box / "named"}, false);
  ASSERT_TRUE(WIFEXITED(named.status) && WEXITSTATUS(named.status) == 0) << named.seen;
  EXPECT_EQ(named.seen.find(" of the archive"), std::string::npos);
  EXPECT_EQ(Count(named.seen, "D39/F3999.TXT\r\n"), 1u);
}

// A stop signal while the line stands: the line ends, and the message
// starts on a line of its own.
TEST(SfxOutput, ASignalEndsTheLineBeforeItsMessage) {
  ScratchDir box;
  WriteBytes(box / "DISK.EXE", MakeSfx(MakeArchive(ManyFiles(40000))), 0755);
  PtyRun r = RunOnPty({box / "DISK.EXE", "-d", box / "dest"}, true);
  if (!r.signalled) GTEST_SKIP() << "the run ended before its first redraw";
  EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGINT) << r.seen;
  EXPECT_TRUE(std::regex_search(r.seen, std::regex(R"(of the archive *\r?\n[^\r\n]*stopped by signal 2)")))
      << ::testing::PrintToString(r.seen);
  EXPECT_FALSE(PathExists(box / "dest"));
}

// A damaged archive, its message on a line of its own however far the line
// had got.
TEST(SfxOutput, DamageIsSaidOnALineOfItsOwn) {
  std::string archive = MakeArchive(ManyFiles(40000));
  ScratchDir box;
  WriteBytes(box / "DISK.EXE", MakeSfx(archive.substr(0, archive.size() * 4 / 5)), 0755);
  PtyRun r = RunOnPty({box / "DISK.EXE", "-d", box / "dest"}, false);
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 3) << r.seen;
  std::size_t message = r.seen.find(box / "DISK.EXE: ");
  ASSERT_NE(message, std::string::npos) << r.seen;
  EXPECT_TRUE(message == 0 || r.seen[message - 1] == '\n') << ::testing::PrintToString(r.seen);
  EXPECT_EQ(r.seen.find(" of the archive", message), std::string::npos) << r.seen;
}

}  // namespace
