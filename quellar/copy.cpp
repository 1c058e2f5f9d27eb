// The hard disk copy: the destination entry, its checks in their fixed
// order, and one archive run per disk.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "console/console.h"
#include "datafile/datafile.h"
#include "platform/cp437.h"
#include "platform/dos.h"
#include "platform/keyboard.h"
#include "quellar/quellar.h"
#include "utilities/utilities.h"

namespace {

constexpr int kDepthWarning = 6;
// Directories the copy makes: nobody else may write in them, whatever the
// umask, so the destination made now passes its own check on a later run.
constexpr unsigned kDestinationMode = 0755;

// The refusal of a destination that another user can change (theirs, a
// link of theirs, or below a directory anyone may rename in): the copy,
// and the installer started from it, would be theirs to swap. Shown as
// the other refused destinations are, with the two ways out: a place of
// the user's own, or drives mapped elsewhere.
int RefuseChangeable(Destination* destination) {
  OkBox(10, "",
        "The directory %s\ncan be changed by another user.\nChoose a directory of your own, or set "
        "TESSALY_DRIVES.",
        destination->checked);
  DestinationRelease(destination);
  return 0;
}

// The last check, on what is held: the walk by the rule for paths that
// another user may change reaches the very object held, and the name
// children get still leads to it.
int HoldChecked(Destination* destination) {
  HostGuard guard;
  guard.anyEnd = true;
  int fd = HostOpenGuarded(destination->host.c_str(), &guard);
  struct stat st;
  bool same = fd >= 0 && fstat(fd, &st) == 0 && uint64_t(st.st_dev) == destination->id.dev &&
              uint64_t(st.st_ino) == destination->id.ino;
  if (fd >= 0) close(fd);
  if (!same || !DosLeadsTo(destination->spelled.c_str(), destination->id))
    return RefuseChangeable(destination);
  return 1;
}

// The destination as the questions name it: a typed DOS path in capitals,
// as it is made; a pasted host path in its DOS form as the host spells it
// (once resolved, the spelling of what is there and of what will be made).
std::string Named(const Destination& destination) {
  if (!destination.pasted) return destination.checked;
  return destination.spelled.empty() ? destination.typed : destination.spelled;
}

int RefuseCreation(Destination* destination) {
  ErrorBox(1, "The path %s\ncannot be created.", Named(*destination).c_str());
  DestinationRelease(destination);
  return 0;
}

// Makes the destination with its missing parents, each made inside one
// the rule let pass, and holds it; refused before anything is made when
// another user can change the way there.
int MakeGuarded(Destination* destination) {
  HostGuard guard;
  guard.anyEnd = true;
  guard.createMode = kDestinationMode;
  destination->fd = HostOpenGuarded(destination->host.c_str(), &guard);
  if (destination->fd < 0)
    return guard.end == kGuardTheirs ? RefuseChangeable(destination) : RefuseCreation(destination);
  struct stat st;
  if (fstat(destination->fd, &st) != 0) return RefuseCreation(destination);
  destination->id = DosDirId{uint64_t(st.st_dev), uint64_t(st.st_ino)};
  return HoldChecked(destination);
}

}  // namespace

int CheckDestination(Destination* destination) {
  DestinationRelease(destination);
  const char* path = destination->checked;
  if (path[0] == '\0') {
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
               Named(*destination).c_str()) != 1) {
    return 0;
  }
  // The one resolution: every later step works on what it found. A typed
  // path is in the screen's character set, a host name in UTF-8: what is
  // made is named as the screen shows it.
  const std::string resolved = destination->pasted ? destination->typed : Cp437TextToUtf8(path);
  const char* text = resolved.c_str();
  if (!DosResolveSpelled(text, &destination->host, &destination->spelled)) return RefuseCreation(destination);
  destination->fd = HostHold(destination->host.c_str(), &destination->id);
  if (destination->fd >= 0) {
    if (DosHeldHasEntries(destination->fd)) {
      PushColors(kErrorLook);
      int answer =
          YesNoBox(10, kProgramTitle,
                   "Directory %s is not empty.\nWrite to this directory anyway?\n\nWARNING: files with the "
                   "same names will be overwritten.",
                   Named(*destination).c_str());
      PopColors();
      if (answer != 1) {
        DestinationRelease(destination);
        return 0;
      }
    }
    return HoldChecked(destination);
  }
  if (YesNoBox(10, kProgramTitle, "The directory %s\ndoes not exist. Would you like to create it?",
               Named(*destination).c_str()) != 1) {
    DestinationRelease(destination);
    return 0;
  }
  // What is made is what was resolved, by the rule of a path made level by
  // level: one ending in a backslash is made in one step.
  if (!UTICanCreatePath(text)) return RefuseCreation(destination);
  return MakeGuarded(destination);
}

