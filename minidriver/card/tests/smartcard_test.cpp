// The card object's construction in both modes, its cache use, the result mapping, the file
// system's initialisation and its lifetime, over the scripted PC/SC backend and the in-process
// virtual card.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "minidriver/card/capabilities.h"
#include "minidriver/card/filesystem.h"
#include "minidriver/card/tests/support/cardobjectfixture.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/settings/globals.h"
#include "minidriver/sm/smapdustackmgr.h"
#include "platform/pcsc/winscard.h"
#include "platform/registry.h"
#include "platform/winerror.h"
#include "scframework/biometric/biometricservice.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"
#include "tests/host/hostallocator.h"
#include "tests/host/hostcarddata.h"

namespace kelvane::minidriver::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Opens up what the tests look at and replace.
class InspectedCard : public TavrinSmartcard {
 public:
  using TavrinSmartcard::TavrinSmartcard;
  // The card object keeps ownership; the pointer is good only as long as the card.
  SmApduStackMgr* stackManager() const { return m_pSmApduStackMgr.get(); }
  // The file system held so far is destroyed here, so a raw pointer a test kept to it must not be
  // used afterwards.
  void replaceFileSystem(std::unique_ptr<FileSystem> fileSystem) { m_pFileSystem = std::move(fileSystem); }
};

// The card object over a virtual card in a reader of the in-process backend.
class CardModeTest : public CardObjectFixture {
 protected:
  // The card has to be in the reader before connect() can reach it.
  void SetUp() override {
    CardObjectFixture::SetUp();
    m_pcsc.addCard(m_card, kReader);
    connect(kReader);
  }
  std::unique_ptr<InspectedCard> build() { return std::make_unique<InspectedCard>(m_context, m_handle); }
  // Makes an empty entry when the reader has none, so a test that wants to know whether an entry
  // exists must ask m_cache.readers. A reference from here does not outlive the entry: clear() and
  // removeReader end it.
  ReaderCache& cached() { return m_cache.reader("Virtual PCD 00 00"); }

  // The order of these three matters. Members are destroyed in reverse, so the backend is
  // uninstalled first, then it goes, and the card it refers to goes last.
  vcard::VirtualCard m_card{vcard::preset("tavrin-0242")};
  vcard::InProcessCards m_pcsc;
  platform::pcsc::ScopedScardBackend m_installed{m_pcsc};
};

TEST_F(CardModeTest, FirstSelectIsPlainAndTheStateRecordIsReadBeforeTheSecondSelect) {
  // CheckCardModification is what brings the read of the state record. The application is selected
  // again after it, so the trace has three commands where a run without the check has one.
  useSettings({{u"DisableSM", 1}, {u"CheckCardModification", 1}});
  auto card = createTavrinSmartcard(m_context, m_handle);
  EXPECT_TRUE(card->isValid());
  EXPECT_EQ(trace(), (std::vector<std::string>{kSelectPivTrace, kReadStateRecordTrace, kSelectPivTrace}));
  // With a card the service is asked for type 0; without one, further down, it is 7.
  EXPECT_EQ(lastService()->requestedCardType(), 0);
  EXPECT_EQ(lastService()->loads, 1);
  // The next card object of this reader learns the card from the cache.
  EXPECT_EQ(cached().cardType, 4u);
  EXPECT_EQ(cached().cardProfile, 0u);
  EXPECT_EQ(cached().cardInfo, kPivAid);
  // The service is handed over once, although the application is selected twice.
  EXPECT_EQ(m_pCapabilities->setServiceCalls, 1);
  EXPECT_FALSE(g_capabilities->isReadOnly());
}

TEST_F(CardModeTest, CachedCardTypeSkipsThePlainSelectAndTakesTheCachedSecureMessagingFlag) {
  useSettings({{u"DisableSM", 1}});
  // The cached values must be there before build(), as the constructor consults them. The
  // reference from cached() writes straight into the reader's entry.
  cached().cardType = 4;
  cached().hasSmParameters = true;
  cached().secureMessaging = true;
  auto card = build();
  EXPECT_TRUE(card->isValid());
  EXPECT_EQ(trace(), (std::vector<std::string>{kSelectPivTrace}));
  EXPECT_EQ(m_cache.callsOf("getSMSession").size(), 1u);
  // The cached flag wins over the setting: DisableSM is 1 and secure messaging is still wanted.
  EXPECT_TRUE(card->stackManager()->isSecureMessagingWanted());
}

