// Replays the bytes a terminal got through a terminal model and tells
// whether a text stood on the screen at any moment: the program sends only
// what changed, so the bytes alone do not say what the user saw.
//   vt_seen FILE TEXT   exit 0 when TEXT was on one row at some point, 1 if never
#include <cstdio>
#include <string>

#include "bench/startup/vt.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vt_seen FILE TEXT\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "rb");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  std::string bytes;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  std::fclose(f);

  static Vt vt;
  VtInit(&vt);
  // Looked at before each escape sequence: a screen is complete there.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\x1b' && VtContains(&vt, argv[2])) return 0;
    VtFeed(&vt, &bytes[i], 1);
  }
  return VtContains(&vt, argv[2]) ? 0 : 1;
}
