// The "cardcf" read over the scripted card object: the card's freshness record answered, and a
// record that changed making the context load the card again, keeping what is not card content.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/tests/entryfixture.h"

namespace kelvane::minidriver::testing {
namespace {

using Bytes = std::vector<BYTE>;

constexpr DWORD kFreshCommDataLost = 0x8010002Fu;
constexpr DWORD kFreshNoKeyContainer = 0x80100030u;
const Bytes kFreshLoadedCardCf = {0x01, 0x00, 0x11, 0x11, 0x22, 0x22};
const Bytes kFreshKeyOne = {0x30, 0x01};
const Bytes kFreshKeyTwo = {0x30, 0x02};

class CardFreshnessTest : public EntryFixture {
 protected:
  void SetUp() override {
    EntryFixture::SetUp();
    m_script.containers = {kelvane::testing::makeContainer(0, "first", {0x9A}, AT_ECDSA_P256, 256),
                           kelvane::testing::makeContainer(1, "second", {0x9C}, AT_ECDSA_P256, 256)};
    // What a load of the card puts in the file table.
    m_script.duringInitializeFileSystem = [this](PCARD_DATA pCardData) {
      addContextFile(pCardData, "", "cardcf", EveryoneReadUserWriteAc, m_reloadedCardCf);
    };
    bindContext();
    ASSERT_EQ(addContextFile(&m_cardData, "", "cardcf", EveryoneReadUserWriteAc, kFreshLoadedCardCf), 0u);
  }
  void TearDown() override {
    if (m_cardData.pvVendorSpecific != nullptr) EXPECT_EQ(CardDeleteContext(&m_cardData), 0u);
    EntryFixture::TearDown();
  }
  DWORD readCardCf(Bytes& content) {
    PBYTE data = nullptr;
    DWORD size = 0;
    const DWORD result = CardReadFile(&m_cardData, nullptr, const_cast<LPSTR>("cardcf"), 0, &data, &size);
    content.assign(data, data + (data != nullptr ? size : 0));
    if (data != nullptr) m_cardData.pfnCspFree(data);
    return result;
  }
  BYTE agreement(BYTE container, const Bytes& publicKey) {
    BYTE index = 0;
    const Bytes secret(32, 0x5E);
    EXPECT_EQ(addDhAgreement(&m_cardData, index, secret, 32), 0u);
    EXPECT_EQ(setDhAgreementKey(&m_cardData, index, container, publicKey), 0u);
    return index;
  }
  DWORD agreementResult(BYTE index) {
    Bytes secret;
    DWORD length = 0;
    return getDhAgreement(&m_cardData, index, secret, length);
  }

