// The rows every benchmark program prints for bench/run:
// figure<TAB>value<TAB>goal<TAB>met.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

// Formats benchmark results as tab-separated lines on stdout, flushing each so that it shows at
// once even through a pipe.
inline void Row(const char* figure, const std::string& value, const char* goal, const char* met) {
  std::printf("%s\t%s\t%s\t%s\n", figure, value.c_str(), goal, met);
  std::fflush(stdout);
}

// A literal such as "-" still picks the overload above, as pointer decay outranks conversion to
// bool.
inline void Row(const char* figure, const std::string& value, const char* goal, bool met) {
  Row(figure, value, goal, met ? "yes" : "no");
}

// Results longer than 511 characters are cut, since vsnprintf stops at the buffer's size.
__attribute__((format(printf, 1, 2))) inline std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}
