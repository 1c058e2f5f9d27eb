// Drive letters over host directories and the resolution of DOS paths.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos_base.h"

namespace {

constexpr int kDriveCount = 26;
Text driveRoots[kDriveCount];  // canonical host directories, "" when unmapped
bool drivesReady = false;
char namedTwice = 0;  // DosDriveNamedTwice

void EnsureDrives() {
  if (!drivesReady) DosDrivesInit();
}

Text CurrentHostDir() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return "/";
  return buf;
}

// The components of path between its slashes, with what each(part) says
// to do with them.
template <class Each>
void ForEachPart(const Text& path, Each each) {
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == Text::npos) j = path.size();
    if (j > i) each(path.substr(i, j - i));
    i = j + 1;
  }
}

Text Join(const Text& root, const List<Text>& parts) {
  Text out = root == "/" ? Text() : root;
  for (const Text& p : parts) out.append("/").append(p);
  return out.empty() ? Text("/") : out;
}

// Lexical clean-up of an absolute path: no ".", "..", doubled or trailing
// slashes. Used when a root does not exist (yet) and realpath cannot help.
Text LexicalClean(const Text& absolute) {
  List<Text> parts;
  ForEachPart(absolute, [&](Text part) {
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (part != ".") {
      parts.push_back(Move(part));
    }
  });
  return Join("/", parts);
}

Text Canonical(const Text& path) {
  Text absolute = path;
  if (absolute.empty() || absolute[0] != '/') absolute = CurrentHostDir() + "/" + absolute;
  char buf[PATH_MAX];
  if (realpath(absolute.c_str(), buf) != nullptr) return buf;
  return LexicalClean(absolute);
}

