/*
 * Gives the secure-messaging hooks defaults that do nothing and report it inactive, for stacks
 * that do not override them.
 */
#include "scframework/iso7816/apdustack.h"

namespace scframework::iso7816 {

ApduStack::~ApduStack() = default;
void ApduStack::setSecureMessagingContext(void*) {}
bool ApduStack::isSecureMessagingActive() { return false; }
void ApduStack::disableSecureMessaging() {}
void ApduStack::enableSecureMessaging() {}
void ApduStack::resetSecureMessaging() {}

}  // namespace scframework::iso7816