TEST_F(CardModeTest, SecureMessagingWantedUnlessDisabled) {
  struct Row {
    const char* name;
    std::vector<CardSetting> settings;
    bool noSettingsObject;
    bool wanted;
  };
  const Row rows[] = {
      {"defaults", {}, false, true},
      {"DisableSM", {{u"DisableSM", 1}}, false, false},
      {"no settings object", {}, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    useSettings(row.settings);
    // The settings object is dropped after it was set, so the constructor finds none. That counts
    // as wanted, like the defaults.
    if (row.noSettingsObject) dropSettings();
    auto card = build();
    // Wanted is the choice made from the settings; active is whether commands really go out
    // protected. The two differ here.
    EXPECT_EQ(card->stackManager()->isSecureMessagingWanted(), row.wanted);
    // A contact reader without "EnableForceSM": the stack sends everything plain.
    EXPECT_FALSE(card->isSecureMessagingActive());
    EXPECT_EQ(card->getApduStack(), card->stackManager()->getApduStack());
  }
}

TEST_F(CardModeTest, CardModificationCheckDropsTheReaderCacheOnlyForAChangedStamp) {
  struct Row {
    const char* name;
    Bytes state;
    bool stampCached;
    Bytes cachedStamp;
    std::vector<std::string> calls;  // removeReader and updateLastUpdate, in order
  };
  // Stamps are compared whole: in the "longer" row the first six bytes are the same and the
  // seventh alone makes it a change.
  const Bytes stamp = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  // A changed stamp empties the entry first and is written after that; the other way round the new
  // stamp would be lost with the entry. An unchanged stamp is written again and the data stays. An
  // empty record is no stamp, so neither call is made.
  const Row rows[] = {
      {"changed", {0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, true, stamp, {"removeReader", "updateLastUpdate"}},
      {"longer", {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, true, stamp, {"removeReader", "updateLastUpdate"}},
      {"nothing cached", stamp, false, {}, {"removeReader", "updateLastUpdate"}},
      {"unchanged", stamp, true, stamp, {"updateLastUpdate"}},
      {"empty record", {}, true, stamp, {}},
  };
  useSettings({{u"DisableSM", 1}, {u"CheckCardModification", 1}});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs an entry of its own, or data and stamps of the row before would decide the
    // result.
    m_cache.calls.clear();
    m_cache.readers.clear();
    // A marker in the cached data: whether it is still there after the constructor shows if the
    // entry was dropped.
    cached().data["!EF!02"] = {0x55};
    cached().hasLastUpdate = row.stampCached;
    cached().lastUpdate = row.cachedStamp;
    script().stateRecord = row.state;
    auto card = build();
    std::vector<std::string> calls;
    // The constructor makes other cache calls as well; only these two, and their order, are of
    // interest.
    for (const std::string& call : m_cache.calls)
      if (call == "removeReader" || call == "updateLastUpdate") calls.push_back(call);
    EXPECT_EQ(calls, row.calls);
    const bool dropped = !row.calls.empty() && row.calls.front() == "removeReader";
    EXPECT_EQ(cached().data.count("!EF!02"), dropped ? 0u : 1u);
    // With an empty record the old stamp stays in place; in every other row the entry ends with
    // the stamp just read, also where it had none.
    EXPECT_EQ(cached().lastUpdate, row.state.empty() ? row.cachedStamp : row.state);
  }
}

TEST_F(CardModeTest, CardModificationCheckNeedsACacheManager) {
  useSettings({{u"DisableSM", 1}, {u"CheckCardModification", 1}});
  // Without a cache there is no old stamp to compare with and no entry to drop, so the setting
  // alone does not bring the read.
  useCacheManager(false);
  auto card = build();
  EXPECT_TRUE(card->isValid());
  EXPECT_EQ(card->getCacheManager(), nullptr);
  // Nothing read between the two selections: the application is selected once.
  EXPECT_EQ(trace(), (std::vector<std::string>{kSelectPivTrace}));
}

TEST_F(CardModeTest, ContentLoadIsRetriedOnceAfterASuccessfulReselect) {
  struct Row {
    const char* name;
    std::vector<ServiceResult> loads;
    bool reselectRefused;
    bool valid;
    int loadCount;
  };
  // The second load is tried only when the SELECT between the two succeeds, so the last row ends
  // after one load. After a second failure there is no third try, and the card object exists but
  // is not valid.
  const ServiceResult failure = ServiceResult::GeneralError;
  const Row rows[] = {
      {"at once", {ServiceResult::Success}, false, true, 1},
      {"fails once", {failure, ServiceResult::Success}, false, true, 2},
      {"fails twice", {failure, failure}, false, false, 2},
      {"re-SELECT refused", {failure}, true, false, 1},
  };
  useSettings({{u"DisableSM", 1}});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_cache.calls.clear();
    m_cache.readers.clear();
    script().loadResults.assign(row.loads.begin(), row.loads.end());
    // Runs at each load with its number, counted from 1. Queuing the answer during the first load
    // puts it on the next command, which is the SELECT sent again; queued any earlier it would hit
    // the first SELECT. The function holds a reference to the loop's row, so each pass has to set
    // it anew.
    script().onLoad = [&](int load) {
      // The card answers the re-SELECT with "file not found".
      if (row.reselectRefused && load == 1) m_pcsc.script(platform::pcsc::ScardFunction::Transmit, {0, {0x6A, 0x82}});
    };
    // The trace grows over all rows, so a row counts only what was added since here.
    const std::size_t traced = trace().size();
    auto card = build();
    EXPECT_EQ(card->isValid(), row.valid);
    // In the last row this is 1 although two SELECTs went out: the refused one is in the trace
    // too.
    EXPECT_EQ(lastService()->loads, row.loadCount);
    // The first SELECT (which also serves the load) and one more for a failed load.
    EXPECT_EQ(trace().size() - traced, row.loads.front() == ServiceResult::Success ? 1u : 2u);
    // The reader's record says secure messaging is off (the choice) and holds no session.
    EXPECT_FALSE(cached().secureMessaging);
    EXPECT_TRUE(cached().counter.empty());
    EXPECT_TRUE(cached().macChaining.empty());
    // An unread card must not be described to the next card object, so its information is stored
    // only after a successful load.
    EXPECT_EQ(m_cache.callsOf("setCardInfo").size(), row.valid ? 1u : 0u);
  }
}

// A failed load keeps the reader's choice in the open flag of a session record that holds no
// session; a record of keys (another process's live session) is never written over, or that
// process would drop its session and open another. The load after the SELECT again succeeds, so
// the record is seen as the choice left it (a card that stays unread empties the reader's entry).
TEST_F(CardModeTest, AFailedLoadWritesTheChoiceOnlyOverARecordWithoutASession) {
  struct Row {
    const char* name;
    bool keys;
    bool open;
    bool written;
  };
  const ServiceResult failure = ServiceResult::GeneralError;
  useSettings({{u"DisableSM", 1}});
  // DisableSM makes the choice "off". The first row's record has keys and stays as it is, the
  // second has only the open flag and gets it cleared, and the third already says "off", so there
  // is nothing to write.
  for (const Row& row : {Row{"another process's live session", true, true, false},
                         Row{"an open flag without a session", false, true, true},
                         Row{"no session and the flag off", false, false, false}}) {
    SCOPED_TRACE(row.name);
    m_cache.calls.clear();
    m_cache.readers.clear();
    // A reference into the cache, so the assignments below fill the record the constructor will
    // find.
    ReaderCache& stored = cached();
    stored.hasSmParameters = true;
    stored.secureMessaging = row.open;
    if (row.keys) {
      stored.hasSmKeys = true;
      stored.encKeyKind = 3;
      stored.encKey = Bytes(16, 0x11);
      stored.macKeyKind = 15;
      stored.macKey = Bytes(32, 0x22);
      stored.counter = Bytes(16, 0x00);
      // A counter that has moved on from zero, as in a session already in use; setting it back
      // would be seen below.
      stored.counter.back() = 0x07;
      stored.macChaining = Bytes(32, 0x33);
    }
    // A copy and not a reference, since it has to show the state before the constructor ran.
    const ReaderCache before = stored;
    // The first result brings the failed load the test is about, the second lets the retry
    // succeed.
    script().loadResults.assign({failure, ServiceResult::Success});
    auto card = build();
    EXPECT_TRUE(card->isValid());
    EXPECT_EQ(m_cache.callsOf("replaceSMSession").size(), row.written ? 1u : 0u);
    EXPECT_EQ(cached().encKey, before.encKey);
    EXPECT_EQ(cached().macKey, before.macKey);
    EXPECT_EQ(cached().counter, before.counter);
    EXPECT_EQ(cached().macChaining, before.macChaining);
    // True for the first row alone. In the second the flag was on and must now be off, in the
    // third it was off before.
    EXPECT_EQ(cached().secureMessaging, row.keys && row.open) << "the choice (off) only over no session";
  }
}

TEST_F(CardModeTest, SettingsHandedToTheServiceTakeTheFirstEightFlagsFromTheSettings) {
  using scframework::card::Settings;
  struct Row {
    const char* name;
    const char16_t* setting;  // the one value turned on; null for none
    bool noSettingsObject;
    // A pointer to member names the one field expected to be on, so a single loop can check all
    // eight. Null stands for none.
    bool Settings::*flag;
  };
  // Each row turns one of the eight values on and the other seven off.
  const Row rows[] = {
      {"no settings object", nullptr, true, nullptr},
      {"all off", nullptr, false, nullptr},
      {"CertificationMode", u"CertificationMode", false, &Settings::certificationMode},
      {"IgnoreFullSignatureKey", u"IgnoreFullSignatureKey", false, &Settings::ignoreFullSignatureKey},
      {"IgnoreCardAuthenticationKey", u"IgnoreCardAuthenticationKey", false, &Settings::ignoreCardAuthenticationKey},
      {"IgnoreKeySpareContainer", u"IgnoreKeySpareContainer", false, &Settings::ignoreKeySpareContainer},
      {"IgnoreAttestationKey", u"IgnoreAttestationKey", false, &Settings::ignoreAttestationKey},
      {"DisableOffCardCertificate", u"DisableOffCardCertificate", false, &Settings::disableOffCardCertificate},
      {"DisableKeyHistoryCreation", u"DisableKeyHistoryCreation", false, &Settings::disableKeyHistoryCreation},
      {"DisableKeyHistoryUpdate", u"DisableKeyHistoryUpdate", false, &Settings::disableKeyHistoryUpdate},
  };
  const char16_t* const names[] = {u"CertificationMode",       u"IgnoreFullSignatureKey",
                                   u"IgnoreCardAuthenticationKey", u"IgnoreKeySpareContainer",
                                   u"IgnoreAttestationKey",    u"DisableOffCardCertificate",
                                   u"DisableKeyHistoryCreation", u"DisableKeyHistoryUpdate"};
  bool Settings::*const firstEight[] = {
      &Settings::certificationMode,         &Settings::ignoreFullSignatureKey,  &Settings::ignoreCardAuthenticationKey,
      &Settings::ignoreKeySpareContainer,   &Settings::ignoreAttestationKey,    &Settings::disableOffCardCertificate,
      &Settings::disableKeyHistoryCreation, &Settings::disableKeyHistoryUpdate,
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<CardSetting> values;
    for (const char16_t* name : names) values.push_back({name, row.setting != nullptr && name == row.setting ? 1u : 0u});
    useSettings(values);
    if (row.noSettingsObject) dropSettings();
    auto card = build();
    // Stops here if the settings were not handed over exactly once; front() below needs an
    // element.
    ASSERT_EQ(lastService()->handedSettings.size(), 1u);
    const Settings& handed = lastService()->handedSettings.front();
    // A null row.flag equals none of the eight pointers, so the first two rows expect every flag
    // off. In the others exactly one matches, which also catches a setting stored in a neighbour's
    // field.
    for (bool Settings::*flag : firstEight) EXPECT_EQ(handed.*flag, flag == row.flag);
    EXPECT_FALSE(handed.exposeDataObjects);
    // Follows the presence of the settings object and none of the eight values, so it is on even
    // in the row where all of them are off.
    EXPECT_EQ(handed.loadOtherKeys, !row.noSettingsObject);
    EXPECT_FALSE(handed.reservedFlag);
    EXPECT_EQ(handed.pinHistorySize, 3);
  }
}

TEST_F(CardModeTest, CacheCallbacksReachTheReadersEntry) {
  useSettings({{u"DisableSM", 1}});
  auto card = build();
  scframework::card::Bytes record;
  // Goes through the service and not the card object, as the cache callbacks are what the service
  // was given.
  ASSERT_EQ(lastService()->readRecord(3, record, false), ServiceResult::Success);
  // The key is "!EF!" and the record number in two digits, so record 3 lies under "!EF!03".
  EXPECT_EQ(cached().data.at("!EF!03"), record);
  // A second read is answered by the cache: no command goes out.
  const std::size_t traced = trace().size();
  scframework::card::Bytes again;
  ASSERT_EQ(lastService()->readRecord(3, again, false), ServiceResult::Success);
  EXPECT_EQ(again, record);
  EXPECT_EQ(trace().size(), traced);
}

TEST_F(CardModeTest, KeepAliveIsGoneAfterTheConstructor) {
  useSettings({{u"DisableSM", 1}});
  auto card = build();
  // Counted only now, so polls made while the constructor ran do not matter; one more after this
  // point would mean that the thread is still running.
  const std::size_t polls = m_pcsc.callCount(platform::pcsc::ScardFunction::Status);
  // Longer than two polling periods of a running keep-alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(m_pcsc.callCount(platform::pcsc::ScardFunction::Status), polls);
}

TEST_F(CardModeTest, DestroyedCardObjectLeavesTheCapabilitiesReadOnly) {
  useSettings({{u"DisableSM", 1}});
  auto card = createTavrinSmartcard(m_context, m_handle);
  // The capabilities hold the card object's own service, so they must let go of it when the card
  // object ends.
  ASSERT_EQ(g_capabilities->getService(), card->getPivService());
  EXPECT_FALSE(g_capabilities->isReadOnly());
  // Destroying the card object has to withdraw the service; a pointer left in the global would
  // refer to freed memory.
  card.reset();
  EXPECT_EQ(g_capabilities->getService(), nullptr);
  EXPECT_TRUE(g_capabilities->isReadOnly());
}

TEST_F(CardModeTest, ExceptionOfTheContentLoadPassesToTheCreator) {
  useSettings({{u"DisableSM", 1}});
  script().throwOnLoad = true;
  EXPECT_THROW(createTavrinSmartcard(m_context, m_handle), std::runtime_error);
  // The half-built card object was freed, and its service withdrawn with it.
  EXPECT_EQ(m_pCapabilities->setServiceCalls, 1);
  EXPECT_EQ(g_capabilities->getService(), nullptr);
  EXPECT_TRUE(g_capabilities->isReadOnly());
}

// The backend is a scripted one and no connection is made: the tests create the card object with
// context and handle 0. SetUp stays that of CardObjectFixture.
class NoCardModeTest : public CardObjectFixture {
 protected:
  platform::pcsc::ScriptedScardBackend m_pcsc;
  platform::pcsc::ScopedScardBackend m_installed{m_pcsc};
};

TEST_F(NoCardModeTest, SendsNothingAndIsValidWithoutTellingSettingsOrCapabilities) {
  // The check is on and still sends nothing, as there is no card whose stamp could be read.
  useSettings({{u"CheckCardModification", 1}});
  // Context and handle 0 select the mode without a card.
  auto card = createTavrinSmartcard(0, 0);
  EXPECT_TRUE(card->isValid());
  EXPECT_EQ(m_pcsc.callCount(platform::pcsc::ScardFunction::Transmit), 0u);
  EXPECT_TRUE(trace().empty());
  ASSERT_NE(lastService(), nullptr);
  EXPECT_EQ(lastService()->requestedCardType(), 7);
  // Valid here does not mean that content was loaded; no load is even tried.
  EXPECT_EQ(lastService()->loads, 0);
  EXPECT_TRUE(lastService()->handedSettings.empty());
  EXPECT_EQ(m_pCapabilities->setServiceCalls, 0);
  EXPECT_FALSE(card->isSecureMessagingActive());
  EXPECT_NE(card->getApduStack(), nullptr);
  EXPECT_TRUE(m_cache.callsOf("getCardType").empty());
  EXPECT_TRUE(m_cache.callsOf("setCardInfo").empty());
}

TEST_F(NoCardModeTest, UserApplicationHostStartsTheReaderMonitor) {
  for (bool userApp : {false, true}) {
    SCOPED_TRACE(userApp ? "user application" : "system host");
    // g_cacheManagerEx takes ownership on the next line and frees the object of the pass before.
    // The raw pointer stays good for the rest of this pass, to look at the counters.
    auto* set = new RecordingCacheManagerEx(&m_cache, userApp);
    g_cacheManagerEx.reset(set);
    auto card = createTavrinSmartcard(0, 0);
    EXPECT_EQ(set->monitoringStarts, userApp ? 1 : 0);
    // The cache manager is asked for once, with an empty reader name, since there is no reader to
    // name.
    EXPECT_EQ(set->requestedReaders, std::vector<std::string>{""});
    EXPECT_EQ(card->getCacheManager(), &m_cache);
  }
}

TEST_F(NoCardModeTest, BiometricSettingsSetTheCaptureTimeoutAndProbeInUserApplications) {
  struct Row {
    const char* name;
    std::vector<CardSetting> settings;
    bool userApp;
    std::uint32_t timeout;
  };
  // 10 is the value set before each row, so it means "not touched". The setting is taken over only
  // when biometrics are on and the value is not 0. The third row shows that this does not need a
  // user application, unlike the probe.
  const Row rows[] = {
      {"biometric off", {{u"EnableBiometric", 0}, {u"BioDeviceCaptureTimeout", 25}}, true, 10},
      {"no time-out set", {{u"EnableBiometric", 1}, {u"BioDeviceCaptureTimeout", 0}}, true, 10},
      {"time-out set", {{u"EnableBiometric", 1}, {u"BioDeviceCaptureTimeout", 25}}, false, 25},
      {"probe in a user application", {{u"EnableBiometric", 1}, {u"BioDeviceCaptureTimeout", 40}}, true, 40},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The time-out is global to the process: without this a row would start with the value of the
    // one before.
    scframework::biometric::setBioCaptureTimeout(10);
    useSettings(row.settings);
    useCacheManager(true, row.userApp);
    auto card = createTavrinSmartcard(0, 0);
    EXPECT_TRUE(card->isValid());
    EXPECT_EQ(scframework::biometric::getBioCaptureTimeout(), row.timeout);
    // The probe has ended with the constructor; the null service has no reader.
    EXPECT_FALSE(g_bioServiceFound);
  }
  // Put back for the tests that run after this one in the same process.
  scframework::biometric::setBioCaptureTimeout(10);
}

// A file system whose first initialisations throw.
class ThrowingFileSystem : public FileSystem {
 public:
  // The first "throws" calls of initialize() throw and later ones return "result": 0 never throws,
  // 1 lets a retry succeed, 2 makes the retry fail as well.
  ThrowingFileSystem(int throws, DWORD result) : FileSystem(nullptr, nullptr), m_throws(throws), m_result(result) {}
  DWORD initialize(PCARD_DATA) override {
    // Counted before the throw, so failed attempts are included.
    ++calls;
    if (calls <= m_throws) throw std::runtime_error("damaged file set");
    return m_result;
  }
  // This and the operations below answer success and do nothing, as the tests only look at
  // initialize().
  DWORD createDirectory(PCARD_DATA, const std::string&, CARD_DIRECTORY_ACCESS_CONDITION) override { return 0; }
  DWORD deleteDirectory(PCARD_DATA, const std::string&) override { return 0; }
  DWORD createFile(PCARD_DATA, const std::string&, const std::string&, DWORD, CARD_FILE_ACCESS_CONDITION) override {
    return 0;
  }
  DWORD deleteFile(PCARD_DATA, const std::string&, const std::string&) override { return 0; }
  DWORD readFile(PCARD_DATA, const std::string&, const std::string&, std::vector<std::uint8_t>&) override { return 0; }
  DWORD writeFile(PCARD_DATA, const std::string&, const std::string&, const std::vector<std::uint8_t>&) override {
    return 0;
  }
  int calls = 0;

 private:
  int m_throws;
  DWORD m_result;
};

class InitializeFileSystemTest : public CardModeTest {
 protected:
  // The base comes first: it makes the connection whose context and handle go into the card data.
  // The context record is then built on m_cardData itself, so that has to be a member which lives
  // as long as the record.
  void SetUp() override {
    CardModeTest::SetUp();
    useSettings({{u"DisableSM", 1}});
    m_cardData = kelvane::testing::makeCardData(m_context, m_handle);
    m_cardData.pvVendorSpecific = constructContextRecord(&m_cardData);
    ASSERT_NE(m_cardData.pvVendorSpecific, nullptr);
  }
  void TearDown() override {
    // The record goes before the base ends the fixture it was built on.
    destroyContextRecord(&m_cardData, contextOf(&m_cardData));
    CardModeTest::TearDown();
  }
  kelvane::testing::HostAllocator m_allocator;
  CARD_DATA m_cardData{};
};

TEST_F(InitializeFileSystemTest, WithoutAFileTableTheFileSystemIsNotAsked) {
  auto card = build();
  auto fileSystem = std::make_unique<ThrowingFileSystem>(0, 0);
  ThrowingFileSystem* fs = fileSystem.get();
  card->replaceFileSystem(std::move(fileSystem));
  // Unlike m_cardData, it gets no context record, so there is no file table to fill.
  CARD_DATA bare = kelvane::testing::makeCardData(m_context, m_handle);
  EXPECT_EQ(card->initializeFileSystem(&bare), static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR));
  EXPECT_EQ(card->initializeFileSystem(nullptr), static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR));
  // Has to be checked before the next line, which destroys the object fs points to.
  EXPECT_EQ(fs->calls, 0);
  // Now the reverse: the card data are complete and the file system is missing. The answer is the
  // same error.
  card->replaceFileSystem(nullptr);
  EXPECT_EQ(card->initializeFileSystem(&m_cardData), static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR));
}

