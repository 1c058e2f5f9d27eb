// Disk and process utilities: stateless operations on DOS paths, drive,
// file and directory tests, directory creation with missing parents, and
// the start of the installer in place of the program. None shows a
// message; failures come back as results. Paths are string values and are
// never changed in place.
#pragma once

#include <string>

std::string UTIParentDir(const std::string& path);
std::string UTIMakePath(const std::string& dir, const std::string& file);
// Name and extension: what follows the last backslash or slash, after an
// optional drive prefix (the part of file that UTIMakePath joins).
std::string UTIFileName(const std::string& path);
int UTIPathExists(const std::string& path);
int UTIDriveReady(const std::string& path);  // 1 ready, 0 not, -1 no letter
int UTICreatePath(const std::string& path);
// As UTICreatePath, making each directory with `mode` (the umask may take
// bits away, never add them); UTICreatePath uses 0755, so that nobody else
// may write in what it makes, whatever the umask.
int UTICreatePathMode(const std::string& path, unsigned mode);
// TRUE when UTICreatePath (path) would create the path now, level by
// level as it does; creates nothing. For a caller that makes the
// directory by another road and must keep the same rule: a path ending in
// a backslash is made in one step, so its parent must be there.
int UTICanCreatePath(const std::string& path);
int UTIPathDepth(const std::string& path);
int UTIFileExists(const std::string& dir, const std::string& name);
std::string UTIFindFile(const std::string& dir, const std::string& name);
char UTIGetCurrentDrive();
// Replaces the program by argv[0]; returns -1 with errno only on failure.
int UTIExec(char* const argv[]);

// Drive number of the BIOS disk service for a drive letter: a 0x00,
// b 0x01, c 0x80 ... z 0x97; -1 for a character that is no letter.
int UTIDriveNumber(char letter);
