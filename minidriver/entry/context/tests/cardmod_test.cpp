// The interface header stands alone (first include) and beside the WinSCard declarations.
#include "minidriver/entry/context/cardmod.h"
#include "platform/pcsc/winscard.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

// The record sizes are pinned in the header itself; here the positions and the type widths.
static_assert(sizeof(DWORD) == 4 && sizeof(BOOL) == 4);
// The fields the entry points address by position.
static_assert(offsetof(PIN_INFO, PinCachePolicy) == 20 && offsetof(PIN_INFO, dwFlags) == 32);
static_assert(offsetof(CONTAINER_INFO, pbSigPublicKey) == 16 && offsetof(CONTAINER_INFO, pbKeyExPublicKey) == 32);
static_assert(offsetof(ExtendedPinInfo, uTryLeft) == 20 && offsetof(ExtendedPinInfo, dwUsageRemaining) == 28);
// The host's part of CARD_DATA comes before the function table, the version-7 members last.
static_assert(offsetof(CARD_DATA, pvVendorSpecific) < offsetof(CARD_DATA, pfnCardDeleteContext));
static_assert(offsetof(CARD_DATA, pfnCardCreateContainerEx) + sizeof(void*) == sizeof(CARD_DATA));

TEST(CardModTest, PropertyNamesAreTheInterfaceTexts) {
  struct Row {
    const WCHAR* name;
    std::u16string_view expected;
  };
  const Row rows[] = {
      {CP_CARD_GUID, u"Card Identifier"},
      {CP_CARD_PIN_INFO, u"PIN Information"},
      {CP_PARENT_WINDOW, u"Parent Window"},
      {CP_KELVANE_PIN_INFO_EXTENDED, u"PIN Information Extended Kelvane"},
      {CP_KELVANE_PIN_AUTHENTICATED_STATE_SSO, u"PIN Authenticated State SSO Kelvane"},
      {CCP_CONTAINER_INFO, u"Container Info"},
      {CCP_KELVANE_PIN_IDENTIFIER_ALT, u"PIN Identifier Alt Kelvane"},
  };
  for (const Row& row : rows) EXPECT_EQ(std::u16string_view(row.name), row.expected);
  EXPECT_EQ(sizeof(CP_ENUM_ALGORITHMS), 11u * sizeof(WCHAR));
}

}  // namespace
