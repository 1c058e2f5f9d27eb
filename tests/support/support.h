// Test fixtures shared by the test programs.
#pragma once

#include <functional>
#include <string>
#include <vector>

// A temporary drive: a fresh host directory mapped as C: (TESSALY_DRIVES),
// made the current directory, with the headless screen reset and the key
// queue emptied. Removed again, with everything in it, on destruction.
struct TempDrive {
  TempDrive();
  ~TempDrive();
  TempDrive(const TempDrive&) = delete;
  TempDrive& operator=(const TempDrive&) = delete;

  std::string root;  // host path of C:\ (no trailing slash)
  // Host path of a DOS-style relative name under the root ("A/B.TXT").
  std::string Host(const std::string& relative) const;
  // Maps a further drive letter to a fresh directory under the root.
  std::string AddDrive(char letter);
  void WriteFile(const std::string& relative, const std::string& bytes, unsigned mode = 0644) const;
  std::string ReadFile(const std::string& relative) const;
  bool Exists(const std::string& relative) const;

 private:
  std::string oldCwd_;
  std::string oldDrives_;
  bool hadDrives_ = false;
  std::string extra_;
};

// Opens the headless screen (once) and resets it, with the reset steps the
// test libraries of higher layers added (the console's stacks).
void HeadlessScreen();
// Steps added by the test libraries of higher layers: run by
// HeadlessScreen, and first thing in a RunInChild child.
using SupportStep = void (*)();
void SupportOnReset(SupportStep step);
void SupportOnChild(SupportStep step);
// The text of a screen row, trailing blanks removed.
std::string Row(int row);
// Runs fn in a forked child and returns its exit status (or 128 + signal).
// With the program's test library linked, the child's exit hook is set so
// that ExitProgram ends it with the code.
// A test assertion that fails in the child, or an exception that leaves
// fn, makes it end with kChildTestFailed.
constexpr int kChildTestFailed = 98;
int RunInChild(const std::function<void()>& fn);

// The accounts the ownership rule reads, a test's own: written into a
// temporary directory of their own and set for this process and, through TESSALY_TEST_PASSWD and
// TESSALY_TEST_GROUP, for the programs it starts (Env() for RunTool);
// the system's again on destruction. Accounts: root (0, group 0), the
// users kOtherUid 4242 and kThirdUid 4343, each with a private group of
// the same number. Groups besides: kSoloGroup 4500 naming root alone,
// kPairGroup 4501 naming root and 4242, kEmptyGroup 4502 with no member;
// kUnnamedGroup 4600 is in neither file.
struct TestAccounts {
  // Whether the programs read them: they do through a seam of test builds.
#if TESSALY_TEST_SEAMS
  static constexpr bool kRead = true;
#else
  static constexpr bool kRead = false;
#endif
  static constexpr unsigned kOtherUid = 4242, kThirdUid = 4343;
  static constexpr unsigned kSoloGroup = 4500, kPairGroup = 4501, kEmptyGroup = 4502, kUnnamedGroup = 4600;
  TestAccounts();
  ~TestAccounts();
  TestAccounts(const TestAccounts&) = delete;
  TestAccounts& operator=(const TestAccounts&) = delete;
  std::string dir, passwd, group;
  std::vector<std::string> Env() const;
};
