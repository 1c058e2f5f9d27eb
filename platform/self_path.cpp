// The program's own executable, found with or without /proc.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "platform/dos_base.h"

namespace {

// The fallback search list of the C library when PATH is unset.
constexpr char kDefaultPath[] = "/bin:/usr/bin";

// The link to the running executable, where the kernel's /proc is mounted;
// anything else at that name is no witness of what this process runs. The
// name is used whole, as tools that run a program under them (valgrind)
// expect to find it.
constexpr char kProcExe[] = "/proc/self/exe";
constexpr long kProcSuperMagic = 0x9fa0;  // the kernel's own /proc
bool KernelProc() {
  struct statfs fs;
  return statfs("/proc", &fs) == 0 && fs.f_type == kProcSuperMagic;
}

Text ReadLink(const char* link) {
  Text target(256, '\0');
  for (;;) {
    ssize_t n = readlink(link, target.data(), target.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Text CurrentDirectory() {
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return "";
  Text result = cwd;
  free(cwd);
  return result;
}

bool IsProgramFile(const Text& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

// PATH against the current directory, without the "./" steps a shell or a
// search list puts in front; kept relative when the current directory is
// unknown or the whole would be too long to open.
Text Absolute(Text path, const Text& cwd) {
  while (path.starts_with("./")) {
    size_t next = 2;
    while (next < path.size() && path[next] == '/') ++next;
    path.erase(0, next);
  }
  if (path.empty() || path[0] == '/' || cwd.empty() || cwd.size() + 1 + path.size() >= PATH_MAX) return path;
  return cwd == "/" ? "/" + path : cwd + "/" + path;
}

// The path, made absolute, when it names a program file; else "".
Text Program(const Text& path, const Text& cwd) {
  Text absolute = Absolute(path, cwd);
  return IsProgramFile(absolute) ? absolute : "";
}

Text AlongPath(const Text& name, const char* path, const Text& cwd) {
  Text list = path != nullptr ? path : kDefaultPath;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(':', start);
    Text dir = list.substr(start, end == Text::npos ? Text::npos : end - start);
    // An empty entry is the current directory.
    Text found = Program(dir.empty() ? name : dir + "/" + name, cwd);
    if (!found.empty()) return found;
    if (end == Text::npos) return "";
    start = end + 1;
  }
}

}  // namespace

Text HostFindSelfPath(const HostSelfSources& sources) {
  if (!sources.procExe.empty()) return sources.procExe;
  // The kernel was given a path (relative ones to the current directory);
  // argv[0] is one only when it holds a slash.
  Text found = Program(sources.execFn, sources.cwd);
  if (found.empty() && !sources.argv0.empty()) {
    found = sources.argv0.find('/') != Text::npos ? Program(sources.argv0, sources.cwd)
                                                  : AlongPath(sources.argv0, sources.path, sources.cwd);
  }
  return found;
}

Text HostSelfPath() {
  HostSelfSources sources;
  if (KernelProc()) sources.procExe = ReadLink(kProcExe);
  if (sources.procExe.empty()) {
    if (const char* execFn = reinterpret_cast<const char*>(getauxval(AT_EXECFN))) sources.execFn = execFn;
    sources.argv0 = program_invocation_name;
    sources.cwd = CurrentDirectory();
    sources.path = getenv("PATH");
  }
  return HostFindSelfPath(sources);
}

int HostOpenExecFnAt(const char* execFn) {
  constexpr char kPrefix[] = "/dev/fd/";
  constexpr size_t kPrefixLength = sizeof kPrefix - 1;
  if (execFn == nullptr || strncmp(execFn, kPrefix, kPrefixLength) != 0) {
    errno = ENOENT;
    return -1;
  }
  const char* p = execFn + kPrefixLength;
  int dirFd = 0;
  for (; *p >= '0' && *p <= '9' && dirFd < 1000000; ++p) dirFd = dirFd * 10 + (*p - '0');
  const char* name = p + 1;
  if (p == execFn + kPrefixLength || *p != '/' || *name == '\0' || strchr(name, '/') != nullptr) {
    errno = ENOENT;
    return -1;
  }
  struct stat st;
  if (fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = ENOENT;
    return -1;
  }
  return openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

int HostOpenSelf() {
  // The link opens the file that was executed even after a rename, where
  // its name read and opened again might not.
  if (KernelProc()) {
    int fd = open(kProcExe, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  // Without /proc: started from a directory held open (as the disk
  // archives are), the kernel names the program through that directory's
  // descriptor, which this process inherited.
  int fd = HostOpenExecFnAt(reinterpret_cast<const char*>(getauxval(AT_EXECFN)));
  if (fd >= 0) return fd;
  Text self = HostSelfPath();
  if (self.empty()) {
    errno = ENOENT;
    return -1;
  }
  return open(self.c_str(), O_RDONLY | O_CLOEXEC);
}
