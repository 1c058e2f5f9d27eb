// A system-call filter that plays an older kernel: every call the kernel
// gained after Linux 3.10 is answered with one error, ENOSYS as that
// kernel (or an emulator) does, or EPERM as some container runtimes do
// with calls they do not know.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#if defined(__x86_64__)
constexpr unsigned kOldKernelArch = AUDIT_ARCH_X86_64;
constexpr unsigned kFirstCallAfter310 = SYS_sched_setattr;  // 314, Linux 3.14
#elif defined(__aarch64__)
constexpr unsigned kOldKernelArch = AUDIT_ARCH_AARCH64;
constexpr unsigned kFirstCallAfter310 = SYS_sched_setattr;  // 274, Linux 3.14
#else
#error "the old-kernel filter knows the system-call numbers of x86-64 and aarch64 only"
#endif

// The start of every filter here: calls of another ABI have other
// numbers, so none of them gets through.
#define TESSALY_FILTER_ARCH_CHECK                                          \
  BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)), \
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kOldKernelArch, 1, 0),           \
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS)

// Installs the program for this process and all it starts; false when the
// kernel refuses it. Once installed it cannot be taken off.
inline bool InstallFilterProgram(sock_filter* program, std::size_t length) {
  struct sock_fprog fprog = {static_cast<unsigned short>(length), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

// A filter that answers the calls numbered first to last with err.
inline bool InstallCallFilter(unsigned first, unsigned last, int err) {
  struct sock_filter filter[] = {
      TESSALY_FILTER_ARCH_CHECK,
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, first, 0, 2),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, last, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return InstallFilterProgram(filter, sizeof filter / sizeof filter[0]);
}

// Every call after Linux 3.10 answered with err; proven on a call every
// kernel since 3.19 has.
inline bool InstallOldKernelFilter(int err) {
  return InstallCallFilter(kFirstCallAfter310, ~0u, err) &&
         syscall(SYS_execveat, -1, "", nullptr, nullptr, 0) < 0 && errno == err;
}
