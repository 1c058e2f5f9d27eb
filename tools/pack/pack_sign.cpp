// tessaly-pack sign, build --sign, disk --sign and verify's signature
// check: the signature's place in front of the data (pack_sign.h), made
// by ssh-keygen and checked in-process against an allowed_signers file.
#include "tools/pack/pack_sign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/hostio.h"
#include "sshsig/sshsig.h"
#include "tools/pack/pack_sfx.h"

namespace {

// Puts an SSH signature into a fixed-size place between a file's image and its data, and checks it
// there. PackImageEnd finds where the image ends, PackFindSignature reads the place just before
// that point, and SignedRanges yields the bytes around it; signing and verifying both go through
// these, so they agree on the message. The place ends in four bytes chosen so that the image's
// CRC-32C comes out the same with and without it, which keeps the recorded checksum valid.
// ssh-keygen makes the signature from its standard input, while checking runs in this process.
const char kSignHelp[] =
    "Signs a distribution program or a disk archive with an OpenSSH key\n"
    "through ssh-keygen -Y sign -n tessaly, so that passphrases, an agent\n"
    "(KEY the public key file) and security keys work as they do for git.\n"
    "The signed bytes are every byte of FILE but the signature's own place;\n"
    "the signature goes into that place, in front of the data, where the\n"
    "program and every reader pass over it: the file runs and unpacks as\n"
    "before, and without the place it is byte for byte the unsigned file.\n"
    "An old signature is replaced. FILE is checked as verify's first step\n"
    "checks it, and replaced whole.\n"
    "\n"
    "  --key KEY        the key: a private key file, or a public key file\n"
    "                   whose private half ssh-agent holds\n"
    "  --detached FILE  also write the signature's text to FILE\n";

constexpr uint64_t kChunk = 1 << 20;
constexpr uint64_t kAllowedSignersMax = 1 << 20;
constexpr char kBegin[] = "-----BEGIN SSH SIGNATURE-----\n";

// --- CRC-32C across the place -------------------------------------------------
// The checksum's own table (reflected Castagnoli), for running it
// backwards over the last four bytes of the place.
constexpr uint32_t kCrcPoly = 0x82F63B78u;

struct CrcTable {
  uint32_t forward[256];
  uint8_t byTopByte[256];  // the index whose entry has this top byte
};
const CrcTable& Table() {
  static const CrcTable t = [] {
    CrcTable c{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t v = i;
      for (int k = 0; k < 8; ++k) v = (v & 1) ? kCrcPoly ^ (v >> 1) : v >> 1;
      c.forward[i] = v;
      // The top bytes of the 256 entries all differ for this polynomial, so this inverts the table
      // completely. Index 128, for instance, shifts down to 1 in seven rounds and becomes kCrcPoly
      // in the eighth, so byTopByte[0x82] is 128.
      c.byTopByte[v >> 24] = uint8_t(i);
    }
    return c;
  }();
  return t;
}

// Four bytes that take a CRC-32C (as SfxCrc32 continues it) from `from`
// to `to`. The register's top byte after each step names the table entry
// used, so the entries are found from the end and the bytes from the start.
void CrcBridge(uint32_t from, uint32_t to, uint8_t bytes[4]) {
  const CrcTable& t = Table();
  uint8_t index[4];
  uint32_t x = ~to;
  // Each pass undoes one step: removing the table entry clears the top byte, and the shift brings
  // the register before that step back into place. Its lowest byte stays unknown, but over four
  // passes only known top bytes are looked up.
  for (int k = 3; k >= 0; --k) {
    index[k] = t.byTopByte[x >> 24];
    x = (x ^ t.forward[index[k]]) << 8;
  }
  uint32_t r = ~from;
  for (int k = 0; k < 4; ++k) {
    // A CRC step picks the entry at (register ^ byte) & 0xFF, so the byte that picks the wanted
    // entry is the register's low byte xor the index.
    bytes[k] = uint8_t((r ^ index[k]) & 0xFF);
    r = t.forward[index[k]] ^ (r >> 8);
  }
}

// --- The file's parts ---------------------------------------------------------

struct Range {
  uint64_t at, length;
};

// The signed bytes: the file without the signature's place.
std::vector<Range> SignedRanges(const PackSignature& s, uint64_t length) {
  // An unsigned file is one range. With a place from 6000 to 9000 in a file of 10000 bytes the
  // ranges are {0, 6000} and {9000, 1000}, which together are the file as it was before the place
  // went in.
  if (!s.present) return {{0, length}};
  return {{0, s.at}, {s.imageEnd, length - s.imageEnd}};
}

// Hands the ranges to f in order, in pieces of at most kChunk bytes, so that a large file need not
// be in memory whole. When this returns false, f has already seen the chunks before the failed
// read, and whatever it gathered must be dropped.
template <class F>
bool EachChunk(int fd, const std::vector<Range>& ranges, F f) {
  std::vector<char> buffer(kChunk);
  for (const Range& r : ranges)
    for (uint64_t done = 0; done < r.length;) {
      uint64_t n = r.length - done < kChunk ? r.length - done : kChunk;
      if (!IoReadAt(fd, buffer.data(), n, r.at + done)) return false;
      f(buffer.data(), n);
      done += n;
    }
  return true;
}

bool CrcOf(int fd, uint64_t length, uint32_t* crc) {
  uint32_t c = 0;
  bool ok = EachChunk(fd, {{0, length}}, [&c](const char* data, uint64_t n) { c = SfxCrc32(c, data, n); });
  *crc = c;
  return ok;
}

struct Opened {
  int fd = -1;
  uint64_t length = 0;
  mode_t mode = 0;
  ~Opened() {
    if (fd >= 0) close(fd);
  }
};

bool OpenFile(const std::string& path, Opened* f) {
  f->fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  if (f->fd < 0 || fstat(f->fd, &st) != 0) {
    PackComplain("%s", IoErrnoText(SfxPrintable(path)).c_str());
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    PackComplain("%s: not a regular file", SfxPrintable(path).c_str());
    return false;
  }
  f->length = uint64_t(st.st_size);
  f->mode = st.st_mode & 07777;
  return true;
}

// The key's type and fingerprint, for the messages.
std::string KeyText(const SshKey& key) {
  return SfxPrintableText(key.type) + " key " + SshFingerprint(key.blob);
}

// --- Signing ------------------------------------------------------------------

// Runs ssh-keygen -Y sign with stdin from the message's file; its text.
bool RunSshKeygen(int message, const std::string& key, std::string* armored) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    PackComplain("%s", IoErrnoText("pipe").c_str());
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(message, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    const char* argv[] = {"ssh-keygen", "-Y", "sign", "-n", kSshsigNamespace, "-f", key.c_str(), nullptr};
    execvp(argv[0], const_cast<char* const*>(argv));
    std::fprintf(stderr, "%s: ssh-keygen: %s\n", packProgram, std::strerror(errno));
    _exit(127);
  }
  // The parent's write end has to go, or the read loop below would never see the end of the
  // output.
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    PackComplain("%s", IoErrnoText("fork").c_str());
    return false;
  }
  char buffer[4096];
  ssize_t n;
  // Reads to the end before waiting, because a child blocked on a full pipe would not exit. A read
  // interrupted by a signal is tried again.
  while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) armored->append(buffer, std::size_t(n));
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    PackComplain("ssh-keygen -Y sign -f %s did not sign (%s %d)", SfxPrintable(key).c_str(),
                 WIFEXITED(status) ? "exit code" : "signal",
                 WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    return false;
  }
  return true;
}