namespace {

constexpr int kFieldRow = 17;
constexpr int kFieldCol = 13;

// The drives and their host directories, one a line, for the box that
// refuses a host path under none of them.
std::string DriveList() {
  std::string list;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string root = DosDriveRoot(letter);
    if (root.empty()) continue;
    if (!list.empty()) list += '\n';
    list += std::string(1, letter) + ": " + root;
  }
  return list;
}

// A host path ("/home/me/apps") stands for the DOS path of the drive it
// lies under. Its DOS form in *dos, or "" with why it has none that fits
// the field.
std::string HostPathInDosForm(const char* host, int capacity, std::string* dos) {
  *dos = DosFromHost(host);
  if (dos->empty()) return std::string("The path ") + host + "\nlies on none of the drives:\n" + DriveList();
  if (dos->size() > std::size_t(capacity)) {
    std::string why = std::string("The path ") + host + "\nis too long for the field as " + *dos + ".";
    dos->clear();
    return why;
  }
  return "";
}

// A host path typed into the field takes its DOS form's place there before
// the checks; *converted keeps that form. False (after a box) when no
// drive holds it or its DOS form does not fit the field.
bool TakeHostPath(char* field, int capacity, std::string* converted) {
  if (field[0] != '/') return true;
  std::string dos;
  std::string why = HostPathInDosForm(field, capacity, &dos);
  if (dos.empty()) {
    OkBox(10, "", "%s", why.c_str());
    return false;
  }
  std::snprintf(field, std::size_t(capacity) + 1, "%s", dos.c_str());
  *converted = dos;
  GotoRowCol(kFieldRow, kFieldCol);
  PrintSpaces(capacity);
  PrintAt(kFieldRow, kFieldCol, "%s", field);
  return true;
}

// Every disk into its directory below the held destination, disk 1 first;
// stops at the first that fails, or when the destination's name no longer
// leads to what was checked.
int CopyDisks(const Destination& destination) {
  for (int i = 0; i < dataHeader.diskCount; ++i) {
    std::string directory = DestinationDiskPath(destination, diskRecords[i]->subdirectory);
    if (!DestinationStillHeld(destination) || RunDiskArchive(i, directory.c_str()) != 1) return 0;
  }
  return 1;
}

// The destination entry: the field's buffer, what its text was checked and
// held as, and how the copy went.
struct DestinationEntry {
  char* field;
  int capacity;
  Destination* destination;
  // The DOS form of the last host path pasted, while the field still holds it.
  std::string converted;
  int result = 0;
  bool finished = false;
};

// The checks, then the copy; a refused check or a failed disk leaves the
// user in the field with the typed text.
void Validate(DestinationEntry* entry) {
  if (!TakeHostPath(entry->field, entry->capacity, &entry->converted)) return;
  DestinationFromField(entry->field, !entry->converted.empty() && entry->converted == entry->field,
                       entry->destination);
  if (CheckDestination(entry->destination) != 1) return;
  entry->result = CopyDisks(*entry->destination);
  if (entry->result == 1) {
    PushColors(kNoticeLook);
    OkBox(10, "", "The software has been successfully copied\nto %s.", entry->destination->typed);
    PopColors();
    entry->finished = true;
  }
}

// A pasted host path comes into the field in its DOS form, in place of
// the text there, before the field's length applies; other pastes are the
// field's to take.
bool ConvertPaste(void* context, std::string* text, int maxLen, bool* replace, std::string* why) {
  if (text->empty() || (*text)[0] != '/') return true;
  std::string dos;
  *why = HostPathInDosForm(text->c_str(), maxLen, &dos);
  if (dos.empty()) return false;
  *text = dos;
  *replace = true;
  static_cast<DestinationEntry*>(context)->converted = dos;
  return true;
}

void Cancel(DestinationEntry* entry) {
  DestinationRelease(entry->destination);
  entry->finished = true;
}

// The field ends on PgUp and PgDn too: nothing to do here.
constexpr ScreenKey<DestinationEntry> kEntryKeys[] = {
    {kScanEnter, "ENTER: validate", Validate},
    {kScanEsc, "Esc: cancel", Cancel},
    {kScanF3, "F3: exit", AskToExit<DestinationEntry>},
    {kScanPgUp, nullptr, nullptr},
    {kScanPgDn, nullptr, nullptr},
};

}  // namespace

int HardDiskCopy(char* field, int capacity, Destination* destination) {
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

  DrawKeyFooter(kEntryKeys, 3);

  PushColors(kEntryLook);
  // The buffer holds capacity characters and the terminator.
  std::strncpy(field, dataHeader.defaultDestination, std::size_t(capacity));
  field[capacity] = '\0';

  PrintAt(kFieldRow, kFieldCol - 1, "[");
  PrintSpaces(capacity);
  Print("]");

  DestinationEntry entry{field, capacity, destination, std::string(), 0, false};
  const EditPaste paste = {ConvertPaste, &entry};
  while (!entry.finished) {
    ActOnKey(kEntryKeys, EditField(kFieldRow, kFieldCol, field, capacity, &paste), &entry);
  }
  PopColors();
  return entry.result;
}
