// What an unpacking shows while it runs (sfx_progress.cpp): on a terminal
// one line, redrawn at most ten times a second with the entries laid down,
// their bytes and the share of the archive read, and finished with a line
// break; nothing where the output is no terminal. The names of the entries
// are the verbose road's, printed by the unpacking itself.
#pragma once

#include <stdint.h>

// A run begins: the line is drawn only when `on` and standard output is a
// terminal. archiveLength: the archive's bytes (the share is read against it).
void SfxProgressBegin(bool on, uint64_t archiveLength);
// An entry laid down (bytes: its data), with the archive read up to archiveAt.
void SfxProgressEntry(uint64_t bytes, uint64_t archiveAt);
// Ends a line left open, so that a message starts on a line of its own. Any
// thread may call it.
void SfxProgressBreak();
// The run is over: a sound one draws its last state; the line ends.
void SfxProgressEnd(bool done);
