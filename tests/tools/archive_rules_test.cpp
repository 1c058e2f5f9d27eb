// One reading of a disk archive: hand-made archives, sound but odd or
// refused, through every tool that reads one. list --files, verify (of the
// package and of the disk archive alone), extract and the disk archive
// itself agree: each archive is refused by all, writing nothing, or is
// sound, listed as it is unpacked and unpacked alike.
#include <gtest/gtest.h>

#include <set>

#include "datawriter/datawriter.h"
#include "tests/support/data_block.h"
#include "tests/tools/pack_box.h"
#include "tests/tools/tar_records.h"
#include "tests/tools/tool_run.h"

namespace {

std::string File(const std::string& name, const std::string& data, unsigned mode = 0644) {
  Header h;
  h.name = name;
  h.mode = mode;
  return Member(h, data);
}

std::string Typed(const std::string& name, char type, const std::string& link = "",
                  const std::string& data = "") {
  Header h;
  h.name = name;
  h.type = type;
  h.link = link;
  h.mode = type == '2' ? 0777 : 0755;
  return Member(h, data);
}

// An entry whose name is given by a pax header (any length).
std::string PaxNamed(const std::string& name, const std::string& data) {
  return Pax(PaxRecord("path", name)) + File("placeholder", data);
}

std::string GnuLongName(const std::string& name) {
  Header h;
  h.name = "././@LongLink";
  h.type = 'L';
  return Member(h, name + '\0');
}

// A package around the disk archive, as a publisher's build carries a
// ready one: a stand-in program image and one disk unpacking into ONE.
std::string PackageOf(const std::string& disk, const std::string& baseName = "RULES",
                      const std::string& image = FakeStub()) {
  PackageInput pkg;
  pkg.baseName = baseName;
  pkg.version = "1.0";
  pkg.shortDescription = pkg.longDescription = "Rules";
  pkg.language = "US";
  pkg.defaultDestination = "C:\\RULES";
  DiskInput d;
  d.fileName = "DISK1.EXE";
  d.subdirectory = "ONE";
  d.contents = disk;
  pkg.disks.push_back(d);
  return image + BuildDataBlock(pkg);
}

RunResult Pack(const std::vector<std::string>& args) {
  std::vector<std::string> all = {BinPath("tessaly-pack")};
  all.insert(all.end(), args.begin(), args.end());
  return RunTool(all);
}

// The entries of a list --files output in the form of Tree(): a directory
// with '/', a link with '@'.
std::vector<std::string> Listed(const std::string& out) {
  std::vector<std::string> names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // "  drwxr-xr-x            0  NAME[ -> TARGET]", a hard link "NAME => FILE"
    if (line.size() < 28 || line.compare(0, 2, "  ") != 0 || line[12] != ' ') continue;
    std::string name = line.substr(27);
    if (line[2] == 'l') name = name.substr(0, name.find(" -> ")) + "@";
    if (line[2] == 'h') name = name.substr(0, name.find(" => "));
    names.push_back(name);
  }
  return names;
}

// What unpacking the listed entries lays down: each of them and every
// directory on their way.
std::vector<std::string> WithParents(const std::vector<std::string>& listed) {
  std::set<std::string> all(listed.begin(), listed.end());
  for (const std::string& name : listed)
    for (std::size_t slash = name.find('/'); slash != std::string::npos && slash + 1 < name.size();
         slash = name.find('/', slash + 1))
      all.insert(name.substr(0, slash + 1));
  return std::vector<std::string>(all.begin(), all.end());
}

struct RuleCase {
  const char* name;
  std::string tar;                // the entries, without the end marker
  std::string entry;              // refused: the entry named ("" for damage)
  const char* why;                // refused: why; null when sound
  int sfxCode;                    // what the disk archive ends with
  std::vector<std::string> tree;  // sound: what it unpacks (with -d)
};
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

// A hard link B that every tool refuses.
RuleCase RefusedHardLink(const char* name, const std::string& tar, const char* why) {
  return {name, tar, "B", why, 4, {}};
}

