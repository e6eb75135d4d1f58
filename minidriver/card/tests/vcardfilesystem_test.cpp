// The minidriver files of the PIV card object over the in-process virtual card with its real card
// model: what the initialisation puts in the context, the file set in the reader's cache, the card
// writes of cardid and cardcf, and the duplicate certificate labels of the dup-labels card.
#include <gtest/gtest.h>

#include "minidriver/card/cardidentity.h"
#include "minidriver/card/tests/support/cardobjectfixture.h"
#include "minidriver/entry/context/contextlookups.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "platform/pcsc/winscard.h"
#include "platform/winerror.h"
#include "scframework/core/textutils.h"
#include "scframework/piv/pivservice.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"
#include "tests/host/hostallocator.h"
#include "tests/host/hostcarddata.h"

namespace kelvane::minidriver::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char16_t kReader[] = u"Virtual PCD 00 00";

class VirtualCardFileSystemTest : public CardObjectFixture {
 protected:
  void start(const char* preset) {
    scframework::piv::registerPivService();  // the PIV service with its card model
    useSettings({{u"DisableSM", 1}});
    m_pCard = std::make_unique<vcard::VirtualCard>(vcard::preset(preset));
    m_pcsc.addCard(*m_pCard, kReader);
    connect(kReader);
  }
  void TearDown() override {
    for (CARD_DATA& cardData : m_contexts) destroyContextRecord(&cardData, contextOf(&cardData));
    CardObjectFixture::TearDown();
  }
  PCARD_DATA newCardData() {
    m_contexts.push_back(kelvane::testing::makeCardData(m_context, m_handle));
    m_contexts.back().pvVendorSpecific = constructContextRecord(&m_contexts.back());
    return &m_contexts.back();
  }
  std::optional<Bytes> contextFile(PCARD_DATA cardData, const std::string& directory, const std::string& file) {
    CspBytes* content = nullptr;
    if (findContextFile(cardData, directory, file, &content, nullptr) != 0) return std::nullopt;
    return Bytes(content->begin(), content->end());
  }
  std::vector<std::string> mscpNames(PCARD_DATA cardData) {
    std::vector<std::string> names;
    DirectoryEntry* mscp = nullptr;
    if (findContextDirectory(cardData, "mscp", &mscp) != 0) return names;
    for (const FileEntry& file : mscp->files) names.push_back(file.szName);
    return names;
  }
  // The commands sent since the mark, from the APDU trace.
  std::vector<std::string> commandsSince(std::size_t mark) {
    const std::vector<std::string> all = trace();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end());
  }

  kelvane::testing::HostAllocator m_allocator;
  vcard::InProcessCards m_pcsc;
  platform::pcsc::ScopedScardBackend m_installed{m_pcsc};
  std::unique_ptr<vcard::VirtualCard> m_pCard;
  std::deque<CARD_DATA> m_contexts;
};

bool anyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST_F(VirtualCardFileSystemTest, InitialisationFillsTheContextAndTheCache) {
  start("tavrin-0242");
  PCARD_DATA cardData = newCardData();
  const BYTE key9A[] = {0x9A};
  const BYTE key9C[] = {0x9C};
  ASSERT_EQ(createContainer(cardData, 0, AT_ECDHE_P256, 256, 1, "c0", key9A, {}), 0u);
  ASSERT_EQ(createContainer(cardData, 1, AT_ECDSA_P256, 256, 1, "c1", key9C, {}), 0u);
  auto card = createTavrinSmartcard(m_context, m_handle);
  ASSERT_TRUE(card->isValid());
  ASSERT_EQ(card->initializeFileSystem(cardData), 0u);

  Bytes identifier;
  ASSERT_EQ(card->getPivService()->getSerialNumber(identifier), scframework::card::ServiceResult::Success);
  EXPECT_EQ(contextFile(cardData, "", "cardid"), cardIdFromIdentifier(identifier));
  EXPECT_EQ(contextFile(cardData, "", "cardid")->size(), 16u);
  EXPECT_EQ(contextFile(cardData, "", "cardcf"), scframework::core::hexToBytes("010000000000")) << "PIV record 2";
  EXPECT_EQ(contextFile(cardData, "", "cardapps"), scframework::core::hexToBytes("6D73637000000000"));
  EXPECT_EQ(contextFile(cardData, "mscp", "cmapfile"), Bytes(32 * 86, 0));
  const std::vector<std::string> mscp = mscpNames(cardData);
  EXPECT_EQ(mscp, (std::vector<std::string>{"cmapfile", "kxc00", "ksc01", "x.509 ce", "retired "}))
      << "certificates of containers by index, the others by label (the first of a repeated one)";
  scframework::datamodel::CardContent* content = card->getPivService()->getCardContent();
  for (const auto& [file, keyReference] : {std::pair{"kxc00", 0x9A}, std::pair{"ksc01", 0x9C}}) {
    SCOPED_TRACE(file);
    const auto* certificate = findCertificateById(content, {static_cast<std::uint8_t>(keyReference)});
    ASSERT_NE(certificate, nullptr);
    EXPECT_FALSE(certificate->getValue().empty());
    EXPECT_EQ(contextFile(cardData, "mscp", file), certificate->getValue());
  }
  EXPECT_TRUE(m_cache.reader("Virtual PCD 00 00").data.count("VIRTUAL_FILE_SYSTEM"));

  // A second object on the reader starts from the cached file set.
  PCARD_DATA second = newCardData();
  card.reset();
  auto again = createTavrinSmartcard(m_context, m_handle);
  ASSERT_TRUE(again->isValid());
  ASSERT_EQ(again->initializeFileSystem(second), 0u);
  EXPECT_EQ(contextFile(second, "", "cardid"), contextFile(cardData, "", "cardid"));
  EXPECT_EQ(contextFile(second, "mscp", "cmapfile"), Bytes(32 * 86, 0));
}