TEST_F(InitializeFileSystemTest, AThrowingInitialisationDropsTheReaderCacheAndRunsOnceMore) {
  auto card = build();
  cached().data["VIRTUAL_FILE_SYSTEM"] = {0xFF};
  // Throws once and then returns an error of its own, which shows that the result of the second
  // run is passed on unchanged and does not cause a third.
  auto fileSystem = std::make_unique<ThrowingFileSystem>(1, SCARD_E_FILE_NOT_FOUND);
  ThrowingFileSystem* fs = fileSystem.get();
  card->replaceFileSystem(std::move(fileSystem));
  // Forgets the cache calls of the constructor, so that only those of initializeFileSystem() are
  // compared.
  m_cache.calls.clear();
  EXPECT_EQ(card->initializeFileSystem(&m_cardData), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));
  EXPECT_EQ(fs->calls, 2);
  EXPECT_EQ(m_cache.calls, std::vector<std::string>{"removeReader"});
  // Asks the map directly, because cached() would make the entry again.
  EXPECT_EQ(m_cache.readers.count("Virtual PCD 00 00"), 0u);
}

TEST_F(InitializeFileSystemTest, ASecondExceptionPassesToTheCaller) {
  auto card = build();
  // The retry throws too. Only the first exception is caught, so this one reaches the caller.
  card->replaceFileSystem(std::make_unique<ThrowingFileSystem>(2, 0));
  EXPECT_THROW(card->initializeFileSystem(&m_cardData), std::runtime_error);
}

