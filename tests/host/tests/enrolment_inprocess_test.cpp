// An enrolment on the in-process virtual card with the minidriver's groups linked in: a key made on
// the card, its certificate written as the container's file, read back, listed in the cmapfile and
// found by a plain PIV read of the slot's certificate container; on the cards whose rules let the
// user PIN update keys and certificates, with no administrator, also over contactless under
// secure messaging.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "minidriver/entry/entrypoints.h"
#include "platform/testing/scriptedui.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/host/demo/linkedminidriver.h"
#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/containerkeys.h"
#include "tests/host/tests/pairingcode.h"
#include "tests/host/tests/userhost.h"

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

// The user alone makes a P-256 key in a new container and writes its certificate, on the contact
// card and on its contactless OPACITY form: the card takes both under the user PIN and never sees
// the administration key.
TEST(InProcessUserEnrolment, TheUserEnrolsWithoutTheAdministrator) {
  for (const char* preset : {"tavrin-0242-user", "piv-opacity-27-user"}) {
    SCOPED_TRACE(preset);
    UserHost user(vcard::preset(preset));
    ASSERT_NO_FATAL_FAILURE(user.logIn());
    vcard::VirtualCard& card = user.card;
    LibraryHost& host = user.host;
    CARD_DATA& d = user.d();

    const std::set<std::uint8_t> before = slotsWithKeys(card);
    ASSERT_EQ(d.pfnCardCreateContainerEx(&d, 4, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDSA_P256, 0, nullptr, ROLE_USER),
              0u);
    std::uint8_t slot = 0;
    for (std::uint8_t reference : slotsWithKeys(card))
      if (before.count(reference) == 0) slot = reference;
    ASSERT_NE(slot, 0) << "no slot received the key";
    Pkey key = keyOfBlob(containerPublicBlob(d, 4));
    ASSERT_TRUE(key);
    const Bytes certificate = certificateFor(key.get());
    ASSERT_EQ(d.pfnCardCreateFile(&d, const_cast<LPSTR>("mscp"), const_cast<LPSTR>("ksc04"), 0,
                                  EveryoneReadUserWriteAc),
              0u);
    Bytes content = certificate;
    ASSERT_EQ(d.pfnCardWriteFile(&d, const_cast<LPSTR>("mscp"), const_cast<LPSTR>("ksc04"), 0, content.data(),
                                 static_cast<DWORD>(content.size())),
              0u);
    const std::optional<Bytes> object = card.object(vcard::certificateTag(slot));
    ASSERT_TRUE(object);
    EXPECT_EQ(certificateOfObject(vcard::certificateContent(*object)), certificate);
    bool protectedGeneration = false;
    for (const std::string& line : card.trace()) {
      if (line.rfind("-> ", 0) != 0) continue;
      const vcard::Bytes command = vcard::fromHex(line.substr(3));
      EXPECT_FALSE(command.size() >= 4 && command[1] == 0x87 && command[3] == 0x9B) << line;
      if (command.size() >= 4 && command[1] == 0x47 && (command[0] & 0x0C) == 0x0C) protectedGeneration = true;
    }
    // Over contactless the card takes the user's generation under the virtual contact interface.
    EXPECT_EQ(protectedGeneration, card.state().contactless);
    EXPECT_EQ(host.deleteContext(), 0u);
    EXPECT_EQ(host.allocator().liveBlocks(), 0u);
  }
}

}  // namespace
}  // namespace kelvane::testing