TEST_F(VirtualCardFileSystemTest, WritingCardIdAndCardCfUpdatesTheirRecords) {
  start("tavrin-0242");
  PCARD_DATA cardData = newCardData();
  auto card = createTavrinSmartcard(m_context, m_handle);
  ASSERT_TRUE(card->isValid());
  ASSERT_EQ(card->initializeFileSystem(cardData), 0u);
  const Bytes cardId = scframework::core::hexToBytes("00112233445566778899AABBCCDDEEFF");
  std::size_t mark = trace().size();
  EXPECT_EQ(card->writeFile(cardData, "", "cardid", cardId), 0u);
  EXPECT_TRUE(anyStartsWith(commandsSince(mark), "00 d6 83 00 NC=16 00 11 22 33")) << "PIV record 3";
  mark = trace().size();
  EXPECT_EQ(card->writeFile(cardData, "", "cardcf", scframework::core::hexToBytes("010203040506")), 0u);
  EXPECT_TRUE(anyStartsWith(commandsSince(mark), "00 d6 82 00 NC=6 01 02 03 04 05 06")) << "PIV record 2";
  mark = trace().size();
  EXPECT_EQ(card->writeCardCf({}), 0u);
  EXPECT_TRUE(commandsSince(mark).empty()) << "an empty cardcf is not written";
  Bytes read;
  EXPECT_EQ(card->readFile(cardData, "", "cardid", read), 0u);
  EXPECT_EQ(read, cardId);
}

TEST_F(VirtualCardFileSystemTest, ADamagedCachedFileSetIsBuiltAgain) {
  start("tavrin-0242");
  m_cache.reader("Virtual PCD 00 00").data["VIRTUAL_FILE_SYSTEM"] = {0x01, 0x02, 0x03};
  PCARD_DATA cardData = newCardData();
  auto card = createTavrinSmartcard(m_context, m_handle);
  ASSERT_TRUE(card->isValid());
  m_cache.calls.clear();
  EXPECT_EQ(card->initializeFileSystem(cardData), 0u);
  EXPECT_EQ(m_cache.callsOf("removeReader"), std::vector<std::string>{"removeReader"});
  EXPECT_TRUE(contextFile(cardData, "", "cardid").has_value());
}

TEST_F(VirtualCardFileSystemTest, RepeatedCertificateLabelsDoNotFailTheInitialisation) {
  start("dup-labels");
  PCARD_DATA cardData = newCardData();
  auto card = createTavrinSmartcard(m_context, m_handle);
  ASSERT_TRUE(card->isValid());
  EXPECT_EQ(card->initializeFileSystem(cardData), 0u);
  const std::vector<std::string> mscp = mscpNames(cardData);
  EXPECT_EQ(std::count(mscp.begin(), mscp.end(), "x.509 ce"), 1) << "the first certificate keeps the name";
}

}  // namespace
}  // namespace kelvane::minidriver::testing
