// What the card-object benchmarks share: the settings ("DisableSM" on) and capabilities a card
// object reads, and one connection to a virtual card in the in-process reader.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "minidriver/card/capabilities.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/settings/xmlconfiguration.h"
#include "platform/pcsc/winscard.h"
#include "platform/registry.h"
#include "tests/card/inprocesscard.h"

namespace benchcard {

inline void useBenchSettings() {
  platform::setRegistryStore(platform::makeMemoryRegistryStore());
  HKEY key = nullptr;
  const std::u16string path = std::u16string(kelvane::minidriver::kCardKeyPrefix) + u"Bench Card";
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  const BYTE on[4] = {1, 0, 0, 0};
  RegSetValueExW(key, u"DisableSM", 0, REG_DWORD, on, sizeof(on));
  RegCloseKey(key);
  g_settings.reset(new kelvane::minidriver::MinidriverSettings(
      u"Bench Card", kelvane::minidriver::ConfigurationLoader::getInstance().load({})));
  g_capabilities.reset(new kelvane::minidriver::TavrinCapabilities());
}

// Puts the card into "Virtual PCD 00 00" of the installed backend and connects to it.
inline void connectBenchCard(vcard::InProcessCards& pcsc, vcard::VirtualCard& card, SCARDCONTEXT& context,
                             SCARDHANDLE& handle) {
  pcsc.addCard(card, u"Virtual PCD 00 00");
  DWORD protocol = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS ||
      SCardConnectW(context, u"Virtual PCD 00 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle,
                    &protocol) != SCARD_S_SUCCESS)
    throw std::runtime_error("no connection to the virtual card");
}

}  // namespace benchcard
