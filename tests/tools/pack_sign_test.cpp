// Signed packages and disk archives, with keys made here by ssh-keygen:
// signed at build and afterwards, checked by verify in-process and by the
// stock ssh-keygen -Y verify on the publisher's guide's one-liners,
// refused with the reason for every part a byte changed in, for keys the
// allowed signers do not allow (now), and for a package without a
// signature.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include "tests/tools/pack_box.h"
#include "tests/tools/tool_run.h"

namespace {

// Room in bytes that a signature takes up in a signed file. A signed package is longer than the
// unsigned one by exactly this much, whatever the length of the signature's text.
constexpr std::size_t kPlace = 4096;
// Handed to every run through Signing::Pack, so that a date taken from the clock cannot make two
// builds differ where they are compared byte for byte.
constexpr const char* kEpoch = "SOURCE_DATE_EPOCH=1700000000";

// The publisher's guide's checks with nothing but the shell's tools and
// ssh-keygen, as the guide gives them: the one for a package (f=GREET.EXE,
// the allowed_signers file and publisher@example.com beside it), and for a
// disk archive the guide's other start of the same pipe.
const char* const kGuide = TESSALY_DOCS "/publishing.md";
// Takes the guide's whole line, from "f=GREET.EXE; e=" up to its newline; at + 1 steps over the
// newline the search matched. Without such a line it returns the shell command "false", so a
// caller that runs it gets a failing exit code as well.
std::string StockPackage() {
  std::string guide = ReadBytes(kGuide);
  std::size_t at = guide.find("\nf=GREET.EXE; e=");
  EXPECT_NE(at, std::string::npos) << "no stock one-liner in " << kGuide;
  return at == std::string::npos ? "false" : guide.substr(at + 1, guide.find('\n', at + 1) - at - 1);
}
// Puts three parts together: f set to this file, the guide's start between the backquotes, and the
// package one-liner from its "{" on. The + 2 skips "; " and keeps the brace. The path goes in
// unquoted, so it must hold no blanks or shell characters.
std::string StockDisk(const std::string& file) {
  std::string guide = ReadBytes(kGuide), package = StockPackage();
  std::size_t at = guide.find("`n=$(stat");
  EXPECT_NE(at, std::string::npos) << "no disk archive's start of the one-liner in " << kGuide;
  if (at == std::string::npos) return "false";
  std::string start = guide.substr(at + 1, guide.find('`', at + 1) - at - 1);
  return "f=" + file + "; " + start + "; " + package.substr(package.find("; {") + 2);
}

// Works on its own copy, so the caller's bytes stay intact for the next case. Toggling the lowest
// bit makes the byte differ whatever it was and keeps the length, so offsets computed before still
// hold. at must lie inside the string.
std::string Flip(std::string s, std::size_t at) {
  s[at] = char(s[at] ^ 0x01);
  return s;
}

// The file's last four bytes hold, little-endian, the distance from the block's start to the end
// of the file. With 100000 bytes and a value of 3000 the block starts at 97000. Needs at least
// four bytes.
std::size_t BlockStart(const std::string& bytes) {
  return bytes.size() - ReadLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() - 4);
}

// The file without its signature's place, which ends at `end`.
std::string WithoutPlace(const std::string& bytes, std::size_t end) {
  // With end at 10000 this keeps bytes 0 to 5903, drops 5904 to 9999 and goes on at 10000.
  return bytes.substr(0, end - kPlace) + bytes.substr(end);
}

// Values given through env reach the script as variables, so paths passed that way need no quoting
// inside it.
RunResult Shell(const std::string& script, const std::vector<std::string>& env = {}) {
  return RunTool({"/bin/bash", "-c", script}, env);
}

