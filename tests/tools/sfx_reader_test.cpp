// The disk-archive reader on hand-made tar streams: the header forms other
// writers use, and the damage a stream can carry.
#include "archive/sfx_reader.h"

#include <gtest/gtest.h>

#include "archive/sfx_steps.h"
#include "tests/tools/tar_records.h"
#include "tests/tools/tool_run.h"

namespace {

// One tar stream under test and what the reader must make of it. StreamCases() fills these, and
// the test below puts each through both verification and extraction.
struct StreamCase {
  const char* name;
  std::string stream;  // compressed
  // The one verdict for both paths: a true case must verify and unpack, a false one must fail at
  // both.
  bool good;
  std::map<std::string, std::string> files;  // what a good one unpacks (with -d)
  const char* fault = nullptr;               // what a bad one is refused for, where a case tells
};
// GoogleTest finds this by argument-dependent lookup and uses it to print a parameter; without it
// a failing case would be shown as the raw bytes of the struct. It has to stay in the same
// namespace as StreamCase.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// Builds the table in two stages: first headers with one peculiarity apiece and ready-made
// streams, then the cases that combine them. The local strings are copied into the returned cases,
// so nothing in the table points back here.
std::vector<StreamCase> StreamCases() {
  // 120 + 1 + 150 + 4 = 275 bytes, more than the 100 of a tar header's name field and the 155 of
  // its prefix can hold together. Only a GNU long name or a pax path record can carry it whole.
  std::string longName = std::string(120, 'd') + "/" + std::string(150, 'f') + ".txt";
  Header plain;
  plain.name = "A.TXT";
  auto file = [](std::string name, std::string data) {
    Header h;
    h.name = std::move(name);
    return Member(h, data);
  };
  // A GNU long-name entry: its data is the name of the entry that follows. The size counts the
  // closing NUL, here 275 + 1 = 276. The following header holds just the first 100 bytes, so a
  // reader that ignored this entry would unpack a file with a shortened name.
  Header gnuName;
  gnuName.name = "././@LongLink";
  gnuName.type = 'L';
  gnuName.size = longName.size() + 1;
  // Promises 5000 bytes where the stream goes on with one padded record and the end marker, so the
  // data runs out before the size is met.
  Header cut = plain;
  cut.size = 5000;
  // The header says 0 and the pax record ahead of it says 5. The pax size must win: with the
  // header's own, the record holding the data would be taken for the next header.
  Header zeroSize = plain;
  zeroSize.size = 0;
  // A size of 5 written in binary instead of octal digits, the form tar writers use for sizes too
  // large for the octal field. Five bytes are enough to tell whether the form is read.
  Header big = plain;
  big.base256Size = true;
  big.size = 5;
  // Puts the stored header checksum off by one, with the other fields those of a plain entry.
  Header badSum = plain;
  badSum.checksumDelta = 1;
  // The stored path is the prefix, a slash and the name, so this one must unpack as
  // dir1/dir2/file.txt.
  Header prefixed;
  prefixed.name = "file.txt";
  prefixed.prefix = "dir1/dir2";
  // Old tar headers have no type for directories: the type is NUL as for a file, and just the
  // slash at the end of the name tells. The case unpacks a file below OLD, which fails if OLD was
  // made as a file.
  Header v7dir;
  v7dir.name = "OLD/";
  v7dir.type = '\0';
  // One sound frame holding one file and the end marker; the cases on cut frames and on bytes
  // around a frame start from it.
  std::string good = Zstd(file("A.TXT", "alpha") + kEnd);
  // Three files, the second's data across the cuts of frames.
  std::string spread(3000, 'x');
  // Steps of 7 through 26 letters give a, h, o, v, c and so on, repeating after 26 bytes. Since
  // 1536 % 26 is 2, a piece unpacked one frame too early or too late gives different bytes, which
  // a run of a single letter would hide.
  for (std::size_t i = 0; i < spread.size(); ++i) spread[i] = char('a' + i * 7 % 26);
  // In bytes: A.TXT takes 0 to 1024, the header of B.TXT 1024 to 1536, its data padded to 3072
  // runs to 4608, C.TXT ends at 5632 and the end marker at 6656.
  std::string tar3 = file("A.TXT", "alpha") + file("B.TXT", spread) + file("C.TXT", "gamma") + kEnd;
  // The first cut falls between B.TXT's header and its data, the second 1536 bytes into that data.
  // B.TXT thus needs all three frames, and both cuts lie on whole 512-byte records, which the
  // index demands.
  std::vector<std::size_t> cuts = {1536, 3072};
  std::map<std::string, std::string> files3 = {{"A.TXT", "alpha"}, {"B.TXT", spread}, {"C.TXT", "gamma"}};
  std::string framed = Framed(tar3, cuts);
  // Takes the index alone off the end: 8 bytes ahead of the entries, 16 for each of three frames,
  // 12 behind them, 68 in all. A change to the index layout or to the number of cuts must be made
  // here too.
  std::string indexOf = framed.substr(framed.size() - (8 + 3 * 16 + 12));
  // The same three pieces as in framed, compressed one by one so that cases can reorder them or
  // put bytes between them. Paired with indexOf, they must have the lengths that index lists.
  std::string f1 = Zstd(tar3.substr(0, 1536)), f2 = Zstd(tar3.substr(1536, 1536)),
              f3 = Zstd(tar3.substr(3072));
  // The second and third frames trade places; the index lists them as
  // they stood.
  std::string reordered = f1 + f3 + f2 + indexOf;
  std::string noSize;
  {
    // Leaves the content size out of the frame header. The flag is needed because a single call
    // with ZSTD_e_end knows the whole input and would record its size. The case lists the true
    // 2048 bytes in its index, so the size absent from the frame is what it is refused for.
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    std::string tar = file("A.TXT", "alpha") + kEnd;
    noSize.resize(ZSTD_compressBound(tar.size()));
    ZSTD_inBuffer in{tar.data(), tar.size(), 0};
    ZSTD_outBuffer out{noSize.data(), noSize.size(), 0};
    // The buffer has the compress bound, so this one call can take all the input and finish the
    // frame; out.pos is then the frame's length.
    ZSTD_compressStream2(c, &out, &in, ZSTD_e_end);
    noSize.resize(out.pos);
    ZSTD_freeCCtx(c);
  }
  // Frames as another writer may make them: with a checksum of what they
  // decode to, or naming a dictionary the reader has none of.
  auto frameWith = [](const std::string& tar, bool checksum, bool dictId) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    std::string f(ZSTD_compressBound(tar.size()), '\0');
    // Compressing in one call lets zstd write a single-segment header for so small an input, which
    // the byte positions used below depend on.
    f.resize(ZSTD_compress2(c, f.data(), f.size(), tar.data(), tar.size()));
    ZSTD_freeCCtx(c);
    if (dictId) {
      // One byte of dictionary ID behind the descriptor (a single segment
      // has no window byte).
      f[4] = char(f[4] | 1);
      // The ID goes in at 5, ahead of the content size, and makes the frame a byte longer. The
      // caller measures the frame after this, so its index still agrees.
      f.insert(5, 1, '\x07');
    }
    return f;
  };
  // Cuts tar3 where cuts does, but with frames from frameWith, and writes an index that matches
  // them. What is refused is then the frame itself and not its listing.
  auto framedWith = [&](bool checksum, bool dictId, bool damageLast) {
    std::string out;
    std::vector<IndexedFrame> listed;
    for (std::size_t from : {std::size_t(0), std::size_t(1536), std::size_t(3072)}) {
      std::size_t to = from == 3072 ? tar3.size() : from + 1536;
      // Only the middle frame names a dictionary, so the first is an ordinary one.
      std::string f = frameWith(tar3.substr(from, to - from), checksum, dictId && from == 1536);
      // With checksums on, the last byte of a frame belongs to its checksum. Flipping a bit there
      // leaves the compressed data whole, so nothing but the comparison of checksums can notice.
      if (damageLast && from == 3072) f.back() = char(f.back() ^ 1);
      // Must come before the frame is appended: out.size() is the frame's start only until then.
      listed.push_back({out.size(), f.size(), to - from});
      out += f;
    }
    return out + FrameIndex(listed);
  };
  std::string countHuge = framed;
  // The count of frames stands 12 bytes from the end. Set to 4294967295, at 16 bytes an entry, it
  // claims an index of 68719476720 bytes, a product that does not fit 32 bits.
  countHuge.replace(countHuge.size() - 12, 4, "\xff\xff\xff\xff");
  std::string skip = SkippableFrame("note");
  // The fields are name, stream, good, files and fault. Many index cases alter the stream that
  // indexedFrames shows to be accepted, so the fault text tells which check refused them. Altered
  // values stay plausible where they can: indexedContentLies makes 1536 into 2048, still whole
  // records, so it has to be caught by comparison with the frame. indexedFrameTooLong passes the
  // limit by its tar header and end marker.
  return {
      {"ustarPrefix", Zstd(Member(prefixed, "hello") + kEnd), true, {{"dir1/dir2/file.txt", "hello"}}},
      {"gnuLongName",
       Zstd(Member(gnuName, longName + '\0') + file(longName.substr(0, 100), "long") + kEnd),
       true,
       {{longName, "long"}}},
      {"paxPathAndSize",
       Zstd(Pax(PaxRecord("path", longName) + PaxRecord("size", "5")) + Record(zeroSize) + Padded("sized") +
            kEnd),
       true,
       {{longName, "sized"}}},
      {"paxUnknownKeysIgnored",
       Zstd(Pax(PaxRecord("SCHILY.xattr.user.x", "y") + PaxRecord("uname", "someone")) +
            file("A.TXT", "alpha") + kEnd),
       true,
       {{"A.TXT", "alpha"}}},
      {"base256Size", Zstd(Member(big, "bytes") + kEnd), true, {{"A.TXT", "bytes"}}},
      {"twoFrames",
       Zstd(file("A.TXT", "alpha")) + Zstd(file("B.TXT", "beta") + kEnd),
       true,
       {{"A.TXT", "alpha"}, {"B.TXT", "beta"}}},
      {"v7DirectoryBySlash", Zstd(Record(v7dir) + file("OLD/F", "f") + kEnd), true, {{"OLD/F", "f"}}},
      {"oneEndRecordSuffices",
       Zstd(file("A.TXT", "alpha") + std::string(512, '\0')),
       true,
       {{"A.TXT", "alpha"}}},
      {"headerChecksumWrong", Zstd(Member(badSum, "alpha") + kEnd), false, {}},
      {"noEndMarker", Zstd(file("A.TXT", "alpha")), false, {}},
      {"dataAfterEndMarker", Zstd(file("A.TXT", "alpha") + kEnd + file("B.TXT", "beta")), false, {}},
      {"dataCutShort", Zstd(Record(cut) + Padded("short") + kEnd), false, {}},
      {"notWholeRecords", Zstd(file("A.TXT", "alpha") + kEnd + "xyz"), false, {}},
      {"paxRecordMalformed", Zstd(Pax("99 path=x\n") + file("A.TXT", "alpha") + kEnd), false, {}},
      {"paxNulInPath",
       Zstd(Pax(PaxRecord("path", std::string("A\0B", 3))) + file("A.TXT", "alpha") + kEnd),
       false,
       {}},
      {"paxWithoutEntry", Zstd(Pax(PaxRecord("path", "X")) + kEnd), false, {}},
      // A sparse file's holes read as zeros, one at its end too; one that
      // is all hole holds no data.
      {"sparseFile",
       Zstd(SparseMember(SparseKeys("S.BIN", 20000), SparseMap({{4096, 3}, {10000, 3}, {20000, 0}}),
                         "abcxyz") +
            kEnd),
       true,
       {{"S.BIN", std::string(4096, '\0') + "abc" + std::string(10000 - 4099, '\0') + "xyz" +
                      std::string(20000 - 10003, '\0')}}},
      {"sparseAllHole",
       Zstd(SparseMember(SparseKeys("H.BIN", 7000), SparseMap({{7000, 0}}), "") + kEnd),
       true,
       {{"H.BIN", std::string(7000, '\0')}}},
      {"sparseEntryRefused",
       Zstd(Pax(PaxRecord("GNU.sparse.major", "1")) + file("A.TXT", "alpha") + kEnd),
       false,
       {}},
      {"garbageAfterFrame", good + "garbage!", false, {}},
      // Frames of other kinds than the current format's are damage, also
      // where a decoder would pass over them or could decode them.
      {"skippableFirstFrame", SkippableFrame("note") + good, false, {}},
      {"skippableSecondFrame", Zstd(file("A.TXT", "alpha")) + SkippableFrame("note") + Zstd(kEnd), false, {}},
      {"skippableLastFrame", good + SkippableFrame(""), false, {}},
      {"legacySecondFrame",
       Zstd(file("A.TXT", "alpha")) + LegacyFrame(file("B.TXT", "beta") + kEnd),
       false,
       {}},
      {"frameCut", good.substr(0, good.size() - 3), false, {}},
      // Independent frames with their index: read as the same stream is in
      // one frame, and refused alike wherever the index does not list the
      // frames exactly as they stand.
      {"indexedFrames", framed, true, files3},
      {"indexedOneFrame", Framed(file("A.TXT", "alpha") + kEnd, {}), true, {{"A.TXT", "alpha"}}},
      {"indexedFramesReordered",
       reordered,
       false,
       {},
       "damaged archive: its index of frames does not match them"},
      {"indexedContentLies",
       Framed(tar3, cuts, [](std::vector<IndexedFrame>* l) { (*l)[1].content += 512; }),
       false,
       {},
       "damaged archive: its index of frames does not match them"},
      {"indexedSizeLies",
       Framed(tar3, cuts, [](std::vector<IndexedFrame>* l) { (*l)[2].size -= 1; }),
       false,
       {},
       "damaged archive: its index of frames does not match them"},
      {"indexedGap",
       Framed(tar3, cuts,
              [](std::vector<IndexedFrame>* l) {
                // Moves all the offsets by one, so the frames still follow each other without a
                // break but the first is listed at 1 instead of 0.
                for (IndexedFrame& f : *l) f.at += 1;
              }),
       false,
       {},
       "damaged archive: its index of frames does not match them"},
      {"indexedCountShort",
       Framed(tar3, cuts, [](std::vector<IndexedFrame>* l) { l->pop_back(); }),
       false,
       {},
       "damaged archive: its index of frames does not match them"},
      // More than a decoder's block in one frame.
      {"indexedFrameTooLong",
       Framed(file("Z.BIN", std::string(kSfxFrameContentMax, 'z')) + kEnd, {}),
       false,
       {},
       "damaged archive: its index of frames does not match them"},
      {"indexedNotWholeRecords",
       Framed(tar3, {1000}),
       false,
       {},
       "damaged archive: its index of frames does not match them"},
      {"indexedWithoutContentSize",
       noSize + FrameIndex({{0, noSize.size(), 2048}}),
       false,
       {},
       "damaged archive: its index of frames does not match them"},
      // An empty frame behind a listed one, counted in its length.
      {"indexedTwoFramesAsOne",
       f1 + Zstd("") + f2 + f3 +
           FrameIndex({{0, f1.size() + Zstd("").size(), 1536},
                       {f1.size() + Zstd("").size(), f2.size(), 1536},
                       {f1.size() + Zstd("").size() + f2.size(), f3.size(), tar3.size() - 3072}}),
       false,
       {},
       "damaged archive: a frame is not as long as its index says"},
      {"indexedBytesBeforeIndex",
       f1 + f2 + f3 + "x" + indexOf,
       false,
       {},
       "damaged archive: its index of frames does not match them"},
      {"indexedBytesAfterIndex",
       framed + "x",
       false,
       {},
       "damaged archive: a frame of the stream is not a zstd frame"},
      {"indexMagicDamaged",
       framed.substr(0, framed.size() - 1) + "2",
       false,
       {},
       "damaged archive: a frame of the stream is not a zstd frame"},
      {"indexedChecksummed", framedWith(true, false, false), true, files3},
      {"indexedChecksumWrong", framedWith(true, false, true), false, {}},
      {"indexedDictionaryNamed", framedWith(false, true, false), false, {}},
      {"indexedCountHuge", countHuge, false, {}, "damaged archive: its index of frames does not match them"},
      {"indexedOverlap",
       Framed(tar3, cuts, [](std::vector<IndexedFrame>* l) { (*l)[1].at -= 1; }),
       false,
       {},
       "damaged archive: its index of frames does not match them"},
      {"indexedLengthsAllOnes",
       Framed(tar3, cuts,
              [](std::vector<IndexedFrame>* l) {
                (*l)[2].size = 0xFFFFFFFF;
                (*l)[2].content = 0xFFFFFFFF;
              }),
       false,
       {},
       "damaged archive: its index of frames does not match them"},
      {"indexedContentZero",
       Framed(tar3, cuts, [](std::vector<IndexedFrame>* l) { (*l)[2].content = 0; }),
       false,
       {},
       "damaged archive: its index of frames does not match them"},
      // A skippable frame listed as a frame, and one counted in a frame's length.
      {"indexedSkippableListed",
       f1 + skip + f2 + f3 +
           FrameIndex({{0, f1.size(), 1536},
                       {f1.size(), skip.size(), 512},
                       {f1.size() + skip.size(), f2.size(), 1536},
                       {f1.size() + skip.size() + f2.size(), f3.size(), tar3.size() - 3072}}),
       false,
       {},
       "damaged archive: its index of frames does not match them"},
      {"indexedSkippableInside",
       f1 + skip + f2 + f3 +
           FrameIndex({{0, f1.size() + skip.size(), 1536},
                       {f1.size() + skip.size(), f2.size(), 1536},
                       {f1.size() + skip.size() + f2.size(), f3.size(), tar3.size() - 3072}}),
       false,
       {},
       "damaged archive: a frame is not as long as its index says"},
      {"empty", "", false, {}},
  };
}

