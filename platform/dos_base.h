// The drives, DOS path resolution and the program's own file, over the C
// library alone: the part of the host layer that the disk-archive program
// links (it carries no C++ library). dos.h adds the std::string forms for
// the rest of the program.
#pragma once

#include <stdint.h>

#include "platform/small.h"

// --- Drives ----------------------------------------------------------------
// TESSALY_DRIVES maps letters to host directories: "C=/home/u/dos;D=/mnt".
// Unset or empty: C: is the directory the program was started in. In a
// directory, %XX (two hex digits) stands for that byte: the map put back
// into the environment writes '%', ';', '=', blanks and control bytes so,
// and every reader of the map reads it here.
constexpr const char* kDrivesVariable = "TESSALY_DRIVES";

// Reads the map from the environment (and the current directory), then
// puts the resolved map back into the environment so that children
// resolve DOS paths the same way. May be called again (tests).
void DosDrivesInit();
// The host directory of a drive letter (either case), or "" when unmapped.
void DosDriveRoot(char letter, Text* root);
// The current drive, 0 for A: — the mapped drive whose root holds the
// current directory (the longest such root); C: (2) when none does.
int DosCurrentDrive();
// True when the current directory lies under the root of a mapped drive
// (always so when TESSALY_DRIVES is unset: C: is that directory).
bool DosCurrentDirOnDrive();
// The drive letter (upper case) that the map given in TESSALY_DRIVES names
// again first, whatever the directories; 0 when each is named once. The
// last of its directories is the one mapped.
char DosDriveNamedTwice();
// BIOS disk status of a drive number (0x00 A:, 0x01 B:, 0x80 C: ... 0x97
// Z:): 0 when the drive is mapped and its root is an accessible directory.
int DosDiskStatus(uint8_t driveNumber);

// --- Paths -----------------------------------------------------------------
// Resolves a DOS path (drive optional, '\' or '/' separators) to a host
// path. Each existing component is matched regardless of letter case; a
// missing one is kept as given. "." and ".." stay inside the drive. False
// (errno ENOENT) when the drive is unmapped; an empty path is the current
// directory.
bool DosResolve(const char* dosPath, Text* hostPath);
// As DosResolve, also giving the path back in DOS form with its drive,
// rooted, each component as the host spells it ("C:\Soft\NEW" for
// c:\soft\new when Soft exists): resolving that form again picks the
// same entries without any choice among names that differ only in case.
// False with EINVAL when a host name on the way holds a backslash.
bool DosResolveSpelled(const char* dosPath, Text* hostPath, Text* spelled);
// The DOS form of a host path that lies under a mapped drive
// ("C:\SOFT\README.TXT"), or "" when it lies under none (or a name below
// the drive's root holds a backslash).
void DosFromHost(const char* hostPath, Text* dosPath);
// The entry in the directory that stands for name: the name itself when it
// exists, else the first (in byte order) that equals it regardless of case,
// else name.
void DosNameAt(int dirFd, const char* name, Text* found);

// --- The program's own executable ---------------------------------------------
// Where a program finds its own file, in this order: /proc/self/exe; the
// path the kernel was given to start it (AT_EXECFN); argv[0], looked up
// along PATH when it holds no slash. A relative path is made absolute
// against the current directory, or kept relative when that cannot be
// read. Empty when nothing names a program file.
struct HostSelfSources {
  Text procExe;  // the target of /proc/self/exe, "" when unreadable
  Text execFn;   // AT_EXECFN, "" when not given
  Text argv0;
  Text cwd;                    // "" when unreadable
  const char* path = nullptr;  // PATH; nullptr when unset
};
Text HostFindSelfPath(const HostSelfSources& sources);
// HostFindSelfPath over this process's own sources.
Text HostSelfPath();
// The running executable opened for reading (close-on-exec): the very file
// that was executed, whatever was renamed over its name since, where the
// kernel's /proc is there; -1 with its errno when that file cannot be
// read. Without /proc: when the program was started through a directory's
// descriptor (DosSpawnAt), the file in that directory; else the file
// HostSelfPath names, as it stands at the call (call it first thing).
int HostOpenSelf();
// The file an exec through a directory's descriptor names
// ("/dev/fd/N/NAME", N an open directory of this process), opened without
// /proc; -1 with errno ENOENT for any other form.
int HostOpenExecFnAt(const char* execFn);

// --- Paths that another user may change -----------------------------------------
// One rule for every tool that writes where a user points it. Another local
// user may change what a component describes unless it is the user's own
// (the effective user's or root's; under sudo, the effective user root with
// SUDO_UID set, also that user's, as git counts them), and neither its
// group nor others may write it. A directory writable by its group but not
// by others still counts as its owner's alone when the group has exactly
// one member, its owner: every account whose primary group it is, and
// every name its group entry lists, is the owner's (Debian's OpenSSH holds
// it so); a group the accounts do not name, or one without a member, does
// not count. Accounts and groups are read from /etc/passwd and /etc/group
// themselves (no name service: the static programs carry none), and a
// line that refers to another source ('+' or '-') makes a group count as
// shared. A sticky directory that others may write keeps them off what lies
// below it, so it passes above the end (`last` false), never as the end.
// A symbolic link's own bits mean nothing: only its owner counts.
struct stat;
bool HostOthersCanChange(const struct stat& st, bool last);

// How a guarded walk ended.
enum HostGuardEnd : int {
  kGuardOpened = 0,  // the end is open (the result)
  kGuardMissing,     // without createMode: `where` is not there; all before it passed
  kGuardTheirs,      // another user can change `where`
  kGuardFault,       // `where` cannot be opened or made (err: ENOTDIR, ELOOP, ...)
};

struct HostGuard {
  // A relative path starts in this held directory (checked by the caller),
  // named `shown` in `where`; -1: the current directory. An absolute path
  // starts at the root, taken as it is.
  int startFd = -1;
  const char* shown = "";
  // Non-zero: missing directories are made with this mode (the umask may
  // take bits away), each inside the one checked before it.
  unsigned createMode = 0;
  // The end may be something other than a directory.
  bool anyEnd = false;
  // Out.
  HostGuardEnd end = kGuardOpened;
  int err = 0;  // errno with kGuardFault
  Text where;   // the component the walk ended at, as walked
  // How many directories the walk made; once it has opened the end, they
  // are the last `made` components of where (all below the first made
  // are new).
  int made = 0;
};
// Opens what path names one component at a time, each held and judged by
// HostOthersCanChange through its own descriptor before the walk goes on
// below it. A symbolic link is followed only when it is the user's or
// root's, and where it leads is judged the same way (40 links at most;
// a path, or what links make of it, of PATH_MAX bytes or more ends the walk
// with ENAMETOOLONG).
// The end: a directory (O_RDONLY | O_DIRECTORY), or with anyEnd whatever
// it is (O_PATH: nothing is read through the open itself); close-on-exec.
// -1 otherwise, with g->end telling why.
int HostOpenGuarded(const char* path, HostGuard* g);
