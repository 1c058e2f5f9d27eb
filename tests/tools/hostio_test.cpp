// The tools' host I/O on real files, pipes and /dev/full: whole writes,
// reads at an offset, copies, and files replaced atomically.
#include "platform/hostio.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "tests/tools/tool_run.h"

namespace {

int OpenRead(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

TEST(HostIo, ReadAtReadsExactlyOrTellsTheEnd) {
  ScratchDir box;
  WriteBytes(box / "f", "0123456789");
  int fd = OpenRead(box / "f");
  ASSERT_GE(fd, 0);
  const struct {
    uint64_t offset;
    std::size_t n;
    bool ok;
    const char* bytes;
  } cases[] = {
      {0, 10, true, "0123456789"}, {3, 4, true, "3456"},
      {10, 0, true, ""},           {8, 3, false, nullptr},  // ends first
      {20, 1, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.n));
    char buf[16] = {};
    errno = EINVAL;
    EXPECT_EQ(IoReadAt(fd, buf, c.n, c.offset), c.ok);
    if (c.ok)
      EXPECT_EQ(std::string(buf, c.n), c.bytes);
    else
      EXPECT_EQ(errno, 0);  // the end of the file, not a fault
  }
  close(fd);
  char buf[4];
  EXPECT_FALSE(IoReadAt(fd, buf, sizeof buf, 0));
  EXPECT_EQ(errno, EBADF);
}

TEST(HostIo, WriteAllGetsEveryByteThroughAPipe) {
  // A pipe takes far less than 4 MiB at a time: the write is cut into many.
  std::string data(4 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 4096);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, std::size_t(n));
  });
  EXPECT_TRUE(IoWriteAll(p[1], data.data(), data.size()));
  close(p[1]);
  reader.join();
  close(p[0]);
  EXPECT_TRUE(got == data);
}

TEST(HostIo, WriteFaultsKeepTheirErrno) {
  signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  EXPECT_FALSE(IoWriteAll(p[1], "x", 1));
  EXPECT_EQ(errno, EPIPE);
  close(p[1]);
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_FALSE(IoWriteAll(full, "x", 1));
  EXPECT_EQ(errno, ENOSPC);
  close(full);
}

TEST(HostIo, CopyRangeCopiesTheRangeAndNamesTheFaultySide) {
  ScratchDir box;
  std::string data(3 << 20, 'a');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 23);
  WriteBytes(box / "in", data);
  int in = OpenRead(box / "in");
  int out = open((box / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  ASSERT_EQ(write(out, "head", 4), 4);
  bool readFault = true;
  EXPECT_TRUE(IoCopyRange(in, 1000, (2 << 20) + 5, out, &readFault));
  close(out);
  EXPECT_TRUE(ReadBytes(box / "out") == "head" + data.substr(1000, (2 << 20) + 5));

  // The source ends before the range does.
  out = open((box / "out").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  EXPECT_FALSE(IoCopyRange(in, data.size() - 10, 20, out, &readFault));
  EXPECT_TRUE(readFault);
  EXPECT_EQ(errno, 0);
  close(out);

  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  EXPECT_FALSE(IoCopyRange(in, 0, 100, full, &readFault));
  EXPECT_FALSE(readFault);
  EXPECT_EQ(errno, ENOSPC);
  close(full);
  close(in);
}

TEST(HostIo, ReplacementIsAllOrNothing) {
  ScratchDir box;
  std::string target = box / "PKG.EXE";
  WriteBytes(target, "old", 0600);

  // Abandoned: the old file stays and no temporary file is left.
  IoReplacement r;
  std::string error;
  ASSERT_TRUE(IoReplaceBegin(target, &r, &error)) << error;
  ASSERT_TRUE(IoWriteAll(r.fd, "half", 4));
  IoReplaceAbort(&r);
  IoReplaceAbort(&r);  // twice is harmless
  EXPECT_EQ(ReadBytes(target), "old");
  EXPECT_EQ(Tree(box.path), std::vector<std::string>{"PKG.EXE"});

  // Committed: the new bytes with the mode asked for, under the final name.
  ASSERT_TRUE(IoReplaceBegin(target, &r, &error)) << error;
  ASSERT_TRUE(IoWriteAll(r.fd, "new program", 11));
  ASSERT_TRUE(IoReplaceCommit(&r, 0755, &error)) << error;
  EXPECT_EQ(ReadBytes(target), "new program");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(Tree(box.path), std::vector<std::string>{"PKG.EXE"});
}

TEST(HostIo, ReplacementFaultsNameTheirPlaceAndLeaveNothing) {
  ScratchDir box;
  IoReplacement r;
  std::string error;
  EXPECT_FALSE(IoReplaceBegin(box / "missing/OUT.EXE", &r, &error));
  EXPECT_NE(error.find("cannot create a file in " + box / "missing"), std::string::npos) << error;
  EXPECT_LT(r.fd, 0);

  // A directory where the file should go: the rename fails.
  mkdir((box / "OUT.EXE").c_str(), 0755);
  ASSERT_TRUE(IoReplaceBegin(box / "OUT.EXE", &r, &error)) << error;
  EXPECT_FALSE(IoReplaceCommit(&r, 0755, &error));
  EXPECT_NE(error.find(box / "OUT.EXE"), std::string::npos) << error;
  EXPECT_EQ(Tree(box.path), std::vector<std::string>{"OUT.EXE/"});

  // A bare file name goes to the current directory.
  ASSERT_TRUE(IoReplaceBegin("rel-out", &r, &error)) << error;
  EXPECT_EQ(r.temp.rfind("./", 0), 0u) << r.temp;
  IoReplaceAbort(&r);
}

TEST(HostIo, SelfDirIsWhereThisProgramLives) {
  char real[PATH_MAX];
  ASSERT_NE(realpath(TESSALY_BIN_DIR, real), nullptr);
  EXPECT_EQ(IoSelfDir(), real);
  EXPECT_TRUE(PathExists(IoSelfDir() + "/test_tools"));
}

}  // namespace
