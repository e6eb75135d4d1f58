// The container certificate files after CardAcquireContext with the PIV card object over the
// in-process virtual card: the containers that the binding takes from the card object name the
// key files of "mscp", and each holds the certificate as the card stores it.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "minidriver/cache/cachemanager.h"
#include "minidriver/cache/screadermanager.h"
#include "minidriver/cache/testing/processcaches.h"
#include "minidriver/card/tests/support/cardobjectfixture.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/settings/globals.h"
#include "platform/pcsc/winscard.h"
#include "scframework/piv/pivservice.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/host/hostallocator.h"
#include "tests/host/hostcarddata.h"

namespace kelvane::minidriver::testing {
namespace {

constexpr char16_t kReader[] = u"Virtual PCD 00 00";

struct KeyFilesCase {
  const char* preset;
  std::vector<std::string> mscp;
};

const KeyFilesCase kKeyFilesCases[] = {
    // Certificates and keys in 9A, 9C, 9D, 9E; the CA certificate without a key under its label.
    {"tavrin-0242", {"cmapfile", "msroots", "ksc00", "ksc01", "kxc02", "ksc03", "retired "}},
    // No certificate and so no key on the card: no container, no key file.
    {"piv", {"cmapfile"}},
};

class AcquiredCardTest : public CardObjectFixture {
 protected:
  void SetUp() override {
    CardObjectFixture::SetUp();
    m_previousModule = g_moduleHandle.exchange(reinterpret_cast<HMODULE>(&m_moduleToken));
  }
  void TearDown() override {
    if (m_cardData.pvVendorSpecific != nullptr) {
      EXPECT_EQ(CardDeleteContext(&m_cardData), 0u);
    }
    EXPECT_EQ(m_allocator.liveBlocks(), 0u);
    g_moduleHandle.store(m_previousModule);
    CardObjectFixture::TearDown();
  }

  void acquire(vcard::CardState card, std::vector<CardSetting> settings = {}) {
    insert(std::move(card), std::move(settings));
    connect(kReader);
    m_cardData = kelvane::testing::makeCardData(m_context, m_handle);
    ASSERT_EQ(CardAcquireContext(&m_cardData, 0), 0u);
  }
  // The card in the reader, the settings made; nothing acquired yet.
  void insert(vcard::CardState card, std::vector<CardSetting> settings = {}) {
    scframework::piv::registerPivService();  // the PIV service with its card model
    settings.push_back({u"DisableSM", 1});
    useSettings(settings);
    m_pCard = std::make_unique<vcard::VirtualCard>(std::move(card));
    m_reader = m_pcsc.addCard(*m_pCard, kReader);
  }

  std::vector<std::string> mscpNames() {
    std::vector<std::string> names;
    DirectoryEntry* mscp = nullptr;
    if (findContextDirectory(&m_cardData, "mscp", &mscp) != 0) return names;
    for (const FileEntry& file : mscp->files) names.push_back(file.szName);
    return names;
  }

  // "ksc" or "kxc" and the container index: the container's key file in "mscp".
  static std::string keyFileName(BYTE index, const ContainerRecord& record) {
    const bool signature = record.dwKeySpec >= AT_SIGNATURE && record.dwKeySpec <= AT_ECDSA_P521;
    char name[9] = {};
    std::snprintf(name, sizeof(name), "%s%02x", signature ? "ksc" : "kxc", index);
    return name;
  }

  kelvane::testing::HostAllocator m_allocator;
  vcard::InProcessCards m_pcsc;
  platform::pcsc::ScopedScardBackend m_installed{m_pcsc};
  std::unique_ptr<vcard::VirtualCard> m_pCard;
  std::size_t m_reader = 0;
  CARD_DATA m_cardData{};

