// The progress line of an unpacking. Written with write(2) in one piece per
// redraw, carriage return first, so that only what a plain terminal takes
// is sent: no cursor movement, no erasing sequence (a shorter line is
// padded with blanks instead).
#include "archive/sfx_progress.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

namespace {

// A redraw at most this often (nanoseconds).
constexpr int64_t kRedrawNanos = 100 * 1000 * 1000;

bool drawing = false;
uint64_t total = 0;
uint64_t entries = 0, bytes = 0, at = 0;
int64_t drawn = 0;  // when the line was last drawn
int shown = 0;      // characters of the line on the terminal now
// Whether a line stands unfinished: set before it is drawn, taken by the
// one that ends it (the unpacking's thread or any that has a message).
int lineOpen = 0;

int64_t Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Put(const char* text, size_t n) {
  while (n > 0) {
    ssize_t put = write(STDOUT_FILENO, text, n);
    if (put <= 0) return;  // a terminal that went away: nothing more to show
    text += put;
    n -= size_t(put);
  }
}

void Draw() {
  char line[128];
  unsigned share = total > 0 ? unsigned(at * 100 / total) : 100;
  int width = snprintf(line + 1, sizeof line - 1, "%llu %s, %.1f MB, %u%% of the archive",
                       (unsigned long long)entries, entries == 1 ? "file" : "files", double(bytes) / 1e6,
                       share > 100 ? 100 : share);
  line[0] = '\r';
  int n = 1 + width;
  while (n < 1 + shown && n < int(sizeof line)) line[n++] = ' ';
  __atomic_store_n(&lineOpen, 1, __ATOMIC_SEQ_CST);
  Put(line, size_t(n));
  shown = width;
  drawn = Now();
}

}  // namespace

void SfxProgressBegin(bool on, uint64_t archiveLength) {
  drawing = on && isatty(STDOUT_FILENO);
  total = archiveLength;
  entries = bytes = at = 0;
  shown = 0;
  // The first redraw waits as long as the others: a small archive is done
  // before one is needed.
  drawn = drawing ? Now() : 0;
}

void SfxProgressEntry(uint64_t size, uint64_t archiveAt) {
  ++entries;
  bytes += size;
  at = archiveAt;
  if (drawing && Now() - drawn >= kRedrawNanos) Draw();
}

void SfxProgressBreak() {
  if (__atomic_exchange_n(&lineOpen, 0, __ATOMIC_SEQ_CST) == 0) return;
  Put("\n", 1);
}

void SfxProgressEnd(bool done) {
  if (drawing && done) {
    at = total;
    Draw();
  }
  drawing = false;
  SfxProgressBreak();
}
