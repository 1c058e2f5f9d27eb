// The hard disk copy: the destination entry, its checks in their fixed
// order, and one archive run per disk.
#include <cstring>
#include <string>

#include "console/console.h"
#include "datafile/datafile.h"
#include "platform/keyboard.h"
#include "quellar/quellar.h"
#include "utilities/utilities.h"

namespace {

constexpr int kDepthWarning = 6;

// The last check: a destination that another user can change (theirs, a
// link of theirs, or below a directory anyone may rename in) could hand
// the copy, and the installer started from it, to them. The message names
// the path as typed.
int ReachableByNobodyElse(const std::string& path, const char* typed) {
  if (UTIOthersCanChange(path) != 1) return 1;
  ErrorBox(1, "The directory %s\ncan be changed by another user.\nChoose another destination.", typed);
  return 0;
}

}  // namespace

int CheckDestination(const char* destination) {
  std::string path = destination != nullptr ? destination : "";
  for (char& c : path) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }

  if (path.empty()) {
    OkBox(10, "", "No destination path specified.");
    return 0;
  }
  if (path[0] == 'A' || path[0] == 'B') {
    OkBox(10, "", "Invalid disk drive. Please choose a hard disk drive.");
    return 0;
  }
  if (UTIDriveReady(path) != 1) {
    OkBox(10, "", "The drive %c: does not respond.\nChoose a valid destination path.", path[0]);
    return 0;
  }
  if (UTIPathDepth(path) >= kDepthWarning &&
      YesNoBox(10, kProgramTitle, "The path %s\nmay be too deep for MS-DOS.\nCreate the directory anyway?",
               path.c_str()) != 1) {
    return 0;
  }
  if (UTIPathExists(path) == 1) {
    if (UTIFileExists(path, "*.*") == 1) {
      PushColors(kErrorLook);
      int answer =
          YesNoBox(10, kProgramTitle,
                   "Directory %s is not empty.\nWrite to this directory anyway?\n\nWARNING: files with the "
                   "same names will be overwritten.",
                   path.c_str());
      PopColors();
      if (answer != 1) return 0;
    }
    return ReachableByNobodyElse(path, destination);
  }
  if (YesNoBox(10, kProgramTitle, "The directory %s\ndoes not exist. Would you like to create it?",
               path.c_str()) != 1) {
    return 0;
  }
  if (ReachableByNobodyElse(path, destination) != 1) return 0;
  if (UTICreatePath(path) == 1) return 1;
  ErrorBox(1, "The path %s\ncannot be created.", path.c_str());
  return 0;
}

int HardDiskCopy(char* destination, int capacity) {
  DrawTitleBar();

  PushColors(kTitleLook);
  MessageBox(kTitleFrame, 4, "", "                    Hard disk copy                     ");
  PopColors();

  PushColors(kPanelLook);
  ShowPackageInfo(8);
  PopColors();

  PushColors(kPanelLook);
  MessageBox(kTitleFrame, 14, "", "Enter full path of location for extraction of software masters:\n\n\n");
  PopColors();

  FooterTexts[0] = "ENTER: validate";
  FooterTexts[1] = "Esc: cancel";
  FooterTexts[2] = "F3: exit";
  DrawFooter(3);

  PushColors(kEntryLook);
  // The buffer holds capacity characters and the terminator.
  std::strncpy(destination, dataHeader.defaultDestination, std::size_t(capacity));
  destination[capacity] = '\0';

  PrintAt(17, 12, "[");
  PrintSpaces(capacity);
  Print("]");

  int result = 0;
  for (bool finished = false; !finished;) {
    switch (EditField(17, 13, destination, capacity)) {
      case kScanEnter: {
        if (CheckDestination(std::string(destination).c_str()) != 1) break;
        result = 1;
        for (int i = 0; i < dataHeader.diskCount; ++i) {
          std::string directory = UTIMakePath(destination, diskRecords[i]->subdirectory);
          if (RunDiskArchive(i, directory.c_str()) != 1) {
            result = 0;
            break;
          }
        }
        if (result == 1) {
          PushColors(kNoticeLook);
          OkBox(10, "", "The software has been successfully copied\nto %s.", destination);
          PopColors();
          finished = true;
        }
        break;
      }
      case kScanEsc:
        finished = true;
        break;
      case kScanF3:
        ConfirmExit();
        break;
      default:  // PgUp, PgDn: nothing to do here
        break;
    }
  }
  PopColors();
  return result;
}