// A box with two keys made by ssh-keygen, the publisher's allowed.
struct Signing {
  // Has to stay the first member: members are initialised in the order they are declared, and the
  // paths below are built from b.box.
  PackBox b;
  // Only publisher is ever written to the allowed signers; a signature made with other is sound
  // but by a key nobody allowed.
  std::string key = b.box / "publisher", other = b.box / "other", allowed = b.box / "allowed_signers";
  std::string fingerprint;
  // The keys come first, since both Allow and the fingerprint read publisher.pub.
  Signing() {
    for (const std::string& k : {key, other}) {
      RunResult r = Shell("ssh-keygen -q -t ed25519 -N '' -C test -f '" + k + "'");
      EXPECT_EQ(r.code, 0) << r.err;
    }
    Allow("");
    RunResult r = Shell("ssh-keygen -l -f '" + key + ".pub'");
    // From a line such as "256 SHA256:abc test (ED25519)" this keeps "SHA256:abc", from the prefix
    // up to the next blank, which is how the packer's messages are expected to show the key.
    fingerprint =
        r.out.substr(r.out.find("SHA256:"), r.out.find(' ', r.out.find("SHA256:")) - r.out.find("SHA256:"));
  }
  // The allowed signers: the publisher's key with these options.
  void Allow(const std::string& options) {
    WriteBytes(allowed, "# the publisher\npublisher@example.com " + options + (options.empty() ? "" : " ") +
                            ReadBytes(key + ".pub"));
  }
  RunResult Pack(std::vector<std::string> args) {
    args.insert(args.begin(), BinPath("tessaly-pack"));
    return RunTool(args, {kEpoch});
  }
  // The options in more go behind the fixed ones, so a test adds only what it is about. The
  // package always holds the two disks d1 and d2.
  RunResult Build(const std::string& out, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {
        "build",   "-o", out,      "--stub",     b.stub,   "--sfx",     BinPath("tessaly-sfx"),
        "--level", "1",  "--disk", b.box / "d1", "--disk", b.box / "d2"};
    args.insert(args.end(), more.begin(), more.end());
    return Pack(args);
  }
  // Without an identity the option is left out altogether, and any name the allowed signers give
  // the key will do.
  RunResult Verify(const std::string& file, const std::string& identity = "") {
    std::vector<std::string> args = {"verify", file, "--allowed-signers", allowed};
    if (!identity.empty()) args.insert(args.end(), {"--identity", identity});
    return Pack(args);
  }
  // The guide's one-liner, run where the file lies as GREET.EXE.
  RunResult Stock(const std::string& file) {
    // The one-liner has the name GREET.EXE built in, so the file is copied to it, over the copy of
    // an earlier call. The box is the working directory because allowed_signers is looked for
    // there.
    WriteBytes(b.box / "GREET.EXE", ReadBytes(file));
    return RunTool({"/bin/bash", "-c", StockPackage()}, {}, b.box.path);
  }
  RunResult StockDisk(const std::string& file) {
    // The leading :: is needed: inside the struct the plain name means this member, not the
    // function that makes the script.
    return RunTool({"/bin/bash", "-c", ::StockDisk(file)}, {}, b.box.path);
  }
};