Text Trim(const Text& s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The map's separators, its escape character and the bytes that trimming
// or a reader's splitting would lose stand as %XX in a root, so that every
// host directory name survives the trip through the environment.
bool NeedsEscape(unsigned char c) { return c == '%' || c == ';' || c == '=' || c <= ' ' || c == 0x7F; }

Text Escape(const Text& root) {
  static const char kHex[] = "0123456789ABCDEF";
  Text out;
  for (char ch : root) {
    auto c = static_cast<unsigned char>(ch);
    if (NeedsEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it (or before "00") stands for
// itself, as in a map written by hand before the escape existed.
Text Unescape(const Text& text) {
  Text out;
  for (size_t i = 0; i < text.size(); ++i) {
    int high = text[i] == '%' && i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    int low = high >= 0 ? HexValue(text[i + 2]) : -1;
    // No NUL: a host name cannot hold one.
    if (low >= 0 && high * 16 + low != 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Is `path` the root itself or below it?
bool Under(const Text& path, const Text& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  if (path.size() < root.size() || memcmp(path.data(), root.data(), root.size()) != 0) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

// The drive (0 = A) whose root holds `path`, the longest root winning; -1.
int DriveHolding(const Text& path) {
  int best = -1;
  size_t bestLen = 0;
  for (int d = 0; d < kDriveCount; ++d) {
    const Text& root = driveRoots[d];
    if (root.empty() || !Under(path, root)) continue;
    if (best < 0 || root.size() > bestLen) {
      best = d;
      bestLen = root.size();
    }
  }
  return best;
}

bool PlainName(const char* name) {
  return name != nullptr && *name != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
         strcmp(name, "..") != 0;
}

// The name in `dir` that stands for `given`, by the one rule of
// DosNameAt.
Text MatchEntry(const Text& dir, const Text& given) {
  int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return given;
  Text name;
  DosNameAt(fd, given.c_str(), &name);
  close(fd);
  return name;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

void DosDrivesInit() {
  for (Text& r : driveRoots) r.clear();
  drivesReady = true;
  namedTwice = 0;
  bool named[kDriveCount] = {};

  const char* mapText = getenv(kDrivesVariable);
  Text text = mapText != nullptr ? mapText : "";
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(';', i);
    if (j == Text::npos) j = text.size();
    Text entry = Trim(text.substr(i, j - i));
    i = j + 1;
    size_t eq = entry.find('=');
    if (eq == Text::npos) continue;
    Text letter = Trim(entry.substr(0, eq));
    Text dir = Unescape(Trim(entry.substr(eq + 1)));
    if (letter.size() != 1 || !isalpha(static_cast<unsigned char>(letter[0])) || dir.empty()) continue;
    const int d = toupper(static_cast<unsigned char>(letter[0])) - 'A';
    if (named[d] && namedTwice == 0) namedTwice = static_cast<char>('A' + d);
    named[d] = true;
    driveRoots[d] = Canonical(dir);
  }
  bool any = false;
  for (const Text& r : driveRoots) any = any || !r.empty();
  if (!any) driveRoots[2] = Canonical(CurrentHostDir());

  Text resolved;
  for (int d = 0; d < kDriveCount; ++d) {
    if (driveRoots[d].empty()) continue;
    if (!resolved.empty()) resolved += ';';
    resolved += static_cast<char>('A' + d);
    resolved += '=';
    resolved += Escape(driveRoots[d]);
  }
  setenv(kDrivesVariable, resolved.c_str(), 1);
}

char DosDriveNamedTwice() {
  EnsureDrives();
  return namedTwice;
}

void DosDriveRoot(char letter, Text* root) {
  EnsureDrives();
  if (!isalpha(static_cast<unsigned char>(letter))) {
    root->clear();
    return;
  }
  *root = driveRoots[toupper(static_cast<unsigned char>(letter)) - 'A'];
}

int DosCurrentDrive() {
  EnsureDrives();
  int d = DriveHolding(CurrentHostDir());
  return d < 0 ? 2 : d;
}

bool DosCurrentDirOnDrive() {
  EnsureDrives();
  return DriveHolding(CurrentHostDir()) >= 0;
}

int DosDiskStatus(uint8_t driveNumber) {
  constexpr int kBadCommand = 0x01;
  constexpr int kTimeout = 0x80;  // the drive did not respond
  int d;
  if (driveNumber <= 0x01) {
    d = driveNumber;
  } else if (driveNumber >= 0x80 && driveNumber <= 0x97) {
    d = driveNumber - 0x80 + 2;
  } else {
    return kBadCommand;
  }
  EnsureDrives();
  const Text& root = driveRoots[d];
  if (root.empty()) return kTimeout;
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(root.c_str(), X_OK) != 0)
    return kTimeout;
  return 0;
}

namespace {

// DosResolve, also giving the drive and the components below its root.
bool Resolve(const char* dosPath, Text* hostPath, int* driveOut, List<Text>* partsOut) {
  EnsureDrives();
  Text path = dosPath != nullptr ? dosPath : "";
  int current = DosCurrentDrive();
  int drive = current;
  size_t pos = 0;
  bool named = false;
  if (path.size() >= 2 && path[1] == ':' && isalpha(static_cast<unsigned char>(path[0]))) {
    drive = toupper(static_cast<unsigned char>(path[0])) - 'A';
    pos = 2;
    named = true;
  }
  const Text& root = driveRoots[drive];
  if (root.empty()) {
    errno = ENOENT;
    return false;
  }

  List<Text> parts;
  bool rooted = pos < path.size() && IsSeparator(path[pos]);
  if (!rooted && (!named || drive == current)) {
    // Relative to the current directory, when that lies on this drive.
    Text cwd = CurrentHostDir();
    if (Under(cwd, root))
      ForEachPart(cwd.substr(root == "/" ? 0 : root.size()), [&](Text part) { parts.push_back(Move(part)); });
  }

  while (pos < path.size()) {
    size_t end = pos;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    Text part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();  // never above the root
      continue;
    }
    parts.push_back(MatchEntry(Join(root, parts), part));
  }
  *hostPath = Join(root, parts);
  if (driveOut != nullptr) *driveOut = drive;
  if (partsOut != nullptr) *partsOut = Move(parts);
  return true;
}

}  // namespace

bool DosResolve(const char* dosPath, Text* hostPath) { return Resolve(dosPath, hostPath, nullptr, nullptr); }

bool DosResolveSpelled(const char* dosPath, Text* hostPath, Text* spelled) {
  int drive = 0;
  List<Text> parts;
  if (!Resolve(dosPath, hostPath, &drive, &parts)) return false;
  for (const Text& p : parts) {
    if (p.find('\\') != Text::npos) {
      errno = EINVAL;  // a host name that no DOS path can spell
      return false;
    }
  }
  spelled->clear();
  spelled->push_back(static_cast<char>('A' + drive));
  spelled->push_back(':');
  if (parts.empty()) spelled->push_back('\\');
  for (const Text& p : parts) spelled->append("\\").append(p);
  return true;
}

void DosFromHost(const char* hostPath, Text* dosPath) {
  EnsureDrives();
  dosPath->clear();
  if (hostPath == nullptr || *hostPath == '\0') return;
  Text path = Canonical(hostPath);
  int d = DriveHolding(path);
  if (d < 0) return;
  const Text& root = driveRoots[d];
  size_t from = root == "/" ? 0 : root.size();
  // A backslash in a host name would read as a separator.
  if (from < path.size() && path.find('\\', from) != Text::npos) return;
  dosPath->push_back(static_cast<char>('A' + d));
  dosPath->push_back(':');
  if (from >= path.size()) {
    dosPath->push_back('\\');
    return;
  }
  for (size_t i = from; i < path.size(); ++i) dosPath->push_back(path[i] == '/' ? '\\' : path[i]);
}

void DosNameAt(int dirFd, const char* name, Text* found) {
  found->clear();
  if (!PlainName(name)) {
    if (name != nullptr) *found = name;
    return;
  }
  *found = name;
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return;
  int copy = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = copy >= 0 ? fdopendir(copy) : nullptr;
  if (d == nullptr) {
    if (copy >= 0) close(copy);
    return;
  }
  Text best;
  while (struct dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, name) != 0) continue;
    if (best.empty() || strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
  }
  closedir(d);
  if (!best.empty()) *found = Move(best);
}
