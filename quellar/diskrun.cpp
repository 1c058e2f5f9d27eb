// Runs one disk's self-extracting archive as a child process on a screen
// of its own, and turns its exit code into a result with a message.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/console.h"
#include "datafile/datafile.h"
#include "platform/dos.h"
#include "platform/screen.h"
#include "platform/signals.h"
#include "quellar/quellar.h"
#include "utilities/utilities.h"

namespace {

constexpr int kArchiveDiskFull = 50;

// Runs the archive the extraction wrote, "ARCHIVE -d -o DEST": looked up
// in the work place it was written into, never by its path again. ARCHIVE
// is its host path, as the archive's own first argument.
int RunArchive(int index, const std::string& dosPath, char* destination, int errFd) {
  std::string name = DATArchiveName(index + 1);
  // Off the drives the path shown is the host path already.
  std::string host = DATWorkDirectoryOffDrives() ? dosPath : "";
  if (name.empty() || (host.empty() && !DosResolve(dosPath.c_str(), &host))) {
    errno = ENOENT;
    return -1;
  }
  char dashD[] = "-d";
  char dashO[] = "-o";
  char* argv[] = {host.data(), dashD, dashO, destination, nullptr};
  return DosSpawnAt(DATWorkPlaceFd(), name.c_str(), argv, errFd);
}

// What the archive wrote to its standard error is handed on to ours (held
// while the screen is up, shown when the program ends); its last line,
// made printable and cut to the box, comes back for the box.
std::string PassOnErrors(int errFd) {
  std::string all;
  char buf[4096];
  long got;
  while ((got = DosRead(errFd, buf, sizeof buf)) > 0) {
    // Only the tail is kept: however much the archive wrote.
    all.append(buf, std::size_t(got));
    if (all.size() > 2 * sizeof buf) all.erase(0, all.size() - 2 * sizeof buf);
    if (write(STDERR_FILENO, buf, std::size_t(got)) < 0) {
      // nowhere to hand it on: the box still shows its last line
    }
  }
  while (!all.empty() && (all.back() == '\n' || all.back() == '\r' || all.back() == ' ')) all.pop_back();
  std::size_t start = all.rfind('\n');
  std::string line = start == std::string::npos ? all : all.substr(start + 1);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  constexpr std::size_t kLastLineMax = 3 * (kScreenCols - 8);
  if (line.size() > kLastLineMax) line.resize(kLastLineMax);
  return line;
}

// The error output of the archive that runs: a termination signal while
// it runs ends the program from inside the wait, before it is passed on,
// so the program's exit passes on what is left of it then.
int runningErrors = -1;

void PassOnRunningErrors() {
  if (runningErrors < 0) return;
  DosSeek(runningErrors, 0, SEEK_SET);
  PassOnErrors(runningErrors);
}

}  // namespace

int RunDiskArchive(int index, const char* destination) {
  std::size_t length = std::strlen(destination);
  char* withDrive = static_cast<char*>(std::malloc(length + 3));
  if (withDrive == nullptr) {
    FatalErrorBox(kExitNoMemory, "Unable to get memory.");
    return 0;  // not reached
  }
  if (length >= 2 && destination[1] == ':') {
    std::snprintf(withDrive, length + 3, "%s", destination);
  } else {
    std::snprintf(withDrive, length + 3, "%c:%s", UTIGetCurrentDrive(), destination);
  }

  ScreenSave();
  PushColors(kDiskRunLook);
  ClearScreen();

  std::string archive = DATOutputPath(index + 1);
  char text[kConFormatSize];
  std::snprintf(text, sizeof text,
                "Disk #%d/%d. Extraction in progress. Please wait...\nRunning: %s %s %s %s", index + 1,
                int(dataHeader.diskCount), archive.c_str(), "-d", "-o", withDrive);
  MessageBox(kNoticeFrame, 1, "", "%s", text);
  // The child's output starts just below the box, which grows when a long
  // command line wraps.
  int lines = 0;
  int width = 0;
  int left = 0;
  int right = 0;
  MeasureBox("", text, &lines, &width, &left, &right);
  GotoRowCol(lines + 3, 0);
  ScrFlush();

  // The terminal belongs to the child while it runs: normal mode, and
  // Ctrl-C reaches the child only.
  // The archive's error output is kept apart: it would be drawn over by
  // the screen coming back before it could be read.
  int errFd = HostAnonymousFile("tessaly-disk-errors");
  static bool passedAtExit = false;
  if (!passedAtExit) passedAtExit = std::atexit(PassOnRunningErrors) == 0;
  runningErrors = errFd;
  SigIgnoreInteractive(true);
  ScrSuspend();
  int status = RunArchive(index, archive, withDrive, errFd);
  int spawnErrno = errno;
  runningErrors = -1;
  const char* lacked = DosSpawnLacked();
  ScrResume();
  SigIgnoreInteractive(false);
  std::string lastLine;
  if (errFd >= 0) {
    DosSeek(errFd, 0, SEEK_SET);
    lastLine = PassOnErrors(errFd);
    DosClose(errFd);
  }
  // The box's own text, then the archive's reason on a line below it.
  std::string reason = lastLine.empty() ? "" : "\n" + lastLine;
  SigCheck();

  PopColors();
  ScreenRestore();

  int result = 0;
  if (status == 0) {
    result = 1;
  } else if (status == -1 && std::strcmp(lacked, "/proc") == 0) {
    // Freeing memory would not help: say what the host lacks.
    ErrorBox(
        1,
        "Unable to start the DOS process.\nThis kernel has no execveat, and /proc, which then\nserves in its "
        "place, is not mounted (%d).",
        spawnErrno);
  } else if (status == -1 && *lacked != '\0') {
    ErrorBox(
        1,
        "Unable to start the DOS process.\nThe working directory is mounted noexec, and this\nkernel has no "
        "memory files to run the archive from (%d).",
        spawnErrno);
  } else if (status == -1) {
    ErrorBox(1, "Unable to start the DOS process.\nFree some memory and retry later (%d).", spawnErrno);
  } else if (status == kArchiveDiskFull) {
    ErrorBox(1, "The disk %c: is full. Please free some space\nor choose another drive.%s", destination[0],
             reason.c_str());
  } else {
    ErrorBox(1,
             "An error occured during the file extraction.\nCheck that your system has enough disk space.%s",
             reason.c_str());
  }
  std::free(withDrive);
  return result;
}
