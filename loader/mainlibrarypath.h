// Where the loader finds the main library: in its own folder.
#pragma once

#include "platform/wintypes.h"

namespace kelvane::loader {

inline constexpr DWORD kPathChars = 4096;
// Appended after the folder's own separator, so the path has two of them, as Windows accepts.
inline constexpr WCHAR kMainLibraryName[] = u"/libmdcore64.so";

// Turns the loader's own module path in the buffer into the main library's path: cut after the
// last "\" or "/" (searched from the last character down to the second), then the name appended,
// truncated to the buffer. False, with the buffer as it was, when the text is empty, not
// terminated within the buffer or has no such separator: then nothing is to be loaded.
bool makeMainLibraryPath(WCHAR (&path)[kPathChars]);

}  // namespace kelvane::loader
