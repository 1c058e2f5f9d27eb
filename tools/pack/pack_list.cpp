// tessaly-pack list and verify: a distribution program checked the way the
// program itself checks its data file at start; list shows the header
// fields, the disk records and (--files) each disk's files; verify reads
// every disk archive whole as well. A disk archive on its own is listed
// and verified alike. Every text that comes from the package reaches the
// terminal escaped.
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/terms_area.h"
#include "platform/cp437.h"
#include "platform/hostio.h"
#include "tools/pack/pack.h"
#include "tools/pack/pack_sfx.h"
#include "tools/pack/pack_sign.h"

namespace {

// OneFile prints this text with fputs after the usage line, so a percent sign in it would need no
// doubling.
const char kListHelp[] =
    "Checks FILE as the distribution program checks its own data file at\n"
    "start (signatures, block length, disk numbers, file names) and shows\n"
    "the header fields and disk records, with the architecture each\n"
    "program is built for and the mark of the program image and of each\n"
    "disk archive's program: which program it is and its version (\"not\n"
    "marked\" for images made before marks); with --files also each disk's\n"
    "files with their size and mode, read as the disk archive unpacks them.\n"
    "FILE may also be a disk archive on its own (told apart by its content).\n"
    "The package's texts are shown with control characters escaped (\\xNN).\n"
    "When the file is not valid the reason goes to standard error and the\n"
    "exit code is the one the program would end with: 1 cannot be opened,\n"
    "2 invalid signature, 3 signatures or lengths do not match, 5 bad disk\n"
    "record; 6 a disk archive is damaged or holds an entry it refuses.\n";

// The order told here is the order PackVerify works in: signature, then PackOpen, then the disks,
// then the recorded checksums. A change to that order has to be made in both places.
const char kVerifyHelp[] =
    "Checks FILE as the distribution program checks its own data file at\n"
    "start, then reads each disk archive whole: its trailer, the checksums\n"
    "of its stream and of its program image, and every entry, which must be\n"
    "one the disk-archive program unpacks; last, every byte of the package\n"
    "against the checksums the packer recorded in its header (the program\n"
    "image, the header, each record and each disk's file), where they are\n"
    "recorded. Sound means that each disk unpacks into an empty directory\n"
    "and that nothing recorded has changed since the build. FILE may also\n"
    "be a disk archive on its own. Nothing is written. Exit code 0 when all\n"
    "of it is sound; otherwise the fault on standard error (\"disk 2: ...\",\n"
    "entries named) and the code: 1 cannot be opened, 2 invalid signature,\n"
    "3 signatures or lengths do not match, 5 bad disk record, 6 a disk\n"
    "archive is damaged or holds an entry it refuses, a disk is empty, or\n"
    "a part of the package differs from its recorded checksum.\n"
    "\n"
    "First the signature, where the file carries one: with --allowed-signers\n"
    "FILE (OpenSSH's allowed_signers format, as git reads it) it is checked\n"
    "in-process, without ssh-keygen, over every byte but its own place, for\n"
    "ssh-ed25519 and sk-ssh-ed25519@openssh.com keys: the key must stand on a\n"
    "line of FILE (whose principals match NAME, with --identity NAME), for\n"
    "the namespace \"tessaly\" where the line names namespaces, and valid\n"
    "now by its valid-after and valid-before (an SSH signature carries no\n"
    "time: the time of the check counts, as for ssh-keygen -Y verify).\n"
    "Good: the signer and the key's fingerprint, then the checks above.\n"
    "Exit code 7 when it is not signed, signed by a key FILE does not allow\n"
    "(or not now, or not for this namespace), or the signature is bad (a\n"
    "byte changed), with the reason. Without --allowed-signers the\n"
    "signature's key is named but not checked.\n";

// A field of the package as it may reach a terminal: from the program's
// character set into UTF-8.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
  // strnlen stops at the field's end, so a field filled to its last byte without a NUL is still
  // read within bounds. The conversion comes before the escaping, so that the escaping sees the
  // text that will be printed.
  return SfxPrintableText(Cp437TextToUtf8(std::string(field, strnlen(field, N))));
}

// Pads labels to 22 columns; the longest one, "defaultDestination:", takes 19 and so keeps three
// blanks before its value. The value is printed as it comes, so text from the package or the
// command line has to be escaped by the caller, with FieldText or SfxPrintable.
void Field(const char* label, const std::string& value) { std::printf("%-22s%s\n", label, value.c_str()); }

