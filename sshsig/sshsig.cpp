// SSHSIG blobs, their armor and allowed_signers lines, read from bytes;
// ed25519 checked with libsodium.
#include "sshsig/sshsig.h"

#include <sodium.h>
#include <string.h>

#include <cstdio>

namespace {

// Turns armored signature text into a signature record, checks it against a message hash, and
// judges its key by a list of allowed signers. Text goes through SshsigDearmor and SshsigParse;
// the message is hashed between SshsigHashBegin and SshsigHashEnd; SshsigVerify rebuilds the
// signed bytes from that hash and the parsed fields. AllowedSignersJudge then looks the key up in
// what AllowedSignersParse read. Verifying and judging do not call each other, so a full answer
// needs both. Parsers return false with a reason in *error, and their output may then be partly
// filled.
constexpr char kPreamble[] = "SSHSIG";
// The terminator is left out: a blob starts with these 6 bytes and its version number follows at
// once, with no length and no NUL.
constexpr size_t kPreambleSize = sizeof kPreamble - 1;
constexpr uint32_t kSshsigVersion = 1;
constexpr char kBegin[] = "-----BEGIN SSH SIGNATURE-----\n";
// The leading line break makes the end marker count only at the start of a line.
constexpr char kEnd[] = "\n-----END SSH SIGNATURE-----";
// Used for writing only; SshsigDearmor skips white space and so takes lines of other widths.
constexpr size_t kArmorColumns = 70;
constexpr char kCertSuffix[] = "-cert-v01@openssh.com";

// The static runs sodium_init once, even with several threads. It returns 0 the first time, 1 when
// the library was already set up and -1 on failure, hence the test for >= 0.
bool SodiumReady() {
  static const int ready = sodium_init();
  return ready >= 0;
}

// SSH's wire encoding: big-endian 32-bit numbers and length-prefixed
// strings, read with every length checked against what is left.
struct Wire {
  // A reference, not a copy: the string must outlive the reader. `at` must never pass the end, or
  // the unsigned subtractions below would wrap to a huge remainder.
  const std::string& bytes;
  size_t at = 0;
  bool U32(uint32_t* v) {
    if (bytes.size() - at < 4) return false;
    // Read as unsigned, so that a byte above 0x7F is not sign-extended into the higher ones. The
    // bytes 00 00 01 02 give 258.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    *v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    at += 4;
    return true;
  }
  bool Byte(uint8_t* v) {
    if (at >= bytes.size()) return false;
    *v = uint8_t(bytes[at++]);
    return true;
  }
  // Reads a length and then that many bytes; a length of 0 gives an empty string. On failure the
  // length may already be consumed, so the caller has to give up the whole parse.
  bool String(std::string* s) {
    uint32_t n;
    // The length is compared with what is left instead of being added to `at`, so even 0xFFFFFFFF
    // is refused without overflow.
    if (!U32(&n) || bytes.size() - at < n) return false;
    s->assign(bytes, at, n);
    at += n;
    return true;
  }
  // Parsers ask this last, so that bytes after the final field make the input invalid.
  bool Done() const { return at == bytes.size(); }
};

void PutU32(std::string* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(char(v >> shift));
}
void PutString(std::string* out, const std::string& s) {
  PutU32(out, uint32_t(s.size()));
  *out += s;
}

// The result is the 32 raw bytes of the digest, not hexadecimal text.
std::string Sha256(const std::string& data) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

bool Base64Decode(const std::string& text, const char* ignore, std::string* out) {
  // Three bytes for each whole group of four characters, and three more for a shorter last group:
  // 10 characters give room for 9. Ignored characters only make the room larger than needed.
  std::string bin(text.size() / 4 * 3 + 3, '\0');
  size_t n = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at a foreign character and still reports success;
  // comparing `end` with the end of the text is what refuses trailing rubbish.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), text.data(), text.size(),
                        ignore, &n, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return false;
  bin.resize(n);
  *out = bin;
  return true;
}

std::string Base64Encode(const std::string& bin, int variant) {
  std::string text(sodium_base64_ENCODED_LEN(bin.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    variant);
  // The length macro counts the terminating NUL, which must not stay in the string.
  text.resize(strlen(text.c_str()));
  return text;
}

bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// OpenSSH's match_pattern: * any run, ? any one character.
bool MatchPattern(const char* s, const char* p) {
  for (;; ++s, ++p) {
    if (*p == '\0') return *s == '\0';
    if (*p == '*') {
      while (*p == '*') ++p;
      // A star at the end takes whatever is left, even nothing.
      if (*p == '\0') return true;
      // The star is tried against ever longer runs, the rest of the pattern being matched afresh
      // each time. For "abc" and "a*c", the rest "c" fails at "bc" and matches at "c".
      for (; *s; ++s)
        if (MatchPattern(s, p)) return true;
      return false;
    }
    if (*s == '\0' || (*p != '?' && *p != *s)) return false;
  }
}

// The carriage return counts as space, so lines ending in CR LF leave no CR in their last word.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next word of a line at *at: up to white space outside double quotes.
std::string Word(const std::string& line, size_t* at) {
  while (*at < line.size() && IsSpace(line[*at])) ++*at;
  size_t start = *at;
  bool quoted = false;
  // Quotes switch the state but stay in the word: namespaces="a b" comes back as one word, quotes
  // included. At the end of the line the word is empty, which callers take as missing.
  for (; *at < line.size() && (quoted || !IsSpace(line[*at])); ++*at)
    if (line[*at] == '"') quoted = !quoted;
  return line.substr(start, *at - start);
}

// Tells whether the word after the principals is already the key type or a list of options.
bool LooksLikeKeyType(const std::string& word) {
  return word.compare(0, 4, "ssh-") == 0 || word.compare(0, 3, "sk-") == 0 ||
         word.compare(0, 6, "ecdsa-") == 0;
}

// name or name="value", by commas outside quotes.
bool ParseOptions(const std::string& text, AllowedSigner* s, std::string* error) {
  size_t at = 0;
  // With <= the piece after a trailing comma is examined too; being empty, it is refused as an
  // unsupported option.
  while (at <= text.size()) {
    size_t end = at;
    bool quoted = false;
    for (; end < text.size() && (quoted || text[end] != ','); ++end)
      if (text[end] == '"') quoted = !quoted;
    if (quoted) {
      *error = "an option's quote is not closed";
      return false;
    }
    std::string option = text.substr(at, end - at), name = option, value;
    size_t eq = option.find('=');
    bool hasValue = eq != std::string::npos;
    if (hasValue) {
      name = option.substr(0, eq);
      value = option.substr(eq + 1);
      // The size test comes first because a single quote character would pass as both the front
      // and the back.
      if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
        *error = "option " + name + ": a value in double quotes expected";
        return false;
      }
      value = value.substr(1, value.size() - 2);
    }
    // Option names are compared without regard to case; values keep theirs.
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (name == "cert-authority" && !hasValue) {
      s->certAuthority = true;
    } else if (name == "namespaces" && hasValue) {
      s->hasNamespaces = true;
      s->namespaces = value;
    } else if ((name == "valid-after" || name == "valid-before") && hasValue) {
      time_t when;
      if (!SshParseTime(value, &when)) {
        *error = "option " + name + ": \"" + value + "\" is no time (YYYYMMDD[HHMM[SS]][Z])";
        return false;
      }
      (name == "valid-after" ? s->validAfter : s->validBefore) = when;
      (name == "valid-after" ? s->hasValidAfter : s->hasValidBefore) = true;
    } else {
      *error = "unsupported option \"" + option + "\"";
      // An unknown option fails the line instead of being skipped, so a restriction it may express
      // is not silently dropped.
      return false;
    }
    at = end + 1;
  }
  return true;
}

// Reads principals, optional options, key type and base64 key, in that order. Anything after the
// key, such as a comment, is not looked at.
bool ParseLine(const std::string& line, AllowedSigner* s, std::string* error) {
  size_t at = 0;
  std::string principals = Word(line, &at);
  if (principals.size() >= 2 && principals.front() == '"' && principals.back() == '"')
    principals = principals.substr(1, principals.size() - 2);
  // A quote still present here is unpaired or in the middle of the word.
  if (principals.empty() || principals.find('"') != std::string::npos) {
    *error = "the principals cannot be read";
    return false;
  }
  s->principals = principals;
  std::string word = Word(line, &at);
  if (!word.empty() && !LooksLikeKeyType(word)) {
    if (!ParseOptions(word, s, error)) return false;
    word = Word(line, &at);
  }
  std::string base64 = Word(line, &at), blob;
  if (word.empty() || base64.empty()) {
    *error = "a key type and its key expected";
    return false;
  }
  // The general message replaces the more exact one SshKeyParse may have set.
  if (!Base64Decode(base64, nullptr, &blob) || !SshKeyParse(blob, &s->key, error)) {
    *error = "the key cannot be read";
    return false;
  }
  // The type is written twice, as a word and inside the key blob, and the two must agree.
  if (s->key.type != word) {
    *error = "the key is of type " + s->key.type + ", not " + word;
    return false;
  }
  return true;
}

}  // namespace

