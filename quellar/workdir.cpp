// The working directory that the archives are written into, and their
// extraction: on the current drive, or, where that drive cannot hold it,
// in a private temporary place off the drives.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/console.h"
#include "datafile/datafile.h"
#include "platform/dos.h"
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

// The working directory made (0700) in each temporary place in turn until
// one holds it; false when none does.
bool HoldOffTheDrives(bool noexecServes, Refusals* refused) {
  for (const std::string& place : HostTempPlaces()) {
    std::string host;
    if (HostMakeWorkDir(place.c_str(), &host) != 0) {
      refused->Add(host.c_str(), errno);
      continue;
    }
    std::snprintf(WorkDirectory, kPathSize, "%s", host.c_str());
    if (DATOpenWorkPlace(WorkDirectory, noexecServes) == 1) return true;
    refused->Add(WorkDirectory, errno);
  }
  return false;
}

enum class Held { Yes, RootServes, No };

// One pass over the places: the current drive, then off the drives.
// Private to the user: the archives in it are run next. It is opened here
// and held to the end (DATOpenWorkPlace), so that a rename or a look-alike
// put in its place changes nothing. A drive that cannot hold it
// (read-only, not the user's to write, mounted noexec, full) sends it off
// the drives; with every name taken the drive's root serves, as the
// extraction decides. noexecServes: a place mounted noexec will do.
Held HoldWorkDirectory(char drive, bool noexecServes, Refusals* refused) {
  for (int n = 0; n <= kWorkDirLastNumber; ++n) {
    std::snprintf(WorkDirectory, kPathSize, "%c:\\~TMP%04d", drive, n);
    if (!UTIPathExists(WorkDirectory)) break;
  }
  bool made = UTICreatePathMode(WorkDirectory, 0700) == 1;
  int why = errno;
  if (made) {
    if (DATOpenWorkPlace(WorkDirectory, noexecServes) == 1) return Held::Yes;
    refused->Add(WorkDirectory, errno);
  } else if (UTIPathExists(WorkDirectory)) {
    // Held here when it can be; the extraction tries again and tells why
    // it cannot, at the first disk.
    WorkDirectory[0] = '\0';
    DATOpenWorkPlace(WorkDirectory, true);
    return Held::RootServes;
  } else {
    refused->Add(WorkDirectory, why);
  }
  return HoldOffTheDrives(noexecServes, refused) ? Held::Yes : Held::No;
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
  // What runs that died left, before any name is chosen.
  DATRemoveDeadRuns();

  // A place where the archives can run as they are; else one mounted
  // noexec, whose archives run from sealed copies in memory.
  char drive = char(std::toupper(static_cast<unsigned char>(UTIGetCurrentDrive())));
  Refusals exec, any;
  if (HoldWorkDirectory(drive, false, &exec) == Held::No &&
      HoldWorkDirectory(drive, true, &any) == Held::No) {
    WorkDirectory[0] = '\0';
    ErrorBox(1, "Unable to extract data files.%s", any.text);
    PopColors();
    return 0;
  }

  // The box grows to hold the overwrite question, as the box of a disk's
  // run grows to hold its text.
  DATSetQuestionHook(ShowWaitBox);
  int result = DATExtractFiles(path);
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
