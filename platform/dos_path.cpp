// Drive letters over host directories and the resolution of DOS paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"

namespace {

constexpr int kDriveCount = 26;
std::string driveRoots[kDriveCount];  // canonical host directories, "" when unmapped
bool drivesReady = false;

void EnsureDrives() {
  if (!drivesReady) DosDrivesInit();
}

std::string CurrentHostDir() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return "/";
  return buf;
}

// Lexical clean-up of an absolute path: no ".", "..", doubled or trailing
// slashes. Used when a root does not exist (yet) and realpath cannot help.
std::string LexicalClean(const std::string& absolute) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < absolute.size()) {
    std::size_t j = absolute.find('/', i);
    if (j == std::string::npos) j = absolute.size();
    std::string part = absolute.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string Canonical(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') absolute = CurrentHostDir() + "/" + absolute;
  char buf[PATH_MAX];
  if (realpath(absolute.c_str(), buf) != nullptr) return buf;
  return LexicalClean(absolute);
}

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The map's separators, its escape character and the bytes that trimming
// or a reader's splitting would lose stand as %XX in a root, so that every
// host directory name survives the trip through the environment.
bool NeedsEscape(unsigned char c) { return c == '%' || c == ';' || c == '=' || c <= ' ' || c == 0x7F; }

std::string Escape(const std::string& root) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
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
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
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
bool Under(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

// The drive (0 = A) whose root holds `path`, the longest root winning; -1.
int DriveHolding(const std::string& path) {
  int best = -1;
  std::size_t bestLen = 0;
  for (int d = 0; d < kDriveCount; ++d) {
    const std::string& root = driveRoots[d];
    if (root.empty() || !Under(path, root)) continue;
    if (best < 0 || root.size() > bestLen) {
      best = d;
      bestLen = root.size();
    }
  }
  return best;
}

std::string Join(const std::string& root, const std::vector<std::string>& parts) {
  std::string out = root == "/" ? "" : root;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// The name in `dir` that stands for `given`, by the one rule of
// DosNameAt.
std::string MatchEntry(const std::string& dir, const std::string& given) {
  int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return given;
  std::string name = DosNameAt(fd, given.c_str());
  close(fd);
  return name;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

void DosDrivesInit() {
  for (std::string& r : driveRoots) r.clear();
  drivesReady = true;

  const char* mapText = std::getenv(kDrivesVariable);
  std::string text = mapText != nullptr ? mapText : "";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find(';', i);
    if (j == std::string::npos) j = text.size();
    std::string entry = Trim(text.substr(i, j - i));
    i = j + 1;
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string letter = Trim(entry.substr(0, eq));
    std::string dir = Unescape(Trim(entry.substr(eq + 1)));
    if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0])) || dir.empty()) continue;
    driveRoots[std::toupper(static_cast<unsigned char>(letter[0])) - 'A'] = Canonical(dir);
  }
  bool any = false;
  for (const std::string& r : driveRoots) any = any || !r.empty();
  if (!any) driveRoots[2] = Canonical(CurrentHostDir());

  std::string resolved;
  for (int d = 0; d < kDriveCount; ++d) {
    if (driveRoots[d].empty()) continue;
    if (!resolved.empty()) resolved += ';';
    resolved += static_cast<char>('A' + d);
    resolved += '=';
    resolved += Escape(driveRoots[d]);
  }
  setenv(kDrivesVariable, resolved.c_str(), 1);
}

std::string DosDriveRoot(char letter) {
  EnsureDrives();
  if (!std::isalpha(static_cast<unsigned char>(letter))) return "";
  return driveRoots[std::toupper(static_cast<unsigned char>(letter)) - 'A'];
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
  const std::string& root = driveRoots[d];
  if (root.empty()) return kTimeout;
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(root.c_str(), X_OK) != 0)
    return kTimeout;
  return 0;
}

namespace {

// DosResolve, also giving the drive and the components below its root.
bool Resolve(const char* dosPath, std::string* hostPath, int* driveOut, std::vector<std::string>* partsOut) {
  EnsureDrives();
  std::string path = dosPath != nullptr ? dosPath : "";
  int current = DosCurrentDrive();
  int drive = current;
  std::size_t pos = 0;
  bool named = false;
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    drive = std::toupper(static_cast<unsigned char>(path[0])) - 'A';
    pos = 2;
    named = true;
  }
  const std::string& root = driveRoots[drive];
  if (root.empty()) {
    errno = ENOENT;
    return false;
  }

  std::vector<std::string> parts;
  bool rooted = pos < path.size() && IsSeparator(path[pos]);
  if (!rooted && (!named || drive == current)) {
    // Relative to the current directory, when that lies on this drive.
    std::string cwd = CurrentHostDir();
    if (Under(cwd, root)) {
      std::string rest = cwd.substr(root == "/" ? 0 : root.size());
      std::size_t i = 0;
      while (i < rest.size()) {
        std::size_t j = rest.find('/', i);
        if (j == std::string::npos) j = rest.size();
        if (j > i) parts.push_back(rest.substr(i, j - i));
        i = j + 1;
      }
    }
  }

  while (pos < path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string part = path.substr(pos, end - pos);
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
  if (partsOut != nullptr) *partsOut = parts;
  return true;
}

}  // namespace

bool DosResolve(const char* dosPath, std::string* hostPath) {
  return Resolve(dosPath, hostPath, nullptr, nullptr);
}

bool DosResolveSpelled(const char* dosPath, std::string* hostPath, std::string* spelled) {
  int drive = 0;
  std::vector<std::string> parts;
  if (!Resolve(dosPath, hostPath, &drive, &parts)) return false;
  for (const std::string& p : parts) {
    if (p.find('\\') != std::string::npos) {
      errno = EINVAL;  // a host name that no DOS path can spell
      return false;
    }
  }
  *spelled = std::string(1, static_cast<char>('A' + drive)) + ":";
  if (parts.empty()) *spelled += '\\';
  for (const std::string& p : parts) *spelled += "\\" + p;
  return true;
}

std::string DosFromHost(const char* hostPath) {
  EnsureDrives();
  if (hostPath == nullptr || *hostPath == '\0') return "";
  std::string path = Canonical(hostPath);
  int d = DriveHolding(path);
  if (d < 0) return "";
  const std::string& root = driveRoots[d];
  std::size_t from = root == "/" ? 0 : root.size();
  std::string out(2, ':');
  out[0] = static_cast<char>('A' + d);
  if (from >= path.size()) return out + '\\';
  // A backslash in a host name would read as a separator.
  if (path.find('\\', from) != std::string::npos) return "";
  for (std::size_t i = from; i < path.size(); ++i) out += path[i] == '/' ? '\\' : path[i];
  return out;
}
