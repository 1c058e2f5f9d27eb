/*
 * Reports exhausted memory and appends printf output to a Text. Failed allocations and oversized
 * requests meet in one function that prints a line, calls the registered handler and aborts.
 * Formatting goes through a stack buffer first.
 */
#include "platform/small.h"

#include <stdio.h>
#include <unistd.h>

char Text::empty_[1] = {'\0'};

namespace {

void (*outOfMemory)(size_t n) = nullptr;

[[noreturn]] void OutOfMemory(size_t n) {
  char line[80];
  int len = snprintf(line, sizeof line, "out of memory (%zu bytes)\n", n);
  if (len > 0) {
    ssize_t w =
        write(2, line, static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len) : sizeof line - 1);
    (void)w;
  }
  if (outOfMemory != nullptr) outOfMemory(n);
  abort();
}

}  // namespace

void SmallOnOutOfMemory(void (*handler)(size_t n)) { outOfMemory = handler; }

void SmallTooLarge(size_t n) { OutOfMemory(n); }

void* SmallAlloc(size_t n) {
  // malloc(0) may answer null, which would be taken for exhaustion here.
  void* p = malloc(n == 0 ? 1 : n);
  if (p == nullptr) OutOfMemory(n);
  return p;
}

void* SmallRealloc(void* p, size_t n) {
  void* q = realloc(p, n == 0 ? 1 : n);
  if (q == nullptr) OutOfMemory(n);
  return q;
}

Text& Text::vappendf(const char* format, va_list args) {
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_list again;
  va_copy(again, args);
  char small[256];
  int len = vsnprintf(small, sizeof small, format, args);
  if (len < 0) {
    va_end(again);
    return *this;
  }
  // 255 bytes still fit with the terminator; 256 go to the second pass.
  if (static_cast<size_t>(len) < sizeof small) {
    va_end(again);
    return append(small, static_cast<size_t>(len));
  }
  size_t at = n_;
  resize(n_ + static_cast<size_t>(len));
  // resize has reserved the terminator's byte, which the + 1 lets vsnprintf write.
  vsnprintf(p_ + at, static_cast<size_t>(len) + 1, format, again);
  va_end(again);
  return *this;
}

Text& Text::appendf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vappendf(format, args);
  va_end(args);
  return *this;
}

Text TextFormat(const char* format, ...) {
  Text t;
  va_list args;
  va_start(args, format);
  t.vappendf(format, args);
  va_end(args);
  return t;
}
