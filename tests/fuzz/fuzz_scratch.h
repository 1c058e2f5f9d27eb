// The scratch directory of a fuzz target.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

// Makes a fresh directory under /tmp, removed when the fuzzer exits.
inline std::string MakeScratch(const char* name) {
  static std::string root;
  root = std::string("/tmp/") + name + "-XXXXXX";
  if (!mkdtemp(root.data())) std::abort();
  std::atexit([] { std::filesystem::remove_all(root); });
  return root;
}

// How many entries of dir are none of the names allowed.
inline int StrayEntries(const std::string& dir, std::initializer_list<const char*> allowed) {
  int stray = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    bool known = false;
    for (const char* name : allowed) known = known || entry.path().filename() == name;
    if (!known) ++stray;
  }
  return stray;
}
