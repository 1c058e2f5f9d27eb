// tessaly-pack build and disk: distribution programs and disk archives.
// A build runs in steps, each refusing what users would meet later:
// the settings, the sources' sizes, the trees, disk 1's files, the
// program image; only then is anything compressed or written.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "datawriter/datawriter.h"
#include "format/image_mark.h"
#include "platform/cp437.h"
#include "platform/hostio.h"
#include "platform/path_name.h"
#include "tools/pack/pack.h"
#include "tools/pack/pack_sfx.h"
#include "tools/pack/pack_sign.h"

namespace {

const char kBuildHelp[] =
    "Writes a distribution program: the program image (--stub) with a data\n"
    "file appended that describes the package and carries one disk archive\n"
    "per --disk, in the order given (disk 1 first, at most 15).\n"
    "\n"
    "  -o OUT                    the program to write (replaced as a whole)\n"
    "  --disk SOURCE[,subdir=DIR][,name=FILE]\n"
    "                            SOURCE is a directory, packed into a disk\n"
    "                            archive first, or a ready executable disk\n"
    "                            archive, carried as it is. subdir: the one\n"
    "                            directory name below the destination the disk\n"
    "                            unpacks into. name: the archive's file name\n"
    "                            (default DISK<n>.EXE, or the archive file's own\n"
    "                            name in capitals)\n"
    "  --base-name TEXT          program name without .EXE (default: OUT's)\n"
    "  --version TEXT            (default 1.0)\n"
    "  --short-description TEXT  (default: the base name)\n"
    "  --long-description TEXT   (default: the short description)\n"
    "  --language CODE           two letters (default US)\n"
    "  --installer FILE          installer offered after the copy; must be an\n"
    "                            executable file at the top of disk 1\n"
    "  --readme FILE             instructions file named at the end; must be at\n"
    "                            the top of disk 1 (default none)\n"
    "  --destination PATH        default destination, a DOS path with drive of\n"
    "                            at most 56 characters (default C:\\<BASE NAME>)\n"
    "  --menu-label extract|create  wording of the menu's copy entry (default\n"
    "                            extract)\n"
    "  --terms FILE              the publisher's own four terms pages instead of\n"
    "                            the built-in ones: plain ASCII text, pages\n"
    "                            separated by a line \"----\"; up to 10 lines on\n"
    "                            pages 1 to 3 and 2 on page 4, each at most 64\n"
    "                            characters\n"
    "  --stub PATH               program image (default: tessaly in the images'\n"
    "                            directory: ../lib/tessaly from this program's\n"
    "                            directory where it is installed, else beside it)\n"
    "  --sfx PATH                disk-archive program for directories (default:\n"
    "                            tessaly-sfx in the images' directory)\n"
    "  --images DIR              take tessaly and tessaly-sfx from DIR (such as\n"
    "                            the bin folder of a build for another machine)\n"
    "                            where --stub and --sfx are not given\n"
    "  --level N                 zstd level for directories (1-22, default 7)\n"
    "  --threads N               compression threads (default: every processor)\n"
    "  --dereference-outside     store what a symbolic link that leads out of its\n"
    "                            tree (or is absolute) points to, a file or a\n"
    "                            whole directory, in the link's place; without\n"
    "                            it such a link is refused; each file and\n"
    "                            directory so read (from this machine, not the\n"
    "                            tree) is named, then counted\n"
    "  --links-in-tree           take an absolute link inside its own tree, as\n"
    "                            a system tree means it (/etc/x is\n"
    "                            SOURCE/etc/x), and store it as the relative\n"
    "                            link that leads there; one whose target the\n"
    "                            tree lacks is refused\n"
    "  --exclude PATTERN         leave out of every directory source what the\n"
    "                            glob matches: the path inside the source\n"
    "                            (DIR/NAME), where * and ? also match '/'; a\n"
    "                            directory goes with all it holds (repeatable)\n"
    "  --sign KEY                sign the program written with an OpenSSH key\n"
    "                            (see sign --help); a failure leaves no OUT\n"
    "  --detached FILE           with --sign: the signature's text also to FILE\n"
    "  --quiet                   errors only: no warnings, no progress\n"
    "  --verbose                 name each file as it is packed, as well\n"
    "\n"
    "Progress goes to standard error: on a terminal one line per disk,\n"
    "redrawn a few times a second (bytes read and written); elsewhere, as in\n"
    "a CI log, one line per disk once it is packed, and one for OUT.\n"
    "\n"
    "Room: the program is written beside OUT as .tessaly-XXXXXX and renamed\n"
    "into place; each directory is packed straight into it, so OUT's\n"
    "directory needs room for the whole program, at most the program image,\n"
    "the ready disks, the directories' size and the disk-archive program once\n"
    "per directory (a full file system is named as such, with the room to\n"
    "find). Nothing is staged in TMPDIR.\n"
    "SIGINT, SIGTERM, SIGHUP and SIGQUIT end the build with 128 + the signal,\n"
    "leaving nothing beside OUT; the file a build killed outright\n"
    "left beside OUT is removed by the next build there (that of a build\n"
    "still running is held under a lock and kept).\n"
    "\n"
    "Symbolic links in a directory are stored as links when they stay inside\n"
    "its tree (see disk --help). Stored modes that the unpacking changes (no\n"
    "group or other write, set-id or sticky bit is laid down) are warned of.\n"
    "Every fault of the directory sources is named in one run, with what to\n"
    "do. Names equal but for letter case are packed with a warning (on a\n"
    "drive that ignores case one would replace the other), and refused where\n"
    "they make the installer or the readme ambiguous. A disk larger than a\n"
    "1.44 MB diskette is warned of, once for all such disks, where the menu\n"
    "offers master diskettes (--menu-label create). Two disks that unpack\n"
    "into one directory may not hold the same path (names compared ignoring\n"
    "case, as DOS does), nor a file where the other has a directory; such\n"
    "are named, and nothing is written. Every limit of the format is checked\n"
    "before anything is written. The whole data file (header, records and\n"
    "every disk) holds at most 4 GiB, however many disks carry it: more\n"
    "disks do not lift the limit. Ready archives are counted before anything\n"
    "is read, directories as they are compressed: the build stops as soon as\n"
    "the compressed disks pass what is left. The program is written to a\n"
    "temporary file and renamed into place, mode 0755. With\n"
    "SOURCE_DATE_EPOCH set, stored times later than it are stored as it.\n"
    "Strip the program images, if at all, before packing: strip and objcopy\n"
    "drop the appended data. The images (and ready disks that are programs)\n"
    "must be ELF executables for one architecture: the package runs only\n"
    "where all of them do. --stub takes tessaly and --sfx tessaly-sfx, as\n"
    "the mark each carries says (its kind, version and machine); another\n"
    "program, or an image marked for another machine than its header names,\n"
    "is refused.\n";

const char kDiskHelp[] =
    "Writes one disk archive: a copy of the disk-archive program with the\n"
    "tree below DIR appended (regular files, directories and symbolic links\n"
    "that stay inside the tree), mode 0755. A relative link stays inside\n"
    "when its target, taken from the link's own directory, climbs with \"..\"\n"
    "no higher than DIR and only before its first name, as in\n"
    "node_modules/.bin/acorn -> ../acorn/bin/acorn; it is stored as a link.\n"
    "Every fault of the tree is named in one run, with what to do, and\n"
    "nothing is written.\n"
    "A file of several names (hard links) is stored once and unpacked as one\n"
    "file of those names again.\n"
    "\n"
    "  -o ARCHIVE             the archive to write\n"
    "  --sfx PATH             disk-archive program (default: tessaly-sfx in\n"
    "                         ../lib/tessaly from this program's directory where\n"
    "                         it is installed, else beside it)\n"
    "  --level N              zstd level (1-22, default 7)\n"
    "  --threads N            compression threads (default: every processor)\n"
    "  --dereference-outside  store what a link that leads out of the tree (or\n"
    "                         is absolute) points to, a file or a whole\n"
    "                         directory, in the link's place; without it such a\n"
    "                         link is refused; each file and directory so read\n"
    "                         (from this machine, not the tree) is named\n"
    "  --links-in-tree        take an absolute link inside the tree, as a system\n"
    "                         tree means it (/etc/x is DIR/etc/x), and store it\n"
    "                         as the relative link that leads there; one whose\n"
    "                         target the tree lacks is refused\n"
    "  --exclude PATTERN      leave out what the glob matches: the path inside\n"
    "                         DIR (SUB/NAME), where * and ? also match '/'; a\n"
    "                         directory goes with all it holds (repeatable)\n"
    "  --sign KEY             sign the archive with an OpenSSH key (see sign\n"
    "                         --help); a failure leaves no ARCHIVE\n"
    "  --detached FILE        with --sign: the signature's text also to FILE\n"
    "  --quiet                errors only: no warnings, no progress\n"
    "  --verbose              name each file as it is packed, as well\n"
    "\n"
    "The archive is written beside ARCHIVE as .tessaly-XXXXXX and renamed into\n"
    "place; a signal leaves nothing, as with build.\n"
    "Warns, naming a few, of the files and directories whose stored mode the\n"
    "unpacking changes: no group or other write, set-user-ID, set-group-ID or\n"
    "sticky bit is laid down.\n";

// What the menu promises a diskette holds (1.44 MB: 1440 KiB).
constexpr uint64_t kDisketteBytes = 1440 * 1024;
// The destination entry field's width.
constexpr std::size_t kDestinationField = 56;

// One --disk and what became of it.
struct Source {
  // The --disk text as typed, kept for messages; path, subdir and name are what ParseDiskArgument
  // cut out of it.
  std::string argument;
  std::string path;
  std::string subdir;
  std::string name;
  // Tells "name=" with an empty value from no name option at all; without the option
  // ResolvePackage makes up a default.
  bool hasName = false;
  // Settled once by ResolvePackage. A path that stat cannot reach counts as no directory, so the
  // failure comes out in CheckSizes, when the path is opened as a ready archive.
  bool directory = false;
  TreeScan tree;  // a directory's tree
  // Stays -1 until CheckSizes opens a ready archive or PackTrees makes a temporary file;
  // CloseSources skips what is still -1.
  int fd = -1;    // the disk archive, ready or packed
  // For a directory this is 0 until PackTrees has measured the finished archive.
  uint64_t size = 0;
};

struct BuildArgs {
  std::string out, stub, sfx, images, terms, menuLabel = "extract", level, threads, signKey, detached;
  std::vector<std::string> disks, excludes;
  bool hasStub = false, hasSfx = false, hasImages = false, hasLevel = false, hasThreads = false,
       hasBase = false, hasVersion = false, hasShort = false, hasLong = false, hasLanguage = false,
       hasDest = false, dereference = false;
  bool quiet = false, verbose = false;
  bool linksInTree = false;
};

// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 names, pass
// through as they are.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

bool HasControl(const std::string& s) {
  // The characters are taken as unsigned: with a signed char, bytes from 0x80 up would be negative
  // and count as control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// ASCII only, unlike isalpha, whose answer depends on the locale.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool Exists(const std::string& path) {
  // Follows links, so a dangling link does not exist here, and neither does a path that stat fails
  // on for another reason, such as a directory that may not be searched.
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// "SOURCE[,subdir=DIR][,name=FILE]". A SOURCE that exists as given is
// taken whole (it may hold commas); otherwise options start at the first
// ",word=".
bool ParseDiskArgument(const std::string& argument, Source* d, std::string* error) {
  d->argument = argument;
  // npos stands for "no options": substr(0, npos) below then takes the whole argument as the path.
  std::size_t cut = std::string::npos;
  if (!Exists(argument)) {
    // Tries the commas from left to right and stops at the first that starts an option. For
    // "a,b,subdir=X" the comma at 1 has its '=' at 10, behind the next comma at 3, so it belongs
    // to the path; the comma at 3 has no comma before that '=', so cut is 3 and the path "a,b".
    for (std::size_t at = argument.find(','); at != std::string::npos && cut == std::string::npos;
         at = argument.find(',', at + 1)) {
      std::size_t eq = argument.find('=', at);
      std::size_t next = argument.find(',', at + 1);
      // eq > at + 1 asks for at least one character between ',' and '=', so ",=" does not start
      // the options.
      if (eq != std::string::npos && eq > at + 1 && (next == std::string::npos || eq < next)) cut = at;
    }
  }
  d->path = argument.substr(0, cut);
  if (d->path.empty()) {
    *error = "--disk " + argument + ": no source";
    return false;
  }
  std::string rest = cut == std::string::npos ? "" : argument.substr(cut + 1);
  // Behind the cut a comma separates options without exception, so a value cannot hold one.
  // "subdir=A,name=B" gives the item "subdir=A" and leaves "name=B" for the next round. An option
  // given twice keeps its last value.
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string item = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    std::size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    // Asking for eq as well refuses a bare "subdir" or "name" as an unknown option instead of
    // reading it as an empty value.
    if (key == "subdir" && eq != std::string::npos) {
      d->subdir = value;
    } else if (key == "name" && eq != std::string::npos) {
      d->name = value;
      d->hasName = true;
    } else {
      *error = "--disk " + argument + ": unknown disk option '" + key + "'";
      return false;
    }
  }
  return true;
}

int SetVerbosity(const BuildArgs& a) {
  if (a.quiet && a.verbose) {
    PackComplain("--quiet and --verbose exclude each other");
    return kPackUsage;
  }
  PackSetVerbosity(a.quiet ? kPackQuiet : a.verbose ? kPackVerbose : kPackNormal);
  return kPackOk;
}

int ParseBuild(int argc, char** argv, BuildArgs* a, PackageInput* pkg) {
  std::vector<std::string> words;
  std::vector<PackOption> options = {
      {"-o", &a->out},
      {"--stub", &a->stub, nullptr, nullptr, &a->hasStub},
      {"--sfx", &a->sfx, nullptr, nullptr, &a->hasSfx},
      {"--images", &a->images, nullptr, nullptr, &a->hasImages},
      {"--terms", &a->terms},
      {"--menu-label", &a->menuLabel},
      {"--level", &a->level, nullptr, nullptr, &a->hasLevel},
      {"--threads", &a->threads, nullptr, nullptr, &a->hasThreads},
      {"--disk", nullptr, &a->disks},
      {"--exclude", nullptr, &a->excludes},
      {"--base-name", &pkg->baseName, nullptr, nullptr, &a->hasBase},
      {"--version", &pkg->version, nullptr, nullptr, &a->hasVersion},
      {"--short-description", &pkg->shortDescription, nullptr, nullptr, &a->hasShort},
      {"--long-description", &pkg->longDescription, nullptr, nullptr, &a->hasLong},
      {"--language", &pkg->language, nullptr, nullptr, &a->hasLanguage},
      {"--installer", &pkg->installerName},
      {"--readme", &pkg->readmeName},
      {"--destination", &pkg->defaultDestination, nullptr, nullptr, &a->hasDest},
      {"--dereference-outside", nullptr, nullptr, &a->dereference},
      {"--sign", &a->signKey},
      {"--detached", &a->detached},
      {"--quiet", nullptr, nullptr, &a->quiet},
      {"--verbose", nullptr, nullptr, &a->verbose},
      {"--links-in-tree", nullptr, nullptr, &a->linksInTree},
  };
  int code = PackParseArgs(argc, argv, "build", options, &words);
  if (code == kPackOk) code = SetVerbosity(*a);
  if (code != kPackOk) return code;
  if (!words.empty()) {
    PackComplain("build: unexpected argument \"%s\" (see build --help)", words[0].c_str());
    return kPackUsage;
  }
  if (a->out.empty()) {
    PackComplain("build: -o OUT is needed (see build --help)");
    return kPackUsage;
  }
  if (!a->detached.empty() && a->signKey.empty()) {
    PackComplain("build: --detached needs --sign (see build --help)");
    return kPackUsage;
  }
  if (a->disks.empty() || a->disks.size() > std::size_t(kMaxDisks)) {
    PackComplain("build: %zu disks given; 1 to %d are needed", a->disks.size(), kMaxDisks);
    return kPackUsage;
  }
  std::string dir = a->hasImages ? a->images : PackImagesDir();
  if (!a->hasStub) a->stub = dir + "/tessaly";
  if (!a->hasSfx) a->sfx = dir + "/tessaly-sfx";
  return kPackOk;
}

// Defaults, the menu label and each --disk: the package as it will be.
int ResolvePackage(const BuildArgs& a, PackageInput* pkg, std::vector<Source>* sources) {
  if (a.menuLabel == "extract") {
    pkg->optionFlags = kOptionExtractLabel;
  } else if (a.menuLabel == "create") {
    pkg->optionFlags = 0;
  } else {
    PackComplain("--menu-label: \"extract\" or \"create\" expected, not \"%s\"", a.menuLabel.c_str());
    return kPackUsage;
  }
  if (!a.hasBase) {
    pkg->baseName = PathBaseName(a.out.c_str(), kHostPath);
    std::size_t dot = pkg->baseName.find('.');
    if (dot != std::string::npos && dot > 0) pkg->baseName.resize(dot);
  }
  if (!a.hasVersion) pkg->version = "1.0";
  if (!a.hasShort) pkg->shortDescription = pkg->baseName;
  if (!a.hasLong) pkg->longDescription = pkg->shortDescription;
  if (!a.hasLanguage) pkg->language = "US";
  if (!a.hasDest) pkg->defaultDestination = "C:\\" + Upper(pkg->baseName);
  for (std::size_t k = 0; k < a.disks.size(); ++k) {
    Source d;
    std::string error;
    if (!ParseDiskArgument(a.disks[k], &d, &error)) {
      PackComplain("build: %s", error.c_str());
      return kPackUsage;
    }
    struct stat st;
    d.directory = stat(d.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    DiskInput disk;
    disk.subdirectory = d.subdir;
    if (d.hasName)
      disk.fileName = d.name;
    else if (d.directory)
      disk.fileName = "DISK" + std::to_string(k + 1) + ".EXE";
    else
      disk.fileName = Upper(PathBaseName(d.path.c_str(), kHostPath));
    pkg->disks.push_back(disk);
    sources->push_back(std::move(d));
  }
  return kPackOk;
}

// Why a subdirectory cannot serve as the one directory name the program
// joins to the destination, or "".
std::string SubdirFault(const std::string& s) {
  if (s.find('/') != std::string::npos) return "holds '/'";
  if (s.find('\\') != std::string::npos) return "holds '\\' (only its last part would be used)";
  if (s.size() >= 2 && s[1] == ':') return "names a drive";
  if (s == "..") return "leads out of the destination";
  if (HasControl(s)) return "holds a control character";
  // The program shows the name in its character set but makes it as given:
  // only ASCII is both alike.
  for (unsigned char c : s)
    if (c >= 0x80) return "holds a character beyond ASCII, which the program would show as other letters";
  return "";
}

// The base name as messages name it: the option, or where it came from.
std::string BaseNameFrom(const BuildArgs& a, const PackageInput& pkg) {
  return a.hasBase ? "--base-name '" + pkg.baseName + "'"
                   : "the base name '" + pkg.baseName + "' (from -o " + a.out + "; give --base-name)";
}

// A text option too long for its header field, named as the user gave it
// or with the default it came from; false after the message.
bool CheckWidths(const BuildArgs& a, const PackageInput& pkg) {
  const std::string base = BaseNameFrom(a, pkg);
  const struct {
    const char* option;
    const std::string& value;
    std::size_t width;
    bool given;
    std::string from;  // where a default came from
  } fields[] = {
      {"--base-name", pkg.baseName, sizeof DataFileHeader::baseName, a.hasBase, "the name of -o " + a.out},
      {"--version", pkg.version, sizeof DataFileHeader::version, true, ""},
      {"--short-description", pkg.shortDescription, sizeof DataFileHeader::shortDescription, a.hasShort,
       base},
      {"--long-description", pkg.longDescription, sizeof DataFileHeader::longDescription, a.hasLong,
       a.hasShort ? "--short-description" : base},
      {"--language", pkg.language, sizeof DataFileHeader::language, true, ""},
      {"--installer", pkg.installerName, sizeof DataFileHeader::installerName, true, ""},
      {"--readme", pkg.readmeName, sizeof DataFileHeader::readmeName, true, ""},
      {"--destination", pkg.defaultDestination, sizeof DataFileHeader::defaultDestination, a.hasDest,
       "C:\\ and " + base},
  };
  for (const auto& f : fields) {
    if (f.value.size() < f.width) continue;
    if (f.given)
      PackComplain("build: %s: %zu characters; the header holds at most %zu", f.option, f.value.size(),
                   f.width - 1);
    else
      PackComplain("build: %s is not given and defaults to %s: %zu characters; the header holds at most %zu",
                   f.option, f.from.c_str(), f.value.size(), f.width - 1);
    return false;
  }
  return true;
}

// Each disk's file name and subdir as --disk gave them (or the default
// name); false after the message.
bool CheckDiskNames(const PackageInput& pkg, const std::vector<Source>& sources) {
  for (std::size_t k = 0; k < sources.size(); ++k) {
    const std::string& name = pkg.disks[k].fileName;
    if (name.size() >= sizeof DiskRecord::fileName || !DATPlainFileName(name.c_str())) {
      PackComplain("build: --disk %s: %s%s is not a plain file name (at most %zu characters, no path)",
                   sources[k].argument.c_str(), sources[k].hasName ? "name=" : "the default name ",
                   name.c_str(), sizeof DiskRecord::fileName - 1);
      return false;
    }
    std::string why = SubdirFault(sources[k].subdir);
    if (!why.empty()) {
      PackComplain("build: --disk %s: subdir '%s' %s; one directory name below the destination expected",
                   sources[k].argument.c_str(), sources[k].subdir.c_str(), why.c_str());
      return false;
    }
  }
  return true;
}

// The settings the program would show or use wrongly.
int CheckSettings(const BuildArgs& args, const PackageInput& pkg, const std::vector<Source>& sources) {
  // The format's own limits first: the widths of the fields.
  if (!CheckWidths(args, pkg) || !CheckDiskNames(pkg, sources)) return kPackFault;
  std::string problem = CheckPackage(pkg, false);
  if (!problem.empty()) {
    PackComplain("build: %s", problem.c_str());
    return kPackFault;
  }
  const std::string& dest = pkg.defaultDestination;
  // A default destination is named with the base name it came from.
  const std::string shown = args.hasDest
                                ? "--destination '" + Cp437TextToUtf8(dest) + "'"
                                : "the default destination '" + Cp437TextToUtf8(dest) + "' (C:\\ and " +
                                      BaseNameFrom(args, pkg) + ", in capitals; or give --destination)";
  if (dest.size() < 3 || !IsLetter(dest[0]) || dest[1] != ':' || dest[2] != '\\' || HasControl(dest) ||
      dest.find('/') != std::string::npos) {
    PackComplain("build: %s: a DOS path with drive expected, such as C:\\SOFT", shown.c_str());
    return kPackFault;
  }
  if (dest.size() > kDestinationField) {
    PackComplain("build: %s: %zu characters; the entry field holds %zu%s", shown.c_str(), dest.size(),
                 kDestinationField, args.hasDest ? " (give a shorter --destination)" : "");
    return kPackFault;
  }
  if (pkg.language.size() != 2 || !IsLetter(pkg.language[0]) || !IsLetter(pkg.language[1])) {
    PackComplain("build: --language '%s': two letters expected, such as US", pkg.language.c_str());
    return kPackFault;
  }
  for (std::size_t a = 0; a < pkg.disks.size(); ++a) {
    for (std::size_t b = a + 1; b < pkg.disks.size(); ++b) {
      // Both would be written to one file of the working directory.
      if (PackSameIgnoringCase(pkg.disks[a].fileName, pkg.disks[b].fileName)) {
        PackComplain(
            "build: disks %zu and %zu have the same file name \"%s\" (name=, or DISK<n>.EXE by "
            "default)",
            a + 1, b + 1, pkg.disks[b].fileName.c_str());
        return kPackFault;
      }
    }
  }
  return kPackOk;
}

// Opens the ready archives and checks every size known before anything is
// read: each embedded file and the whole block within 32 bits.
int CheckSizes(std::vector<Source>* sources) {
  uint64_t block = kSignatureSize + kHeaderSize + kRecordSize * sources->size() + kTrailerSize;
  for (std::size_t k = 0; k < sources->size(); ++k) {
    Source& d = (*sources)[k];
    if (d.directory) continue;
    // Non-blocking: a FIFO given as a disk is refused, not waited on.
    d.fd = open(d.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (d.fd < 0 || fstat(d.fd, &st) != 0) {
      PackComplain("disk %zu: %s: %s", k + 1, d.path.c_str(), std::strerror(errno));
      return kPackFault;
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0 || st.st_size == 0) {
      PackComplain("disk %zu: %s: neither a directory nor an executable disk archive", k + 1, d.path.c_str());
      return kPackFault;
    }
    d.size = uint64_t(st.st_size);
    if (d.size > UINT32_MAX) {
      PackComplain("disk %zu: %s: %llu bytes; an embedded file holds at most 4 GiB", k + 1, d.path.c_str(),
                   (unsigned long long)d.size);
      return kPackFault;
    }
    block += d.size;
  }
  if (block > UINT32_MAX) {
    PackComplain(
        "build: the ready disks take %llu bytes with the header and records; a data file holds at most %llu "
        "bytes (4 GiB) in all, however many disks carry it: make two packages",
        (unsigned long long)block, (unsigned long long)UINT32_MAX);
    return kPackFault;
  }
  return kPackOk;
}

// Names each --exclude pattern that left nothing out (a mistyped one).
void WarnUnusedExcludes(const std::vector<std::string>& excludes, const std::vector<bool>& used) {
  // used must hold one entry per pattern, in the order of excludes.
  for (std::size_t i = 0; i < excludes.size(); ++i)
    if (!used[i]) PackWarn("--exclude '%s' matches nothing", excludes[i].c_str());
}

// The closing line of a refused tree.
void ComplainFaults(const char* command, std::size_t faults) {
  PackComplain("%s: %zu %s; nothing was written", command, faults, faults == 1 ? "fault" : "faults");
}

TreeLinks Links(const BuildArgs& a) {
  TreeLinks links;
  links.dereferenceOutside = a.dereference;
  links.inTree = a.linksInTree;
  return links;
}

// One path a disk unpacks, as the overlap check sees it.
struct Held {
  std::size_t disk;
  std::string path;
  bool directory;
};

// The paths a disk unpacks: a tree's entries, or what a ready disk
// archive lays down (with the directories on the way); false when it is
// another program or cannot be read (the later checks name that).
bool DiskPaths(const Source& d, std::size_t disk, std::vector<Held>* out) {
  if (d.directory) {
    for (const TreeEntry* e : d.tree.entries) out->push_back({disk, e->path, S_ISDIR(e->st.st_mode)});
    return true;
  }
  if (!PackIsDiskArchive(d.fd, 0, d.size)) return false;
  std::string error;
  return PackScan(
      d.fd, 0, d.size,
      [&](const SfxEntry& e, const std::string& clean) {
        for (std::size_t at = clean.find('/'); at != std::string::npos; at = clean.find('/', at + 1))
          out->push_back({disk, clean.substr(0, at), true});
        out->push_back({disk, clean, e.type == kSfxDirectory});
      },
      &error);
}

// Disks whose files would meet in the destination: one path in both (names
// equal but for case are one place on DOS, and so are subdirs), or a file
// in one where the other has a directory; a disk's subdir is a directory
// of the destination too. The later would replace or block the earlier.
// Each pair of disks names a few paths, then counts. The number of faults.
std::size_t ComplainOverlaps(const std::vector<Source>& sources) {
  constexpr std::size_t kNamed = 5;
  // Only disks that share a subdir, or lie beside one that unpacks into
  // the destination itself, can meet: the others are not read.
  if (sources.size() < 2) return 0;
  bool top = false;
  std::map<std::string, std::size_t> places;
  for (const Source& d : sources) {
    top = top || d.subdir.empty();
    ++places[Upper(d.subdir)];
  }
  std::map<std::string, Held> held;  // by the path in the destination, in capitals
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> pairs;
  std::size_t faults = 0;
  for (std::size_t j = 0; j < sources.size(); ++j) {
    const std::string& subdir = sources[j].subdir;
    if (!top && places[Upper(subdir)] < 2) continue;
    std::vector<Held> paths;
    if (!subdir.empty()) paths.push_back({j, "", true});
    if (!DiskPaths(sources[j], j, &paths)) continue;
    std::set<std::string> seen;  // a directory is named by each path below it too
    for (Held h : paths) {
      h.path = subdir.empty() ? h.path : h.path.empty() ? subdir : subdir + "/" + h.path;
      const std::string key = Upper(h.path);
      if (!seen.insert(key).second) continue;
      auto [at, fresh] = held.emplace(key, h);
      const Held& first = at->second;
      if (fresh || first.disk == j || (first.directory && h.directory)) continue;
      std::size_t n = ++pairs[{first.disk, j}];
      ++faults;
      if (n > kNamed) continue;
      // Within one shared subdir, paths as the trees name them.
      const std::string& other = sources[first.disk].subdir;
      const bool together = PackSameIgnoringCase(other, subdir);
      auto inside = [&](const std::string& path) {
        return together && !subdir.empty() ? path.substr(subdir.size() + 1) : path;
      };
      std::string where = !together        ? "both lay down one place in the destination: "
                          : subdir.empty() ? "both unpack into the destination itself and "
                                           : "both unpack into " + subdir + " and ";
      std::string what = first.directory == h.directory
                             ? "both hold " + inside(h.path)
                             : "disk " + std::to_string((first.directory ? j : first.disk) + 1) + " holds " +
                                   inside(first.directory ? h.path : first.path) +
                                   " as a file where the other has a directory";
      PackComplain(
          "build: disks %zu (%s) and %zu (%s) %s%s; one would replace the other: leave it out of one with "
          "--exclude, or give each disk its own subdir=",
          first.disk + 1, sources[first.disk].path.c_str(), j + 1, sources[j].path.c_str(), where.c_str(),
          SfxPrintable(what).c_str());
    }
  }
  for (const auto& [pair, n] : pairs)
    if (n > kNamed)
      PackComplain("build: disks %zu and %zu: %zu more paths held by both", pair.first + 1, pair.second + 1,
                   n - kNamed);
  return faults;
}

// Every directory source walked and checked whole; every fault of every
// tree, and every path two disks would both lay down, named before the
// build ends.
int ScanTrees(const BuildArgs& a, std::vector<Source>* sources) {
  std::size_t faults = 0;
  bool any = false;
  std::vector<bool> used(a.excludes.size(), false);
  for (std::size_t k = 0; k < sources->size(); ++k) {
    Source& d = (*sources)[k];
    if (!d.directory) continue;
    any = true;
    std::string label = "disk " + std::to_string(k + 1);
    if (PackScanTree(d.path, a.excludes, &d.tree, Links(a)))
      PackWarnModes(label + ": " + d.path, d.tree.entries);
    PackReportScan(label, d.path, d.tree);
    faults += d.tree.faults.size();
    for (std::size_t i = 0; i < used.size(); ++i) used[i] = used[i] || d.tree.excludeUsed[i];
  }
  if (any) WarnUnusedExcludes(a.excludes, used);
  faults += ComplainOverlaps(*sources);
  if (faults == 0) return kPackOk;
  ComplainFaults("build", faults);
  return kPackFault;
}

// What stands at the top of disk 1 under a name the program finds
// ignoring case: every such name, and the first as a file.
struct TopMatch {
  // The distinct spellings found; more than one makes the choice ambiguous, and CheckDiskOne
  // refuses it.
  std::vector<std::string> names;
  std::string found;  // the first, as messages show it
  bool file = false;  // the first is a regular file (or a link to one)
  // Permission bits of the first match; 0 where a directory source's match is not a regular file.
  unsigned mode = 0;
};

void AddMatch(TopMatch* m, const std::string& name, const std::string& found, bool file, unsigned mode) {
  // An archive may list one path more than once. The repeat is dropped here, so that it does not
  // look like two names that differ in letter case.
  if (std::find(m->names.begin(), m->names.end(), name) != m->names.end()) return;
  m->names.push_back(name);
  // Further spellings are kept for the message about the clash; found, file and mode go on
  // describing the first.
  if (m->names.size() > 1) return;
  m->found = found;
  m->file = file;
  m->mode = mode;
}

// Every name at the top of disk 1 that matches wanted ignoring case; false
// when a ready disk archive cannot be read.
bool FindOnDiskOne(const Source& d, const std::string& wanted, TopMatch* m, std::string* error) {
  std::string name = PathBaseName(wanted.c_str(), kDosPath);
  if (d.directory) {
    for (const TreeEntry* entry : d.tree.entries) {
      const TreeEntry& e = *entry;
      if (e.path.find('/') != std::string::npos || !PackSameIgnoringCase(e.path, name)) continue;
      struct stat st;
      std::string host = d.path + "/" + e.path;
      bool file = stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      AddMatch(m, e.path, host, file, file ? unsigned(st.st_mode & 07777) : 0);
    }
    return true;
  }
  // Read as the disk archive unpacks it: an archive it would refuse is
  // refused here, and the entries found are the ones it lays down. A hard
  // link is the file it names, with that file's mode.
  std::map<std::string, unsigned> fileModes;
  return PackScan(
      d.fd, 0, d.size,
      [&](const SfxEntry& e, const std::string& clean) {
        if (e.type == kSfxFile || e.type == kSfxHardLink)
          fileModes[clean] = e.type == kSfxFile ? e.mode : fileModes[StdString(SfxCleanPath(e.link))];
        if (clean.find('/') != std::string::npos || !PackSameIgnoringCase(clean, name)) return;
        bool file = e.type == kSfxFile || e.type == kSfxHardLink;
        AddMatch(m, SfxPrintable(clean), d.path + ": " + SfxPrintable(clean), file, fileModes[clean]);
      },
      error);
}

// The installer and the readme where the program will look for them: there,
// one name only, a file (the installer executable).
int CheckDiskOne(const PackageInput& pkg, const Source& d) {
  // The names as the host spells them.
  const struct {
    const char* option;
    std::string name;
    bool executable;
  } wanted[] = {{"--installer", Cp437TextToUtf8(pkg.installerName), true},
                {"--readme", Cp437TextToUtf8(pkg.readmeName), false}};
  bool ours = d.directory || PackIsDiskArchive(d.fd, 0, d.size);
  for (const auto& w : wanted) {
    if (w.name.empty()) continue;
    if (!ours) {
      PackWarn("%s %s: disk 1 is another program than a disk archive; not checked that it holds it", w.option,
               w.name.c_str());
      continue;
    }
    TopMatch m;
    std::string error;
    if (!FindOnDiskOne(d, w.name, &m, &error)) {
      PackComplain("disk 1: %s: %s", d.path.c_str(), error.c_str());
      return kPackFault;
    }
    if (m.names.size() > 1) {
      // The program takes whichever its directory listing shows first.
      PackComplain(
          "build: %s %s: disk 1 (%s): %s and %s at its top differ only in letter case; the program could "
          "take either: rename one, or leave one out with --exclude",
          w.option, w.name.c_str(), d.path.c_str(), m.names[0].c_str(), m.names[1].c_str());
      return kPackFault;
    }
    if (m.names.empty() || !m.file) {
      PackComplain("build: %s %s: not found at the top of disk 1 (%s)", w.option, w.name.c_str(),
                   d.path.c_str());
      return kPackFault;
    }
    if (w.executable && (m.mode & 0111) == 0) {
      PackComplain("build: %s %s: %s is not executable (mode %04o)", w.option, w.name.c_str(),
                   m.found.c_str(), m.mode);
      return kPackFault;
    }
  }
  return kPackOk;
}

// What a user's machine would meet in an embedded program image. Nothing
// can strip it once data is appended behind it.
void WarnAboutImage(const char* option, const std::string& path, const std::string& image) {
  // Both findings are warnings, and the build goes on: such an image works, if not on every
  // machine or at its smallest size.
  if (PackImageIsDynamic(image))
    PackWarn("%s %s: a dynamically linked program; the package runs only where its shared libraries are",
             option, path.c_str());
  if (PackImageHasSymbols(image))
    PackWarn("%s %s: not stripped; strip it before packing, nothing can once data is appended", option,
             path.c_str());
}

// Shared by LoadImage and CheckSfx, so that a refused --stub and a refused --sfx read the same.
void ComplainNotAnImage(const char* option, const std::string& path) {
  PackComplain("%s %s: not a program image (no ELF executable header)", option, path.c_str());
}

// What each option takes, by the kind its mark names.
const struct {
  // The text the mark itself carries; CheckMark compares it with the kind it read from the image.
  const char* kind;
  const char* option;
  const char* what;
} kImageKinds[] = {
    {kImageKindProgram, "--stub", "the distribution program"},
    {kImageKindSfx, "--sfx", "the disk-archive program"},
};

// The row of a mark's kind (one of the two).
const auto& KindRow(const std::string& kind) {
  // Whatever is not the program kind gets the second row. The row is returned by reference into
  // the static table, so callers may keep it.
  return kind == kImageKindProgram ? kImageKinds[0] : kImageKinds[1];
}

// The image given as option is the program the option takes, marked for
// the machine its ELF header names: a program of ours of either kind made
// by this or another version, never another program that happens to be an
// ELF executable; false after a message.
// option: as the image came, "--stub" or "--stub (default)".
bool CheckMark(const char* kind, const char* option, const std::string& path, const std::string& image,
               const ImageArchitecture& arch) {
  const auto& wanted = KindRow(kind);
  ImageMarkRead mark;
  MarkFound found = PackFindMark(image, &mark);
  if (found == kMarkNone) {
    PackComplain(
        "%s %s: an ELF program without the mark of %s (%s): another program, or one built before images "
        "were marked; give the %s of a build of these tools",
        option, path.c_str(), wanted.what, wanted.kind, wanted.kind);
    return false;
  }
  if (found == kMarkSeveral) {
    PackComplain("%s %s: more than one image mark; not one program image", option, path.c_str());
    return false;
  }
  if (mark.kind != wanted.kind) {
    const auto& other = KindRow(mark.kind);
    PackComplain("%s %s: %s (%s %s); %s takes %s (%s)", option, path.c_str(), other.what, mark.kind.c_str(),
                 mark.version.c_str(), wanted.option, wanted.what, wanted.kind);
    return false;
  }
  if (!PackSameArchitecture(mark.arch, arch)) {
    PackComplain("%s %s: marked as built for %s, but its ELF header names %s; the image is damaged", option,
                 path.c_str(), PackArchitectureName(mark.arch).c_str(), PackArchitectureName(arch).c_str());
    return false;
  }
  return true;
}

// The option an image came from, as messages name it: given, taken from
// --images, or the default.
std::string ImageOption(const BuildArgs& a, const char* option) {
  const bool stub = std::strcmp(option, "--stub") == 0;
  if (stub ? a.hasStub : a.hasSfx) return option;
  return std::string(option) + (a.hasImages ? " (from --images)" : " (default)");
}

// A default program image that is not where the packer looks for it (a
// packer copied without its images): said so, with what to give; false
// after the message.
bool DefaultImageThere(const BuildArgs& a, const char* option) {
  const bool stub = std::strcmp(option, "--stub") == 0;
  const std::string& path = stub ? a.stub : a.sfx;
  if ((stub ? a.hasStub : a.hasSfx) || Exists(path)) return true;
  const char* name = stub ? "tessaly" : "tessaly-sfx";
  if (a.hasImages)
    PackComplain("--images %s: no %s in it (%s); give the directory of a build's programs, or %s",
                 a.images.c_str(), name, path.c_str(), option);
  else
    PackComplain(
        "%s not given, and its default %s is missing (%s; the packer takes its images from ../lib/tessaly "
        "beside its own directory where it is installed, else from beside itself): give --images DIR, such "
        "as the bin folder of a build, or %s PATH",
        option, name, path.c_str(), option);
  return false;
}

// The disk-archive program a directory is packed with: an executable
// image of that kind, warned about as the program image is; false after a
// message. A disk archive serves with the image in front of its archive.
bool CheckSfx(const std::string& option, const std::string& path, ImageArchitecture* arch) {
  std::string image, error;
  if (access(path.c_str(), X_OK) != 0) {
    PackComplain("%s %s: %s", option.c_str(), path.c_str(), std::strerror(errno));
    return false;
  }
  if (!PackReadFile(path, UINT32_MAX, &image, &error)) {
    PackComplain("%s %s", option.c_str(), error.c_str());
    return false;
  }
  if (!PackImageArchitecture(image.data(), image.size(), arch)) {
    ComplainNotAnImage(option.c_str(), path);
    return false;
  }
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  uint64_t imageLength = image.size();
  if (fd >= 0 && SfxStubLength(fd, &imageLength, &error) && imageLength < image.size())
    image.resize(std::size_t(imageLength));
  if (fd >= 0) close(fd);
  if (!CheckMark(kImageKindSfx, option.c_str(), path, image, *arch)) return false;
  WarnAboutImage(option.c_str(), path, image);
  return true;
}

// Every program of the package built for the program image's machine: the
// disk-archive program when a directory is packed, and each ready disk
// that is a program image (a script runs wherever its interpreter does).
int CheckArchitectures(const BuildArgs& a, const ImageArchitecture& stub,
                       const std::vector<Source>& sources) {
  // what: the program's option or disk and its path.
  auto matches = [&](const std::string& what, const ImageArchitecture& found) {
    if (PackSameArchitecture(found, stub)) return true;
    PackComplain(
        "%s: a program for %s; the program image (%s %s) is for %s; a package's programs must "
        "all be built for one architecture",
        what.c_str(), PackArchitectureName(found).c_str(), ImageOption(a, "--stub").c_str(), a.stub.c_str(),
        PackArchitectureName(stub).c_str());
    return false;
  };
  bool packs = std::any_of(sources.begin(), sources.end(), [](const Source& d) { return d.directory; });
  ImageArchitecture sfx;
  const std::string sfxOption = ImageOption(a, "--sfx");
  if (packs && (!DefaultImageThere(a, "--sfx") || !CheckSfx(sfxOption, a.sfx, &sfx) ||
                !matches(sfxOption + " " + a.sfx, sfx)))
    return kPackFault;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    const Source& d = sources[k];
    ImageArchitecture disk;
    if (!d.directory && PackReadArchitecture(d.fd, 0, d.size, &disk) &&
        !matches("disk " + std::to_string(k + 1) + ": " + d.path, disk))
      return kPackFault;
  }
  return kPackOk;
}

// The program image with the publisher's terms in place, and what it runs on.
int LoadImage(const BuildArgs& a, std::string* image, ImageArchitecture* arch) {
  if (!DefaultImageThere(a, "--stub")) return kPackFault;
  const std::string option = ImageOption(a, "--stub");
  std::string area, error;
  if (!a.terms.empty() && !PackParseTerms(a.terms, &area, &error)) {
    PackComplain("%s", error.c_str());
    return kPackFault;
  }
  if (!PackReadFile(a.stub, UINT32_MAX, image, &error)) {
    PackComplain("%s %s", option.c_str(), error.c_str());
    return kPackFault;
  }
  if (!PackImageArchitecture(image->data(), image->size(), arch)) {
    ComplainNotAnImage(option.c_str(), a.stub);
    return kPackFault;
  }
  if (image->size() >= kTrailerSize &&
      DATTrailerMatches(reinterpret_cast<const uint8_t*>(image->data()) + image->size() - kTrailerSize)) {
    PackComplain("%s %s: already carries a data file", option.c_str(), a.stub.c_str());
    return kPackFault;
  }
  if (!a.terms.empty() && !PackPlaceTerms(image, area, &error)) {
    PackComplain("%s %s: %s", option.c_str(), a.stub.c_str(), error.c_str());
    return kPackFault;
  }
  if (!CheckMark(kImageKindProgram, option.c_str(), a.stub, *image, *arch)) return kPackFault;
  WarnAboutImage(option.c_str(), a.stub, *image);
  return kPackOk;
}

// The room the packed disk archives may take together: the disk-archive
// program and the files' data with a header each (what compression can
// only make smaller, but for a few bytes per block).
uint64_t PackedNeed(const std::string& sfx, const std::vector<Source>& sources) {
  struct stat st;
  uint64_t image = stat(sfx.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0, need = 0;
  for (const Source& d : sources) {
    if (!d.directory) continue;
    uint64_t stream = d.tree.bytes + 1024 * (d.tree.entries.size() + 2);
    need += image + stream + stream / 1000 + kSfxTrailerSize;
  }
  return need;
}

// In MB (10^6 bytes), rounded up.
unsigned long long Megabytes(uint64_t bytes) { return (unsigned long long)((bytes + 999999) / 1000000); }

// A write fault of the program being written, named as what it is: a full
// file system with the room to find there.
std::string OutputFault(const std::string& out, int err, uint64_t need) {
  std::string text = "writing " + out + ": " + std::strerror(err);
  if (err == ENOSPC || err == EDQUOT)
    text += "; its directory needs " + std::to_string(Megabytes(need)) + " MB free";
  return text;
}

// "disk 1 (DISK1.EXE)"
std::string DiskLabel(std::size_t k, const PackageInput& pkg) {
  return "disk " + std::to_string(k + 1) + " (" + pkg.disks[k].fileName + ")";
}

// Every disk written into the program in turn, where the program has
// reached: a ready disk archive copied, a directory packed straight in,
// its checksum counted as it is written. Each within what the data file
// has left after the header, the records and the disks before it: the
// build stops as soon as that is passed. need: what the whole program
// may take, for a full file system's message.
int WriteDisks(const BuildArgs& a, const PackageInput& pkg, ArchiveSettings settings,
               std::vector<Source>* sources, StreamedProgram* p, uint64_t need) {
  uint64_t block = kSignatureSize + kHeaderSize + kRecordSize * sources->size() + kTrailerSize;
  for (const Source& d : *sources) block += d.directory ? 0 : d.size;
  for (std::size_t k = 0; k < sources->size(); ++k) {
    Source& d = (*sources)[k];
    if (!d.directory) {
      PackSay("%s: %s: a ready disk archive, %llu bytes", DiskLabel(k, pkg).c_str(), d.path.c_str(),
              (unsigned long long)d.size);
      bool readFault = false;
      if (!StreamCopyDisk(p, d.fd, 0, d.size, &readFault)) {
        if (readFault)
          PackComplain("build: disk %zu: %s", k + 1,
                       errno ? std::strerror(errno) : "the file changed while it was read");
        else
          PackComplain("build: %s", OutputFault(a.out, errno, need).c_str());
        return kPackFault;
      }
      continue;
    }
    std::string error;
    settings.room = UINT32_MAX - block;
    PackProgressBegin(DiskLabel(k, pkg), d.tree.bytes);
    uint32_t crc = 0;
    bool ok = PackWriteArchive(p->fd, a.sfx, d.path, {&d.tree.entries}, settings, &error, &crc);
    ok ? PackProgressEnd() : PackProgressDrop();
    const off_t at = lseek(p->fd, 0, SEEK_CUR);
    const uint64_t written = at >= 0 && uint64_t(at) > p->end ? uint64_t(at) - p->end : 0;
    const bool full = !ok && written > settings.room;
    if (!ok && !full && PackArchiveWriteErrno() != 0)
      error = OutputFault(a.out, PackArchiveWriteErrno(), need);
    if (ok && at < 0) {
      error = IoErrnoText("writing " + a.out);
      ok = false;
    }
    if (full) {
      PackComplain(
          "build: disk %zu (%s): %s; the header, the records and the disks before it take %llu bytes, "
          "and a data file holds at most %llu bytes (4 GiB) in all, however many disks carry it: pack at "
          "a higher --level, leave files out with --exclude, or make two packages",
          k + 1, d.path.c_str(), error.c_str(), (unsigned long long)block, (unsigned long long)UINT32_MAX);
      return kPackFault;
    }
    if (!ok) {
      PackComplain("disk %zu: %s", k + 1, error.c_str());
      return kPackFault;
    }
    d.size = written;
    StreamDiskWritten(p, written, crc);
    block += d.size;
  }
  return kPackOk;
}

// Said once per build, naming every disk larger than a diskette, where the
// package's menu offers master diskettes: a copy to the hard disk holds any size.
void WarnDiskettes(const PackageInput& pkg, const std::vector<Source>& sources) {
  if (pkg.optionFlags & kOptionExtractLabel) return;
  std::vector<std::size_t> large;
  for (std::size_t k = 0; k < sources.size(); ++k)
    if (sources[k].size > kDisketteBytes) large.push_back(k);
  if (large.size() == 1) {
    std::size_t k = large[0];
    PackWarn("disk %zu (%s) takes %llu bytes, more than the 1.44 MB (%llu bytes) of a diskette", k + 1,
             pkg.disks[k].fileName.c_str(), (unsigned long long)sources[k].size,
             (unsigned long long)kDisketteBytes);
  } else if (large.size() > 1) {
    std::string named;
    for (std::size_t k : large)
      named += (named.empty() ? "" : ", ") + std::to_string(k + 1) + " (" + pkg.disks[k].fileName + ", " +
               std::to_string(sources[k].size) + " bytes)";
    PackWarn("disks %s take more than the 1.44 MB (%llu bytes) of a diskette each", named.c_str(),
             (unsigned long long)kDisketteBytes);
  }
}

int Settings(const BuildArgs& a, ArchiveSettings* s) {
  // The defaults go in first, and an option then replaces its own.
  s->level = kPackDefaultLevel;
  s->threads = PackCpuCount();
  if (a.hasLevel && !PackParseLevel(a.level, &s->level)) return kPackUsage;
  if (a.hasThreads && !PackParseThreads(a.threads, &s->threads)) return kPackUsage;
  std::string error;
  // Leaves epoch at -1 when SOURCE_DATE_EPOCH is unset or empty, and stored times then stay as
  // they are. With 1000, a file of time 2000 is stored as 1000, and one of time 500 keeps 500.
  if (!PackEpochFromEnvironment(&s->epoch, &error)) {
    PackComplain("%s", error.c_str());
    return kPackUsage;
  }
  return kPackOk;
}

// --sign: what was written is signed, or taken away again, so that no
// unsigned file stands where a signed one was asked for.
int SignWritten(const BuildArgs& a) {
  if (a.signKey.empty()) return kPackOk;
  // ssh-keygen may wait long (a passphrase, a security key's touch): a
  // signal meanwhile takes the unsigned file away too.
  PackRemoveOnSignal(a.out);
  int code = PackSignFile(a.out, a.signKey, a.detached);
  if (code != kPackOk) unlink(a.out.c_str());
  PackRemoveOnSignal("");
  return code;
}

void CloseSources(std::vector<Source>* sources) {
  // Must run after the program is written, since pkg.disks holds the same descriptors and does not
  // close them here.
  for (Source& d : *sources)
    if (d.fd >= 0) close(d.fd);
}

// The program written beside OUT in one pass (image, head, each disk,
// tail, then the head again with the sizes and checksums) and renamed into
// place.
int WriteProgram(const BuildArgs& a, PackageInput pkg, const ArchiveSettings& settings,
                 const std::string& image, std::vector<Source>* sources) {
  uint64_t need = image.size() + kSignatureSize + kHeaderSize + kRecordSize * sources->size() + kTrailerSize +
                  PackedNeed(a.sfx, *sources);
  for (const Source& d : *sources) need += d.directory ? 0 : d.size;
  pkg.seal = true;
  IoReplacement out;
  StreamedProgram p;
  std::string error;
  if (!IoReplaceBegin(a.out, &out, &error) || !StreamBegin(out.fd, image, pkg, a.out, &p, &error)) {
    IoReplaceAbort(&out);
    PackComplain("build: %s", error.c_str());
    return kPackFault;
  }
  int code = WriteDisks(a, pkg, settings, sources, &p, need);
  if (code == kPackOk) WarnDiskettes(pkg, *sources);
  if (code == kPackOk && (!StreamEnd(&p, pkg, a.out, &error) || !IoReplaceCommit(&out, 0755, &error))) {
    PackComplain("build: %s", error.c_str());
    code = kPackFault;
  }
  if (code != kPackOk) IoReplaceAbort(&out);
  return code;
}

int Build(int argc, char** argv, std::vector<Source>* sources) {
  BuildArgs a;
  PackageInput pkg;
  ArchiveSettings settings;
  ImageArchitecture arch;
  std::string image, error;
  int code = ParseBuild(argc, argv, &a, &pkg);
  if (code == kPackOk) code = Settings(a, &settings);
  if (code == kPackOk) code = ResolvePackage(a, &pkg, sources);
  if (code == kPackOk) code = PackTextsToCodePage(&pkg);
  if (code == kPackOk) code = CheckSettings(a, pkg, *sources);
  if (code == kPackOk) code = CheckSizes(sources);
  if (code == kPackOk) code = ScanTrees(a, sources);
  if (code == kPackOk) code = CheckDiskOne(pkg, sources->front());
  if (code == kPackOk) code = LoadImage(a, &image, &arch);
  if (code == kPackOk) code = CheckArchitectures(a, arch, *sources);
  if (code == kPackOk) code = WriteProgram(a, pkg, settings, image, sources);
  if (code != kPackOk) return code;
  code = SignWritten(a);
  if (code != kPackOk) return code;
  struct stat st;
  if (stat(a.out.c_str(), &st) == 0)
    PackSay("%s: %llu bytes, %zu %s", a.out.c_str(), (unsigned long long)st.st_size, sources->size(),
            sources->size() == 1 ? "disk" : "disks");
  return kPackOk;
}

}  // namespace

int PackBuild(int argc, char** argv) {
  if (PackWantsHelp(argc, argv)) {
    std::printf("Usage: %s build -o OUT [options] --disk SOURCE[,subdir=DIR][,name=FILE] ...\n\n",
                packProgram);
    std::fputs(kBuildHelp, stdout);
    return kPackOk;
  }
  PackEndOnSignals("build");
  std::vector<Source> sources;
  int code = Build(argc, argv, &sources);
  CloseSources(&sources);
  return code;
}

int PackDisk(int argc, char** argv) {
  if (PackWantsHelp(argc, argv)) {
    std::printf(
        "Usage: %s disk DIR -o ARCHIVE [--sfx PATH] [--level N] [--threads N]\n       "
        "[--dereference-outside] [--links-in-tree] [--exclude PATTERN] [--sign KEY [--detached FILE]]\n      "
        " "
        "[--quiet] [--verbose]\n\n",
        packProgram);
    std::fputs(kDiskHelp, stdout);
    return kPackOk;
  }
  PackEndOnSignals("disk");
  BuildArgs a;
  a.sfx = PackImagesDir() + "/tessaly-sfx";
  std::vector<std::string> words;
  std::vector<PackOption> options = {
      {"-o", &a.out},
      {"--sfx", &a.sfx, nullptr, nullptr, &a.hasSfx},
      {"--level", &a.level, nullptr, nullptr, &a.hasLevel},
      {"--threads", &a.threads, nullptr, nullptr, &a.hasThreads},
      {"--dereference-outside", nullptr, nullptr, &a.dereference},
      {"--links-in-tree", nullptr, nullptr, &a.linksInTree},
      {"--exclude", nullptr, &a.excludes},
      {"--sign", &a.signKey},
      {"--detached", &a.detached},
      {"--quiet", nullptr, nullptr, &a.quiet},
      {"--verbose", nullptr, nullptr, &a.verbose},
  };
  int code = PackParseArgs(argc, argv, "disk", options, &words);
  if (code == kPackOk) code = SetVerbosity(a);
  if (code != kPackOk) return code;
  if (words.size() > 1) {
    PackComplain("disk: unexpected argument \"%s\" (see disk --help)", words[1].c_str());
    return kPackUsage;
  }
  if (words.empty() || a.out.empty()) {
    PackComplain("disk: DIR and -o ARCHIVE are needed (see disk --help)");
    return kPackUsage;
  }
  if (!a.detached.empty() && a.signKey.empty()) {
    PackComplain("disk: --detached needs --sign (see disk --help)");
    return kPackUsage;
  }
  ArchiveSettings settings;
  code = Settings(a, &settings);
  if (code != kPackOk) return code;
  // The tree is written while it is walked. What the walk finds is said
  // once it is done, before anything of the writing, as though it had come
  // first; an archive of a tree with faults, or written with a program
  // image that is refused, is not kept.
  TreeWalk* walk = PackWalkBegin(words[0], a.excludes, Links(a), true);
  std::string error;
  IoReplacement out;
  bool begun = IoReplaceBegin(a.out, &out, &error);
  if (begun) PackProgressBegin(a.out);
  bool written = begun && PackWriteArchive(out.fd, a.sfx, words[0], {nullptr, walk}, settings, &error);
  const int writeErrno = begun && !written ? PackArchiveWriteErrno() : 0;
  TreeScan tree;
  bool sound = PackWalkEnd(walk, &tree);
  ImageArchitecture arch;
  if (!sound) PackProgressDrop();
  if (sound) PackWarnModes(words[0], tree.modes);
  PackReportScan("", words[0], tree);
  WarnUnusedExcludes(a.excludes, tree.excludeUsed);
  if (!sound) ComplainFaults("disk", tree.faults.size());
  if (!sound || !DefaultImageThere(a, "--sfx") || !CheckSfx(ImageOption(a, "--sfx"), a.sfx, &arch)) {
    PackProgressDrop();
    if (begun) IoReplaceAbort(&out);
    return kPackFault;
  }
  written ? PackProgressEnd() : PackProgressDrop();
  if (writeErrno != 0) {
    errno = writeErrno;
    error = IoErrnoText(a.out);
  }
  if (!written || !IoReplaceCommit(&out, 0755, &error)) {
    IoReplaceAbort(&out);
    PackComplain("%s", error.c_str());
    return kPackFault;
  }
  return SignWritten(a);
}
