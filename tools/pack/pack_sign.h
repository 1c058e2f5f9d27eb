// Signed packages and disk archives: an SSH signature (ssh-keygen -Y sign
// -n tessaly) over every other byte, carried in a place of its own that
// every reader passes over, and checked against an allowed_signers file.
//
// The signature's place: kSignPlaceSize bytes that end where the program
// image ends, i.e. in front of the data file's block in a package and in
// front of the compressed stream in a disk archive. No reader looks
// there: the program finds its block from the end of the file, a disk
// archive its stream from its trailer, and the executable's own headers
// declare only what they load. The place holds
//   offset 0         the armored signature text, then zero bytes
//   size - 24   16   magic kSignMagic
//   size - 8     4   the text's length, little-endian
//   size - 4     4   four bytes chosen so that the CRC-32C of the image
//                    with the place equals that of the image without it
// so that the checksums recorded for the image (the package's own, a disk
// archive's trailer) hold for both, and the signed bytes (the file
// without its place) are exactly those of the unsigned file.
#pragma once

#include <cstdint>
#include <string>

#include "tools/pack/pack.h"

constexpr uint64_t kSignPlaceSize = 4096;
inline constexpr char kSignMagic[17] = "TESSALY:SIGNED:1";
constexpr uint64_t kSignFooterSize = 24;

// A signature found in a file.
struct PackSignature {
  bool present = false;
  uint64_t imageEnd = 0;  // where the program image ends (the place's end)
  uint64_t at = 0;        // where the place starts
  std::string armored;    // the signature's text
};

// Where the image ends in the file at fd (length bytes): in front of a
// package's block or a disk archive's stream, found from the trailer
// alone; false when the file ends in neither trailer.
bool PackImageEnd(int fd, uint64_t length, uint64_t* end);
// Looks for a signature's place in front of imageEnd.
void PackFindSignature(int fd, uint64_t imageEnd, PackSignature* s);

// Signs the package or disk archive at path with the key (a private key
// file, or a public one whose private half an agent holds) through
// ssh-keygen, replacing the file whole; an old signature is replaced.
// With detached not empty the signature's text is written there too.
// kPackOk, or kPackFault after a message.
int PackSignFile(const std::string& path, const std::string& key, const std::string& detached);

// verify's first step: kPackOk with the line that tells the signature
// (good, not checked, or "not signed") in *line, for standard output once
// every check passed; kPackUntrusted with the reason on stderr when
// allowed signers are given and the signature is refused; kPackFault when
// the allowed signers cannot be read.
int PackVerifySignature(const std::string& path, const std::string& allowedSigners,
                        const std::string& identity, std::string* line);
// Whether, of a package or disk archive whose program image differs from
// its recorded checksum, only the signature's place changed: the image
// without it is as recorded.
bool PackOnlySignaturePlaceChanged(const Package& p);
// list's line about the signature: "none", or the key's type and
// fingerprint.
std::string PackSignatureText(int fd, uint64_t length);

int PackSign(int argc, char** argv);
