// Where a test build reaches into the program: a disk that fills up, the
// output of children, the end of the process, the error box's text, the
// waits for a key, the accounts the ownership rule reads and the moment an
// unpacking commits. The
// test-support library sets them; a build without seams has one constant
// set, all off, so every use folds away.
#pragma once

#include <stdint.h>

struct TestHooks {
  // The bytes the disk still takes (-1: no limit), and what a write spent
  // of them.
  int64_t (*writeRoom)();
  void (*wrote)(int64_t bytes);
  // The host file the output of spawned children goes to (appended, their
  // input /dev/null); nullptr or "": they inherit the program's own.
  const char* (*childLog)();
  // Called with the code before the program exits.
  void (*exit)(int code);
  // Called with the text of each error box as it is shown.
  void (*errorShown)(const char* text);
  // Called before each key the console waits for.
  void (*keyWait)();
  // Whether the next saved screen finds no memory.
  bool (*failScreenAllocation)();
  // The account and group files the ownership rule reads in place of
  // /etc/passwd and /etc/group; nullptr or "": those.
  const char* (*passwdFile)();
  const char* (*groupFile)();
  // Called once an unpacking has recorded its commit in its journal,
  // before it renames anything into place (a kill there leaves the commit
  // to the next run).
  void (*committed)();
};

#if TESSALY_TEST_SEAMS
extern TestHooks gTestHooks;
#else
inline constexpr TestHooks gTestHooks{};
#endif
