// System trees as they are: absolute links taken inside their own tree
// (--links-in-tree), what --dereference-outside reads from this machine
// named, disks that would unpack over each other refused, the data file's
// limit found while it fills, FIFOs refused without waiting, and trees
// deeper than any call stack.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/tools/pack_box.h"
#include "tests/tools/tool_run.h"

namespace {

RunResult Tool(const std::vector<std::string>& args) {
  std::vector<std::string> all = {BinPath("tessaly-pack")};
  all.insert(all.end(), args.begin(), args.end());
  return RunTool(all);
}

// The packer under a time limit: a command that waits on a FIFO ends with
// timeout's 124 instead of holding the test.
RunResult Bounded(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"/usr/bin/timeout", "20", BinPath("tessaly-pack")};
  all.insert(all.end(), args.begin(), args.end());
  return RunTool(all);
}

std::string Link(const std::string& path) {
  char got[4096] = {};
  ssize_t n = readlink(path.c_str(), got, sizeof got - 1);
  return n < 0 ? "(no link)" : std::string(got, std::size_t(n));
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A system tree: absolute links into itself, to a file, to a directory,
// through another absolute link, to the top; a relative link beside them.
const std::vector<std::string> kSystemTree = {
    "etc/java/java.security",
    "etc/hostname",
    "usr/lib/jvm/conf/java.security=/etc/java/java.security",
    "usr/bin/jvm=/usr/lib/jvm",
    "usr/bin/sec=/usr/bin/jvm/conf/java.security",
    "usr/bin/name=//etc/./hostname",
    "usr/share/top=/",
    "usr/sbin/rel=../bin/sec",
};

// Where each link of the system tree arrives, and what reading it gives.
const struct {
  const char* path;
  const char* stored;
  const char* reads;
} kArrived[] = {
    {"usr/lib/jvm/conf/java.security", "../../../../etc/java/java.security", "etc/java/java.security"},
    {"usr/bin/jvm", "../lib/jvm", nullptr},
    {"usr/bin/sec", "jvm/conf/java.security", "etc/java/java.security"},
    {"usr/bin/name", "../../etc/hostname", "etc/hostname"},
    {"usr/share/top", "../..", nullptr},
    {"usr/sbin/rel", "../bin/sec", "etc/java/java.security"},
};

// Taken inside its tree, each absolute link is stored as the relative
// link that leads to the same place, and reads the tree's own file, not
// this machine's (/etc/hostname); both commands alike.
TEST(PackLinksInTree, AbsoluteLinksArriveRelativeAndReadTheTreesOwnFiles) {
  PackBox b;
  Lay(b.box / "sys", kSystemTree);
  RunResult refused = b.Pack({"--disk", b.box / "sys,subdir=SYS"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(Has(refused.err, "build: 5 faults; nothing was written")) << refused.err;

  RunResult built = b.Pack({"--disk", b.box / "sys,subdir=SYS", "--links-in-tree"});
  ASSERT_EQ(built.code, 0) << built.err;
  ASSERT_EQ(Tool({"verify", b.out}).code, 0);
  RunResult unpacked = Tool({"extract", b.out, b.box / "x"});
  ASSERT_EQ(unpacked.code, 0) << unpacked.err;
  RunResult disk = Tool({"disk", b.box / "sys", "-o", b.box / "D.EXE", "--sfx", BinPath("tessaly-sfx"),
                         "--links-in-tree", "--level", "1"});
  ASSERT_EQ(disk.code, 0) << disk.err;
  RunResult laid = RunTool({b.box / "D.EXE", "-d", "-o", b.box / "y"});
  ASSERT_EQ(laid.code, 0) << laid.err;
  for (const std::string& top : {b.box / "x/SYS", b.box / "y"}) {
    EXPECT_EQ(Tree(top), Tree(b.box / "sys"));
    for (const auto& a : kArrived) {
      SCOPED_TRACE(top + "/" + a.path);
      EXPECT_EQ(Link(top + "/" + a.path), a.stored);
      if (a.reads) {
        EXPECT_EQ(ReadBytes(top + "/" + a.path), a.reads);
      }
    }
    struct stat st;
    EXPECT_EQ(stat((top + "/usr/share/top/usr/bin/jvm/conf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

// A target the tree lacks (never there, or left out with --exclude), a
// link to itself and a climb that is refused for a relative link too are
// faults named with the rest of the tree's; nothing is written.
TEST(PackLinksInTree, WhatTheTreeLacksIsNamedWithTheOtherFaults) {
  PackBox b;
  std::vector<std::string> tree = kSystemTree;
  tree.insert(tree.end(), {"usr/bin/gone=/etc/missing", "opt/tool", "usr/bin/tool=/opt/tool",
                           "usr/bin/self=/usr/bin/self", "usr/bin/later=/usr/lib/../bin/sec",
                           "usr/bin/above=/../etc/hostname", "usr/bin/file=/etc/hostname/x", "pipe|"});
  Lay(b.box / "sys", tree);
  WriteBytes(b.out, "old program");
  RunResult r = b.Pack({"--disk", b.box / "sys", "--links-in-tree", "--exclude", "opt"});
  EXPECT_EQ(r.code, 1);
  const std::string at = b.box / "sys/usr/bin/";
  for (const std::string& fault : {
           "disk 1: " + at + "gone: symbolic link to /etc/missing: the tree holds nothing there (" +
               b.box.path +
               "/sys/etc/missing), taken inside the tree with --links-in-tree; add the target to the tree, "
               "or "
               "leave it out with --exclude",
           "disk 1: " + at + "tool: symbolic link to /opt/tool: the tree holds nothing there",
           "disk 1: " + at + "self: symbolic link to /usr/bin/self: it is one of a loop of symbolic links (" +
               at + "self -> /usr/bin/self, taken inside",
           "disk 1: " + at + "file: symbolic link to /etc/hostname/x: the tree holds nothing there",
           "disk 1: " + at +
               "later: symbolic link climbs with '..' after a name (/usr/lib/../bin/sec, taken inside the "
               "tree "
               "with --links-in-tree); write it without '..', or leave it out with --exclude",
           "disk 1: " + at + "above: symbolic link leads out of the tree (/../etc/hostname, taken inside",
           "disk 1: " + b.box.path + "/sys/pipe: not a regular file",
           std::string("build: 7 faults; nothing was written"),
       })
    EXPECT_TRUE(Has(r.err, fault)) << fault << "\n" << r.err;
  EXPECT_EQ(ReadBytes(b.out), "old program");
}

// L leading to the file cN through n - 1 absolute links in a row: L -> /c1 -> ... -> /cN.
std::vector<std::string> Chain(int n) {
  std::vector<std::string> tree = {"L=/c1"};
  for (int i = 1; i < n; ++i) tree.push_back("c" + std::to_string(i) + "=/c" + std::to_string(i + 1));
  tree.push_back("c" + std::to_string(n));
  return tree;
}

// A link taken inside that leads to a link which leads nowhere, or into a
// loop, is named for what it is: the tree does hold the name it leads to.
TEST(PackLinksInTree, LinksThatLeadNowhereOrInALoopAreNamedSo) {
  const struct {
    const char* name;
    std::vector<std::string> tree;
    std::string message;  // of the link L; ROOT/ stands for the tree
  } cases[] = {
      {"nothingThere",
       {"L=/missing"},
       "L: symbolic link to /missing: the tree holds nothing there (ROOT/missing)"},
      {"toADanglingLink",
       {"L=/l2", "l2=/missing"},
       "L: symbolic link to /l2: it leads to the symbolic link ROOT/l2, which leads nowhere inside the tree "
       "(/missing, taken inside the tree with --links-in-tree); add the target to the tree, or leave it out "
       "with --exclude"},
      {"throughADanglingLink",
       {"L=/d/x", "d=/gone"},
       "L: symbolic link to /d/x: it leads to the symbolic link ROOT/d, which leads nowhere inside the tree"},
      {"toARelativeDanglingLink",
       {"L=/sub/r", "sub/r=../none"},
       "L: symbolic link to /sub/r: it leads to the symbolic link ROOT/sub/r, which leads nowhere inside the "
       "tree (../none, taken inside"},
      {"belowALinksTarget",
       {"L=/to/sub", "to=/dir", "dir/"},
       "L: symbolic link to /to/sub: the tree holds nothing there (ROOT/dir/sub, reached through ROOT/to)"},
      {"aLoop",
       {"L=/l2", "l2=/L"},
       "L: symbolic link to /l2: it is one of a loop of symbolic links (ROOT/L -> /l2, ROOT/l2 -> /L, taken "
       "inside the tree with --links-in-tree); make one of them lead to a file or directory of the tree, or "
       "leave it out with --exclude"},
      {"intoALoop",
       {"L=/a", "a=/b", "b=/a"},
       "L: symbolic link to /a: it leads into a loop of symbolic links (ROOT/a -> /b, ROOT/b -> /a, taken"},
      {"fortyOneLinksOnTheWay", Chain(42),
       "L: symbolic link to /c1: more than 40 symbolic links on its way (taken inside the tree with "
       "--links-in-tree); make it lead to its target directly, or leave it out with --exclude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackBox b;
    const std::string root = b.box / "t";
    Lay(root, c.tree);
    RunResult r = b.Pack({"--disk", root, "--links-in-tree"});
    EXPECT_EQ(r.code, 1) << r.err;
    std::string want = "disk 1: " + root + "/" + c.message;
    for (std::size_t at; (at = want.find("ROOT/")) != std::string::npos;) want.replace(at, 4, root);
    EXPECT_TRUE(Has(r.err, want)) << want << "\n" << r.err;
    EXPECT_FALSE(PathExists(b.out));
  }
}

// --dereference-outside names every file and directory it read from this
// machine, then counts them; --links-in-tree beside it keeps the absolute
// links inside, so only the links that climb out are read from outside.
TEST(PackLinksInTree, DereferenceOutsideNamesWhatItReadFromThisMachine) {
  PackBox b;
  Lay(b.box / "outdir", {"A.TXT", "B.TXT"});
  WriteBytes(b.box / "out.txt", "outside");
  Lay(b.box / "t", {"etc/conf", "abs=/etc/conf", "file=../out.txt", "dir=../outdir"});
  RunResult r = b.Pack({"--disk", b.box / "t", "--dereference-outside", "--links-in-tree"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string t = "disk 1: " + b.box.path + "/t: ";
  for (const std::string& line :
       {t + "file: stored from outside the tree: " + b.box.path + "/out.txt",
        t + "dir: stored from outside the tree: " + b.box.path + "/outdir",
        t + "dir/A.TXT: stored from outside the tree: " + b.box.path + "/outdir/A.TXT",
        t + "dir/B.TXT: stored from outside the tree: " + b.box.path + "/outdir/B.TXT",
        t + "4 files and directories read from outside the tree (--dereference-outside): this machine's, "
            "not the tree's"})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  EXPECT_FALSE(Has(r.err, "abs: stored")) << r.err;
  ASSERT_EQ(Tool({"extract", b.out, b.box / "x"}).code, 0);
  EXPECT_EQ(Link(b.box / "x/abs"), "etc/conf");
  EXPECT_EQ(ReadBytes(b.box / "x/file"), "outside");
}

// A kernel's file says nothing true of its size: stored in a link's place
// it would arrive empty, so it is refused.
TEST(PackLinksInTree, AKernelFileIsNotStoredInALinksPlace) {
  PackBox b;
  Lay(b.box / "t", {"OK.TXT", "status=/proc/self/status"});
  RunResult r = b.Pack({"--disk", b.box / "t", "--dereference-outside"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, b.box.path + "/t/status: symbolic link to /proc/self/status: ")) << r.err;
  EXPECT_TRUE(Has(r.err,
                  "holds other than the 0 bytes its size says (a file the kernel makes, as in /proc or "
                  "/sys); it cannot be stored in its place"))
      << r.err;
}

struct OverlapCase {
  const char* name;
  std::vector<std::string> disk1, disk2;
  std::string sub1, sub2;
  std::string fault;  // "" when they unpack side by side
};

// Two disks unpack into one directory when their subdirs are equal but for
// case, as DOS takes them; there they may share directories, but not a
// path (equal but for case either) nor a file where the other has a
// directory. Ready disk archives are read as they unpack.
TEST(PackOverlap, DisksThatUnpackOverEachOtherAreNamed) {
  const OverlapCase cases[] = {
      {"the same file",
       {"lib/config", "A"},
       {"lib/config", "B"},
       "APP",
       "APP",
       "both unpack into APP and both hold lib/config; one would replace the other: leave it out of one with "
       "--exclude, or give each disk its own subdir="},
      {"subdirs in other case", {"lib/config"}, {"lib/config"}, "APP", "app", "both hold lib/config"},
      {"paths in other case", {"lib/config"}, {"LIB/Config"}, "APP", "APP", "both hold LIB/Config"},
      {"the destination itself",
       {"README"},
       {"readme"},
       "",
       "",
       "both unpack into the destination itself and both hold readme"},
      {"a file where a directory is",
       {"lib"},
       {"lib/x"},
       "APP",
       "APP",
       "both unpack into APP and disk 1 holds lib as a file where the other has a directory"},
      {"a link where a directory is",
       {"lib/", "lib/x"},
       {"lib=other", "other/"},
       "APP",
       "APP",
       "disk 2 holds lib as a file where the other has a directory"},
      {"directories shared", {"lib/a", "doc/"}, {"LIB/b", "doc/"}, "APP", "APP", ""},
      {"each its own subdir", {"lib/config"}, {"lib/config"}, "ONE", "TWO", ""},
      // A subdir is a directory of the destination itself.
      {"a file where a subdir is",
       {"APP"},
       {"x"},
       "",
       "app",
       "both lay down one place in the destination: disk 1 holds APP as a file where the other has a "
       "directory"},
      {"a path through a subdir",
       {"app/x"},
       {"X"},
       "",
       "APP",
       "both lay down one place in the destination: both hold APP/X"},
      {"a directory where a subdir is", {"APP/y"}, {"x"}, "", "APP", ""},
  };
  for (const OverlapCase& c : cases) {
    for (bool ready : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (ready ? ", disk 2 a ready archive" : ""));
      PackBox b;
      Lay(b.box / "t1", c.disk1);
      Lay(b.box / "t2", c.disk2);
      std::string second = b.box / "t2";
      if (ready) {
        second = b.box / "READY.EXE";
        ASSERT_EQ(Tool({"disk", b.box / "t2", "-o", second, "--sfx", BinPath("tessaly-sfx")}).code, 0);
      }
      WriteBytes(b.out, "old program");
      RunResult r =
          b.Pack({"--disk", b.box / ("t1,subdir=" + c.sub1), "--disk", second + ",subdir=" + c.sub2});
      if (c.fault.empty()) {
        ASSERT_EQ(r.code, 0) << r.err;
        continue;
      }
      EXPECT_EQ(r.code, 1);
      EXPECT_TRUE(Has(r.err, "build: disks 1 (" + b.box.path + "/t1) and 2 (" + second + ")")) << r.err;
      EXPECT_TRUE(Has(r.err, c.fault)) << r.err;
      EXPECT_TRUE(Has(r.err, "build: 1 fault; nothing was written")) << r.err;
      EXPECT_EQ(ReadBytes(b.out), "old program");
    }
  }
}

// The overlaps are faults among the trees' own: all named in one run.
TEST(PackOverlap, NamedWithTheTreesFaults) {
  PackBox b;
  Lay(b.box / "t1", {"lib/config", "bin/tool=/usr/bin/tool"});
  Lay(b.box / "t2", {"lib/config", "pipe|"});
  RunResult r = b.Pack({"--disk", b.box / "t1,subdir=APP", "--disk", b.box / "t2,subdir=APP"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "symbolic link to an absolute path (/usr/bin/tool)")) << r.err;
  EXPECT_TRUE(Has(r.err, "/t2/pipe: not a regular file")) << r.err;
  EXPECT_TRUE(Has(r.err, "both hold lib/config")) << r.err;
  EXPECT_TRUE(Has(r.err, "build: 3 faults; nothing was written")) << r.err;
}

// The data file holds 4 GiB in all, whatever the number of disks: a ready
// disk (sparse) leaves 3 MiB, and the directory behind it does not
// compress into them. The build stops while compressing it, long before
// the tree is read whole, names it with the sizes and what to do, and
// writes nothing.
TEST(PackDataFileLimit, TheBuildStopsWhenTheCompressedDisksPassIt) {
  PackBox b;
  const uint64_t fixed = kSignatureSize + kHeaderSize + 2 * kRecordSize + kTrailerSize;
  const uint64_t ready = UINT32_MAX - fixed - (3 << 20);
  const std::string big = b.box / "READY.EXE";
  WriteBytes(big, "", 0755);
  ASSERT_EQ(truncate(big.c_str(), off_t(ready)), 0);
  std::string noise(48 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = char(x);
  }
  WriteBytes(b.box / "t/NOISE.BIN", noise);
  WriteBytes(b.out, "old program");
  RunResult r = b.Pack({"--disk", big, "--disk", b.box / "t", "--threads", "1"});
  EXPECT_EQ(r.code, 1);
  const std::string want = "build: disk 2 (" + b.box.path +
                           "/t): compressed, it passes what the data file has left for it (3145728 bytes): ";
  ASSERT_TRUE(Has(r.err, want)) << r.err;
  EXPECT_TRUE(
      Has(r.err, "the header, the records and the disks before it take " +
                     std::to_string(UINT32_MAX - (3 << 20)) +
                     " bytes, and a data file holds at most 4294967295 bytes (4 GiB) in all, however "
                     "many disks carry it: pack at a higher --level, leave files out with --exclude, or "
                     "make two packages"))
      << r.err;
  // "... N bytes written with M bytes of its tree read": stopped early.
  std::size_t with = r.err.find(" bytes written with ", r.err.find(want));
  ASSERT_NE(with, std::string::npos) << r.err;
  uint64_t read = std::strtoull(r.err.c_str() + with + std::strlen(" bytes written with "), nullptr, 10);
  EXPECT_GT(read, 3u << 20);
  EXPECT_LT(read, noise.size()) << r.err;
  EXPECT_EQ(ReadBytes(b.out), "old program");

  // The ready disks alone are counted before anything is read.
  ASSERT_EQ(truncate(big.c_str(), off_t(UINT32_MAX)), 0);
  RunResult early = b.Pack({"--disk", big, "--disk", b.box / "t"});
  EXPECT_EQ(early.code, 1);
  EXPECT_TRUE(Has(early.err,
                  "a data file holds at most 4294967295 bytes (4 GiB) in all, however many disks "
                  "carry it"))
      << early.err;
}

// A FIFO named as the package, a disk, the terms file or an image is
// refused at once by every command; nothing waits for a writer.
TEST(PackFifo, RefusedWithoutWaiting) {
  PackBox b;
  const std::string fifo = b.box / "FIFO.EXE";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0755), 0);
  ASSERT_EQ(b.Pack({"--disk", b.box / "d1"}).code, 0);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"list", fifo}, fifo + ": cannot open: not a regular file"},
      {{"list", "--files", fifo}, fifo + ": cannot open: not a regular file"},
      {{"verify", fifo}, fifo + ": cannot open: not a regular file"},
      {{"extract", fifo, b.box / "x"}, fifo + ": cannot open: not a regular file"},
      {{"build", "-o", b.box / "P.EXE", "--stub", b.stub, "--sfx", BinPath("tessaly-sfx"), "--disk", fifo},
       "disk 1: " + fifo + ": neither a directory nor an executable disk archive"},
      {{"build", "-o", b.box / "P.EXE", "--stub", b.stub, "--sfx", BinPath("tessaly-sfx"), "--disk",
        b.box / "d1", "--terms", fifo},
       fifo + ": not a regular file"},
      {{"build", "-o", b.box / "P.EXE", "--stub", fifo, "--sfx", BinPath("tessaly-sfx"), "--disk",
        b.box / "d1"},
       "--stub " + fifo + ": not a regular file"},
      {{"build", "-o", b.box / "P.EXE", "--stub", b.stub, "--sfx", fifo, "--disk", b.box / "d1"},
       "--sfx " + fifo + ": not a regular file"},
      {{"disk", b.box / "d1", "-o", b.box / "D.EXE", "--sfx", fifo},
       "--sfx " + fifo + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.message);
    RunResult r = Bounded(c.args);
    EXPECT_NE(r.code, 124) << "waited on the FIFO";
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
  }
  EXPECT_FALSE(PathExists(b.box / "P.EXE"));
}

// A tree of `depth` directories "a" below root, a file F at the bottom:
// made and removed one level at a time, its paths being longer than the
// host takes.
void MakeDeep(const std::string& root, int depth) {
  mkdir(root.c_str(), 0755);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    mkdirat(fd, "a", 0755);
    int next = openat(fd, "a", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  int f = openat(fd, "F", O_WRONLY | O_CREAT, 0644);
  if (f >= 0 && write(f, "deep", 4) == 4) close(f);
  close(fd);
}

void RemoveDeep(const std::string& root, int depth) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    int next = openat(fd, "a", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  unlinkat(fd, "F", 0);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    int up = openat(fd, "..", O_RDONLY | O_DIRECTORY);
    close(fd);
    unlinkat(up, "a", AT_REMOVEDIR);
    fd = up;
  }
  close(fd);
}

// 1,800 levels (paths of 3,601 bytes) pack, verify and unpack whole (the
// disk archive by itself and the package's extract); at
// 10,000 the first path longer than an archive holds is refused by name
// with what to do. Neither command crashes.
TEST(PackDeepTree, WalkedWithoutACallStack) {
  PackBox b;
  const std::string deep = b.box / "deep";
  MakeDeep(deep, 1800);
  RunResult disk =
      Tool({"disk", deep, "-o", b.box / "D.EXE", "--sfx", BinPath("tessaly-sfx"), "--level", "1"});
  ASSERT_EQ(disk.code, 0) << disk.err.substr(0, 400);
  RunResult verified = Tool({"verify", b.box / "D.EXE"});
  EXPECT_EQ(verified.code, 0) << verified.err.substr(0, 400);
  EXPECT_TRUE(Has(verified.out, "a disk archive of 1801 entries")) << verified.out;
  RunResult unpackedItself = RunTool({b.box / "D.EXE", "-d", b.box / "s"});
  ASSERT_EQ(unpackedItself.code, 0) << unpackedItself.err.substr(0, 400);
  std::string bottomItself = b.box / "s";
  for (int i = 0; i < 1800; ++i) bottomItself += "/a";
  EXPECT_EQ(ReadBytes(bottomItself + "/F"), "deep");
  RunResult built = b.Pack({"--disk", deep + ",subdir=DEEP"});
  ASSERT_EQ(built.code, 0) << built.err.substr(0, 400);
  RunResult unpacked = Tool({"extract", b.out, b.box / "x"});
  ASSERT_EQ(unpacked.code, 0) << unpacked.err.substr(0, 400);
  std::string bottom = b.box / "x/DEEP";
  for (int i = 0; i < 1800; ++i) bottom += "/a";
  EXPECT_EQ(ReadBytes(bottom + "/F"), "deep");
  RemoveDeep(deep, 1800);

  MakeDeep(deep, 10000);
  std::string first = deep;
  for (int i = 0; i < 2048; ++i) first += "/a";  // 4,095 bytes in the tree, 4,096 as a directory
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{BinPath("tessaly-pack"), "disk", deep, "-o", b.box / "D2.EXE", "--sfx",
                                 BinPath("tessaly-sfx")},
        std::vector<std::string>{BinPath("tessaly-pack"), "build", "-o", b.box / "P2.EXE", "--stub", b.stub,
                                 "--sfx", BinPath("tessaly-sfx"), "--disk", deep}}) {
    SCOPED_TRACE(args[1]);
    RunResult r = RunTool(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Has(r.err, first + ": its path in the tree takes 4096 bytes in an archive, which holds paths "
                                   "of at most 4095 bytes: move it higher in the tree, or leave it out with "
                                   "--exclude"))
        << r.err.substr(0, 300) << "..." << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
    EXPECT_TRUE(Has(r.err, ": 1 fault; nothing was written")) << r.err.substr(r.err.size() - 200);
  }
  EXPECT_FALSE(PathExists(b.box / "D2.EXE"));
  EXPECT_FALSE(PathExists(b.box / "P2.EXE"));
  RemoveDeep(deep, 10000);
}

// A tree made like fontconfig-config as Debian ships it, for a machine
// that cannot fetch it: configuration links into the tree's own share.
void MakeFontconfigLike(const std::string& root) {
  std::vector<std::string> items = {"usr/share/doc/fontconfig-config/copyright",
                                    "usr/share/xml/fontconfig/fonts.dtd", "etc/fonts/fonts.conf"};
  for (const char* conf :
       {"10-yes-antialias.conf", "45-latin.conf", "49-sansserif.conf", "90-synthetic.conf"}) {
    items.push_back(std::string("usr/share/fontconfig/conf.avail/") + conf);
    items.push_back(std::string("etc/fonts/conf.d/") + conf + "=/usr/share/fontconfig/conf.avail/" + conf);
  }
  items.push_back("etc/fonts/conf.d/README=../../../usr/share/doc/fontconfig-config/copyright");
  Lay(root, items);
}

// The publisher's guide's system tree: a small Debian package that
// carries absolute links, fetched with apt-get where the machine can (else
// made like it), unpacked with dpkg-deb -x, packed with --links-in-tree,
// verified and extracted: the same tree, every file's bytes and mode, but
// for the absolute links, now relative and leading to the same files.
TEST(PackSystemTree, ADebianPackageArrivesAsItIsButForItsLinks) {
  PackBox b;
  const std::string tree = b.box / "fontconfig";
  RunResult fetched = RunTool(
      {"/usr/bin/timeout", "120", "/usr/bin/apt-get", "download", "-q", "fontconfig-config"}, {}, b.box.path);
  std::string deb;
  for (const std::string& name : Tree(b.box.path))
    if (name.rfind("fontconfig-config_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".deb")
      deb = b.box / name;
  if (fetched.code == 0 && !deb.empty() && access("/usr/bin/dpkg-deb", X_OK) == 0) {
    RunResult unpacked = RunTool({"/usr/bin/dpkg-deb", "-x", deb, tree});
    ASSERT_EQ(unpacked.code, 0) << unpacked.err;
  } else {
    std::cout << "apt-get download fontconfig-config: not here (" << fetched.err.substr(0, 200)
              << "); a tree made like it\n";
    MakeFontconfigLike(tree);
  }
  const std::vector<std::string> paths = Tree(tree);
  std::size_t absolute = 0;
  for (const std::string& p : paths)
    if (p.back() == '@' && Link(tree + "/" + p.substr(0, p.size() - 1))[0] == '/') ++absolute;
  ASSERT_GT(absolute, 0u) << "no absolute link in the tree";

  RunResult built = b.Pack({"--links-in-tree", "--disk", tree + ",subdir=FONTS"});
  ASSERT_EQ(built.code, 0) << built.err;
  RunResult verified = Tool({"verify", b.out});
  ASSERT_EQ(verified.code, 0) << verified.err;
  EXPECT_TRUE(Has(verified.out, "sound: 1 disk, every byte as recorded")) << verified.out;
  RunResult extracted = Tool({"extract", b.out, b.box / "unpacked"});
  ASSERT_EQ(extracted.code, 0) << extracted.err;

  const std::string out = b.box / "unpacked/FONTS";
  EXPECT_EQ(Tree(out), paths);
  std::size_t relinked = 0;
  for (std::string p : paths) {
    SCOPED_TRACE(p);
    const bool link = p.back() == '@';
    if (link || p.back() == '/') p.pop_back();
    struct stat was, now;
    ASSERT_EQ(lstat((tree + "/" + p).c_str(), &was), 0);
    ASSERT_EQ(lstat((out + "/" + p).c_str(), &now), 0);
    if (!link) {
      EXPECT_EQ(was.st_mode & 0777, now.st_mode & 0777);
      if (S_ISREG(was.st_mode)) {
        EXPECT_EQ(ReadBytes(out + "/" + p), ReadBytes(tree + "/" + p));
      }
      continue;
    }
    const std::string target = Link(tree + "/" + p), stored = Link(out + "/" + p);
    if (target[0] != '/') {
      EXPECT_EQ(stored, target);
      continue;
    }
    ++relinked;
    EXPECT_NE(stored[0], '/') << stored;
    // It leads to the place the absolute link named in the tree, now
    // inside the unpacked tree, whose links are all relative.
    struct stat through, named;
    ASSERT_EQ(stat((out + "/" + p).c_str(), &through), 0);
    ASSERT_EQ(stat((out + target).c_str(), &named), 0);
    EXPECT_EQ(through.st_ino, named.st_ino);
  }
  EXPECT_EQ(relinked, absolute);
}

// A packer copied without its images says which is missing and where it
// looked, and points to --images; --images names its own directory. An
// image not given is named as the default or as taken from --images.
TEST(PackImages, ImagesNotGivenAreNamedByWhereTheyCameFrom) {
  PackBox b;
  const std::string alone = b.box / "alone/tessaly-pack";
  WriteBytes(alone, ReadBytes(BinPath("tessaly-pack")), 0755);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{alone, "build", "-o", b.out, "--disk", b.box / "d1"},
       "--stub not given, and its default tessaly is missing (" + b.box.path +
           "/alone/tessaly; the packer takes its images from ../lib/tessaly beside its own directory where "
           "it "
           "is installed, else from beside itself): give --images DIR, such as the bin folder of a build, or "
           "--stub PATH"},
      {{alone, "build", "-o", b.out, "--stub", b.stub, "--disk", b.box / "d1"},
       "--sfx not given, and its default tessaly-sfx is missing (" + b.box.path + "/alone/tessaly-sfx;"},
      {{alone, "disk", b.box / "d1", "-o", b.box / "D.EXE"}, "--sfx not given, and its default tessaly-sfx"},
      {{alone, "build", "-o", b.out, "--images", b.box / "alone", "--disk", b.box / "d1"},
       "--images " + b.box.path + "/alone: no tessaly in it (" + b.box.path +
           "/alone/tessaly); give the directory of a build's programs, or --stub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    RunResult r = RunTool(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
  }
  EXPECT_FALSE(PathExists(b.out));
  EXPECT_FALSE(PathExists(b.box / "D.EXE"));

  // An image that is there but wrong is named by where it came from.
  WriteBytes(b.box / "alone/tessaly", ReadBytes(BinPath("tessaly-sfx")), 0755);
  const std::string wrong = b.box.path +
                            "/alone/tessaly: the disk-archive program (tessaly-sfx " TESSALY_VERSION
                            "); --stub takes the distribution program (tessaly)";
  RunResult byDefault = RunTool({alone, "build", "-o", b.out, "--disk", b.box / "d1"});
  EXPECT_EQ(byDefault.code, 1);
  EXPECT_TRUE(Has(byDefault.err, "--stub (default) " + wrong)) << byDefault.err;
  RunResult fromImages = RunTool(
      {BinPath("tessaly-pack"), "build", "-o", b.out, "--images", b.box / "alone", "--disk", b.box / "d1"});
  EXPECT_EQ(fromImages.code, 1);
  EXPECT_TRUE(Has(fromImages.err, "--stub (from --images) " + wrong)) << fromImages.err;
}

}  // namespace
