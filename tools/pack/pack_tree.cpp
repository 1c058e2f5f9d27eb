// The tree of a directory source, walked and checked whole. Every fault of
// the tree is gathered in one walk, each with its path and what to do
// about it; the walk goes on to the end after a fault.
//
// The walk keeps its own stack of open directories, one a level, and
// reaches every name through the descriptor of its own directory: a tree
// of any depth costs no call stack, and paths longer than the host takes
// are still walked up to the length an archive holds. The directories at
// the top are walked side by side, each by a walk of its own, and their
// findings joined in the tree's order.
//
// The walk runs on threads of its own while its entries are packed: each
// entry is handed on once every entry before it in the tree's order is
// known, so that the writing starts while the walk goes on.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/hostio.h"
#include "tools/pack/pack.h"
#include "tools/pack/pack_sfx.h"

namespace {

// What to do about a name the packer cannot take.
constexpr char kLeaveOut[] = "leave it out with --exclude";
constexpr char kMakeReadable[] = "make it readable or leave it out with --exclude";

// Case twins named one by one in a warning; the rest are counted.
constexpr std::size_t kTwinsNamed = 10;

// The longest path a disk archive holds: the unpacking's host paths.
constexpr std::size_t kArchivePathMax = PATH_MAX - 1;

// Links followed in finding a target inside the tree, as the kernel does.
constexpr int kLinkHops = 40;

// Files taken from outside up to this size are read whole by the walk: a
// kernel's file (/proc, /sys) says nothing true of its size.
constexpr off_t kReadOutsideUpTo = 1 << 20;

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

// The names between slashes, empty ones and "." left out.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string c = path.substr(at, end - at);
    if (!c.empty() && c != ".") out.push_back(c);
    at = end + 1;
  }
  return out;
}

// The directory part of a path in the tree ("" at the top).
std::string DirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string Joined(const std::vector<std::string>& parts, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) out += (out.empty() ? "" : "/") + parts[i];
  return out;
}

// One directory of the walk, held open while its names are taken.
struct Frame {
  int fd = -1;
  std::string relative;   // its path in the tree ("" the top)
  std::string host;       // where it is read from, for messages
  std::string real;       // taken from outside the tree: the host directory; "" inside
  std::string outerBase;  // the base to go back to once it is done
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> names;
  std::size_t next = 0;
  std::map<std::string, std::string> byFolded;  // its names without case, for the twins
};

struct Scan {
  std::string root;
  const std::vector<std::string>* excludes;
  TreeScan* out;
  TreeLinks links;
  std::vector<Frame> frames;  // the directories being walked, outermost first
  // The path of the directory a link's place took from elsewhere, while it
  // is walked: its links keep their meaning only when they stay inside it.
  std::string base;
  // Absolute links taken inside the tree: the entry, its host path and the
  // target as written, checked once the whole tree is known.
  struct InTree {
    std::size_t entry;
    std::string host, written;
  };
  std::vector<InTree> inTree;
  uid_t euid = geteuid();
  // The directories above the walk that are not on its own stack (a part
  // of the tree walked on a thread of its own): a link's place may not
  // lead to any of them either.
  std::vector<std::pair<dev_t, ino_t>> above;
  // Directories of the top walked apart, each on a thread of its own, and
  // how far the top's own findings had come when each was met.
  struct Apart {
    TreeEntry entry;
    std::string name, host;
    std::size_t entries, faults, twins, outside, inTree;
  };
  std::vector<Apart>* apart = nullptr;  // none: every directory in turn
  // The walk whose entries are handed on as they are found (none: kept
  // until the end), the part of the top this scan walks (SIZE_MAX: the
  // top itself) and how many of its entries it has handed on.
  TreeWalk* walk = nullptr;
  std::size_t part = SIZE_MAX;
  std::size_t handed = 0;
  // Where the entries this scan found are held, in the order it found
  // them, until they are handed on.
  std::deque<TreeEntry>* store = nullptr;
};

// The entries a scan has found so far, handed on or not.
std::size_t Stored(const Scan* s) { return s->handed + s->store->size(); }

void WalkFaulted(TreeWalk* walk);

// fstatat into what an entry keeps of it; false (errno set) when it fails.
bool StatAt(int dirFd, const std::string& name, int flags, TreeStat* out) {
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, flags) != 0) return false;
  out->st_dev = st.st_dev;
  out->st_ino = st.st_ino;
  out->st_size = st.st_size;
  out->st_blocks = st.st_blocks;
  out->st_mtim = st.st_mtim;
  out->st_nlink = st.st_nlink;
  out->st_mode = st.st_mode;
  out->st_uid = st.st_uid;
  return true;
}

