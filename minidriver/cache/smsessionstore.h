// A secure-messaging stack's store of its shared session over a reader's entry of the cache
// manager.
#pragma once

#include <string>

#include "minidriver/cache/cachemanager.h"
#include "scframework/iso7816/smcallbacks.h"

namespace kelvane::minidriver {

// The record is the reader's SM fields as they are: withResponseMac (OPACITY) keeps the
// response-MAC key behind the MAC key, both of one length; a stored MAC key of odd length then
// gives no MAC keys, so that the stack never continues from it. The manager is borrowed.
scframework::iso7816::SmSessionStore smSessionStore(CacheManager& cache, std::string reader, bool withResponseMac);

}  // namespace kelvane::minidriver
