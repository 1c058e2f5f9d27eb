// Termination signals are recorded and acted on at the next check.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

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

TEST(Signals, InteractiveSignalsIgnoredWhileAChildRunsThenHandledAgain) {
  EXPECT_EXIT(
      {
        SigInstall();
        SigClearForTest();
        SigIgnoreInteractive(true);
        struct sigaction intr = {};
        struct sigaction quit = {};
        struct sigaction term = {};
        sigaction(SIGINT, nullptr, &intr);
        sigaction(SIGQUIT, nullptr, &quit);
        sigaction(SIGTERM, nullptr, &term);
        if (intr.sa_handler != SIG_IGN || quit.sa_handler != SIG_IGN) _exit(10);
        if (term.sa_handler == SIG_IGN || term.sa_handler == SIG_DFL) _exit(11);
        raise(SIGINT);
        if (SigPending() != 0) _exit(12);
        SigIgnoreInteractive(false);
        raise(SIGQUIT);
        _exit(SigPending() == SIGQUIT ? 3 : 13);
      },
      ::testing::ExitedWithCode(3), "");
}
#endif  // TESSALY_TEST_SEAMS

}  // namespace
