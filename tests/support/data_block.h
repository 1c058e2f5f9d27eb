// The appended block of a package whose disks are held in memory, made of
// the writer's own pieces, for fixtures (no limits are checked: fixtures
// may break them).
#pragma once

#include <string>

#include "datawriter/datawriter.h"

inline std::string BuildDataBlock(const PackageInput& pkg) {
  std::string block = DataBlockHead(pkg);
  for (const DiskInput& d : pkg.disks) block += d.contents;
  return block + DataBlockTail(pkg, block.size());
}
