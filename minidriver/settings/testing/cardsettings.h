// Settings for tests: an in-memory registry, the process-wide settings of a card "Test Card" and its
// card key, where a test writes DWORD values. Everything is put back when the object goes.
//
//   kelvane::minidriver::testing::CardSettings settings;
//   settings.set(u"PinPadTimeoutDelay", 5);
#pragma once

#include <gtest/gtest.h>

#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/registry.h"
#include "platform/winerror.h"

namespace kelvane::minidriver::testing {

class CardSettings {
 public:
  CardSettings() {
    platform::setRegistryStore(platform::makeMemoryRegistryStore());
    g_settings.reset(new MinidriverSettings(u"Test Card"));
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, g_settings->cardKeyPath().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &m_cardKey, nullptr),
              ERROR_SUCCESS);
  }
  ~CardSettings() {
    RegCloseKey(m_cardKey);
    g_settings.reset();
    platform::setRegistryStore(nullptr);
  }
  CardSettings(const CardSettings&) = delete;
  CardSettings& operator=(const CardSettings&) = delete;

  void set(const char16_t* name, DWORD value) {
    EXPECT_EQ(RegSetValueExW(m_cardKey, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
              ERROR_SUCCESS);
  }

 private:
  HKEY m_cardKey = nullptr;
};

}  // namespace kelvane::minidriver::testing
