// Card properties through the delivered libraries on the real PC/SC stack: the PIN list, the user
// PIN's information and the card identifier of a virtual PIV card of the test's own in the second
// slot.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/pcsc/winscard.h"
#include "tests/card/presets.h"
#include "tests/card/virtualcard.h"
#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/secondslotcard.h"

namespace {

class PropertiesOnTheStack : public kelvane::testing::SecondSlotCardTest<> {
 protected:
  void SetUp() override { insertCard(vcard::preset("tavrin-0242")); }

  DWORD property(const char16_t* name, DWORD flags, std::vector<BYTE>& data) {
    CARD_DATA& d = m_host->cardData();
    DWORD size = 0;
    const DWORD result = d.pfnCardGetProperty(&d, name, data.data(), static_cast<DWORD>(data.size()), &size, flags);
    if (result == 0) data.resize(size);
    return result;
  }
  DWORD readFile(const char* file, std::vector<BYTE>& content) {
    CARD_DATA& d = m_host->cardData();
    PBYTE data = nullptr;
    DWORD size = 0;
    const DWORD result = d.pfnCardReadFile(&d, nullptr, const_cast<LPSTR>(file), 0, &data, &size);
    content.assign(data, data + (data != nullptr ? size : 0));
    if (data != nullptr) d.pfnCspFree(data);
    return result;
  }
};

TEST_F(PropertiesOnTheStack, PinListPinInformationAndCardIdentifier) {
  // The PIN, the administration key, then the signature PIN, the SO PIN and the PUK.
  std::vector<BYTE> pins(4);
  ASSERT_EQ(property(CP_CARD_LIST_PINS, 0, pins), 0u);
  DWORD pinSet = 0;
  ASSERT_EQ(pins.size(), sizeof(pinSet));
  std::memcpy(&pinSet, pins.data(), sizeof(pinSet));
  EXPECT_EQ(pinSet, 0x3Eu);

  std::vector<BYTE> record(sizeof(PIN_INFO));
  PIN_INFO info{};
  info.dwVersion = PIN_INFO_CURRENT_VERSION;
  std::memcpy(record.data(), &info, sizeof(info));
  ASSERT_EQ(property(CP_CARD_PIN_INFO, ROLE_USER, record), 0u);
  ASSERT_EQ(record.size(), sizeof(PIN_INFO));
  std::memcpy(&info, record.data(), sizeof(info));
  EXPECT_EQ(info.PinType, AlphaNumericPinType);
  EXPECT_EQ(info.PinPurpose, AuthenticationPin);
  EXPECT_EQ(info.dwChangePermission, CREATE_PIN_SET(ROLE_USER)) << "the PIN changes itself";
  EXPECT_EQ(info.dwUnblockPermission, CREATE_PIN_SET(ROLE_ADMIN)) << "on this card the administration key unblocks it";
  EXPECT_EQ(info.PinCachePolicy.dwVersion, static_cast<DWORD>(PIN_CACHE_POLICY_CURRENT_VERSION));
  EXPECT_EQ(info.PinCachePolicy.PinCachePolicyType, PinCacheNormal);

  std::vector<BYTE> identifier(64);
  ASSERT_EQ(property(CP_CARD_GUID, 0, identifier), 0u);
  EXPECT_EQ(identifier.size(), 16u);
  std::vector<BYTE> cardId;
  ASSERT_EQ(readFile("cardid", cardId), 0u);
  EXPECT_EQ(identifier, cardId);
}

}  // namespace
