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
#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-crypto/eckey.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/host/hostallocator.h"
#include "tests/host/hostcarddata.h"

namespace kelvane::minidriver::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the file system end to end by comparing three places: the context record the card object
// fills, the recording cache, and the state of the virtual card. start() must come first in a
// test, since it picks the preset, registers the PIV service and opens the connection that
// newCardData() and the card object use. Tests then work the card object and look at the outcome
// through contextFile(), mscpNames() and commandsSince(). Card objects are locals of the tests, so
// they are gone before TearDown destroys the contexts and lets the connection go.
class VirtualCardFileSystemTest : public CardObjectFixture {
 protected:
  void start(const char* preset) {
    scframework::piv::registerPivService();  // the PIV service with its card model
    useSettings({{u"DisableSM", 1}});
    // Held by pointer because the preset is chosen per test. The tests change and inspect the card
    // through it while the reader serves the same card.
    m_pCard = std::make_unique<vcard::VirtualCard>(vcard::preset(preset));
    m_pcsc.addCard(*m_pCard, kReader);
    connect(kReader);
  }
  void TearDown() override {
    for (CARD_DATA& cardData : m_contexts) destroyContextRecord(&cardData, contextOf(&cardData));
    CardObjectFixture::TearDown();
  }
  // A card object over the started card, its file system initialised into the context.
  std::unique_ptr<TavrinSmartcard> initialisedCard(PCARD_DATA cardData) {
    auto card = createTavrinSmartcard(m_context, m_handle);
    // EXPECT and not ASSERT, which needs a function returning void; after a failed check the card
    // object is still returned.
    EXPECT_TRUE(card->isValid());
    EXPECT_EQ(card->initializeFileSystem(cardData), 0u);
    return card;
  }
  PCARD_DATA newCardData() {
    // The deque keeps earlier records in place as it grows, so the pointers returned before stay
    // valid.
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
    // Without the directory the list is empty, and a comparison with expected names fails in the
    // ordinary way.
    if (findContextDirectory(cardData, "mscp", &mscp) != 0) return names;
    for (const FileEntry& file : mscp->files) names.push_back(file.szName);
    return names;
  }
  // The commands sent since the mark, from the APDU trace.
  std::vector<std::string> commandsSince(std::size_t mark) {
    // A mark is the number of trace lines at an earlier moment: with mark 10 and 12 lines now, the
    // last two come back. The minimum keeps a mark beyond the end from forming an invalid range.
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
  // A backward search from position 0 can match at the start of the line alone, so a prefix found
  // further in does not count.
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST_F(VirtualCardFileSystemTest, InitialisationFillsTheContextAndTheCache) {
  start("tavrin-0242");
  PCARD_DATA cardData = newCardData();
  const BYTE key9A[] = {0x9A};
  const BYTE key9C[] = {0x9C};
  // The containers must be in the context before the initialisation, because the cmapfile and the
  // names kxc00 and ksc01 follow from them.
  ASSERT_EQ(createContainer(cardData, 0, AT_ECDHE_P256, 256, 1, "c0", key9A, {}), 0u);
  ASSERT_EQ(createContainer(cardData, 1, AT_ECDSA_P256, 256, 1, "c1", key9C, {}), 0u);
  auto card = createTavrinSmartcard(m_context, m_handle);
  ASSERT_TRUE(card->isValid());
  ASSERT_EQ(card->initializeFileSystem(cardData), 0u);

  Bytes identifier;
  ASSERT_EQ(card->getPivService()->getSerialNumber(identifier), scframework::card::ServiceResult::Success);
  // The expected value is computed from the serial number the service reports, so the check does
  // not depend on the preset's own number.
  EXPECT_EQ(contextFile(cardData, "", "cardid"), cardIdFromIdentifier(identifier));
  EXPECT_EQ(contextFile(cardData, "", "cardid")->size(), 16u);
  EXPECT_EQ(contextFile(cardData, "", "cardcf"), scframework::core::hexToBytes("010000000000")) << "PIV record 2";
  // 6D736370 is "mscp" in ASCII, filled with zeros to eight bytes.
  EXPECT_EQ(contextFile(cardData, "", "cardapps"), scframework::core::hexToBytes("6D73637000000000"));
  // The two context containers: "c0" exchange and "c1" signature, 256 bits each.
  const Bytes cmapFile = scframework::core::hexToBytes(
      "63003000" + std::string(76 * 2, '0') + "030000000001" + "63003100" + std::string(76 * 2, '0') + "010000010000" +
      std::string(30 * 86 * 2, '0'));
  EXPECT_EQ(contextFile(cardData, "mscp", "cmapfile"), cmapFile);
  const std::vector<std::string> mscp = mscpNames(cardData);
  // The order counts in this comparison. Names taken from labels have eight characters, which is
  // why "retired " ends in a blank.
  EXPECT_EQ(mscp, (std::vector<std::string>{"cmapfile", "msroots", "kxc00", "ksc01", "x.509 ce", "retired "}))
      << "msroots for the CA certificate without a key; certificates of containers by index, the others by label "
         "(the first of a repeated one)";
  scframework::datamodel::CardContent* content = card->getPivService()->getCardContent();
  for (const auto& [file, keyReference] : {std::pair{"kxc00", 0x9A}, std::pair{"ksc01", 0x9C}}) {
    SCOPED_TRACE(file);
    // A certificate's id is the single byte of its key reference, so 0x9A leads to the certificate
    // expected in kxc00.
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
  // The second context had no containers created in it, so a map listing "c0" and "c1" cannot come
  // from that context.
  EXPECT_EQ(contextFile(second, "mscp", "cmapfile"), cmapFile) << "from the cached file set";
}

TEST_F(VirtualCardFileSystemTest, WritingCardIdAndCardCfUpdatesTheirRecords) {
  start("tavrin-0242");
  PCARD_DATA cardData = newCardData();
  auto card = initialisedCard(cardData);
  const Bytes cardId = scframework::core::hexToBytes("00112233445566778899AABBCCDDEEFF");
  std::size_t mark = trace().size();
  EXPECT_EQ(card->writeFile(cardData, "", "cardid", cardId), 0u);
  // D6 is UPDATE BINARY, and P1 0x83 is 0x80 with short file id 3, written from offset 0. The
  // prefix covers the length and the first data bytes.
  EXPECT_TRUE(anyStartsWith(commandsSince(mark), "00 d6 83 00 NC=16 00 11 22 33")) << "PIV record 3";
  mark = trace().size();
  EXPECT_EQ(card->writeFile(cardData, "", "cardcf", scframework::core::hexToBytes("010203040506")), 0u);
  EXPECT_TRUE(anyStartsWith(commandsSince(mark), "00 d6 82 00 NC=6 01 02 03 04 05 06")) << "PIV record 2";
  mark = trace().size();
  EXPECT_EQ(card->writeCardCf({}), 0u);
  EXPECT_TRUE(commandsSince(mark).empty()) << "an empty cardcf is not written";
  Bytes read;
  // The host's value now stands in place of the one the initialisation set.
  EXPECT_EQ(card->readFile(cardData, "", "cardid", read), 0u);
  EXPECT_EQ(read, cardId);
}

TEST_F(VirtualCardFileSystemTest, ADamagedCachedFileSetIsBuiltAgain) {
  start("tavrin-0242");
  // Three bytes that do not form a stored directory, planted before the card object exists so that
  // its first look at the cache meets them.
  m_cache.reader("Virtual PCD 00 00").data["VIRTUAL_FILE_SYSTEM"] = {0x01, 0x02, 0x03};
  PCARD_DATA cardData = newCardData();
  auto card = createTavrinSmartcard(m_context, m_handle);
  ASSERT_TRUE(card->isValid());
  // Drops the calls made while the card object was created, so the check below counts those of the
  // initialisation alone.
  m_cache.calls.clear();
  EXPECT_EQ(card->initializeFileSystem(cardData), 0u);
  // Exactly one removal is expected: the reader's cached data is dropped once and the file set is
  // then built from the card.
  EXPECT_EQ(m_cache.callsOf("removeReader"), std::vector<std::string>{"removeReader"});
  EXPECT_TRUE(contextFile(cardData, "", "cardid").has_value());
}

// Files in mscp are named after labels, so equal labels ask for the same name. The initialisation
// has to succeed and list that name once.
TEST_F(VirtualCardFileSystemTest, RepeatedCertificateLabelsDoNotFailTheInitialisation) {
  start("dup-labels");
  PCARD_DATA cardData = newCardData();
  auto card = createTavrinSmartcard(m_context, m_handle);
  ASSERT_TRUE(card->isValid());
  EXPECT_EQ(card->initializeFileSystem(cardData), 0u);
  const std::vector<std::string> mscp = mscpNames(cardData);
  EXPECT_EQ(std::count(mscp.begin(), mscp.end(), "x.509 ce"), 1) << "the first certificate keeps the name";
}

// A host enrolling a certificate for a key generated on the card: the container's key file is
// created, then written, and reads back what the card's certificate object holds.
TEST_F(VirtualCardFileSystemTest, CertificateEnrolledIntoANewContainer) {
  start("empty");
  PCARD_DATA cardData = newCardData();
  auto card = initialisedCard(cardData);
  // Generating the key and writing the certificate object both change the card, so the
  // administrator comes first.
  ASSERT_EQ(authenticateAdministrator(*card), 0u);
  std::string name;
  Bytes keyId;
  ASSERT_EQ(card->generateKey(0, AT_ECDSA_P256, 256, 1, name, keyId), 0u);
  ASSERT_EQ(keyId.size(), 1u);
  // The container as the host's container creation records it in the context.
  ASSERT_EQ(createContainer(cardData, 0, AT_ECDSA_P256, 256, 1, name, keyId, {}), 0u);
  const std::uint8_t reference = keyId.front();
  const Bytes tag = vcard::certificateTag(reference);
  // Issued over the key the card has just generated, so certificate and container belong together.
  const Bytes certificate = vcard::issueCertificate(
      "Enrolled", m_pCard->state().applications.at(0).keys.at(reference).key, 42, "critical,digitalSignature");

  // Taken after the key generation, which may itself change the card and the cache; from here on,
  // creating the file must change neither.
  const std::optional<Bytes> objectBefore = m_pCard->object(tag);
  const auto recordsBefore = m_pCard->state().records;
  const auto cacheBefore = m_cache.reader("Virtual PCD 00 00").data;
  ASSERT_EQ(card->createFile(cardData, "mscp", "ksc00", 0, EveryoneReadUserWriteAc), 0u);
  EXPECT_EQ(m_pCard->object(tag), objectBefore) << "the empty file writes nothing to the card";
  EXPECT_EQ(m_pCard->state().records, recordsBefore) << "nor the state record";
  EXPECT_EQ(m_cache.reader("Virtual PCD 00 00").data, cacheBefore) << "nor the cache";

  // A write the card refuses leaves the placeholder empty; the next one goes through.
  vcard::FaultRule refuse;
  refuse.name = "certificate PUT DATA refused";
  // The header of PUT DATA for a PIV object. The rule answers it with 6A84, the status for not
  // enough memory.
  refuse.pattern = {0x00, 0xDB, 0x3F, 0xFF};
  refuse.sw = 0x6A84;
  m_pCard->addFault(refuse);
  EXPECT_NE(card->writeFile(cardData, "mscp", "ksc00", certificate), 0u);
  // Creating the file left a certificate object with the key's id and no value. After the refusal
  // it must still be empty, or the content would show a certificate the card does not hold.
  const auto* placeholder = findCertificateById(card->getPivService()->getCardContent(), keyId);
  ASSERT_NE(placeholder, nullptr);
  EXPECT_TRUE(placeholder->getValue().empty());
  // Takes the rule away so that the same write can now reach the card.
  m_pCard->clearFaults();

  ASSERT_EQ(card->writeFile(cardData, "mscp", "ksc00", certificate), 0u);
  EXPECT_EQ(m_pCard->object(tag), vcard::certificateObject(certificate)) << "the slot's certificate object";
  Bytes read;
  ASSERT_EQ(card->readFile(cardData, "mscp", "ksc00", read), 0u);
  EXPECT_EQ(read, certificate);
}

// Record 2 is read through the cache for cardcf: a change of the card's keys must reach it.
TEST_F(VirtualCardFileSystemTest, CardCfChangesWithAnImportedKey) {
  start("empty");
  auto card = createTavrinSmartcard(m_context, m_handle);
  ASSERT_TRUE(card->isValid());
  Bytes before;
  ASSERT_EQ(card->getCardCf(before), 0u);
  // A precondition of the test: without a cached record 2, the later read would go to the card and
  // a stale entry could not show.
  ASSERT_EQ(m_cache.reader("Virtual PCD 00 00").data.count("!EF!02"), 1u) << "record 2 cached";

  ASSERT_EQ(authenticateAdministrator(*card), 0u);
  const auto key = scframework::crypto::createEcKey(*scframework::crypto::namedCurveFromName("prime256v1"));
  ASSERT_TRUE(key);
  std::string name = "imported";
  Bytes keyId;
  ASSERT_EQ(card->importKey(0, AT_ECDSA_P256, 256, 1, key.get(), name, keyId), 0u);

  Bytes after;
  ASSERT_EQ(card->getCardCf(after), 0u);
  // A cache entry that survived the import would give the old bytes again.
  EXPECT_NE(after, before);
  const Bytes record = m_pCard->state().records.at(2);
  // The cardcf is the first six bytes of the record, which may be longer.
  EXPECT_EQ(after, Bytes(record.begin(), record.begin() + 6)) << "the record on the card";
  // Another card object on the reader reads the same record from the cache.
  card.reset();
  auto again = createTavrinSmartcard(m_context, m_handle);
  Bytes fromCache;
  ASSERT_EQ(again->getCardCf(fromCache), 0u);
  EXPECT_EQ(fromCache, after);
}

// The host's cardcf becomes record 2 and leaves the container indices the card keeps after the
// stamp; a record without them takes the host's bytes alone.
TEST_F(VirtualCardFileSystemTest, CardCfWriteKeepsTheKeptIndices) {
  // In the second row the first six bytes, 01 11 22 33 44 55, give way to 01 to 06, and the eight
  // from 66 77 on stay, so 14 bytes are expected. The first row has nothing after the sixth byte.
  const struct {
    const char* name;
    const char* record;
    const char* written;
  } rows[] = {
      {"six-byte record", "01 00 00 00 00 00", "010203040506"},
      {"kept indices", "01 11 22 33 44 55 66 77 C1 04 01 9D 00 06", "0102030405066677C104019D0006"},
  };
  start("tavrin-0242");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Otherwise the second row could be served record 2 as the first row left it in the cache.
    m_cache.reader("Virtual PCD 00 00").data.clear();
    // The state is a copy, so the changed record reaches the card through setState() and not
    // before.
    vcard::CardState state = m_pCard->state();
    state.records[2] = vcard::fromHex(row.record);
    m_pCard->setState(state);
    auto card = createTavrinSmartcard(m_context, m_handle);
    ASSERT_TRUE(card->isValid());
    Bytes cardCf;
    ASSERT_EQ(card->getCardCf(cardCf), 0u);
    EXPECT_EQ(card->writeCardCf(bytes("010203040506")), 0u);
    EXPECT_EQ(hex(m_pCard->state().records.at(2)), row.written);
  }
}

}  // namespace
}  // namespace kelvane::minidriver::testing
