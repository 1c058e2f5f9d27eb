// The place the archives are written into, run from and deleted from: the
// working directory, held open from the extraction to the removal, or the
// root of the current drive when no working directory could be made.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "datafile/datafile.h"
#include "platform/dos.h"
#include "utilities/utilities.h"

namespace {

const char* workDirectory = nullptr;

const char* WorkDir() { return workDirectory != nullptr ? workDirectory : ""; }

int placeFd = -1;
bool placeIsWorkDirectory = false;  // removed at the end: ours alone
DosDirId placeId{};

}  // namespace

void DATSetWorkDirectory(const char* directory) { workDirectory = directory; }

std::string DATOutputPath(int k) {
  if (k < 1 || k > kMaxDisks || diskRecords[k - 1] == nullptr) return std::string();
  // Cut to the buffer, as the screens show it.
  char path[kOutputPathSize];
  if (std::snprintf(path, sizeof path, "%s\\%s", WorkDir(), diskRecords[k - 1]->fileName) < 0) return "";
  return path;
}

int DATOpenWorkPlace() {
  if (placeFd >= 0) return 1;
  DosDirId id{};
  int fd;
  if (WorkDir()[0] != '\0') {
    // Made by this run, so it must be ours and closed to everyone else.
    fd = DosOpenDir(WorkDir(), DosDirRule::Private, &id);
  } else {
    // The drive's root serves only where nobody else can put or swap a
    // file; every file there is then created afresh.
    char root[4] = {UTIGetCurrentDrive(), ':', '\\', '\0'};
    fd = DosOpenDir(root, DosDirRule::Unshared, &id);
  }
  if (fd < 0) return 0;
  placeFd = fd;
  placeId = id;
  placeIsWorkDirectory = WorkDir()[0] != '\0';
  return 1;
}

int DATWorkPlaceFd() { return placeFd; }

std::string DATArchiveName(int k) {
  if (k < 1 || k > kMaxDisks || diskRecords[k - 1] == nullptr || placeFd < 0) return std::string();
  return DosNameAt(placeFd, diskRecords[k - 1]->fileName);
}

void DATRemoveFiles() {
  if (placeFd < 0) return;
  int count = dataHeader.diskCount < kMaxDisks ? dataHeader.diskCount : kMaxDisks;
  for (int k = 1; k <= count; ++k) {
    if (diskFileExtracted[k - 1] != 1) continue;
    std::string name = DATArchiveName(k);
    if (!name.empty()) DosDeleteAt(placeFd, name.c_str());
  }
  // A directory that cannot go yet (something else is in it) stays held:
  // a later removal tries again.
  if (placeIsWorkDirectory && DosRmdirSame(WorkDir(), placeId) != 0 &&
      (errno == ENOTEMPTY || errno == EEXIST))
    return;
  close(placeFd);
  placeFd = -1;
  placeIsWorkDirectory = false;
}

#if TESSALY_TEST_SEAMS
void DATCloseWorkPlaceForTest() {
  if (placeFd >= 0) close(placeFd);
  placeFd = -1;
  placeIsWorkDirectory = false;
}
#endif
