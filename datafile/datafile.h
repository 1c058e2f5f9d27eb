// The program's use of the data file appended behind its own executable:
// loading (through the one check of the format library), extraction of
// the embedded files, removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "format/datafile_format.h"

// True when the work place named last (DATOpenWorkPlace) is a host path,
// off the drives.
bool DATWorkDirectoryOffDrives();

// Loaded state, from DATReadHeader to the end of the run.
extern DataFileHeader dataHeader;
extern DiskRecord* diskRecords[kMaxDisks];  // by disk number - 1
extern int diskFileExtracted[kMaxDisks];

// Loads the data file of the open file `fd` (the program's own, opened once
// at start) and holds that descriptor to the end of the run: the
// extraction reads through it alone, so a file renamed over the program's
// name meanwhile is never read. `path` names the file in messages only. A
// negative fd is the file that could not be opened. 0, or a fatal stop.
int DATReadHeader(int fd, const char* path);
// The descriptor DATReadHeader holds; -1 before.
int DATDataFile();
// The fatal stop for a fault of the data file at `path`: the message and
// exit code of the fault's row. storeCode false keeps the stored
// FatalExitCode (the check again before the extraction).
[[noreturn]] void DATStopOnFault(const DataFileFault& fault, const char* path, bool storeCode);
// Writes the archives out of the held data file; `path` as above. Into the
// work place held, or else the one named last, opened here (the root of
// the current drive when none was named). 1 all written, 0 stopped early.
int DATExtractFiles(const char* path);
// Deletes the archives the extraction created and removes the working
// directory, all through the work place; closes it (a directory that still
// holds something else stays held, for a later try). Nothing without one.
void DATRemoveFiles();
// The work place: `directory`, the working directory (a DOS path, or a
// host path starting with '/' when it lies off the drives), which must be
// a directory of the effective user's with no rights for anyone else, or,
// when it is empty, the root of the current drive, which neither group nor
// others may write; nullptr: the one named last. The name is kept, also
// when it cannot be held; a place already held stays, whatever is named.
// Held open (DATWorkPlaceFd) from here to DATRemoveFiles; every
// archive is created, run and deleted through it, whatever is renamed
// meanwhile. The working directory is locked and marked as this run's
// (HostMarkRun). 1 when it is held, 0 with errno (EPERM: the check
// failed; EROFS, EACCES, ENOSPC: the place cannot hold the archives or
// run them, HostDirUnfit; such a working directory is removed again).
// noexecServes: a place mounted noexec is taken (its archives are run
// from sealed memory copies, DosSpawnAt). DATExtractFiles opens the place
// named last when none is held, so taking one.
int DATOpenWorkPlace(const char* directory, bool noexecServes = false);
// Removes what runs that died left: their marked, unlocked working
// directories in the current drive's root and in the temporary places.
void DATRemoveDeadRuns();
// The removal at every end of the run: DATRemoveFiles, then what runs
// that died left (DATRemoveDeadRuns), so that a run that never makes a
// working directory removes those too.
void DATRemoveWorkFiles();
// Gives up the work place the archives were being written into (a place
// that filled up): the archives written so far and the working directory
// are removed and forgotten, and no place is held. False when the
// directory could not go (something else is in it): it stays held.
bool DATLeaveWorkPlace();
int DATWorkPlaceFd();  // -1 when none is held
// Disk k's archive (from 1) as an entry of the work place: its fileName,
// or the entry that stands for it regardless of case; "" without a record
// or a work place.
std::string DATArchiveName(int k);
// The DOS path of disk k's archive (from 1) as the screens show it: the
// work place named last, a backslash and the record's fileName; "" for a disk
// without a loaded record. With an empty working directory it names the
// root of the current drive. The files themselves are reached through the
// work place only.
std::string DATOutputPath(int k);
// An output path as the progress row shows it: whole while the overwrite
// question with it fits the widest box, else shortened in the middle
// ("..." for what is left out).
std::string DATShownPath(const std::string& out);
// The output path (as DATShownPath shows it) of the file that the last
// DATExtractFiles could not create or write, errno telling why; "" when
// it stopped for another reason or did not stop.
std::string DATFailedFile();
// Called before the overwrite question is asked, with the width of its
// line and answer, so that the box drawn around the progress row can grow
// to hold it; none by default.
using DATQuestionHook = void (*)(int width);
void DATSetQuestionHook(DATQuestionHook hook);
// The bytes copied between two redraws of the percentage: the copy
// buffer's size, or for a large file the largest power of two under a
// hundredth of it (at most kMaxCopyStep), so that it goes in few kernel
// calls along the file system's own boundaries and still shows every
// whole percent on its way.
constexpr uint32_t kMaxCopyStep = 8u << 20;
uint32_t DATCopyStep(uint32_t bufferSize, uint32_t fileSize);
// The copy buffer's size when kCopyBufferMax bytes could not be had: the
// largest free block the heap reports, but never more than kCopyBufferMax.
uint32_t DATFallbackBufferSize(unsigned long largestFree);
// Releases the loaded disk records and lets go of the held data file (end
// of the run).
void DATReleaseRecords();
// Lets go of the work place without removing anything, and forgets its
// name, so that a test starts with none held (the program itself always
// removes what it wrote).
void DATCloseWorkPlaceForTest();
