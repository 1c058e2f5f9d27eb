// DOS services over POSIX: drive letters mapped to host directories, DOS
// paths resolved to host paths, files, directories, find-first/next, disk
// status, processes and the runtime heap figures.
//
// Errors come back as -1 / false with errno set; the numbers the program
// tells apart (2, 7, 8, 12, 22, 28) are the same on Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dos_base.h"
#include "platform/small_std.h"

// The std::string forms of the host layer's Text calls (dos_base.h).
inline std::string DosDriveRoot(char letter) {
  Text root;
  DosDriveRoot(letter, &root);
  return StdString(root);
}
inline bool DosResolve(const char* dosPath, std::string* hostPath) {
  Text host;
  if (!DosResolve(dosPath, &host)) return false;
  *hostPath = StdString(host);
  return true;
}
inline bool DosResolveSpelled(const char* dosPath, std::string* hostPath, std::string* spelled) {
  Text host, dos;
  if (!DosResolveSpelled(dosPath, &host, &dos)) return false;
  *hostPath = StdString(host);
  *spelled = StdString(dos);
  return true;
}
inline std::string DosFromHost(const char* hostPath) {
  Text dos;
  DosFromHost(hostPath, &dos);
  return StdString(dos);
}
inline std::string DosNameAt(int dirFd, const char* name) {
  Text found;
  DosNameAt(dirFd, name, &found);
  return StdString(found);
}

// --- Paths -----------------------------------------------------------------
// A DOS path buffer: 259 characters and the terminator.
constexpr int kPathSize = 260;

// --- Attributes ------------------------------------------------------------
enum : uint8_t {
  kAttrReadOnly = 0x01,
  kAttrHidden = 0x02,
  kAttrSystem = 0x04,
  kAttrVolume = 0x08,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
};
// Get attributes: true for an existing file or directory (the root of a
// ready drive included).
bool DosGetAttr(const char* dosPath, uint8_t* attr);

// --- Files and directories -------------------------------------------------
// Descriptors are host fds. Files are made and deleted through a held
// directory (below); DosMkdir takes a DOS path.
long DosRead(int fd, void* buf, std::size_t n);         // -1 with errno
long DosWrite(int fd, const void* buf, std::size_t n);  // short count on a full disk
int64_t DosSeek(int fd, int64_t offset, int whence);    // SEEK_SET/CUR/END
int64_t DosLength(int fd);
int DosClose(int fd);
int DosMkdir(const char* dosPath, unsigned mode);  // fails when it exists or the parent is missing

// Copying from one open file into another, inside the kernel where the host
// lets it: copy_file_range (which shares blocks where the file system can),
// or, for bytes that do not lie at the same place in a page of both files
// or a destination whose file system only copies bytes (ext4, tmpfs, f2fs,
// FAT, exFAT), splice through a pipe of the copy's own (large: there the
// other calls lose a third of the host's speed); then sendfile; then read
// and write through the caller's buffer. A road the host refuses (ENOSYS:
// an old kernel; EPERM: a container's filter; EXDEV, EINVAL, EOPNOTSUPP:
// files the call cannot join) is left for the next one, also part way
// through a file, and stays left for the rest of that file; so does a
// kernel road that finds nothing more to copy, so that the end is the
// read's to tell.
enum class DosCopyRoad { Kernel, CopyRange, Splice, SendFile, ReadWrite };
struct DosCopyState {
  DosCopyRoad road;  // Kernel for each file: CopyRange or Splice, as the bytes and the file system lie
  void* buffer;      // for the read and write road
  std::size_t bufferSize;
};
// Copies n bytes from in to out, each at its file offset (both move on).
// The count copied: n, or fewer when in ends first (0: it had ended); -1
// with errno on a fault: the read's (EIO) for one of in, ENOSPC when out
// is full (also for a write that came back short). The write-limit seam of
// a test build holds here as for DosWrite.
long DosCopy(int in, int out, std::size_t n, DosCopyState* state);

// Find first / next. The pattern's last component may hold * and ?,
// matched without regard to case; "*.*" matches every name, dotted or
// not. Normal files always match; hidden, system and directory entries
// only when their bit is in the mask. Names starting with '.' are hidden.
struct DosFind {
  char name[256];
  uint8_t attr;
  uint32_t size;
  // internal
  void* dir;
  char pattern[256];
  uint8_t mask;
};
bool DosFindFirst(const char* dosPattern, uint8_t attrMask, DosFind* f);
bool DosFindNext(DosFind* f);
void DosFindClose(DosFind* f);

