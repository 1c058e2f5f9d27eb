// The standard descriptors at program entry.
#pragma once

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file opened later (the terminal, an archive) takes a standard number
// and receives what is meant for standard output or error. Remembers which
// ones were closed. Called first thing at entry.
void StdFdsInit();
// True when the descriptor (0, 1 or 2) was closed when StdFdsInit ran.
bool StdFdClosedAtStart(int fd);
