// The tree of a directory source, walked and checked whole before anything
// of it is read or compressed. Every fault of the tree is gathered in one
// walk, each with its path and what to do about it.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "tools/hostio/hostio.h"
#include "tools/pack/pack.h"
#include "tools/pack/pack_sfx.h"

namespace {

// What to do about a name the packer cannot take.
constexpr char kLeaveOut[] = "leave it out with --exclude";
constexpr char kMakeReadable[] = "make it readable or leave it out with --exclude";

// Case twins named one by one in a warning; the rest are counted.
constexpr std::size_t kTwinsNamed = 10;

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
  const std::vector<std::string>* excludes;
  TreeScan* out;
  bool dereference = false;                      // links the unpacking refuses: store what they point to
  std::vector<std::pair<dev_t, ino_t>> walking;  // the directories being walked, outermost first
  // The path of the directory a link's place took from elsewhere, while it
  // is walked: its links keep their meaning only when they stay inside it.
  std::string base;
};

void Fault(Scan* s, const std::string& what) { s->out->faults.push_back(what); }

// The host fault of a name, with errno's text and what to do.
void HostFault(Scan* s, const std::string& host, const char* todo) {
  Fault(s, IoErrnoText(host) + "; " + todo);
}

// True when a pattern of --exclude takes the path; each pattern that does
// is noted, so that one that takes nothing can be named.
bool Excluded(Scan* s, const std::string& rel) {
  bool out = false;
  for (std::size_t i = 0; i < s->excludes->size(); ++i) {
    if (fnmatch((*s->excludes)[i].c_str(), rel.c_str(), 0) == 0) {
      s->out->excludeUsed[i] = true;
      out = true;
    }
  }
  return out;
}

void ScanDirectory(Scan* s, const std::string& relative, const std::string& host, bool elsewhere);

// A link the unpacking would refuse, replaced by what it points to: a
// file, or a directory walked as the tree is (its own links stay links
// where they stay inside it, and are replaced in turn where they leave it).
void ScanInPlaceOfLink(Scan* s, TreeEntry e, const std::string& host) {
  if (stat(host.c_str(), &e.st) != 0) {
    Fault(s, host + ": symbolic link to " + Shown(e.link) + ": " + std::strerror(errno) +
                 "; there is nothing to store in its place");
    return;
  }
  for (const auto& [dev, ino] : s->walking) {
    if (dev == e.st.st_dev && ino == e.st.st_ino) {
      Fault(s, host + ": symbolic link to " + Shown(e.link) +
                   " leads to a directory that holds it; it cannot be stored in its place");
      return;
    }
  }
  if (!S_ISREG(e.st.st_mode) && !S_ISDIR(e.st.st_mode)) {
    Fault(s,
          host + ": symbolic link to " + Shown(e.link) + ": not a regular file or directory; " + kLeaveOut);
    return;
  }
  if (S_ISREG(e.st.st_mode) && faccessat(AT_FDCWD, host.c_str(), R_OK, AT_EACCESS) != 0) {
    HostFault(s, host, kMakeReadable);
    return;
  }
  e.link.clear();
  e.source = host;
  if (S_ISREG(e.st.st_mode)) s->out->bytes += uint64_t(e.st.st_size);
  s->out->entries.push_back(e);
  if (!S_ISDIR(e.st.st_mode)) return;
  std::string outer = s->base;
  s->base = e.path;
  ScanDirectory(s, e.path, host, true);
  s->base = outer;
}

