// Text and std::string, each from the other: for the code that keeps its
// own text in std::string and calls into the parts written over the small
// containers.
#pragma once

#include <string>

#include "platform/small.h"

inline std::string StdString(const Text& t) { return std::string(t.data(), t.size()); }
inline Text TextOf(const std::string& s) { return Text(s.data(), s.size()); }
