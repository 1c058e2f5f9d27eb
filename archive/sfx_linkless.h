// Destinations whose file system holds no links (FAT, exFAT): a hard link
// is laid as a copy of its file, a symbolic link is named and left out.
#pragma once

#include <stdint.h>

namespace unpack {

// True when a link call's error says the file system cannot hold links of
// that kind at all (rather than that this one failed).
bool SfxNoLinksThere(int err);
// What the run keeps of a file's inode number: 32 bits of it (never 0),
// which tell it from any other file on its file system that a hard link
// could meet.
inline uint32_t SfxInodeMark(uint64_t ino) {
  uint32_t mark = uint32_t(ino) ^ uint32_t(ino >> 32);
  return mark != 0 ? mark : 1;
}

// Lays toName (in toDir) as a copy of the file fromName (in fromDir), with
// its mode and times, once fromName is checked to be the file whose inode
// has the mark inoMark (on the file system of fromDir). Never follows a symbolic link, never writes over an
// entry. 0, or the errno of the failing step (ESTALE: fromName is another file now); a copy cut short is
// removed.
int SfxCopyForLink(int fromDir, const char* fromName, uint32_t inoMark, int toDir, const char* toName);

}  // namespace unpack
