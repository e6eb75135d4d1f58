// The container functions through the delivered libraries on the real PC/SC stack, with a PIV card
// of the test's own in the second vpcd slot: a key generated on the card signs verifiably and goes
// again with its container; an enrolment writes a certificate for a generated key that a plain PIV
// read finds in the slot's container.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <string>
#include <vector>

#include "minidriver/entry/context/cardsigning.h"
#include "platform/pcsc/winscard.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/card/virtualcard.h"
#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/containerkeys.h"
#include "tests/host/tests/plainclient.h"
#include "tests/host/tests/secondslotcard.h"

namespace {

using Bytes = std::vector<BYTE>;
using kelvane::testing::keyOfBlob;
using kelvane::testing::Pkey;
using kelvane::testing::verifiesEcdsa;

constexpr DWORD kUnsupportedFeature = 0x80100022u;

class ContainersOnTheStack : public kelvane::testing::SecondSlotCardTest<> {
 protected:
  void SetUp() override { insertCard(vcard::preset("tavrin-0242")); }

  CARD_DATA& d() { return m_host->cardData(); }

  // One APDU past the minidriver, answers of 61 XX collected: data and status word.
  Bytes transmit(const Bytes& command) { return kelvane::testing::transmitWhole(d().hScard, command); }

  // The card takes key generation after its administration key, in the card session.
  void administrationOnTheCard() {
    ASSERT_TRUE(vcard::authenticateAdministrator([this](const Bytes& command) { return transmit(command); }));
  }
  void userPin() {
    std::string pin = "123456";
    DWORD attempts = 0;
    ASSERT_EQ(d().pfnCardAuthenticatePin(&d(), const_cast<LPWSTR>(u"user"), reinterpret_cast<PBYTE>(pin.data()),
                                         static_cast<DWORD>(pin.size()), &attempts),
              0u);
  }
  // The card's key records (3FF7, GET DATA past the minidriver): 12 bytes each, the reference
  // first and the origin with the present bit at byte 7.
  std::vector<Bytes> keyRecords() {
    Bytes answer = transmit({0x00, 0xCB, 0x3F, 0xFF, 0x04, 0x5C, 0x02, 0x3F, 0xF7, 0x00});
    if (answer.size() < 4 || answer[answer.size() - 2] != 0x90 || answer[0] != 0x53) return {};
    answer.resize(answer.size() - 2);
    std::size_t offset = 2;
    if (answer[1] == 0x81) offset = 3;
    if (answer[1] == 0x82) offset = 4;
    std::vector<Bytes> records;
    for (; offset + 12 <= answer.size(); offset += 12)
      records.emplace_back(answer.begin() + static_cast<std::ptrdiff_t>(offset),
                           answer.begin() + static_cast<std::ptrdiff_t>(offset + 12));
    return records;
  }
  // A data object's GET DATA answer past the minidriver, without its status word; empty unless 90 00.
  Bytes dataObject(const Bytes& tag) {
    Bytes command = {0x00, 0xCB, 0x3F, 0xFF, static_cast<BYTE>(2 + tag.size()), 0x5C, static_cast<BYTE>(tag.size())};
    command.insert(command.end(), tag.begin(), tag.end());
    command.push_back(0x00);
    Bytes answer = transmit(command);
    if (answer.size() < 2 || answer[answer.size() - 2] != 0x90 || answer.back() != 0x00) return {};
    answer.resize(answer.size() - 2);
    return answer;
  }
  std::set<std::uint8_t> slotsWithKeys() {
    std::set<std::uint8_t> slots;
    for (const Bytes& record : keyRecords())
      if ((record[7] & 0x01) != 0) slots.insert(record[0]);
    return slots;
  }
  Bytes publicBlob(BYTE index) { return kelvane::testing::containerPublicBlob(d(), index); }
  DWORD sign(BYTE index, DWORD keySpec, const Bytes& hash, Bytes& signature) {
    return kelvane::testing::signHash(d(), index, keySpec, hash, signature);
  }
};

TEST_F(ContainersOnTheStack, GeneratedKeySignsAndGoesWithItsContainer) {
  administrationOnTheCard();
  userPin();
  const std::set<std::uint8_t> before = slotsWithKeys();
  ASSERT_EQ(d().pfnCardCreateContainer(&d(), 1, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDSA_P256, 0, nullptr), 0u);
  // Container 1's old key (9C) went once the new one was made, in a slot that had none.
  const std::set<std::uint8_t> after = slotsWithKeys();
  EXPECT_EQ(after.count(0x9C), 0u);
  std::vector<std::uint8_t> added;
  for (std::uint8_t slot : after)
    if (before.count(slot) == 0) added.push_back(slot);
  ASSERT_EQ(added.size(), 1u);
  for (const Bytes& record : keyRecords())
    if (record[0] == added.front()) {
      EXPECT_EQ(record[1], 0x11) << "a P-256 key";
      EXPECT_EQ(record[7], 0xF1) << "made on the card, present";
    }

  const Bytes blob = publicBlob(1);
  Pkey key = keyOfBlob(blob);
  ASSERT_TRUE(key) << "no P-256 key in the container's blob";
  const Bytes hash = kelvane::testing::sha256Of("container text");
  Bytes signature;
  ASSERT_EQ(sign(1, AT_ECDSA_P256, hash, signature), 0u);
  EXPECT_EQ(signature.size(), 64u);
  EXPECT_TRUE(verifiesEcdsa(key.get(), signature, hash));

  ASSERT_EQ(d().pfnCardDeleteContainer(&d(), 1, 0), 0u);
  bool listed = false;
  for (const Bytes& record : keyRecords()) {
    if (record[0] != added.front()) continue;
    listed = true;
    EXPECT_EQ(record[7] & 0x01, 0) << "3FF7 shows the slot empty again";
  }
  EXPECT_TRUE(listed);
  CONTAINER_INFO info{};
  EXPECT_EQ(d().pfnCardGetContainerInfo(&d(), 1, 0, &info), 0x80100030u);
}

// Key-agreement keys are not generated into a slot the card picks: its key-management slots hold
// keys brought in from outside. Refused before anything goes to the card, also over container 2,
// whose key-management key stays with its certificate and the key history.
TEST_F(ContainersOnTheStack, AgreementKeyWithoutANamedSlotIsNotGenerated) {
  administrationOnTheCard();
  userPin();
  const std::set<std::uint8_t> before = slotsWithKeys();
  const std::vector<Bytes> recordsBefore = keyRecords();
  const Bytes certificateBefore = dataObject(vcard::certificateTag(0x9D));
  const Bytes historyBefore = dataObject({0x5F, 0xC1, 0x0C});
  ASSERT_FALSE(certificateBefore.empty());
  ASSERT_FALSE(historyBefore.empty());
  const Bytes publicKeyBefore = publicBlob(2);
  ASSERT_FALSE(publicKeyBefore.empty());
  m_card->clearTrace();
  EXPECT_EQ(d().pfnCardCreateContainer(&d(), 6, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDHE_P256, 0, nullptr),
            kUnsupportedFeature);
  EXPECT_EQ(d().pfnCardCreateContainerEx(&d(), 2, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDHE_P256, 0, nullptr, 1),
            kUnsupportedFeature);
  EXPECT_EQ(slotsWithKeys(), before);
  EXPECT_EQ(keyRecords(), recordsBefore);
  EXPECT_EQ(dataObject(vcard::certificateTag(0x9D)), certificateBefore);
  EXPECT_EQ(dataObject({0x5F, 0xC1, 0x0C}), historyBefore);
  EXPECT_FALSE(traced("-> 00 DB")) << "no PUT DATA";
  EXPECT_FALSE(traced("-> 00 47 00")) << "no GENERATE";
  CONTAINER_INFO info{};
  EXPECT_EQ(d().pfnCardGetContainerInfo(&d(), 6, 0, &info), 0x80100030u);
  EXPECT_EQ(publicBlob(2), publicKeyBefore);
}

TEST_F(ContainersOnTheStack, EnrolmentWritesACertificateAPlainPivReadFinds) {
  administrationOnTheCard();
  userPin();
  kelvane::testing::EnrolmentCard card;
  card.slotsWithKeys = [this] { return slotsWithKeys(); };
  // GET DATA of the slot's certificate container, past the minidriver.
  card.certificateInSlot = [this](std::uint8_t slot) {
    return vcard::certificateContent(dataObject(vcard::certificateTag(slot)));
  };
  kelvane::testing::enrolContainerOne(d(), card);
}

}  // namespace