void Fault(Scan* s, const std::string& what) {
  s->out->faults.push_back(what);
  if (s->walk) WalkFaulted(s->walk);
}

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

// A path longer than an archive holds (a directory's is stored with a
// slash behind it), named with what to do; nothing below it is walked.
bool TooLong(Scan* s, const TreeEntry& e, const std::string& host) {
  const std::size_t stored = e.path.size() + (S_ISDIR(e.st.st_mode) ? 1 : 0);
  if (stored <= kArchivePathMax) return false;
  Fault(s, host + ": its path in the tree takes " + std::to_string(stored) + " bytes in an archive, which " +
               "holds paths of at most " + std::to_string(kArchivePathMax) +
               " bytes: move it higher in the tree, or " + kLeaveOut);
  return true;
}

void Keep(Scan* s, const TreeEntry& e) {
  const std::string& real = s->frames.back().real;
  if (!real.empty()) s->out->outside.emplace_back(e.path, real + "/" + e.path.substr(e.path.rfind('/') + 1));
  s->store->push_back(e);
}

// Takes the names of the directory open as fd into a new frame on the
// stack; false (fd closed) after the fault.
bool Enter(Scan* s, int fd, Frame frame) {
  // The names are read through a second descriptor whose stream (and its
  // buffer) is let go at once: a level holds one descriptor, no more.
  int listFd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  DIR* d = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!d) {
    HostFault(s, frame.host, kMakeReadable);
    if (listFd >= 0) close(listFd);
    if (fd >= 0) close(fd);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) == 0) {
    frame.dev = st.st_dev;
    frame.ino = st.st_ino;
  }
  errno = 0;
  while (struct dirent* de = readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    frame.names.emplace_back(de->d_name);
  }
  const int readFault = errno;
  closedir(d);
  if (readFault != 0) {
    errno = readFault;
    HostFault(s, frame.host, kMakeReadable);
    close(fd);
    return false;
  }
  frame.fd = fd;
  // A fixed order makes the same tree give the same archive.
  std::sort(frame.names.begin(), frame.names.end());
  frame.outerBase = s->base;
  s->frames.push_back(std::move(frame));
  return true;
}

// Walks a directory entry next: opened through its own directory (dirFd,
// name), without following a link unless it took a link's place.
void Descend(Scan* s, const TreeEntry& e, int dirFd, const std::string& name, const std::string& host,
             bool throughLink, const std::string& real) {
  int fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (throughLink ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    HostFault(s, host, kMakeReadable);
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != e.st.st_dev || st.st_ino != e.st.st_ino) {
    close(fd);
    Fault(s, host + ": changed while it was walked");
    return;
  }
  Frame frame;
  frame.relative = e.path;
  frame.host = host;
  frame.real = real;
  // Inside a directory taken from elsewhere, links are judged from it.
  if (Enter(s, fd, std::move(frame)) && throughLink) s->base = e.path;
}

// True when what a file from outside holds is as long as its size says;
// a kernel's file says 0 or 4096 whatever it holds.
bool HoldsItsSize(int dirFd, const std::string& name, const TreeStat& st) {
  if (st.st_size > kReadOutsideUpTo) return true;
  int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[65536];
  off_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += n;
    if (total > st.st_size) break;
  }
  close(fd);
  return total == st.st_size;
}

// A link the unpacking would refuse, replaced by what it points to: a
// file, or a directory walked as the tree is (its own links stay links
// where they stay inside it, and are replaced in turn where they leave it).
void ScanInPlaceOfLink(Scan* s, TreeEntry e, int dirFd, const std::string& name, const std::string& host) {
  const std::string link = host + ": symbolic link to " + Shown(e.link);
  if (!StatAt(dirFd, name, 0, &e.st)) {
    Fault(s, link + ": " + std::strerror(errno) + "; there is nothing to store in its place");
    return;
  }
  bool holds =
      std::find(s->above.begin(), s->above.end(), std::make_pair(e.st.st_dev, e.st.st_ino)) != s->above.end();
  for (const Frame& f : s->frames) holds = holds || (f.dev == e.st.st_dev && f.ino == e.st.st_ino);
  if (holds) {
    Fault(s, link + " leads to a directory that holds it; it cannot be stored in its place");
    return;
  }
  if (!S_ISREG(e.st.st_mode) && !S_ISDIR(e.st.st_mode)) {
    Fault(s, link + ": not a regular file or directory; " + kLeaveOut);
    return;
  }
  if (TooLong(s, e, host)) return;
  if (S_ISREG(e.st.st_mode) && faccessat(dirFd, name.c_str(), R_OK, AT_EACCESS) != 0) {
    HostFault(s, host, kMakeReadable);
    return;
  }
  char* resolved = realpath(host.c_str(), nullptr);
  std::string real = resolved ? resolved : host;
  std::free(resolved);
  if (S_ISREG(e.st.st_mode) && !HoldsItsSize(dirFd, name, e.st)) {
    Fault(s, link + ": " + real + " holds other than the " + std::to_string(e.st.st_size) +
                 " bytes its size says (a file the kernel makes, as in /proc or /sys); it cannot be stored "
                 "in its place: " +
                 kLeaveOut);
    return;
  }
  e.link.clear();
  e.source = host;
  if (S_ISREG(e.st.st_mode)) s->out->bytes += uint64_t(e.st.st_size);
  s->store->push_back(e);
  s->out->outside.emplace_back(e.path, real);
  if (S_ISDIR(e.st.st_mode)) Descend(s, e, dirFd, name, host, true, real);
}