bool SshsigDearmor(const std::string& text, std::string* blob, std::string* error) {
  if (text.compare(0, sizeof kBegin - 1, kBegin) != 0) {
    *error = "no \"-----BEGIN SSH SIGNATURE-----\" line";
    return false;
  }
  // The search starts after the line break of the begin line, so that break cannot serve the end
  // marker as well: a signature without a body is refused. Text after the end marker is ignored.
  size_t end = text.find(kEnd, sizeof kBegin - 1);
  if (end == std::string::npos) {
    *error = "no \"-----END SSH SIGNATURE-----\" line";
    return false;
  }
  std::string body = text.substr(sizeof kBegin - 1, end - (sizeof kBegin - 1));
  if (!Base64Decode(body, " \t\r\n", blob)) {
    *error = "the signature is not base64";
    return false;
  }
  return true;
}

std::string SshsigArmor(const std::string& blob) {
  std::string b64 = Base64Encode(blob, sodium_base64_VARIANT_ORIGINAL), out = kBegin;
  for (size_t at = 0; at < b64.size(); at += kArmorColumns)
    out += b64.substr(at, kArmorColumns) + (at + kArmorColumns < b64.size() ? "\n" : "");
  // kEnd brings its own line break, which is why the loop adds none after the last piece: 150
  // characters become lines of 70, 70 and 10.
  return out + kEnd + "\n";
}