  Bytes m_reloadedCardCf = {0x01, 0x00, 0x12, 0x11, 0x23, 0x22};
};

// A card that nobody changed: the record answers, nothing is loaded again.
TEST_F(CardFreshnessTest, UnchangedCardAnswersItsRecord) {
  struct Row {
    const char* name;
    std::optional<Bytes> record;
    Bytes answer;
  };
  const Row rows[] = {
      {"the record", Bytes{0x01, 0x00, 0x11, 0x11, 0x22, 0x23}, {0x01, 0x00, 0x11, 0x11, 0x22, 0x23}},
      {"a longer record: its first six bytes", Bytes{0x01, 0x05, 0x11, 0x11, 0x22, 0x22, 0x99, 0x98},
       {0x01, 0x05, 0x11, 0x11, 0x22, 0x22}},
      {"a shorter record over the table's bytes", Bytes{0x01, 0x07}, {0x01, 0x07, 0x11, 0x11, 0x22, 0x22}},
      {"a card that does not tell: the table", std::nullopt, kFreshLoadedCardCf},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(setContextFileContent(&m_cardData, "", "cardcf", kFreshLoadedCardCf), 0u);
    m_script.freshnessRecord = row.record;
    const std::size_t enumerations = m_script.count("enumerateContainers");
    Bytes content;
    ASSERT_EQ(readCardCf(content), 0u);
    EXPECT_EQ(content, row.answer);
    EXPECT_TRUE(m_script.reloads.empty());
    EXPECT_EQ(m_script.count("enumerateContainers"), enumerations);
    EXPECT_EQ(m_script.count("initializeFileSystem"), 0u);
  }
}

// Another process changed the card: the card object loads it again, the containers and files come
// from it anew, and the PIN roles, the card object and the agreements over unchanged keys stay.
TEST_F(CardFreshnessTest, ChangedCardIsLoadedAgain) {
  setPinAuthenticated(&m_cardData, ROLE_USER, 1);
  const BYTE kept = agreement(0, kFreshKeyOne);
  const BYTE changedKey = agreement(0, kFreshKeyTwo);
  const BYTE containerGone = agreement(1, kFreshKeyOne);
  const BYTE unknownKey = agreement(0, {});
  m_script.containerInfo = kFreshKeyOne;  // container 0's key, as the card gives it after the change
  m_script.containers = {kelvane::testing::makeContainer(0, "first", {0x9A}, AT_ECDSA_P256, 256),
                         kelvane::testing::makeContainer(4, "enrolled", {0x82}, AT_KEYEXCHANGE, 2048)};
  m_script.freshnessRecord = m_reloadedCardCf;
  m_script.freshnessChanged = true;
  const std::size_t constructed = m_script.constructed;

  Bytes content;
  ASSERT_EQ(readCardCf(content), 0u);
  EXPECT_EQ(content, m_reloadedCardCf);
  EXPECT_EQ(m_script.reloads, std::vector<bool>{true}) << "loaded again, told of the user PIN";
  EXPECT_EQ(m_script.constructed, constructed) << "the same card object, connection and session";
  EXPECT_EQ(m_script.count("initializeFileSystem"), 1u);
  ContainerRecord* record = nullptr;
  EXPECT_EQ(getContainerRecord(&m_cardData, 1, &record), kFreshNoKeyContainer) << "container 1 went";
  EXPECT_EQ(getContainerRecord(&m_cardData, 4, &record), 0u) << "container 4 came";
  EXPECT_TRUE(isPinAuthenticated(&m_cardData, ROLE_USER, kNoPinId)) << "the card keeps its security status";
  EXPECT_EQ(agreementResult(kept), 0u);
  EXPECT_EQ(agreementResult(changedKey), kFreshNoKeyContainer);
  EXPECT_EQ(agreementResult(containerGone), kFreshNoKeyContainer);
  EXPECT_EQ(agreementResult(unknownKey), kFreshNoKeyContainer) << "a key not known cannot be shown unchanged";
  EXPECT_EQ(removeDhAgreement(&m_cardData, changedKey), 0u);

  // Loaded once: the next read with the same record loads nothing.
  ASSERT_EQ(readCardCf(content), 0u);
  EXPECT_EQ(m_script.reloads.size(), 1u);
}

// A load that fails answers its failure, and the next call binds the context anew.
TEST_F(CardFreshnessTest, FailedReloadUnbindsTheContext) {
  setPinAuthenticated(&m_cardData, ROLE_USER, 1);
  m_script.freshnessRecord = m_reloadedCardCf;
  m_script.freshnessChanged = true;
  m_script.results["reloadCardContent"] = kFreshCommDataLost;
  const std::size_t constructed = m_script.constructed;
  Bytes content;
  EXPECT_EQ(readCardCf(content), kFreshCommDataLost);
  EXPECT_TRUE(content.empty());
  EXPECT_EQ(m_script.constructed, constructed) << "the running call ends on its card object";

  m_script.results.erase("reloadCardContent");
  EXPECT_EQ(readCardCf(content), 0u);
  EXPECT_EQ(m_script.constructed, constructed + 1) << "bound anew";
  EXPECT_EQ(content, m_reloadedCardCf);
  EXPECT_FALSE(isPinAuthenticated(&m_cardData, ROLE_USER, kNoPinId));
}

}  // namespace
}  // namespace kelvane::minidriver::testing
