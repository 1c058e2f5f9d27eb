// The packer, run as a real child process: limits, listings, packages from
// directories and from ready archives, and the terms area.
#include <gtest/gtest.h>

#include "datawriter/datawriter.h"
#include "format/datafile_format.h"
#include "format/terms_area.h"
#include "tests/support/data_block.h"
#include "tests/tools/pack_box.h"
#include "tests/tools/tool_run.h"

namespace {

// One run that must be refused. The test that takes these cases resolves an argument starting with
// "@" to a path in the box, and looks for the message anywhere in stderr, so a case can give just
// the telling part of it.
struct LimitCase {
  const char* name;
  std::vector<std::string> args;  // besides -o, --stub and --sfx
  std::string message;            // part of the message on stderr
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the type. With it a failure shows the case's name instead of a dump of the struct's bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class PackLimits : public ::testing::TestWithParam<LimitCase> {};

// Builds the same set of fixtures for each case, runs the packer once with the case's arguments,
// then compares the box with a snapshot taken just before the run. A new fixture therefore has to
// be written above that snapshot.
TEST_P(PackLimits, RefusedBeforeAnythingIsWritten) {
  PackBox b;
  // An output file is already there, so the test can tell a refusal that leaves it alone from one
  // that empties or replaces it.
  WriteBytes(b.out, "old program");
  // Blank lines between text lines count; only trailing ones are fill.
  WriteBytes(b.box / "terms/ten-plus-one", "a" + Repeat(10, '\n') + "b\n----\nb\n----\nc\n----\nd\n");
  // Valid terms: three separators make four pages, the last three empty. The cases about a bad
  // stub use this file so that the refusal comes from the stub and not from the text.
  WriteBytes(b.box / "terms/ok", "ok\n----\n----\n----\n");
  std::string lines;
  // Eleven lines on page 1, one more than a page takes. Page 2 of TermsArePlacedIntoTheArea shows
  // that ten are accepted.
  for (int i = 0; i < 11; ++i) lines += "line\n";
  WriteBytes(b.box / "terms/eleven", lines + "----\n----\n----\n");
  // One character over the width of 64, put on page 2 so that the message has to count pages as
  // well as lines.
  WriteBytes(b.box / "terms/wide", "ok\n----\n" + Repeat(65) + "\n----\n----\n");
  // Separators stand between pages, so two of them make three pages, and the four in the next file
  // make five.
  WriteBytes(b.box / "terms/three", "a\n----\nb\n----\nc\n");
  WriteBytes(b.box / "terms/five", "a\n----\nb\n----\nc\n----\nd\n----\ne\n");
  // Three lines would be fine on an earlier page. The last page has a tighter limit, and two lines
  // there are accepted in TermsArePlacedIntoTheArea.
  WriteBytes(b.box / "terms/last3", "a\n----\nb\n----\nc\n----\n1\n2\n3\n");
  WriteBytes(b.box / "terms/tab", "a\tb\n----\n----\n----\n");
  // Two stubs in a row hold both the terms area and the image mark twice. With --terms the case
  // expects the complaint about the area, without it the one about the mark.
  WriteBytes(b.box / "twice", FakeStub() + FakeStub(), 0755);
  WriteBytes(b.box / "noarea", ElfHead() + "no area here", 0755);
  // A stub with a data block behind it is what the packer itself produces, so this stands for a
  // finished package given as --stub by mistake.
  WriteBytes(b.box / "packed", FakeStub() + BuildDataBlock(PackageInput{}), 0755);
  WriteBytes(b.box / "plain.txt", "not a program");
  // Images that cannot serve, or not beside the build's own programs.
  WriteBytes(b.box / "script.sh", "#!/bin/sh\nexit 0\n", 0755);
  // This differs from a usable stub in its ELF type alone: a relocatable object has an ELF header
  // but cannot be run.
  WriteBytes(b.box / "object.o", FakeStub(ElfHead(kBuildMachine, ELFDATA2LSB, ET_REL)), 0755);
  WriteBytes(b.box / "s390x", FakeStub(ElfHead(EM_S390, ELFDATA2MSB)), 0755);
  // A machine number without a name here. 0x1234 is 4660 in decimal, which is how the expected
  // message in the Images suite prints it.
  WriteBytes(b.box / "unnamed", FakeStub(ElfHead(0x1234)), 0755);
  // It carries the mark of the disk-archive kind, so as --sfx it is the right sort of program and
  // the refusal has to come from its machine.
  WriteBytes(b.box / "sfx/s390x", FakeStub(ElfHead(EM_S390, ELFDATA2MSB), kImageKindSfx), 0755);
  // A null kind leaves the mark out, so the ELF header is in order and the missing mark is the one
  // thing to complain about.
  WriteBytes(b.box / "unmarked", FakeStub(ElfHead(), nullptr), 0755);
  // A mark of this machine in an image for another.
  WriteBytes(b.box / "lying", ElfHead(EM_S390, ELFDATA2MSB) + MarkFor(ElfHead(), kImageKindProgram), 0755);
  // Trees a user would meet trouble with.
  WriteBytes(b.box / "ctl/OK.TXT", "fine");
  // The escape ends at the N, which is no hex digit, so the name holds a single byte 0x01. The
  // message has to show that byte in escaped form.
  WriteBytes(b.box / "ctl/BAD\x01NAME", "hidden");
  WriteBytes(b.box / "linkout/OK.TXT", "fine");
  // The target is resolved from the folder the link is in, so ../plain.txt is the box's own
  // plain.txt: a file that exists, but outside the tree being packed.
  symlink("../plain.txt", (b.box / "linkout/LINK").c_str());
  WriteBytes(b.box / "special/A.TXT", "fine");
  // Opening a FIFO for reading normally blocks until a writer comes, so a packer that opened it
  // instead of looking at its type would hang here rather than fail.
  mkfifo((b.box / "special/zzz-fifo").c_str(), 0644);
  // Ready archives too large to embed, sparse: refused from their sizes.
  for (const auto& [name, size] : {std::pair<const char*, off_t>{"huge.exe", off_t(5) << 30},
                                   {"big1.exe", off_t(5) << 29},
                                   {"big2.exe", off_t(5) << 29}}) {
    // The file has to exist before truncate can stretch it. 5 << 30 is 5368709120 bytes, over the
    // limit for one file; 5 << 29 is 2684354560, within it, but two of those together again make
    // 5368709120.
    WriteBytes(b.box / name, "", 0755);
    truncate((b.box / name).c_str(), size);
  }
  std::vector<std::string> args;
  // The argument is copied because the parameter is const. Just the leading "@" is replaced, so
  // options behind the path survive: "@d1,name=X.EXE" becomes the path of d1 in the box followed
  // by ",name=X.EXE".
  for (std::string a : GetParam().args) {
    // "@name" stands for a file of the box.
    if (!a.empty() && a[0] == '@') a = b.box / a.substr(1);
    args.push_back(a);
  }
  // Taken after the last fixture is written and before the packer starts, so any difference later
  // is the packer's doing.
  std::vector<std::string> before = Tree(b.box.path);
  RunResult r = b.Pack(args);
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  // The contents need a check of their own, because the tree comparison below works on a list of
  // names and would not notice an output file that was overwritten in place.
  EXPECT_EQ(ReadBytes(b.out), "old program");
  EXPECT_EQ(Tree(b.box.path), before);  // no temporary left behind
}

// Gives the same directory n times under the names D1.EXE, D2.EXE and so on. Without distinct
// names the run could be refused for a name clash instead of for the number of disks.
std::vector<std::string> Disks(int n) {
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i)
    args.insert(args.end(), {"--disk", "@d1,name=D" + std::to_string(i + 1) + ".EXE"});
  return args;
}

// The first list is taken by value and extended, so a shared list such as kOne stays as it is for
// the next case.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// The smallest valid choice of disks. Cases build on it so that the option they add is the one
// thing wrong with the command line.
const std::vector<std::string> kOne = {"--disk", "@d1"};

// Length cases go one past the limit, such as 257 characters where 256 fit, so a limit that is off
// by one shows up. Names clash regardless of case, as X.EXE and x.exe do, and a given name can
// clash with a default one. The lone byte 0xE9 would open a longer UTF-8 sequence that never
// follows. The lambda turns the case name into the test's suffix, so names must be unique within a
// suite and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Fields, PackLimits,
    ::testing::Values(
        LimitCase{"baseName", With(kOne, {"--base-name", Repeat(257)}),
                  "build: --base-name: 257 characters; the header holds at most 256"},
        LimitCase{"version", With(kOne, {"--version", Repeat(33)}),
                  "build: --version: 33 characters; the header holds at most 32"},
        LimitCase{"shortDescription", With(kOne, {"--short-description", Repeat(33)}),
                  "build: --short-description: 33 characters; the header holds at most 32"},
        LimitCase{"longDescription", With(kOne, {"--long-description", Repeat(98)}),
                  "build: --long-description: 98 characters; the header holds at most 97"},
        LimitCase{"language", With(kOne, {"--language", "USA!"}),
                  "build: --language: 4 characters; the header holds at most 3"},
        LimitCase{"installer", With(kOne, {"--installer", Repeat(513)}),
                  "build: --installer: 513 characters"},
        LimitCase{"readme", With(kOne, {"--readme", Repeat(513)}), "build: --readme: 513 characters"},
        LimitCase{"destination", With(kOne, {"--destination", Repeat(408)}),
                  "build: --destination: 408 characters; the header holds at most 407"},
        LimitCase{"sixteenDisks", Disks(16), "16 disks given; 1 to 15"},
        LimitCase{"noDisk", {}, "0 disks given; 1 to 15"},
        LimitCase{"nameWithPath",
                  {"--disk", "@d1,name=A\\B.EXE"},
                  ",name=A\\B.EXE: name=A\\B.EXE is not a plain file name (at most 512 characters, no path)"},
        LimitCase{"nameDotDot", {"--disk", "@d1,name=.."}, "name=.. is not a plain"},
        LimitCase{"nameTooLong", {"--disk", "@d1,name=" + Repeat(513)}, "is not a plain file name"},
        LimitCase{"subdirUp", {"--disk", "@d1,subdir=.."}, "subdir '..' leads out of the destination"},
        LimitCase{"sameNames",
                  {"--disk", "@d1,name=X.EXE", "--disk", "@d2,name=x.exe"},
                  "disks 1 and 2 have the same file name \"x.exe\" (name=, or DISK<n>.EXE by default)"},
        LimitCase{"defaultNameClash", {"--disk", "@d1", "--disk", "@d2,name=DISK1.EXE"}, "same file name"},
        LimitCase{"menuLabel", With(kOne, {"--menu-label", "copy"}), "--menu-label"},
        LimitCase{"termsElevenLines", With(kOne, {"--terms", "@terms/eleven"}), "page 1 has 11 lines"},
        LimitCase{"termsBlankLinesCount", With(kOne, {"--terms", "@terms/ten-plus-one"}), "page 1 has"},
        LimitCase{"termsWide", With(kOne, {"--terms", "@terms/wide"}), "page 2, line 1 is 65 characters"},
        LimitCase{"termsThreePages", With(kOne, {"--terms", "@terms/three"}), "3 pages; 4 expected"},
        LimitCase{"termsFivePages", With(kOne, {"--terms", "@terms/five"}), "5 pages; 4 expected"},
        LimitCase{"termsLastPage", With(kOne, {"--terms", "@terms/last3"}), "page 4 has 3 lines"},
        LimitCase{"termsTab", With(kOne, {"--terms", "@terms/tab"}), "not printable ASCII"},
        // A letter the program's character set has no place for is named.
        LimitCase{
            "euroSign", With(kOne, {"--short-description", "5 \u20AC"}),
            "build: --short-description: '\u20AC' (U+20AC) has no place in the program's character set"},
        LimitCase{"cjkDestination", With(kOne, {"--destination", "C:\\\u65E5"}),
                  "build: --destination: '\u65E5' (U+65E5) has no place"},
        LimitCase{"notUtf8", With(kOne, {"--long-description", "caf\xE9"}),
                  "build: --long-description: not UTF-8 text"},
        LimitCase{"termsMissing", With(kOne, {"--terms", "@terms/none"}), "No such file"},
        LimitCase{"stubWithoutArea", With(kOne, {"--terms", "@terms/ok", "--stub", "@noarea"}),
                  "no terms area"},
        LimitCase{"stubAreaTwice", With(kOne, {"--terms", "@terms/ok", "--stub", "@twice"}),
                  "more than once"},
        LimitCase{"stubAlreadyPacked", With(kOne, {"--stub", "@packed"}), "already carries a data file"},
        LimitCase{"sourceNotProgram", {"--disk", "@plain.txt"}, "neither a directory nor an executable"},
        LimitCase{"sourceMissing", {"--disk", "@nothing"}, "No such file"},
        LimitCase{"unknownOption", With(kOne, {"--colour", "red"}), "unexpected argument"},
        LimitCase{"levelOver", With(kOne, {"--level", "23"}), "--level: a number from 1 to 22 expected"},
        LimitCase{"threadsNone", With(kOne, {"--threads=0"}), "--threads: a number from 1 to 256 expected"}),
    [](const auto& info) { return std::string(info.param.name); });

