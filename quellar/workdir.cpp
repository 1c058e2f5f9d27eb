// The working directory that the archives are written into, and their
// extraction: on the current drive, or, where that drive cannot hold it,
// in a private temporary place off the drives.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "datafile/datafile.h"
#include "platform/dos.h"
#include "platform/path_name.h"
#include "platform/screen.h"
#include "quellar/quellar.h"
#include "utilities/utilities.h"

char WorkDirectory[kPathSize];

namespace {

// The places that could not hold the working directory, a line each:
// the directory tried and why.
struct Refusals {
  char text[kConFormatSize] = "";
  void Add(const char* directory, int err) {
    std::size_t used = std::strlen(text);
    std::snprintf(text + used, sizeof text - used, "\n%s: %s.", directory, std::strerror(err));
  }
};

// The temporary places not yet tried, from the first, and the file
// systems that filled up while the archives were written.
std::size_t nextTempPlace = 0;
std::vector<uint64_t> filledDevices;

bool OnFilledDevice(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  return std::find(filledDevices.begin(), filledDevices.end(), uint64_t(st.st_dev)) != filledDevices.end();
}

// The working directory made (0700) in each temporary place in turn,
// from the first not yet tried, until one holds it; false when none does.
bool HoldOffTheDrives(bool noexecServes, Refusals* refused) {
  std::vector<std::string> places = HostTempPlaces();
  for (std::size_t i = nextTempPlace; i < places.size(); ++i) {
    std::string host;
    if (HostMakeWorkDir(places[i].c_str(), &host) != 0) {
      refused->Add(host.c_str(), errno);
      continue;
    }
    std::snprintf(WorkDirectory, kPathSize, "%s", host.c_str());
    if (DATOpenWorkPlace(WorkDirectory, noexecServes) != 1) {
      refused->Add(WorkDirectory, errno);
      continue;
    }
    // The file system that just filled would fill again.
    if (OnFilledDevice(DATWorkPlaceFd())) {
      DATLeaveWorkPlace();
      refused->Add(host.c_str(), ENOSPC);
      continue;
    }
    nextTempPlace = i + 1;
    return true;
  }
  return false;
}

enum class Held { Yes, RootServes, No };

// One pass over the places: the current drive, then off the drives.
// Private to the user: the archives in it are run next. It is opened here
// and held to the end (DATOpenWorkPlace), so that a rename or a look-alike
// put in its place changes nothing. A drive that cannot hold it
// (read-only, not the user's to write, mounted noexec, full) or whose
// every name is taken sends it off the drives; where no place there holds
// it either, a drive with every name taken has its root serve, as the
// extraction decides. noexecServes: a place mounted noexec will do (the
// second pass).
Held HoldWorkDirectory(char drive, bool noexecServes, Refusals* refused) {
  char root[4] = {drive, ':', '\\', '\0'};
  std::string rootHost, host;
  bool taken = false;
  if (!DosResolve(root, &rootHost)) {
    std::snprintf(WorkDirectory, kPathSize, "%c:\\%s%04d", drive, kWorkDirPrefix, 0);
    refused->Add(WorkDirectory, errno);
  } else if (HostMakeWorkDir(rootHost.c_str(), &host, true) == 0) {
    std::snprintf(WorkDirectory, kPathSize, "%c:\\%s", drive, PathBaseName(host.c_str(), kHostPath));
    if (DATOpenWorkPlace(WorkDirectory, noexecServes) == 1) return Held::Yes;
    refused->Add(WorkDirectory, errno);
  } else {
    int why = errno;
    std::snprintf(WorkDirectory, kPathSize, "%c:\\%s", drive, PathBaseName(host.c_str(), kHostPath));
    taken = why == EEXIST;
    refused->Add(WorkDirectory, why);
  }
  if (HoldOffTheDrives(noexecServes, refused)) return Held::Yes;
  if (!taken || !noexecServes) return Held::No;
  // Held here when it can be; the extraction tries again and tells why it
  // cannot, at the first disk.
  WorkDirectory[0] = '\0';
  DATOpenWorkPlace(WorkDirectory, true);
  return Held::RootServes;
}

// The place being written filled up (or its owner's share of it): the
// archives start afresh in the next temporary place that holds them, with
// nothing left where they were. False, errno kept, when there is none.
bool MoveOffTheFullPlace(const std::vector<uint8_t>& screen) {
  int why = errno;
  struct stat st;
  int fd = DATWorkPlaceFd();
  bool known = fd >= 0 && fstat(fd, &st) == 0;
  if (!DATLeaveWorkPlace()) {
    errno = why;
    return false;
  }
  if (known) filledDevices.push_back(uint64_t(st.st_dev));
  // The box as it was, without the progress lines of the place left.
  std::memcpy(ScrMemory(), screen.data(), kScreenBytes);
  Refusals ignored;
  if (HoldOffTheDrives(false, &ignored) || HoldOffTheDrives(true, &ignored)) return true;
  WorkDirectory[0] = '\0';
  errno = why;
  return false;
}

constexpr char kWaitText[] = "Please wait...";
constexpr int kWaitMargin = 10;

// The notice while the archives are written, at least as wide as `width`.
void ShowWaitBox(int width) {
  const int text = int(sizeof kWaitText) - 1;
  const int left = width > text + 2 * kWaitMargin ? (width - text) / 2 : kWaitMargin;
  const int right = width > text + 2 * kWaitMargin ? width - text - left : kWaitMargin;
  MessageBox(kNoticeFrame, 11, "", "%*s%s%*s\n", left, "", kWaitText, right, "");
}

}  // namespace

int PrepareWorkDirectory(const char* path) {
  PushColors(kNoticeLook);
  ShowWaitBox(0);
  std::vector<uint8_t> screen(ScrMemory(), ScrMemory() + kScreenBytes);
  // What runs that died left, before any name is chosen.
  DATRemoveDeadRuns();
  nextTempPlace = 0;
  filledDevices.clear();

  // A place where the archives can run as they are; else one mounted
  // noexec, whose archives run from sealed copies in memory.
  char drive = char(std::toupper(static_cast<unsigned char>(UTIGetCurrentDrive())));
  Refusals exec, any;
  if (HoldWorkDirectory(drive, false, &exec) == Held::No) {
    nextTempPlace = 0;
    if (HoldWorkDirectory(drive, true, &any) == Held::No) {
      WorkDirectory[0] = '\0';
      ErrorBox(1, "Unable to extract data files.%s", any.text);
      PopColors();
      return 0;
    }
  }

  // The box grows to hold the overwrite question, as the box of a disk's
  // run grows to hold its text.
  DATSetQuestionHook(ShowWaitBox);
  int result = DATExtractFiles(path);
  while (result != 1 && (errno == ENOSPC || errno == EDQUOT) && MoveOffTheFullPlace(screen))
    result = DATExtractFiles(path);
  DATSetQuestionHook(nullptr);
  if (result != 1) {
    const int why = errno;
    const std::string failed = DATFailedFile();
    if (why == ENOSPC) {
      ErrorBox(1, "The current drive is full. \nPlease free some room and try again.");
    } else if (!failed.empty() && why != 0) {
      // The file that could not be made or written, and why.
      ErrorBox(1, "Unable to extract data files.\n%s: %s.", failed.c_str(), std::strerror(why));
    } else {
      ErrorBox(1, "Unable to extract data files.");
    }
  }
  PopColors();
  return result;
}
