// The last component of a path, as text: a host path separates its
// components with '/'; a DOS path with '\' or '/', behind an optional
// drive prefix ("C:"). Nothing is looked up.
#pragma once

#include <stddef.h>

enum PathForm : int { kHostPath, kDosPath };

// Where the last component starts: behind the last separator, else behind
// the drive prefix, else at 0.
size_t PathBaseStart(const char* path, PathForm form);
// The last component ("" for a path that ends in a separator): a pointer
// into path.
const char* PathBaseName(const char* path, PathForm form);