// The relative link that leads where an absolute one leads in a system
// tree: from the link's own directory, climbing only as far as needed.
// The target is judged first, from the top, by the rule of every link.
SfxLinkWay InTreeTarget(const std::string& path, const std::string& target, std::string* relative) {
  const std::vector<std::string> dir = Components(DirOf(path));
  std::string fromTop;
  for (std::size_t i = 0; i < dir.size(); ++i) fromTop += "../";
  std::size_t name = target.find_first_not_of('/');
  if (name != std::string::npos) fromTop += target.substr(name);
  SfxLinkWay way = SfxLinkJudge(path, fromTop);
  if (way != kSfxLinkInside) return way;
  std::vector<std::string> to = dir;
  for (const std::string& c : Components(fromTop)) {
    if (c == "..")
      to.pop_back();
    else
      to.push_back(c);
  }
  std::size_t common = 0;
  while (common < dir.size() && common < to.size() && dir[common] == to[common]) ++common;
  relative->clear();
  for (std::size_t i = common; i < dir.size(); ++i) *relative += relative->empty() ? ".." : "/..";
  std::string down = Joined(to, common);
  if (!down.empty()) *relative += (relative->empty() ? "" : "/") + down;
  if (relative->empty()) *relative = ".";
  return kSfxLinkInside;
}

// An absolute link taken inside the tree (--links-in-tree).
void TakeInTree(Scan* s, TreeEntry e, const std::string& host) {
  std::string relative;
  SfxLinkWay way = InTreeTarget(e.path, e.link, &relative);
  if (way != kSfxLinkInside) {
    Fault(s, host + ": " + StdString(SfxLinkWayText(way, "the tree")) + " (" + Shown(e.link) +
                 ", taken inside the tree with --links-in-tree); write it without '..', or " + kLeaveOut);
    return;
  }
  if (relative.size() > kArchivePathMax) {
    Fault(s, host + ": symbolic link to " + Shown(e.link) + ": as a relative link it is longer than the " +
                 std::to_string(kArchivePathMax) + " bytes an archive holds; " + kLeaveOut);
    return;
  }
  s->inTree.push_back({Stored(s), host, e.link});
  e.link = relative;
  Keep(s, e);
}

// True when this process may read the file. A file of its own whose owner
// may read it needs no question (the owner's bits decide for the owner,
// an access list or not): in a tree of the packer's own user that is every
// file, and the question costs as much as the file's stat. Where the file
// system refuses all the same, the open names it as it is packed.
bool Readable(Scan* s, const TreeStat& st, int dirFd, const std::string& name) {
  if (st.st_uid == s->euid && (st.st_mode & S_IRUSR) != 0) return true;
  return faccessat(dirFd, name.c_str(), R_OK, AT_EACCESS) == 0;
}

// The words of a link that is refused, with what to do for its kind.
std::string LinkRefusal(SfxLinkWay way, const std::string& host, const std::string& target) {
  const char* mend = "store it with --dereference-outside or move the target inside";
  if (way == kSfxLinkAbsolute)
    mend =
        "make it relative, take it inside the tree with --links-in-tree, or store the file it points to "
        "with --dereference-outside";
  else if (way == kSfxLinkClimbsLater)
    mend = "write it with every '..' first, or store the file it points to with --dereference-outside";
  return host + ": " + StdString(SfxLinkWayText(way, "the tree")) + " (" + Shown(target) + "); " + mend;
}

