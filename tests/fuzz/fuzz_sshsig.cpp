// SSH signatures and allowed_signers files from arbitrary bytes, as verify
// meets them in a package and in an admin's file: the input's first half
// is read as an allowed_signers file, its second as a signature's armored
// text (or, when it has no armor, as the blob itself). Whatever parses is
// checked and judged; nothing may crash, and what parses keeps its sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sshsig/sshsig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string file = input.substr(0, size / 2), text = input.substr(size / 2);
  std::vector<AllowedSigner> signers;
  std::string error;
  if (AllowedSignersParse(file, &signers, &error)) {
    for (const AllowedSigner& s : signers) {
      if (s.principals.empty() || s.line < 1) abort();
      if ((s.key.type == kKeyEd25519 || s.key.type == kKeySkEd25519) && s.key.point.size() != 32) abort();
    }
  } else if (error.rfind("line ", 0) != 0) {
    abort();
  }
  std::string blob;
  if (!SshsigDearmor(text, &blob, &error)) blob = text;
  SshSignature sig;
  if (!SshsigParse(blob, &sig, &error)) return 0;
  if (sig.key.blob.empty() || sig.key.type.empty()) abort();
  SshsigHasher hasher;
  std::string hash(32, '\0');
  if (SshsigHashBegin(&hasher, sig.hashAlgorithm)) {
    SshsigHashUpdate(&hasher, file.data(), file.size());
    hash = SshsigHashEnd(&hasher);
  }
  SshsigVerify(sig, hash, &error);
  SignerFound found = AllowedSignersJudge(signers, sig, "", kSshsigNamespace, 1700000000);
  if (found.judgement != kSignerGood && found.reason.empty()) abort();
  SshFingerprint(sig.key.blob);
  return 0;
}