// Which terms pages the program image carries.
std::string TermsKind(const Package& p) {
  // The image starts at offset 0 of the file and is read into memory whole, since the search for
  // the marker runs over all of it.
  std::string image(std::size_t(p.imageLength), '\0');
  if (!IoReadAt(p.fd, image.data(), image.size(), 0)) return "cannot be read";
  int64_t at = PackFindTermsArea(image);
  if (at == -1) return "no terms area";
  if (at == -2) return "terms area marker found more than once";
  // The results -1 and -2 must have returned by here: cast to size_t they would index far outside
  // the image. Otherwise the result is the area's offset, and only the value 1 in its "used" byte
  // means the publisher's own pages.
  return image[std::size_t(at) + kTermsUsedOffset] == 1 ? "the publisher's own" : "built-in";
}

// The architecture of the program at offset, or "" when it is none.
std::string Architecture(const Package& p, uint64_t offset, uint64_t length, ImageArchitecture* arch) {
  // *arch is filled only when a name comes back, so callers test the name for "" before they use
  // arch. A recognised image cannot give "", because PackArchitectureName falls back to a text
  // with the machine number.
  return PackReadArchitecture(p.fd, offset, length, arch) ? PackArchitectureName(*arch) : "";
}

// What the mark of the image at offset says, beside its architecture.
std::string Mark(const Package& p, uint64_t offset, uint64_t length, const ImageArchitecture& arch) {
  // mark can be filled and passed in one call because PackMarkText takes it by reference:
  // PackReadMark has finished before PackMarkText looks at it. When no mark was found it stays
  // unfilled, and PackMarkText returns its fixed text without reading it.
  ImageMarkRead mark;
  return PackMarkText(PackReadMark(p.fd, offset, length, &mark), mark, arch);
}

// The lines of the program image at the file's start, length bytes long.
void ImageFields(const Package& p, uint64_t length) {
  ImageArchitecture arch;
  std::string name = Architecture(p, 0, length, &arch);
  Field("Architecture:", name.empty() ? "none (not an ELF executable)" : name);
  // Without a name arch was not filled, and Mark would compare against nothing, so the line is
  // left out.
  if (!name.empty()) Field("Image mark:", Mark(p, 0, length, arch));
}

// Expects a package that PackOpen accepted and that is not a lone disk archive; PackList sends the
// latter to ListDiskArchive. Numbers and fixed words go to Field directly, while the header's
// texts pass through FieldText first.
void PrintHeader(const Package& p) {
  const DataFileHeader& h = p.header;
  Field("File:", SfxPrintable(p.path));
  Field("Program image:", std::to_string(p.imageLength) + " bytes");
  ImageFields(p, p.imageLength);
  Field("Block length:", std::to_string(p.blockLength) + " bytes");
  // Shown only when the block is longer than its contents need: a block of 4096 bytes that needs
  // 4000 gives 96. Testing with < also keeps the subtraction from going below zero.
  if (p.blockNeeded < p.blockLength) Field("Unused bytes:", std::to_string(p.blockLength - p.blockNeeded));
  Field("Terms pages:", TermsKind(p));
  Field("Checksums:", p.sealed ? "recorded (program image, header, each record and disk)" : "not recorded");
  Field("Signature:", PackSignatureText(p.fd, p.fileLength));
  Field("baseName:", FieldText(h.baseName));
  Field("version:", FieldText(h.version));
  Field("shortDescription:", FieldText(h.shortDescription));
  Field("longDescription:", FieldText(h.longDescription));
  Field("language:", FieldText(h.language));
  Field("diskCount:", std::to_string(h.diskCount));
  char flags[64];
  // One bit alone decides the label; the other flags can be seen only in the hexadecimal value.
  std::snprintf(flags, sizeof flags, "0x%02X (menu label: %s)", h.optionFlags,
                (h.optionFlags & kOptionExtractLabel) ? "extract" : "create");
  Field("optionFlags:", flags);
  Field("installerName:", FieldText(h.installerName));
  Field("readmeName:", FieldText(h.readmeName));
  Field("defaultDestination:", FieldText(h.defaultDestination));
}

// Tells a disk archive by the bytes in the record's own range, not by its fileName. offsets and
// records run in parallel, so i has to be below the size of both. Code that reads a disk as an
// archive asks this first.
bool IsOurs(const Package& p, std::size_t i) {
  return PackIsDiskArchive(p.fd, p.offsets[i], DiskFileSize(&p.records[i]));
}

