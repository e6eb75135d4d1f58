// Which program hosts the library: answered once per process.
#pragma once

namespace kelvane::minidriver {

bool isConsentProcess();
bool isKelvaneUIProcess();
bool isLogonUIProcess();
bool isLsassProcess();
bool isSvchostProcess();
// A session-0 service listed in "ServiceAsUserApp" by file name and SHA-256 of its executable.
bool isServiceAsUserApp();

// Tests only: forget the kept answers so that the next questions read the process facts again.
void resetHostModesForTesting();

}  // namespace kelvane::minidriver

// The same question under the name the start-up uses.
inline bool isServiceAsUserApp() { return kelvane::minidriver::isServiceAsUserApp(); }
