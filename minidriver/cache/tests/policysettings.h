// An empty in-memory registry with the policy key, and the process's settings over it, for the
// test's life.
#pragma once

#include <string>

#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/registry.h"
#include "platform/winerror.h"

namespace kelvane::minidriver {

// Replaces the process-wide registry store and g_settings, so two objects must not be alive at
// once: the first to go would take the store and settings from the other.
class PolicySettings {
 public:
  static constexpr const char16_t* kCardName = u"Test Card";

  // The store comes first, since the key is created in whichever store is installed.
  PolicySettings() {
    platform::setRegistryStore(platform::makeMemoryRegistryStore());
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicyKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_policy, nullptr);
    g_settings.reset(new MinidriverSettings(kCardName));
  }
  ~PolicySettings() {
    RegCloseKey(m_policy);
    g_settings.reset();
    platform::setRegistryStore(nullptr);
  }
  // A copy would close the same key handle twice and reset the globals twice.
  PolicySettings(const PolicySettings&) = delete;
  PolicySettings& operator=(const PolicySettings&) = delete;

  void setPolicy(const char16_t* name, DWORD value) const {
    RegSetValueExW(m_policy, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  }
  // The caller supplies the terminators: one after each string and one more at the end. Build the
  // text with an explicit length, as a plain literal stops at its first null.
  void setPolicyMultiString(const char16_t* name, const std::u16string& multi) const {
    RegSetValueExW(m_policy, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                   static_cast<DWORD>(multi.size() * 2));
  }
  // A value under the card's own key.
  static void setCardValue(const char16_t* name, DWORD value) {
    HKEY card = nullptr;
    const std::u16string path = std::u16string(kCardKeyPrefix) + kCardName;
    // When the key cannot be created, the value is silently left unset.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &card, nullptr) !=
        ERROR_SUCCESS)
      return;
    RegSetValueExW(card, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(card);
  }

 private:
  HKEY m_policy = nullptr;
};

}  // namespace kelvane::minidriver
