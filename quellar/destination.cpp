// The destination of the copy, held: what the checks resolved it to is
// what every disk run and the installer are given.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/dos.h"
#include "quellar/quellar.h"
#include "utilities/utilities.h"

void DestinationFromField(const char* field, bool pasted, Destination* destination) {
  DestinationRelease(destination);
  destination->pasted = pasted;
  std::snprintf(destination->typed, sizeof destination->typed, "%s", field != nullptr ? field : "");
  std::size_t i = 0;
  for (; destination->typed[i] != '\0'; ++i) {
    char c = destination->typed[i];
    destination->checked[i] = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
  }
  destination->checked[i] = '\0';
}

void DestinationRelease(Destination* destination) {
  if (destination->fd >= 0) close(destination->fd);
  destination->fd = -1;
  destination->id = DosDirId{};
  destination->host.clear();
  destination->spelled.clear();
}

namespace {

// The entry of the held directory that a subdirectory's last component
// stands for, by the rule every lookup uses; "" for none.
std::string DiskEntry(const Destination& destination, const char* subdirectory) {
  std::string name = UTIFileName(subdirectory != nullptr ? subdirectory : "");
  return name.empty() ? name : DosNameAt(destination.fd, name.c_str());
}

}  // namespace

std::string DestinationDiskPath(const Destination& destination, const char* subdirectory) {
  return UTIMakePath(destination.spelled, DiskEntry(destination, subdirectory));
}

std::string DestinationFindFile(const Destination& destination, const char* subdirectory, const char* name) {
  if (destination.fd < 0 || name == nullptr || *name == '\0') return "";
  std::string entry = DiskEntry(destination, subdirectory);
  int dirFd = destination.fd;
  if (!entry.empty() && entry != ".") {
    // Not through a link: the disk's directory is the one made here.
    dirFd = openat(destination.fd, entry.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return "";
  }
  std::string file = DosNameAt(dirFd, name);
  bool found = DosExistsAt(dirFd, file.c_str());
  if (dirFd != destination.fd) close(dirFd);
  return found ? UTIMakePath(UTIMakePath(destination.spelled, entry), file) : "";
}

bool DestinationStillHeld(const Destination& destination) {
  if (destination.fd >= 0 && DosLeadsTo(destination.spelled.c_str(), destination.id)) return true;
  ErrorBox(1, "The directory %s\nis no longer the directory that was checked.\nNothing more is run.",
           destination.checked);
  return false;
}