TEST_F(InitializeFileSystemTest, WithoutCardContentThereIsNoFileSetToBuild) {
  auto card = build();
  // No replacement is installed here: the card object's own file system answers, and the card data
  // have their context record, so neither of those is the cause of the error.
  EXPECT_EQ(card->initializeFileSystem(&m_cardData), static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR));
}

TEST(ToScardError, MapsServiceResultsByTheirDistanceFromTheFrameworkBase) {
  struct Row {
    std::uint32_t code;
    DWORD expected;
  };
  // The distance from A0020000 picks the answer: A0020005 is 5 away and gives 80100006. The table
  // ends at distance 15 hex; A0020016 is the first past it and gets the general 80100014. The
  // plain code 5 shows that the distance counts and not the low digits, and 9FFFFFFF lies below
  // the base. 0 is success and not part of the table.
  const Row rows[] = {
      {0, 0},
      {0xA0020000, 0x8010001F},
      {0xA0020001, 0x80100024},
      {0xA0020002, 0x80100014},
      {0xA0020003, 0x8010006A},
      {0xA0020004, 0x80100014},
      {0xA0020005, 0x80100006},
      {0xA0020006, 0x80100027},
      // A failure of secure messaging: as where the secure channel is wanted and not had.
      {0xA0020007, 0x8010006A},
      {0xA0020008, 0x8010006A},
      {0xA0020009, 0x8010006A},
      {0xA002000A, 0x80100004},
      {0xA002000B, 0x8010006B},
      {0xA002000C, 0x8010006B},
      {0xA002000D, 0x8010006B},
      {0xA002000E, 0x80100014},
      {0xA002000F, 0x8010006C},
      {0xA0020010, 0x80100014},
      {0xA0020011, 0x80100022},
      {0xA0020012, 0x80100014},
      {0xA0020013, 0x80100006},
      {0xA0020014, 0x80100014},
      {0xA0020015, 0x80100068},
      // Outside the table: past its end, a positive code, and an SCARD code (not passed through).
      {0xA0020016, 0x80100014},
      {5, 0x80100014},
      {0x8010006B, 0x80100014},
      {0x9FFFFFFF, 0x80100014},
  };
  platform::pcsc::ScriptedScardBackend pcsc;
  platform::pcsc::ScopedScardBackend installed(pcsc);
  // Needs no card, but has to come after the scripted backend is installed, so that nothing
  // reaches a real PC/SC stack.
  TavrinSmartcard card(0, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << row.code);
    // The codes have the top bit set and the parameter is an int, so they go through the signed
    // type of the same width; the bits stay the same.
    EXPECT_EQ(card.toScardError(static_cast<int>(static_cast<std::int32_t>(row.code))), row.expected);
  }
}

TEST(CardObjectSmallOperations, AnswerTheirFixedValues) {
  platform::pcsc::ScriptedScardBackend pcsc;
  platform::pcsc::ScopedScardBackend installed(pcsc);
  TavrinSmartcard card(0, 0);
  scframework::card::CardCapabilities capabilities;
  EXPECT_EQ(card.getCardCapabilities(capabilities), 0u);
  ContainerMapEntry entry;
  EXPECT_FALSE(card.findStoredContainer({0x9A}, entry, 1, 0));
  // Starts as 1, so that a constraint that cleared the flag would show.
  BYTE flag = 1;
  card.applyKeyTypeConstraint(flag, {0x9A});
  EXPECT_EQ(flag, 1);
  EXPECT_FALSE(card.isBiometricEnabled());
  EXPECT_FALSE(card.isSsoEnabled());
}

}  // namespace
}  // namespace kelvane::minidriver::testing
