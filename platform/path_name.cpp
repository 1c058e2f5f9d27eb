// The last component of a path, as text.
#include "platform/path_name.h"

#include <string.h>

size_t PathBaseStart(const char* path, PathForm form) {
  size_t n = strlen(path);
  if (form == kHostPath) {
    const char* slash = strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
  }
  // Testing n first keeps path[1] from being read beyond an empty path's terminator.
  size_t start = n >= 2 && path[1] == ':' ? 2 : 0;
  // i stays one past the character tested, so "C:\A\B" gives 5 and a trailing separator gives n.
  for (size_t i = n; i > start; --i)
    if (path[i - 1] == '\\' || path[i - 1] == '/') return i;
  return start;
}

const char* PathBaseName(const char* path, PathForm form) { return path + PathBaseStart(path, form); }
