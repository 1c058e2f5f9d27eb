// tessaly-pack: builds distribution programs and disk archives, and lists
// what a distribution program carries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "format/datafile_format.h"
#include "tools/datawriter/datawriter.h"
#include "tools/hostio/hostio.h"
#include "tools/pack/pack.h"
#include "tools/sfx/sfx.h"

const char* packProgram = "tessaly-pack";

namespace {

const char kMainHelp[] =
    "Builds distribution programs and their disk archives.\n"
    "\n"
    "Commands:\n"
    "  build -o OUT [options] --disk SOURCE[,subdir=DIR][,name=FILE] ...\n"
    "                          write a distribution program\n"
    "  disk DIR -o ARCHIVE     write one disk archive of a directory tree\n"
    "  list FILE               check a distribution program and show its contents\n"
    "\n"
    "Each command takes --help. Exit code 0 on success, non-zero with a\n"
    "message on standard error otherwise.\n";

const char kBuildHelp[] =
    "Writes a distribution program: the program image (--stub) with a data\n"
    "file appended that describes the package and carries one disk archive\n"
    "per --disk, in the order given (disk 1 first, at most 15).\n"
    "\n"
    "  -o OUT                    the program to write (replaced as a whole)\n"
    "  --disk SOURCE[,subdir=DIR][,name=FILE]\n"
    "                            SOURCE is a directory, packed into a disk\n"
    "                            archive first, or a ready executable disk\n"
    "                            archive, carried as it is. subdir: where the\n"
    "                            disk unpacks below the destination (one\n"
    "                            name). name: the archive's file name (default\n"
    "                            DISK<n>.EXE, or the archive file's own name in\n"
    "                            capitals)\n"
    "  --base-name TEXT          program name without .EXE (default: OUT's)\n"
    "  --version TEXT            (default 1.0)\n"
    "  --short-description TEXT  (default: the base name)\n"
    "  --long-description TEXT   (default: the short description)\n"
    "  --language CODE           two letters (default US)\n"
    "  --installer FILE          installer offered after the copy, in disk 1's\n"
    "                            subdirectory (default none)\n"
    "  --readme FILE             instructions file named at the end (default none)\n"
    "  --destination PATH        default destination, DOS form (default\n"
    "                            C:\\<BASE NAME>)\n"
    "  --menu-label extract|create  wording of the menu's copy entry (default\n"
    "                            extract)\n"
    "  --terms FILE              the publisher's own four terms pages instead of\n"
    "                            the built-in ones: plain ASCII text, pages\n"
    "                            separated by a line \"----\"; up to 10 lines on\n"
    "                            pages 1 to 3 and 2 on page 4, each at most 64\n"
    "                            characters\n"
    "  --stub PATH               program image (default: tessaly beside this\n"
    "                            program)\n"
    "  --sfx PATH                disk-archive program for directories (default:\n"
    "                            tessaly-sfx beside this program)\n"
    "  --level N                 zstd level for directories (1-22, default 19)\n"
    "\n"
    "Every limit of the format is checked before anything is written; the\n"
    "program is written to a temporary file and renamed into place, mode\n"
    "0755. Strip the program image, if at all, before packing: strip and\n"
    "objcopy drop the appended data.\n";

const char kDiskHelp[] =
    "Writes one disk archive: a copy of the disk-archive program with the\n"
    "tree below DIR appended (regular files, directories and symbolic links\n"
    "that stay inside the tree), mode 0755.\n"
    "\n"
    "  -o ARCHIVE   the archive to write\n"
    "  --sfx PATH   disk-archive program (default: tessaly-sfx beside this program)\n"
    "  --level N    zstd level (1-22, default 19)\n";

// A "--name=value" argument or "--name value".
bool TakeValue(int argc, char** argv, int* i, const char* name, std::string* value) {
  std::string arg = argv[*i];
  std::string key = name;
  if (arg == key) {
    if (*i + 1 >= argc) {
      PackComplain("%s needs a value", name);
      std::exit(2);
    }
    *value = argv[++*i];
    return true;
  }
  if (arg.compare(0, key.size() + 1, key + "=") == 0) {
    *value = arg.substr(key.size() + 1);
    return true;
  }
  return false;
}

bool WantsHelp(int argc, char** argv) {
  for (int i = 2; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  return false;
}

bool ParseLevel(const std::string& text, int* level) {
  char* end;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 1 || v > 22) return false;
  *level = int(v);
  return true;
}

std::string BaseOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct DiskSource {
  std::string source;
  std::string subdir;
  std::string name;
  bool hasName = false;
  bool directory = false;
};

bool ParseDiskSpec(const std::string& pkg, DiskSource* d, std::string* error) {
  // Options start at the first ",subdir=" or ",name="; the source before
  // them may hold commas of its own.
  std::size_t cut = std::string::npos;
  for (const char* key : {",subdir=", ",name="}) {
    std::size_t at = pkg.find(key);
    if (at != std::string::npos && (cut == std::string::npos || at < cut)) cut = at;
  }
  d->source = pkg.substr(0, cut);
  if (d->source.empty()) {
    *error = "--disk " + pkg + ": no source";
    return false;
  }
  std::string rest = cut == std::string::npos ? "" : pkg.substr(cut + 1);
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string item = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    if (item.compare(0, 7, "subdir=") == 0) {
      d->subdir = item.substr(7);
    } else if (item.compare(0, 5, "name=") == 0) {
      d->name = item.substr(5);
      d->hasName = true;
    } else {
      *error = "--disk " + pkg + ": unknown option \"" + item + "\"";
      return false;
    }
  }
  return true;
}