std::vector<RuleCase> RuleCases() {
  const std::string longName = std::string(120, 'd') + "/" + std::string(150, 'f');
  const std::string name255 = std::string(255, 'n'), name256 = std::string(256, 'n');
  // A long path that still fits below a scratch directory, and one longer
  // than a host path.
  std::string deep;
  while (deep.size() < 3000) deep += "d/";
  deep += "f";
  std::vector<std::string> deepTree;
  for (std::size_t slash = deep.find('/'); slash != std::string::npos; slash = deep.find('/', slash + 1))
    deepTree.push_back(deep.substr(0, slash + 1));
  deepTree.push_back(deep);
  std::sort(deepTree.begin(), deepTree.end());
  const std::string tooLong = deep + std::string(4096 - deep.size(), 'g');
  return {
      // Sound, if odd.
      {"plainTree",
       Typed("SUB/", '5') + File("SUB/A.TXT", "a") + Typed("LINK", '2', "SUB/A.TXT") + File("./B.TXT", "b"),
       "",
       nullptr,
       0,
       {"B.TXT", "LINK@", "SUB/", "SUB/A.TXT"}},
      {"gnuLongNameAlone",
       GnuLongName(longName) + File("short", "x"),
       "",
       nullptr,
       0,
       {std::string(120, 'd') + "/", longName}},
      {"directoryAfterItsFiles", File("D/F", "f") + Typed("D/", '5'), "", nullptr, 0, {"D/", "D/F"}},
      {"nameOf255Bytes", PaxNamed(name255, "x"), "", nullptr, 0, {name255}},
      {"pathOf1500Directories", PaxNamed(deep, "x"), "", nullptr, 0, deepTree},
      {"contiguousFileIsAFile", Typed("C.BIN", '7', "", "contiguous"), "", nullptr, 0, {"C.BIN"}},
      {"sparseFile",
       SparseMember(SparseKeys("S/S.BIN", 1 << 20), SparseMap({{4096, 2}, {1 << 20, 0}}), "xy"),
       "",
       nullptr,
       0,
       {"S/", "S/S.BIN"}},
      // Links that climb from their own directory and stay inside.
      {"linksClimbingInside",
       File("nm/acorn/bin/acorn", "a") + Typed("nm/.bin/acorn", '2', "../acorn/bin/acorn") +
           Typed("nm/.bin/top", '2', "./../../") + Typed("a/b/c/up", '2', "../../../nm/.bin/acorn") +
           Typed("a/b/self", '2', "."),
       "",
       nullptr,
       0,
       {"a/", "a/b/", "a/b/c/", "a/b/c/up@", "a/b/self@", "nm/", "nm/.bin/", "nm/.bin/acorn@", "nm/.bin/top@",
        "nm/acorn/", "nm/acorn/bin/", "nm/acorn/bin/acorn"}},
      // Hard links to a file stored before them, by any spelling of its
      // path, in its directory or another, and to another name of it.
      {"hardLinksToAnEarlierFile",
       File("A", "a") + Typed("A2", '1', "A") + Typed("D/B", '1', "./A") + Typed("E/C", '1', "D//B"),
       "",
       nullptr,
       0,
       {"A", "A2", "D/", "D/B", "E/", "E/C"}},
      // Two answers to one question.
      {"gnuLongNameThenPaxPath",
       GnuLongName(longName) + PaxNamed("other", "x"),
       "",
       "damaged archive: an entry named by two extended records",
       3,
       {}},
      {"twoPaxPaths",
       Pax(PaxRecord("path", "one")) + PaxNamed("two", "x"),
       "",
       "damaged archive: an entry named by two extended records",
       3,
       {}},
      // What the unpacking cannot lay down as listed.
      {"fileThenPathBelowIt",
       File("A", "a") + File("A/B", "b"),
       "A/B",
       "a path below the file A stored earlier",
       4,
       {}},
      {"linkThenPathThroughIt",
       Typed("SUB/", '5') + Typed("L", '2', "SUB") + File("L/F", "f"),
       "L/F",
       "a path through the symbolic link L stored earlier",
       4,
       {}},
      {"directoryThenFileOverIt",
       Typed("D/", '5') + File("D", "d"),
       "D",
       "an earlier entry made this path a directory",
       4,
       {}},
      {"parentThenFileOverIt",
       File("P/F", "f") + File("P", "p"),
       "P",
       "an earlier entry made this path a directory",
       4,
       {}},
      {"fileTwice", File("A", "one") + File("A", "two"), "A", "a second entry for this path", 4, {}},
      {"sameFileByAnotherSpelling",
       File("A/B", "one") + File("./A//B", "two"),
       "./A//B",
       "a second entry for this path",
       4,
       {}},
      {"directoryCarryingData",
       Typed("D/", '5', "", "hidden"),
       "D/",
       "a directory entry that carries data",
       4,
       {}},
      {"linkCarryingData",
       Typed("L", '2', "T", "hidden"),
       "L",
       "a symbolic link entry that carries data",
       4,
       {}},
      {"linkWithoutTarget", Typed("L", '2', ""), "L", "symbolic link without a target", 4, {}},
      {"nameOf256Bytes", PaxNamed(name256, "x"), name256, "a name component longer than 255 bytes", 4, {}},
      {"pathOf4096Bytes",
       PaxNamed(tooLong, "x"),
       tooLong.substr(0, 64) + "... (4096 bytes)",
       "path longer than 4095 bytes",
       4,
       {}},
      {"sparseEntry",
       Pax(PaxRecord("GNU.sparse.major", "1")) + File("INSTALL", "x"),
       "INSTALL",
       "entry of a kind that is not unpacked",
       4,
       {}},
      {"oldSparseEntry", Typed("S.BIN", 'S'), "S.BIN", "entry of a kind that is not unpacked", 4, {}},
      {"sparseOfAnotherForm",
       Pax(PaxRecord("GNU.sparse.size", "9000") + PaxRecord("GNU.sparse.numblocks", "1") +
           PaxRecord("GNU.sparse.offset", "8000") + PaxRecord("GNU.sparse.numbytes", "1")) +
           File("S.BIN", "x"),
       "S.BIN",
       "entry of a kind that is not unpacked",
       4,
       {}},
      {"sparseOfAnotherVersion",
       SparseMember(PaxRecord("GNU.sparse.major", "1") + PaxRecord("GNU.sparse.minor", "1") +
                        PaxRecord("GNU.sparse.name", "S.BIN") + PaxRecord("GNU.sparse.realsize", "9000"),
                    SparseMap({{8000, 1}}), "x"),
       "S.BIN",
       "entry of a kind that is not unpacked",
       4,
       {}},
      // A sparse file's map, held to what a file can be.
      {"sparseOutOfOrder",
       SparseMember(SparseKeys("S.BIN", 9000), SparseMap({{8000, 1}, {100, 1}}), "xy"),
       "",
       "damaged archive: a sparse file's regions overlap or are out of order",
       3,
       {}},
      {"sparseOverlapping",
       SparseMember(SparseKeys("S.BIN", 9000), SparseMap({{100, 10}, {105, 1}}), std::string(11, 'x')),
       "",
       "damaged archive: a sparse file's regions overlap or are out of order",
       3,
       {}},
      {"sparseBeyondItsSize",
       SparseMember(SparseKeys("S.BIN", 9000), SparseMap({{8999, 2}}), "xy"),
       "",
       "damaged archive: a sparse file's region lies beyond its size",
       3,
       {}},
      {"sparseDataLongerThanItsMap",
       SparseMember(SparseKeys("S.BIN", 9000), SparseMap({{100, 1}}), "xy"),
       "",
       "damaged archive: a sparse file's data is not as long as its map says",
       3,
       {}},
      {"sparseDataShorterThanItsMap",
       SparseMember(SparseKeys("S.BIN", 9000), SparseMap({{100, 1}, {200, 1}}), "x"),
       "",
       "damaged archive: a sparse file's data is not as long as its map says",
       3,
       {}},
      {"sparseMapOfWords",
       SparseMember(SparseKeys("S.BIN", 9000), "1\n100\none\n", "x"),
       "",
       "damaged archive: a sparse file's map is not one",
       3,
       {}},
      {"sparseMapWithMoreBehind",
       SparseMember(SparseKeys("S.BIN", 9000), SparseMap({{100, 1}}) + "200\n1\n", "x"),
       "",
       "damaged archive: a sparse file's map is not one",
       3,
       {}},
      {"sparseMapMissing",
       SparseMember(SparseKeys("S.BIN", 9000), "", ""),
       "",
       "damaged archive: a sparse file's map is not one",
       3,
       {}},
      {"sparseMapTooLong",
       SparseMember(SparseKeys("S.BIN", 9000), "16385\n", ""),
       "",
       "damaged archive: a sparse file's map is too long",
       3,
       {}},
      {"sparseWithoutItsSize",
       SparseMember(PaxRecord("GNU.sparse.major", "1") + PaxRecord("GNU.sparse.minor", "0") +
                        PaxRecord("GNU.sparse.name", "S.BIN"),
                    SparseMap({{100, 1}}), "x"),
       "",
       "damaged archive: a sparse file without its name or size",
       3,
       {}},
      {"sparseSizeBeyondAnOffset",
       SparseMember(SparseKeys("S.BIN", uint64_t(INT64_MAX) + 1), SparseMap({{100, 1}}), "x"),
       "",
       "damaged archive: bad size in an extended header",
       3,
       {}},
      {"sparseNamedTwice",
       SparseMember(PaxRecord("path", "P.BIN") + SparseKeys("S.BIN", 9000), SparseMap({{100, 1}}), "x"),
       "",
       "damaged archive: an entry named by two extended records",
       3,
       {}},
      // A hard link joins only a file that this archive laid down before it.
      RefusedHardLink("hardLinkToALaterFile", Typed("B", '1', "A") + File("A", "a"),
                      "hard link to a name no entry before it laid down"),
      RefusedHardLink("hardLinkToItself", Typed("B", '1', "B"),
                      "hard link to a name no entry before it laid down"),
      RefusedHardLink("hardLinkToAnAbsentName", Typed("B", '1', "NOWHERE"),
                      "hard link to a name no entry before it laid down"),
      RefusedHardLink("hardLinkBelowAFile", File("A", "a") + Typed("B", '1', "A/x"),
                      "hard link to a name no entry before it laid down"),
      RefusedHardLink("hardLinkToADirectory", Typed("D/", '5') + Typed("B", '1', "D"),
                      "hard link to a directory"),
      RefusedHardLink("hardLinkToADirectoryMadeOnTheWay", File("D/F", "f") + Typed("B", '1', "D"),
                      "hard link to a directory"),
      RefusedHardLink("hardLinkToASymbolicLink", File("A", "a") + Typed("L", '2', "A") + Typed("B", '1', "L"),
                      "hard link to a symbolic link"),
      RefusedHardLink("hardLinkLeadingOut", Typed("B", '1', "../FIRST.TXT"),
                      "hard link leads out of the destination"),
      RefusedHardLink("hardLinkToAnAbsolutePath", Typed("B", '1', "/etc/passwd"),
                      "hard link leads out of the destination"),
      RefusedHardLink("hardLinkCarryingData", File("A", "a") + Typed("B", '1', "A", "hidden"),
                      "a hard link entry that carries data"),
      RefusedHardLink("hardLinkWithoutTarget", Typed("B", '1', ""), "hard link without a target"),
      {"fifo", Typed("P", '6'), "P", "device nodes, FIFOs and sockets are not unpacked", 4, {}},
      {"linkLeadingOut", Typed("L", '2', "../x"), "L", "symbolic link leads out of the destination", 4, {}},
      {"linkClimbingOneTooFar",
       Typed("nm/.bin/L", '2', "../../../x"),
       "nm/.bin/L",
       "symbolic link leads out of the destination",
       4,
       {}},
      {"linkToAnAbsolutePath",
       Typed("a/L", '2', "/etc/passwd"),
       "a/L",
       "symbolic link to an absolute path",
       4,
       {}},
      // Through a link named on the way, ".." climbs from where that one leads.
      {"linkClimbingAfterAName",
       Typed("a/b", '2', "..") + Typed("L", '2', "a/b/../.."),
       "L",
       "symbolic link climbs with '..' after a name",
       4,
       {}},
      {"pathLeadingOut", File("a/../../x", "x"), "a/../../x", "path leads out of the destination", 4, {}},
  };
}

class ArchiveRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ArchiveRules, EveryToolReadsTheArchiveAlike) {
  const RuleCase& c = GetParam();
  // The refused entry comes after a good one: what was written is taken back.
  const std::string disk = MakeSfx(Zstd(File("FIRST.TXT", "first") + c.tar + kEnd));
  ScratchDir box;
  const std::string exe = box / "DISK.EXE", pkg = box / "PKG.EXE";
  WriteBytes(exe, disk, 0755);
  WriteBytes(pkg, PackageOf(disk), 0755);
  RunResult verifyPkg = Pack({"verify", pkg}), verifyDisk = Pack({"verify", exe});
  RunResult listPkg = Pack({"list", "--files", pkg}), listDisk = Pack({"list", "--files", exe});
  RunResult extract = Pack({"extract", pkg, box / "x"});
  RunResult sfx = RunTool({exe, "-d", "-o", box / "sfx"});
  if (!c.why) {
    for (const RunResult* r : {&verifyPkg, &verifyDisk, &listPkg, &listDisk, &extract, &sfx})
      EXPECT_EQ(r->code, 0) << r->err;
    std::vector<std::string> want = c.tree;
    want.push_back("FIRST.TXT");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Tree(box / "sfx"), want);
    EXPECT_EQ(Tree(box / "x/ONE"), want);
    EXPECT_EQ(WithParents(Listed(listPkg.out)), want) << listPkg.out;
    EXPECT_EQ(WithParents(Listed(listDisk.out)), want) << listDisk.out;
    return;
  }
  const std::string fault = c.entry.empty() ? c.why : "unsafe entry: " + c.entry + ": " + c.why;
  const std::string refusal = c.entry.empty() ? c.why : c.entry + ": refused: " + c.why;
  for (const RunResult* r : {&verifyPkg, &listPkg}) {
    EXPECT_EQ(r->code, 6) << r->err;
    EXPECT_NE(r->err.find("disk 1: " + fault), std::string::npos) << r->err;
  }
  for (const RunResult* r : {&verifyDisk, &listDisk}) {
    EXPECT_EQ(r->code, 6) << r->err;
    EXPECT_NE(r->err.find(exe + ": " + fault), std::string::npos) << r->err;
  }
  EXPECT_EQ(verifyPkg.out, "");
  EXPECT_EQ(extract.code, 6) << extract.err;
  EXPECT_EQ(sfx.code, c.sfxCode) << sfx.err;
  EXPECT_NE(sfx.err.find(refusal), std::string::npos) << sfx.err;
  EXPECT_EQ(Tree(box.path), (std::vector<std::string>{"DISK.EXE", "PKG.EXE"}));
}

