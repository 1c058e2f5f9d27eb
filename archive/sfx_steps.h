// Steps of an unpacking that the tests look at one by one.
#pragma once

#include "platform/small.h"

// The stored path cleaned ("a/./b/" is "a/b"), or "" when it would land
// outside the destination (absolute, a ".." component, nothing left).
Text SfxCleanPath(const Text& stored);

// A name as it may go to a terminal: control characters (C0, DEL, and C1
// in UTF-8) and bytes that are not UTF-8 become escapes (\n, \t, \e, \xHH),
// and a backslash is doubled, so that no name can pass for an escape.
Text SfxPrintable(const Text& name);
// The same for a package's own texts (header fields, DOS names): a
// backslash, their path separator, stays single.
Text SfxPrintableText(const Text& text);

// Writer threads for an unpacking on this many processors.
int SfxWriterCount(int processors);