void ScanEntry(Scan* s, TreeEntry e, int dirFd, const std::string& name, const std::string& host) {
  if (S_ISLNK(e.st.st_mode)) {
    char target[4096];
    ssize_t n = readlinkat(dirFd, name.c_str(), target, sizeof target - 1);
    if (n < 0) {
      HostFault(s, host, kLeaveOut);
      return;
    }
    e.link.assign(target, std::size_t(n));
    if (s->links.inTree && !e.link.empty() && e.link[0] == '/') return TakeInTree(s, e, host);
    SfxLinkWay way = SfxLinkJudge(s->base.empty() ? e.path : e.path.substr(s->base.size() + 1), e.link);
    if (way != kSfxLinkInside && s->links.dereferenceOutside)
      return ScanInPlaceOfLink(s, e, dirFd, name, host);
    if (way != kSfxLinkInside) {
      Fault(s, LinkRefusal(way, host, e.link));
      return;
    }
  } else if (S_ISREG(e.st.st_mode)) {
    // Read as the packer will read it, by this process's rights.
    if (!Readable(s, e.st, dirFd, name)) {
      HostFault(s, host, kMakeReadable);
      return;
    }
    s->out->bytes += uint64_t(e.st.st_size);
  } else if (!S_ISDIR(e.st.st_mode)) {
    Fault(s, host + ": not a regular file, directory or symbolic link; remove it or " + kLeaveOut);
    return;
  }
  const std::string real = s->frames.back().real;
  Keep(s, e);
  if (S_ISDIR(e.st.st_mode) && s->apart && s->frames.size() == 1 && real.empty() && s->base.empty()) {
    const TreeScan& o = *s->out;
    s->apart->push_back(
        {e, name, host, Stored(s), o.faults.size(), o.twins.size(), o.outside.size(), s->inTree.size()});
    return;
  }
  if (S_ISDIR(e.st.st_mode)) Descend(s, e, dirFd, name, host, false, real.empty() ? "" : real + "/" + name);
}

// The next name of the innermost directory.
// name by value: a frame pushed below may move the one it was taken from.
void ScanName(Scan* s, const std::string name) {
  Frame& f = s->frames.back();
  const std::string rel = f.relative.empty() ? name : f.relative + "/" + name;
  if (Excluded(s, rel)) return;
  if (HasControl(name)) {
    Fault(s,
          s->root + ": the name '" + Shown(rel) + "' holds a control character; rename it or " + kLeaveOut);
    return;
  }
  // Unpacked on a drive that ignores letter case, one would replace the
  // other; side by side they unpack where the package goes.
  auto [at, fresh] = f.byFolded.emplace(Folded(name), rel);
  if (!fresh) s->out->twins.emplace_back(at->second, rel);
  const std::string host = f.host + "/" + name;
  TreeEntry e;
  e.path = rel;
  if (!f.real.empty()) e.source = host;
  const int dirFd = f.fd;
  if (!StatAt(dirFd, name, AT_SYMLINK_NOFOLLOW, &e.st)) {
    HostFault(s, host, kLeaveOut);
    return;
  }
  if (TooLong(s, e, host)) return;
  ScanEntry(s, e, dirFd, name, host);
}

// Where a stored link leads among the entries, following the links on
// the way as the unpacked tree will.
struct Resolution {
  enum Kind { kFound, kNothing, kLoop, kTooMany } kind = kFound;
  std::string where;               // kNothing: the path nothing stands at
  std::size_t through = SIZE_MAX;  // kNothing: the last link followed on the way
  std::vector<std::size_t> loop;   // kLoop: its links, in order
};

Resolution Resolve(const std::vector<const TreeEntry*>& entries,
                   const std::unordered_map<std::string, std::size_t>& at, std::size_t link) {
  Resolution r;
  std::vector<std::string> dir = Components(DirOf(entries[link]->path));
  std::vector<std::string> first = Components(entries[link]->link);
  std::deque<std::string> rest(first.begin(), first.end());
  std::vector<std::size_t> followed{link};
  auto nothing = [&] {
    r.kind = Resolution::kNothing;
    dir.insert(dir.end(), rest.begin(), rest.end());
    r.where = Joined(dir);
    if (followed.size() > 1) r.through = followed.back();
    return r;
  };
  while (!rest.empty()) {
    const std::string c = rest.front();
    rest.pop_front();
    if (c == "..") {
      if (dir.empty()) return nothing();
      dir.pop_back();
      continue;
    }
    dir.push_back(c);
    auto found = at.find(Joined(dir));
    if (found == at.end()) return nothing();
    const TreeEntry& e = *entries[found->second];
    if (S_ISLNK(e.st.st_mode)) {
      auto seen = std::find(followed.begin(), followed.end(), found->second);
      if (seen != followed.end()) {
        r.kind = Resolution::kLoop;
        r.loop.assign(seen, followed.end());
        return r;
      }
      if (int(followed.size()) > kLinkHops) {
        r.kind = Resolution::kTooMany;
        return r;
      }
      followed.push_back(found->second);
      dir.pop_back();
      if (!e.link.empty() && e.link[0] == '/') dir.clear();
      std::vector<std::string> more = Components(e.link);
      rest.insert(rest.begin(), more.begin(), more.end());
    } else if (!S_ISDIR(e.st.st_mode) && !rest.empty()) {
      return nothing();
    }
  }
  return r;
}

