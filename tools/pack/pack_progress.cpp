// What the packer says while it works: on a terminal the progress of the
// disk being packed, one line redrawn a few times a second; elsewhere (a
// CI log) one line per disk once it is done, so that a long build still
// shows a sign of life per disk without filling the log.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "tools/pack/pack.h"

namespace {

// Redraws of the progress line at most this often.
constexpr double kRedrawSeconds = 0.25;

PackVerbosity verbosity = kPackNormal;

struct Progress {
  bool active = false;
  std::string label;
  uint64_t read = 0, written = 0, total = 0;
  uint64_t files = 0;
  double start = 0, drawn = 0;
  std::size_t shown = 0;  // characters of the line on the terminal now
} progress;

// Whether a line is on the terminal, as a signal handler on any thread may
// read it: set before the line is written, cleared once it is taken off.
std::atomic<int> lineOpen{0};

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool Terminal() {
  static int tty = -1;
  if (tty < 0) tty = isatty(STDERR_FILENO) ? 1 : 0;
  return tty == 1;
}

std::string Megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
  return text;
}

// Takes the redrawn line off the terminal, so that a line can be written.
void Clear() {
  if (progress.shown == 0) return;
  std::fprintf(stderr, "\r%*s\r", int(progress.shown), "");
  progress.shown = 0;
  lineOpen.store(0);
}

void Draw() {
  std::string of = progress.total > 0 ? " of " + Megabytes(progress.total) : "";
  std::string line = progress.label + ": " + Megabytes(progress.read) + of + " read, " +
                     Megabytes(progress.written) + " written";
  std::size_t width = line.size();
  lineOpen.store(1);
  std::fprintf(stderr, "\r%s%*s", line.c_str(), int(progress.shown > width ? progress.shown - width : 0), "");
  std::fflush(stderr);
  progress.shown = width;
  progress.drawn = Now();
}

void MaybeDraw() {
  if (!progress.active || verbosity == kPackQuiet || !Terminal()) return;
  if (Now() - progress.drawn >= kRedrawSeconds) Draw();
}

}  // namespace

void PackSetVerbosity(PackVerbosity v) { verbosity = v; }
PackVerbosity PackGetVerbosity() { return verbosity; }

void PackProgressBegin(const std::string& label, uint64_t total) {
  progress = Progress();
  progress.active = true;
  progress.label = label;
  progress.total = total;
  progress.start = Now();
  // The first redraw waits: a small disk is done before one is needed.
  progress.drawn = progress.start;
}

void PackProgressTotal(uint64_t total) { progress.total = total; }

void PackProgressRead(uint64_t bytes) {
  progress.read += bytes;
  MaybeDraw();
}

void PackProgressWritten(uint64_t bytes) {
  progress.written += bytes;
  MaybeDraw();
}

void PackProgressFile(const std::string& path) {
  ++progress.files;
  if (verbosity != kPackVerbose) return;
  Clear();
  std::fprintf(stderr, "%s: %s\n", progress.label.c_str(), path.c_str());
}

void PackProgressEnd() {
  if (!progress.active) return;
  progress.active = false;
  Clear();
  if (verbosity == kPackQuiet) return;
  std::fprintf(stderr, "%s: %llu %s, %llu bytes read, %llu bytes written, %.1f s\n", progress.label.c_str(),
               (unsigned long long)progress.files, progress.files == 1 ? "entry" : "entries",
               (unsigned long long)progress.read, (unsigned long long)progress.written,
               Now() - progress.start);
}

void PackProgressDrop() {
  progress.active = false;
  Clear();
}

void PackProgressBreak() { Clear(); }

bool PackProgressLineOpen() { return lineOpen.load() != 0; }

void PackSay(const char* format, ...) {
  if (verbosity == kPackQuiet) return;
  Clear();
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}
