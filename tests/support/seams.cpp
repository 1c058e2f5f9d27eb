// The state behind a test build's hooks. Linked into every program of
// such a build through the host layer, so that the environment's switches
// are read before main. C library only: the disk-archive program links it
// too, and that one has no C++ runtime.
#include "tests/support/seams.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "platform/test_hooks.h"

namespace {

constexpr const char* kFaultVariable = "TESSALY_FAULT_WRITE_LIMIT";
constexpr const char* kPasswdVariable = "TESSALY_TEST_PASSWD";
constexpr const char* kGroupVariable = "TESSALY_TEST_GROUP";
constexpr const char* kKillAtCommitVariable = "TESSALY_TEST_KILL_AT_COMMIT";

int64_t writeLimit = -1;   // bytes left before writes come back short; -1: off
char* childLog = nullptr;  // nullptr inherits the program's own descriptors
const char* lastShown = "";
bool failNextAllocation = false;
// The account files the ownership rule reads; "" for the system's.
const char* passwdFile = "";
const char* groupFile = "";

int64_t WriteRoom() { return writeLimit; }

void Wrote(int64_t bytes) {
  if (writeLimit >= 0) writeLimit -= bytes;
}

// Read between fork and exec: no allocation.
const char* ChildLog() { return childLog != nullptr ? childLog : ""; }

void ErrorShown(const char* text) { lastShown = text; }

bool FailScreenAllocation() {
  bool fail = failNextAllocation;
  failNextAllocation = false;
  return fail;
}

const char* PasswdFile() { return passwdFile; }

// An unpacking killed the moment its commit is recorded, when the
// environment asks for it.
void Committed() {
  const char* kill = getenv(kKillAtCommitVariable);
  if (kill != nullptr && strcmp(kill, "1") == 0) raise(SIGKILL);
}
const char* GroupFile() { return groupFile; }

struct FromEnvironment {
  FromEnvironment() { SeamsFromEnvironment(); }
} fromEnvironment;

}  // namespace

TestHooks gTestHooks = {WriteRoom,  Wrote,     ChildLog, nullptr, ErrorShown, nullptr, FailScreenAllocation,
                        PasswdFile, GroupFile, Committed};

void DosFaultWriteLimit(int64_t bytes) { writeLimit = bytes < 0 ? -1 : bytes; }

void DosSetChildLog(const char* hostPath) {
  free(childLog);
  childLog = nullptr;
  if (hostPath != nullptr && *hostPath != '\0') {
    childLog = strdup(hostPath);
    if (childLog == nullptr) abort();
  }
}

void SetExitHook(ExitHook hook) { gTestHooks.exit = hook; }

const char* ErrorBoxLastText() { return lastShown; }

void ConsoleSetKeyObserver(ConsoleKeyObserver observer) { gTestHooks.keyWait = observer; }

void ConsoleFailNextScreenAllocation() { failNextAllocation = true; }

void SeamsFromEnvironment() {
  const char* limit = getenv(kFaultVariable);
  long long bytes = -1;
  if (limit != nullptr && *limit != '\0') {
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(limit, &end, 10);
    if (errno == 0 && end != limit && *end == '\0') bytes = v;
  }
  DosFaultWriteLimit(bytes);
  DosSetAccountFiles(getenv(kPasswdVariable), getenv(kGroupVariable));
}

void DosSetAccountFiles(const char* passwd, const char* group) {
  // Kept as given: the environment's strings, or a test's own that live
  // as long as it uses them.
  passwdFile = passwd != nullptr ? passwd : "";
  groupFile = group != nullptr ? group : "";
}