const char* DiskKind(const Package& p, std::size_t i) {
  // The length is tested first, so that a disk without any bytes is called empty and not another
  // program.
  if (DiskFileSize(&p.records[i]) == 0) return "empty";
  return IsOurs(p, i) ? "disk archive" : "other program";
}

// The architecture of a disk's program, and for a disk archive the mark of
// its program image: ", x86-64, tessaly-sfx 1.3.0"; "" for a script or
// another file.
std::string DiskImage(const Package& p, std::size_t i) {
  ImageArchitecture arch;
  uint64_t length = DiskFileSize(&p.records[i]);
  std::string name = Architecture(p, p.offsets[i], length, &arch);
  if (name.empty()) return "";
  SfxPayload payload;
  std::string error;
  // The mark is looked for in the first stubLength bytes only, which is the archive's program
  // image. Searching the whole length would take in the stream too, where a packed file with a
  // mark of its own could turn the result into "marked more than once". If the trailer cannot be
  // read, the architecture stands alone and the listing goes on; error is not shown here.
  if (IsOurs(p, i) && SfxReadTrailerAt(p.fd, p.offsets[i], length, &payload, &error))
    name += ", " + Mark(p, p.offsets[i], payload.stubLength, arch);
  return ", " + name;
}

void PrintDisks(const Package& p) {
  for (std::size_t i = 0; i < p.records.size(); ++i) {
    const DiskRecord& r = p.records[i];
    // DiskImage brings its own leading comma, so it follows DiskKind without a separator. For an
    // empty disk it is "", since a length of 0 is below the 20 bytes that the ELF check needs.
    // Disks are numbered from 1 in the output and from 0 in the code.
    std::printf("Disk %zu: fileName %s, fileSize %u, diskFlags 0x%02X, subdirectory \"%s\", %s%s\n", i + 1,
                FieldText(r.fileName).c_str(), DiskFileSize(&r), r.diskFlags,
                FieldText(r.subdirectory).c_str(), DiskKind(p, i), DiskImage(p, i).c_str());
  }
}

std::string ModeText(SfxKind type, unsigned mode) {
  // The values of these three kinds are themselves the letters to show, hence the cast; other
  // kinds get '-'.
  std::string s(1, type == kSfxDirectory || type == kSfxSymlink || type == kSfxHardLink ? char(type) : '-');
  const char* letters = "rwxrwxrwx";
  // Walks from the owner's read bit down to the others' execute bit. Mode 0644 of a plain file has
  // 0400, 0200, 0040 and 0004 set and gives "-rw-r--r--". Bits above 0777 are not shown.
  for (int bit = 0; bit < 9; ++bit) s += (mode & (0400u >> bit)) ? letters[bit] : '-';
  return s;
}

// The entries of the disk archive at offset, one a line, as the disk
// archive unpacks them; false with the fault. A hard link shows the mode
// of the file it is a second name of, which it shares.
bool PrintEntries(int fd, uint64_t offset, uint64_t length, std::size_t* count, std::string* error) {
  *count = 0;
  // Modes by cleaned path, filled as the scan meets the entries. It lives until PackScan returns,
  // which is why the callback may hold a reference to it.
  std::unordered_map<std::string, unsigned> fileModes;
  // Lines are printed during the scan, not collected, so an archive that turns out damaged may
  // already have shown some of its entries when the fault is returned.
  return PackScan(
      fd, offset, length,
      [count, &fileModes](const SfxEntry& e, const std::string& clean) {
        ++*count;
        unsigned mode = e.mode;
        // The link's target is cleaned as the entry names are, or the lookup would miss it. It
        // must have come earlier in the stream; for a name not seen yet the map yields 0.
        if (e.type == kSfxHardLink) mode = fileModes[StdString(SfxCleanPath(e.link))];
        // A hard link is stored under its own name as well, so that a later link to this link
        // finds the mode too. A repeated path keeps the mode of its last entry.
        if (e.type == kSfxFile || e.type == kSfxHardLink) fileModes[clean] = mode;
        std::string line = "  " + ModeText(e.type, mode);
        // Room for the largest 64-bit size: a blank, 20 digits, two blanks and the NUL make
        // exactly 24. A wider format needs a larger buffer.
        char size[24];
        std::snprintf(size, sizeof size, " %12llu  ", (unsigned long long)e.size);
        line += size + SfxPrintable(clean) + (e.type == kSfxDirectory ? "/" : "");
        if (e.type == kSfxSymlink || e.type == kSfxHardLink)
          line += (e.type == kSfxSymlink ? " -> " : " => ") + StdString(SfxPrintable(e.link));
        std::printf("%s\n", line.c_str());
      },
      error);
}

