// Whether another local user may change a path, and the walk that opens it
// one component at a time under that rule. C library only: the
// disk-archive program links it.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos_base.h"
#include "platform/test_hooks.h"

namespace {

constexpr int kMaxLinks = 40;

// The decimal id that field i of the line at `at` (up to end) holds;
// -1 when the line has no such field or it holds no id.
long long IdField(const char* at, const char* end, int i) {
  for (; i > 0 && at < end; ++at) i -= *at == ':';
  if (i > 0 || at == end || *at == ':') return -1;
  long long v = 0;
  for (; at < end && *at != ':'; ++at) {
    if (*at < '0' || *at > '9' || v > 0xFFFFFFFFLL) return -1;
    v = v * 10 + (*at - '0');
  }
  return v;
}

bool Yours(uid_t owner) {
  if (owner == geteuid() || owner == 0) return true;
  // Under sudo: root, started for the user SUDO_UID names.
  const char* sudo = geteuid() == 0 ? getenv("SUDO_UID") : nullptr;
  return sudo != nullptr && IdField(sudo, sudo + strlen(sudo), 0) == static_cast<long long>(owner);
}

// An account file, mapped for reading while it is judged, and the line
// of it last read: [line, end).
struct Accounts {
  const char* data = nullptr;
  size_t size = 0;
  const char* line = nullptr;
  const char* end = nullptr;
};

// Maps the file the hook names, or the standard one; false when it cannot
// be read or is empty (no account to count).
bool MapAccounts(const char* (*hook)(), const char* standard, Accounts* a) {
  const char* path = hook != nullptr ? hook() : nullptr;
  int fd = open(path != nullptr && *path != '\0' ? path : standard, O_RDONLY | O_CLOEXEC);
  struct stat st;
  void* p = fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0
                ? mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                : MAP_FAILED;
  if (fd >= 0) close(fd);
  if (p == MAP_FAILED) return false;
  a->data = static_cast<const char*>(p);
  a->size = size_t(st.st_size);
  a->end = a->data - 1;
  return true;
}

// The next line, in [a->line, a->end); false at the end, or at a line
// that refers to another source of accounts ('+' or '-'), which sets
// *elsewhere. A comment is read as an empty line: neither holds an id.
bool NextLine(Accounts* a, bool* elsewhere) {
  const char* stop = a->data + a->size;
  if (a->end + 1 >= stop) return false;
  a->line = a->end + 1;
  a->end = static_cast<const char*>(memchr(a->line, '\n', size_t(stop - a->line)));
  if (a->end == nullptr) a->end = stop;
  if (*a->line == '#') a->line = a->end;
  *elsewhere = a->line < a->end && (*a->line == '+' || *a->line == '-');
  return !*elsewhere;
}

// True when the group gid has exactly one member, the account owner: the
// primary group of owner's account and of no other, or the group whose
// entry names owner's account alone (or both).
bool OwnerAloneIn(Accounts* passwd, Accounts* group, gid_t gid, uid_t owner) {
  const char* name = nullptr;
  size_t nameLength = 0;
  int members = 0;
  bool elsewhere = false;
  while (NextLine(passwd, &elsewhere)) {
    long long uid = IdField(passwd->line, passwd->end, 2);
    if (uid == owner && name == nullptr) {
      name = passwd->line;
      nameLength = size_t(static_cast<const char*>(memchr(name, ':', size_t(passwd->end - name))) - name);
    }
    if (IdField(passwd->line, passwd->end, 3) == gid) {
      if (uid != owner) return false;
      ++members;
    }
  }
  while (!elsewhere && NextLine(group, &elsewhere)) {
    if (IdField(group->line, group->end, 2) != gid) continue;
    // The names of its entry, between commas, after the third colon.
    const char* at = group->line;
    for (int colons = 0; at < group->end && colons < 3; ++at) colons += *at == ':';
    while (at < group->end) {
      const char* comma = static_cast<const char*>(memchr(at, ',', size_t(group->end - at)));
      const char* end = comma != nullptr ? comma : group->end;
      if (end > at && (size_t(end - at) != nameLength || memcmp(at, name, nameLength) != 0)) return false;
      members += end > at;
      at = end + 1;
    }
    return members > 0;
  }
  return false;
}

bool GroupOfOwnerAlone(gid_t gid, uid_t owner) {
  Accounts passwd, group;
  bool alone = MapAccounts(gTestHooks.passwdFile, "/etc/passwd", &passwd) &&
               MapAccounts(gTestHooks.groupFile, "/etc/group", &group) &&
               OwnerAloneIn(&passwd, &group, gid, owner);
  if (passwd.data != nullptr) munmap(const_cast<char*>(passwd.data), passwd.size);
  if (group.data != nullptr) munmap(const_cast<char*>(group.data), group.size);
  return alone;
}

// The next component of rest (n bytes) from *from ("." passed over):
// true with its start in *start and *from at its end; false at the end.
bool NextPart(const char* rest, size_t n, size_t* from, size_t* start) {
  for (;;) {
    while (*from < n && rest[*from] == '/') ++*from;
    if (*from >= n) return false;
    *start = *from;
    while (*from < n && rest[*from] != '/') ++*from;
    if (*from - *start != 1 || rest[*start] != '.') return true;
  }
}

int Fail(HostGuard* g, HostGuardEnd end, int err) {
  g->end = end;
  g->err = err;
  return -1;
}

// The component name (the end of `where`) below the held directory at:
// opened without following it, made first where it is missing and the
// walk makes directories. Its descriptor (O_PATH), or -1 after Fail.
int OpenPart(int at, const char* name, HostGuard* g) {
  int next = openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (next < 0 && errno == ENOENT && g->createMode != 0) {
    if (mkdirat(at, name, static_cast<mode_t>(g->createMode)) == 0) {
      ++g->made;
    } else if (errno != EEXIST) {
      return Fail(g, kGuardFault, errno);
    }
    next = openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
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
  g->made = 0;
  // What is left to walk: rest, from `from`. The directory the walk stands
  // in is named by the first `base` bytes of where; rooted: it lies below
  // the root ("" the root itself).
  char rest[PATH_MAX], where[PATH_MAX], target[PATH_MAX];
  bool rooted = path[0] == '/';
  const char* shown = rooted ? "" : g->shown;
  size_t n = strlen(path), base = strlen(shown), length = base, from = 0, start = 0;
  int at = -1, end = -1, links = 0;
  if (n + base >= sizeof rest) {
    Fail(g, kGuardFault, ENAMETOOLONG);
  } else {
    memcpy(rest, path, n);
    memcpy(where, shown, base);
    at = rooted            ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
         : g->startFd >= 0 ? fcntl(g->startFd, F_DUPFD_CLOEXEC, 0)
                           : open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0 && g->end == kGuardOpened) Fail(g, kGuardFault, errno);
  }
  while (at >= 0 && g->end == kGuardOpened && NextPart(rest, n, &from, &start)) {
    size_t peek = from, after = 0;
    bool last = !NextPart(rest, n, &peek, &after);
    size_t named = base + (rooted || base > 0);
    if (named + from - start >= sizeof where) {
      Fail(g, kGuardFault, ENAMETOOLONG);
      break;
    }
    where[base] = '/';
    length = named;
    memcpy(where + length, rest + start, from - start);
    length += from - start;
    where[length] = '\0';
    int fd = OpenPart(at, where + length - (from - start), g);
    struct stat st;
    ssize_t got = 0;
    if (fd < 0) {
      // Fail said why.
    } else if (fstat(fd, &st) != 0) {
      Fail(g, kGuardFault, errno);
    } else if (HostOthersCanChange(st, last)) {
      Fail(g, kGuardTheirs, 0);
    } else if (S_ISLNK(st.st_mode)) {
      // The walk goes on where the link leads: from the directory that
      // holds it, or from the root.
      if (++links > kMaxLinks) {
        Fail(g, kGuardFault, ELOOP);
      } else if ((got = readlinkat(fd, "", target, sizeof target)) <= 0) {
        Fail(g, kGuardFault, errno);
      } else if (size_t(got) >= sizeof target || size_t(got) + 1 + n - from > sizeof rest) {
        Fail(g, kGuardFault, ENAMETOOLONG);
      } else {
        memmove(rest + got + 1, rest + from, n - from);
        memcpy(rest, target, size_t(got));
        rest[got] = '/';
        n = size_t(got) + 1 + n - from;
        from = 0;
        length = base;
        if (target[0] == '/') {
          close(at);
          at = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
          if (at < 0) Fail(g, kGuardFault, errno);
          base = length = 0;
          rooted = true;
        }
      }
    } else if (S_ISDIR(st.st_mode)) {
      close(at);
      at = fd;
      fd = -1;
      base = length;
    } else if (last && g->anyEnd) {
      end = fd;
      fd = -1;
    } else {
      Fail(g, kGuardFault, ENOTDIR);
    }
    if (fd >= 0) close(fd);
  }
  if (g->end == kGuardOpened && end < 0 && at >= 0) {
    // The end is the directory the walk stands in.
    if (g->anyEnd) {
      end = at;
      at = -1;
    } else if ((end = openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
      Fail(g, kGuardFault, errno);
    }
  }
  if (at >= 0) close(at);
  // Named as walked; the root or the start alone as "/" or ".".
  if (length == 0) {
    where[0] = rooted ? '/' : '.';
    length = 1;
  }
  g->where.assign(where, length);
  return end;
}