class SfxStreams : public ::testing::TestWithParam<StreamCase> {};

// Runs one case through SfxVerify on an open file and then through SfxExtract by path. The two are
// compared with the same verdict, so a stream that one accepts and the other refuses fails here.
TEST_P(SfxStreams, VerifiedAndUnpackedAlike) {
  const StreamCase& c = GetParam();
  ScratchDir box;
  std::string image = box / "IMAGE";
  WriteBytes(image, Image(c.stream));
  int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Text error;
  bool verified = SfxVerify(fd, 0, Image(c.stream).size(), &error);
  close(fd);
  EXPECT_EQ(verified, c.good) << error;
  // Null where the case leaves the wording open; then only the refusal counts.
  if (c.fault) {
    EXPECT_EQ(error, c.fault);
  }

  std::string dest = box / "dest";
  SfxOptions opt;
  // Keeps the stored directories, so the expected names are full paths below dest.
  opt.keepDirs = true;
  opt.overwrite = true;
  opt.dest = dest.c_str();
  opt.archive = image.c_str();
  opt.quiet = true;
  int code = SfxExtract(opt);
  if (!c.good) {
    EXPECT_NE(code, kSfxOk);
    // Refused entries leave the destination; damage takes it back.
    EXPECT_EQ(Tree(box.path, "dest"), std::vector<std::string>{"IMAGE"});
    if (PathExists(dest)) {
      EXPECT_EQ(Tree(dest), std::vector<std::string>{});
    }
    return;
  }
  ASSERT_EQ(code, kSfxOk);
  // Compares the listed files only; a directory shows through a file inside it, as OLD does
  // through OLD/F.
  for (auto& [name, bytes] : c.files) EXPECT_EQ(ReadBytes(dest + "/" + name), bytes) << name;
}

