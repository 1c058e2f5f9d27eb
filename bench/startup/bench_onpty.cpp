// Runs a command on a pseudo-terminal of 80x25 whose output feeds the
// terminal model, as a terminal shows it in a real run, and prints the
// milliseconds from its start to its end.
//
//   bench_onpty PROGRAM [ARGUMENTS...]   # exit status 0 when it ended with 0
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/startup/pty_driver.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENTS...]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return 2;
  PtyChild child;
  std::string error;
  if (!PtyStart(&child, args, cwd, {}, &error)) {
    std::fprintf(stderr, "bench_onpty: %s\n", error.c_str());
    return 1;
  }
  int status = PtyWaitExit(&child, 3600);
  std::printf("%.0f\n", (NowSeconds() - child.started) * 1000);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_onpty: %s ended with status %d; its screen:\n%s\n", args[0].c_str(), status,
                 PtyScreen(&child).c_str());
    return 1;
  }
  return 0;
}
