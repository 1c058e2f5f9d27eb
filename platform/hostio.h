// Host I/O of the tools (tessaly-pack, tessaly-sfx): whole writes, reads
// at an offset, copies between open files, files replaced atomically, and
// the program's own directory. POSIX and the host layer's file services only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/hostio_base.h"

// "what: " and the text of errno, for a fault's message.
std::string IoErrnoText(const std::string& what);

// Copies length bytes of in from offset to the current position of out.
// False with errno set (0: in ended first); *readFault tells a fault of
// in from one of out.
bool IoCopyRange(int in, uint64_t offset, uint64_t length, int out, bool* readFault);

// A file being written under a temporary name beside its final path. A
// reader never sees half a file, and a failure leaves the old one as it was.
struct IoReplacement {
  std::string path;  // where the file goes
  std::string temp;  // where it is written meanwhile
  int fd = -1;       // open for writing while it is written
};

// The temporary file is named by this prefix and six letters or digits.
constexpr char kIoReplacePrefix[] = ".tessaly-";

// Creates the temporary file (mode 0600) in path's directory, after
// removing what killed writers left there (IoReplaceClearLeftovers). The
// file is held under an exclusive flock while it is open: that is how a
// later run tells a live writer's file from a dead one's. False with a
// message naming the directory.
bool IoReplaceBegin(const std::string& path, IoReplacement* r, std::string* error);
// Sets the mode, flushes the data to the disk, closes and renames the file
// into place and flushes the directory. On failure the temporary file is
// removed and the message names the file.
bool IoReplaceCommit(IoReplacement* r, mode_t mode, std::string* error);
// Closes and removes the temporary file (harmless when none is open).
void IoReplaceAbort(IoReplacement* r);
// Removes from the directory dir the temporary files of writers that are
// gone: named as IoReplaceBegin names them, regular files of this user,
// and held by no lock. The number removed.
int IoReplaceClearLeftovers(const std::string& dir);
// Removes the temporary file of every replacement still being written;
// async-signal-safe, for a handler that ends the process.
void IoReplaceRemoveUnfinished();

// The directory that holds the program's own executable (as the host
// layer finds it, also without /proc; "." when unknown).
std::string IoSelfDir();
