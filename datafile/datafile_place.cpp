// The place the archives are written into, run from and deleted from: the
// working directory (on the current drive, or off the drives in a private
// temporary place), held open from the extraction to the removal, or the
// root of the current drive when every working-directory name is taken.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "datafile/datafile.h"
#include "platform/dos.h"
#include "utilities/utilities.h"

namespace {

// The work place's name as it was handed over: the program's working
// directory, or "" for the current drive's root.
char workDirectory[kPathSize] = "";

const char* WorkDir() { return workDirectory; }

int placeFd = -1;
bool placeIsWorkDirectory = false;  // removed at the end: ours alone
DosDirId placeId{};

}  // namespace

bool DATWorkDirectoryOffDrives() { return WorkDir()[0] == '/'; }

std::string DATOutputPath(int k) {
  if (k < 1 || k > kMaxDisks || diskRecords[k - 1] == nullptr) return std::string();
  // Cut to the buffer, as the screens show it.
  char path[kOutputPathSize];
  const char* name = diskRecords[k - 1]->fileName;
  int made = DATWorkDirectoryOffDrives() ? std::snprintf(path, sizeof path, "%s/%s", WorkDir(), name)
                                         : std::snprintf(path, sizeof path, "%s\\%s", WorkDir(), name);
  if (made < 0) return "";
  return path;
}

namespace {

int OpenWorkDirectory(DosDirId* id) {
  // Made by this run, so it must be ours and closed to everyone else.
  if (DATWorkDirectoryOffDrives()) return HostOpenDir(WorkDir(), DosDirRule::Private, id);
  return DosOpenDir(WorkDir(), DosDirRule::Private, id);
}

int RemoveWorkDirectory(const DosDirId& id) {
  if (DATWorkDirectoryOffDrives()) return HostRmdirSame(WorkDir(), id);
  return DosRmdirSame(WorkDir(), id);
}

}  // namespace

int DATOpenWorkPlace(const char* directory, bool noexecServes) {
  if (placeFd >= 0) return 1;
  if (directory != nullptr) std::snprintf(workDirectory, sizeof workDirectory, "%s", directory);
  DosDirId id{};
  int fd;
  if (WorkDir()[0] != '\0') {
    fd = OpenWorkDirectory(&id);
  } else {
    // The drive's root serves only where nobody else can put or swap a
    // file; every file there is then created afresh.
    char root[4] = {UTIGetCurrentDrive(), ':', '\\', '\0'};
    fd = DosOpenDir(root, DosDirRule::Unshared, &id);
  }
  if (fd < 0) return 0;
  // A place without room for the first byte is no place, nor one whose
  // archives cannot run where they are, unless running them from memory
  // serves; an empty working directory of this run goes again.
  int unfit = HostDirUnfit(fd);
  if (unfit == EACCES && noexecServes) unfit = 0;
  if (unfit == 0 && WorkDir()[0] != '\0' && HostMarkRun(fd) != 0) unfit = errno;
  if (unfit != 0) {
    close(fd);
    if (WorkDir()[0] != '\0') RemoveWorkDirectory(id);
    errno = unfit;
    return 0;
  }
  placeFd = fd;
  placeId = id;
  placeIsWorkDirectory = WorkDir()[0] != '\0';
  return 1;
}

namespace {

// Where runs put their working directories: the current drive's root and
// the temporary places.
std::vector<std::string> RunPlaces() {
  char root[4] = {UTIGetCurrentDrive(), ':', '\\', '\0'};
  std::string host;
  std::vector<std::string> places;
  if (DosResolve(root, &host)) places.push_back(host);
  for (const std::string& place : HostTempPlaces()) places.push_back(place);
  return places;
}

}  // namespace

void DATRemoveDeadRuns() {
  for (const std::string& place : RunPlaces()) HostRemoveDeadRuns(place.c_str());
}

void DATRemoveWorkFiles() {
  DATRemoveFiles();
  DATRemoveDeadRuns();
}

bool DATLeaveWorkPlace() {
  DATRemoveFiles();
  if (placeFd >= 0) return false;
  for (int& extracted : diskFileExtracted) extracted = 0;
  workDirectory[0] = '\0';
  return true;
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
  // a later removal tries again. Without its mark, no later run takes
  // what is in it for a dead run's.
  if (placeIsWorkDirectory) {
    DosDeleteAt(placeFd, kRunMark);
    if (RemoveWorkDirectory(placeId) != 0 && (errno == ENOTEMPTY || errno == EEXIST)) return;
  }
  close(placeFd);
  placeFd = -1;
  placeIsWorkDirectory = false;
}

void DATCloseWorkPlaceForTest() {
  if (placeFd >= 0) close(placeFd);
  placeFd = -1;
  placeIsWorkDirectory = false;
  workDirectory[0] = '\0';
}
