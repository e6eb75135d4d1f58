// The PACE stack of the manager: PaceStack over the lower stack, given the manager's configuration
// first and then the callbacks (password prompt, fetch and store, the session record with EF.CardAccess).
#include "minidriver/sm/smapdustackmgr.h"
#include "scframework/pace/pacestack.h"

namespace kelvane::minidriver {

std::unique_ptr<scframework::iso7816::ApduStack> makePaceStack(scframework::iso7816::ApduStack* lower,
                                                               scframework::pace::PaceStackConfiguration* configuration,
                                                               PaceStackCallbacks callbacks) {
  auto stack = std::make_unique<scframework::pace::PaceStack>(lower);
  stack->setSmConfiguration(configuration);
  stack->setSmSessionStore(std::move(callbacks.session));
  stack->setCredentialCacheCallbacks(std::move(callbacks.fetch), std::move(callbacks.store));
  stack->setPromptCallback(std::move(callbacks.prompt));
  return stack;
}

}  // namespace kelvane::minidriver
