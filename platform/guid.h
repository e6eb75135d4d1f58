// GUIDs with the Windows names.
#pragma once

#include "platform/wintypes.h"

// A random (version 4, RFC 4122 variant) GUID from the system's random source: S_OK, E_POINTER
// for a null output, E_FAIL when the random source fails (the output is then left unchanged).
HRESULT CoCreateGuid(GUID* pguid);
