// Path splitting and joining, drive, file and directory tests, directory
// creation with its missing parents, and the installer start.
#include "utilities/utilities.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/dos.h"
#include "platform/path_name.h"

namespace {

constexpr int kDriveAttempts = 3;
// Lets a search match hidden and system files and directories besides ordinary files.
constexpr uint8_t kFindMask = kAttrHidden | kAttrSystem | kAttrDirectory;
constexpr unsigned kDirectoryMode = 0755;

bool HasDrive(const std::string& path) { return path.size() >= 2 && path[1] == ':'; }

bool IsDots(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

// "C:\A\B" gives "C:\A", "C:\A" gives "C:\", and "A" gives an empty string. A root or bare drive
// gives itself, so callers that climb must stop when the result no longer changes.
std::string UTIParentDir(const std::string& path) {
  if (path.empty()) return "";
  std::string prefix;
  std::string rest = path;
  if (HasDrive(path)) {
    std::size_t len = path.size() >= 3 && path[2] == '\\' ? 3 : 2;
    prefix = path.substr(0, len);
    rest = path.substr(len);
  }
  std::size_t slash = rest.rfind('\\');
  // A backslash at the very start or end does not split: "C:\A\B\" gives "C:\", not "C:\A".
  if (slash != std::string::npos && slash >= 1 && slash + 1 < rest.size())
    return prefix + rest.substr(0, slash);
  return prefix;
}

// Only the last part of file is joined: "C:\A" with "X\F.TXT" gives "C:\A\F.TXT". With an empty
// dir, file is returned whole, directories included.
std::string UTIMakePath(const std::string& dir, const std::string& file) {
  if (dir.empty()) return file;
  if (file.empty()) return dir;
  char last = dir.back();
  // After a bare "C:" no backslash is added, since that would turn a drive-relative name into one
  // at the root.
  if (last == '\\' || last == ':') return dir + PathBaseName(file.c_str(), kDosPath);
  return dir + "\\" + PathBaseName(file.c_str(), kDosPath);
}

std::string UTIFileName(const std::string& path) { return PathBaseName(path.c_str(), kDosPath); }

int UTIDriveNumber(char letter) {
  int c = std::tolower(static_cast<unsigned char>(letter));
  if (c < 'a' || c > 'z') return -1;
  if (c == 'a') return 0x00;
  if (c == 'b') return 0x01;
  return 0x80 + (c - 'c');
}

int UTIDriveReady(const std::string& path) {
  if (path.empty()) return 0;
  int number = UTIDriveNumber(path[0]);
  if (number < 0) return -1;
  // One successful status out of the attempts is enough; the drive counts as not ready only when
  // all of them fail.
  for (int i = 0; i < kDriveAttempts; ++i) {
    if (DosDiskStatus(static_cast<uint8_t>(number)) == 0) return 1;
  }
  return 0;
}

int UTIPathExists(const std::string& path) {
  // The empty path stands for the current directory; counting it as existing ends the climb in
  // CreatePathBy for relative paths.
  if (path.empty()) return 1;
  if (path.size() == 2 && path[1] == ':') return UTIDriveReady(path) == 1 ? 1 : 0;
  uint8_t attr = 0;
  return DosGetAttr(path.c_str(), &attr) ? 1 : 0;
}

namespace {

// The creation of a path with its missing parents, outermost first, one
// level per call, with the existence test and the making of one directory
// given.
template <class Exists, class Make>
int CreatePathBy(const std::string& path, const Exists& exists, const Make& make) {
  if (path.empty()) return 1;
  if (HasDrive(path) && UTIDriveReady(path) != 1) return 0;
  std::string parent = UTIParentDir(path);
  // A root or bare drive is its own parent and is never passed on.
  if (!exists(parent) && parent != path) CreatePathBy(parent, exists, make);
  // The result of the recursive call is ignored; this second test decides whether the parent is
  // there now.
  if (!exists(parent)) return 0;
  return make(path);
}

bool IsHostDir(const std::string& host) {
  struct stat st;
  return stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat so that a dangling link counts as taken too, as mkdir fails on such a name.
bool HostNameTaken(const std::string& host) {
  struct stat st;
  return lstat(host.c_str(), &st) == 0;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  for (const std::string& s : list) {
    if (s == item) return true;
  }
  return false;
}

}  // namespace

int UTICreatePathMode(const std::string& path, unsigned mode) {
  return CreatePathBy(path, UTIPathExists,
                      [mode](const std::string& p) { return DosMkdir(p.c_str(), mode) == 0 ? 1 : 0; });
}

// Runs the same walk as the real creation, but records directories in a list. For "C:\A\B" with
// neither present, "A" is recorded first and then serves as the existing parent of "B". A path
// that already exists gives 0.
int UTICanCreatePath(const std::string& path) {
  // The host directories the walk would have made so far.
  std::vector<std::string> made;
  auto exists = [&made](const std::string& p) {
    std::string host;
    // An empty path or bare drive names no directory the walk could have made, so the list is not
    // consulted.
    if (p.empty() || (p.size() == 2 && p[1] == ':')) return UTIPathExists(p) == 1;
    return UTIPathExists(p) == 1 || (DosResolve(p.c_str(), &host) && Contains(made, host));
  };
  auto make = [&made](const std::string& p) {
    std::string host;
    if (!DosResolve(p.c_str(), &host) || HostNameTaken(host) || Contains(made, host)) return 0;
    std::string parent = host.substr(0, host.rfind('/'));
    if (parent.empty()) parent = "/";
    if (!IsHostDir(parent) && !Contains(made, parent)) return 0;
    made.push_back(host);
    return 1;
  };
  return CreatePathBy(path, exists, make);
}

int UTICreatePath(const std::string& path) { return UTICreatePathMode(path, kDirectoryMode); }

// Counts the steps up until the parent is empty or stops changing, less one: "C:\A\B" gives 2,
// "C:\" gives 0, and the relative "A\B" gives 1.
int UTIPathDepth(const std::string& path) {
  int count = 0;
  std::string current = path;
  std::string previous;
  do {
    previous = current;
    current = UTIParentDir(previous);
    ++count;
  } while (!current.empty() && current != previous);
  return count - 1;
}

// The name may be a pattern; the entries "." and ".." are skipped, so "*.*" in an empty directory
// finds nothing.
int UTIFileExists(const std::string& dir, const std::string& name) {
  std::string full = UTIMakePath(dir, name);
  DosFind f;
  bool found = DosFindFirst(full.c_str(), kFindMask, &f);
  while (found && IsDots(f.name)) found = DosFindNext(&f);
  DosFindClose(&f);
  return found ? 1 : 0;
}

std::string UTIFindFile(const std::string& dir, const std::string& name) {
  std::string full = UTIMakePath(dir, name);
  uint8_t attr = 0;
  // The drive is tried first, so a drive that is not ready ends the lookup before the attribute
  // query. A -1 for a path that starts with no letter does not stop it.
  if (UTIDriveReady(full) != 0 && DosGetAttr(full.c_str(), &attr)) return full;
  return "";
}

char UTIGetCurrentDrive() { return static_cast<char>(DosCurrentDrive() + 'A'); }

int UTIExec(char* const argv[]) {
  DosExec(argv);
  return -1;
}
