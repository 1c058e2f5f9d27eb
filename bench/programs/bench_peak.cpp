// Runs a command and prints its peak resident size in KiB (this program
// stays small, so the figure is the command's own). Exit status: the
// command's.
//
//   bench_peak PROGRAM [ARGS...]
//   bench_peak --to FILE PROGRAM [ARGS...]   the figure into FILE, so that
//                                            the command's standard output
//                                            stays its own (a pipe's stage)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const char* to = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "--to") == 0) {
    to = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s [--to FILE] PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 1;
  FILE* out = to ? std::fopen(to, "w") : stdout;
  if (!out) return 1;
  std::fprintf(out, "%ld\n", usage.ru_maxrss);
  if (to) std::fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