// The message on its own in an unnamed temporary file, for stdin.
int MessageFile(int fd, const std::vector<Range>& ranges) {
  const char* base = std::getenv("TMPDIR");
  int tmp = open(base && *base ? base : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  bool ok = tmp >= 0;
  for (const Range& r : ranges) {
    bool readFault = false;
    ok = ok && IoCopyRange(fd, r.at, r.length, tmp, &readFault);
  }
  if (ok && lseek(tmp, 0, SEEK_SET) == 0) return tmp;
  PackComplain("%s", IoErrnoText("a temporary file for the signed bytes").c_str());
  if (tmp >= 0) close(tmp);
  return -1;
}

// The signature's place for this text behind an image of this checksum.
std::string Place(const std::string& armored, uint32_t imageCrc) {
  // The layout is the text, zeros, and a footer of sixteen magic bytes, the text's length in
  // little-endian order and the four bridging bytes. The caller makes sure that the text leaves
  // room for the footer; nothing here checks it.
  std::string place(kSignPlaceSize, '\0');
  std::memcpy(place.data(), armored.data(), armored.size());
  uint8_t* footer = reinterpret_cast<uint8_t*>(place.data()) + kSignPlaceSize - kSignFooterSize;
  std::memcpy(footer, kSignMagic, 16);
  WriteLE32(footer + 16, uint32_t(armored.size()));
  // Running the image's checksum on over the place up to its last four bytes gives the starting
  // point; the bridge leads from there back to imageCrc, so image plus place has the checksum of
  // the image alone.
  uint32_t before = SfxCrc32(imageCrc, place.data(), kSignPlaceSize - 4);
  CrcBridge(before, imageCrc, footer + 20);
  return place;
}

// Writes the copies in order with middle put in front of copies[middleAfter], and commits only
// when all of it is written. The loop runs one index past the last copy, so middle may also come
// at the end, or stand alone as it does for the detached text with no copies and index 0. The
// parameter what names the source in the message when reading rather than writing fails.
bool WriteWhole(const std::string& path, mode_t mode, const std::string& what,
                const std::vector<std::pair<int, Range>>& copies, const std::string& middle,
                std::size_t middleAfter) {
  IoReplacement out;
  std::string error;
  bool ok = IoReplaceBegin(path, &out, &error);
  for (std::size_t i = 0; ok && i <= copies.size(); ++i) {
    if (i == middleAfter && !IoWriteAll(out.fd, middle.data(), middle.size())) {
      error = IoErrnoText(SfxPrintable(path));
      ok = false;
    }
    bool readFault = false;
    if (ok && i < copies.size() &&
        !IoCopyRange(copies[i].first, copies[i].second.at, copies[i].second.length, out.fd, &readFault)) {
      error = IoErrnoText(SfxPrintable(readFault ? what : path));
      ok = false;
    }
  }
  if (ok && IoReplaceCommit(&out, mode, &error)) return true;
  IoReplaceAbort(&out);
  PackComplain("%s", error.c_str());
  return false;
}

// --- Checking -----------------------------------------------------------------

constexpr const char* kPlacePart = "the signature's place";

// What the recorded checksums say changed, for a bad signature's message
// (or why the package is not valid, where they cannot be read): "" when they
// find nothing (or none are recorded).
std::string ChangedPart(const std::string& path, const PackSignature& s) {
  Package p;
  std::string fault, part;
  uint32_t recorded = 0, withoutPlace = 0;
  if (PackOpen(path, &p, &fault) != kPackOk) {
    // Nothing recorded can be read: the reason the package is refused says it.
    PackClose(&p);
    const std::string named = SfxPrintable(path) + ": ";
    if (fault.compare(0, named.size(), named) == 0) fault.erase(0, named.size());
    if (!fault.empty()) fault[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(fault[0])));
    return fault.empty() ? "" : "; " + fault;
  }
  if (p.diskArchive) {
    SfxPayload payload;
    if (SfxReadTrailer(p.fd, &payload, &fault) && !SfxChecksumsSound(p.fd, 0, payload, &fault)) {
      recorded = payload.imageCrc;
      part = fault.find("program image") != std::string::npos ? "the program image" : "the compressed stream";
    }
  } else if (PackVerifySeal(p, &fault) == kPackDamaged) {
    recorded = p.seal.image;
    // Cuts the part's name out of PackVerifySeal's message, so both texts must stay in step with
    // the wording there: "x: damaged package: the header differs from what the packer recorded"
    // yields "the header". If either is not found, the whole message is used.
    const std::string lead = "damaged package: ", tail = " differs from what the packer recorded";
    std::size_t at = fault.find(lead), to = fault.rfind(tail);
    part = at == std::string::npos || to == std::string::npos
               ? fault
               : fault.substr(at + lead.size(), to - at - lead.size());
  }
  // The image's checksum holds with and without the place: which of the
  // two changed tells the one without.
  if (part == "the program image" && CrcOf(p.fd, s.at, &withoutPlace) && withoutPlace == recorded)
    part = kPlacePart;
  PackClose(&p);
  return part.empty() ? "" : "; the recorded checksums find " + part + " changed";
}

