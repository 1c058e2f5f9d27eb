// The tree of a directory source, walked and checked whole before anything
// of it is read or compressed.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "tools/hostio/hostio.h"
#include "tools/pack/pack.h"
#include "tools/sfx/sfx.h"

namespace {

// A name as a message shows it: control characters as \xNN.
std::string Shown(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out;
}

bool HasControl(const std::string& name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; });
}

std::string Folded(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

struct Scan {
  std::string root;
  std::vector<TreeEntry>* entries;
  uint64_t bytes;
  std::string* error;
};

bool ScanEntry(Scan* s, TreeEntry e) {
  std::string host = s->root + "/" + e.path;
  if (S_ISLNK(e.st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
    if (n < 0) {
      *s->error = IoErrnoText(host);
      return false;
    }
    e.link.assign(target, std::size_t(n));
    if (!SfxLinkTargetSafe(e.link.c_str())) {
      *s->error = host + ": symbolic link leads out of the tree (" + Shown(e.link) + ")";
      return false;
    }
  } else if (S_ISREG(e.st.st_mode)) {
    s->bytes += uint64_t(e.st.st_size);
  } else if (!S_ISDIR(e.st.st_mode)) {
    *s->error = host + ": not a regular file, directory or symbolic link";
    return false;
  }
  s->entries->push_back(e);
  return true;
}

bool ScanDirectory(Scan* s, const std::string& relative) {
  std::string host = relative.empty() ? s->root : s->root + "/" + relative;
  DIR* d = opendir(host.c_str());
  if (!d) {
    *s->error = IoErrnoText(host);
    return false;
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* de = readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  bool readFault = errno != 0;
  closedir(d);
  if (readFault) {
    *s->error = IoErrnoText(host);
    return false;
  }
  // A fixed order makes the same tree give the same archive.
  std::sort(names.begin(), names.end());
  std::map<std::string, std::string> byFolded;
  for (const std::string& name : names) {
    std::string rel = relative.empty() ? name : relative + "/" + name;
    if (HasControl(name)) {
      *s->error = s->root + ": the name '" + Shown(rel) + "' holds a control character";
      return false;
    }
    // Unpacked on a drive that ignores letter case, one would replace the other.
    auto [at, fresh] = byFolded.emplace(Folded(name), rel);
    if (!fresh) {
      *s->error =
          s->root + ": '" + Shown(at->second) + "' and '" + Shown(rel) + "' differ only in letter case";
      return false;
    }
    TreeEntry e;
    e.path = rel;
    if (lstat((s->root + "/" + rel).c_str(), &e.st) != 0) {
      *s->error = IoErrnoText(s->root + "/" + rel);
      return false;
    }
    bool isDir = S_ISDIR(e.st.st_mode);
    if (!ScanEntry(s, e)) return false;
    if (isDir && !ScanDirectory(s, rel)) return false;
  }
  return true;
}

}  // namespace

bool PackScanTree(const std::string& root, std::vector<TreeEntry>* entries, uint64_t* bytes,
                  std::string* error) {
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = root + ": not a directory";
    return false;
  }
  entries->clear();
  Scan s{root, entries, 0, error};
  if (!ScanDirectory(&s, "")) return false;
  *bytes = s.bytes;
  return true;
}