// Why the link `link` taken inside does not resolve, and what to do; the
// links taken inside are shown as they were written.
std::string Unresolved(const Scan& s, const std::vector<const TreeEntry*>& entries,
                       const std::unordered_map<std::string, std::size_t>& at,
                       const std::unordered_map<std::size_t, std::string>& written, std::size_t link,
                       const Resolution& r) {
  const std::string inside = "taken inside the tree with --links-in-tree";
  auto shown = [&](std::size_t i) { return s.root + "/" + Shown(entries[i]->path); };
  auto target = [&](std::size_t i) {
    auto w = written.find(i);
    return Shown(w == written.end() ? entries[i]->link : w->second);
  };
  if (r.kind == Resolution::kLoop) {
    std::string chain;
    for (std::size_t i : r.loop) chain += shown(i) + " -> " + target(i) + ", ";
    return std::string(r.loop.front() == link ? ": it is one of a loop" : ": it leads into a loop") +
           " of symbolic links (" + chain + inside +
           "); make one of them lead to a file or directory of the tree, or " + kLeaveOut;
  }
  if (r.kind == Resolution::kTooMany)
    return ": more than " + std::to_string(kLinkHops) + " symbolic links on its way (" + inside +
           "); make it lead to its target directly, or " + kLeaveOut;
  const std::string add = std::string("; add the target to the tree, or ") + kLeaveOut;
  // Through a link that leads nowhere itself, that link is the fault.
  if (r.through != SIZE_MAX && Resolve(entries, at, r.through).kind != Resolution::kFound)
    return ": it leads to the symbolic link " + shown(r.through) + ", which leads nowhere inside the tree (" +
           target(r.through) + ", " + inside + ")" + add;
  std::string via = r.through == SIZE_MAX ? "" : ", reached through " + shown(r.through);
  return ": the tree holds nothing there (" + s.root + "/" + Shown(r.where) + via + "), " + inside + add;
}

// The absolute links taken inside: each must find its target in the tree
// as packed (what --exclude left out is not there).
void CheckInTree(Scan* s, const std::vector<const TreeEntry*>& entries) {
  if (s->inTree.empty()) return;
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < entries.size(); ++i) at.emplace(entries[i]->path, i);
  std::unordered_map<std::size_t, std::string> written;
  for (const Scan::InTree& t : s->inTree) written.emplace(t.entry, t.written);
  for (const Scan::InTree& t : s->inTree) {
    Resolution r = Resolve(entries, at, t.entry);
    if (r.kind != Resolution::kFound)
      Fault(s, t.host + ": symbolic link to " + Shown(t.written) +
                   Unresolved(*s, entries, at, written, t.entry, r));
  }
}

// A deep tree holds one directory open a level: the soft limit of open
// files is raised to the hard one.
void AllowOpenFiles() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A part's entries are handed on a batch at a time: each costs the lock
// the writing takes them under.
constexpr std::size_t kHandOnEvery = 256;

void HandOnFound(Scan* s, bool done);

// Takes the names of the stack's directories until it is empty; keepTop:
// the outermost stays open once its names are taken.
void Walk(Scan* s, bool keepTop) {
  while (!s->frames.empty()) {
    Frame& f = s->frames.back();
    if (f.next < f.names.size()) {
      ScanName(s, f.names[f.next++]);
      // The top's own entries go as they are found while no directory of
      // it is set apart: a tree of only files is not held whole.
      if (s->walk && s->store->size() >= kHandOnEvery && (s->part != SIZE_MAX || s->apart->empty()))
        HandOnFound(s, false);
      continue;
    }
    if (keepTop && s->frames.size() == 1) return;
    close(f.fd);
    s->base = f.outerBase;
    s->frames.pop_back();
  }
}

// What one directory of the top found, walked on its own.
struct Part {
  TreeScan out;
  std::vector<Scan::InTree> inTree;
  std::unique_ptr<std::deque<TreeEntry>> store = std::make_unique<std::deque<TreeEntry>>();
  std::size_t count = 0;  // the entries it found
};

void WalkPart(const Scan& top, const Frame& topFrame, const Scan::Apart& job, std::size_t k, Part* part) {
  part->out.excludeUsed.assign(top.excludes->size(), false);
  Scan s{top.root, top.excludes, &part->out, top.links, {}, {}, {},
         top.euid, {},           nullptr,    top.walk,  k,  0,  part->store.get()};
  s.above.emplace_back(topFrame.dev, topFrame.ino);
  Descend(&s, job.entry, topFrame.fd, job.name, job.host, false, "");
  Walk(&s, false);
  part->inTree = std::move(s.inTree);
  if (s.walk) HandOnFound(&s, true);
  part->count = Stored(&s);
}