// One disk's files, or its fault (false).
bool PrintFiles(const Package& p, std::size_t i) {
  std::printf("\nDisk %zu files:\n", i + 1);
  // False from here makes PackList end with kPackDamaged, though the disks after this one are
  // still listed.
  if (DiskFileSize(&p.records[i]) == 0) {
    PackComplain("disk %zu: %s is empty: there is no program to run", i + 1,
                 FieldText(p.records[i].fileName).c_str());
    return false;
  }
  if (!IsOurs(p, i)) {
    std::printf("  (another program: its files are not known)\n");
    // Not a fault: a package may hold other programs, and list still ends with success.
    return true;
  }
  std::string error;
  std::size_t count = 0;
  bool ok = PrintEntries(p.fd, p.offsets[i], DiskFileSize(&p.records[i]), &count, &error);
  if (!ok) PackComplain("disk %zu: %s", i + 1, error.c_str());
  return ok;
}

// A lone disk archive: its trailer and checksums, and with --files its
// entries, read whole.
int ListDiskArchive(const Package& p, bool files) {
  SfxPayload payload;
  std::string error;
  // Without --files the checksums get a pass of their own here. With it that pass is left out, and
  // the archive is read by PrintEntries below, so a fault found there comes after the fields have
  // been printed.
  if (!SfxReadTrailerAt(p.fd, 0, p.fileLength, &payload, &error) ||
      (!files && !SfxChecksumsSound(p.fd, 0, payload, &error))) {
    PackComplain("%s: %s", SfxPrintable(p.path).c_str(), error.c_str());
    return kPackDamaged;
  }
  Field("File:", SfxPrintable(p.path));
  Field("Disk archive:", std::to_string(p.fileLength) + " bytes");
  Field("Program image:", std::to_string(payload.stubLength) + " bytes" +
                              (payload.imageCrc ? "" : " (its checksum not recorded)"));
  // Only the program image at the front is examined, not the stream behind it.
  ImageFields(p, payload.stubLength);
  Field("Signature:", PackSignatureText(p.fd, p.fileLength));
  Field("Stream:", std::to_string(payload.archiveLength) + " bytes");
  if (!files) return kPackOk;
  std::printf("\nFiles:\n");
  std::size_t count = 0;
  if (!PrintEntries(p.fd, 0, p.fileLength, &count, &error)) {
    PackComplain("%s: %s", SfxPrintable(p.path).c_str(), error.c_str());
    return kPackDamaged;
  }
  return kPackOk;
}

// The one FILE of list and verify into *path; -1 after the help.
int OneFile(int argc, char** argv, const char* command, const char* help, bool* files, std::string* path,
            std::vector<PackOption> options = {}) {
  // A null files means verify, and it picks both the usage line and whether --files is accepted.
  // Help returns -1 and not kPackOk, because the caller would otherwise go on with an empty path;
  // both callers turn it into kPackOk.
  if (PackWantsHelp(argc, argv)) {
    std::printf("Usage: %s %s%s FILE\n\n", packProgram, command,
                files ? " [--files]" : " [--allowed-signers FILE [--identity NAME]]");
    std::fputs(help, stdout);
    return -1;
  }
  std::vector<std::string> words;
  // options is this function's own copy, so adding to it leaves the caller's list alone.
  if (files) options.push_back({"--files", nullptr, nullptr, files});
  int code = PackParseArgs(argc, argv, command, options, &words);
  if (code != kPackOk) return code;
  if (words.size() != 1) {
    PackComplain("%s: one FILE expected (see %s --help)", command, command);
    return kPackUsage;
  }
  *path = words[0];
  return kPackOk;
}

}  // namespace

// Used by verify and, before it makes anything, by extract. It stops at the first fault, and
// *fault is left for the caller to print.
int PackVerifyDisks(const Package& p, std::string* fault) {
  for (std::size_t i = 0; i < p.records.size(); ++i) {
    std::string error;
    // A non-empty error is the sign of a fault here; the result of SfxVerify is not looked at.
    // Another program has no check in this loop and leaves error empty, so what can be said of its
    // bytes rests on the seal below.
    if (DiskFileSize(&p.records[i]) == 0)
      error = FieldText(p.records[i].fileName) + " is empty: there is no program to run";
    else if (IsOurs(p, i))
      SfxVerify(p.fd, p.offsets[i], DiskFileSize(&p.records[i]), &error);
    if (!error.empty()) {
      *fault = "disk " + std::to_string(i + 1) + ": " + error;
      return kPackDamaged;
    }
  }
  // Last, so that a damaged archive is reported with its own error and disk number before the
  // recorded checksums are compared.
  return PackVerifySeal(p, fault);
}

