// The working directory on the current drive that the archives are
// written into, and their extraction.
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "console/console.h"
#include "datafile/datafile.h"
#include "quellar/quellar.h"
#include "utilities/utilities.h"

char WorkDirectory[kPathSize];

namespace {
// The data file extracts into, runs from and removes this buffer: told
// once, before anything can run.
const bool gTold = (DATSetWorkDirectory(WorkDirectory), true);
}  // namespace

namespace {
constexpr int kLastNumber = 10000;
}

int PrepareWorkDirectory(const char* path) {
  PushColors(kNoticeLook);
  MessageBox(kNoticeFrame, 11, "", "%10sPlease wait...%10s\n", "", "");

  char drive = char(std::toupper(static_cast<unsigned char>(UTIGetCurrentDrive())));
  for (int n = 0; n <= kLastNumber; ++n) {
    std::snprintf(WorkDirectory, kPathSize, "%c:\\~TMP%04d", drive, n);
    if (!UTIPathExists(WorkDirectory)) break;
  }
  // Private to the user: the archives in it are run next. The extraction
  // opens it first and holds it to the end (DATOpenWorkPlace), so that a
  // rename or a look-alike put in its place changes nothing.
  if (UTICreatePathMode(WorkDirectory, 0700) != 1) WorkDirectory[0] = '\0';

  int result = DATExtractFiles(path);
  if (result != 1) {
    if (errno == 28) {
      ErrorBox(1, "The current drive is full. \nPlease free some room and try again.");
    } else {
      ErrorBox(1, "Unable to extract data files.");
    }
  }
  PopColors();
  return result;
}
