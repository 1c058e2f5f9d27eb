// The last component of a path, as text.
#include "platform/path_name.h"

std::size_t PathBaseStart(const std::string& path, PathForm form) {
  if (form == kHostPath) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
  }
  std::size_t start = path.size() >= 2 && path[1] == ':' ? 2 : 0;
  std::size_t sep = path.find_last_of("\\/");
  return sep != std::string::npos && sep >= start ? sep + 1 : start;
}

std::string PathBaseName(const std::string& path, PathForm form) {
  return path.substr(PathBaseStart(path, form));
}