// The images a package could not run with: no program image, or programs
// for different machines.
INSTANTIATE_TEST_SUITE_P(
    Images, PackLimits,
    ::testing::Values(
        LimitCase{"stubText", With(kOne, {"--stub", "@plain.txt"}),
                  "plain.txt: not a program image (no ELF executable header)"},
        LimitCase{"stubObjectFile", With(kOne, {"--stub", "@object.o"}), "object.o: not a program image"},
        LimitCase{"sfxScript", With(kOne, {"--sfx", "@script.sh"}), "script.sh: not a program image"},
        LimitCase{"sfxOtherMachine", With(kOne, {"--sfx", "@sfx/s390x"}),
                  "s390x: a program for s390x; the program image (--stub "},
        // The disk-archive program of the build against a foreign image.
        LimitCase{"stubOtherMachine", With(kOne, {"--stub", "@s390x"}),
                  "/s390x) is for s390x; a package's programs must all be built for one architecture"},
        LimitCase{"readyDiskOtherMachine",
                  {"--disk", "@d1", "--disk", "@s390x"},
                  "s390x: a program for s390x; the program image (--stub "},
        LimitCase{"readyDiskUnnamedMachine",
                  {"--disk", "@unnamed"},
                  "a program for ELF machine 4660, 64-bit, little-endian"}),
    [](const auto& info) { return std::string(info.param.name); });