// Reads a ready disk archive, or packs a directory into one.
bool LoadDisk(const DiskSource& d, const std::string& sfxPath, int level, std::string* contents,
              std::string* error) {
  if (!d.directory) {
    struct stat st;
    if (stat(d.source.c_str(), &st) != 0) {
      *error = d.source + ": " + std::strerror(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0 || st.st_size == 0) {
      *error = d.source + ": neither a directory nor an executable disk archive";
      return false;
    }
    return PackReadFile(d.source, UINT32_MAX, contents, error);
  }
  FILE* temp = std::tmpfile();
  if (!temp) {
    *error = std::string("cannot make a temporary file: ") + std::strerror(errno);
    return false;
  }
  int fd = fileno(temp);
  bool ok = SfxWriteArchive(fd, sfxPath, d.source, level, error);
  if (ok) {
    struct stat st;
    fstat(fd, &st);
    if (uint64_t(st.st_size) > UINT32_MAX) {
      *error = d.source + ": the disk archive is larger than 4 GiB";
      ok = false;
    } else {
      contents->resize(std::size_t(st.st_size));
      ok = pread(fd, contents->data(), contents->size(), 0) == ssize_t(contents->size());
      if (!ok) *error = std::string("cannot read back the disk archive: ") + std::strerror(errno);
    }
  }
  std::fclose(temp);
  return ok;
}

// Image and block into outPath through a temporary file beside it, so a
// failed run leaves no half-written program.
bool WriteProgram(const std::string& image, const std::string& block, const std::string& outPath,
                  std::string* error) {
  IoReplacement out;
  if (!IoReplaceBegin(outPath, &out, error)) return false;
  if (!IoWriteAll(out.fd, image.data(), image.size()) || !IoWriteAll(out.fd, block.data(), block.size())) {
    *error = outPath + ": " + std::strerror(errno);
    IoReplaceAbort(&out);
    return false;
  }
  return IoReplaceCommit(&out, 0755, error);
}

}  // namespace

void PackComplain(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::fprintf(stderr, "%s: ", packProgram);
  std::vfprintf(stderr, format, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

std::string PackSelfDir() { return IoSelfDir(); }

bool PackReadFile(const std::string& path, uint64_t maxBytes, std::string* bytes, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    close(fd);
    return false;
  }
  if (uint64_t(st.st_size) > maxBytes) {
    *error = path + ": larger than " + std::to_string(maxBytes) + " bytes";
    close(fd);
    return false;
  }
  bytes->resize(std::size_t(st.st_size));
  std::size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = path + ": " + (n < 0 ? std::strerror(errno) : "file changed while it was read");
      close(fd);
      return false;
    }
    done += std::size_t(n);
  }
  close(fd);
  return true;
}