TEST(PackSign, SignedAtBuildOrAfterwardsTheSameAndStockToolsAgree) {
  Signing s;
  mkdir((s.b.box / "later").c_str(), 0755);
  const std::string unsigned_ = s.b.box / "later/PKG.EXE", built = s.b.box / "PKG.EXE";
  RunResult r = s.Build(unsigned_);
  ASSERT_EQ(r.code, 0) << r.err;
  // Read now because the sign command below rewrites this very file.
  const std::string plain = ReadBytes(unsigned_);
  r = s.Build(built, {"--sign", s.key, "--detached", s.b.box / "PKG.EXE.sig"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("signed with the ssh-ed25519 key " + s.fingerprint), std::string::npos) << r.out;
  r = s.Pack({"sign", unsigned_, "--key", s.key});
  ASSERT_EQ(r.code, 0) << r.err;

  // ed25519 signs alike each time: both roads give the same file, which
  // is the unsigned one with the place in front of the block.
  const std::string bytes = ReadBytes(built);
  EXPECT_EQ(bytes, ReadBytes(unsigned_));
  ASSERT_EQ(bytes.size(), plain.size() + kPlace);
  EXPECT_EQ(WithoutPlace(bytes, BlockStart(bytes)), plain);
  Parsed signed_ = Parse(bytes), before = Parse(plain);
  ASSERT_TRUE(signed_.ok && before.ok);
  EXPECT_EQ(signed_.files, before.files);
  EXPECT_EQ(signed_.image.substr(0, before.image.size()), before.image);
  // The signed image is the old one with the place added at its end, so whatever follows the old
  // length is the place: the signature's text first, then unused room.
  const std::string place = signed_.image.substr(before.image.size());
  const std::string detached = ReadBytes(s.b.box / "PKG.EXE.sig");
  EXPECT_EQ(place.substr(0, detached.size()), detached);
  // Searching backwards from position 0 can match only at the very start, so this checks a prefix.
  EXPECT_EQ(detached.rfind("-----BEGIN SSH SIGNATURE-----\n", 0), 0u) << detached;

  r = s.Verify(built);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("good signature by publisher@example.com, ssh-ed25519 key " + s.fingerprint),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("sound: 2 disks, every byte as recorded"), std::string::npos) << r.out;
  r = s.Verify(built, "publisher@example.com");
  EXPECT_EQ(r.code, 0) << r.err;
  r = s.Pack({"extract", built, s.b.box / "unpacked"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadBytes(s.b.box / "unpacked/DATA/PART.DAT"), std::string(5000, 'd'));
  r = s.Pack({"list", built});
  EXPECT_NE(r.out.find("Signature:            signed by the ssh-ed25519 key " + s.fingerprint),
            std::string::npos)
      << r.out;

  r = s.Stock(built);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Good \"tessaly\" signature for publisher@example.com"), std::string::npos) << r.out;
  // The detached signature checks the same bytes.
  r = Shell(
      "e=$(( $(stat -c %s \"$f\") - $(tail -c 4 \"$f\" | od -An -tu4 --endian=little) )); "
      "{ head -c $((e-4096)) \"$f\"; tail -c +$((e+1)) \"$f\"; } | ssh-keygen -Y verify -f \"$allowed\" "
      "-I publisher@example.com -n tessaly -s \"$f.sig\"",
      {"f=" + built, "allowed=" + s.allowed});
  // In the script just run, e is the block's start. For 100000 bytes with 3000 in the last four, e
  // is 97000: head gives the first 92904 bytes and tail, which counts from 1, starts at 97001,
  // leaving out just the 4096 of the place.
  EXPECT_EQ(r.code, 0) << r.err;
  // The length and the last four bytes stay as they were, so the one-liner cuts the file at the
  // same points and fails over the signed bytes alone.
  WriteBytes(s.b.box / "CHANGED.EXE", Flip(bytes, 100));
  r = s.Stock(s.b.box / "CHANGED.EXE");
  EXPECT_NE(r.code, 0) << r.out;
}

