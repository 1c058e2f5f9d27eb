// Child programs (spawn and wait, exec in place) and the runtime figures.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/signals.h"
#include "platform/test_hooks.h"

namespace {

// The argument vector the host sees: argv[0] is the resolved program.
std::vector<char*> HostArgs(const std::string& host, char* const argv[]) {
  std::vector<char*> args;
  args.push_back(const_cast<char*>(host.c_str()));
  if (argv != nullptr && argv[0] != nullptr) {
    for (int i = 1; argv[i] != nullptr; ++i) args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  return args;
}

const char* spawnLacked = "";  // DosSpawnLacked

void CloseKeepingErrno(int fd) {
  int saved = errno;
  if (fd >= 0) close(fd);
  errno = saved;
}

void WriteErrno(int fd, int err) {
  while (write(fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
}

// What the child executes: a name inside a directory held open, looked up
// there and nowhere else. childDir is a copy of the directory without
// close-on-exec (a script's interpreter reads the script through it), and
// fdPaths the paths that lead to the name through that copy on a kernel
// without execveat.
struct Program {
  const char* name;
  int dirFd;
  int errFd = -1;  // the child's standard error, -1: inherited
  int childDir = -1;
  const char* fdPaths[2] = {nullptr, nullptr};
  // From a directory mounted noexec: a sealed copy in memory, run in the
  // file's place; memPath leads to it on a kernel without execveat.
  int memFd = -1;
  const char* memPath = nullptr;
};

// The file a held directory names, copied into a memory file and sealed,
// for a directory whose file system refuses to run it. The memory file is
// reachable by this process alone and goes with it. -1 with errno (EACCES
// where the kernel has no memory files: nothing can run it then).
int SealedCopy(int dirFd, const char* name) {
  int in = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return -1;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    errno = EACCES;
    return -1;
  }
  // Not close-on-exec: a script's interpreter reads it through /dev/fd/M.
  int mem = memfd_create("tessaly-archive", MFD_ALLOW_SEALING);
  if (mem < 0) {
    close(in);
    spawnLacked = "memory files";
    errno = EACCES;
    return -1;
  }
  char buf[65536];
  ssize_t got;
  bool ok = true;
  while (ok && (got = read(in, buf, sizeof buf)) != 0) {
    if (got < 0) {
      ok = errno == EINTR;
      continue;
    }
    for (ssize_t put = 0; ok && put < got;) {
      ssize_t n = write(mem, buf + put, std::size_t(got - put));
      if (n > 0) put += n;
      ok = n > 0 || (n < 0 && errno == EINTR);
    }
  }
  int err = errno;
  close(in);
  if (!ok || fchmod(mem, st.st_mode & 0700) != 0 ||
      fcntl(mem, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    err = ok ? errno : err;
    close(mem);
    errno = err;
    return -1;
  }
  return mem;
}

// The older road of execveat (a kernel before 3.19, an emulator or a
// filter without it): execve of the held directory's descriptor path, once
// that path is seen to lead to the very entry the directory holds.
void ExecThroughFdPath(const Program& program, char* const* args) {
  int first = errno;
  struct stat entry;
  if (fstatat(program.childDir, program.name, &entry, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(entry.st_mode)) {
    errno = EACCES;
    return;
  }
  for (const char* path : program.fdPaths) {
    struct stat seen;
    if (path == nullptr || stat(path, &seen) != 0) continue;
    if (seen.st_dev != entry.st_dev || seen.st_ino != entry.st_ino) continue;
    execve(path, args, environ);
    return;
  }
  errno = first;  // no descriptor path here (no /proc): the call's own answer
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void ChildExec(const Program& program, char* const* args, int reportFd) {
  // Ignored signals survive exec; the child gets the default ones back so
  // that Ctrl-C reaches it while the program itself ignores it.
  const int resets[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE};
  for (int s : resets) signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  const char* log = gTestHooks.childLog != nullptr ? gTestHooks.childLog() : nullptr;
  if (log != nullptr && log[0] != '\0') {
    int in = open("/dev/null", O_RDONLY);
    int out = open(log, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (in < 0 || out < 0) {
      WriteErrno(reportFd, errno);
      _exit(127);
    }
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (in > 2) close(in);
    if (out > 2) close(out);
  }
  if (program.errFd >= 0 && dup2(program.errFd, STDERR_FILENO) < 0) {
    WriteErrno(reportFd, errno);
    _exit(127);
  }
  if (program.memFd >= 0) {
    execveat(program.memFd, "", args, environ, AT_EMPTY_PATH);
    if (errno == ENOSYS || errno == EPERM) execve(program.memPath, args, environ);
  } else {
    // No AT_SYMLINK_NOFOLLOW: the directories this serves admit nobody
    // else's entries, and valgrind refuses the flag.
    execveat(program.childDir, program.name, args, environ, 0);
    // A container's filter answers calls it does not know with EPERM.
    if (errno == ENOSYS || errno == EPERM) ExecThroughFdPath(program, args);
  }
  WriteErrno(reportFd, errno);
  _exit(127);
}

long ProcField(const char* file, const char* key) {
  FILE* f = std::fopen(file, "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  std::size_t keyLen = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, keyLen) == 0) {
      value = std::strtol(line + keyLen, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value;
}

// Starts the program and waits for it; the result of DosSpawnAt.
int SpawnAndWait(Program program, char* const* args) {
  // The directory's copy for the child, made here so that the child only
  // has to exec: one thread, so no other child can inherit it meanwhile.
  std::string fdPaths[2];
  std::string memPath;
  struct statvfs vfs;
  if (fstatvfs(program.dirFd, &vfs) == 0 && (vfs.f_flag & ST_NOEXEC) != 0) {
    program.memFd = SealedCopy(program.dirFd, program.name);
    if (program.memFd < 0) return -1;
    memPath = "/proc/self/fd/" + std::to_string(program.memFd);
    program.memPath = memPath.c_str();
  } else {
    program.childDir = fcntl(program.dirFd, F_DUPFD, 3);
    if (program.childDir < 0) return -1;
    const char* bases[] = {"/proc/self/fd/", "/dev/fd/"};
    for (int i = 0; i < 2; ++i) {
      fdPaths[i] = bases[i] + std::to_string(program.childDir) + "/" + program.name;
      program.fdPaths[i] = fdPaths[i].c_str();
    }
  }
  // What only the child may keep goes from here once it is started.
  auto closeChildOnly = [&program] {
    CloseKeepingErrno(program.childDir);
    CloseKeepingErrno(program.memFd);
  };
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    closeChildOnly();
    return -1;
  }
  // Held back until the child has its default dispositions (ChildExec
  // unblocks them then): meanwhile a stop request for it would reach the
  // handler it inherited and be lost there.
  sigset_t held;
  sigemptyset(&held);
  for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&held, s);
  sigset_t mask;
  sigprocmask(SIG_BLOCK, &held, &mask);
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    ChildExec(program, args, report[1]);
  }
  const int forkErrno = errno;
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  if (pid < 0) {
    int err = forkErrno == EAGAIN ? ENOMEM : forkErrno;
    close(report[0]);
    close(report[1]);
    closeChildOnly();
    errno = err;
    return -1;
  }
  close(report[1]);
  closeChildOnly();

  // A report means exec failed; end of file means it succeeded.
  int execErr = 0;
  ssize_t got;
  do {
    got = read(report[0], &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  close(report[0]);

  // A termination signal while the child runs stops the child; the run
  // then ends here, now that the child is gone.
  int status = 0;
  const pid_t w = SigWaitChild(pid, &status);
  SigCheck();

  if (got == static_cast<ssize_t>(sizeof execErr)) {
    // The roads without execveat lead through /proc: the answer of the
    // call itself (or, for a copy in memory, of its missing path) where
    // that is not there.
    const bool noExecveat = program.memFd >= 0 ? execErr == ENOENT : execErr == ENOSYS || execErr == EPERM;
    if (noExecveat && access("/proc/self/fd", F_OK) != 0) spawnLacked = "/proc";
    errno = execErr;
    return -1;
  }
  if (w < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

int DosSpawnAt(int dirFd, const char* name, char* const argv[], int errFd) {
  if (dirFd < 0 || name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) {
    errno = dirFd < 0 ? EBADF : ENOENT;
    return -1;
  }
  spawnLacked = "";
  return SpawnAndWait(Program{name, dirFd, errFd}, argv);
}

const char* DosSpawnLacked() { return spawnLacked; }

int DosExec(char* const argv[]) {
  if (argv == nullptr || argv[0] == nullptr) {
    errno = ENOENT;
    return -1;
  }
  std::string host;
  if (!DosResolve(argv[0], &host)) return -1;
  std::vector<char*> args = HostArgs(host, argv);
  execv(host.c_str(), args.data());
  return -1;
}

unsigned long HostLargestFreeBlock() {
  unsigned long best = ULONG_MAX;
  long availKb = ProcField("/proc/meminfo", "MemAvailable:");
  if (availKb >= 0) best = static_cast<unsigned long>(availKb) * 1024UL;
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    long usedKb = ProcField("/proc/self/status", "VmSize:");
    unsigned long limit = static_cast<unsigned long>(rl.rlim_cur);
    unsigned long used = usedKb >= 0 ? static_cast<unsigned long>(usedKb) * 1024UL : 0;
    unsigned long left = used < limit ? limit - used : 0;
    if (left < best) best = left;
  }
  return best;
}

unsigned long HostFreeStack() {
  struct rlimit rl;
  unsigned long limit = 8UL << 20;
  if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = rl.rlim_cur;

  // The stack grows down from the top of the mapping that holds it; what
  // lies between that top and here is in use.
  volatile char here = 0;
  unsigned long sp = reinterpret_cast<unsigned long>(&here);
  unsigned long top = 0;
  if (FILE* f = std::fopen("/proc/self/maps", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      // "lo-hi perms ...", in hexadecimal (strtoul: no scanf in the
      // static program).
      char* end;
      unsigned long lo = std::strtoul(line, &end, 16);
      unsigned long hi = *end == '-' ? std::strtoul(end + 1, nullptr, 16) : 0;
      if (lo <= sp && sp < hi) {
        top = hi;
        break;
      }
    }
    std::fclose(f);
  }
  unsigned long used = top > sp ? top - sp : 0;
  return used < limit ? limit - used : 0;
}