template <class T, class From>
void MoveRange(T* to, From* from, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) to->push_back(std::move((*from)[i]));
}

// The directories of the top walked apart, a few at a time, in the tree's
// order (so that the part whose entries are handed on next is walked
// first).
void WalkParts(Scan* s, const std::vector<Scan::Apart>& apart, std::vector<Part>* parts) {
  if (apart.empty()) return;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k; (k = next++) < apart.size();)
      WalkPart(*s, s->frames.front(), apart[k], k, &(*parts)[k]);
  };
  const std::size_t threads =
      std::min<std::size_t>(apart.size(), std::size_t(std::clamp(PackCpuCount(), 1, 8)));
  std::vector<std::thread> walkers;
  for (std::size_t t = 1; t < threads; ++t) walkers.emplace_back(work);
  work();
  for (std::thread& t : walkers) t.join();
}

// The findings of the parts put in place behind each one's own entry: the
// same findings in the same order as one walk would make. The entries stay
// where they are held; their order is the one they were handed on in.
void JoinParts(Scan* s, const std::vector<Scan::Apart>& apart, std::vector<Part>* parts) {
  if (apart.empty()) return;
  TreeScan topOut = std::move(*s->out);
  std::vector<Scan::InTree> topIn = std::move(s->inTree);
  TreeScan& out = *s->out;
  out = TreeScan();
  out.bytes = topOut.bytes;
  out.excludeUsed = topOut.excludeUsed;
  s->inTree.clear();
  std::size_t placed = 0;  // the entries in place so far
  Scan::Apart done{};      // how far the top's findings are taken
  // The top's own findings up to a mark, then a part's.
  auto upTo = [&](const Scan::Apart& mark) {
    for (std::size_t i = done.inTree; i < mark.inTree; ++i) {
      topIn[i].entry = topIn[i].entry - done.entries + placed;
      s->inTree.push_back(std::move(topIn[i]));
    }
    placed += mark.entries - done.entries;
    MoveRange(&out.faults, &topOut.faults, done.faults, mark.faults);
    MoveRange(&out.twins, &topOut.twins, done.twins, mark.twins);
    MoveRange(&out.outside, &topOut.outside, done.outside, mark.outside);
    done.entries = mark.entries;
    done.faults = mark.faults;
    done.twins = mark.twins;
    done.outside = mark.outside;
    done.inTree = mark.inTree;
  };
  for (std::size_t k = 0; k < apart.size(); ++k) {
    upTo(apart[k]);
    Part& p = (*parts)[k];
    for (Scan::InTree& t : p.inTree) {
      t.entry += placed;
      s->inTree.push_back(std::move(t));
    }
    placed += p.count;
    MoveRange(&out.faults, &p.out.faults, 0, p.out.faults.size());
    MoveRange(&out.twins, &p.out.twins, 0, p.out.twins.size());
    MoveRange(&out.outside, &p.out.outside, 0, p.out.outside.size());
    out.bytes += p.out.bytes;
    for (std::size_t i = 0; i < out.excludeUsed.size(); ++i)
      out.excludeUsed[i] = out.excludeUsed[i] || p.out.excludeUsed[i];
    p.out = TreeScan();
  }
  Scan::Apart end{};
  end.entries = Stored(s);
  end.faults = topOut.faults.size();
  end.twins = topOut.twins.size();
  end.outside = topOut.outside.size();
  end.inTree = topIn.size();
  upTo(end);
}

}  // namespace

// A walk handing on entries that are let go once written waits while this
// many wait to be written (more than the stream the writing waits for
// before it starts: the largest window, in entries of one record), until
// half of them are; and the parts walked ahead of their turn while this
// many wait behind the part handed on.
constexpr std::size_t kWalkAhead = 65536;
constexpr std::size_t kPartAhead = 8192;

// A walk on its way. Under the lock: what has been handed on, and the
// parts' entries found but not yet handed on.
struct TreeWalk {
  std::string root;
  std::vector<std::string> excludes;
  TreeLinks links;
  bool letGo = false;  // entries are let go once written
  TreeScan scan;       // the top's own findings, then (once joined) all of them
  std::unique_ptr<std::deque<TreeEntry>> topStore = std::make_unique<std::deque<TreeEntry>>();
  std::vector<Scan::Apart> apart;
  std::vector<Part> parts;
  std::thread thread;