int Refuse(const std::string& path, const std::string& why) {
  // The reasons quote the signature's and the allowed signers' texts.
  PackComplain("%s: refused: %s", SfxPrintable(path).c_str(), SfxPrintableText(why).c_str());
  return kPackUntrusted;
}

bool ReadSignature(const PackSignature& s, SshSignature* sig, std::string* error) {
  std::string blob;
  if (!SshsigDearmor(s.armored, &blob, error) || !SshsigParse(blob, sig, error)) return false;
  // An SSH signature names the purpose it was made for; one made by the same key for another use,
  // such as git commits, is turned down here.
  if (sig->nameSpace != kSshsigNamespace) {
    *error = "made for the namespace \"" + sig->nameSpace + "\", not \"" + kSshsigNamespace + "\"";
    return false;
  }
  return true;
}

}  // namespace

bool PackImageEnd(int fd, uint64_t length, uint64_t* end) {
  SfxPayload payload;
  std::string error;
  if (PackIsDiskArchive(fd, 0, length)) {
    if (!SfxReadTrailerAt(fd, 0, length, &payload, &error)) return false;
    *end = payload.stubLength;
    return true;
  }
  uint8_t trailer[kTrailerSize];
  if (length < kTrailerSize || !IoReadAt(fd, trailer, sizeof trailer, length - kTrailerSize) ||
      !DATTrailerMatches(trailer))
    return false;
  uint32_t block = ReadLE32(trailer + kSignatureSize);
  // The block includes its own trailer and cannot exceed the file; the upper bound also keeps the
  // subtraction below from wrapping. A file of 1000 bytes with a block of 300 has its image end at
  // 700.
  if (block < kTrailerSize || block > length) return false;
  *end = length - block;
  return true;
}

