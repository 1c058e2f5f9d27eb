// SSH signatures and allowed_signers files on their own bytes: lines read
// and refused, patterns, times, and signatures made here with libsodium,
// among them security-key (sk-ssh-ed25519) ones that no test machine can
// make without the hardware: the test signs as the key would, ed25519 over
// SHA-256(application), the flags, the counter and SHA-256 of the signed
// data.
#include "sshsig/sshsig.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace {

// Writes the value in network order, highest byte first, so U32(7) is 00 00 00 07. SSH's wire
// format takes its integers this way; the low byte first would make 7 read as 117440512.
std::string U32(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char(v >> shift));
  return s;
}
// An SSH string: a four-byte length, then the bytes as they are. Binary data with zero bytes
// passes through, since the length comes from size(), and Str("") is four zero bytes rather than
// nothing.
std::string Str(const std::string& s) { return U32(uint32_t(s.size())) + s; }
std::string Sha256(const std::string& s) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return std::string(reinterpret_cast<char*>(h), sizeof h);
}
std::string Base64(const std::string& bin) {
  // The encoded length counts a closing NUL, which the resize below drops. The 51-byte blob of a
  // plain key needs 69 characters of room and ends as 68.
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// An ed25519 key pair made here, plain or as a security key's.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  bool security;
  std::string application = "ssh:";
  explicit TestKey(bool securityKey = false) : security(securityKey) {
    // sodium_init gives 0 the first time and 1 when the library is already set up, as happens with
    // a test's second key; only -1 is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  std::string Type() const { return security ? kKeySkEd25519 : kKeyEd25519; }
  // The public key in SSH's wire form: the type's name, then the 32 key bytes. A security key's
  // blob also carries its application, which the signed bytes hold only as a hash.
  std::string Blob() const {
    std::string b = Str(Type()) + Str(std::string(reinterpret_cast<const char*>(pk), sizeof pk));
    return security ? b + Str(application) : b;
  }
  // One allowed_signers line without its newline. The options get their own leading space only
  // when there are any, so a line without them has a single space between principals and key type.
  std::string Line(const std::string& principals, const std::string& options = "") const {
    return principals + (options.empty() ? "" : " " + options) + " " + Type() + " " + Base64(Blob()) +
           " comment";
  }
  std::string Sign(const std::string& data) const {
    unsigned char sig[crypto_sign_BYTES];
    // No length is asked for, as a detached ed25519 signature is always 64 bytes.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    return std::string(reinterpret_cast<char*>(sig), sizeof sig);
  }
  // The SSHSIG blob of a message, as ssh-keygen -Y sign makes it; for a
  // security key with these flags and counter.
  std::string Sshsig(const std::string& message, uint8_t flags = kSkUserPresence, uint32_t counter = 7,
                     const std::string& nameSpace = kSshsigNamespace) const {
    // The message itself is never signed: its SHA-512 is wrapped together with the namespace and
    // the hash's name, so a signature made for one namespace does not hold in another.
    std::string data = SshsigSignedData(nameSpace, "sha512", Hash512(message));
    std::string signature;
    if (security) {
      // What the hardware would sign has a fixed size: 32 bytes of application hash, 1 of flags, 4
      // of counter and 32 of data hash, 69 in all.
      std::string inner = Sha256(application) + std::string(1, char(flags)) + U32(counter) + Sha256(data);
      // Flags and counter are repeated in the clear after the signature, without a length before
      // them, because a verifier needs them to rebuild the signed bytes.
      signature = Str(Type()) + Str(Sign(inner)) + std::string(1, char(flags)) + U32(counter);
    } else {
      signature = Str(Type()) + Str(Sign(data));
    }
    // The magic is six bare bytes with no length before it, then comes version 1. The empty string
    // is the format's reserved field and has to be present, or the fields after it would be read
    // one place off.
    return "SSHSIG" + U32(1) + Str(Blob()) + Str(nameSpace) + Str("") + Str("sha512") + Str(signature);
  }
  // Static, so that Verifies can hash a message without a key at hand.
  static std::string Hash512(const std::string& message) {
    SshsigHasher h;
    EXPECT_TRUE(SshsigHashBegin(&h, "sha512"));
    SshsigHashUpdate(&h, message.data(), message.size());
    return SshsigHashEnd(&h);
  }
};

// A signature read back from its armor, as verify reads it.
SshSignature Read(const std::string& blob) {
  std::string back, error;
  // The armor is followed by 40 zero bytes, so this also checks that padding after the end line is
  // passed over. The checks are EXPECT ones because gtest's ASSERT cannot be used in a function
  // that returns a value.
  EXPECT_TRUE(SshsigDearmor(SshsigArmor(blob) + std::string(40, '\0'), &back, &error)) << error;
  EXPECT_EQ(back, blob);
  SshSignature sig;
  EXPECT_TRUE(SshsigParse(back, &sig, &error)) << error;
  return sig;
}

// Checks the cryptography alone; whether the signer is allowed is AllowedSignersJudge's matter.
bool Verifies(const SshSignature& sig, const std::string& message, std::string* error) {
  return SshsigVerify(sig, TestKey::Hash512(message), error);
}

TEST(Sshsig, Ed25519AndSecurityKeySignaturesVerifyOverTheirMessage) {
  for (bool security : {false, true}) {
    SCOPED_TRACE(security ? "sk-ssh-ed25519" : "ssh-ed25519");
    TestKey key(security);
    SshSignature sig = Read(key.Sshsig("the package's bytes"));
    EXPECT_EQ(sig.securityKey, security);
    std::string error;
    EXPECT_TRUE(Verifies(sig, "the package's bytes", &error)) << error;
    EXPECT_FALSE(Verifies(sig, "the package's byteZ", &error));
    EXPECT_NE(error.find("bad signature"), std::string::npos) << error;
    if (!security) continue;
    EXPECT_EQ(sig.flags, kSkUserPresence);
    EXPECT_EQ(sig.counter, 7u);
    // The flags, the counter and the application are signed too.
    SshSignature changed = sig;
    changed.flags = 0;
    EXPECT_FALSE(Verifies(changed, "the package's bytes", &error));
    // Starting again from the good signature keeps one field wrong at a time, so each refusal is
    // owed to that field.
    changed = sig;
    changed.counter = 8;
    EXPECT_FALSE(Verifies(changed, "the package's bytes", &error));
    changed = sig;
    changed.key.application = "ssh:other";
    EXPECT_FALSE(Verifies(changed, "the package's bytes", &error));
  }
}

TEST(Sshsig, ABlobCutAnywhereOrOfAnotherKindIsRefused) {
  // A security key's blob is the longer form, so the cuts also fall within the application, the
  // flags and the counter.
  TestKey key(true);
  const std::string blob = key.Sshsig("message");
  std::string error;
  SshSignature sig;
  for (std::size_t n = 0; n < blob.size(); ++n)
    EXPECT_FALSE(SshsigParse(blob.substr(0, n), &sig, &error)) << n;
  EXPECT_FALSE(SshsigParse(blob + "x", &sig, &error));
  std::string other = blob;
  // Bytes 0 to 5 are the magic and 6 to 9 the version, highest byte first, so byte 9 alone turns 1
  // into 2.
  other[9] = 2;  // version 2
  EXPECT_FALSE(SshsigParse(other, &sig, &error));
  EXPECT_FALSE(SshsigDearmor("-----BEGIN SSH SIGNATURE-----\nAAAA", &other, &error));
  EXPECT_FALSE(
      SshsigDearmor("-----BEGIN SSH SIGNATURE-----\n!!!!\n-----END SSH SIGNATURE-----\n", &other, &error));

  // A key of a type not checked here is named, not taken.
  std::string rsa = "SSHSIG" + U32(1) + Str(Str("ssh-rsa") + Str("e") + Str("n")) + Str(kSshsigNamespace) +
                    Str("") + Str("sha512") + Str(Str("rsa-sha2-512") + Str("sig"));
  // Parsing succeeds for an unknown key type; the refusal comes from verifying, which can then
  // name the type.
  ASSERT_TRUE(SshsigParse(rsa, &sig, &error)) << error;
  EXPECT_FALSE(Verifies(sig, "message", &error));
  EXPECT_NE(error.find("ssh-rsa are not checked here"), std::string::npos) << error;
}

TEST(AllowedSigners, LinesAsGitAndSshKeygenWriteThem) {
  TestKey a, b(true);
  const std::string text =
      "# publishers\n\n" + a.Line("\"alice@example.com,*@corvane.test\"") + "\n" +
      b.Line("bob@example.com", "namespaces=\"git,tessaly\",valid-after=\"20200101\"") + "\n  " +
      a.Line("old@example.com", "valid-before=\"20210102030405Z\",cert-authority") + "\n";
  std::vector<AllowedSigner> signers;
  std::string error;
  ASSERT_TRUE(AllowedSignersParse(text, &signers, &error)) << error;
  ASSERT_EQ(signers.size(), 3u);
  EXPECT_EQ(signers[0].line, 3);
  EXPECT_EQ(signers[0].principals, "alice@example.com,*@corvane.test");
  EXPECT_EQ(signers[0].key.blob, a.Blob());
  EXPECT_EQ(signers[1].namespaces, "git,tessaly");
  EXPECT_TRUE(signers[1].hasValidAfter);
  EXPECT_EQ(signers[1].key.application, "ssh:");
  EXPECT_TRUE(signers[2].certAuthority);
  // 2021-01-02 03:04:05 in UTC, as the Z asks: 1609545600 for the day plus 11045 seconds.
  EXPECT_EQ(signers[2].validBefore, time_t(1609556645));
}

TEST(AllowedSigners, ALineThatCannotBeReadIsNamed) {
  TestKey a;
  // A sound key, so that in the cases using it only the option before it can be at fault.
  const std::string key = std::string(kKeyEd25519) + " " + Base64(a.Blob());
  const struct {
    std::string line;
    const char* why;
  } cases[] = {
      {"alice@example.com no-touch-required " + key, "unsupported option \"no-touch-required\""},
      {"alice@example.com valid-before=\"2020\" " + key, "valid-before: \"2020\" is no time"},
      {"alice@example.com namespaces=tessaly " + key, "a value in double quotes expected"},
      {"alice@example.com", "a key type and its key expected"},
      {"alice@example.com ssh-ed25519 AAAA!", "the key cannot be read"},
      {"alice@example.com " + std::string(kKeySkEd25519) + " " + Base64(a.Blob()),
       "the key is of type ssh-ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<AllowedSigner> signers;
    std::string error;
    EXPECT_FALSE(AllowedSignersParse("# first\n" + c.line + "\n", &signers, &error));
    // The bad line follows a comment line, hence number 2; rfind from position 0 tests that the
    // error begins with it.
    EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

TEST(AllowedSigners, PatternsAndTimes) {
  // A pattern has to cover the whole name, "?" stands for one character, and a negated match
  // refuses even though "*" matched before it.
  const struct {
    const char* name;
    const char* list;
    bool match;
  } patterns[] = {
      {"alice@example.com", "alice@example.com", true},
      {"alice@example.com", "*@example.com", true},
      {"alice@example.com", "bob@*,al?ce@*", true},
      {"alice@example.com", "*,!alice@*", false},
      {"alice@example.com", "alice", false},
      {"", "*", true},
  };
  for (const auto& p : patterns)
    EXPECT_EQ(SshMatchPatternList(p.name, p.list), p.match) << p.name << " " << p.list;
  time_t t = 0;
  EXPECT_TRUE(SshParseTime("20240101Z", &t));
  EXPECT_EQ(t, time_t(1704067200));
  EXPECT_TRUE(SshParseTime("202401011230Z", &t));
  // 12:30 is 45000 seconds into the day.
  EXPECT_EQ(t, time_t(1704067200 + 45000));
  // Among these are a month 13, an hour without minutes, and characters left over after the time.
  for (const char* bad : {"", "2024", "20241301", "2024010112", "20240101x", "20240101123060Z1"})
    EXPECT_FALSE(SshParseTime(bad, &t)) << bad;
}

TEST(AllowedSigners, TheJudgementOfASignature) {
  TestKey a, b(true), stranger;
  const time_t now = 1704067200;  // 2024-01-01
  const std::string text = a.Line("alice@example.com") + "\n" +
                           b.Line("bob@example.com", "namespaces=\"git\"") + "\n" +
                           b.Line("bob@example.com", "valid-before=\"20231231Z\"") + "\n" +
                           a.Line("later@example.com", "valid-after=\"20250101Z\"") + "\n" +
                           stranger.Line("ca@example.com", "cert-authority") + "\n";
  std::vector<AllowedSigner> signers;
  std::string error;
  ASSERT_TRUE(AllowedSignersParse(text, &signers, &error)) << error;
  const struct {
    const TestKey* key;
    const char* identity;
    SignerJudgement judgement;
    const char* reason;
  } cases[] = {
      {&a, "", kSignerGood, ""},
      {&a, "alice@example.com", kSignerGood, ""},
      {&a, "later@example.com", kSignerNotValidNow, "line 4 (later@example.com): the key is not valid yet"},
      {&a, "mallory@example.com", kSignerUnknownKey,
       "no line of the allowed signers holds the key for mallory"},
      {&b, "", kSignerNotValidNow, "line 3 (bob@example.com): the key has expired (valid-before 2023-12-31"},
      {&stranger, "", kSignerUnknownKey, "no line of the allowed signers holds the key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    SignerFound found =
        AllowedSignersJudge(signers, Read(c.key->Sshsig("m")), c.identity, kSshsigNamespace, now);
    EXPECT_EQ(found.judgement, c.judgement) << found.reason;
    // An empty expected reason is found in any text, so the good cases check the judgement only.
    EXPECT_NE(found.reason.find(c.reason), std::string::npos) << found.reason;
  }
  // Bob's key only for git, and only that line left: the namespace is named.
  signers.erase(signers.begin() + 2);
  SignerFound found = AllowedSignersJudge(signers, Read(b.Sshsig("m")), "", kSshsigNamespace, now);
  EXPECT_EQ(found.judgement, kSignerNamespace);
  EXPECT_NE(found.reason.find("namespaces \"git\", not \"tessaly\""), std::string::npos) << found.reason;
}

}  // namespace
