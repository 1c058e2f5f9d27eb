// The program's own executable, found with or without /proc.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dos.h"

namespace {

// The fallback search list of the C library when PATH is unset.
constexpr char kDefaultPath[] = "/bin:/usr/bin";

// The link to the running executable, where the kernel's /proc is mounted;
// anything else at that name is no witness of what this process runs. The
// name is used whole, as tools that run a program under them (valgrind)
// expect to find it.
constexpr char kProcExe[] = "/proc/self/exe";
bool KernelProc() {
  struct statfs fs;
  return statfs("/proc", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

std::string ReadLink(const char* link) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = readlink(link, target.data(), target.size());
    if (n < 0) return "";
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::string CurrentDirectory() {
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return "";
  std::string result = cwd;
  std::free(cwd);
  return result;
}

bool IsProgramFile(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

// PATH against the current directory, without the "./" steps a shell or a
// search list puts in front; kept relative when the current directory is
// unknown or the whole would be too long to open.
std::string Absolute(std::string path, const std::string& cwd) {
  while (path.compare(0, 2, "./") == 0) {
    std::size_t next = path.find_first_not_of('/', 2);
    path.erase(0, next == std::string::npos ? path.size() : next);
  }
  if (path.empty() || path[0] == '/' || cwd.empty() || cwd.size() + 1 + path.size() >= PATH_MAX) return path;
  return cwd == "/" ? "/" + path : cwd + "/" + path;
}

// The path, made absolute, when it names a program file; else "".
std::string Program(const std::string& path, const std::string& cwd) {
  std::string absolute = Absolute(path, cwd);
  return IsProgramFile(absolute) ? absolute : "";
}

std::string AlongPath(const std::string& name, const char* path, const std::string& cwd) {
  std::string list = path != nullptr ? path : kDefaultPath;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = list.find(':', start);
    std::string dir = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry is the current directory.
    std::string found = Program(dir.empty() ? name : dir + "/" + name, cwd);
    if (!found.empty()) return found;
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

}  // namespace

std::string HostFindSelfPath(const HostSelfSources& sources) {
  if (!sources.procExe.empty()) return sources.procExe;
  // The kernel was given a path (relative ones to the current directory);
  // argv[0] is one only when it holds a slash.
  std::string found = Program(sources.execFn, sources.cwd);
  if (found.empty() && !sources.argv0.empty()) {
    found = sources.argv0.find('/') != std::string::npos
                ? Program(sources.argv0, sources.cwd)
                : AlongPath(sources.argv0, sources.path, sources.cwd);
  }
  return found;
}

std::string HostSelfPath() {
  HostSelfSources sources;
  if (KernelProc()) sources.procExe = ReadLink(kProcExe);
  if (sources.procExe.empty()) {
    if (const char* execFn = reinterpret_cast<const char*>(getauxval(AT_EXECFN))) sources.execFn = execFn;
    sources.argv0 = program_invocation_name;
    sources.cwd = CurrentDirectory();
    sources.path = std::getenv("PATH");
  }
  return HostFindSelfPath(sources);
}

int HostOpenExecFnAt(const char* execFn) {
  constexpr char kPrefix[] = "/dev/fd/";
  constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
  if (execFn == nullptr || std::strncmp(execFn, kPrefix, kPrefixLength) != 0) {
    errno = ENOENT;
    return -1;
  }
  const char* p = execFn + kPrefixLength;
  int dirFd = 0;
  for (; *p >= '0' && *p <= '9' && dirFd < 1000000; ++p) dirFd = dirFd * 10 + (*p - '0');
  const char* name = p + 1;
  if (p == execFn + kPrefixLength || *p != '/' || *name == '\0' || std::strchr(name, '/') != nullptr) {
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
  std::string self = HostSelfPath();
  if (self.empty()) {
    errno = ENOENT;
    return -1;
  }
  return open(self.c_str(), O_RDONLY | O_CLOEXEC);
}