// Reports through s->present alone: a short image, a failed read or a mismatch in the place all
// count as no signature. imageEnd is filled in either way, while at and armored are set only when
// a signature is found.
void PackFindSignature(int fd, uint64_t imageEnd, PackSignature* s) {
  *s = PackSignature{};
  s->imageEnd = imageEnd;
  if (imageEnd < kSignPlaceSize) return;
  std::string place(kSignPlaceSize, '\0');
  if (!IoReadAt(fd, place.data(), place.size(), imageEnd - kSignPlaceSize)) return;
  const uint8_t* footer = reinterpret_cast<const uint8_t*>(place.data()) + kSignPlaceSize - kSignFooterSize;
  uint32_t n = ReadLE32(footer + 16);
  if (std::memcmp(footer, kSignMagic, 16) != 0 || n > kSignPlaceSize - kSignFooterSize ||
      place.compare(0, sizeof kBegin - 1, kBegin) != 0)
    return;
  s->present = true;
  s->at = imageEnd - kSignPlaceSize;
  s->armored = place.substr(0, n);
}

// True when the image without its place still has the recorded checksum. That also holds for an
// undamaged signed file, so the answer singles out the place only once the checksum over the whole
// image has failed. A package without recorded checksums gives false, having nothing to compare
// with.
bool PackOnlySignaturePlaceChanged(const Package& p) {
  uint32_t recorded = p.seal.image;
  SfxPayload payload;
  std::string fault;
  if (p.diskArchive) {
    if (!SfxReadTrailer(p.fd, &payload, &fault)) return false;
    recorded = payload.imageCrc;
  } else if (!p.sealed) {
    return false;
  }
  uint64_t end = 0;
  PackSignature s;
  if (PackImageEnd(p.fd, p.fileLength, &end)) PackFindSignature(p.fd, end, &s);
  uint32_t withoutPlace = 0;
  return s.present && CrcOf(p.fd, s.at, &withoutPlace) && withoutPlace == recorded;
}

