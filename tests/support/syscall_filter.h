// A system-call filter for a test's child process: each rule fails one
// call with an errno, as an old kernel (ENOSYS), a container's filter
// (EPERM), files a call cannot join (EXDEV, EINVAL) or a failing disk (EIO)
// would; a rule may hold only where arguments equal a value or are below
// one (a descriptor; a call refused part way through a file).
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/support/old_kernel.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the filter reads an argument's low word first");

struct SyscallArgTest {
  int arg;  // 0 to 5
  enum Test { Equal, Below } test;
  uint32_t value;
};

struct SyscallRule {
  long call;
  int err;
  std::vector<SyscallArgTest> when = {};  // all must hold; none: every call
};

// Whether a rule holds for a call with these arguments.
inline bool SyscallRuleHolds(const SyscallRule& r, long call, const long (&args)[6]) {
  if (r.call != call) return false;
  for (const SyscallArgTest& t : r.when) {
    uint64_t v = static_cast<uint64_t>(args[t.arg]);
    if (v >> 32 != 0 || (t.test == SyscallArgTest::Equal ? uint32_t(v) != t.value : uint32_t(v) >= t.value))
      return false;
  }
  return true;
}

// Installs the rules in this process for good (call it in a child) and
// proves that each holds; false when the host refuses a filter or a rule
// does not hold. The first rule that holds for a call decides.
inline bool InstallSyscallFilter(const std::vector<SyscallRule>& rules) {
  std::vector<sock_filter> program = {TESSALY_FILTER_ARCH_CHECK};
  for (const SyscallRule& r : rules) {
    // The call, then each argument's high word (zero) and low word; every
    // miss jumps behind the rule's refusal.
    const std::size_t end = program.size() + 3 + 4 * r.when.size();
    auto miss = [&] { return static_cast<uint8_t>(end - program.size() - 1); };
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.call), 0, miss()));
    for (const SyscallArgTest& t : r.when) {
      const uint32_t low = offsetof(struct seccomp_data, args) + 8 * static_cast<uint32_t>(t.arg);
      program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low + 4));
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, miss()));
      program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low));
      if (t.test == SyscallArgTest::Equal) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, t.value, 0, miss()));
      } else {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, t.value, miss(), 0));
      }
    }
    program.push_back(
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(r.err) & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  if (!InstallFilterProgram(program.data(), program.size())) return false;
  // Each call once where its rule holds, with arguments that would fail
  // otherwise (descriptors and pointers of -1).
  for (const SyscallRule& r : rules) {
    long args[6] = {-1, -1, -1, -1, -1, -1};
    for (const SyscallArgTest& t : r.when) args[t.arg] = t.test == SyscallArgTest::Equal ? long(t.value) : 0;
    int want = r.err;
    for (const SyscallRule& first : rules) {
      if (SyscallRuleHolds(first, r.call, args)) {
        want = first.err;
        break;
      }
    }
    errno = 0;
    if (syscall(r.call, args[0], args[1], args[2], args[3], args[4], args[5]) != -1 || errno != want)
      return false;
  }
  return true;
}