// --- A directory held open --------------------------------------------------
// The working directory is opened once and every later step goes through
// its descriptor, so that no rename by someone else can swap what is
// written, run or deleted. Names are single components (no '/').
struct DosDirId {
  uint64_t dev;
  uint64_t ino;
};
enum class DosDirRule {
  Private,   // owned by the effective user, no rights for group or others
  Unshared,  // owned by the effective user or root, writable by neither group nor others
};
// Opens a directory (DOS path) without following a final symbolic link and
// checks it against the rule. The descriptor (close-on-exec), or -1 with
// errno: ENOENT from the lookup, ENOTDIR for a file or a symbolic link,
// EPERM when the rule does not hold.
int DosOpenDir(const char* dosPath, DosDirRule rule, DosDirId* id);
// The same for a host path (a working directory off the drives).
int HostOpenDir(const char* hostPath, DosDirRule rule, DosDirId* id);
// Why the file system of a held directory cannot hold a working
// directory: 0 when it can; EROFS mounted read-only, ENOSPC not one free
// block left, EACCES (only when neither) mounted noexec: no archive in it
// could run in place.
int HostDirUnfit(int dirFd);
// True when an entry of that exact name exists (a symbolic link counts).
bool DosExistsAt(int dirFd, const char* name);
// Creates a new file there (never an existing one, never through a
// symbolic link), read and write, close-on-exec; -1 with errno EEXIST when
// any entry of that name is there.
int DosCreateAt(int dirFd, const char* name, unsigned mode);
int DosDeleteAt(int dirFd, const char* name);
// Removes the directory that a DOS path names only while that name still
// refers to the directory identified by id; -1 with errno ESTALE when it
// refers to another one (or to none: the lookup's errno).
int DosRmdirSame(const char* dosPath, const DosDirId& id);
int HostRmdirSame(const char* hostPath, const DosDirId& id);

// --- Working directories and the mark of their run ---------------------------
// A working directory is named "~TMP" and a number (0 to 10000, at least
// four digits). While its run lives, the run holds a lock on it (flock on
// the directory's descriptor, shared with the children it starts) and it
// carries the mark file; a run that died leaves the mark unlocked.
constexpr const char* kWorkDirPrefix = "~TMP";
constexpr int kWorkDirLastNumber = 10000;
constexpr const char* kRunMark = ".tessaly-run";
// Makes the first free "~TMPnnnn" in a host directory, mode 0700, the
// free names found in one reading of the directory; its host path in
// *path (the last name tried, on failure). anyCase: a name that differs
// only in letter case counts as taken (a drive's, whose names are matched
// so). -1 with errno: EEXIST when every name is taken, else the reason the
// directory refused it.
int HostMakeWorkDir(const char* parentHost, std::string* path, bool anyCase = false);
// Takes the lock on a held working directory and puts the mark in it; -1
// with errno (EWOULDBLOCK: another run holds it).
int HostMarkRun(int dirFd);
// Removes, in a host directory, the working directories of runs that
// died: those of the effective user, private, with the mark and not
// locked; only their plain files are deleted (anything else keeps the
// directory). Unmarked ones are left alone.
void HostRemoveDeadRuns(const char* parentHost);

// --- A destination held ------------------------------------------------------
// The destination of a copy is resolved once, checked, and held: children
// get a path that names it, checked to lead there before each one starts.
// Opens what a host path names, a final symbolic link followed (O_PATH,
// close-on-exec: nothing is read or run through the open itself), and
// gives its identity. -1 with errno.
int HostHold(const char* hostPath, DosDirId* id);
// True when the held object is a directory with an entry other than "."
// and "..".
bool DosHeldHasEntries(int heldFd);
// True when the DOS path, resolved as a child resolves it, leads to the
// object identified by id (a final link followed).
bool DosLeadsTo(const char* dosPath, const DosDirId& id);

// --- Processes ---------------------------------------------------------------
// Starts the program that a name in a held directory refers to, looked up
// there only, and waits for it. argv is passed as given, argv[0] included.
// The result is the child's exit code; a child ended by a signal gives
// 128 + the signal number (never 0 or 50); -1 with errno when it cannot
// be started (ENOENT not found, ENOEXEC not executable, ENOMEM no memory).
// A script is read by its interpreter through /dev/fd/N/NAME (or, on a
// kernel without execveat, /proc/self/fd/N/NAME). From a directory whose
// file system is mounted noexec the file runs from a sealed copy in
// memory (a script's interpreter reads /dev/fd/M); where the kernel has
// no memory files that gives -1 with errno EACCES. errFd >= 0: the
// child's standard error goes there.
int DosSpawnAt(int dirFd, const char* name, char* const argv[], int errFd = -1);
// What the host lacked when the last DosSpawnAt could not start its
// program for want of it: "/proc" (a kernel without execveat runs the held
// file through its descriptor's path there, and /proc is not mounted) or
// "memory files" (a file on a noexec mount runs from a sealed copy in
// memory, and the kernel has none); "" when nothing was lacking.
const char* DosSpawnLacked();
// Replaces the process by the program argv[0] names (DOS path), with the
// inherited environment. Returns -1 with errno only on failure.
int DosExec(char* const argv[]);

// --- Private places off the drives ----------------------------------------------
// The host directories for a process's private files, in the order they
// are tried: $TMPDIR (when it names an absolute path), /tmp, /var/tmp.
std::vector<std::string> HostTempPlaces();
// A file of this process alone, read and write, close-on-exec, that no
// name leads to: a memory file, or where the kernel has none (before
// 3.17, or a filter refusing it) a file made in the first temporary place
// that takes one and unlinked at once. -1 with errno.
int HostAnonymousFile(const char* label);

// --- Runtime heap --------------------------------------------------------------
unsigned long HostLargestFreeBlock();
unsigned long HostFreeStack();
