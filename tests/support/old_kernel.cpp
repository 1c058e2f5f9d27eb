// old_kernel ENOSYS|EPERM PROGRAM [ARG...]: runs PROGRAM under the filter
// of old_kernel.h, so that a road in a terminal meets the older kernel.
#include "tests/support/old_kernel.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "ENOSYS") != 0 && std::strcmp(argv[1], "EPERM") != 0)) {
    std::fputs("usage: old_kernel ENOSYS|EPERM PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  if (!InstallOldKernelFilter(std::strcmp(argv[1], "ENOSYS") == 0 ? ENOSYS : EPERM)) {
    std::perror("old_kernel: the system-call filter");
    return 125;
  }
  execvp(argv[2], argv + 2);
  std::perror(argv[2]);
  return 127;
}