int PackList(int argc, char** argv) {
  bool files = false;
  std::string path;
  int code = OneFile(argc, argv, "list", kListHelp, &files, &path);
  // A negative code means that the help was shown, which counts as success.
  if (code != kPackOk) return code < 0 ? kPackOk : code;
  Package p;
  std::string fault;
  code = PackOpen(path, &p, &fault);
  if (code != kPackOk) {
    PackComplain("%s", fault.c_str());
  } else if (p.diskArchive) {
    code = ListDiskArchive(p, files);
  } else {
    PrintHeader(p);
    PrintDisks(p);
    // Goes on after a faulty disk so that the others are listed too; one fault is enough for the
    // exit code. Without --files no disk's contents are checked here, and an empty disk leaves the
    // code at kPackOk.
    for (std::size_t i = 0; files && i < p.records.size(); ++i)
      if (!PrintFiles(p, i)) code = kPackDamaged;
  }
  PackClose(&p);
  return code;
}

int PackVerify(int argc, char** argv) {
  std::string path, allowedSigners, identity, signature;
  int code = OneFile(argc, argv, "verify", kVerifyHelp, nullptr, &path,
                     {{"--allowed-signers", &allowedSigners}, {"--identity", &identity}});
  if (code != kPackOk) return code < 0 ? kPackOk : code;
  if (!identity.empty() && allowedSigners.empty()) {
    PackComplain("verify: --identity needs --allowed-signers (see verify --help)");
    return kPackUsage;
  }
  // Called without --allowed-signers as well, with an empty allowedSigners. The text about the
  // signature is kept in signature and printed only once the other checks have passed. A failure
  // returns before the package is opened, so there is nothing to close.
  code = PackVerifySignature(path, allowedSigners, identity, &signature);
  if (code != kPackOk) return code;
  Package p;
  std::string fault;
  std::size_t entries = 0;
  code = PackOpen(path, &p, &fault);
  if (code == kPackOk && p.diskArchive) {
    // A lone archive has no disk records, so this scan stands in for PackVerifyDisks and counts
    // the entries for the closing line. The file's name is put before the fault here, where
    // PackVerifyDisks puts the disk's number.
    if (!PackScan(
            p.fd, 0, p.fileLength, [&entries](const SfxEntry&, const std::string&) { ++entries; }, &fault)) {
      fault = SfxPrintable(p.path) + ": " + fault;
      code = kPackDamaged;
    }
  } else if (code == kPackOk) {
    code = PackVerifyDisks(p, &fault);
  }
  // The place's own bytes are not signed, but recorded with the image.
  const std::string image =
      p.diskArchive ? "the program image's checksum does not match" : "the program image differs";
  // The fault is recognised by its wording. If the message for the program image is changed where
  // it is made, this finds nothing and the general message stays. Only the text is replaced; the
  // exit code remains kPackDamaged.
  std::size_t at = fault.find(image);
  if (code == kPackDamaged && at != std::string::npos && PackOnlySignaturePlaceChanged(p))
    fault.replace(at, image.size(),
                  p.diskArchive ? "the signature's place does not match the program image's checksum"
                                : "the signature's place differs");
  // What the signature is, told where everything else is sound too.
  if (code == kPackOk && !signature.empty()) std::printf("%s\n", signature.c_str());
  if (code != kPackOk)
    PackComplain("%s", fault.c_str());
  else if (p.diskArchive)
    std::printf("%s: sound: a disk archive of %zu entr%s\n", SfxPrintable(p.path).c_str(), entries,
                entries == 1 ? "y" : "ies");
  else
    std::printf("%s: sound: %zu disk%s%s\n", SfxPrintable(p.path).c_str(), p.records.size(),
                p.records.size() == 1 ? "" : "s",
                p.sealed ? ", every byte as recorded"
                         : " (the program image, header and records carry no checksums: only the disk"
                           " archives' own are checked)");
  // Reached after a failed PackOpen too, as in PackList and PackExtract.
  PackClose(&p);
  return code;
}
