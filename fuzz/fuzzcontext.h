// The per-card context record of the entry-point targets: in the CARD_DATA with the host's two
// allocation callbacks, its lock ready and the module handle set, as an acquired context leaves it.
#pragma once

#include "fuzz/fuzzsupport.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/settings/globals.h"
#include "platform/sync.h"

namespace fuzz {

inline kelvane::minidriver::MinidriverContext* makeContext(CARD_DATA& cardData, PFN_CSP_ALLOC pfnAlloc,
                                                           PFN_CSP_FREE pfnFree) {
  static int moduleToken = 0;
  g_moduleHandle.store(reinterpret_cast<HMODULE>(&moduleToken));
  cardData.dwVersion = CARD_DATA_CURRENT_VERSION;
  cardData.pfnCspAlloc = pfnAlloc;
  cardData.pfnCspFree = pfnFree;
  kelvane::minidriver::MinidriverContext* context = kelvane::minidriver::constructContextRecord(&cardData);
  check(context != nullptr, "no context");
  InitializeCriticalSection(&context->m_csLock);
  cardData.pvVendorSpecific = context;
  return context;
}

}  // namespace fuzz
