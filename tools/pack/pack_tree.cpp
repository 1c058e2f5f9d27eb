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
  bool dereference = false;                      // links the unpacking refuses: store what they point to
  std::vector<std::pair<dev_t, ino_t>> walking;  // the directories being walked, outermost first
  // The path of the directory a link's place took from elsewhere, while it
  // is walked: its links keep their meaning only when they stay inside it.
  std::string base;
};

bool ScanDirectory(Scan* s, const std::string& relative, const std::string& host, bool elsewhere);

// A link the unpacking would refuse, replaced by what it points to: a
// file, or a directory walked as the tree is (its own links stay links
// where they stay inside it, and are replaced in turn where they leave it).
bool ScanInPlaceOfLink(Scan* s, TreeEntry e, const std::string& host) {
  if (stat(host.c_str(), &e.st) != 0) {
    *s->error = host + ": symbolic link to " + Shown(e.link) + ": " + std::strerror(errno) +
                "; there is nothing to store in its place";
    return false;
  }
  for (const auto& [dev, ino] : s->walking) {
    if (dev == e.st.st_dev && ino == e.st.st_ino) {
      *s->error = host + ": symbolic link to " + Shown(e.link) +
                  " leads to a directory that holds it; it cannot be stored in its place";
      return false;
    }
  }
  if (!S_ISREG(e.st.st_mode) && !S_ISDIR(e.st.st_mode)) {
    *s->error = host + ": symbolic link to " + Shown(e.link) + ": not a regular file or directory";
    return false;
  }
  e.link.clear();
  e.source = host;
  if (S_ISREG(e.st.st_mode)) s->bytes += uint64_t(e.st.st_size);
  s->entries->push_back(e);
  if (!S_ISDIR(e.st.st_mode)) return true;
  std::string outer = s->base;
  s->base = e.path;
  bool ok = ScanDirectory(s, e.path, host, true);
  s->base = outer;
  return ok;
}

bool ScanEntry(Scan* s, TreeEntry e, const std::string& host) {
  if (S_ISLNK(e.st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
    if (n < 0) {
      *s->error = IoErrnoText(host);
      return false;
    }
    e.link.assign(target, std::size_t(n));
    SfxLinkWay way = SfxLinkJudge(s->base.empty() ? e.path : e.path.substr(s->base.size() + 1), e.link);
    if (way != kSfxLinkInside && s->dereference) return ScanInPlaceOfLink(s, e, host);
    if (way != kSfxLinkInside) {
      const char* mend = way == kSfxLinkClimbsLater ? "write it with every '..' first" : "make it relative";
      *s->error = host + ": " + SfxLinkWayText(way, "the tree") + " (" + Shown(e.link) + "); " + mend +
                  ", or store the file it points to with --dereference-outside";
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

// The directories a walk is in, for the links that would lead back into them.
struct Walking {
  Scan* s;
  Walking(Scan* scan, DIR* d) : s(scan) {
    struct stat st;
    if (fstat(dirfd(d), &st) == 0)
      s->walking.emplace_back(st.st_dev, st.st_ino);
    else
      s->walking.emplace_back(0, 0);
  }
  ~Walking() { s->walking.pop_back(); }
  Walking(const Walking&) = delete;
  Walking& operator=(const Walking&) = delete;
};

// relative: the directory's path in the tree; host: where it is read from,
// elsewhere when a link's place took it from outside the tree.
bool ScanDirectory(Scan* s, const std::string& relative, const std::string& host, bool elsewhere) {
  DIR* d = opendir(host.c_str());
  if (!d) {
    *s->error = IoErrnoText(host);
    return false;
  }
  Walking walking(s, d);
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
    const std::string child = host + "/" + name;
    if (elsewhere) e.source = child;
    if (lstat(child.c_str(), &e.st) != 0) {
      *s->error = IoErrnoText(child);
      return false;
    }
    bool isDir = S_ISDIR(e.st.st_mode);
    if (!ScanEntry(s, e, child)) return false;
    if (isDir && !ScanDirectory(s, rel, child, elsewhere)) return false;
  }
  return true;
}

}  // namespace

bool PackScanTree(const std::string& root, std::vector<TreeEntry>* entries, uint64_t* bytes,
                  std::string* error, bool dereferenceOutside) {
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = root + ": not a directory";
    return false;
  }
  entries->clear();
  Scan s{root, entries, 0, error, dereferenceOutside, {}, {}};
  if (!ScanDirectory(&s, "", root, false)) return false;
  *bytes = s.bytes;
  return true;
}
