// The run sequence after start-up: data file check, opening screens, the
// menu loop with one extraction per run, the hard disk copy, the closing
// question and notice, and the orderly end.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/console.h"
#include "datafile/datafile.h"
#include "platform/cp437.h"
#include "platform/screen.h"
#include "quellar/quellar.h"
#include "utilities/utilities.h"

namespace {

char destinationPath[kDestinationSize + 1];
// What the copy's checks passed, held to the end of the run.
Destination destination;
bool filesExtracted = false;

// Replaces the program by the installer; comes back only when it could
// not be started, or the destination's name no longer leads to the
// directory that was checked, and then ends the run with exit code 1.
[[noreturn]] void StartInstaller(const std::string& installer) {
  if (!DestinationStillHeld(destination)) ExitProgram(kExitFailure);
  char* argv[2] = {strdup(installer.c_str()), nullptr};
  RemoveWorkFiles();
  const ScreenBackend* backend = ScrBackend();
  // The installer gets the terminal in its normal state.
  ScrClose();
  UTIExec(argv);
  int execErrno = errno;
  std::free(argv[0]);
  // The failure is explained on our own screen again.
  std::string ignored;
  if (backend != nullptr) ScrOpen(backend, &ignored);
  errno = execErrno;
  SpawnErrorBox();
  ExitProgram(kExitFailure);
}

void ClosingSteps() {
  // Without any disk there is no record 1: its subdirectory counts as empty.
  const char* subdirectory =
      dataHeader.diskCount > 0 && diskRecords[0] != nullptr ? diskRecords[0]->subdirectory : "";
  // Its name as the host spells the one the screen would show.
  std::string installer =
      DestinationFindFile(destination, subdirectory, Cp437TextToUtf8(dataHeader.installerName).c_str());

  if (!installer.empty() && dataHeader.installerName[0] != '\0' &&
      YesNoBox(10, kProgramTitle, "Do you want to install %s now?", dataHeader.shortDescription) == 1) {
    StartInstaller(installer);
  }
  if (dataHeader.readmeName[0] != '\0') {
    PushColors(kTitleLook);
    OkBox(10, kProgramTitle,
          "Please read the file \"%s\" located in %s \nfor instructions on how to install the software.",
          dataHeader.readmeName, subdirectory);
    PopColors();
  }
}

}  // namespace

void RunSequence() {
  DATReadHeader(selfFile, selfPath);
  CapitalizeBaseName();
  ShowNotice();
  ShowTerms();

  filesExtracted = false;
  std::memset(destinationPath, 0, sizeof destinationPath);
  for (;;) {
    MainMenu();
    if (!filesExtracted) {
      if (PrepareWorkDirectory(selfPath) != 1) break;
      filesExtracted = true;
    }
    if (HardDiskCopy(destinationPath, kDestinationSize, &destination) != 1) continue;
    ClosingSteps();
    break;
  }
  // The records stay loaded: ExitProgram's removal of the extracted files
  // needs their file names, and the process end releases them.
  ExitProgram(kExitDone);
}
