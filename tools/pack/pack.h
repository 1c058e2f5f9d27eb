// The packer's commands and the pieces they share.
#pragma once

#include <cstdint>
#include <string>

extern const char* packProgram;  // argv[0], for messages

__attribute__((format(printf, 1, 2))) void PackComplain(const char* format, ...);

// The directory holding the packer's own executable.
std::string PackSelfDir();
// Reads a whole regular file of at most maxBytes.
bool PackReadFile(const std::string& path, uint64_t maxBytes, std::string* bytes, std::string* error);

// Terms pages: parses a publisher's file (four pages separated by lines
// "----"), checks the limits and lays the pages out as the terms area
// holds them (kTermsTextSize bytes behind the magic and the used flag).
bool PackParseTerms(const std::string& path, std::string* area, std::string* error);
// Overwrites the terms area of a program image in place. The magic must
// occur exactly once.
bool PackPlaceTerms(std::string* image, const std::string& area, std::string* error);
// Where the terms area starts in an image: offset, or -1 none, -2 several.
int64_t PackFindTermsArea(const std::string& image);

int PackBuild(int argc, char** argv);
int PackDisk(int argc, char** argv);
int PackList(int argc, char** argv);