INSTANTIATE_TEST_SUITE_P(HandMade, ArchiveRules, ::testing::ValuesIn(RuleCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream in independent frames with their index: read alike by every
// tool where the index lists the frames as they stand, and refused alike,
// with the same words, where it does not.
TEST(ArchiveRules, EveryToolJudgesAFramedStreamAlike) {
  std::string spread(2500, 'x');
  for (std::size_t i = 0; i < spread.size(); ++i) spread[i] = char('a' + i * 11 % 26);
  const std::string tar =
      File("FIRST.TXT", "first") + File("D/SPREAD.TXT", spread) + File("LAST.TXT", "last") + kEnd;
  const std::string sound = Framed(tar, {1024, 3072});
  const std::string index = sound.substr(sound.size() - (8 + 3 * 16 + 12));
  const std::string f1 = Zstd(tar.substr(0, 1024)), f2 = Zstd(tar.substr(1024, 2048)),
                    f3 = Zstd(tar.substr(3072));
  const char* kIndexFault = "damaged archive: its index of frames does not match them";
  const struct {
    const char* name;
    std::string stream;
    const char* fault;  // nullptr: sound
  } cases[] = {
      {"sound", sound, nullptr},
      {"contentLies", Framed(tar, {1024, 3072}, [](std::vector<IndexedFrame>* l) { (*l)[0].content = 1536; }),
       kIndexFault},
      {"framesReordered", f1 + f3 + f2 + index, kIndexFault},
      {"byteAfterTheIndex", sound + "z", "damaged archive: a frame of the stream is not a zstd frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string disk = MakeSfx(c.stream);
    ScratchDir box;
    const std::string exe = box / "DISK.EXE", pkg = box / "PKG.EXE";
    WriteBytes(exe, disk, 0755);
    WriteBytes(pkg, PackageOf(disk), 0755);
    RunResult verifyPkg = Pack({"verify", pkg}), verifyDisk = Pack({"verify", exe});
    RunResult listDisk = Pack({"list", "--files", exe});
    RunResult extract = Pack({"extract", pkg, box / "x"});
    RunResult sfx = RunTool({exe, "-d", "-o", box / "sfx"});
    if (!c.fault) {
      for (const RunResult* r : {&verifyPkg, &verifyDisk, &listDisk, &extract, &sfx})
        EXPECT_EQ(r->code, 0) << r->err;
      const std::vector<std::string> want = {"D/", "D/SPREAD.TXT", "FIRST.TXT", "LAST.TXT"};
      EXPECT_EQ(Tree(box / "sfx"), want);
      EXPECT_EQ(Tree(box / "x/ONE"), want);
      EXPECT_EQ(ReadBytes(box / "sfx/D/SPREAD.TXT"), spread);
      EXPECT_EQ(WithParents(Listed(listDisk.out)), want) << listDisk.out;
      continue;
    }
    for (const RunResult* r : {&verifyPkg, &verifyDisk, &listDisk, &extract}) {
      EXPECT_EQ(r->code, 6) << r->err;
      EXPECT_NE(r->err.find(c.fault), std::string::npos) << r->err;
    }
    EXPECT_EQ(sfx.code, kSfxDamaged) << sfx.err;
    EXPECT_NE(sfx.err.find(c.fault), std::string::npos) << sfx.err;
    EXPECT_EQ(Tree(box.path), (std::vector<std::string>{"DISK.EXE", "PKG.EXE"}));
  }
}

// Without the stored directories every link is laid at the top of DEST,
// and judged there: one that climbs, however far its stored place lies
// below, leads out from the top and is refused, alike by verification of
// that layout and by the unpacking, which then leaves nothing. With them
// kept (the distribution program's road, and what verify, list and extract
// judge), the same links stay inside.
TEST(ArchiveRules, FlatUnpackingJudgesEachLinkWhereItIsLaid) {
  const struct {
    const char* path;
    const char* target;
    bool flatSound;
  } cases[] = {
      {"a/b/c/d/e/f/g/h/passwd", "../../../../../../../../etc/passwd", false},
      {"nm/.bin/acorn", "../acorn/bin/acorn", false},
      {"a/b/self", ".", true},
      {"a/b/L", "FIRST.TXT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScratchDir box;
    const std::string image = Image(Zstd(File("FIRST.TXT", "first") + Typed(c.path, '2', c.target) + kEnd));
    const std::string exe = box / "DISK.EXE";
    WriteBytes(exe, MakeSfx(Zstd(File("FIRST.TXT", "first") + Typed(c.path, '2', c.target) + kEnd)), 0755);
    WriteBytes(box / "IMAGE", image);
    int fd = open((box / "IMAGE").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Text kept, flat;
    EXPECT_TRUE(SfxVerify(fd, 0, image.size(), &kept)) << kept.c_str();
    EXPECT_EQ(SfxVerify(fd, 0, image.size(), &flat, true), c.flatSound) << flat.c_str();
    close(fd);
    RunResult withDirs = RunTool({exe, "-d", box / "kept"});
    EXPECT_EQ(withDirs.code, 0) << withDirs.err;
    char got[4096] = {};
    EXPECT_GT(readlink((box / "kept/" + c.path).c_str(), got, sizeof got - 1), 0);
    RunResult atTop = RunTool({exe, box / "flat"});
    std::string base = std::string(c.path).substr(std::string(c.path).rfind('/') + 1);
    if (c.flatSound) {
      EXPECT_EQ(atTop.code, 0) << atTop.err;
      EXPECT_EQ(Tree(box / "flat"), (std::vector<std::string>{"FIRST.TXT", base + "@"}));
      continue;
    }
    const std::string why = "symbolic link leads out of the destination, laid at its top without -d";
    EXPECT_EQ(std::string(flat.c_str()), std::string("unsafe entry: ") + c.path + ": " + why);
    EXPECT_EQ(atTop.code, 4) << atTop.err;
    EXPECT_NE(atTop.err.find(std::string(c.path) + ": refused: " + why), std::string::npos) << atTop.err;
    EXPECT_FALSE(PathExists(box / "flat"));
  }
}

// The limits of a host path, judged without writing: 4095 bytes in all
// and 255 in one name pass, a byte more does not.
TEST(ArchiveRules, LimitsOfAHostPath) {
  auto path = [](std::size_t length, std::size_t component) {
    std::string p;
    while (p.size() + component + 1 < length) p += std::string(component, 'c') + "/";
    return p + std::string(length - p.size(), 'e');
  };
  const struct {
    std::string name;
    bool sound;
  } cases[] = {
      {path(4095, 200), true}, {path(4096, 200), false}, {path(600, 255), true},
      {path(600, 256), false}, {path(4095, 1), true},  // two thousand directories deep
  };
  ScratchDir box;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.name.size()) + " bytes");
    const std::string image = Image(Zstd(PaxNamed(c.name, "x") + kEnd));
    WriteBytes(box / "IMAGE", image);
    int fd = open((box / "IMAGE").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Text error;
    EXPECT_EQ(SfxVerify(fd, 0, image.size(), &error), c.sound) << error;
    close(fd);
  }
}

// One name of 400,000 components is a stream of a few hundred bytes: it
// is refused before anything is written, in little memory, by every tool.
TEST(ArchiveRules, DeepNameIsRefusedInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
#endif
  std::string name;
  name.reserve(800000);
  for (int i = 0; i < 400000; ++i) name += "a/";
  name += "F";
  const std::string stream = Zstd(PaxNamed(name, "deep") + kEnd);
  ASSERT_LT(stream.size(), 1000u);
  ScratchDir box;
  const std::string exe = box / "DEEP.EXE", pkg = box / "PKG.EXE";
  WriteBytes(exe, MakeSfx(stream), 0755);
  WriteBytes(pkg, PackageOf(ReadBytes(exe)), 0755);
  const std::vector<std::string> limit = {std::string(kAddressSpaceMiB) + "64"};
  const std::vector<std::vector<std::string>> runs = {
      {exe, "-d", "-o", box / "dest"},
      {BinPath("tessaly-pack"), "verify", exe},
      {BinPath("tessaly-pack"), "list", "--files", pkg},
      {BinPath("tessaly-pack"), "extract", pkg, box / "x"},
  };
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args[1]);
    RunResult r = RunTool(args, limit);
    EXPECT_EQ(r.code, args[0] == exe ? 4 : 6) << r.err;
    EXPECT_NE(r.err.find(name.substr(0, 64) + "... (800001 bytes)"), std::string::npos)
        << r.err.substr(0, 400);
    EXPECT_NE(r.err.find("path longer than 4095 bytes"), std::string::npos) << r.err.substr(0, 400);
    EXPECT_LT(r.err.size(), 1000u);
  }
  EXPECT_EQ(Tree(box.path), (std::vector<std::string>{"DEEP.EXE", "PKG.EXE"}));
}

// A disk whose embedded file is empty is no program: the program could
// not run it.
TEST(ArchiveRules, EmptyDiskIsRefused) {
  ScratchDir box;
  WriteBytes(box / "PKG.EXE", PackageOf(""), 0755);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"verify", box / "PKG.EXE"},
                                               {"list", "--files", box / "PKG.EXE"},
                                               {"extract", box / "PKG.EXE", box / "x"}}) {
    RunResult r = Pack(args);
    EXPECT_EQ(r.code, 6) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("disk 1: DISK1.EXE is empty"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(PathExists(box / "x"));
  RunResult plain = Pack({"list", box / "PKG.EXE"});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_NE(plain.out.find("fileSize 0, diskFlags 0x01, subdirectory \"ONE\", empty\n"), std::string::npos)
      << plain.out;
}

// A disk archive on its own, told from a package by its content: sound,
// damaged in its stream, or with its trailer spoilt.
TEST(ArchiveRules, LoneDiskArchiveListedAndVerified) {
  const std::string stream = Zstd(Typed("SUB/", '5') + File("SUB/A.TXT", "alpha") + kEnd);
  const std::string good = MakeSfx(stream);
  std::string damaged = good;
  damaged[good.size() - kSfxTrailerSize - stream.size() / 2] ^= 0x20;
  std::string noMagic = good;
  noMagic[good.size() - 1] = 'X';
  const struct {
    const char* name;
    std::string bytes;
    int code;
    const char* out;  // verify's line, or the fault on standard error
  } cases[] = {
      {"sound", good, 0, "sound: a disk archive of 2 entries\n"},
      {"damaged", damaged, 6, "damaged archive: checksum mismatch"},
      {"noTrailer", noMagic, 2, "The data file is not valid: invalid signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir box;
    WriteBytes(box / "D.EXE", c.bytes, 0755);
    RunResult verify = Pack({"verify", box / "D.EXE"}), files = Pack({"list", "--files", box / "D.EXE"});
    RunResult plain = Pack({"list", box / "D.EXE"});
    EXPECT_EQ(verify.code, c.code) << verify.err;
    EXPECT_EQ(files.code, c.code) << files.err;
    EXPECT_EQ(plain.code, c.code) << plain.err;
    if (c.code == 0) {
      EXPECT_EQ(verify.out, box / "D.EXE" + ": not signed\n" + box / "D.EXE" + ": " + c.out);
      EXPECT_NE(files.out.find("Stream:               " + std::to_string(stream.size()) + " bytes\n"),
                std::string::npos)
          << files.out;
      // What the disk archive's own program is and runs on.
      EXPECT_NE(plain.out.find(std::string("Architecture:         ") + kBuildArchitecture +
                               "\nImage mark:           tessaly-sfx " TESSALY_VERSION "\n"),
                std::string::npos)
          << plain.out;
      EXPECT_NE(files.out.find("\nFiles:\n"
                               "  drwxr-xr-x            0  SUB/\n"
                               "  -rw-r--r--            5  SUB/A.TXT\n"),
                std::string::npos)
          << files.out;
    } else {
      EXPECT_NE(verify.err.find(c.out), std::string::npos) << verify.err;
      EXPECT_NE(files.err.find(c.out), std::string::npos) << files.err;
      EXPECT_NE(plain.err.find(c.out), std::string::npos) << plain.err;
      EXPECT_EQ(files.out.find("SUB/A.TXT"), std::string::npos) << files.out;
    }
  }
}

// A package and a disk archive made before images were marked: listed and
// verified as ever, their images named as not marked.
TEST(ArchiveRules, ImagesMadeBeforeMarksStayListable) {
  const std::string old = FakeStub(ElfHead(), nullptr);
  // The program image's checksum was not recorded then either.
  const std::string disk = old + Image(Zstd(File("A.TXT", "alpha") + kEnd));
  ScratchDir box;
  WriteBytes(box / "PKG.EXE", PackageOf(disk, "OLD", old), 0755);
  WriteBytes(box / "DISK.EXE", disk, 0755);
  const std::string arch = kBuildArchitecture;
  const struct {
    const char* file;
    std::string line;
  } cases[] = {
      {"PKG.EXE", "Architecture:         " + arch + "\nImage mark:           not marked\n"},
      {"PKG.EXE", "subdirectory \"ONE\", disk archive, " + arch + ", not marked\n"},
      {"DISK.EXE", "Architecture:         " + arch + "\nImage mark:           not marked\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    RunResult list = Pack({"list", box / c.file}), verify = Pack({"verify", box / c.file});
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_NE(list.out.find(c.line), std::string::npos) << list.out;
    EXPECT_EQ(verify.code, 0) << verify.err;
  }
}

// build reads a ready disk 1 as the disk archive unpacks it: an installer
// or readme it would not lay down as the program finds it stops the build.
TEST(ArchiveRules, BuildRefusesAnInstallerTheDiskWouldNotUnpack) {
  const std::string install = File("INSTALL", "#!/bin/sh\n", 0755);
  const struct {
    const char* name;
    std::string tar;
    const char* message;  // "" builds
  } cases[] = {
      {"sound", install + File("README.TXT", "r"), ""},
      {"sparseInstaller",
       Pax(PaxRecord("GNU.sparse.major", "1")) + File("INSTALL", "#!/bin/sh\n", 0755) +
           File("README.TXT", "r"),
       "unsafe entry: INSTALL: entry of a kind that is not unpacked"},
      {"pathBelowTheInstaller", install + File("INSTALL/X", "x") + File("README.TXT", "r"),
       "unsafe entry: INSTALL/X: a path below the file INSTALL stored earlier"},
      {"readmeAsADirectoryWithData", install + Typed("README.TXT/", '5', "", "data"),
       "unsafe entry: README.TXT/: a directory entry that carries data"},
      {"refusedEntryElsewhere", install + File("README.TXT", "r") + Typed("DEV", '3'),
       "unsafe entry: DEV: device nodes, FIFOs and sockets are not unpacked"},
      {"installerTwiceInOtherLetters",
       install + File("install", "#!/bin/sh\n", 0755) + File("README.TXT", "r"),
       "INSTALL and install at its top differ only in letter case"},
      {"installerAsALink",
       File("BIN/SETUP", "#!/bin/sh\n", 0755) + Typed("INSTALL", '2', "BIN/SETUP") + File("README.TXT", "r"),
       "--installer INSTALL: not found at the top of disk 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackBox b;
    WriteBytes(b.box / "disk1.exe", MakeSfx(Zstd(c.tar + kEnd)), 0755);
    RunResult r = b.Pack({"--disk", b.box / "disk1.exe", "--installer", "INSTALL", "--readme", "README.TXT"});
    if (!*c.message) {
      EXPECT_EQ(r.code, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(PathExists(b.out));
  }
}

// Printable ASCII and line ends, and characters beyond ASCII (the header's
// code page letters, shown in UTF-8) as whole UTF-8 sequences that are no
// C1 control code.
bool NoControlCode(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
      ++i;
      continue;
    }
    const std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
    i += n;
  }
  return true;
}

// Every text from a package reaches the terminal escaped: header fields,
// disk names, entry names and link targets full of control sequences
// leave no control byte of the package's own on either stream.
TEST(ArchiveRules, NoControlByteOfThePackageReachesTheTerminal) {
  const std::string evil =
      "\x1B]0;title\x07\x1B[2J\r\nforged line\x9B"
      "31m\xC2\x9B\x7F\x08";
  const std::string disk = MakeSfx(Zstd(File("NAME" + evil, "x") + Typed("LINK" + evil, '2', "T" + evil) +
                                        Typed("DIR" + evil + "/", '5') + kEnd));
  PackageInput pkg;
  pkg.baseName = "B" + evil;
  pkg.version = "V" + evil.substr(0, 20);
  pkg.shortDescription = "S" + evil.substr(0, 20);
  pkg.longDescription = "L" + evil;
  pkg.language = "\x1B[m";
  pkg.installerName = "I" + evil;
  pkg.readmeName = "R" + evil;
  pkg.defaultDestination = "C:\\" + evil;
  pkg.disks.push_back({"DISK1.EXE", "ONE", disk, -1});
  // Disk records the program refuses (names with control characters):
  // their names go into the message.
  PackageInput badName = pkg, badSubdirectory = pkg;
  badName.disks[0].fileName = "D" + evil;
  badSubdirectory.disks[0].subdirectory = "S" + evil;
  // A disk archive that the rules refuse, by an entry's name.
  PackageInput refused = pkg;
  refused.disks[0].contents = MakeSfx(Zstd(File("../OUT" + evil, "x") + kEnd));
  ScratchDir box;
  WriteBytes(box / "PKG.EXE", FakeStub() + BuildDataBlock(pkg), 0755);
  WriteBytes(box / "BAD.EXE", FakeStub() + BuildDataBlock(badName), 0755);
  WriteBytes(box / "BADSUB.EXE", FakeStub() + BuildDataBlock(badSubdirectory), 0755);
  WriteBytes(box / "REFUSED.EXE", FakeStub() + BuildDataBlock(refused), 0755);
  WriteBytes(box / "DISK.EXE", disk, 0755);
  // A disk's directory (a byte some terminals take for CSI in its name)
  // that cannot be made: the refusal names it.
  PackageInput blocked = pkg;
  blocked.disks[0].subdirectory =
      "S\x9B"
      "2J";
  WriteBytes(box / "BLOCKED.EXE", FakeStub() + BuildDataBlock(blocked), 0755);
  WriteBytes(box /
                 "z/S\x9B"
                 "2J",
             "a file where the disk's directory goes");
  const struct {
    std::vector<std::string> args;
    int code;
  } runs[] = {
      {{"list", box / "PKG.EXE"}, 0},
      {{"list", "--files", box / "PKG.EXE"}, 0},
      {{"verify", box / "PKG.EXE"}, 0},
      {{"list", "--files", box / "DISK.EXE"}, 0},
      {{"list", box / "BAD.EXE"}, 5},
      {{"verify", box / "BAD.EXE"}, 5},
      {{"list", box / "BADSUB.EXE"}, 5},
      {{"list", "--files", box / "REFUSED.EXE"}, 6},
      {{"verify", box / "REFUSED.EXE"}, 6},
      {{"extract", box / "REFUSED.EXE", box / "x"}, 6},
      {{"extract", box / "PKG.EXE", box / "y", "--verbose"}, 0},
      {{"extract", box / "BLOCKED.EXE", box / "z"}, 1},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.args[0] + " " + run.args[1]);
    RunResult r = Pack(run.args);
    EXPECT_EQ(r.code, run.code) << r.err;
    for (const std::string* text : {&r.out, &r.err})
      EXPECT_TRUE(NoControlCode(*text)) << ::testing::PrintToString(*text);
    // One entry, one line: the forged line never starts one.
    EXPECT_EQ((r.out + r.err).find("\nforged line"), std::string::npos) << r.out << r.err;
    if (run.args[1] == box / "BLOCKED.EXE") {
      EXPECT_NE(r.err.find("/S\\x9B2J: not a directory"), std::string::npos) << r.err;
    } else if (run.args[0] != "verify" || run.code != 0) {
      EXPECT_NE((r.out + r.err).find("\\e]0;title\\x07\\e[2J\\r\\nforged line"), std::string::npos)
          << r.out << r.err;
    }
  }
}

}  // namespace
