// SSH signatures as ssh-keygen -Y sign writes them (armored text around
// the SSHSIG blob) and allowed_signers files as ssh-keygen -Y verify and
// git read them: parsed from bytes, without I/O, and checked in-process
// (libsodium) for ssh-ed25519 and sk-ssh-ed25519@openssh.com keys.
//
// Everything parsed here comes from outside (a package, an admin's file):
// every length is checked against what is left, and nothing is trusted
// before the signature checks out.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

// The namespace every package signature is made in (-n).
inline constexpr char kSshsigNamespace[] = "tessaly";
inline constexpr char kKeyEd25519[] = "ssh-ed25519";
inline constexpr char kKeySkEd25519[] = "sk-ssh-ed25519@openssh.com";
// The security key's flag that it was touched when it signed.
constexpr uint8_t kSkUserPresence = 0x01;

// A public key as SSH encodes it (blob) with what the check needs.
struct SshKey {
  std::string type;         // the blob's first string
  std::string blob;         // the whole encoding, as the fingerprint hashes it
  std::string point;        // ed25519 keys: the 32 bytes of the public key
  std::string application;  // security keys: the application ("ssh:")
};

struct SshSignature {
  SshKey key;
  std::string nameSpace;
  std::string hashAlgorithm;  // "sha256" or "sha512"
  std::string type;           // the signature's own type name
  std::string bytes;          // ed25519: 64 bytes
  bool securityKey = false;   // type is sk-ssh-ed25519@openssh.com
  uint8_t flags = 0;          // security keys: the flags they signed
  uint32_t counter = 0;       // and their counter
};

// The blob inside "-----BEGIN SSH SIGNATURE-----" ... "-----END SSH
// SIGNATURE-----" at the start of text; what follows the end line is not
// read. False with the reason.
bool SshsigDearmor(const std::string& text, std::string* blob, std::string* error);
// The armored text of a blob, as ssh-keygen writes it (70 columns).
std::string SshsigArmor(const std::string& blob);
// Parses an SSHSIG blob (version 1). Keys of types other than the two
// ed25519 kinds are parsed as far as their type and blob.
bool SshsigParse(const std::string& blob, SshSignature* sig, std::string* error);
bool SshKeyParse(const std::string& blob, SshKey* key, std::string* error);
// "SHA256:" and the unpadded base64 of the blob's SHA-256, as ssh-keygen -l.
std::string SshFingerprint(const std::string& blob);

// The message's hash, in pieces, by the signature's algorithm.
struct SshsigHasher {
  int algorithm = 0;  // 1 sha256, 2 sha512; 0 unknown
  alignas(16) unsigned char state[512];
};
// False for an algorithm other than sha256 and sha512.
bool SshsigHashBegin(SshsigHasher* h, const std::string& algorithm);
void SshsigHashUpdate(SshsigHasher* h, const void* data, size_t n);
std::string SshsigHashEnd(SshsigHasher* h);

// The bytes the key signs for a message of this hash: the SSHSIG
// preamble, namespace, reserved field, algorithm and hash.
std::string SshsigSignedData(const std::string& nameSpace, const std::string& hashAlgorithm,
                             const std::string& messageHash);
// True when sig is a good signature by its own key of a message with this
// hash. For a security key the key signed SHA-256(application), the
// flags, the counter and SHA-256 of the signed data. False with the reason
// (an unknown key type, a signature of another type than its key, a bad
// signature).
bool SshsigVerify(const SshSignature& sig, const std::string& messageHash, std::string* error);

// --- allowed_signers --------------------------------------------------------
// One line: principals (a comma-separated pattern list, quoted or not),
// options (cert-authority, namespaces="...", valid-after="...",
// valid-before="..."; others are refused), a key type and its base64
// blob, a comment.
struct AllowedSigner {
  int line = 0;
  std::string principals;
  bool certAuthority = false;
  bool hasNamespaces = false;
  std::string namespaces;
  bool hasValidAfter = false, hasValidBefore = false;
  time_t validAfter = 0, validBefore = 0;
  SshKey key;
};
// Parses a whole file's text; '#' comments and blank lines skipped. False
// with "line N: why" at the first line that cannot be read.
bool AllowedSignersParse(const std::string& text, std::vector<AllowedSigner>* signers, std::string* error);
// The times of valid-after and valid-before: YYYYMMDD, YYYYMMDDHHMM or
// YYYYMMDDHHMMSS, local time, or UTC with a trailing Z.
bool SshParseTime(const std::string& text, time_t* when);
// OpenSSH's pattern lists: comma-separated patterns with * and ?, a
// leading ! negates; a name matches when some pattern matches and no
// negated one does.
bool SshMatchPatternList(const std::string& name, const std::string& list);

// What a signature found in an allowed_signers file.
enum SignerJudgement : int {
  kSignerGood = 0,
  kSignerUnknownKey,   // no line holds the key (for the identity, when given)
  kSignerNotValidNow,  // a line holds it, but not at this time
  kSignerNamespace,    // a line holds it, but not for this namespace
  kSignerCertificate,  // only a cert-authority line holds it
};
struct SignerFound {
  SignerJudgement judgement = kSignerUnknownKey;
  std::string principals;  // of the line that decided
  std::string reason;      // in words, for every judgement but kSignerGood
};
// Looks for sig's key among the signers: identity, when not empty, must
// match a line's principals; the line's namespaces (when given) must
// match nameSpace, and now must lie within valid-after and valid-before.
// The best judgement of all lines that hold the key.
SignerFound AllowedSignersJudge(const std::vector<AllowedSigner>& signers, const SshSignature& sig,
                                const std::string& identity, const std::string& nameSpace, time_t now);
