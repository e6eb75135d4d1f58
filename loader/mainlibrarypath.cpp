/*
 * Rewrites the path in place: measures it, finds the last separator, overwrites what follows and
 * zeroes any rest of the old text.
 */
#include "loader/mainlibrarypath.h"

namespace kelvane::loader {

bool makeMainLibraryPath(WCHAR (&path)[kPathChars]) {
  DWORD length = 0;
  while (length < kPathChars && path[length] != 0) ++length;
  if (length == 0 || length == kPathChars) return false;
  DWORD cut = 0;
  // The unsigned index stops at 1, so it cannot wrap below zero.
  for (DWORD i = length - 1; i >= 1; --i)
    if (path[i] == u'\\' || path[i] == u'/') {
      cut = i + 1;
      break;
    }
  if (cut == 0) return false;
  DWORD at = cut;
  for (const WCHAR* name = kMainLibraryName; *name != 0 && at < kPathChars - 1; ++name) path[at++] = *name;
  while (at < kPathChars && path[at] != 0) path[at++] = 0;
  return true;
}

}  // namespace kelvane::loader
