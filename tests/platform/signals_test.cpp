// Termination signals are recorded and acted on at the next check.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "platform/keyboard.h"
#include "platform/screen.h"
#include "tests/support/headless.h"

namespace {

void StopWith60Plus(int signo) { _exit(60 + signo); }

const int kSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

TEST(Signals, RecordedThenTheStopHandlerEndsTheRun) {
  for (int s : kSignals) {
    EXPECT_EXIT(
        {
          SigInstall();
          SigSetStopHandler(StopWith60Plus);
          raise(s);
          // Still running: the handler only recorded it.
          if (SigPending() != s) _exit(1);
          SigCheck();
          _exit(2);
        },
        ::testing::ExitedWithCode(60 + s), "")
        << s;
  }
}

TEST(Signals, WithoutAStopHandlerTheRunEndsWith128PlusTheSignal) {
  for (int s : kSignals) {
    EXPECT_EXIT(
        {
          SigInstall();
          SigSetStopHandler(nullptr);
          raise(s);
          SigCheck();
          _exit(2);
        },
        ::testing::ExitedWithCode(128 + s), "")
        << s;
  }
}

TEST(Signals, AKeyWaitLooksAtAPendingSignal) {
  EXPECT_EXIT(
      {
        ScrOpen(&kHeadlessScreen, nullptr);
        KbdQueueClear();
        KbdQueueKey(0x1C0D);
        SigInstall();
        SigSetStopHandler(StopWith60Plus);
        raise(SIGTERM);
        KbdRead();
        _exit(2);
      },
      ::testing::ExitedWithCode(60 + SIGTERM), "");
}

#if TESSALY_TEST_SEAMS  // a recorded signal cleared
TEST(Signals, NothingPendingNothingHappens) {
  EXPECT_EXIT(
      {
        SigInstall();
        SigClearForTest();
        SigSetStopHandler(StopWith60Plus);
        SigCheck();
        raise(SIGHUP);
        SigClearForTest();
        SigCheck();
        _exit(SigPending() == 0 ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

// While a child runs, the terminal's own Ctrl-C and Ctrl-\ are the child's:
// on a real terminal (its normal mode sends them) they are not recorded;
// one another process sends is, and after the child all count again.
TEST(Signals, WhileAChildRunsOnlyInterruptsSentByAProcessCount) {
  int master = -1;
  std::fflush(nullptr);
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SigInstall();
    SigClearForTest();
    SigIgnoreInteractive(true);
    struct sigaction term = {};
    sigaction(SIGTERM, nullptr, &term);
    if (term.sa_handler == SIG_IGN || term.sa_handler == SIG_DFL) _exit(11);
    if (write(STDOUT_FILENO, "ready\n", 6) != 6) _exit(10);
    char line[16];
    ssize_t n;
    do {
      n = read(STDIN_FILENO, line, sizeof line);
    } while (n < 0 && errno == EINTR);
    if (SigPending() != 0) _exit(12);
    raise(SIGINT);
    if (SigPending() != SIGINT) _exit(13);
    SigClearForTest();
    SigIgnoreInteractive(false);
    raise(SIGQUIT);
    _exit(SigPending() == SIGQUIT ? 3 : 14);
  }
  std::string seen;
  char buf[256];
  while (seen.find("ready") == std::string::npos) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, std::size_t(n));
  }
  // Ctrl-C and Ctrl-\ as typed, then a line that ends the child's wait:
  // the terminal acts on the keys in order, so the signals came first.
  const char typed[] = "\x03\x1cgo\n";
  ASSERT_EQ(write(master, typed, sizeof typed - 1), ssize_t(sizeof typed - 1));
  int status = 0;
  pollfd p = {master, POLLIN, 0};
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (poll(&p, 1, 100) > 0 && read(master, buf, sizeof buf) <= 0) p.fd = -1;
  }
  close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

// A child that ends on SIGTERM, and one that ignores it and is made to end
// once the grace is over: the wait returns with the child's end either way.
TEST(Signals, ATerminationRequestEndsTheChildWaitedFor) {
  struct Case {
    bool ignoresTerm;
    int endedBy;
  };
  for (const Case c : {Case{false, SIGTERM}, Case{true, SIGKILL}}) {
    EXPECT_EXIT(
        {
          SigInstall();
          SigClearForTest();
          int ready[2];
          if (pipe(ready) != 0) _exit(19);
          std::fflush(nullptr);
          const pid_t child = fork();
          if (child == 0) {
            signal(SIGTERM, c.ignoresTerm ? SIG_IGN : SIG_DFL);  // not the program's handler
            if (write(ready[1], "r", 1) != 1) _exit(1);
            for (;;) pause();
          }
          char r;
          if (read(ready[0], &r, 1) != 1) _exit(18);
          raise(SIGHUP);
          int status = 0;
          if (SigWaitChild(child, &status) != child) _exit(20);
          if (!WIFSIGNALED(status)) _exit(21);
          _exit(WTERMSIG(status) == c.endedBy ? 3 : 22);
        },
        ::testing::ExitedWithCode(3), "")
        << c.ignoresTerm;
  }
}

// Without a signal the wait is an ordinary one: the child's exit status.
TEST(Signals, AChildWaitedForEndsOnItsOwn) {
  EXPECT_EXIT(
      {
        SigInstall();
        SigClearForTest();
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) _exit(7);
        int status = 0;
        if (SigWaitChild(child, &status) != child || !WIFEXITED(status)) _exit(20);
        _exit(WEXITSTATUS(status) == 7 ? 3 : 21);
      },
      ::testing::ExitedWithCode(3), "");
}
#endif  // TESSALY_TEST_SEAMS

}  // namespace
