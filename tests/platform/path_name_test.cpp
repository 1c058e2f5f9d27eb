/*
 * Checks where the last name of a path starts, both as an index and as the text from there. Host
 * paths split at the slash only; DOS paths also at the backslash and after a drive colon. A path
 * that ends in a separator has an empty name starting at its end.
 */
#include "platform/path_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PathBaseName, EachFormItsSeparators) {
  const struct {
    const char* path;
    PathForm form;
    std::size_t start;
    const char* base;
  } cases[] = {
      {"", kHostPath, 0, ""},
      {"name", kHostPath, 0, "name"},
      {"/usr/bin/prog", kHostPath, 9, "prog"},
      {"/", kHostPath, 1, ""},
      {"dir/", kHostPath, 4, ""},
      {"a\\b", kHostPath, 0, "a\\b"},  // a backslash is part of a host name
      {"C:x", kHostPath, 0, "C:x"},
      {"", kDosPath, 0, ""},
      {"README.TXT", kDosPath, 0, "README.TXT"},
      {"C:\\SOFT\\README.TXT", kDosPath, 8, "README.TXT"},
      {"C:README.TXT", kDosPath, 2, "README.TXT"},
      {"C:", kDosPath, 2, ""},
      {"C:\\", kDosPath, 3, ""},
      {"SOFT/SUB\\FILE", kDosPath, 9, "FILE"},
      {"SOFT\\SUB/FILE", kDosPath, 9, "FILE"},
      {"\\FILE", kDosPath, 1, "FILE"},
      {"X", kDosPath, 0, "X"},
  };
  // C:\SOFT\README.TXT has eight characters before its name, hence start 8.
  for (const auto& c : cases) {
    EXPECT_EQ(PathBaseStart(c.path, c.form), c.start) << c.path;
    EXPECT_STREQ(PathBaseName(c.path, c.form), c.base) << c.path;
  }
}

}  // namespace
