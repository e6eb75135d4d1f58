// An enrolment on the in-process virtual card with the minidriver's groups linked in: a key made on
// the card, its certificate written as the container's file, read back, listed in the cmapfile and
// found by a plain PIV read of the slot's certificate container.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "minidriver/entry/entrypoints.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/host/demo/linkedminidriver.h"
#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/containerkeys.h"

namespace kelvane::testing {
namespace {

std::set<std::uint8_t> slotsWithKeys(const vcard::VirtualCard& card) {
  std::set<std::uint8_t> slots;
  const vcard::CardState state = card.state();
  for (const auto& [reference, slot] : state.applications.at(0).keys)
    if (slot.present()) slots.insert(reference);
  return slots;
}

class InProcessEnrolmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_installed = std::make_unique<platform::pcsc::ScopedScardBackend>(m_pcsc);
    m_pcsc.addCard(m_card, u"Virtual PCD 00 00");
    ASSERT_EQ(m_host.connect(u"Virtual PCD 00 00"), SCARD_S_SUCCESS) << m_host.error();
    ASSERT_EQ(m_host.acquireContext(), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(m_host.deleteContext(), 0u);
    EXPECT_EQ(m_host.allocator().liveBlocks(), 0u);
  }
  CARD_DATA& d() { return m_host.cardData(); }

  vcard::VirtualCard m_card{vcard::preset("tavrin-0242")};
  vcard::InProcessCards m_pcsc;
  std::unique_ptr<platform::pcsc::ScopedScardBackend> m_installed;
  LinkedMinidriver m_minidriver{m_card.atr()};
  LibraryHost m_host{&CardAcquireContext};
};

TEST_F(InProcessEnrolmentTest, GeneratedKeysCertificateIsInTheSlotsContainer) {
  // Key generation needs the card's administration key in the card session.
  ASSERT_TRUE(vcard::authenticateAdministrator(m_card));
  std::string pin = "123456";
  DWORD attempts = 0;
  ASSERT_EQ(d().pfnCardAuthenticatePin(&d(), const_cast<LPWSTR>(u"user"), reinterpret_cast<PBYTE>(pin.data()),
                                       static_cast<DWORD>(pin.size()), &attempts),
            0u);
  // The host has read the container map before: the one it reads afterwards is the new one.
  PBYTE data = nullptr;
  DWORD size = 0;
  ASSERT_EQ(d().pfnCardReadFile(&d(), const_cast<LPSTR>("mscp"), const_cast<LPSTR>("cmapfile"), 0, &data, &size), 0u);
  d().pfnCspFree(data);

  EnrolmentCard card;
  card.slotsWithKeys = [this] { return slotsWithKeys(m_card); };
  card.certificateInSlot = [this](std::uint8_t slot) {
    const std::optional<Bytes> object = m_card.object(vcard::certificateTag(slot));
    return object ? vcard::certificateContent(*object) : Bytes();
  };
  enrolContainerOne(d(), card);
}

}  // namespace
}  // namespace kelvane::testing
