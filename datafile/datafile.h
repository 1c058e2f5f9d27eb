// The program's use of the data file appended behind its own executable:
// loading (through the one check of the format library), extraction of
// the embedded files, removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "format/datafile_format.h"

// The working directory the files are extracted into, run from and
// removed from: the program-wide buffer the working directory module owns
// (nullptr: none, as an empty one).
void DATSetWorkDirectory(const char* directory);

// Loaded state, from DATReadHeader to the end of the run.
extern DataFileHeader dataHeader;
extern DiskRecord* diskRecords[kMaxDisks];  // by disk number - 1
extern int diskFileExtracted[kMaxDisks];

int DATReadHeader(const char* path);  // 0, or a fatal stop
// The fatal stop for a fault of the data file at `path`: the message and
// exit code of the fault's row. storeCode false keeps the stored
// FatalExitCode (the check again before the extraction).
[[noreturn]] void DATStopOnFault(const DataFileFault& fault, const char* path, bool storeCode);
int DATExtractFiles(const char* path);  // 1 all written, 0 stopped early
void DATRemoveFiles();
// The path disk k (from 1) is written to, run from and deleted from:
// WorkDirectory, a backslash and the record's fileName; "" for a disk
// without a loaded record. With an empty WorkDirectory it names the root
// of the current drive.
std::string DATOutputPath(int k);
// Releases the loaded disk records (end of the run).
void DATReleaseRecords();
// Back to the state before any load (tests).
void DATResetForTest();
