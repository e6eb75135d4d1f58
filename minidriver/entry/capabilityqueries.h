// What the query entry points and the card properties that give the same records share: the
// capability object's answers, the capability record, the free-space record and the key-size log.
#pragma once

#include "minidriver/card/capabilities.h"
#include "minidriver/entry/context/cardmod.h"
#include "minidriver/settings/globals.h"

namespace kelvane::minidriver {

class SmartcardInterface;

// Without the capability object (not attached) the card family counts as read-only and able to do
// nothing optional.
inline bool isCardReadOnly() { return g_capabilities == nullptr || g_capabilities->isReadOnly(); }
template <bool (Capabilities::*Query)()>
bool supports() {
  return g_capabilities != nullptr && (g_capabilities.get()->*Query)();
}

// Version 1 with certificate compression and key generation, and its three log lines.
CARD_CAPABILITIES cardCapabilities();
// The three counts of the record from the card object (0xFFFFFFFF first, so a failing card
// object leaves them unknown), and their log lines; the version is left alone.
DWORD queryFreeSpace(SmartcardInterface& card, CARD_FREE_SPACE_INFO& info);
// The log lines of a key-size answer.
void logKeySizes(DWORD keySpec, const CARD_KEY_SIZES& keySizes);

}  // namespace kelvane::minidriver