// The case name becomes the end of the test's name, as in
// Forms/SfxStreams.VerifiedAndUnpackedAlike/ustarPrefix. GoogleTest wants these unique and made of
// letters, digits and underscores, which binds the names in the table.
INSTANTIATE_TEST_SUITE_P(Forms, SfxStreams, ::testing::ValuesIn(StreamCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain TEST, without a parameter; it does not clash with the suite above, whose instances carry
// the Forms prefix.
TEST(SfxStreams, PaxTimeKeepsItsFraction) {
  Header h;
  h.name = "T.TXT";
  // Set by hand because the header and the padded data are written separately here.
  h.size = 1;
  std::string stream = Zstd(Pax(PaxRecord("mtime", "1234567890.5")) + Record(h) + Padded("t") + kEnd);
  ScratchDir box;
  WriteBytes(box / "IMAGE", Image(stream));
  std::string image = box / "IMAGE", dest = box / "dest";
  SfxOptions opt;
  opt.dest = dest.c_str();
  opt.archive = image.c_str();
  opt.quiet = true;
  ASSERT_EQ(SfxExtract(opt), kSfxOk);
  struct stat st;
  ASSERT_EQ(stat((dest + "/T.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  // The .5 of the pax record is 500,000,000 nanoseconds. The check needs a scratch directory on a
  // file system that keeps fractions of a second.
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
}

// Octal fields may have spaces or NULs around the digits, and an empty field is 0. A first byte of
// 0x80 or 0xFF marks a big-endian binary number, positive or negative: 01 00 at the end gives 256,
// and FF up to a last FE gives -2. The refused one has its 1 eleven bytes from the end, which is 2
// to the 80th.
TEST(SfxTarNumber, OctalAndBase256) {
  struct Case {
    // Built with an explicit length, since the NULs inside a field would end a plain literal.
    std::string field;
    bool ok;
    int64_t value;
  } cases[] = {
      {std::string("0000644\0", 8), true, 0644},
      {std::string(" 644 \0\0\0", 8), true, 0644},
      {std::string(8, '\0'), true, 0},
      {std::string("00000000017\0", 12), true, 15},
      {std::string("\x80\0\0\0\0\0\0\0\0\0\x01\x00", 12), true, 256},
      {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE", 12), true, -2},
      {std::string("\x80\x01\0\0\0\0\0\0\0\0\0\0", 12), false, 0},  // beyond 64 bits
      {std::string("0006a4\0\0", 8), false, 0},
      {std::string("0008\0\0\0\0", 8), false, 0},
  };
  for (const Case& c : cases) {
    // A value no case expects, so a call that returns true without storing a result is noticed.
    int64_t v = -12345;
    EXPECT_EQ(SfxTarNumber(c.field.data(), c.field.size(), &v), c.ok) << ::testing::PrintToString(c.field);
    if (c.ok) {
      EXPECT_EQ(v, c.value) << ::testing::PrintToString(c.field);
    }
  }
}

// Empty parts and single dots drop out, so ./a//b/./c becomes a/b/c. A part that is exactly two
// dots refuses the whole path, even in a/.. which would not leave the destination; ..b and ... are
// ordinary names.
TEST(SfxCleanPath, InsideOrNothing) {
  struct Case {
    const char* stored;
    // Empty when the path is refused or nothing is left of it; the two are not told apart.
    const char* clean;
  } cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"./a//b/./c", "a/b/c"},
      {"dir/", "dir"},
      {"/etc/passwd", ""},
      {"../up", ""},
      {"a/../../up", ""},
      {"a/..", ""},
      {".", ""},
      {"", ""},
      {"a/..b", "a/..b"},
      {"...", "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(SfxCleanPath(c.stored), c.clean) << c.stored;
}

// Valid UTF-8 text passes, while control characters become named escapes or \x with two hex
// digits. The backslash is doubled so that a name containing the characters \n cannot be mistaken
// for an escaped line break. U+009B is escaped although well formed, and U+00A0, just past that
// control range, is kept.
TEST(SfxPrintable, ControlsEscapedTextKept) {
  struct Case {
    // Carries its length where needed: the name with a NUL inside is 8 bytes long. Some literals
    // are split in two because a hex escape would otherwise take the digits 31 as its own.
    Text name;
    const char* shown;
  } cases[] = {
      {"README.TXT", "README.TXT"},
      {"h\xC3\xA9llo w\xC3\xB6rld \xE2\x80\x94 \xF0\x9F\x98\x80",
       "h\xC3\xA9llo w\xC3\xB6rld \xE2\x80\x94 \xF0\x9F\x98\x80"},
      {"red\x1B[31mX", "red\\e[31mX"},
      {"two\nlines\r\ttab", "two\\nlines\\r\\ttab"},
      {Text("nul\0bel\x07", 8), "nul\\x00bel\\x07"},
      {"del\x7F", "del\\x7F"},
      {"csi\xC2\x9B"
       "31m",
       "csi\\xC2\\x9B31m"},  // C1 control in UTF-8
      {"raw\x9B"
       "31m",
       "raw\\x9B31m"},                            // a lone byte that some terminals take for CSI
      {"over\xC0\xAF", "over\\xC0\\xAF"},         // overlong form
      {"sur\xED\xA0\x80", "sur\\xED\\xA0\\x80"},  // a surrogate
      {"cut\xE2\x80", "cut\\xE2\\x80"},
      {"back\\slash", "back\\\\slash"},
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},
  };
  for (const Case& c : cases) EXPECT_EQ(SfxPrintable(c.name), c.shown) << ::testing::PrintToString(c.name);
}

// A byte that starts no sequence is escaped, and so is every continuation
// byte behind it; the shortest forms at each edge of the code space pass.
TEST(SfxPrintable, InvalidUtf8EscapedEveryByte) {
  // The letters around the bytes show that decoding resumes at the right place: in F5 80 80 z, a
  // decoder expecting four bytes would swallow the z. Refused forms stand against their accepted
  // neighbours: E0 9F BF is U+07FF, which fits two bytes, and E0 A0 80 is U+0800, the first that
  // needs three.
  struct Case {
    Text name;
    const char* shown;
  } cases[] = {
      {"a\xF5\x80\x80z", "a\\xF5\\x80\\x80z"},
      {"a\xF5\x80\x80\x80z", "a\\xF5\\x80\\x80\\x80z"},
      {"a\xF7\xBF\xBF\xBFz", "a\\xF7\\xBF\\xBF\\xBFz"},
      {"a\xF8\x88\x80\x80\x80z", "a\\xF8\\x88\\x80\\x80\\x80z"},
      {"a\xFC\x84\x80\x80\x80\x80z", "a\\xFC\\x84\\x80\\x80\\x80\\x80z"},
      {"a\xFE\x80\x80z", "a\\xFE\\x80\\x80z"},
      {"a\xFF\xBF\xBFz", "a\\xFF\\xBF\\xBFz"},
      {"a\xC1\xBFz", "a\\xC1\\xBFz"},                    // overlong, two bytes
      {"a\xE0\x9F\xBFz", "a\\xE0\\x9F\\xBFz"},           // overlong, three bytes
      {"a\xF0\x8F\xBF\xBFz", "a\\xF0\\x8F\\xBF\\xBFz"},  // overlong, four bytes
      {"a\xED\xBF\xBFz", "a\\xED\\xBF\\xBFz"},           // the last surrogate
      {"a\xF4\x90\x80\x80z", "a\\xF4\\x90\\x80\\x80z"},  // above U+10FFFF
      {"a\x80\xBFz", "a\\x80\\xBFz"},                    // continuation bytes alone
      {"a\xE0\xA0\x80z", "a\xE0\xA0\x80z"},              // U+0800
      {"a\xED\x9F\xBFz", "a\xED\x9F\xBFz"},              // U+D7FF
      {"a\xEE\x80\x80z", "a\xEE\x80\x80z"},              // U+E000
      {"a\xEF\xBF\xBDz", "a\xEF\xBF\xBDz"},              // U+FFFD
      {"a\xF0\x90\x80\x80z", "a\xF0\x90\x80\x80z"},      // U+10000
      {"a\xF4\x8F\xBF\xBFz", "a\xF4\x8F\xBF\xBFz"},      // U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SfxPrintable(c.name), c.shown) << ::testing::PrintToString(c.name);
    // Both functions must give the same text for the same bytes, so a change to the escaping in
    // one has to be made in the other.
    EXPECT_EQ(SfxPrintableText(c.name), c.shown) << ::testing::PrintToString(c.name);
  }
}

}  // namespace
