// Whole writes and reads at an offset, over the C library alone (the
// disk-archive program carries no C++ library); hostio.h adds the rest.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Writes all n bytes, retrying after EINTR and partial writes. False with
// errno set when a write fails.
bool IoWriteAll(int fd, const void* data, size_t n);

// Reads exactly n bytes at offset. False when a read fails (errno set) or
// when the file ends first (errno 0).
bool IoReadAt(int fd, void* data, size_t n, uint64_t offset);
