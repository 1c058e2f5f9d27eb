#include "platform/stdfds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool gClosedAtStart[3] = {false, false, false};

}  // namespace

void StdFdsInit() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open gives the lowest free number: this one, as the lower ones are open.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
    gClosedAtStart[fd] = true;
  }
}

bool StdFdClosedAtStart(int fd) { return fd >= 0 && fd <= 2 && gClosedAtStart[fd]; }