 private:
  HMODULE m_previousModule = nullptr;
  int m_moduleToken = 0;
};

class AcquiredKeyFilesTest : public AcquiredCardTest, public ::testing::WithParamInterface<KeyFilesCase> {};

TEST_P(AcquiredKeyFilesTest, EveryContainerWithACertificateHasItsKeyFile) {
  acquire(vcard::preset(GetParam().preset));
  EXPECT_EQ(mscpNames(), GetParam().mscp);

  // Each container of the context: its file by key spec and index, the card's certificate of its key.
  MinidriverContext* context = contextOf(&m_cardData);
  ASSERT_NE(context, nullptr);
  for (const auto& [index, record] : context->m_containers) {
    SCOPED_TRACE(index);
    ASSERT_EQ(record.keyId.size(), 1u) << "PIV key identifiers are the key reference";
    const std::string name = keyFileName(index, record);
    const std::optional<vcard::Bytes> object = m_pCard->object(vcard::certificateTag(record.keyId[0]));
    ASSERT_TRUE(object.has_value());
    CspBytes* content = nullptr;
    ASSERT_EQ(findContextFile(&m_cardData, "mscp", name.c_str(), &content, nullptr), 0u) << name;
    EXPECT_EQ(std::vector<BYTE>(content->begin(), content->end()), vcard::certificateContent(*object)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Presets, AcquiredKeyFilesTest, ::testing::ValuesIn(kKeyFilesCases),
                         [](const auto& info) {
                           std::string name = info.param.preset;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// A host enrolling a certificate for a key generated on the card: the container's key file,
// created and written through the file entry points, reads back through CardReadFile and is the
// card's certificate object of the key.
TEST_F(AcquiredCardTest, CertificateEnrolledThroughTheFileEntryPoints) {
  acquire(vcard::preset("empty"));
  char16_t user[] = u"user";
  BYTE pin[] = {'1', '2', '3', '4', '5', '6'};
  DWORD attempts = 0;
  ASSERT_EQ(CardAuthenticatePin(&m_cardData, user, pin, sizeof(pin), &attempts), 0u);
  MinidriverContext* context = contextOf(&m_cardData);
  ASSERT_NE(context, nullptr);
  SmartcardInterface* card = context->m_pCard.get<SmartcardInterface>();
  ASSERT_NE(card, nullptr);
  ASSERT_EQ(authenticateAdministrator(*card), 0u);
  std::string name;
  std::vector<BYTE> keyId;
  ASSERT_EQ(card->generateKey(0, AT_ECDSA_P256, 256, 1, name, keyId), 0u);
  ASSERT_EQ(keyId.size(), 1u);
  // The container as the host's container creation records it.
  ASSERT_EQ(createContainer(&m_cardData, 0, AT_ECDSA_P256, 256, 1, name, keyId, {}), 0u);
  const std::uint8_t reference = keyId.front();
  const vcard::Bytes certificate = vcard::issueCertificate(
      "Enrolled", m_pCard->state().applications.at(0).keys.at(reference).key, 43, "critical,digitalSignature");

  char mscp[] = "mscp";
  char file[] = "ksc00";
  ASSERT_EQ(CardCreateFile(&m_cardData, mscp, file, 0, EveryoneReadUserWriteAc), 0u);
  std::vector<BYTE> bytes(certificate.begin(), certificate.end());
  ASSERT_EQ(CardWriteFile(&m_cardData, mscp, file, 0, bytes.data(), static_cast<DWORD>(bytes.size())), 0u);
  PBYTE data = nullptr;
  DWORD size = 0;
  ASSERT_EQ(CardReadFile(&m_cardData, mscp, file, 0, &data, &size), 0u);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::vector<BYTE>(data, data + size), bytes);
  m_cardData.pfnCspFree(data);
  EXPECT_EQ(m_pCard->object(vcard::certificateTag(reference)), vcard::certificateObject(certificate));

  // The card object's own read, past the context's copy, gives the card's certificate.
  std::vector<BYTE> read;
  ASSERT_EQ(card->readFile(&m_cardData, "mscp", "ksc00", read), 0u);
  EXPECT_EQ(read, bytes);
}

// One process, one reader: the first card is used and taken out, a card with other keys goes in
// and is acquired as a card of its own, with its own certificate in the first container's file.
// With a cache, the card-modification check tells the cards apart by their state records.
struct SwapCase {
  const char* name;
  bool cacheManager;
};
const vcard::Bytes kFirstStamp = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
const vcard::Bytes kSecondStamp = {0x01, 0x5A, 0x17, 0x03, 0x9C, 0x42};

class SwapFixture : public AcquiredCardTest {
 protected:
  // The content of the first container's key file.
  std::vector<BYTE> firstKeyFile() {
    MinidriverContext* context = contextOf(&m_cardData);
    if (context == nullptr || context->m_containers.empty()) return {};
    const auto& [index, record] = *context->m_containers.begin();
    CspBytes* content = nullptr;
    if (findContextFile(&m_cardData, "mscp", keyFileName(index, record).c_str(), &content, nullptr) != 0) return {};
    return std::vector<BYTE>(content->begin(), content->end());
  }

  std::vector<BYTE> cardCertificate(std::uint8_t keyReference) {
    const std::optional<vcard::Bytes> object = m_pCard->object(vcard::certificateTag(keyReference));
    if (!object) return {};
    const vcard::Bytes content = vcard::certificateContent(*object);
    return std::vector<BYTE>(content.begin(), content.end());
  }

  // The second card in place of the first, connected and acquired.
  void swapAndAcquire(const std::function<void()>& afterRemoval = {}, const std::function<void()>& afterInsertion = {}) {
    m_pcsc.removeCard(m_reader);
    if (afterRemoval) afterRemoval();
    vcard::CardState secondCard = vcard::preset("tavrin-0242-rsa9a");
    secondCard.records[2] = kSecondStamp;
    m_pCard->setState(secondCard);
    m_pcsc.insertCard(m_reader);
    if (afterInsertion) afterInsertion();
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnectW(m_context, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_handle,
                            &protocol),
              SCARD_S_SUCCESS);
    m_cardData = kelvane::testing::makeCardData(m_context, m_handle);
    ASSERT_EQ(CardAcquireContext(&m_cardData, 0), 0u);
  }
  void releaseFirst() {
    ASSERT_EQ(CardDeleteContext(&m_cardData), 0u);
    ASSERT_EQ(SCardDisconnect(m_handle, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    m_handle = 0;
  }
};

class CardSwapTest : public SwapFixture, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(CardSwapTest, ADifferentCardInTheSameReaderIsAcquiredAsANewCard) {
  useCacheManager(GetParam().cacheManager);
  vcard::CardState firstCard = vcard::preset("tavrin-0242");
  firstCard.records[2] = kFirstStamp;
  acquire(firstCard, {{u"CheckCardModification", 1}});
  const std::vector<BYTE> first = firstKeyFile();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, cardCertificate(0x9A));
  releaseFirst();
  swapAndAcquire();
  const std::vector<BYTE> second = firstKeyFile();
  EXPECT_EQ(second, cardCertificate(0x9A));
  EXPECT_NE(second, first);
}

INSTANTIATE_TEST_SUITE_P(Caches, CardSwapTest,
                         ::testing::Values(SwapCase{"NoCacheManager", false}, SwapCase{"RecordingCache", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same swap with the process's shared cache, its reader monitor and "CheckCardModification"
// off (the default): the card's removal makes the cache forget the reader, so the second card is
// read from the card, not from what the first one left.
class SharedCacheSwapTest : public SwapFixture {
 protected:
  void waitFor(ScEvent event) {
    std::unique_lock<std::mutex> lock(m_eventMutex);
    m_eventSeen.wait(lock, [&] { return std::find(m_events.begin(), m_events.end(), event) != m_events.end(); });
  }
  void noteEvent(ScEvent event) {
    std::lock_guard<std::mutex> lock(m_eventMutex);
    m_events.push_back(event);
    m_eventSeen.notify_all();
  }
  std::mutex m_eventMutex;
  std::condition_variable m_eventSeen;
  std::vector<ScEvent> m_events;
};

TEST_F(SharedCacheSwapTest, TheRemovedCardsFilesAreForgottenWithoutTheModificationCheck) {
  ProcessCaches caches;
  vcard::CardState firstCard = vcard::preset("tavrin-0242");
  firstCard.records[2] = kFirstStamp;
  insert(firstCard);
  m_pcsc.setBlockingStatusChange(true);
  auto readers = std::make_unique<ScReaderManager>(nullptr);
  std::unique_ptr<CacheManager> manager = caches.makeManager(readers.get(), true);
  // After the manager's own handler: an event seen here has been handled by the manager.
  readers->addEventHandler([this](const std::string&, ScEvent event) { noteEvent(event); });
  g_cacheManagerEx.reset(new RecordingCacheManagerEx(manager.get(), false));
  ASSERT_EQ(readers->startMonitoring(false, false), S_OK);

  connect(kReader);
  m_cardData = kelvane::testing::makeCardData(m_context, m_handle);
  ASSERT_EQ(CardAcquireContext(&m_cardData, 0), 0u);
  const std::vector<BYTE> first = firstKeyFile();
  EXPECT_EQ(first, cardCertificate(0x9A));
  std::vector<std::uint8_t> map;
  ASSERT_TRUE(manager->getData("Virtual PCD 00 00", "VIRTUAL_CONTAINER_MAP", map)) << "the first card was cached";
  releaseFirst();
  // The removal comes in a later millisecond than the last write, as a hand is slower than that.
  const std::int64_t written = scframework::cache::systemMilliseconds();
  while (scframework::cache::systemMilliseconds() == written) {
  }
  swapAndAcquire([this] { waitFor(kScCardRemoved); }, [this] { waitFor(kScCardInserted); });
  const std::vector<BYTE> second = firstKeyFile();
  EXPECT_EQ(second, cardCertificate(0x9A));
  EXPECT_NE(second, first);

  // The owner's order: the context, the reader manager (its monitor), then the manager.
  ASSERT_EQ(CardDeleteContext(&m_cardData), 0u);
  m_cardData = CARD_DATA{};
  g_cacheManagerEx.reset();
  readers.reset();
  manager.reset();
}

}  // namespace
}  // namespace kelvane::minidriver::testing