void ScanEntry(Scan* s, TreeEntry e, const std::string& host, bool elsewhere) {
  if (S_ISLNK(e.st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
    if (n < 0) {
      HostFault(s, host, kLeaveOut);
      return;
    }
    e.link.assign(target, std::size_t(n));
    SfxLinkWay way = SfxLinkJudge(s->base.empty() ? e.path : e.path.substr(s->base.size() + 1), e.link);
    if (way != kSfxLinkInside && s->dereference) return ScanInPlaceOfLink(s, e, host);
    if (way != kSfxLinkInside) {
      const char* mend = way == kSfxLinkClimbsLater ? "write it with every '..' first" : "make it relative";
      Fault(s, host + ": " + StdString(SfxLinkWayText(way, "the tree")) + " (" + Shown(e.link) + "); " +
                   mend + ", or store the file it points to with --dereference-outside");
      return;
    }
  } else if (S_ISREG(e.st.st_mode)) {
    // Read as the packer will read it, by this process's rights.
    if (faccessat(AT_FDCWD, host.c_str(), R_OK, AT_EACCESS) != 0) {
      HostFault(s, host, kMakeReadable);
      return;
    }
    s->out->bytes += uint64_t(e.st.st_size);
  } else if (!S_ISDIR(e.st.st_mode)) {
    Fault(s, host + ": not a regular file, directory or symbolic link; remove it or " + kLeaveOut);
    return;
  }
  s->out->entries.push_back(e);
  if (S_ISDIR(e.st.st_mode)) ScanDirectory(s, e.path, host, elsewhere);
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
void ScanDirectory(Scan* s, const std::string& relative, const std::string& host, bool elsewhere) {
  DIR* d = opendir(host.c_str());
  if (!d) {
    HostFault(s, host, kMakeReadable);
    return;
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
    HostFault(s, host, kMakeReadable);
    return;
  }
  // A fixed order makes the same tree give the same archive.
  std::sort(names.begin(), names.end());
  std::map<std::string, std::string> byFolded;
  for (const std::string& name : names) {
    std::string rel = relative.empty() ? name : relative + "/" + name;
    if (Excluded(s, rel)) continue;
    if (HasControl(name)) {
      Fault(s,
            s->root + ": the name '" + Shown(rel) + "' holds a control character; rename it or " + kLeaveOut);
      continue;
    }
    // Unpacked on a drive that ignores letter case, one would replace the
    // other; side by side they unpack where the package goes.
    auto [at, fresh] = byFolded.emplace(Folded(name), rel);
    if (!fresh) s->out->twins.emplace_back(at->second, rel);
    TreeEntry e;
    e.path = rel;
    const std::string child = host + "/" + name;
    if (elsewhere) e.source = child;
    if (lstat(child.c_str(), &e.st) != 0) {
      HostFault(s, child, kLeaveOut);
      continue;
    }
    ScanEntry(s, e, child, elsewhere);
  }
}

}  // namespace

bool PackScanTree(const std::string& root, const std::vector<std::string>& excludes, TreeScan* scan,
                  bool dereferenceOutside) {
  *scan = TreeScan();
  scan->excludeUsed.assign(excludes.size(), false);
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    scan->faults.push_back(root + ": not a directory");
    return false;
  }
  Scan s{root, &excludes, scan, dereferenceOutside, {}, {}};
  ScanDirectory(&s, "", root, false);
  return scan->faults.empty();
}

bool PackReportScan(const std::string& label, const std::string& root, const TreeScan& scan) {
  std::string prefix = label.empty() ? "" : label + ": ";
  std::size_t named = std::min(scan.twins.size(), kTwinsNamed);
  for (std::size_t i = 0; i < named; ++i)
    PackWarn(
        "%s%s: '%s' and '%s' differ only in letter case; on a drive that ignores case one would "
        "replace the other",
        prefix.c_str(), root.c_str(), Shown(scan.twins[i].first).c_str(),
        Shown(scan.twins[i].second).c_str());
  if (scan.twins.size() > named)
    PackWarn("%s%s: %zu more pairs of names that differ only in letter case", prefix.c_str(), root.c_str(),
             scan.twins.size() - named);
  for (const std::string& fault : scan.faults) PackComplain("%s%s", prefix.c_str(), fault.c_str());
  return scan.faults.empty();
}