int PackSignFile(const std::string& path, const std::string& key, const std::string& detached) {
  // ssh-keygen would wait on a FIFO as its key; a missing key it names itself.
  struct stat keySt;
  if (stat(key.c_str(), &keySt) == 0 && !S_ISREG(keySt.st_mode)) {
    PackComplain("%s: not a regular file", SfxPrintable(key).c_str());
    return kPackFault;
  }
  Opened f;
  if (!OpenFile(path, &f)) return kPackFault;
  const std::string shown = SfxPrintable(path);
  Package p;
  std::string fault;
  int code = PackOpen(path, &p, &fault);
  // PackOpen can leave its descriptor in p even when it refuses the file, so the close comes
  // before the code is looked at. Only its verdict is used here; f has its own descriptor.
  PackClose(&p);
  uint64_t end = 0;
  if (code != kPackOk) {
    PackComplain("%s", fault.c_str());
    return code;
  }
  if (!PackImageEnd(f.fd, f.length, &end)) {
    PackComplain("%s: neither a distribution program nor a disk archive", shown.c_str());
    return kPackFault;
  }
  PackSignature old;
  PackFindSignature(f.fd, end, &old);
  // An old place is left out on both sides: the new image part stops where it began and the data
  // goes on from end, so signing again replaces the place and does not stack a second one.
  const uint64_t imageEnd = old.present ? old.at : end;
  std::vector<Range> message = SignedRanges(old, f.length);
  // ssh-keygen reads one continuous stream, so the two ranges of a signed file are first joined in
  // a temporary file; an unsigned file can be handed over as it is.
  int stdinFd = old.present ? MessageFile(f.fd, message) : dup(f.fd);
  if (stdinFd < 0) return kPackFault;
  lseek(stdinFd, 0, SEEK_SET);
  std::string armored;
  bool signedOk = RunSshKeygen(stdinFd, key, &armored);
  close(stdinFd);
  if (!signedOk) return kPackFault;
  SshSignature sig;
  std::string error;
  PackSignature made;
  made.armored = armored;
  if (!ReadSignature(made, &sig, &error)) {
    PackComplain("ssh-keygen wrote no signature that can be read: %s", SfxPrintableText(error).c_str());
    return kPackFault;
  }
  if (armored.size() > kSignPlaceSize - kSignFooterSize) {
    PackComplain("the signature takes %zu bytes; its place holds %llu (an ed25519 key's takes some 300)",
                 armored.size(), (unsigned long long)(kSignPlaceSize - kSignFooterSize));
    return kPackFault;
  }
  uint32_t imageCrc;
  if (!CrcOf(f.fd, imageEnd, &imageCrc)) {
    PackComplain("%s", IoErrnoText(shown).c_str());
    return kPackFault;
  }
  std::string place = Place(armored, imageCrc);
  if (!WriteWhole(path, f.mode, path, {{f.fd, {0, imageEnd}}, {f.fd, {end, f.length - end}}}, place, 1))
    return kPackFault;
  if (!detached.empty() && !WriteWhole(detached, 0644, detached, {}, armored, 0)) return kPackFault;
  std::printf("%s: signed with the %s%s\n", shown.c_str(), KeyText(sig.key).c_str(),
              old.present ? " (the old signature replaced)" : "");
  return kPackOk;
}