// Images that are programs, but not the one the option takes: each named
// with what it is instead.
INSTANTIATE_TEST_SUITE_P(
    Marks, PackLimits,
    ::testing::Values(
        LimitCase{"stubIsTheDiskArchiveProgram", With(kOne, {"--stub", BinPath("tessaly-sfx")}),
                  "tessaly-sfx: the disk-archive program (tessaly-sfx " TESSALY_VERSION
                  "); --stub takes the distribution program (tessaly)"},
        LimitCase{"sfxIsTheDistributionProgram", With(kOne, {"--sfx", BinPath("tessaly")}),
                  BinPath("tessaly") + ": the distribution program (tessaly " TESSALY_VERSION
                                       "); --sfx takes the disk-archive program (tessaly-sfx)"},
        LimitCase{"stubUnmarked", With(kOne, {"--stub", "@unmarked"}),
                  "unmarked: an ELF program without the mark of the distribution program (tessaly)"},
        LimitCase{"sfxUnmarked", With(kOne, {"--sfx", "@unmarked"}),
                  "unmarked: an ELF program without the mark of the disk-archive program (tessaly-sfx)"},
        // It holds the magic it looks for, but no mark.
        LimitCase{"sfxIsThePacker", With(kOne, {"--sfx", BinPath("tessaly-pack")}),
                  "tessaly-pack: an ELF program without the mark of the disk-archive program"},
        LimitCase{"stubTwoImages", With(kOne, {"--stub", "@twice"}), "twice: more than one image mark"},
        LimitCase{"stubMarkOfAnotherMachine", With(kOne, {"--stub", "@lying"}),
                  std::string("lying: marked as built for ") + kBuildArchitecture +
                      ", but its ELF header names s390x; the image is damaged"}),
    [](const auto& info) { return std::string(info.param.name); });

