// The packer's walk of directory sources, run as a real child process:
// every fault of the trees named in one run with what to do, names equal
// but for letter case packed with a warning (refused where the installer
// or the readme would be ambiguous), and --exclude.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/tools/pack_box.h"
#include "tests/tools/tool_run.h"

namespace {

// Puts the packer's path in front of args, so args begins with the subcommand.
RunResult Tool(const std::vector<std::string>& args) {
  std::vector<std::string> all = {BinPath("tessaly-pack")};
  all.insert(all.end(), args.begin(), args.end());
  return RunTool(all);
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". An empty part would match at every position.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One fault the packer has to name. Each entry also counts towards the total in the summary line,
// so a case must list every fault its trees hold.
struct Fault {
  int disk;  // the source it is in: 1 or 2
  const char* message;
};

struct FaultCase {
  const char* name;
  std::vector<std::string> disk1, disk2;  // disk 2: none when empty
  std::vector<Fault> faults;
};
// GoogleTest finds this overload by the argument's type and shows the case's name where it would
// otherwise print the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class PackTreeFaults : public ::testing::TestWithParam<FaultCase> {};

// Both commands name every fault, each with what to do, and write nothing.
TEST_P(PackTreeFaults, EveryFaultIsNamedAndNothingIsWritten) {
  const FaultCase& c = GetParam();
  PackBox b;
  Lay(b.box / "t1", c.disk1);
  std::vector<std::string> disks = {"--disk", b.box / "t1"};
  // An empty disk2 leaves the build with one --disk, and no second tree is made.
  if (!c.disk2.empty()) {
    Lay(b.box / "t2", c.disk2);
    disks.insert(disks.end(), {"--disk", b.box / "t2"});
  }
  // An output from before is put in place, so that a refused build can be shown to leave it alone.
  WriteBytes(b.out, "old program");
  // Taken after the trees and the old output are laid out, so the comparison at the end shows only
  // what the two commands add or remove.
  std::vector<std::string> before = Tree(b.box.path);

  RunResult built = b.Pack(disks);
  EXPECT_EQ(built.code, 1);
  for (const Fault& f : c.faults)
    EXPECT_NE(built.err.find("disk " + std::to_string(f.disk) + ": " + b.box.path + "/t" +
                             std::to_string(f.disk) + f.message),
              std::string::npos)
        << f.message << "\n"
        << built.err;
  // The number must be exact, so a fault reported twice or not listed in the case fails here. One
  // fault gives "build: 1 fault;", the six of severalAtOnce give "build: 6 faults;".
  EXPECT_NE(built.err.find("build: " + std::to_string(c.faults.size()) +
                           (c.faults.size() == 1 ? " fault" : " faults") + "; nothing was written"),
            std::string::npos)
      << built.err;

  // The disk command below gets only t1, so only the faults of disk 1 count. The comparison adds 0
  // or 1: inEveryDisk has three faults but first becomes 1.
  std::size_t first = 0;
  for (const Fault& f : c.faults) first += f.disk == 1;
  RunResult disk = Tool({"disk", b.box / "t1", "-o", b.out, "--sfx", BinPath("tessaly-sfx")});
  EXPECT_EQ(disk.code, 1);
  for (const Fault& f : c.faults) {
    if (f.disk != 1) continue;
    // Here the path is looked for without the "disk 1: " that the build puts before it, as this
    // command takes a single source.
    EXPECT_NE(disk.err.find(b.box.path + "/t1" + f.message), std::string::npos) << f.message << "\n"
                                                                                << disk.err;
  }
  EXPECT_NE(disk.err.find("disk: " + std::to_string(first)), std::string::npos) << disk.err;
  // Checked after both commands, so neither of them may have replaced the old output.
  EXPECT_EQ(ReadBytes(b.out), "old program");
  EXPECT_EQ(Tree(b.box.path), before);  // no temporary left behind
}

INSTANTIATE_TEST_SUITE_P(
    Trees, PackTreeFaults,
    ::testing::Values(
        FaultCase{"absoluteLink",
                  {"OK.TXT", "BIN/TOOL=/usr/bin/tool"},
                  {},
                  {{1,
                    "/BIN/TOOL: symbolic link to an absolute path (/usr/bin/tool); make it relative, take it "
                    "inside the tree with --links-in-tree, or "
                    "store the file it points to with --dereference-outside"}}},
        FaultCase{"severalAtOnce",
                  {"OK.TXT", "a/abs1=/etc/one", "a/b/abs2=/etc/two", "a/b/out=../../../x",
                   "a/later=x/../../y", "a/fifo|", "z/BAD\x01NAME", "z/ok"},
                  {},
                  {{1, "/a/abs1: symbolic link to an absolute path (/etc/one)"},
                   {1, "/a/b/abs2: symbolic link to an absolute path (/etc/two)"},
                   {1, "/a/b/out: symbolic link leads out of the tree (../../../x)"},
                   {1,
                    "/a/later: symbolic link climbs with '..' after a name (x/../../y); write it with every "
                    "'..' first, or store the file it points to with --dereference-outside"},
                   {1,
                    "/a/fifo: not a regular file, directory or symbolic link; remove it or leave it out "
                    "with --exclude"},
                   {1,
                    ": the name 'z/BAD\\x01NAME' holds a control character; rename it or leave it out with "
                    "--exclude"}}},
        FaultCase{"inEveryDisk",
                  {"OK.TXT", "LIB=/usr/lib"},
                  {"DATA/", "DATA/pipe|", "DATA/up=../../etc"},
                  {{1, "/LIB: symbolic link to an absolute path (/usr/lib)"},
                   {2, "/DATA/pipe: not a regular file"},
                   {2, "/DATA/up: symbolic link leads out of the tree (../../etc)"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The directories of a tree's top are walked side by side: the faults are
// named in the order of the tree all the same, the top's own between its
// directories', and links taken inside the tree find targets in any of them.
TEST(PackTreeOrder, FaultsAreNamedInTheTreesOrder) {
  PackBox b;
  Lay(b.box / "t", {"a/one|", "a/deep/er/two=/etc/two", "b=/etc/b", "c/three|", "d/ok", "e/four|", "f|"});
  RunResult r = Tool({"disk", b.box / "t", "-o", b.out, "--sfx", BinPath("tessaly-sfx")});
  EXPECT_EQ(r.code, 1);
  std::size_t last = 0;
  for (const char* name : {"/a/deep/er/two:", "/a/one:", "/b:", "/c/three:", "/e/four:", "/f:"}) {
    std::size_t at = r.err.find(b.box / "t" + name);
    ASSERT_NE(at, std::string::npos) << name << "\n" << r.err;
    EXPECT_GT(at, last) << name << "\n" << r.err;
    last = at;
  }
  EXPECT_NE(r.err.find("disk: 6 faults"), std::string::npos) << r.err;

  Lay(b.box / "u", {"a/lib/x.so", "b/bin/x=/a/lib/x.so", "c/etc/conf", "d/up=/c/etc/conf", "e/gone=/b/none"});
  r = Tool({"disk", b.box / "u", "-o", b.out, "--sfx", BinPath("tessaly-sfx"), "--links-in-tree"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(b.box / "u/e/gone: symbolic link to /b/none: the tree holds nothing there"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("disk: 1 fault;"), std::string::npos) << r.err;
  r = Tool({"disk", b.box / "u", "-o", b.out, "--sfx", BinPath("tessaly-sfx"), "--links-in-tree", "--exclude",
            "e"});
  EXPECT_EQ(r.code, 0) << r.err;
  RunResult u = RunTool({b.out, "-d", b.box / "dest"});
  ASSERT_EQ(u.code, 0) << u.err;
  EXPECT_EQ(ReadBytes(b.box / "dest/b/bin/x"), ReadBytes(b.box / "u/a/lib/x.so"));
  EXPECT_EQ(ReadBytes(b.box / "dest/d/up"), ReadBytes(b.box / "u/c/etc/conf"));
}

// The disk command writes the archive while it walks the tree. What it
// writes is the disk a build writes after its walk, whatever the number of
// threads; and a fault found once much of the tree is written, or only
// after every entry is (a link taken inside that leads nowhere), still
// names every fault and leaves nothing.
TEST(PackTreeStream, WrittenWhileWalkedAsAfterTheWalk) {
  PackBox b;
  // Forty directories at the top with a file of the top after each: more
  // stream than settles the window, spread over every part of the walk.
  std::string text;
  for (uint64_t i = 0; text.size() < (1u << 20); ++i)
    text += "word " + std::to_string(i * 7919 % 100003) + " ";
  for (int d = 0; d < 40; ++d) {
    const std::string dir = b.box / ("t/d" + std::to_string(d));
    for (int f = 0; f < 25; ++f)
      WriteBytes(dir + "/f" + std::to_string(f), text.substr(std::size_t(d * 25 + f) * 997, 17000 + 30 * f));
    WriteBytes(dir + ".txt", text.substr(std::size_t(d) * 101, 300));
  }
  std::string first;
  for (const char* threads : {"1", "15"}) {
    RunResult r = Tool({"disk", b.box / "t", "-o", b.box / "D.EXE", "--sfx", BinPath("tessaly-sfx"),
                        "--level", "1", "--threads", threads});
    ASSERT_EQ(r.code, 0) << r.err;
    if (first.empty()) first = ReadBytes(b.box / "D.EXE");
    EXPECT_TRUE(ReadBytes(b.box / "D.EXE") == first) << threads;
  }
  RunResult built = b.Pack({"--disk", b.box / "t"});
  ASSERT_EQ(built.code, 0) << built.err;
  Parsed p = Parse(ReadBytes(b.out));
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.files.at(0) == first);

  Lay(b.box / "t", {"d39/zz|", "zz=/etc/zz"});
  WriteBytes(b.box / "D.EXE", "old archive");
  std::vector<std::string> before = Tree(b.box.path);
  RunResult late = Tool({"disk", b.box / "t", "-o", b.box / "D.EXE", "--sfx", BinPath("tessaly-sfx")});
  EXPECT_EQ(late.code, 1);
  for (const char* name : {"/d39/zz: not a regular file", "/zz: symbolic link to an absolute path"})
    EXPECT_NE(late.err.find(b.box / "t" + name), std::string::npos) << name << "\n" << late.err;
  EXPECT_NE(late.err.find("disk: 2 faults; nothing was written"), std::string::npos) << late.err;
  EXPECT_EQ(late.err.find("entries,"), std::string::npos) << late.err;  // no line of a disk written
  EXPECT_EQ(ReadBytes(b.box / "D.EXE"), "old archive");
  EXPECT_EQ(Tree(b.box.path), before);

  ASSERT_EQ(unlink((b.box / "t/d39/zz").c_str()), 0);
  ASSERT_EQ(unlink((b.box / "t/zz").c_str()), 0);
  Lay(b.box / "t", {"d39/zz=/d0/none"});
  before = Tree(b.box.path);
  RunResult checked =
      Tool({"disk", b.box / "t", "-o", b.box / "D.EXE", "--sfx", BinPath("tessaly-sfx"), "--links-in-tree"});
  EXPECT_EQ(checked.code, 1);
  EXPECT_NE(checked.err.find(b.box / "t/d39/zz: symbolic link to /d0/none: the tree holds nothing there"),
            std::string::npos)
      << checked.err;
  EXPECT_NE(checked.err.find("disk: 1 fault; nothing was written"), std::string::npos) << checked.err;
  EXPECT_EQ(ReadBytes(b.box / "D.EXE"), "old archive");
  EXPECT_EQ(Tree(b.box.path), before);
}

// A tree of more names than the walk holds ahead of the writing, in one
// directory, in many beside it and at its top: each entry let go once written, the
// disk is the one a build writes from the whole tree, with the same modes
// named; a fault in its last directory still names it and leaves nothing.
TEST(PackTreeStream, ATreeOfMoreNamesThanTheWalkHoldsIsWrittenWhole) {
  PackBox b;
  const std::string tree = b.box / "t";
  auto file = [](const std::string& path, const std::string& bytes, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())) << path;
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
  };
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/a").c_str(), 0755), 0);
  // Files to open and read, so that one writing thread falls behind the walk.
  for (int f = 0; f < 70000; ++f) file(tree + "/a/f" + std::to_string(f), std::to_string(f % 10), 0644);
  for (int d = 0; d < 12; ++d) {
    const std::string dir = tree + "/b" + std::to_string(d);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // One directory of files a group may write: modes the unpacking changes.
    for (int f = 0; f < 1000; ++f)
      file(dir + "/f" + std::to_string(f), std::string(std::size_t(1 + (d * 1000 + f) % 64), char('a' + d)),
           d == 5 ? 0664 : 0644);
  }
  // The top's own files, some before its first directory.
  for (int f = 0; f < 1000; ++f) file(tree + "/0f" + std::to_string(f), "top " + std::to_string(f), 0644);
  file(tree + "/top", "top", 0644);
  const std::string modes = "1000 stored modes will change on unpacking";
  std::string first;
  for (const char* threads : {"1", "15"}) {
    RunResult r = Tool({"disk", tree, "-o", b.box / "D.EXE", "--sfx", BinPath("tessaly-sfx"), "--level", "1",
                        "--threads", threads});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(modes + " (no group"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("b5/f0 0664 -> 0644, b5/f1 0664 -> 0644, b5/f10 0664 -> 0644, b5/f100 0664 -> "
                         "0644, and 996 more"),
              std::string::npos)
        << r.err;
    if (first.empty()) first = ReadBytes(b.box / "D.EXE");
    EXPECT_TRUE(ReadBytes(b.box / "D.EXE") == first) << threads;
  }
  RunResult built = b.Pack({"--disk", tree, "--level", "1"});
  ASSERT_EQ(built.code, 0) << built.err;
  EXPECT_NE(built.err.find(modes), std::string::npos) << built.err;
  Parsed p = Parse(ReadBytes(b.out));
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.files.at(0) == first);
  RunResult u = RunTool({b.box / "D.EXE", "-d", b.box / "dest"});
  ASSERT_EQ(u.code, 0) << u.err;
  EXPECT_EQ(ReadBytes(b.box / "dest/b11/f999"), std::string(std::size_t(1 + 11999 % 64), 'l'));
  EXPECT_EQ(ReadBytes(b.box / "dest/a/f69999"), "9");
  EXPECT_EQ(ReadBytes(b.box / "dest/0f999"), "top 999");
  EXPECT_EQ(ReadBytes(b.box / "dest/top"), "top");

  Lay(tree, {"b11/zz|"});
  WriteBytes(b.box / "D.EXE", "old archive");
  RunResult late = Tool({"disk", tree, "-o", b.box / "D.EXE", "--sfx", BinPath("tessaly-sfx")});
  EXPECT_EQ(late.code, 1);
  EXPECT_NE(late.err.find(tree + "/b11/zz: not a regular file"), std::string::npos) << late.err;
  EXPECT_NE(late.err.find("disk: 1 fault; nothing was written"), std::string::npos) << late.err;
  EXPECT_EQ(ReadBytes(b.box / "D.EXE"), "old archive");
}

// What this process cannot read is a fault too: played by another user
// against files only root may read.
TEST(PackTreeFaults, UnreadableNamesAreNamedAsAnotherUser) {
  // Root may read files whatever their mode, so the packer has to run as another user, and only
  // root can switch to one.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  PackBox b;
  // PRIVATE/inside sits behind a directory that cannot be listed, so it is no fault of its own:
  // the total below is 2, not 3.
  Lay(b.box / "t", {"OK.TXT", "SECRET.KEY", "PRIVATE/", "PRIVATE/inside"});
  ASSERT_EQ(chmod((b.box / "t/SECRET.KEY").c_str(), 0600), 0);
  ASSERT_EQ(chmod((b.box / "t/PRIVATE").c_str(), 0700), 0);
  // The other user must be able to pass through the box, or the packer would fail there before it
  // reached the two names under test.
  ASSERT_EQ(chmod(b.box.path.c_str(), 0755), 0);
  mkdir((b.box / "out").c_str(), 0755);
  // The output directory belongs to the other user, so that it stays empty because of the faults
  // and not because it could not be written to.
  ASSERT_EQ(chown((b.box / "out").c_str(), 4242, 4242), 0);
  // Uses RunTool directly because setpriv has to be the program started; it then runs the packer
  // under the new ids. --clear-groups drops root's supplementary groups, which could otherwise
  // still grant access.
  RunResult r =
      RunTool({"/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", BinPath("tessaly-pack"),
               "disk", b.box / "t", "-o", b.box / "out/D.EXE", "--sfx", BinPath("tessaly-sfx")});
  EXPECT_EQ(r.code, 1);
  for (const char* name : {"SECRET.KEY", "PRIVATE"})
    EXPECT_NE(r.err.find(b.box / "t/" + name +
                         ": Permission denied; make it readable or leave it out with "
                         "--exclude"),
              std::string::npos)
        << r.err;
  EXPECT_NE(r.err.find("disk: 2 faults; nothing was written"), std::string::npos) << r.err;
  EXPECT_EQ(Tree(b.box / "out"), std::vector<std::string>{});
}

struct TwinCase {
  const char* name;
  std::vector<std::string> tree;
  std::vector<std::string> args;  // besides -o, --stub, --sfx and the disk
  // What follows the source's path in the warning. The first one is also looked for in the disk
  // command's output, so a case needs at least one.
  std::vector<std::string> warnings;
};

// Twins pack, each named in a warning, and unpack side by side.
TEST(PackCaseTwins, PackedWithAWarningNamingBoth) {
  // Twelve pairs, a/A to l/L; subtracting 32 turns an ASCII small letter into its capital. Ten
  // pairs are to be named, up to 'J' and 'j', and the other two only counted.
  std::vector<std::string> many = {"INSTALL"};
  for (char c = 'a'; c < 'a' + 12; ++c)
    many.insert(many.end(), {std::string(1, c), std::string(1, char(c - 32))});
  const TwinCase cases[] = {
      {"directories and files",
       {"INSTALL", "lib/perl/Pod/Usage.pm", "lib/perl/pod/perlfunc.pod", "include/xt_CONNMARK.h",
        "include/xt_connmark.h"},
       {"--installer", "install"},
       {"'include/xt_CONNMARK.h' and 'include/xt_connmark.h' differ only in letter case; on a drive that "
        "ignores case one would replace the other",
        "'lib/perl/Pod' and 'lib/perl/pod' differ only in letter case"}},
      // Below the top the program does not look for them.
      {"readme's twin below the top",
       {"INSTALL", "README.TXT", "DOCS/README.TXT", "DOCS/readme.txt"},
       {"--installer", "INSTALL", "--readme", "readme.txt"},
       {"'DOCS/README.TXT' and 'DOCS/readme.txt' differ only"}},
      {"a few named, then a count", many, {}, {"'A' and 'a' differ", "'J' and 'j' differ", "2 more pairs"}},
  };
  for (const TwinCase& c : cases) {
    SCOPED_TRACE(c.name);
    PackBox b;
    Lay(b.box / "t", c.tree);
    chmod((b.box / "t/INSTALL").c_str(), 0755);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--disk", b.box / "t"});
    RunResult r = b.Pack(args);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const std::string& w : c.warnings)
      EXPECT_NE(r.err.find("warning: disk 1: " + b.box / "t: " + w), std::string::npos) << w << "\n" << r.err;
    // The semicolon ends the part that only a fully written warning has, so this bounds the pairs
    // named one by one at ten. Cases with fewer twins stay below it.
    EXPECT_LE(Count(r.err, "differ only in letter case;"), 10u) << r.err;
    RunResult disk = Tool({"disk", b.box / "t", "-o", b.box / "D.EXE", "--sfx", BinPath("tessaly-sfx")});
    ASSERT_EQ(disk.code, 0) << disk.err;
    EXPECT_NE(disk.err.find("warning: " + b.box / "t: " + c.warnings[0]), std::string::npos) << disk.err;
    RunResult x = Tool({"extract", b.out, b.box / "dest"});
    ASSERT_EQ(x.code, 0) << x.err;
    // The same names on both sides show that no twin was lost. This needs a file system that tells
    // letter case apart, for the tree as well as for the destination.
    EXPECT_EQ(Tree(b.box / "dest"), Tree(b.box / "t"));
    // Each file holds its own name, so this catches a twin unpacked with the other's contents,
    // which equal names would hide. Every item is read as a file, so these trees may list no bare
    // directories or links.
    for (const std::string& item : c.tree) EXPECT_EQ(ReadBytes(b.box / "dest/" + item), item) << item;
  }
}

struct AmbiguousCase {
  const char* name;
  std::vector<std::string> tree;
  // Exactly one option and its value, since the expected message is built from args[0] and
  // args[1].
  std::vector<std::string> args;
  const char* message;
};

// Where the program would take either twin for the installer or the
// readme, the build is refused; also in a ready disk archive.
TEST(PackCaseTwins, RefusedWhereTheInstallerOrReadmeIsAmbiguous) {
  // The spelling asked for does not settle the choice: "INSTALL" matches one twin exactly and is
  // still refused, "readme.txt" matches neither. A directory counts as a twin too. The message
  // names the twins in byte order, capitals first, so README.TXT comes before ReadMe.txt.
  const AmbiguousCase cases[] = {
      {"installer",
       {"INSTALL", "install"},
       {"--installer", "INSTALL"},
       "INSTALL and install at its top differ only in letter case"},
      {"readme",
       {"INSTALL", "ReadMe.txt", "README.TXT"},
       {"--readme", "readme.txt"},
       "README.TXT and ReadMe.txt at its top differ only in letter case"},
      {"installer and a directory",
       {"INSTALL", "install/", "install/x"},
       {"--installer", "Install"},
       "INSTALL and install at its top differ only in letter case"},
  };
  for (const AmbiguousCase& c : cases) {
    for (bool ready : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (ready ? ", ready archive" : ", directory"));
      PackBox b;
      Lay(b.box / "t", c.tree);
      chmod((b.box / "t/INSTALL").c_str(), 0755);
      std::string source = b.box / "t";
      // Twins alone only draw a warning from the disk command, so making the archive succeeds. The
      // refusal has to come from the build, which now finds the names in the archive instead of a
      // directory.
      if (ready) {
        source = b.box / "READY.EXE";
        ASSERT_EQ(Tool({"disk", b.box / "t", "-o", source, "--sfx", BinPath("tessaly-sfx")}).code, 0);
      }
      WriteBytes(b.out, "old program");
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--disk", source});
      RunResult r = b.Pack(args);
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.err.find(c.args[0] + " " + c.args[1] + ": disk 1 (" + source + "): " + c.message),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("the program could take either: rename one, or leave one out with --exclude"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(ReadBytes(b.out), "old program");
    }
  }
}

struct ExcludeCase {
  const char* name;
  // Added to the two patterns that the test always passes to leave out the faults of kSource.
  std::vector<std::string> patterns;
  // Compared as a whole list, so the order matters as much as the names; a directory ends in '/'.
  std::vector<std::string> kept;  // what unpacks (Tree's notation)
  const char* warning;            // "" none
};
void PrintTo(const ExcludeCase& c, std::ostream* os) { *os << c.name; }

class PackExclude : public ::testing::TestWithParam<ExcludeCase> {};

// Holds two faults on purpose, a FIFO and a name with a control character. Either would fail the
// run if it were not excluded.
const std::vector<std::string> kSource = {
    "INSTALL",        "a.o", "src/b.o", "src/deep/c.o", "src/main.c", "node_modules/x/index.js", "src/pipe|",
    "src/BAD\x02NAME"};

// The same patterns leave the same names out of build and disk; faults
// left out are no faults.
TEST_P(PackExclude, LeavesOutWhatThePatternsMatch) {
  const ExcludeCase& c = GetParam();
  PackBox b;
  Lay(b.box / "t", kSource);
  chmod((b.box / "t/INSTALL").c_str(), 0755);
  // Uses both spellings of the option, the value as its own argument and after '='. "*NAME" has to
  // reach across the slash to match the file in src.
  std::vector<std::string> excludes = {"--exclude", "src/pipe", "--exclude=*NAME"};
  for (const std::string& p : c.patterns) excludes.insert(excludes.end(), {"--exclude", p});

  std::vector<std::string> args = excludes;
  args.insert(args.end(), {"--installer", "INSTALL", "--disk", b.box / "t"});
  RunResult r = b.Pack(args);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(Tool({"extract", b.out, b.box / "built"}).code, 0);
  EXPECT_EQ(Tree(b.box / "built"), c.kept);

  // The excludes come last here but first in the build above, so both places on the command line
  // are covered.
  args = {"disk", b.box / "t", "-o", b.box / "D.EXE", "--sfx", BinPath("tessaly-sfx")};
  args.insert(args.end(), excludes.begin(), excludes.end());
  RunResult d = Tool(args);
  ASSERT_EQ(d.code, 0) << d.err;
  // The disk archive is itself a program: it is run to unpack its own contents into the directory
  // after -d.
  ASSERT_EQ(RunTool({b.box / "D.EXE", "-d", b.box / "disk"}).code, 0);
  EXPECT_EQ(Tree(b.box / "disk"), c.kept);
  for (const RunResult* run : {&r, &d}) {
    // With no warning expected, none about --exclude may appear at all, so every pattern of such a
    // case, and the two fixed ones, must match something.
    if (*c.warning)
      EXPECT_NE(run->err.find(c.warning), std::string::npos) << run->err;
    else
      EXPECT_EQ(run->err.find("warning: --exclude"), std::string::npos) << run->err;
  }
}

// "*.o" takes src/deep/c.o but leaves src/deep/ behind as an empty directory. "?.o" takes a.o and
// not src/b.o, as '?' stands for one character of the whole path; "src/[a-c].o" takes src/b.o and
// not src/deep/c.o. "b.o" and "deep" match nothing, because the full paths are src/b.o and
// src/deep.
INSTANTIATE_TEST_SUITE_P(
    Patterns, PackExclude,
    ::testing::Values(
        ExcludeCase{"onlyTheFaults",
                    {},
                    {"INSTALL", "a.o", "node_modules/", "node_modules/x/", "node_modules/x/index.js", "src/",
                     "src/b.o", "src/deep/", "src/deep/c.o", "src/main.c"},
                    ""},
        ExcludeCase{"starCrossesSlashes",
                    {"*.o"},
                    {"INSTALL", "node_modules/", "node_modules/x/", "node_modules/x/index.js", "src/",
                     "src/deep/", "src/main.c"},
                    ""},
        ExcludeCase{"aDirectoryWithAllItHolds",
                    {"node_modules", "src/deep"},
                    {"INSTALL", "a.o", "src/", "src/b.o", "src/main.c"},
                    ""},
        ExcludeCase{"questionMarkAndClass",
                    {"?.o", "src/[a-c].o"},
                    {"INSTALL", "node_modules/", "node_modules/x/", "node_modules/x/index.js", "src/",
                     "src/deep/", "src/deep/c.o", "src/main.c"},
                    ""},
        // Patterns are matched against the whole path from the source's top.
        ExcludeCase{"anchoredAtTheTop",
                    {"b.o", "deep"},
                    {"INSTALL", "a.o", "node_modules/", "node_modules/x/", "node_modules/x/index.js", "src/",
                     "src/b.o", "src/deep/", "src/deep/c.o", "src/main.c"},
                    "warning: --exclude 'b.o' matches nothing"}),
    [](const auto& info) { return std::string(info.param.name); });

// The installer is looked up among the names left after --exclude, so a pattern that covers it
// ends the build. No earlier output is written here, so b.out must not exist afterwards.
TEST(PackExclude, AnExcludedInstallerIsNotOnTheDisk) {
  PackBox b;
  RunResult r = b.Pack({"--exclude", "INST*", "--installer", "INSTALL", "--disk", b.box / "d1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("--installer INSTALL: not found at the top of disk 1"), std::string::npos) << r.err;
  EXPECT_FALSE(PathExists(b.out));
}

}  // namespace
