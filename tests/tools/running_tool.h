// A disk archive run as a child whose lines are read as they come, and
// waits on a directory's entries, for the tests that act while it runs.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

// The lines a disk archive prints, read as they come, while it runs.
struct RunningTool {
  pid_t pid = -1;
  int out = -1;
  explicit RunningTool(const std::vector<std::string>& args) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    fcntl(p[1], F_SETPIPE_SZ, 4096);  // the child blocks after a few lines
    pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 2);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(p[1]);
    out = p[0];
  }
  // Reads its lines to the end (it blocks once the pipe is full) and
  // waits for it: 128 + the signal, or its exit code.
  int Finish() {
    char buf[4096];
    while (read(out, buf, sizeof buf) > 0) {
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Kills it; 128 + the signal, or its exit code when it had ended.
  int Kill() {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// The entries of dir whose names start with prefix.
inline std::vector<std::string> EntriesStarting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* de = readdir(d))
      if (std::strncmp(de->d_name, prefix.c_str(), prefix.size()) == 0 && std::strcmp(de->d_name, ".") &&
          std::strcmp(de->d_name, ".."))
        names.emplace_back(de->d_name);
    closedir(d);
  }
  return names;
}

// Waits until names starting with prefix in dir number at least count (a
// minute at most: false then), woken by the directory's own changes.
inline bool WaitForEntries(const std::string& dir, const std::string& prefix, std::size_t count) {
  int in = inotify_init1(IN_CLOEXEC);
  if (in < 0 || inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    if (in >= 0) close(in);
    return false;
  }
  bool seen = false;
  for (;;) {
    if (EntriesStarting(dir, prefix).size() >= count) {
      seen = true;
      break;
    }
    struct pollfd p = {in, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    char events[4096];
    if (read(in, events, sizeof events) <= 0) break;
  }
  close(in);
  return seen;
}