// The mistakes a user of the package would meet later.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, PackLimits,
    ::testing::Values(
        LimitCase{"installerMissing", With(kOne, {"--installer", "SETUP.EXE"}),
                  "--installer SETUP.EXE: not found at the top of disk 1"},
        LimitCase{"installerNotExecutable", With(kOne, {"--installer", "readme.txt"}),
                  "README.TXT is not executable (mode 0644)"},
        LimitCase{"installerBelowTheTop",
                  {"--disk", "@d2", "--installer", "PART.DAT"},
                  "--installer PART.DAT: not found at the top of disk 1"},
        LimitCase{"installerOnDiskTwo",
                  {"--disk", "@d2", "--disk", "@d1", "--installer", "INSTALL"},
                  "--installer INSTALL: not found at the top of disk 1"},
        LimitCase{"readmeMissing", With(kOne, {"--readme", "MANUAL.TXT"}),
                  "--readme MANUAL.TXT: not found at the top of disk 1"},
        LimitCase{"destinationHostPath", With(kOne, {"--destination", "/opt/soft"}),
                  "--destination '/opt/soft': a DOS path with drive expected"},
        LimitCase{"destinationWithoutRoot", With(kOne, {"--destination", "C:SOFT"}),
                  "--destination 'C:SOFT': a DOS path with drive expected"},
        LimitCase{"destinationSlashes", With(kOne, {"--destination", "C:\\A/B"}), "a DOS path with drive"},
        // A default is named by the option it came from.
        LimitCase{
            "baseNameSlash", With(kOne, {"--base-name", "a/b"}),
            "build: the default destination 'C:\\A/B' (C:\\ and --base-name 'a/b', in capitals; or give "
            "--destination): a DOS path with drive expected"},
        LimitCase{"baseNameOverTheShortDescription", With(kOne, {"--base-name", Repeat(40)}),
                  "build: --short-description is not given and defaults to --base-name '" + Repeat(40) +
                      "': 40 characters; the header holds at most 32"},
        LimitCase{"destinationOverTheField", With(kOne, {"--destination", "C:\\" + Repeat(54)}),
                  "57 characters; the entry field holds 56"},
        LimitCase{"defaultDestinationOverTheField",
                  With(kOne, {"--base-name", Repeat(60), "--short-description", "S"}),
                  "build: the default destination 'C:\\" + Repeat(60, 'X') + "' (C:\\ and --base-name '" +
                      Repeat(60) +
                      "', in capitals; or give --destination): 63 characters; the entry field holds 56"},
        LimitCase{"languageThreeLetters", With(kOne, {"--language", "USA"}),
                  "--language 'USA': two letters expected"},
        LimitCase{"languageDigit", With(kOne, {"--language", "U1"}), "--language 'U1': two letters expected"},
        LimitCase{"subdirSlash", {"--disk", "@d1,subdir=A/B"}, "subdir 'A/B' holds '/'"},
        LimitCase{"subdirBackslash", {"--disk", "@d1,subdir=A\\B"}, "subdir 'A\\B' holds '\\'"},
        LimitCase{"subdirDrive", {"--disk", "@d1,subdir=D:X"}, "subdir 'D:X' names a drive"},
        LimitCase{"subdirControl", {"--disk", "@d1,subdir=A\tB"}, "subdir 'A\tB' holds a control character"},
        LimitCase{"subdirBeyondAscii",
                  {"--disk", "@d1,subdir=DISK\u00c9"},
                  "subdir 'DISK\u00c9' holds a character beyond ASCII, which the program would show as other "
                  "letters"},
        LimitCase{"diskOptionTypo", {"--disk", "@d1,subdr=DISK1"}, "unknown disk option 'subdr'"},
        LimitCase{"diskOptionAfterOne", {"--disk", "@d1,subdir=A,nmae=X.EXE"}, "unknown disk option 'nmae'"},
        LimitCase{"treeControlName", {"--disk", "@ctl"}, "the name 'BAD\\x01NAME' holds a control character"},
        LimitCase{
            "treeLinkOut", {"--disk", "@linkout"}, "symbolic link leads out of the tree (../plain.txt)"},
        // Checked whole before the disk-archive program is even looked for.
        LimitCase{"treeSpecialFile",
                  {"--disk", "@special", "--sfx", "@no-such-sfx"},
                  "zzz-fifo: not a regular file, directory or symbolic link"},
        LimitCase{"readyOver4GiB",
                  {"--disk", "@d1", "--disk", "@huge.exe"},
                  "huge.exe: 5368709120 bytes; an embedded file holds at most 4 GiB"},
        LimitCase{"readyTogetherOver4GiB",
                  {"--disk", "@big1.exe", "--disk", "@big2.exe"},
                  "a data file holds at most 4294967295 bytes (4 GiB) in all, however many disks carry it"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the refusals in the Fields suite: the longest texts that must still go in,
// given together in one run and read back from the header.
TEST(Pack, FieldsAtTheirLimitsAreAccepted) {
  PackBox b;
  // The longest names a host directory holds stand in for the installer
  // and the readme; the destination fills the entry field.
  std::string installer = Repeat(255, 'i'), readme = Repeat(255, 'r');
  // The packer looks for the installer at the top of disk 1 and wants it executable, so the file
  // has to be there with mode 0755. The readme needs to exist too, but not to be executable.
  WriteBytes(b.box / ("d1/" + installer), "#!/bin/sh\n", 0755);
  WriteBytes(b.box / ("d1/" + readme), "read");
  // Three characters of "C:\" and 53 letters make 56, the most the entry field holds. The Mistakes
  // suite uses 54 letters, 57 in all, and expects a refusal. The header field itself would take
  // 407.
  std::string destination = "C:\\" + Repeat(53, 'd');
  // The short description has to be given here: it would default to the base name, whose 256
  // characters are far over its limit of 32. In the --disk value "/" binds tighter than "+", so
  // the box path is joined first and the options are appended to it.
  RunResult r = b.Pack({"--base-name", Repeat(256, 'b'), "--version", Repeat(32, 'v'), "--short-description",
                        Repeat(32, 's'), "--long-description", Repeat(97, 'l'), "--language", "us",
                        "--installer", installer, "--readme", readme, "--destination", destination, "--disk",
                        b.box / "d1,name=" + Repeat(512, 'n') + ",subdir=" + Repeat(260, 'u')});
  // Fatal, because there is no package to parse if the run failed. The other tests stop at this
  // point for the same reason.
  ASSERT_EQ(r.code, 0) << r.err;
  Parsed p = Parse(ReadBytes(b.out));
  ASSERT_TRUE(p.ok);
  // The conversion to std::string reads up to the first NUL, so equality also shows that a field
  // filled to its limit is still terminated.
  EXPECT_EQ(std::string(p.header.baseName), Repeat(256, 'b'));
  EXPECT_EQ(std::string(p.header.defaultDestination), destination);
  EXPECT_EQ(std::string(p.header.installerName), installer);
  EXPECT_EQ(std::string(p.records[0].fileName), Repeat(512, 'n'));
  EXPECT_EQ(std::string(p.records[0].subdirectory), Repeat(260, 'u'));
}

// The header holds the texts in the program's character set (code page
// 437), one byte a letter, and the listing shows them in UTF-8 again; the
// field widths count those bytes.
TEST(Pack, TextsAreStoredInTheProgramsCharacterSet) {
  PackBox b;
  // The file name on the host is UTF-8, and so is the --installer text below. The lookup has to
  // succeed although the header stores the name in the other character set.
  WriteBytes(b.box / "d1/\u00DCBER.EXE", "#!/bin/sh\n", 0755);
  // "C:\CAFÉ\" is 8 letters, and 48 more make 56, exactly what the entry field holds. The É takes
  // two bytes in UTF-8, so a check that counted the bytes of the argument would wrongly refuse
  // this destination.
  const std::string dest = "C:\\CAF\u00C9\\" + Repeat(48, 'd');  // 56 letters, 57 bytes of UTF-8
  RunResult r = b.Pack({"--short-description", "Caf\u00E9 \u00F1", "--long-description",
                        "\u00DCberpr\u00FCfung: na\u00EFve caf\u00E9", "--version", "\u00BD", "--installer",
                        "\u00DCBER.EXE", "--destination", dest, "--disk", b.box / "d1"});
  ASSERT_EQ(r.code, 0) << r.err;
  Parsed p = Parse(ReadBytes(b.out));
  ASSERT_TRUE(p.ok);
  // In code page 437 é is 0x82 and ñ is 0xA4, one byte each.
  EXPECT_STREQ(p.header.shortDescription, "Caf\x82 \xA4");
  // The literal is cut after 0x9A and 0x81 because a hex escape takes in as many hex digits as
  // follow, and the next letters, b and f, are hex digits. 0x8B is followed by v and needs no cut.
  // The installer name below is cut for the same reason.
  EXPECT_STREQ(p.header.longDescription,
               "\x9A"
               "berpr\x81"
               "fung: na\x8Bve caf\x82");
  EXPECT_STREQ(p.header.version, "\xAB");
  EXPECT_STREQ(p.header.installerName,
               "\x9A"
               "BER.EXE");
  EXPECT_EQ(std::string(p.header.defaultDestination), "C:\\CAF\x90\\" + Repeat(48, 'd'));
  // The way back: the listing has to turn the stored bytes into the same UTF-8 text that was given
  // on the command line.
  RunResult list = RunTool({BinPath("tessaly-pack"), "list", b.out});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("shortDescription:     Caf\u00E9 \u00F1\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("longDescription:      \u00DCberpr\u00FCfung: na\u00EFve caf\u00E9\n"),
            std::string::npos);
  EXPECT_NE(list.out.find("defaultDestination:   " + dest + "\n"), std::string::npos) << list.out;
}

TEST(Pack, FifteenDisksAreAccepted) {
  PackBox b;
  std::vector<std::string> args;
  // The same directory serves for fifteen disks, which is allowed as long as the file names
  // differ. The Fields suite has the refusal of a sixteenth.
  for (int i = 1; i <= 15; ++i)
    args.insert(args.end(),
                {"--disk", b.box / "d1,name=D" + std::to_string(i) + ".EXE,subdir=S" + std::to_string(i)});
  RunResult r = b.Pack(args);
  ASSERT_EQ(r.code, 0) << r.err;
  Parsed p = Parse(ReadBytes(b.out));
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.records.size(), 15u);
  // The low four bits of diskFlags carry the disk number, counted from 1, and 15 is the highest
  // they can hold. That is why a package ends at fifteen disks: number 16 would be stored as 0.
  EXPECT_EQ(p.records[14].diskFlags & 15, 15);
}

TEST(Pack, DefaultsAndMenuLabel) {
  PackBox b;
  ASSERT_EQ(b.Pack({"--disk", b.box / "d1"}).code, 0);
  Parsed p = Parse(ReadBytes(b.out));
  ASSERT_TRUE(p.ok);
  EXPECT_STREQ(p.header.baseName, "OUT");
  EXPECT_STREQ(p.header.shortDescription, "OUT");
  EXPECT_STREQ(p.header.language, "US");
  EXPECT_STREQ(p.header.defaultDestination, "C:\\OUT");
  // Without --menu-label the flag for the extract label is set. The second run below asks for
  // "create", which leaves the flags at 0.
  EXPECT_EQ(p.header.optionFlags, kOptionExtractLabel);
  EXPECT_STREQ(p.records[0].fileName, "DISK1.EXE");
  // This run writes over the output of the first one, so it also shows that an existing package is
  // replaced when nothing is wrong.
  ASSERT_EQ(b.Pack({"--disk", b.box / "d1", "--menu-label", "create"}).code, 0);
  EXPECT_EQ(Parse(ReadBytes(b.out)).header.optionFlags, 0);
  struct stat st;
  // The package is a program to be run, so it must come out with execute permission. The mask
  // drops the file type bits that st_mode holds as well.
  ASSERT_EQ(stat(b.out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Directories become disk archives that unpack to the same trees.
TEST(Pack, PackageFromDirectoriesUnpacks) {
  PackBox b;
  RunResult r =
      b.Pack({"--base-name", "demo", "--version", "2.5", "--short-description", "Demo", "--long-description",
              "A demo package", "--installer", "INSTALL", "--readme", "README.TXT", "--destination",
              "C:\\DEMO", "--disk", b.box / "d1,subdir=DISK1", "--disk", b.box / "d2,subdir=DISK2"});
  ASSERT_EQ(r.code, 0) << r.err;
  Parsed p = Parse(ReadBytes(b.out));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.image, FakeStub());  // no terms asked for: the image is untouched
  EXPECT_STREQ(p.header.baseName, "demo");
  EXPECT_STREQ(p.header.installerName, "INSTALL");
  EXPECT_STREQ(p.header.readmeName, "README.TXT");
  ASSERT_EQ(p.records.size(), 2u);
  const char* names[] = {"DISK1.EXE", "DISK2.EXE"};
  const char* subdirs[] = {"DISK1", "DISK2"};
  // What Tree should return for each unpacked disk: paths relative to its root, with a slash at
  // the end of a directory.
  std::vector<std::vector<std::string>> trees = {{"INSTALL", "README.TXT"}, {"DATA/", "DATA/PART.DAT"}};
  // Takes each embedded file out of the package, makes it a program again and lets it unpack
  // itself into its own folder, so the archive is judged by what it restores and not by its bytes.
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_STREQ(p.records[k].fileName, names[k]);
    EXPECT_STREQ(p.records[k].subdirectory, subdirs[k]);
    // Records count from 0 but disk numbers from 1, so the first record carries 1 and the second
    // 2.
    EXPECT_EQ(p.records[k].diskFlags, k + 1);
    std::string exe = b.box / names[k];
    WriteBytes(exe, p.files[k], 0755);
    RunResult u = RunTool({exe, "-d", "-o", b.box / ("dest/" + std::string(subdirs[k]))});
    ASSERT_EQ(u.code, 0) << u.err;
    EXPECT_EQ(Tree(b.box / ("dest/" + std::string(subdirs[k]))), trees[k]);
  }
  EXPECT_EQ(ReadBytes(b.box / "dest/DISK2/DATA/PART.DAT"), std::string(5000, 'd'));
  // File modes have to survive packing and unpacking, as an installer that lost its execute bits
  // could not be started.
  struct stat st;
  ASSERT_EQ(stat((b.box / "dest/DISK1/INSTALL").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Pack, ReadyArchivesAreCarriedAsTheyAre) {
  PackBox b;
  mkdir((b.box / "arc").c_str(), 0755);
  // Makes a finished archive with the packer's own disk command. The package below takes it by
  // path, as a user would who built the disks beforehand.
  RunResult d = RunTool(
      {BinPath("tessaly-pack"), "disk", b.box / "d2", "-o", b.box / "arc/second.exe", "--level", "1"});
  ASSERT_EQ(d.code, 0) << d.err;
  // The archive is given twice. By default its file name in capitals is used, SECOND.EXE, so the
  // second mention needs name= to avoid two disks with the same name.
  RunResult r = b.Pack({"--disk", b.box / "d1", "--disk", b.box / "arc/second.exe,subdir=TWO", "--disk",
                        b.box / "arc/second.exe,name=THIRD.EXE"});
  ASSERT_EQ(r.code, 0) << r.err;
  Parsed p = Parse(ReadBytes(b.out));
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.records.size(), 3u);
  EXPECT_STREQ(p.records[0].fileName, "DISK1.EXE");
  EXPECT_STREQ(p.records[1].fileName, "SECOND.EXE");
  EXPECT_STREQ(p.records[1].subdirectory, "TWO");
  EXPECT_STREQ(p.records[2].fileName, "THIRD.EXE");
  // Both copies must match the file byte for byte: an executable given as a disk is embedded, not
  // packed a second time.
  std::string ready = ReadBytes(b.box / "arc/second.exe");
  EXPECT_EQ(p.files[1], ready);
  EXPECT_EQ(p.files[2], ready);
}

// A page as the terms area holds it: empty first line, the text, empty
// lines, the label.
std::string Page(int n, const std::vector<std::string>& text) {
  std::string page;
  for (int line = 1; line <= 12; ++line) {
    if (line >= 2 && line - 2 < int(text.size())) page += text[std::size_t(line - 2)];
    // 56 spaces and the 8 characters of "Page 1/4" make 64, so the label ends at the right edge of
    // a full line.
    if (line == 12) page += Repeat(56, ' ') + "Page " + std::to_string(n) + "/4";
    if (line < 12) page += '\n';
  }
  // Adding the character '\0' really appends a byte, which a string literal "\0" would not do.
  // This NUL ends the page, and the next one follows directly.
  return page + '\0';
}

TEST(Pack, TermsArePlacedIntoTheArea) {
  PackBox b;
  std::string ten;
  std::vector<std::string> tenLines;
  // "Clause 1" has 8 characters and gets 56 dots, "Clause 10" has 9 and gets 55, so the ten lines
  // are 64 wide. With its empty line, newlines, label and NUL this fullest page takes 1 + 10 * 65
  // + 64 + 1 = 716 bytes.
  for (int i = 1; i <= 10; ++i) {
    tenLines.push_back("Clause " + std::to_string(i) + Repeat(i == 10 ? 55 : 56, '.'));
    ten += tenLines.back() + "\r\n";  // CRLF files are taken as well
  }
  ASSERT_EQ(tenLines[9].size(), 64u);
  // Page 3 starts with a blank line that must be kept, while the blank lines at its end merge with
  // the fill. Page 4 uses the two lines the last page may have.
  WriteBytes(b.box / "terms.txt", "First page.\n  Indented.\n----\n" + ten +
                                      "----\n\nAfter a blank line.\n\n\n----\nLast words.\nPHXWWG\n");
  RunResult r = b.Pack({"--disk", b.box / "d1", "--terms", b.box / "terms.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  Parsed p = Parse(ReadBytes(b.out));
  ASSERT_TRUE(p.ok);
  std::string stub = FakeStub();
  // The length is passed so that the whole magic is searched for, whatever bytes it holds and
  // whether or not a NUL ends it.
  std::size_t at = stub.find(std::string(kTermsMagic, sizeof kTermsMagic));
  // The text is written over the area and not inserted. A change of size would move what lies
  // behind it in the image.
  ASSERT_EQ(p.image.size(), stub.size());
  // Everything outside the area is the image as it was.
  EXPECT_EQ(p.image.substr(0, at + sizeof kTermsMagic), stub.substr(0, at + sizeof kTermsMagic));
  EXPECT_EQ(p.image.substr(at + kTermsAreaSize), stub.substr(at + kTermsAreaSize));
  // The byte right after the magic is 1 once terms were placed. The text starts one byte further
  // on, which is where the comparison below begins.
  EXPECT_EQ(p.image[at + sizeof kTermsMagic], 1);
  std::string expected = Page(1, {"First page.", "  Indented."}) + Page(2, tenLines) +
                         Page(3, {"", "After a blank line."}) + Page(4, {"Last words.", "PHXWWG"});
  std::string text = p.image.substr(at + sizeof kTermsMagic + 1, kTermsTextSize);
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  // Nothing but NUL bytes may follow the fourth page up to the end of the text area: npos means
  // that no other byte was found.
  EXPECT_EQ(text.find_first_not_of('\0', expected.size()), std::string::npos);

  RunResult list = RunTool({BinPath("tessaly-pack"), "list", b.out});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("the publisher's own"), std::string::npos) << list.out;
}

// --images DIR: both images from one folder, such as a build tree for
// another machine; --stub and --sfx still name one of them.
TEST(Pack, ImagesFromOneFolder) {
  PackBox b;
  // The files in the folder must have these two names, since they are what the packer looks for
  // under --images.
  WriteBytes(b.box / "images/tessaly", FakeStub(), 0755);
  WriteBytes(b.box / "images/tessaly-sfx", ReadBytes(BinPath("tessaly-sfx")), 0755);
  // The command is spelled out here instead of going through b.Pack, so that no --stub or --sfx is
  // on it and the images can come from nowhere but the folder.
  const std::vector<std::string> build = {
      BinPath("tessaly-pack"), "build", "-o", b.out, "--level", "1", "--disk", b.box / "d1"};
  RunResult r = RunTool(With(build, {"--images", b.box / "images"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Parse(ReadBytes(b.out)).image, FakeStub());
  RunResult list = RunTool({BinPath("tessaly-pack"), "list", b.out});
  EXPECT_NE(list.out.find(std::string("disk archive, ") + kBuildArchitecture +
                          ", tessaly-sfx " TESSALY_VERSION "\n"),
            std::string::npos)
      << list.out;

  // Each image is looked for in DIR, not beside the packer.
  ASSERT_EQ(unlink((b.box / "images/tessaly-sfx").c_str()), 0);
  // The folder still has the program image but no longer the disk-archive program. The run must
  // fail and name the missing path, although the build's own copy exists elsewhere.
  r = RunTool(With(build, {"--images", b.box / "images"}));
  EXPECT_NE(r.code, 0);
  EXPECT_NE(
      r.err.find("--images " + b.box / "images: no tessaly-sfx in it (" + b.box / "images/tessaly-sfx)"),
      std::string::npos)
      << r.err;
  // --sfx fills the gap: an image named directly is not looked for in the folder, while the other
  // one still is.
  r = RunTool(With(build, {"--images", b.box / "images", "--sfx", BinPath("tessaly-sfx")}));
  EXPECT_EQ(r.code, 0) << r.err;
  // The reverse check with a folder that does not exist. --sfx covers the disk-archive program, so
  // the complaint has to be about the program image.
  r = RunTool(With(build, {"--images", b.box / "none", "--sfx", BinPath("tessaly-sfx")}));
  EXPECT_NE(r.err.find("--images " + b.box / "none: no tessaly in it (" + b.box / "none/tessaly)"),
            std::string::npos)
      << r.err;
}

// A disk archive made on its own is no program without the disk-archive
// program either.
TEST(PackDisk, TheDiskArchiveProgramMustBeAProgramImage) {
  PackBox b;
  WriteBytes(b.box / "script.sh", "#!/bin/sh\nexit 0\n", 0755);
  WriteBytes(b.box / "unmarked", FakeStub(ElfHead(), nullptr), 0755);
  // The expected texts use the join of the box path as well: "/" binds tighter than "+", so the
  // result reads "--sfx", the full path of the file, then the message. They depend on the box and
  // so cannot be parameters fixed beforehand.
  const struct {
    std::string sfx;
    std::string message;
  } cases[] = {
      {b.box / "script.sh", "--sfx " + b.box / "script.sh: not a program image"},
      {b.box / "none", "--sfx " + b.box / "none: No such file"},
      {BinPath("tessaly"), "--sfx " + BinPath("tessaly") + ": the distribution program (tessaly "},
      {b.box / "unmarked",
       "--sfx " + b.box / "unmarked: an ELF program without the mark of the disk-archive"},
  };
  for (const auto& c : cases) {
    // Adds the image's path to any failure inside the loop, which would otherwise not tell which
    // case it was.
    SCOPED_TRACE(c.sfx);
    RunResult r =
        RunTool({BinPath("tessaly-pack"), "disk", b.box / "d1", "-o", b.box / "D.EXE", "--sfx", c.sfx});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The refusal must come before an output file is left behind, as a half-made D.EXE could be
    // taken for an archive.
    EXPECT_FALSE(PathExists(b.box / "D.EXE"));
  }
}

TEST(Pack, TermsFitTheRealProgram) {
  PackBox b;
  // Four pages again, with text on the first and last. The fake stub shows where the bytes go;
  // this run shows that the built program has an area the packer can find and fill.
  WriteBytes(b.box / "terms.txt", "Ours.\n----\n----\n----\nEnd.\n");
  RunResult r =
      b.Pack({"--disk", b.box / "d1", "--terms", b.box / "terms.txt", "--stub", BinPath("tessaly")});
  ASSERT_EQ(r.code, 0) << r.err;
  RunResult list = RunTool({BinPath("tessaly-pack"), "list", b.out});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("the publisher's own"), std::string::npos) << list.out;
  // Without --terms the program keeps its built-in pages.
  ASSERT_EQ(b.Pack({"--disk", b.box / "d1", "--stub", BinPath("tessaly")}).code, 0);
  list = RunTool({BinPath("tessaly-pack"), "list", b.out});
  EXPECT_NE(list.out.find("built-in"), std::string::npos) << list.out;
}

// One damaged file for the list command. make gets the bytes of a good package and returns the
// file to try; it is a plain function pointer, so the lambdas below cannot capture anything. code
// is the exit status expected.
struct ListCase {
  const char* name;
  std::string (*make)(const std::string& good);
  int code;
  const char* message;
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class PackList : public ::testing::TestWithParam<ListCase> {};

// Builds a good package, has the case spoil it and lists the result. The exit code tells the kinds
// of damage apart: 2 for a missing signature, 3 for lengths or signatures that do not agree, 5 for
// bad records.
TEST_P(PackList, InvalidFilesAreNamedWithTheProgramsExitCode) {
  PackBox b;
  ASSERT_EQ(b.Pack({"--disk", b.box / "d1"}).code, 0);
  WriteBytes(b.box / "FILE.EXE", GetParam().make(ReadBytes(b.out)));
  RunResult r = RunTool({BinPath("tessaly-pack"), "list", b.box / "FILE.EXE"});
  EXPECT_EQ(r.code, GetParam().code) << r.err;
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  // Nothing may be listed before the file has been checked through, so that a script reading
  // stdout never gets half a listing.
  EXPECT_TRUE(r.out.empty()) << r.out;
}

// The smallest package with a disk: one file of three bytes. The -1 leaves the disk flags to the
// builder, which numbers the disks from 1. Cases change one thing in it and build a block the
// packer itself would refuse to make.
PackageInput OneDisk() {
  PackageInput s;
  s.baseName = "X";
  s.disks.push_back({"DISK1.EXE", "", "abc", -1});
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Files, PackList,
    ::testing::Values(
        ListCase{"truncated", [](const std::string& g) { return g.substr(0, g.size() - 100); }, 2,
                 "invalid signature"},
        ListCase{"foreign", [](const std::string&) { return ReadBytes(BinPath("tessaly-sfx")); }, 2,
                 "invalid signature"},
        ListCase{"empty", [](const std::string&) { return std::string(); }, 2, "invalid signature"},
        ListCase{"lengthBeyondFile",
                 [](const std::string& g) {
                   std::string s = g;
                   // The last four bytes of a package hold a length, low byte first. Setting it to
                   // the file size plus one makes it reach one byte before the start of the file,
                   // while the signature at the end stays intact.
                   s.replace(s.size() - 4, 4, LE(uint32_t(s.size() + 1), 4));
                   return s;
                 },
                 3, "does not fit"},
        ListCase{"leadingDiffers",
                 [](const std::string& g) {
                   PackageInput s = OneDisk();
                   // The block has a signature at both ends. Changing the leading one alone gets
                   // the file past the first look at its end and fails where the two are compared.
                   s.leadingSignature = "EX02";
                   // Parsing the good package gives back its program image without the data block,
                   // so a different block can be put behind the same program. The cases below do
                   // the same.
                   return Parse(g).image + BuildDataBlock(s);
                 },
                 3, "Cross Match"},
        ListCase{"filesLongerThanBlock",
                 [](const std::string& g) {
                   // The record claims more bytes than the block holds.
                   std::string block = BuildDataBlock(OneDisk());
                   // Overwrites the size field of the first record, 514 bytes into it, with 1003.
                   // The file there is "abc", 3 bytes long, so the record claims 1000 more than
                   // the block has.
                   block.replace(kSignatureSize + kHeaderSize + 514, 4, LE(1003, 4));
                   return Parse(g).image + block;
                 },
                 3, "the embedded files need"},
        ListCase{"badDiskId",
                 [](const std::string& g) {
                   PackageInput s = OneDisk();
                   // The low four bits of 0x42 are 2, but this is the first record and should
                   // carry 1.
                   s.disks[0].diskFlags = 0x42;
                   return Parse(g).image + BuildDataBlock(s);
                 },
                 5, "carries disk number 2"},
        ListCase{"sixteenDisks",
                 [](const std::string& g) {
                   PackageInput s = OneDisk();
                   // Adds D2 to D16 to the disk already there, 16 records in all. The sixteenth
                   // number does not fit into four bits: 16 & 15 is 0, which is the number the
                   // message reports.
                   for (int i = 2; i <= 16; ++i) s.disks.push_back({"D" + std::to_string(i), "", "", -1});
                   return Parse(g).image + BuildDataBlock(s);
                 },
                 5, "record 16 carries disk number 0"},
        ListCase{"badFileName",
                 [](const std::string& g) {
                   PackageInput s = OneDisk();
                   // The name leads out of the destination. The packer refuses such names, but a
                   // file from elsewhere can hold one, so the listing checks again.
                   s.disks[0].fileName = "..\\X.EXE";
                   return Parse(g).image + BuildDataBlock(s);
                 },
                 5, "bad file name"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PackListing, GoodFileShowsHeaderAndRecords) {
  PackBox b;
  ASSERT_EQ(b.Pack({"--base-name",
                    "PKG00001",
                    "--version",
                    "A.01.03",
                    "--short-description",
                    "Short",
                    "--long-description",
                    "Longer text",
                    "--language",
                    "DE",
                    "--installer",
                    "INSTALL",
                    "--readme",
                    "README.TXT",
                    "--destination",
                    "C:\\PKG",
                    "--menu-label",
                    "create",
                    "--disk",
                    b.box / "d1,subdir=ONE",
                    "--disk",
                    b.box / "d2,subdir=TWO"})
                .code,
            0);
  RunResult r = RunTool({BinPath("tessaly-pack"), "list", b.out});
  ASSERT_EQ(r.code, 0) << r.err;
  Parsed p = Parse(ReadBytes(b.out));
  // Labels are padded so that values start in column 23, and the expected texts end with the
  // newline. A value that is cut short or has something added is therefore noticed.
  const char* expected[] = {
      "baseName:             PKG00001\n",
      "version:              A.01.03\n",
      "shortDescription:     Short\n",
      "longDescription:      Longer text\n",
      "language:             DE\n",
      "diskCount:            2\n",
      "optionFlags:          0x00 (menu label: create)\n",
      "installerName:        INSTALL\n",
      "readmeName:           README.TXT\n",
      "defaultDestination:   C:\\PKG\n",
      "Terms pages:          built-in\n",
  };
  for (const char* line : expected) EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  for (std::size_t k = 0; k < 2; ++k) {
    // The size comes from the parsed record, since the length of a packed directory is not known
    // beforehand. The flags are written as "0x0" and one digit, which suits disk numbers up to 9.
    std::string line = "Disk " + std::to_string(k + 1) + ": fileName DISK" + std::to_string(k + 1) +
                       ".EXE, fileSize " + std::to_string(DiskFileSize(&p.records[k])) + ", diskFlags 0x0" +
                       std::to_string(k + 1) + ", subdirectory \"" + (k == 0 ? "ONE" : "TWO") +
                       "\", disk archive, " + kBuildArchitecture + ", tessaly-sfx " TESSALY_VERSION "\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
  EXPECT_NE(r.out.find(std::string("Architecture:         ") + kBuildArchitecture +
                       "\nImage mark:           tessaly 0.9-fake\n"),
            std::string::npos)
      << r.out;
}

// A package put together without the packer's checks: the listing names
// what each program is built for, and nothing for a script.
TEST(PackListing, NamesEachProgramsArchitecture) {
  ScratchDir box;
  // The package is assembled in memory and written by the library directly, because the packer
  // would refuse to mix machines as this one does.
  PackageInput pkg;
  pkg.baseName = "MIXED";
  // A foreign program, a script, and the bare disk-archive program with no disk behind it. That
  // last one is expected as "other program" too: being the right program is not enough to be
  // listed as a disk archive.
  pkg.disks = {{"ONE.EXE", "", FakeStub(ElfHead(EM_S390, ELFDATA2MSB)), -1},
               {"TWO.EXE", "", "#!/bin/sh\nexit 0\n", -1},
               {"THREE.EXE", "", ReadBytes(BinPath("tessaly-sfx")), -1}};
  std::string error;
  ASSERT_TRUE(WriteDistributionImage(FakeStub(ElfHead(EM_AARCH64)), pkg, box / "MIXED.EXE", &error)) << error;
  RunResult r = RunTool({BinPath("tessaly-pack"), "list", box / "MIXED.EXE"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The script's size is written out: "#!/bin/sh" and its newline are 10 bytes, "exit 0" and its
  // newline 7, together 17. Its line ends right after "other program", so an architecture shown
  // for it would break the match.
  const std::string expected[] = {
      "Architecture:         aarch64\n",
      "fileName ONE.EXE, fileSize " + std::to_string(pkg.disks[0].contents.size()) +
          ", diskFlags 0x01, subdirectory \"\", other program, s390x\n",
      "fileName TWO.EXE, fileSize 17, diskFlags 0x02, subdirectory \"\", other program\n",
      ", diskFlags 0x03, subdirectory \"\", other program, " + std::string(kBuildArchitecture) + "\n",
  };
  for (const std::string& line : expected) EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

// A package of the build's own programs names what each image is, the
// version it was built as and what it runs on; so does a disk archive on
// its own.
TEST(PackListing, NamesTheKindAndVersionOfEachImage) {
  PackBox b;
  RunResult r =
      b.Pack({"--disk", b.box / "d1", "--disk", b.box / "d2,subdir=TWO", "--stub", BinPath("tessaly")});
  ASSERT_EQ(r.code, 0) << r.err;
  RunResult disk = RunTool({BinPath("tessaly-pack"), "disk", b.box / "d2", "-o", b.box / "D.EXE", "--sfx",
                            BinPath("tessaly-sfx")});
  ASSERT_EQ(disk.code, 0) << disk.err;
  const std::string arch = kBuildArchitecture;
  // Each row pairs a file with a piece of its listing. The two disks are told apart by their
  // subdirectory, empty for the first and TWO for the second, as the rest of their text is the
  // same.
  const struct {
    std::string file;
    std::string line;
  } cases[] = {
      {b.out, "Architecture:         " + arch + "\nImage mark:           tessaly " TESSALY_VERSION "\n"},
      {b.out, "subdirectory \"\", disk archive, " + arch + ", tessaly-sfx " TESSALY_VERSION "\n"},
      {b.out, "subdirectory \"TWO\", disk archive, " + arch + ", tessaly-sfx " TESSALY_VERSION "\n"},
      {b.box / "D.EXE",
       "Architecture:         " + arch + "\nImage mark:           tessaly-sfx " TESSALY_VERSION "\n"},
  };
  for (const auto& c : cases) {
    RunResult list = RunTool({BinPath("tessaly-pack"), "list", c.file});
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_NE(list.out.find(c.line), std::string::npos) << c.line << list.out;
  }
}

struct HelpCase {
  const char* name;
  std::vector<std::string> args;
};
void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }

class PackHelp : public ::testing::TestWithParam<HelpCase> {};

// Help that was asked for is a success: exit code 0 and the text on stdout. PackUsage below has
// the other side, where a wrong command fails and writes to stderr.
TEST_P(PackHelp, EveryCommandHasHelp) {
  std::vector<std::string> args = GetParam().args;
  args.insert(args.begin(), BinPath("tessaly-pack"));
  RunResult r = RunTool(args);
  EXPECT_EQ(r.code, 0) << r.err;
  // Searching backwards from position 0 can match at the very start and nowhere else, so this
  // tests that the output begins with "Usage: ".
  EXPECT_EQ(r.out.rfind("Usage: ", 0), 0u) << r.out;
}

// The last case has --help behind other options of a build that names no disk. Help has to win
// over the complaint about the missing disk.
INSTANTIATE_TEST_SUITE_P(Commands, PackHelp,
                         ::testing::Values(HelpCase{"main", {"--help"}},
                                           HelpCase{"build", {"build", "--help"}},
                                           HelpCase{"disk", {"disk", "--help"}},
                                           HelpCase{"list", {"list", "--help"}},
                                           HelpCase{"buildAmongOthers", {"build", "-o", "x", "--help"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PackUsage, WrongCommandsFail) {
  // No command, an unknown one, list with no file and with two, and disk or build with their
  // arguments incomplete: "disk dir" and "build --disk x" both lack -o. The loop takes a copy of
  // each list so that the program's path can be put in front.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"pack"}, {"list"}, {"list", "a", "b"}, {"disk"}, {"disk", "dir"}, {"build", "--disk", "x"}}) {
    args.insert(args.begin(), BinPath("tessaly-pack"));
    RunResult r = RunTool(args);
    // The size printed on failure counts the program's path too, so 1 stands for the run without a
    // command.
    EXPECT_NE(r.code, 0) << args.size();
    EXPECT_FALSE(r.err.empty());
  }
}

}  // namespace