bool SshKeyParse(const std::string& blob, SshKey* key, std::string* error) {
  Wire w{blob};
  // The whole blob is kept because AllowedSignersJudge compares keys by it, including types that
  // are not decoded here.
  key->blob = blob;
  if (!w.String(&key->type) || key->type.empty()) {
    *error = "a public key without its type";
    return false;
  }
  // Other key types succeed with `point` empty, so a signers list may contain them; SshsigVerify
  // refuses them later.
  if (key->type != kKeyEd25519 && key->type != kKeySkEd25519) return true;
  bool sound = w.String(&key->point) && key->point.size() == crypto_sign_PUBLICKEYBYTES;
  if (sound && key->type == kKeySkEd25519) sound = w.String(&key->application);
  if (!sound || !w.Done()) {
    *error = "a damaged " + key->type + " key";
    return false;
  }
  return true;
}

bool SshsigParse(const std::string& blob, SshSignature* sig, std::string* error) {
  Wire w{blob};
  uint32_t version = 0;
  std::string keyBlob, reserved, signature;
  if (blob.compare(0, kPreambleSize, kPreamble) != 0) {
    *error = "not an SSH signature (no SSHSIG preamble)";
    return false;
  }
  // The comparison above proved that these bytes exist, which keeps the reader's position within
  // the blob.
  w.at = kPreambleSize;
  if (!w.U32(&version) || version != kSshsigVersion) {
    *error = "an SSH signature of an unknown version";
    return false;
  }
  if (!w.String(&keyBlob) || !w.String(&sig->nameSpace) || !w.String(&reserved) ||
      !w.String(&sig->hashAlgorithm) || !w.String(&signature) || !w.Done()) {
    *error = "a damaged SSH signature";
    return false;
  }
  if (!SshKeyParse(keyBlob, &sig->key, error)) return false;
  // The signature field is itself a sequence of wire strings and gets a reader of its own.
  Wire s{signature};
  if (!s.String(&sig->type) || !s.String(&sig->bytes)) {
    *error = "a damaged SSH signature";
    return false;
  }
  sig->securityKey = sig->type == kKeySkEd25519;
  // Only a security key adds a flags byte and a counter; for other types the data must end right
  // after the signature bytes.
  if ((sig->securityKey && (!s.Byte(&sig->flags) || !s.U32(&sig->counter))) || !s.Done()) {
    *error = "a damaged SSH signature";
    return false;
  }
  return true;
}

