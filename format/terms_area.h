// The terms area: a fixed-size block inside the program's executable that
// the packer can overwrite in place with a publisher's own four terms
// pages, leaving the appended data file untouched.
//
// Layout: the 16-byte magic, one byte 1 when pages are present (0 when
// the built-in pages are to be shown), then the four pages, each
// NUL-terminated, back to back. Each page is 12 lines joined by '\n', the
// last line being 56 blanks and the page label ("Page 1/4" ...).
#pragma once

#include <stddef.h>

inline constexpr char kTermsMagic[16] = "TESSALY:TERMS:1";  // 15 characters and the NUL
constexpr size_t kTermsAreaSize = 4096;
constexpr size_t kTermsUsedOffset = sizeof(kTermsMagic);   // the used flag
constexpr size_t kTermsTextOffset = kTermsUsedOffset + 1;  // the first page
constexpr size_t kTermsTextSize = kTermsAreaSize - kTermsTextOffset;
constexpr int kTermsPageLines = 12;
constexpr int kTermsLineWidth = 64;
constexpr int kTermsTextLines = 10;     // pages 1 to 3
constexpr int kTermsLastPageLines = 2;  // page 4
