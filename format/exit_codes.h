// The exit codes the distribution program ends with, shared by the
// program, the data file's check that chooses them for its faults, and the
// packer that reports them as the program would.
#pragma once

enum ProgramExit : int {
  kExitDone = 0,         // a normal end; also after a failed extraction and after Yes to the exit question
  kExitFailure = 1,      // the installer did not start, the program's own file cannot be opened; the default
  kExitNoSignature = 2,  // no data file signature at the end of the file
  kExitCrossMatch = 3,   // the leading signature or the block's lengths do not match
  kExitNoMemory = 4,     // no memory for the disk records or a command line
  kExitBadDisk = 5,      // a disk record's number or names are wrong
  // The program could not start: no usable terminal, or a current
  // directory on none of the drives. Nothing was drawn or written.
  kExitNotStarted = 125,
};