std::string SshFingerprint(const std::string& blob) {
  return "SHA256:" + Base64Encode(Sha256(blob), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
}

bool SshsigHashBegin(SshsigHasher* h, const std::string& algorithm) {
  // The hasher holds raw storage that the libsodium states are cast onto, so it must be large
  // enough for either.
  static_assert(sizeof(crypto_hash_sha256_state) <= sizeof h->state);
  static_assert(sizeof(crypto_hash_sha512_state) <= sizeof h->state);
  h->algorithm = algorithm == "sha256" ? 1 : algorithm == "sha512" ? 2 : 0;
  // Algorithm 0 marks a hasher that cannot be used: updates then do nothing and SshsigHashEnd
  // returns an empty string.
  if (!SodiumReady()) h->algorithm = 0;
  if (h->algorithm == 1) crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(h->state));
  if (h->algorithm == 2) crypto_hash_sha512_init(reinterpret_cast<crypto_hash_sha512_state*>(h->state));
  return h->algorithm != 0;
}

void SshsigHashUpdate(SshsigHasher* h, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (h->algorithm == 1)
    crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(h->state), p, n);
  if (h->algorithm == 2)
    crypto_hash_sha512_update(reinterpret_cast<crypto_hash_sha512_state*>(h->state), p, n);
}

// Gives 32 raw bytes for sha256 and 64 for sha512. The state is finished afterwards; another
// message needs a new SshsigHashBegin.
std::string SshsigHashEnd(SshsigHasher* h) {
  unsigned char out[crypto_hash_sha512_BYTES];
  size_t n = 0;
  if (h->algorithm == 1) {
    crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(h->state), out);
    n = crypto_hash_sha256_BYTES;
  } else if (h->algorithm == 2) {
    crypto_hash_sha512_final(reinterpret_cast<crypto_hash_sha512_state*>(h->state), out);
    n = crypto_hash_sha512_BYTES;
  }
  return std::string(reinterpret_cast<const char*>(out), n);
}

// These are the bytes the key signs, not the blob: there is no version and no public key, and the
// hash stands for the message. Order and length prefixes must match exactly, or no signature
// verifies.
std::string SshsigSignedData(const std::string& nameSpace, const std::string& hashAlgorithm,
                             const std::string& messageHash) {
  std::string data(kPreamble, kPreambleSize);
  PutString(&data, nameSpace);
  // The reserved field, written as a length of zero: four zero bytes.
  PutString(&data, "");
  PutString(&data, hashAlgorithm);
  PutString(&data, messageHash);
  return data;
}

bool SshsigVerify(const SshSignature& sig, const std::string& messageHash, std::string* error) {
  const std::string& type = sig.key.type;
  if (type != kKeyEd25519 && type != kKeySkEd25519) {
    *error = "keys of type " + type + " are not checked here (ssh-ed25519 and " + kKeySkEd25519 + " are)";
    return false;
  }
  // This also ties `securityKey`, which was set from the signature's type, to the type of the key.
  if (sig.type != type) {
    *error = "a signature of type " + sig.type + " by a key of type " + type;
    return false;
  }
  // The check below takes a bare pointer and reads 64 bytes, so the size has to be proved first.
  // SshKeyParse has done the same for the 32 bytes of the key.
  if (!SodiumReady() || sig.bytes.size() != crypto_sign_BYTES) {
    *error = "bad signature: it is not one of an ed25519 key";
    return false;
  }
  std::string data = SshsigSignedData(sig.nameSpace, sig.hashAlgorithm, messageHash);
  // A security key signs its own wrapping of the data: application hash, flags, counter and data
  // hash, 32 + 1 + 4 + 32 = 69 bytes. Both hashes are SHA-256, even when the message was hashed
  // with sha512.
  if (sig.securityKey) {
    std::string inner = Sha256(sig.key.application);
    inner.push_back(char(sig.flags));
    PutU32(&inner, sig.counter);
    data = inner + Sha256(data);
  }
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.bytes.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                  reinterpret_cast<const unsigned char*>(sig.key.point.data())) != 0) {
    *error = "bad signature: the signed bytes differ from these, or another key made it";
    return false;
  }
  return true;
}

