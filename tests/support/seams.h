// The switches of a test build: a disk that fills up, where children's
// output goes, the end of the process, the error box's last text, the
// waits for a key and a screen save without memory. They reach the
// program through its hooks (platform/test_hooks.h).
#pragma once

#include <stdint.h>

// After `bytes` more bytes have been written through DosWrite (or the
// copies), writes come back short with errno ENOSPC; the disk-archive
// program's run takes the same figure at its start. A negative value
// switches it off.
void DosFaultWriteLimit(int64_t bytes);

// When set, the standard output and error of spawned children go to this
// host file (appended) and their input is /dev/null (headless tests).
void DosSetChildLog(const char* hostPath);  // nullptr: inherit

// Tests run the program flow in a child process; this is called before
// the final process exit so that a test can observe the exit code
// (nullptr: none).
using ExitHook = void (*)(int code);
void SetExitHook(ExitHook hook);
// The text the last error box showed, after formatting and cutting.
const char* ErrorBoxLastText();

// Called before each key the console waits for, so that a test can look at
// a box or list while it is up. nullptr: none.
using ConsoleKeyObserver = void (*)();
void ConsoleSetKeyObserver(ConsoleKeyObserver observer);
// Makes the next ScreenSave find no memory (tests of the out-of-memory stop).
void ConsoleFailNextScreenAllocation();

// The account and group files the ownership rule of the host layer reads
// in place of /etc/passwd and /etc/group (nullptr: those). The strings
// must live while they are used. Every program of a test build takes them
// from TESSALY_TEST_PASSWD and TESSALY_TEST_GROUP at start.
void DosSetAccountFiles(const char* passwd, const char* group);

// With TESSALY_TEST_KILL_AT_COMMIT=1 in its environment, an unpacking
// (the disk-archive program's, or the packer's extract) kills itself with
// SIGKILL once it has recorded its commit, before it renames anything.

// Sets the write limit from TESSALY_FAULT_WRITE_LIMIT (bytes; unset, empty
// or not a number: off) and the account files from their variables, as
// every program of a test build does at start for the end-to-end tests.
void SeamsFromEnvironment();