// Writes *line only when it returns kPackOk, and that result alone does not mean a checked
// signature: without allowedSigners an unsigned or unchecked file gets a line saying so, and a
// file whose image end cannot be found leaves *line untouched.
int PackVerifySignature(const std::string& path, const std::string& allowedSigners,
                        const std::string& identity, std::string* line) {
  Opened f;
  uint64_t end = 0;
  // What is no package or disk archive at all is told by the checks after.
  if (!OpenFile(path, &f) || !PackImageEnd(f.fd, f.length, &end)) return kPackOk;
  const std::string shown = SfxPrintable(path);
  PackSignature s;
  PackFindSignature(f.fd, end, &s);
  if (!s.present) {
    if (!allowedSigners.empty()) return Refuse(path, "not signed: it carries no signature");
    *line = shown + ": not signed";
    return kPackOk;
  }
  SshSignature sig;
  std::string error;
  if (!ReadSignature(s, &sig, &error)) return Refuse(path, "bad signature: " + error + ChangedPart(path, s));
  if (allowedSigners.empty()) {
    *line = shown + ": signed by the " + KeyText(sig.key) +
            "; not checked (verify --allowed-signers FILE checks it)";
    return kPackOk;
  }
  std::string text;
  std::vector<AllowedSigner> signers;
  if (!PackReadFile(allowedSigners, kAllowedSignersMax, &text, &error) ||
      !AllowedSignersParse(text, &signers, &error)) {
    PackComplain("%s%s", error.find(allowedSigners) == 0 ? "" : (SfxPrintable(allowedSigners) + ": ").c_str(),
                 error.c_str());
    return kPackFault;
  }
  SshsigHasher hasher;
  if (!SshsigHashBegin(&hasher, sig.hashAlgorithm))
    return Refuse(path, "bad signature: the hash \"" + sig.hashAlgorithm + "\" is not known");
  if (!EachChunk(f.fd, SignedRanges(s, f.length),
                 [&hasher](const char* data, uint64_t n) { SshsigHashUpdate(&hasher, data, n); })) {
    PackComplain("%s", IoErrnoText(shown).c_str());
    return kPackFault;
  }
  // The signature is checked against the digest first; only then is its key judged against the
  // allowed signers, with the identity asked for and the present time.
  if (!SshsigVerify(sig, SshsigHashEnd(&hasher), &error)) return Refuse(path, error + ChangedPart(path, s));
  SignerFound found = AllowedSignersJudge(signers, sig, identity, kSshsigNamespace, std::time(nullptr));
  if (found.judgement != kSignerGood) return Refuse(path, found.reason + ", " + KeyText(sig.key));
  std::string touch;
  if (sig.securityKey)
    touch = std::string(", security key ") + (sig.flags & kSkUserPresence ? "touched" : "not touched") +
            ", counter " + std::to_string(sig.counter);
  *line = shown + ": good signature by " + SfxPrintableText(identity.empty() ? found.principals : identity) +
          ", " + KeyText(sig.key) + touch;
  return kPackOk;
}

// Reports what the file carries without verifying it: the key named is the one stored inside the
// signature.
std::string PackSignatureText(int fd, uint64_t length) {
  uint64_t end = 0;
  PackSignature s;
  if (PackImageEnd(fd, length, &end)) PackFindSignature(fd, end, &s);
  if (!s.present) return "none";
  SshSignature sig;
  std::string error;
  if (!ReadSignature(s, &sig, &error)) return "present but not readable: " + error;
  return "signed by the " + KeyText(sig.key) + " (verify --allowed-signers checks it)";
}

int PackSign(int argc, char** argv) {
  if (PackWantsHelp(argc, argv)) {
    std::printf("Usage: %s sign FILE --key KEY [--detached FILE]\n\n", packProgram);
    std::fputs(kSignHelp, stdout);
    return kPackOk;
  }
  std::string key, detached;
  std::vector<std::string> words;
  int code = PackParseArgs(argc, argv, "sign", {{"--key", &key}, {"--detached", &detached}}, &words);
  if (code != kPackOk) return code;
  // An option given as "--key=" parses with an empty value, so the test for an empty key covers
  // that as well as a missing option.
  if (words.size() != 1 || key.empty()) {
    PackComplain("sign: one FILE and --key KEY expected (see sign --help)");
    return kPackUsage;
  }
  return PackSignFile(words[0], key, detached);
}
