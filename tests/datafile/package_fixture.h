// Fixtures for tests of the data file and of the exit routine: packages
// written onto a temporary drive, keys typed while a box or question
// waits, and the outcome of a run that ends the program.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "console/console.h"
#include "datafile/datafile.h"
#include "datawriter/datawriter.h"
#include "platform/dos.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/signals.h"
#include "report/report.h"
#include "tests/support/data_block.h"
#include "tests/support/headless.h"
#include "tests/support/keys.h"
#include "tests/support/seams.h"
#include "tests/support/support.h"

namespace fixture {

// Bytes that stand for the program's own load image.
inline std::string StubBytes() {
  std::string stub = "MZ";
  for (int i = 0; i < 300; ++i) stub += char('a' + i % 26);
  return stub;
}

// Contents whose every byte depends on its position, so a chunk copied
// twice or out of order shows.
inline std::string Pattern(std::size_t size, int seed) {
  std::string s(size, '\0');
  uint32_t x = uint32_t(seed) * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 16);
  }
  return s;
}

inline PackageInput Package(const std::vector<std::size_t>& sizes) {
  PackageInput pkg;
  pkg.baseName = "PKG00001";
  pkg.version = "1.0";
  pkg.shortDescription = "Sample package";
  pkg.longDescription = "A sample package for the tests";
  pkg.language = "US";
  pkg.installerName = "INSTALL.EXE";
  pkg.readmeName = "README.TXT";
  pkg.defaultDestination = "C:\\SAMPLE";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    DiskInput d;
    d.fileName = "DISK" + std::to_string(i + 1) + ".EXE";
    d.contents = Pattern(sizes[i], int(i) + 1);
    pkg.disks.push_back(d);
  }
  return pkg;
}

// Writes stub + data block as C:\PROG.EXE; returns its host path.
inline std::string WriteProgram(const TempDrive& drive, const PackageInput& pkg,
                                const std::string& name = "PROG.EXE") {
  drive.WriteFile(name, StubBytes() + BuildDataBlock(pkg), 0755);
  return drive.Host(name);
}

// Loads the program file at a host path as the program loads its own: the
// file opened once and held by the data file from then on.
inline int LoadProgram(const std::string& hostPath) {
  return DATReadHeader(open(hostPath.c_str(), O_RDONLY | O_CLOEXEC), hostPath.c_str());
}

// --- Keys typed while the console waits --------------------------------------
// Each wait of the console takes the next scripted key (0 stands for
// Ctrl-Break) and the screen rows are kept as they were at that moment.
struct Script {
  std::vector<uint16_t> keys;
  std::vector<std::vector<std::string>> screens;  // rows 1..25 at each wait
  std::vector<uint16_t> cursors;                  // cursor shape at each wait
};

inline Script& CurrentScript() {
  static Script script;
  return script;
}

inline void ScriptObserver() {
  Script& s = CurrentScript();
  std::vector<std::string> rows(1, "");
  for (int r = 1; r <= kScreenRows; ++r) rows.push_back(Row(r));
  s.screens.push_back(rows);
  s.cursors.push_back(ScrGetCursorShape());
  if (!s.keys.empty()) {
    KbdQueueKey(s.keys.front());
    s.keys.erase(s.keys.begin());
  }
}

inline void TypeAtWaits(const std::vector<uint16_t>& keys) {
  CurrentScript() = Script{keys, {}, {}};
  ConsoleSetKeyObserver(ScriptObserver);
}

inline uint16_t Key(char c) { return KbdWordForChar(static_cast<unsigned char>(c)); }
using testkeys::kBreak;
using testkeys::kEnter;
using testkeys::kEsc;

// --- Runs that end the program ---------------------------------------------
struct Outcome {
  int status = -1;
  std::string errorText;  // what the last error box showed
  std::string firstRow;   // row 1 when the process ended
  std::string notes;      // what the child added with Note()
};

inline std::string& Notes() {
  static std::string notes;
  return notes;
}
// Kept in the child and handed to the parent with the outcome.
inline void Note(const std::string& text) { Notes() += text; }

inline int& OutcomeFd() {
  static int fd = -1;
  return fd;
}

inline void RecordingExitHook(int code) {
  std::string record = std::string(ErrorBoxLastText()) + '\x1f' + Row(1) + '\x1f' + Notes();
  ssize_t ignored = write(OutcomeFd(), record.data(), record.size());
  (void)ignored;
  _exit(code);
}

// Runs fn in a child; the exit routine's end is recorded there.
inline Outcome RunToExit(const std::function<void()>& fn) {
  Outcome out;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return out;
  }
  OutcomeFd() = fds[1];
  out.status = RunInChild([&] {
    close(fds[0]);
    Notes().clear();
    SetExitHook(RecordingExitHook);
    fn();
  });
  close(fds[1]);
  std::string record;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    record.append(buf, std::size_t(n));
  }
  close(fds[0]);
  std::size_t cut = record.find('\x1f');
  std::size_t cut2 = cut == std::string::npos ? cut : record.find('\x1f', cut + 1);
  if (cut2 != std::string::npos) {
    out.errorText = record.substr(0, cut);
    out.firstRow = record.substr(cut + 1, cut2 - cut - 1);
    out.notes = record.substr(cut2 + 1);
  }
  return out;
}

// Back to the data file's state before any load.
inline void DATResetForTest() {
  DATReleaseRecords();
  std::memset(&dataHeader, 0, sizeof dataHeader);
  for (int& flag : diskFileExtracted) flag = 0;
}

// Fresh program state for each test: no work place held or named, and
// `workDir` (the program's working directory, when given) emptied.
inline void ResetProgramState(char* workDir = nullptr) {
  DATResetForTest();
  DATCloseWorkPlaceForTest();
  if (workDir != nullptr) workDir[0] = '\0';
  FatalExitCode = 1;
  SetExitHook(nullptr);
  SetRemoveFilesHook(nullptr);
  ConsoleSetKeyObserver(nullptr);
  SigClearForTest();
#if TESSALY_TEST_SEAMS
  DosFaultWriteLimit(-1);
#endif
}

}  // namespace fixture