TEST(PackSign, AByteChangedAnywhereIsRefusedWithItsReason) {
  Signing s;
  const std::string out = s.b.box / "PKG.EXE";
  ASSERT_EQ(s.Build(out, {"--sign", s.key}).code, 0);
  const std::string bytes = ReadBytes(out);
  const std::size_t block = BlockStart(bytes);
  const Parsed p = Parse(bytes);
  // The embedded files follow the two records one after another, so the second starts where the
  // first one's size ends.
  const std::size_t disk2 = block + kRecordsOffset + 2 * kRecordSize + p.files[0].size();
  // Each offset is counted from the start of the part it hits. Record index 1 is the one the
  // message calls disk record 2, and block - kPlace + 250 falls within the signature's text.
  const struct {
    const char* part;
    std::size_t at;
    const char* reason;
  } cases[] = {
      {"the image", 100,
       "bad signature: the signed bytes differ from these, or another key made it; the recorded "
       "checksums find the program image changed"},
      {"the header", block + kHeaderOffset + 300, "the recorded checksums find the header changed"},
      {"a record", block + kRecordsOffset + kRecordSize + 700,
       "the recorded checksums find disk record 2 changed"},
      {"a disk", disk2 + p.files[1].size() / 2, "the recorded checksums find disk 2's embedded file changed"},
      {"the signature", block - kPlace + 250, "the recorded checksums find the signature's place changed"},
      {"the leading signature", block + 3,
       "; the data file is not valid: signature Cross Match failed (the leading signature differs from the "
       "trailer)"},
  };
  // Every case starts again from the intact bytes, so exactly one byte is wrong at a time and the
  // reason can name one part.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    WriteBytes(s.b.box / "CHANGED.EXE", Flip(bytes, c.at), 0755);
    RunResult r = s.Verify(s.b.box / "CHANGED.EXE");
    EXPECT_EQ(r.code, 7) << r.err;
    EXPECT_NE(r.err.find("CHANGED.EXE: refused: bad signature"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }

  // The place's room behind the signature's text is not signed, but is
  // recorded with the program image: it is named, not the image.
  WriteBytes(s.b.box / "CHANGED.EXE", Flip(bytes, block - 100), 0755);
  // The changed byte lies 3996 bytes into the 4096 of the place. The signature itself still holds,
  // so the answer is exit code 6 for damage and not 7 for a refusal.
  RunResult r = s.Verify(s.b.box / "CHANGED.EXE");
  EXPECT_EQ(r.code, 6) << r.err;
  EXPECT_NE(r.err.find("damaged package: the signature's place differs from what the packer recorded"),
            std::string::npos)
      << r.err;
}

TEST(PackSign, KeysTheAllowedSignersDoNotAllowNowAreRefused) {
  Signing s;
  const std::string out = s.b.box / "PKG.EXE";
  ASSERT_EQ(s.Build(out, {"--sign", s.other}).code, 0);
  RunResult r = s.Verify(out);
  EXPECT_EQ(r.code, 7);
  EXPECT_NE(r.err.find("refused: no line of the allowed signers holds the key, ssh-ed25519 key SHA256:"),
            std::string::npos)
      << r.err;

  // Signed again by the publisher: the old signature is replaced.
  r = s.Pack({"sign", out, "--key", s.key});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("(the old signature replaced)"), std::string::npos) << r.out;
  EXPECT_EQ(s.Verify(out).code, 0);
  // The key is allowed, but for another name than the one asked for, so holding the key is not
  // enough.
  r = s.Verify(out, "someone@example.com");
  EXPECT_EQ(r.code, 7);
  EXPECT_NE(r.err.find("holds the key for someone@example.com"), std::string::npos) << r.err;

  const struct {
    const char* options;
    int code;
    // A time without Z is read in the local zone, so 20200101 may show as a moment in 2019 or in
    // 2020 once converted; the first message therefore stops at "20". The one with Z is the same
    // everywhere and is compared in full.
    const char* message;
  } cases[] = {
      {"valid-before=\"20200101\"", 7,
       "line 2 (publisher@example.com): the key has expired (valid-before 20"},
      {"valid-after=\"29990101Z\"", 7, "the key is not valid yet (valid-after 2999-01-01 00:00:00 UTC)"},
      {"namespaces=\"git\"", 7, "allows the key for namespaces \"git\", not \"tessaly\""},
      {"namespaces=\"git,tessaly\",valid-after=\"20200101\"", 0, ""},
      {"cert-authority", 7, "no line of the allowed signers holds the key"},
      {"no-touch-required", 1, "allowed_signers: line 2: unsupported option \"no-touch-required\""},
  };
  // The package stays as the publisher signed it; only the allowed signers change. Code 7 means
  // the key was refused, code 1 that the signers' file itself could not be used.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    s.Allow(c.options);
    r = s.Verify(out);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(PackSign, ALoneDiskArchive) {
  Signing s;
  const std::string archive = s.b.box / "DISK1.EXE";
  RunResult r =
      s.Pack({"disk", s.b.box / "d1", "-o", archive, "--sfx", BinPath("tessaly-sfx"), "--sign", s.key});
  ASSERT_EQ(r.code, 0) << r.err;
  r = s.Verify(archive);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("good signature by publisher@example.com"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sound: a disk archive of"), std::string::npos) << r.out;
  EXPECT_NE(s.Pack({"list", archive}).out.find("Signature:            signed by the ssh-ed25519 key"),
            std::string::npos);
  r = s.StockDisk(archive);
  EXPECT_EQ(r.code, 0) << r.err;

  // The disk-archive program takes it as before: its trailer and image
  // checksum hold.
  r = RunTool({archive, "-d", "-o", s.b.box / "dest"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadBytes(s.b.box / "dest/README.TXT"), "read me");

  const std::string bytes = ReadBytes(archive);
  // The stream ends 24 bytes before the end of the file, so this byte is one of its last 16.
  WriteBytes(s.b.box / "CHANGED.EXE", Flip(bytes, bytes.size() - 40), 0755);
  r = s.Verify(s.b.box / "CHANGED.EXE");
  EXPECT_EQ(r.code, 7);
  EXPECT_NE(r.err.find("the recorded checksums find the compressed stream changed"), std::string::npos)
      << r.err;

  // The unsigned room of the place, in front of the stream.
  uint64_t stream = 0;
  // The first 8 of the last 24 bytes give the stream's length. They are copied out because that
  // offset need not be aligned for a 64-bit read.
  std::memcpy(&stream, bytes.data() + bytes.size() - 24, 8);
  WriteBytes(s.b.box / "CHANGED.EXE", Flip(bytes, bytes.size() - 24 - stream - 100), 0755);
  // With 50000 bytes and a stream of 20000, the stream starts at 29976 and the place at 25880; the
  // byte changed is 29876, behind the signature's text.
  r = s.Verify(s.b.box / "CHANGED.EXE");
  EXPECT_EQ(r.code, 6);
  EXPECT_NE(r.err.find("damaged archive: the signature's place does not match the program image's checksum"),
            std::string::npos)
      << r.err;
}

// The same package gets three answers: without signers it passes and is merely called unsigned,
// with signers it is refused with 7, and an identity without signers is a usage error, 2.
TEST(PackSign, AnUnsignedPackageIsSaidSoAndRefusedWhereSignersAreGiven) {
  Signing s;
  const std::string out = s.b.box / "PKG.EXE";
  ASSERT_EQ(s.Build(out).code, 0);
  RunResult r = s.Pack({"verify", out});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("PKG.EXE: not signed\n"), std::string::npos) << r.out;
  EXPECT_NE(s.Pack({"list", out}).out.find("Signature:            none\n"), std::string::npos);
  r = s.Verify(out);
  EXPECT_EQ(r.code, 7);
  EXPECT_NE(r.err.find("PKG.EXE: refused: not signed: it carries no signature"), std::string::npos) << r.err;
  r = s.Pack({"verify", out, "--identity", "publisher@example.com"});
  EXPECT_EQ(r.code, 2) << r.err;
}

TEST(PackSign, AFailedSignatureLeavesNoOutput) {
  Signing s;
  const std::string out = s.b.box / "PKG.EXE";
  RunResult r = s.Build(out, {"--sign", s.b.box / "no-such-key"});
  EXPECT_EQ(r.code, 1);
  // The message has to name the ssh-keygen command that failed, as the cause lies there and not in
  // the build.
  EXPECT_NE(r.err.find("ssh-keygen -Y sign -f"), std::string::npos) << r.err;
  EXPECT_FALSE(PathExists(out));
  r = s.Build(out, {"--detached", s.b.box / "PKG.EXE.sig"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("build: --detached needs --sign"), std::string::npos) << r.err;
  EXPECT_FALSE(PathExists(out));
}

// A key that is a FIFO is refused before ssh-keygen would wait on it; a
// signal while ssh-keygen signs (a passphrase asked, a security key not
// touched) leaves no unsigned program where a signed one was asked for.
TEST(PackSign, AKeyThatCanBlockAndASignalWhileSigningLeaveNoOutput) {
  Signing s;
  const std::string out = s.b.box / "PKG.EXE", fifo = s.b.box / "key.fifo";
  // Opening a FIFO to read blocks until somebody writes, and nobody does here, so a packer that
  // opened the key would hang this test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  RunResult r = s.Build(out, {"--sign", fifo});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("key.fifo: not a regular file"), std::string::npos) << r.err;
  EXPECT_FALSE(PathExists(out));
  // The sign command needs a package to work on. It is removed again below, so that the last check
  // for OUT speaks only of the interrupted build.
  ASSERT_EQ(s.Build(out).code, 0);
  r = s.Pack({"sign", out, "--key", fifo});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("key.fifo: not a regular file"), std::string::npos) << r.err;
  unlink(out.c_str());

  // An ssh-keygen that waits, as one asking for a passphrase does.
  const std::string bin = s.b.box / "bin", started = s.b.box / "keygen.pid";
  mkdir(bin.c_str(), 0755);
  // The process id is written under another name and then renamed, so once the awaited file exists
  // its content is complete. exec keeps the id, so it is also that of the sleep.
  WriteBytes(bin + "/ssh-keygen",
             "#!/bin/sh\necho $$ > '" + started + ".tmp'; mv '" + started + ".tmp' '" + started +
                 "'; exec sleep 60\n",
             0755);
  ScratchDir logs;
  std::vector<std::string> args = {
      BinPath("tessaly-pack"), "build",  "-o",           out,      "--stub", s.b.stub, "--sfx",
      BinPath("tessaly-sfx"),  "--disk", s.b.box / "d1", "--sign", s.key};
  // The box's bin comes first in PATH, so the packer finds the waiting ssh-keygen; the system
  // directories supply mv and sleep.
  pid_t pid = StartTool(args, {"PATH=" + bin + ":/usr/bin:/bin"}, "", logs / "out", logs / "err");
  ASSERT_GT(pid, 0);
  int status = 0;
  while (!PathExists(started) && waitpid(pid, &status, WNOHANG) == 0) sched_yield();
  // The wait also ends when the packer exits early; this tells the two apart and shows what it
  // wrote.
  ASSERT_TRUE(PathExists(started)) << ReadBytes(logs / "err");
  kill(pid, SIGTERM);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Only the packer was sent SIGTERM. This ends the sleeping script too, which could otherwise
  // outlive the test by up to a minute.
  kill(pid_t(std::atoi(ReadBytes(started).c_str())), SIGKILL);
  // For SIGTERM that is 143, and as a normal exit: the packer has to catch the signal, clean up
  // and exit by itself instead of dying from it.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << ReadBytes(logs / "err");
  EXPECT_NE(ReadBytes(logs / "err").find("build: ended by SIGTERM; nothing was written"), std::string::npos)
      << ReadBytes(logs / "err");
  EXPECT_FALSE(PathExists(out));
}

// The agent the test starts, ended with the test.
struct Agent {
  std::string socket;
  // Stays -1 when no agent was found. The destructor's test for a positive id matters, since kill
  // with -1 signals every process the user may signal.
  pid_t pid = -1;
  explicit Agent(const std::string& dir) {
    socket = dir + "/agent.sock";
    RunResult r = Shell("ssh-agent -s -a '" + socket + "'");
    EXPECT_EQ(r.code, 0) << r.err;
    std::size_t at = r.out.find("SSH_AGENT_PID=");
    // ssh-agent goes into the background and prints shell lines such as "SSH_AGENT_PID=1234;
    // export SSH_AGENT_PID;". The name with its equals sign is 14 characters long, and atoi stops
    // at the semicolon.
    if (at != std::string::npos) pid = pid_t(std::atoi(r.out.c_str() + at + 14));
  }
  ~Agent() {
    if (pid > 0) kill(pid, SIGTERM);
  }
};

TEST(PackSign, AKeyHeldByAnAgent) {
  Signing s;
  // Declared after s and so destroyed before it: the agent ends while the box with its socket is
  // still there.
  Agent agent(s.b.box.path);
  ASSERT_GT(agent.pid, 0);
  const std::string sock = "SSH_AUTH_SOCK=" + agent.socket;
  RunResult r = RunTool({"/bin/sh", "-c", "ssh-add -q \"$k\""}, {sock, "k=" + s.key});
  ASSERT_EQ(r.code, 0) << r.err;
  // Only the agent holds the private half now.
  unlink(s.key.c_str());
  const std::string out = s.b.box / "PKG.EXE";
  ASSERT_EQ(s.Build(out).code, 0);
  // Run directly, because Pack passes no variable but the epoch and the agent is reached through
  // SSH_AUTH_SOCK. The public key file only says which of the agent's keys is to sign.
  r = RunTool({BinPath("tessaly-pack"), "sign", out, "--key", s.key + ".pub"}, {sock});
  ASSERT_EQ(r.code, 0) << r.err;
  r = s.Verify(out);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("good signature by publisher@example.com, ssh-ed25519 key " + s.fingerprint),
            std::string::npos)
      << r.out;
}

}  // namespace