int PackDisk(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::printf("Usage: %s disk DIR -o ARCHIVE [--sfx PATH] [--level N]\n\n", packProgram);
    std::fputs(kDiskHelp, stdout);
    return 0;
  }
  std::string dir, out, sfx = PackSelfDir() + "/tessaly-sfx", value;
  int level = kSfxDefaultLevel;
  for (int i = 2; i < argc; ++i) {
    if (TakeValue(argc, argv, &i, "-o", &out)) continue;
    if (TakeValue(argc, argv, &i, "--sfx", &sfx)) continue;
    if (TakeValue(argc, argv, &i, "--level", &value)) {
      if (!ParseLevel(value, &level)) {
        PackComplain("--level: a number from 1 to 22 expected");
        return 2;
      }
      continue;
    }
    if (dir.empty() && argv[i][0] != '-') {
      dir = argv[i];
      continue;
    }
    PackComplain("disk: unexpected argument \"%s\" (see disk --help)", argv[i]);
    return 2;
  }
  if (dir.empty() || out.empty()) {
    PackComplain("disk: DIR and -o ARCHIVE are needed (see disk --help)");
    return 2;
  }
  std::string error;
  if (!SfxCreateFile(sfx, dir, out, level, &error)) {
    PackComplain("%s", error.c_str());
    return 1;
  }
  return 0;
}

