// Whether another local user may change a path, and the walk that opens it
// one component at a time under that rule. C library only: the
// disk-archive program links it.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos_base.h"
#include "platform/test_hooks.h"

namespace {

constexpr int kMaxLinks = 40;
// Larger account files than this are not read: the group counts as shared.
constexpr size_t kMaxAccountsFile = 64u << 20;

// The uid that sudo started root for, from SUDO_UID; false when there is
// none (not root, unset, or not a number).
bool SudoUid(uid_t* uid) {
  if (geteuid() != 0) return false;
  const char* text = getenv("SUDO_UID");
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v != static_cast<uid_t>(v) ||
      static_cast<uid_t>(v) == static_cast<uid_t>(-1))
    return false;
  *uid = static_cast<uid_t>(v);
  return true;
}

bool Yours(uid_t owner) {
  uid_t sudo = 0;
  return owner == geteuid() || owner == 0 || (SudoUid(&sudo) && owner == sudo);
}

const char* AccountsFile(const char* (*hook)(), const char* standard) {
  const char* file = hook != nullptr ? hook() : nullptr;
  return file != nullptr && *file != '\0' ? file : standard;
}

// The whole of a small file; false when it cannot be read.
bool ReadSmallFile(const char* path, Text* text) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text->size() < kMaxAccountsFile) text->append(buf, size_t(n));
  close(fd);
  return n == 0;
}

// The colon-separated fields of one line of an account file, at most max.
size_t Fields(const Text& line, Text* fields, size_t max) {
  size_t count = 0;
  for (size_t from = 0; count < max;) {
    size_t colon = line.find(':', from);
    fields[count++] = line.substr(from, colon == Text::npos ? Text::npos : colon - from);
    if (colon == Text::npos) break;
    from = colon + 1;
  }
  return count;
}

