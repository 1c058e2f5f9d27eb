// Destinations whose file system holds no links (FAT, exFAT): a hard link
// is laid as a copy of its file, a symbolic link is named and left out.
#pragma once

#include <stdint.h>

namespace unpack {

// True when a link call's error says the file system cannot hold links of
// that kind at all (rather than that this one failed).
bool SfxNoLinksThere(int err);
// Lays toName (in toDir) as a copy of the file fromName (in fromDir), with
// its mode and times, once fromName is checked to be the file identified by
// dev and ino. Never follows a symbolic link, never writes over an entry.
// 0, or the errno of the failing step (ESTALE: fromName is another file
// now); a copy cut short is removed.
int SfxCopyForLink(int fromDir, const char* fromName, uint64_t dev, uint64_t ino, int toDir,
                   const char* toName);

}  // namespace unpack