int PackBuild(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::printf("Usage: %s build -o OUT [options] --disk SOURCE[,subdir=DIR][,name=FILE] ...\n\n",
                packProgram);
    std::fputs(kBuildHelp, stdout);
    return 0;
  }
  PackageSpec pkg;
  std::string out, stub = PackSelfDir() + "/tessaly", sfx = PackSelfDir() + "/tessaly-sfx";
  std::string terms, menuLabel = "extract", value;
  bool hasVersion = false, hasShort = false, hasLong = false, hasLanguage = false, hasDest = false;
  bool hasBase = false;
  int level = kSfxDefaultLevel;
  std::vector<DiskSource> sources;
  for (int i = 2; i < argc; ++i) {
    if (TakeValue(argc, argv, &i, "-o", &out)) continue;
    if (TakeValue(argc, argv, &i, "--stub", &stub)) continue;
    if (TakeValue(argc, argv, &i, "--sfx", &sfx)) continue;
    if (TakeValue(argc, argv, &i, "--terms", &terms)) continue;
    if (TakeValue(argc, argv, &i, "--menu-label", &menuLabel)) continue;
    if (TakeValue(argc, argv, &i, "--base-name", &pkg.baseName)) {
      hasBase = true;
      continue;
    }
    if (TakeValue(argc, argv, &i, "--version", &pkg.version)) {
      hasVersion = true;
      continue;
    }
    if (TakeValue(argc, argv, &i, "--short-description", &pkg.shortDescription)) {
      hasShort = true;
      continue;
    }
    if (TakeValue(argc, argv, &i, "--long-description", &pkg.longDescription)) {
      hasLong = true;
      continue;
    }
    if (TakeValue(argc, argv, &i, "--language", &pkg.language)) {
      hasLanguage = true;
      continue;
    }
    if (TakeValue(argc, argv, &i, "--installer", &pkg.installerName)) continue;
    if (TakeValue(argc, argv, &i, "--readme", &pkg.readmeName)) continue;
    if (TakeValue(argc, argv, &i, "--destination", &pkg.defaultDestination)) {
      hasDest = true;
      continue;
    }
    if (TakeValue(argc, argv, &i, "--level", &value)) {
      if (!ParseLevel(value, &level)) {
        PackComplain("--level: a number from 1 to 22 expected");
        return 2;
      }
      continue;
    }
    if (TakeValue(argc, argv, &i, "--disk", &value)) {
      DiskSource d;
      std::string error;
      if (!ParseDiskSpec(value, &d, &error)) {
        PackComplain("%s", error.c_str());
        return 2;
      }
      sources.push_back(d);
      continue;
    }
    PackComplain("build: unexpected argument \"%s\" (see build --help)", argv[i]);
    return 2;
  }
  if (out.empty()) {
    PackComplain("build: -o OUT is needed (see build --help)");
    return 2;
  }
  if (sources.empty() || sources.size() > std::size_t(kMaxDisks)) {
    PackComplain("build: %zu disks given; 1 to %d are needed", sources.size(), kMaxDisks);
    return 2;
  }
  if (menuLabel == "extract")
    pkg.optionFlags = kOptionExtractLabel;
  else if (menuLabel == "create")
    pkg.optionFlags = 0;
  else {
    PackComplain("--menu-label: \"extract\" or \"create\" expected, not \"%s\"", menuLabel.c_str());
    return 2;
  }
  if (!hasBase) {
    pkg.baseName = BaseOf(out);
    std::size_t dot = pkg.baseName.find('.');
    if (dot != std::string::npos && dot > 0) pkg.baseName.resize(dot);
  }
  if (!hasVersion) pkg.version = "1.0";
  if (!hasShort) pkg.shortDescription = pkg.baseName;
  if (!hasLong) pkg.longDescription = pkg.shortDescription;
  if (!hasLanguage) pkg.language = "US";
  if (!hasDest) pkg.defaultDestination = "C:\\" + Upper(pkg.baseName);

  bool anyDirectory = false;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    DiskSource& d = sources[k];
    d.directory = IsDirectory(d.source);
    anyDirectory = anyDirectory || d.directory;
    DiskSpec disk;
    disk.subdirectory = d.subdir;
    if (d.hasName)
      disk.fileName = d.name;
    else if (d.directory)
      disk.fileName = "DISK" + std::to_string(k + 1) + ".EXE";
    else
      disk.fileName = Upper(BaseOf(d.source));
    pkg.disks.push_back(disk);
  }

  // Every limit that does not need the archives, before any work.
  std::string problem = CheckPackage(pkg, false);
  if (!problem.empty()) {
    PackComplain("build: %s", problem.c_str());
    return 1;
  }
  for (std::size_t a = 0; a < pkg.disks.size(); ++a) {
    for (std::size_t b = a + 1; b < pkg.disks.size(); ++b) {
      // Both would be written to one file of the working directory.
      if (Upper(pkg.disks[a].fileName) == Upper(pkg.disks[b].fileName)) {
        PackComplain("build: disks %zu and %zu have the same fileName \"%s\"", a + 1, b + 1,
                     pkg.disks[b].fileName.c_str());
        return 1;
      }
    }
  }
  std::string area, error;
  if (!terms.empty() && !PackParseTerms(terms, &area, &error)) {
    PackComplain("%s", error.c_str());
    return 1;
  }
  std::string image;
  if (!PackReadFile(stub, UINT32_MAX, &image, &error)) {
    PackComplain("--stub %s", error.c_str());
    return 1;
  }
  if (image.size() >= kTrailerSize &&
      DATTrailerMatches(reinterpret_cast<const uint8_t*>(image.data()) + image.size() - kTrailerSize)) {
    PackComplain("--stub %s: already carries a data file", stub.c_str());
    return 1;
  }
  if (!terms.empty() && !PackPlaceTerms(&image, area, &error)) {
    PackComplain("--stub %s: %s", stub.c_str(), error.c_str());
    return 1;
  }
  if (anyDirectory && access(sfx.c_str(), X_OK) != 0) {
    PackComplain("--sfx %s: %s", sfx.c_str(), std::strerror(errno));
    return 1;
  }

  for (std::size_t k = 0; k < sources.size(); ++k) {
    if (!LoadDisk(sources[k], sfx, level, &pkg.disks[k].contents, &error)) {
      PackComplain("disk %zu: %s", k + 1, error.c_str());
      return 1;
    }
  }
  problem = CheckPackage(pkg, false);
  if (!problem.empty()) {
    PackComplain("build: %s", problem.c_str());
    return 1;
  }
  if (!WriteProgram(image, BuildDataBlock(pkg), out, &error)) {
    PackComplain("%s", error.c_str());
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 0 && argv[0][0] != '\0') packProgram = argv[0];
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "build") return PackBuild(argc, argv);
  if (command == "disk") return PackDisk(argc, argv);
  if (command == "list") return PackList(argc, argv);
  if (command == "--help" || command == "-h" || command == "help") {
    std::printf("Usage: %s COMMAND [options]\n\n", packProgram);
    std::fputs(kMainHelp, stdout);
    return 0;
  }
  if (command.empty())
    PackComplain("no command given (build, disk, list; see --help)");
  else
    PackComplain("unknown command \"%s\" (build, disk, list; see --help)", command.c_str());
  return 2;
}