// A decimal id field; false when it is none.
bool IdField(const Text& field, unsigned long* id) {
  if (field.empty() || field[0] < '0' || field[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  *id = strtoul(field.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

// Calls each(fields, count) for each line of an account file, until it
// gives false. False when the file cannot be read, or a line refers to
// another source of accounts (what it holds is not known here).
template <class Each>
bool EachLine(const char* path, size_t max, Each each) {
  Text text;
  if (!ReadSmallFile(path, &text)) return false;
  Text fields[7];
  for (size_t from = 0; from < text.size();) {
    size_t nl = text.find('\n', from);
    Text line = text.substr(from, nl == Text::npos ? Text::npos : nl - from);
    from = nl == Text::npos ? text.size() : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '+' || line[0] == '-') return false;
    if (!each(fields, Fields(line, fields, max))) break;
  }
  return true;
}

// True when the group gid has exactly one member, the account owner: the
// primary group of owner's account and of no other, or the group whose
// entry names owner's account alone (or both).
bool GroupOfOwnerAlone(gid_t gid, uid_t owner) {
  const char* passwd = AccountsFile(gTestHooks.passwdFile, "/etc/passwd");
  const char* group = AccountsFile(gTestHooks.groupFile, "/etc/group");
  Text ownerName;
  bool named = false, shared = false;
  int members = 0;
  bool read = EachLine(passwd, 4, [&](const Text* f, size_t n) {
    unsigned long uid = 0, primary = 0;
    if (n < 4 || !IdField(f[2], &uid) || !IdField(f[3], &primary)) return true;
    if (uid == owner && !named) {
      ownerName = f[0];
      named = true;
    }
    if (primary == gid) {
      ++members;
      shared = shared || uid != owner;
    }
    return true;
  });
  if (!read || !named || shared) return false;
  bool found = false;
  read = EachLine(group, 4, [&](const Text* f, size_t n) {
    unsigned long id = 0;
    if (n < 3 || !IdField(f[2], &id) || id != gid) return true;
    found = true;
    Text list = n > 3 ? f[3] : Text();
    for (size_t from = 0; from < list.size();) {
      size_t comma = list.find(',', from);
      Text name = list.substr(from, comma == Text::npos ? Text::npos : comma - from);
      from = comma == Text::npos ? list.size() : comma + 1;
      if (name.empty()) continue;
      ++members;
      shared = shared || !(name == ownerName);
    }
    return false;
  });
  return read && found && !shared && members > 0;
}

// The components of path, last first (so that the next is at the back),
// without empty ones and ".".
void PushParts(const char* path, List<Text>* parts) {
  List<Text> got;
  for (const char* at = path; *at != '\0';) {
    const char* end = strchr(at, '/');
    size_t n = end != nullptr ? size_t(end - at) : strlen(at);
    if (n > 0 && !(n == 1 && at[0] == '.')) got.push_back(Text(at, n));
    at += n;
    if (*at == '/') ++at;
  }
  for (size_t i = got.size(); i-- > 0;) parts->push_back(Move(got[i]));
}

int Fail(HostGuard* g, HostGuardEnd end, int err) {
  g->end = end;
  g->err = err;
  return -1;
}

// The root, opened and judged as the start of an absolute walk.
int OpenRoot(HostGuard* g) {
  g->where = "/";
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    int err = errno;
    if (fd >= 0) close(fd);
    return Fail(g, kGuardFault, err);
  }
  if (HostOthersCanChange(st, false)) {
    close(fd);
    return Fail(g, kGuardTheirs, 0);
  }
  return fd;
}

// One component below the held directory at: opened without following it,
// made first where it is missing and the walk makes directories. The
// component's descriptor (O_PATH), or -1 after Fail.
int OpenPart(int at, const Text& part, HostGuard* g, bool last) {
  int next = openat(at, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (next < 0 && errno == ENOENT && g->createMode != 0) {
    if (mkdirat(at, part.c_str(), static_cast<mode_t>(g->createMode)) == 0) {
      if (g->made != nullptr) g->made->push_back(g->where);
      g->endMade = last;
    } else if (errno != EEXIST) {
      return Fail(g, kGuardFault, errno);
    }
    next = openat(at, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  if (next < 0) return Fail(g, errno == ENOENT && g->createMode == 0 ? kGuardMissing : kGuardFault, errno);
  return next;
}

}  // namespace

bool HostOthersCanChange(const struct stat& st, bool last) {
  if (!Yours(st.st_uid)) return true;
  if (S_ISLNK(st.st_mode)) return false;
  mode_t write = st.st_mode & 022;
  if (write == 020 && S_ISDIR(st.st_mode) && GroupOfOwnerAlone(st.st_gid, st.st_uid)) write = 0;
  if (write == 0) return false;
  // Others may write here: only a sticky directory keeps them off what
  // lies below, and that is judged as the next component.
  return !S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) == 0 || last;
}

int HostOpenGuarded(const char* path, HostGuard* g) {
  g->end = kGuardOpened;
  g->err = 0;
  g->endMade = false;
  List<Text> parts;
  PushParts(path, &parts);
  bool absolute = path[0] == '/';
  // How the directory the walk stands in is named; rooted: it lies below
  // the root ("" being the root itself).
  Text shown = absolute ? "" : g->shown;
  bool rooted = absolute;
  g->where = shown;
  int at = absolute          ? OpenRoot(g)
           : g->startFd >= 0 ? fcntl(g->startFd, F_DUPFD_CLOEXEC, 0)
                             : open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0 && g->end == kGuardOpened) Fail(g, kGuardFault, errno);
  int end = -1, links = 0;
  while (at >= 0 && !parts.empty()) {
    Text part = Move(parts.back());
    parts.pop_back();
    bool last = parts.empty();
    g->where = shown.empty() && !rooted ? part : shown + "/" + part;
    int next = OpenPart(at, part, g, last);
    struct stat st;
    char target[PATH_MAX];
    ssize_t n = 0;
    if (next < 0) {
      // Fail said why.
    } else if (fstat(next, &st) != 0) {
      Fail(g, kGuardFault, errno);
    } else if (HostOthersCanChange(st, last)) {
      Fail(g, kGuardTheirs, 0);
    } else if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        Fail(g, kGuardFault, ELOOP);
      } else if ((n = readlinkat(next, "", target, sizeof target - 1)) <= 0) {
        Fail(g, kGuardFault, n == 0 ? ENOENT : errno);
      } else {
        // The walk goes on where the link leads: from the directory that
        // holds it, or from the root.
        target[n] = '\0';
        PushParts(target, &parts);
        if (target[0] == '/') {
          close(at);
          at = OpenRoot(g);
          shown = "";
          rooted = true;
        }
        close(next);
        continue;
      }
    } else if (!S_ISDIR(st.st_mode)) {
      if (last && g->anyEnd) {
        end = next;
        next = -1;
      } else {
        Fail(g, kGuardFault, ENOTDIR);
      }
    } else {
      close(at);
      at = next;
      next = -1;
      shown = g->where;
    }
    if (next >= 0) close(next);
    if (g->end != kGuardOpened) break;
  }
  if (g->end == kGuardOpened && end < 0 && at >= 0) {
    // The end is the directory the walk stands in.
    end = g->anyEnd ? fcntl(at, F_DUPFD_CLOEXEC, 0) : openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (end < 0) Fail(g, kGuardFault, errno);
  }
  if (at >= 0) close(at);
  if (g->end != kGuardOpened && end >= 0) {
    close(end);
    end = -1;
  }
  if (g->where.empty()) g->where = absolute ? "/" : ".";
  return end;
}