bool SshParseTime(const std::string& text, time_t* when) {
  std::string digits = text;
  bool utc = !digits.empty() && (digits.back() == 'Z' || digits.back() == 'z');
  if (utc) digits.pop_back();
  if (digits.size() != 8 && digits.size() != 12 && digits.size() != 14) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  // Only digits are left by now and the pieces are short, so stoi cannot throw.
  auto number = [&](size_t at, size_t n) { return std::stoi(digits.substr(at, n)); };
  struct tm tm = {};
  // For 202403051430Z the fields become year 124, month 2, day 5, 14:30, since tm counts years
  // from 1900 and months from 0.
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(4, 2) - 1;
  tm.tm_mday = number(6, 2);
  if (digits.size() >= 12) {
    tm.tm_hour = number(8, 2);
    tm.tm_min = number(10, 2);
  }
  if (digits.size() == 14) tm.tm_sec = number(12, 2);
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60)
    return false;
  // Without a Z the time is local, and -1 lets mktime find out whether daylight saving applies.
  tm.tm_isdst = -1;
  *when = utc ? timegm(&tm) : mktime(&tm);
  // -1 is also how the conversion reports failure, so the last second before 1970 UTC is refused
  // with it.
  return *when != time_t(-1);
}

bool SshMatchPatternList(const std::string& name, const std::string& list) {
  bool matched = false;
  size_t at = 0;
  // An empty list still yields one empty pattern, which matches only an empty name.
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::string pattern = list.substr(at, end - at);
    bool negated = !pattern.empty() && pattern[0] == '!';
    if (negated) pattern.erase(0, 1);
    if (MatchPattern(name.c_str(), pattern.c_str())) {
      // A negated match settles the answer whatever matched before: "*,!bob" refuses bob. A list
      // of negated patterns alone matches nobody.
      if (negated) return false;
      matched = true;
    }
    at = end + 1;
  }
  return matched;
}

bool AllowedSignersParse(const std::string& text, std::vector<AllowedSigner>* signers, std::string* error) {
  size_t at = 0;
  // The number grows for skipped lines too, so messages give the line's true place in the text,
  // counted from 1.
  for (int number = 1; at < text.size(); ++number) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    AllowedSigner s;
    s.line = number;
    std::string why;
    // Matching works on C strings and would see only the part before a NUL.
    if (line.find('\0') != std::string::npos) why = "a NUL byte";
    if (!why.empty() || !ParseLine(line, &s, &why)) {
      *error = "line " + std::to_string(number) + ": " + why;
      // One bad line fails the whole text; signers from earlier lines are already in the vector.
      return false;
    }
    signers->push_back(s);
  }
  return true;
}

// Returns at the first line that allows the key now; otherwise the most telling refusal is kept.
// From `sig` only the key is used: the namespace judged is the one passed in.
SignerFound AllowedSignersJudge(const std::vector<AllowedSigner>& signers, const SshSignature& sig,
                                const std::string& identity, const std::string& nameSpace, time_t now) {
  SignerFound best;
  best.reason = identity.empty() ? "no line of the allowed signers holds the key"
                                 : "no line of the allowed signers holds the key for " + identity;
  if (EndsWith(sig.key.type, kCertSuffix)) {
    best.judgement = kSignerCertificate;
    best.reason =
        "signed with a certificate (" + sig.key.type + "): cert-authority lines are not supported here";
    return best;
  }
  for (const AllowedSigner& s : signers) {
    if (s.certAuthority || s.key.blob != sig.key.blob) continue;
    // An empty identity accepts a line for any principals; the result then tells whose line it
    // was.
    if (!identity.empty() && !SshMatchPatternList(identity, s.principals)) continue;
    SignerFound found;
    found.principals = s.principals;
    const std::string where = "line " + std::to_string(s.line) + " (" + s.principals + ")";
    char when[64] = "";
    struct tm tm;
    // The namespace is tested before the dates, so a line failing both is reported for its
    // namespace. Both time limits are inclusive: a key is still good at the exact second of
    // valid-before.
    if (s.hasNamespaces && !SshMatchPatternList(nameSpace, s.namespaces)) {
      found.judgement = kSignerNamespace;
      found.reason =
          where + " allows the key for namespaces \"" + s.namespaces + "\", not \"" + nameSpace + "\"";
    } else if (s.hasValidAfter && now < s.validAfter) {
      strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", gmtime_r(&s.validAfter, &tm));
      found.judgement = kSignerNotValidNow;
      found.reason = where + ": the key is not valid yet (valid-after " + when + ")";
    } else if (s.hasValidBefore && now > s.validBefore) {
      strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", gmtime_r(&s.validBefore, &tm));
      found.judgement = kSignerNotValidNow;
      found.reason = where + ": the key has expired (valid-before " + when + ")";
    } else {
      found.judgement = kSignerGood;
      return found;
    }
    // A line that says why the key is not good now tells more than none.
    if (best.judgement == kSignerUnknownKey || found.judgement == kSignerNotValidNow) best = found;
  }
  return best;
}
