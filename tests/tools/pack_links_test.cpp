// Symbolic links in a source tree, judged where they stand: the packer
// stores a link whose target stays inside its disk's tree as a link, ".."
// and all; it refuses one that leads out or is absolute, saying what to
// do and writing nothing, or with --dereference-outside stores what it
// points to in its place. And the modes the unpacking changes, warned of.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <utility>
#include <vector>

#include "archive/sfx.h"
#include "tests/tools/pack_box.h"
#include "tests/tools/tool_run.h"

namespace {

RunResult Pack(const std::vector<std::string>& args) {
  std::vector<std::string> all = {BinPath("tessaly-pack")};
  all.insert(all.end(), args.begin(), args.end());
  return RunTool(all);
}

// What to do, by the kind of link.
constexpr char kAbsoluteAdvice[] =
    "; make it relative, take it inside the tree with --links-in-tree, or store the file it points to with "
    "--dereference-outside";
constexpr char kOutAdvice[] = "; store it with --dereference-outside or move the target inside";

struct LinkCase {
  const char* name;
  std::string path;     // the link, inside the tree
  std::string target;   // "@" stands for the box
  std::string refusal;  // without the option: the message, or "" when stored as a link
  std::string
      dereferenced;  // with it: what stands in the link's place ("file:TEXT", "dir:NAME"), or the message
};

// Each link alone in a tree below the box, beside a file; outside the
// tree a file and a directory with a file and a link of its own.
TEST(PackLinks, EachLinkIsJudgedFromItsOwnDirectory) {
  const LinkCase cases[] = {
      {"climbing inside", "node_modules/.bin/acorn", "../acorn/bin/acorn", "", ""},
      {"climbing to the top", "a/b/top", "../..", "", ""},
      {"a dot first", "a/dot", "./../OK.TXT", "", ""},
      {"its own directory", "a/self", ".", "", ""},
      {"absolute", "ABS", "@/outside.txt",
       "ABS: symbolic link to an absolute path (@/outside.txt)" + std::string(kAbsoluteAdvice),
       "file:outside"},
      {"one climb too far", "node_modules/.bin/up", "../../../outside.txt",
       "node_modules/.bin/up: symbolic link leads out of the tree (../../../outside.txt)" +
           std::string(kOutAdvice),
       "file:outside"},
      {"climbing after a name", "MID", "a/../OK.TXT",
       "MID: symbolic link climbs with '..' after a name (a/../OK.TXT); write it with every '..' first, or "
       "store "
       "the file it points to with --dereference-outside",
       "file:fine"},
      {"a directory outside", "LIB", "../outdir", "LIB: symbolic link leads out of the tree (../outdir)",
       "dir:"},
      {"pointing to nothing", "GONE", "/nonexistent-tessaly-target",
       "GONE: symbolic link to an absolute path",
       "GONE: symbolic link to /nonexistent-tessaly-target: No such file or directory; there is nothing to "
       "store in its place"},
      {"a FIFO outside", "PIPE", "../fifo", "PIPE: symbolic link leads out of the tree (../fifo)",
       "PIPE: symbolic link to ../fifo: not a regular file or directory"},
      {"the tree that holds it", "LOOP", "@/tree", "LOOP: symbolic link to an absolute path",
       "LOOP: symbolic link to @/tree leads to a directory that holds it; it cannot be stored in its place"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir box;
    auto at = [&box](std::string s) {
      for (std::size_t i = s.find('@'); i != std::string::npos; i = s.find('@', i + 1))
        s.replace(i, 1, box.path);
      return s;
    };
    WriteBytes(box / "tree/OK.TXT", "fine");
    WriteBytes(box / "tree/node_modules/acorn/bin/acorn", "#!/bin/sh\n", 0755);
    mkdir((box / "tree/a").c_str(), 0755);
    mkdir((box / "tree/a/b").c_str(), 0755);
    WriteBytes(box / "outside.txt", "outside");
    WriteBytes(box / "outdir/F.TXT", "f");
    symlink("F.TXT", (box / "outdir/G").c_str());
    symlink("../outside.txt", (box / "outdir/H").c_str());
    mkfifo((box / "fifo").c_str(), 0644);
    const std::string link = box / ("tree/" + c.path);
    mkdir((box / "tree/node_modules/.bin").c_str(), 0755);
    ASSERT_EQ(symlink(at(c.target).c_str(), link.c_str()), 0);

    RunResult plain = Pack({"disk", box / "tree", "-o", box / "D.EXE", "--level", "1"});
    if (c.refusal.empty()) {
      ASSERT_EQ(plain.code, 0) << plain.err;
      RunResult u = RunTool({box / "D.EXE", "-d", "-o", box / "out"});
      ASSERT_EQ(u.code, 0) << u.err;
      char got[4096] = {};
      ASSERT_GT(readlink((box / ("out/" + c.path)).c_str(), got, sizeof got - 1), 0);
      EXPECT_EQ(std::string(got), c.target);
      // The link works where it landed.
      struct stat st;
      EXPECT_EQ(stat((box / ("out/" + c.path)).c_str(), &st), 0);
      continue;
    }
    EXPECT_EQ(plain.code, 1);
    EXPECT_NE(plain.err.find(box / "tree/" + at(c.refusal)), std::string::npos) << plain.err;
    EXPECT_FALSE(PathExists(box / "D.EXE"));

    RunResult deref =
        Pack({"disk", box / "tree", "-o", box / "D.EXE", "--level", "1", "--dereference-outside"});
    if (c.dereferenced.rfind("file:", 0) == 0 || c.dereferenced.rfind("dir:", 0) == 0) {
      ASSERT_EQ(deref.code, 0) << deref.err;
      RunResult u = RunTool({box / "D.EXE", "-d", "-o", box / "out"});
      ASSERT_EQ(u.code, 0) << u.err;
      const std::string in = box / ("out/" + c.path);
      struct stat st;
      ASSERT_EQ(lstat(in.c_str(), &st), 0);
      if (c.dereferenced[0] == 'f') {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(ReadBytes(in), c.dereferenced.substr(5));
      } else {
        // The directory whole; its own links keep their meaning: one that
        // stays inside it as a link, one that leaves it by what it points to.
        EXPECT_EQ(Tree(in), (std::vector<std::string>{"F.TXT", "G@", "H"}));
        EXPECT_EQ(ReadBytes(in + "/G"), "f");
        EXPECT_EQ(ReadBytes(in + "/H"), "outside");
      }
    } else {
      EXPECT_EQ(deref.code, 1);
      EXPECT_NE(deref.err.find(box / "tree/" + at(c.dereferenced)), std::string::npos) << deref.err;
      EXPECT_FALSE(PathExists(box / "D.EXE"));
    }
  }
}

// A stored mode that does not arrive as it is, warned of by name: a few,
// then a count. The unpacking lays down what the warning says.
TEST(PackLinks, ModesTheUnpackingChangesAreNamed) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, unsigned>> files;  // "D/" a directory
    std::string warning;                                  // "" none
  } cases[] = {
      {"owner's bits only", {{"A", 0755}, {"B", 0600}, {"D/", 0700}}, ""},
      {"one world-writable file", {{"A", 0777}}, "1 stored mode will change on unpacking"},
      {"set-id and sticky",
       {{"S", 04755}, {"G", 02755}, {"T/", 01777}},
       "3 stored modes will change on unpacking (no group or other write, set-user-ID, set-group-ID or "
       "sticky "
       "bit is laid down): G 2755 -> 0755, S 4755 -> 0755, T 1777 -> 0755"},
      {"many",
       {{"F1", 0666}, {"F2", 0664}, {"F3", 0646}, {"F4", 0775}, {"F5", 0757}, {"F6", 0620}},
       ": F1 0666 -> 0644, F2 0664 -> 0644, F3 0646 -> 0644, F4 0775 -> 0755, and 2 more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackBox b;
    for (const auto& [name, mode] : c.files) {
      std::string path = b.box / ("d1/" + name);
      if (name.back() == '/')
        mkdir(path.c_str(), 0755);
      else
        WriteBytes(path, "x");
      chmod(path.c_str(), mode);
    }
    RunResult r = b.Pack({"--disk", b.box / "d1"});
    ASSERT_EQ(r.code, 0) << r.err;
    if (c.warning.empty()) {
      EXPECT_EQ(r.err.find("stored mode"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_NE(r.err.find("warning: disk 1: " + b.box / "d1: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    RunResult x = Pack({"extract", b.out, b.box / "dest"});
    ASSERT_EQ(x.code, 0) << x.err;
    struct stat st;
    ASSERT_EQ(stat((b.box / ("dest/" + c.files[0].first)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07022, 0u);
  }
}

// The file a path names: its device and inode.
std::pair<dev_t, ino_t> Inode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// The length of a disk archive's stream decoded: the tar bytes it stores.
uint64_t StoredBytes(const std::string& path) {
  const std::string bytes = ReadBytes(path);
  uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = length << 8 | uint8_t(bytes[bytes.size() - kSfxTrailerSize + i]);
  const std::string stream = bytes.substr(bytes.size() - kSfxTrailerSize - length, length);
  ZSTD_DStream* d = ZSTD_createDStream();
  ZSTD_inBuffer in{stream.data(), stream.size(), 0};
  std::vector<char> out(1 << 16);
  uint64_t decoded = 0;
  for (bool more = true; more;) {
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    more = !ZSTD_isError(ZSTD_decompressStream(d, &o, &in));
    decoded += o.pos;
    more = more && (in.pos < in.size || o.pos == o.size);
  }
  ZSTD_freeDStream(d);
  return decoded;
}

// The names of one file in a tree, a set of three (two in one directory,
// one in another) and a pair across directories, are stored once and
// arrive as names of one file again: through the disk archive with its
// directories and without, over the files of an earlier run with -o and
// beside them without, and through extract. The mode is the file's.
TEST(PackLinks, HardLinksAreStoredOnceAndArriveAsOneFile) {
  ScratchDir box;
  // Bytes that do not compress: a second copy shows in the size.
  std::string noise;
  for (uint32_t i = 0, x = 7; i < 64 * 1024; ++i) noise += char((x = x * 1103515245u + 12345u) >> 24);
  const std::vector<std::string> three = {"a/ONE", "a/ONE.BAK", "c/ONE"}, pair = {"b/TWO", "c/TWO"};
  for (const char* tree : {"links", "copies"}) {
    for (const std::string& name : three)
      WriteBytes(box / (std::string(tree) + "/" + name), noise + "1", 0775);
    for (const std::string& name : pair) WriteBytes(box / (std::string(tree) + "/" + name), noise + "2");
    WriteBytes(box / (std::string(tree) + "/PLAIN"), "plain");
  }
  for (const std::vector<std::string>* names : {&three, &pair})
    for (std::size_t i = 1; i < names->size(); ++i) {
      const std::string other = box / ("links/" + (*names)[i]);
      ASSERT_EQ(unlink(other.c_str()), 0);
      ASSERT_EQ(link((box / ("links/" + (*names)[0])).c_str(), other.c_str()), 0);
    }
  for (const char* tree : {"links", "copies"}) {
    RunResult r = Pack({"disk", box / tree, "-o", box / (std::string(tree) + ".EXE"), "--level", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // The copies' bytes are all in the stream; the compressor may find them
  // again within its window, so the stream decoded tells what was stored.
  EXPECT_LE(StoredBytes(box / "links.EXE") + 3 * 65536, StoredBytes(box / "copies.EXE"));
  RunResult listed = Pack({"list", "--files", box / "links.EXE"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  for (const char* line :
       {"  -rwxrwxr-x        65537  a/ONE\n", "  hrwxrwxr-x            0  a/ONE.BAK => a/ONE\n",
        "  hrwxrwxr-x            0  c/ONE => a/ONE\n", "  -rw-r--r--        65537  b/TWO\n",
        "  hrw-r--r--            0  c/TWO => b/TWO\n"})
    EXPECT_NE(listed.out.find(line), std::string::npos) << line << listed.out;

  // Each set is one file of its content and mode, apart from the other.
  auto expectJoined = [&](const std::string& dest, const std::string& prefix, const std::string& suffix) {
    for (const std::vector<std::string>* names : {&three, &pair}) {
      const std::string first = dest + "/" + prefix + (*names)[0] + suffix;
      struct stat st;
      ASSERT_EQ(lstat(first.c_str(), &st), 0) << first;
      EXPECT_EQ(st.st_nlink, names->size()) << first;
      EXPECT_EQ(st.st_mode & 07777, names == &three ? 0755u : 0644u) << first;
      EXPECT_EQ(ReadBytes(first), noise + (names == &three ? "1" : "2"));
      for (const std::string& name : *names)
        EXPECT_EQ(Inode(dest + "/" + prefix + name + suffix), Inode(first)) << name;
    }
    EXPECT_NE(Inode(dest + "/" + prefix + three[0] + suffix), Inode(dest + "/" + prefix + pair[0] + suffix));
  };
  const std::string exe = box / "links.EXE";
  // Verbose: the links are named with the files they join.
  RunResult first = RunTool({exe, "-d", "-v", box / "dirs"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.out.find("a/ONE.BAK => a/ONE\n"), std::string::npos) << first.out;
  expectJoined(box / "dirs", "", "");
  const auto before = Inode(box / "dirs/a/ONE");
  // Over the earlier run's files: replaced, the new ones joined again.
  RunResult replaced = RunTool({exe, "-d", "-o", "-v", box / "dirs"});
  ASSERT_EQ(replaced.code, 0) << replaced.err;
  EXPECT_NE(replaced.out.find("c/TWO => b/TWO (replaced)\n"), std::string::npos) << replaced.out;
  expectJoined(box / "dirs", "", "");
  EXPECT_NE(Inode(box / "dirs/a/ONE"), before);
  EXPECT_EQ(Tree(box / "dirs"), (std::vector<std::string>{"PLAIN", "a/", "a/ONE", "a/ONE.BAK", "b/", "b/TWO",
                                                          "c/", "c/ONE", "c/TWO"}));
  // Beside them: the new names are joined to each other, not to the old.
  RunResult kept = RunTool({exe, "-d", "-v", box / "dirs"});
  ASSERT_EQ(kept.code, 0) << kept.err;
  EXPECT_NE(kept.out.find("c/ONE.001 => a/ONE.001 (c/ONE exists and was kept)\n"), std::string::npos)
      << kept.out;
  expectJoined(box / "dirs", "", ".001");
  expectJoined(box / "dirs", "", "");
  // Without the directories the names of one set meet in one directory.
  RunResult flat = RunTool({exe, box / "flat"});
  ASSERT_EQ(flat.code, 0) << flat.err;
  EXPECT_EQ(Inode(box / "flat/ONE.BAK"), Inode(box / "flat/ONE"));
  EXPECT_EQ(Inode(box / "flat/ONE.001"), Inode(box / "flat/ONE"));
  EXPECT_EQ(Inode(box / "flat/TWO.001"), Inode(box / "flat/TWO"));

  PackBox b;
  RunResult built = b.Pack({"--disk", exe});
  ASSERT_EQ(built.code, 0) << built.err;
  RunResult x = Pack({"extract", b.out, b.box / "dest"});
  ASSERT_EQ(x.code, 0) << x.err;
  expectJoined(b.box / "dest", "", "");
}

}  // namespace
