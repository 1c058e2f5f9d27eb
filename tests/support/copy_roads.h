// The roads a copy between files may have to take, each made by a
// system-call filter as a host makes it: the kernel's copy; no
// copy_file_range (an old kernel); refused by a container; files the
// calls cannot join; refused part way through a file (for the pieces
// shorter than `partWay` bytes, as the last piece of a file is). And a
// disk that fails every read of one file, whichever road the read goes.
#pragma once

#include <sys/syscall.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/dos.h"
#include "tests/support/syscall_filter.h"

struct CopyRoadCase {
  const char* name;
  std::vector<SyscallRule> rules;
  // The road the copy ends on, for bytes at the same place in a page of
  // both files and for others.
  DosCopyRoad lastAligned, lastMisaligned;
};

inline std::vector<CopyRoadCase> CopyRoads(uint32_t partWay) {
  const long range = SYS_copy_file_range, pipe = SYS_splice, send = SYS_sendfile;
  // The count is argument 4 of copy_file_range and splice, 3 of sendfile.
  const SyscallArgTest shortCopy = {4, SyscallArgTest::Below, partWay};
  const SyscallArgTest shortSend = {3, SyscallArgTest::Below, partWay};
  using Road = DosCopyRoad;
  return {
      {"the kernel's copy", {}, Road::CopyRange, Road::Splice},
      {"no copy_file_range", {{range, ENOSYS}}, Road::SendFile, Road::Splice},
      {"kernel copies refused by a container",
       {{range, EPERM}, {pipe, EPERM}, {send, ENOSYS}},
       Road::ReadWrite,
       Road::ReadWrite},
      {"files the calls cannot join",
       {{range, EXDEV}, {pipe, EINVAL}, {send, EINVAL}},
       Road::ReadWrite,
       Road::ReadWrite},
      {"copy_file_range and splice refused part way",
       {{range, EINVAL, {shortCopy}}, {pipe, EINVAL, {shortCopy}}},
       Road::SendFile,
       Road::SendFile},
      {"all refused part way",
       {{range, EOPNOTSUPP, {shortCopy}}, {pipe, EOPNOTSUPP, {shortCopy}}, {send, EPERM, {shortSend}}},
       Road::ReadWrite,
       Road::ReadWrite},
  };
}

// Every read of the file open as fd fails with EIO, by whichever call; with
// `below`, only the reads of fewer bytes (the last piece of a file).
inline std::vector<SyscallRule> ReadFaultOf(int fd, uint32_t below = 0) {
  const uint32_t in = static_cast<uint32_t>(fd);
  auto when = [&](int fdArg, int countArg) {
    std::vector<SyscallArgTest> tests = {{fdArg, SyscallArgTest::Equal, in}};
    if (below > 0) tests.push_back({countArg, SyscallArgTest::Below, below});
    return tests;
  };
  return {{SYS_read, EIO, when(0, 2)},
          {SYS_copy_file_range, EIO, when(0, 4)},
          {SYS_splice, EIO, when(0, 4)},
          {SYS_sendfile, EIO, when(1, 3)}};
}
