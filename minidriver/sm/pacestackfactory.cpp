// The PACE stack of the manager. Until PaceStack is in, no PACE channel is opened: commands go
// plain through the logging layer; the callbacks are the ones PaceStack takes (password prompt,
// fetch and store, session keys with EF.CardAccess, session parameters) and the configuration is
// the one handed to its setSecureMessagingContext.
#include "minidriver/sm/smapdustackmgr.h"

namespace kelvane::minidriver {

std::unique_ptr<scframework::iso7816::ApduStack> makePaceStack(scframework::iso7816::ApduStack*,
                                                               scframework::pace::PaceStackConfiguration*,
                                                               PaceStackCallbacks) {
  return nullptr;
}

}  // namespace kelvane::minidriver