  std::mutex lock;
  std::condition_variable changed;
  std::condition_variable room;  // for the walkers waiting to hand on more
  // Handed on, in the tree's order, from the entry `let` on: those before
  // it are written and let go.
  std::unique_ptr<std::deque<TreeEntry>> order = std::make_unique<std::deque<TreeEntry>>();
  std::size_t let = 0;
  bool full = false;    // the part handed on waits for half of them to be written
  bool unheld = false;  // nothing more is written: entries are let go as they come
  ModeChanges modes;
  // Per part: found, not yet handed on; and whether its walk is done.
  std::vector<std::deque<TreeEntry>> found;
  std::size_t ahead = 0;  // what they hold together
  std::vector<bool> partDone;
  std::size_t head = 0;       // the part handed on next
  std::size_t topHanded = 0;  // the top's own entries handed on
  bool topDone = false;       // the top's own names are all taken
  bool allHanded = false;     // every entry is handed on
  bool faulted = false;
  bool finished = false;  // joined and checked: scan holds all but the entries
  uint64_t streamBytes = 0;
};

namespace {

void WalkFaulted(TreeWalk* w) {
  std::lock_guard<std::mutex> hold(w->lock);
  w->faulted = true;
  w->changed.notify_all();
}

// The entries handed on so far.
std::size_t Handed(const TreeWalk* w) { return w->let + w->order->size(); }

// One entry handed on, in the tree's order. The lock is held.
void HandOnEntry(TreeWalk* w, TreeEntry&& e) {
  PackNoteMode(&w->modes, e);
  if (w->unheld) {
    ++w->let;
    return;
  }
  w->order->push_back(std::move(e));
}

// Hands on what may go now, in the tree's order: the top's own entries up
// to each part's place, then the part's as far as they are found. The
// lock is held.
void HandOn(TreeWalk* w) {
  std::deque<TreeEntry>& top = *w->topStore;
  auto topUpTo = [w, &top](std::size_t end) {
    for (; w->topHanded < end; ++w->topHanded) {
      HandOnEntry(w, std::move(top.front()));
      top.pop_front();
    }
  };
  const std::size_t head = w->head;
  for (; w->head < w->apart.size(); ++w->head) {
    topUpTo(w->apart[w->head].entries);
    std::deque<TreeEntry>& found = w->found[w->head];
    w->ahead -= found.size();
    for (TreeEntry& e : found) HandOnEntry(w, std::move(e));
    std::deque<TreeEntry>().swap(found);
    if (!w->partDone[w->head]) break;
  }
  if (w->head == w->apart.size()) {
    topUpTo(w->topHanded + top.size());
    w->allHanded = true;
  }
  w->changed.notify_all();
  if (w->head != head) w->room.notify_all();
}

// True when a walk that lets its entries go may not hand on more yet.
bool Bounded(const TreeWalk* w) { return w->letGo && !w->unheld; }

// A part's entries found since it last handed some on (or the top's own,
// while no directory of it is set apart); where they are let go once
// written, it waits while many wait to be written (its own, once it is the
// part handed on, or behind the part before it).
void HandOnFound(Scan* s, bool done) {
  TreeWalk* w = s->walk;
  std::unique_lock<std::mutex> hold(w->lock);
  const bool top = s->part == SIZE_MAX;
  for (TreeEntry& e : *s->store) {
    w->streamBytes += PackStreamBytes(e);
    if (top)
      HandOnEntry(w, std::move(e));
    else
      w->found[s->part].push_back(std::move(e));
  }
  const std::size_t found = s->store->size();
  s->handed += found;
  std::deque<TreeEntry>().swap(*s->store);
  if (top) {
    w->topHanded += found;
    w->changed.notify_all();
  } else {
    w->ahead += found;
    if (done) w->partDone[s->part] = true;
    HandOn(w);
  }
  const std::size_t part = s->part;
  w->room.wait(hold, [w, part, top] {
    if (!Bounded(w) || w->faulted || (!top && w->head > part)) return true;
    if (!top && w->head != part) return w->ahead < kPartAhead;
    w->full = w->order->size() >= kWalkAhead;
    return !w->full;
  });
}

// The whole walk, on a thread of its own: the top's names, the parts side
// by side, then their findings joined and the links taken inside checked.
void RunWalk(TreeWalk* w) {
  TreeScan* scan = &w->scan;
  scan->excludeUsed.assign(w->excludes.size(), false);
  Scan s{w->root,   &w->excludes, scan,      w->links, {},       {}, {},
         geteuid(), {},           &w->apart, w,        SIZE_MAX, 0,  w->topStore.get()};
  struct stat st;
  bool walked = false;
  if (stat(w->root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Fault(&s, w->root + ": not a directory");
  } else {
    AllowOpenFiles();
    Frame top;
    top.host = w->root;
    walked = Enter(&s, open(w->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), std::move(top));
  }
  if (walked) Walk(&s, true);
  {
    std::lock_guard<std::mutex> hold(w->lock);
    w->parts.resize(w->apart.size());
    w->found.resize(w->apart.size());
    w->partDone.assign(w->apart.size(), false);
    for (const TreeEntry& e : *w->topStore) w->streamBytes += PackStreamBytes(e);
    w->topDone = true;
    HandOn(w);
  }
  if (walked) WalkParts(&s, w->apart, &w->parts);
  if (walked) {
    // The top's entries are handed on: all of them, parts joined.
    s.handed = w->topHanded;
    JoinParts(&s, w->apart, &w->parts);
    close(s.frames.back().fd);
    s.frames.pop_back();
  }
  // Every entry is handed on: the order no longer changes. The links taken
  // inside keep every entry (none is let go).
  if (!s.inTree.empty()) {
    std::vector<const TreeEntry*> entries;
    for (const TreeEntry& e : *w->order) entries.push_back(&e);
    CheckInTree(&s, entries);
  }
  std::lock_guard<std::mutex> hold(w->lock);
  w->finished = true;
  w->changed.notify_all();
}

// Waits for the end of the walk; nothing more is written, so that what is
// handed on from now on is let go at once.
void Finish(TreeWalk* w) {
  std::unique_lock<std::mutex> hold(w->lock);
  if (w->letGo && !w->unheld) {
    w->unheld = true;
    w->room.notify_all();
  }
  w->changed.wait(hold, [w] { return w->finished; });
}

}  // namespace

TreeWalk* PackWalkBegin(const std::string& root, const std::vector<std::string>& excludes,
                        const TreeLinks& links, bool letGo) {
  TreeWalk* w = new TreeWalk;
  w->root = root;
  w->excludes = excludes;
  w->links = links;
  w->letGo = letGo && !links.inTree;
  w->thread = std::thread(RunWalk, w);
  return w;
}

bool PackWalkTake(TreeWalk* w, std::size_t from, std::vector<const TreeEntry*>* to, bool wait) {
  std::unique_lock<std::mutex> hold(w->lock);
  if (wait) w->changed.wait(hold, [w, from] { return Handed(w) > from || w->allHanded || w->faulted; });
  if (w->faulted) return false;
  if (from >= Handed(w)) return !w->allHanded;
  for (std::size_t i = from - std::min(from, w->let); i < w->order->size(); ++i)
    to->push_back(&(*w->order)[i]);
  return true;
}

void PackWalkWritten(TreeWalk* w, std::size_t count) {
  std::lock_guard<std::mutex> hold(w->lock);
  if (!w->letGo || count <= w->let) return;
  for (; w->let < count && !w->order->empty(); ++w->let) w->order->pop_front();
  if (w->full && w->order->size() <= kWalkAhead / 2) {
    w->full = false;
    w->room.notify_all();
  }
}

uint64_t PackStreamBytes(const TreeEntry& e) {
  uint64_t data = S_ISREG(e.st.st_mode) ? uint64_t(e.st.st_size) : 0;
  return 512 + (data + 511) / 512 * 512;
}

uint64_t PackWalkStreamBytes(TreeWalk* w, uint64_t enough) {
  std::unique_lock<std::mutex> hold(w->lock);
  w->changed.wait(hold, [w, enough] { return w->streamBytes > enough || w->allHanded || w->faulted; });
  return w->streamBytes;
}

bool PackWalkSound(TreeWalk* w) {
  Finish(w);
  return w->scan.faults.empty();
}

bool PackWalkEnd(TreeWalk* w, TreeScan* scan) {
  Finish(w);
  w->thread.join();
  *scan = std::move(w->scan);
  scan->modes = std::move(w->modes);
  for (const TreeEntry& e : *w->order) scan->entries.push_back(&e);
  scan->held.push_back(std::move(w->order));
  delete w;
  return scan->faults.empty();
}

bool PackScanTree(const std::string& root, const std::vector<std::string>& excludes, TreeScan* scan,
                  const TreeLinks& links) {
  return PackWalkEnd(PackWalkBegin(root, excludes, links), scan);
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
  if (scan.faults.empty() && !scan.outside.empty()) {
    // What ships from this machine in place of the tree's own.
    for (const auto& [path, host] : scan.outside)
      PackWarn("%s%s: %s: stored from outside the tree: %s", prefix.c_str(), root.c_str(),
               Shown(path).c_str(), Shown(host).c_str());
    PackWarn(
        "%s%s: %zu %s read from outside the tree (--dereference-outside): this machine's, not the "
        "tree's",
        prefix.c_str(), root.c_str(), scan.outside.size(),
        scan.outside.size() == 1 ? "file or directory" : "files and directories");
  }
  for (const std::string& fault : scan.faults) PackComplain("%s%s", prefix.c_str(), fault.c_str());
  return scan.faults.empty();
}
