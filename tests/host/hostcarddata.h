// A CARD_DATA as the Windows smart-card stack hands it to CardAcquireContext, for tests.
#pragma once

#include <string>
#include <vector>

#include "minidriver/entry/context/cardmod.h"

namespace kelvane::testing {

// A valid ATR offering T=1 (3B 80 80 01 01) and the default card name.
extern BYTE g_testAtr[5];
extern WCHAR g_testCardName[];

// Version 7, the HostAllocator callbacks, the test ATR and card name, the given handles; the
// host's cache and DH-agreement callbacks fail the test when called; no pad callbacks; an empty
// function table.
CARD_DATA makeCardData(SCARDCONTEXT hSCardCtx = 0, SCARDHANDLE hScard = 0);

// Wide text as the host hands it in a byte buffer: UTF-16LE with its terminator.
std::vector<BYTE> wideBytes(const std::u16string& text);

}  // namespace kelvane::testing
