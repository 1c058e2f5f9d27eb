// no_kernel_copy ENOSYS|EPERM PROGRAM [ARG...]: runs PROGRAM with the
// kernel's copying calls (copy_file_range, splice, sendfile) answered with
// that error, as an old kernel or a container's filter answers them, so
// that a road in a terminal copies by reads and writes alone.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tests/support/syscall_filter.h"

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "ENOSYS") != 0 && std::strcmp(argv[1], "EPERM") != 0)) {
    std::fputs("usage: no_kernel_copy ENOSYS|EPERM PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  const int err = std::strcmp(argv[1], "ENOSYS") == 0 ? ENOSYS : EPERM;
  if (!InstallSyscallFilter({{SYS_copy_file_range, err}, {SYS_splice, err}, {SYS_sendfile, err}})) {
    std::perror("no_kernel_copy: the system-call filter");
    return 125;
  }
  execvp(argv[2], argv + 2);
  std::perror(argv[2]);
  return 127;
}
