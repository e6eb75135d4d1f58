/*
 * Checks CacheManager from outside: which caches a start mode and the settings give it, who may
 * create the SSO section, how SSO card ids are registered and removed, how card events empty the
 * cache, and what goes into the trace log. The fixture swaps in a registry, log, settings and
 * clock of its own, and makeManager builds managers over them. Several tests hold two managers on
 * one session, so that what one writes is checked through the other. Log checks take a mark from
 * logLines() and compare the lines that follow it.
 */
#include "minidriver/cache/cachemanager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "minidriver/settings/filelogger.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/pcsc/scriptedbackend.h"
#include "platform/registry.h"
#include "platform/threads.h"
#include "platform/winerror.h"
#include "scframework/cache/tests/cachetesting.h"
#include "scframework/core/textutils.h"
#include "scframework/card/cachedoor.h"

namespace kelvane::minidriver {
namespace {

using Bytes = std::vector<std::uint8_t>;
// A value the test plants in the data cache itself.
const scframework::card::CacheAdmission kPlanted =
    *scframework::card::CacheDoor::admit({scframework::card::CacheSource::OwnBookkeeping}, nullptr);
using Strings = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using scframework::core::ProtectedBuffer;

constexpr char kCardName[] = "Cache Test Card";
constexpr char kReaderA[] = "Reader A";
constexpr char kReaderB[] = "Reader B";
constexpr char kGuid[] = "5A17039C42000000";
constexpr char kPin[] = "SSO_GLOBAL_PIN";
constexpr char kBio[] = "SSO_GLOBAL_BIO_FINGERPRINT";

// addCredential and addSsoCredential take the protected buffer by unique_ptr, so each call needs a
// fresh one.
std::unique_ptr<ProtectedBuffer> secret(const Bytes& bytes) { return std::make_unique<ProtectedBuffer>(bytes); }

// Settings over an in-memory registry, a trace log (level 6), the test process's own session,
// credential folders and memory protection (the cache tests' fixture), small named sections of
// the test process's own for both caches and a clock the test moves.
class CacheManagerTest : public scframework::cache::cachetest::CacheFixture {
 protected:
  // The order matters: the base fixture comes first because the log folder lies under m_root, and
  // useSettings comes last because it writes to the registry store installed here.
  void SetUp() override {
    CacheFixture::SetUp();
    platform::setRegistryStore(platform::makeMemoryRegistryStore());
    m_logFolder = (m_root / "log").string();
    std::filesystem::create_directories(m_logFolder);
    g_logger.reset(new FileLogger(scframework::core::toWide(m_logFolder).c_str(), u"cache", 6));
    useSettings(true, true);
  }
  // The logger and settings built for the test go first, then the registry store, and the base
  // fixture last, in reverse of SetUp.
  void TearDown() override {
    g_logger.reset();
    g_settings.reset();
    platform::setRegistryStore(nullptr);
    CacheFixture::TearDown();
  }

  // The two switches live in different places: EnableCache under the key of the card, EnableSSO
  // under the policy key. g_settings is rebuilt after both are written. Call this before making
  // the manager that is to see the new settings.
  void useSettings(bool enableCache, bool enableSso) {
    setValue(std::u16string(kCardKeyPrefix) + scframework::core::toWide(kCardName), u"EnableCache", enableCache);
    setValue(kPolicyKeyPath, u"EnableSSO", enableSso);
    g_settings.reset(new MinidriverSettings(scframework::core::toWide(kCardName).c_str()));
  }
  // ASSERT_EQ needs a function returning void and leaves only this helper, so a failed key
  // creation marks the test as failed but the caller goes on.
  static void setValue(const std::u16string& path, const char16_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
  }

  CacheManagerOptions managerOptions() {
    CacheManagerOptions o;
    o.data = options();
    // The lambda reads the fixture's own clock through this, so a manager must not outlive the
    // fixture. Moving m_clock takes effect at once in managers already made.
    o.data.clock = [this] { return m_clock.load(); };
    // The process id keeps parallel test runs apart: process 4242 uses
    // "Kelvane_GlobalSSOData_test4242" and the same name with "_Mutex". Managers of one process
    // get equal names here.
    o.sso.sectionName = "Kelvane_GlobalSSOData_test" + std::to_string(getpid());
    o.sso.mutexName = o.sso.sectionName + "_Mutex";
    o.sso.size = 4096;
    o.sso.waitMs = 2000;
    return o;
  }
  // Session `n` of this test process: a number no other test process uses, so that parallel runs
  // never share a session's named sections.
  static int testSession(int n) { return 10000000 + static_cast<int>(getpid()) * 16 + n; }
  // The process-wide manager, or with a session number (below 16) that session's.
  std::unique_ptr<CacheManager> makeManager(int mode, ScReaderManager* readers = nullptr, bool autoAdd = false,
                                            std::optional<int> sessionId = std::nullopt) {
    // In process 4242, session 5 becomes 10000000 + 67872 + 5 = 10067877. Passing the same number
    // twice puts two managers on one session; a number of 16 or more would run into the range of
    // the next process id.
    if (sessionId)
      return std::make_unique<CacheManager>(readers, testSession(*sessionId), mode, false, autoAdd, managerOptions());
    // Without a number the constructor that takes no session id is used; getSessionId then answers
    // -1.
    return std::make_unique<CacheManager>(readers, mode, false, autoAdd, managerOptions());
  }
  // The SSO section as the logon process would have made it, for the managers that only open it.
  std::unique_ptr<scframework::cache::SharedMemoryCacheSso> makeSsoOwner() {
    // Uses the same sso options as makeManager, so both meet at one section name, and a test can
    // look through the owner at what a manager really stored.
    return std::make_unique<scframework::cache::SharedMemoryCacheSso>(false, nullptr, managerOptions().sso);
  }

  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    // Directory iteration has no defined order, so marks and line positions are meaningful while
    // the log is a single file.
    for (const auto& entry : std::filesystem::directory_iterator(m_logFolder)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        const std::size_t thread = line.find("(Thread = ");
        // Cuts everything up to and including the ") " that closes the thread mark, so "...
        // (Thread = 7) TEXT" becomes "TEXT". A line without the mark stays whole. This leaves
        // lines that can be compared without times or thread numbers.
        if (thread != std::string::npos) line = line.substr(line.find(") ", thread) + 2);
        if (!line.empty() && line[0] == '\t') line.erase(0, 1);  // the trace level's indent
        lines.push_back(line);
      }
    }
    return lines;
  }
  // Counts lines equal to the whole text, so a line with another return code or an extra word
  // isn't counted.
  std::size_t countLines(const std::string& text) const {
    const auto lines = logLines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
  }
  // The lines written since the mark.
  std::vector<std::string> linesSince(std::size_t mark) const {
    // The mark is an earlier logLines().size(): with mark 5 and 7 lines now, the last two are
    // returned. A mark past the end is cut to the size and gives an empty list.
    const auto lines = logLines();
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())),
                                    lines.end());
  }
  // One string for substring searches, where countLines would need the full line.
  std::string logText() const {
    std::string text;
    for (const std::string& line : logLines()) text += line + "\n";
    return text;
  }

  std::string m_logFolder;
  // In milliseconds, and standing still until a test moves it, so a write and an event can be
  // placed in the same millisecond on purpose. It is atomic because a monitor's thread may read it
  // while the test changes it.
  std::atomic<std::int64_t> m_clock{1000};
};

// Which caches a manager has and what it does with an SSO credential, by start mode and the
// two settings. The SSO section exists (made by the logon process) in every row.
struct ModeRow {
  int mode;
  bool ssoCache;  // with both settings on
  bool stores;    // addSsoCredential stores the credential
};
// Mode 0 has no SSO cache at all. Modes 1 and 2 have one but turn credentials away, and 3 and 4
// store them.
const ModeRow kModes[] = {{0, false, false}, {1, true, false}, {2, true, false}, {3, true, true}, {4, true, true}};

TEST_F(CacheManagerTest, StartModesAndSettingsDecideTheCachesAndWhatAnSsoCredentialDoes) {
  // Modes 1 and 2 only open the section when they are process-wide, so it has to exist before the
  // first manager is made.
  const auto owner = makeSsoOwner();
  for (const ModeRow& row : kModes) {
    for (const bool enableCache : {false, true}) {
      for (const bool enableSso : {false, true}) {
        SCOPED_TRACE("mode " + std::to_string(row.mode) + " EnableCache " + std::to_string(enableCache) +
                     " EnableSSO " + std::to_string(enableSso));
        // Settings come before the manager in each of the 20 combinations, as the manager is to be
        // built under them.
        useSettings(enableCache, enableSso);
        auto manager = makeManager(row.mode);
        // All three conditions are needed: mode 3 with EnableSSO on but EnableCache off still has
        // no SSO cache.
        const bool sso = enableCache && enableSso && row.ssoCache;
        EXPECT_EQ(manager->hasDataCache(), enableCache);
        EXPECT_EQ(manager->hasSsoCache(), sso);
        EXPECT_EQ(manager->isValid(), enableCache);
        EXPECT_EQ(manager->isSsoValid(), sso);

        Bytes value;
        EXPECT_FALSE(manager->getData(kReaderA, "VIRTUAL_FILE_SYSTEM", value));
        // Taken after getData, so that the line a failed read may write stays out of the
        // comparison below.
        const std::size_t mark = logLines().size();
        EXPECT_EQ(manager->getCardType(kReaderA), 0u);
        if (!enableCache)
          EXPECT_EQ(linesSince(mark), Strings{"CacheManager::getCardType (cardType= Unknown)"});

        const std::size_t beforeAdd = logLines().size();
        // In mode 1 with both settings on this gives true although nothing is stored; only the
        // trace line and the owner's view tell a rejected credential from a stored one.
        const bool added = manager->addSsoCredential(kReaderA, kGuid, kPin, secret({'1', '2', '3', '4'}));
        EXPECT_EQ(added, sso) << "without an SSO cache false, else true whether stored or rejected";
        const Strings addLines = linesSince(beforeAdd);
        if (sso && !row.stores)
          EXPECT_EQ(addLines, Strings{"CacheManager::addSsoCredential REJECTED"});
        else if (sso)
          EXPECT_EQ(addLines, Strings{"CacheManager::addSsoCredential (return = 0x00000000)"});
        else
          EXPECT_TRUE(addLines.empty());
        // Asked through the owner as well, which shows the state of the shared section
        // independently of the manager under test.
        EXPECT_EQ(owner->isSsoCredentialSet(kReaderA, kGuid, kPin), sso && row.stores);
        EXPECT_EQ(manager->isSsoCredentialSet(kReaderA, kGuid, kPin), sso && row.stores);
        // Empties the section for the next combination. The PIN stored by mode 3 with both
        // settings on would otherwise still be there for mode 4 with the cache off, where the
        // owner must not find it.
        owner->removeAllSsoCredentials();
      }
    }
  }
}

// Without a section made beforehand: who creates it and who only opens it.
struct OpenRow {
  const char* name;
  int mode;
  // Empty means the process-wide manager; a number goes through testSession.
  std::optional<int> session;
  bool valid;
};
// Mode 2 is the one whose behaviour depends on the scope: it only opens when process-wide but
// creates within a session. In each scope the rows that only open stand before those that create,
// so no section made by an earlier row can satisfy them.
const OpenRow kOpenRows[] = {
    {"process mode 1 opens only", 1, std::nullopt, false},
    {"process mode 2 opens only", 2, std::nullopt, false},
    {"session mode 1 opens only", 1, 7, false},
    {"process mode 3 creates", 3, std::nullopt, true},
    {"session mode 2 creates", 2, 7, true},
    {"session mode 4 creates", 4, 7, true},
};

TEST_F(CacheManagerTest, OnlyTheStartModesThatMayCreateTheSsoSectionCreateIt) {
  for (const OpenRow& row : kOpenRows) {
    SCOPED_TRACE(row.name);
    auto manager = makeManager(row.mode, nullptr, false, row.session);
    // Having the cache object isn't the same as having a section: a manager that found nothing to
    // open still answers true here, and isSsoValid tells the difference.
    EXPECT_TRUE(manager->hasSsoCache());
    EXPECT_EQ(manager->isSsoValid(), row.valid);
    EXPECT_EQ(manager->getSessionId(), row.session ? testSession(*row.session) : -1);
  }
}

TEST_F(CacheManagerTest, TheProcessWideManagerTracesItsConstruction) {
  // The two managers differ in mode and in autoAdd, so their lines could not be mistaken for each
  // other. Only the process-wide constructor is expected to write one, hence the count of 0 for
  // the session's.
  auto process = makeManager(2, nullptr, true);
  auto session = makeManager(4, nullptr, false, 3);
  EXPECT_EQ(countLines("CacheManager::CacheManager (eSsoStartMode = 2 / bMonitorSessionEvent = 0 / bAutoAddReader = 1)"),
            1u);
  EXPECT_EQ(countLines("CacheManager::CacheManager (eSsoStartMode = 4 / bMonitorSessionEvent = 0 / bAutoAddReader = 0)"),
            0u);
}

// The card-id registry of a service-host manager (mode 2), the logon process storing.
class SsoRegistryTest : public CacheManagerTest {
 protected:
  void SetUp() override {
    CacheManagerTest::SetUp();
    // Both managers share session 5, so they work on one section: mode 4 can store credentials,
    // while mode 2 keeps the registry of card ids but rejects credentials.
    m_logon = makeManager(4, nullptr, false, 5);
    m_service = makeManager(2, nullptr, false, 5);
    ASSERT_TRUE(m_service->isSsoValid());
  }
  // Stores through the logon manager because the service's mode 2 would answer true and keep
  // nothing. It doesn't register the card id; tests do that on m_service.
  void storeFor(const char* reader, const char* name) {
    ASSERT_TRUE(m_logon->addSsoCredential(reader, kGuid, name, secret({'9', '8', '7', '6'})));
  }
  // As members these live until the fixture object is destroyed, which is after TearDown. They go
  // before the base's members, so the clock their options refer to still exists.
  std::unique_ptr<CacheManager> m_logon;
  std::unique_ptr<CacheManager> m_service;
};

TEST_F(SsoRegistryTest, BothNamesOfOneCardAreKeptAndTheReaderOnce) {
  EXPECT_TRUE(m_service->addSsoCardId(kReaderA, kGuid, kPin));
  EXPECT_TRUE(m_service->addSsoCardId(kReaderA, kGuid, kBio));
  // The registry keeps pairs of card and credential name in the order of registration, and the
  // readers in a list of their own, without a link between the two.
  EXPECT_EQ(m_service->ssoCardIds(), (Pairs{{kGuid, kPin}, {kGuid, kBio}}));
  EXPECT_EQ(m_service->ssoReaders(), Strings{kReaderA});
  EXPECT_TRUE(m_service->addSsoCardId(kReaderA, kGuid, kPin)) << "a repeat still succeeds";
  EXPECT_EQ(m_service->ssoCardIds(), (Pairs{{kGuid, kPin}, {kGuid, kBio}}));
  EXPECT_EQ(m_service->ssoReaders(), Strings{kReaderA});
  // The repeat is traced as a success too, so three calls give three lines although only two pairs
  // exist.
  EXPECT_EQ(countLines("CacheManager::addSsoCardId return true"), 3u);
}

TEST_F(SsoRegistryTest, RefusedRegistrationsRegisterNothing) {
  struct Row {
    const char* name;
    // Not owned: the unique_ptrs of the fixture and of this test keep the managers alive through
    // the loop.
    CacheManager* manager;
    std::string reader, guid, credential;
  };
  auto mode1 = makeManager(1, nullptr, false, 5);
  auto mode3 = makeManager(3, nullptr, false, 5);
  ASSERT_TRUE(mode1->isSsoValid());
  // Switched off only now, after mode1 and mode3 are built, so that these are refused for their
  // mode and noSso for lacking the cache.
  useSettings(true, false);
  auto noSso = makeManager(2, nullptr, false, 5);
  const Row rows[] = {
      {"empty card key", m_service.get(), kReaderA, "", kPin},
      {"empty reader", m_service.get(), "", kGuid, kPin},
      {"empty credential name", m_service.get(), kReaderA, kGuid, ""},
      {"mode 1", mode1.get(), kReaderA, kGuid, kPin},
      {"mode 3", mode3.get(), kReaderA, kGuid, kPin},
      {"no SSO cache", noSso.get(), kReaderA, kGuid, kPin},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(row.manager->addSsoCardId(row.reader, row.guid, row.credential));
    // Checked after each row, because the first three rows share m_service and an entry let in by
    // one would blur the next.
    EXPECT_TRUE(row.manager->ssoCardIds().empty());
    EXPECT_TRUE(row.manager->ssoReaders().empty());
  }
}

TEST_F(SsoRegistryTest, RemovalForAReaderWithoutRegisteredCredentialsKeepsThePairs) {
  // Only Reader B has a stored credential, while both readers are registered below with the same
  // pair. That leaves one pair and two readers.
  storeFor(kReaderB, kPin);
  ASSERT_TRUE(m_service->addSsoCardId(kReaderA, kGuid, kPin));
  ASSERT_TRUE(m_service->addSsoCardId(kReaderB, kGuid, kPin));
  // The removal tries the registered pair under Reader A and finds nothing, so it answers false.
  // The pair has to stay because Reader B still has a credential under it; only Reader A leaves
  // the list.
  EXPECT_FALSE(m_service->removeSsoCardId(kReaderA));
  EXPECT_EQ(m_service->ssoCardIds(), (Pairs{{kGuid, kPin}}));
  EXPECT_EQ(m_service->ssoReaders(), Strings{kReaderB}) << "the reader is forgotten";
  EXPECT_TRUE(m_logon->isSsoCredentialSet(kReaderB, kGuid, kPin));
  EXPECT_EQ(countLines("CacheManager::removeSsoCardId return 'false'"), 1u);
}

TEST_F(SsoRegistryTest, RemovalTakesTheReadersCredentialsAndUnregistersThem) {
  storeFor(kReaderA, kPin);
  storeFor(kReaderA, kBio);
  ASSERT_TRUE(m_service->addSsoCardId(kReaderA, kGuid, kPin));
  ASSERT_TRUE(m_service->addSsoCardId(kReaderA, kGuid, kBio));
  // Both credentials are found under the reader, so each pair leaves the registry with its
  // credential. The checks through m_logon show that they are gone from the shared section, not
  // just from the service's lists.
  EXPECT_TRUE(m_service->removeSsoCardId(kReaderA));
  EXPECT_FALSE(m_logon->isSsoCredentialSet(kReaderA, kGuid, kPin));
  EXPECT_FALSE(m_logon->isSsoCredentialSet(kReaderA, kGuid, kBio));
  EXPECT_TRUE(m_service->ssoCardIds().empty());
  EXPECT_TRUE(m_service->ssoReaders().empty());
  EXPECT_EQ(countLines("CacheManager::removeSsoCardId return 'true'"), 1u);
  EXPECT_FALSE(m_service->removeSsoCardId("")) << "an empty reader name";
}

TEST_F(SsoRegistryTest, RemoveAllWalksEveryReaderAndKeepsPairsThatFoundNothing) {
  storeFor(kReaderA, kPin);
  storeFor(kReaderB, kBio);
  ASSERT_TRUE(m_service->addSsoCardId(kReaderA, kGuid, kPin));
  ASSERT_TRUE(m_service->addSsoCardId(kReaderB, kGuid, kBio));
  // A pair that was never stored, to have one entry for which the walk finds nothing.
  ASSERT_TRUE(m_service->addSsoCardId(kReaderB, "OTHERCARD", kPin));
  // Each pair is tried under each reader: the PIN is found under Reader A and the fingerprint
  // entry under Reader B. One find is enough for true. The pair of OTHERCARD is found nowhere and
  // stays, while the reader list is emptied either way.
  EXPECT_TRUE(m_service->removeAllSsoCardIds());
  EXPECT_FALSE(m_logon->isSsoCredentialSet(kReaderA, kGuid, kPin));
  EXPECT_FALSE(m_logon->isSsoCredentialSet(kReaderB, kGuid, kBio));
  EXPECT_EQ(m_service->ssoCardIds(), (Pairs{{"OTHERCARD", kPin}}));
  EXPECT_TRUE(m_service->ssoReaders().empty());
  EXPECT_FALSE(m_service->removeAllSsoCardIds()) << "nothing left to find";
  EXPECT_FALSE(makeManager(1, nullptr, false, 5)->removeAllSsoCardIds()) << "mode 1 keeps no registry";
}

// Events as the reader manager hands them to the manager.
TEST_F(CacheManagerTest, ACardRemovedInTheMillisecondOfTheLastWriteIsIgnored) {
  auto manager = makeManager(0);
  // With mode 0 and no automatic adding, data for an unknown reader is refused, so the reader has
  // to be added by hand.
  ASSERT_TRUE(manager->addReader(kReaderA));
  ASSERT_TRUE(manager->addData(kPlanted, kReaderA, "VIRTUAL_FILE_SYSTEM", {1, 2, 3}));
  Bytes value;
  // The write and this removal both happen at 1000, so the event is taken as belonging to the
  // previous card and the data stays. At 1001 the same event is later than the write and forgets
  // the reader.
  manager->smartcardEvent(kReaderA, kScCardRemoved);
  EXPECT_TRUE(manager->getData(kReaderA, "VIRTUAL_FILE_SYSTEM", value)) << "same millisecond: the new card's write";
  m_clock = 1001;
  manager->smartcardEvent(kReaderA, kScCardRemoved);
  EXPECT_FALSE(manager->getData(kReaderA, "VIRTUAL_FILE_SYSTEM", value));
  // One line for two events: the ignored one must not trace a removal.
  EXPECT_EQ(countLines("CacheManager::smartcardEvent::removeReader (reader = Reader A)"), 1u);
}

TEST_F(CacheManagerTest, InsertionAddsTheReaderOnlyWhenAskedAndReaderEventsChangeNothing) {
  for (const bool autoAdd : {false, true}) {
    SCOPED_TRACE(autoAdd ? "bAutoAddReader" : "no bAutoAddReader");
    auto manager = makeManager(0, nullptr, autoAdd);
    ASSERT_TRUE(manager->addReader(kReaderA));
    ASSERT_TRUE(manager->addData(kPlanted, kReaderA, "VIRTUAL_FILE_SYSTEM", {1}));
    // Moves past the time of the write, so that if the data survives the events below, it isn't
    // because they fell into the same millisecond.
    m_clock += 10;
    // Sent for the known reader and the unknown one: the first must not be forgotten and the
    // second must not be added.
    for (const ScEvent event : {kScReaderAdded, kScReaderRemoved}) {
      manager->smartcardEvent(kReaderA, event);
      manager->smartcardEvent(kReaderB, event);
    }
    Bytes value;
    EXPECT_TRUE(manager->getData(kReaderA, "VIRTUAL_FILE_SYSTEM", value));
    EXPECT_FALSE(manager->addData(kPlanted, kReaderB, "VIRTUAL_FILE_SYSTEM", {2})) << "the reader is unknown";
    manager->smartcardEvent(kReaderB, kScCardInserted);
    // The same write that was refused before the insertion now succeeds exactly when the manager
    // was told to add readers by itself.
    EXPECT_EQ(manager->addData(kPlanted, kReaderB, "VIRTUAL_FILE_SYSTEM", {2}), autoAdd);
    // The event carries no reader name, yet the data of Reader A must go too.
    manager->smartcardEvent("", kScSessionFinished);
    EXPECT_FALSE(manager->getData(kReaderA, "VIRTUAL_FILE_SYSTEM", value)) << "a finished session forgets all";
  }
}

// A reader name as the monitor reports it is outside input: it names shared objects and store
// entries only through their escaping, never a path.
TEST_F(CacheManagerTest, AReaderNameThatLooksLikeAPathStaysAName) {
  // Starts with "../" so that, if used as a path from some folder, it would create md-cache-escape
  // next to that folder.
  const std::string reader = "../md-cache-escape/Reader 0";
  auto manager = makeManager(0, nullptr, true);
  manager->smartcardEvent(reader, kScCardInserted);
  ASSERT_TRUE(manager->addData(kPlanted, reader, "VIRTUAL_FILE_SYSTEM", {1, 2}));
  // Both kinds of storage are tried, since data and credentials may turn the reader's name into an
  // object name in different ways.
  ASSERT_TRUE(manager->addCredential(reader, "PIN_1", Bytes{'4', '2'}, false));
  Bytes value;
  EXPECT_TRUE(manager->getData(reader, "VIRTUAL_FILE_SYSTEM", value));
  EXPECT_TRUE(manager->getCredential(reader, "PIN_1", value));
  EXPECT_EQ(value, (Bytes{'4', '2'}));
  // For each folder the check looks in its parent, where the "../" would lead: from the machine
  // folder under m_root, that is m_root itself.
  for (const auto& folder : {std::filesystem::current_path(), m_root, m_root / "machine", m_root / "sessions"})
    EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "md-cache-escape")) << folder;
}

TEST_F(CacheManagerTest, WithoutADataCacheEventsAreIgnored) {
  useSettings(false, false);
  auto manager = makeManager(0, nullptr, true);
  // The reader is even inserted with automatic adding on, and still the write below is refused,
  // since there is no cache to add it to.
  for (const ScEvent event : {kScCardInserted, kScCardRemoved, kScSessionFinished}) manager->smartcardEvent(kReaderA, event);
  EXPECT_FALSE(manager->addData(kPlanted, kReaderA, "VIRTUAL_FILE_SYSTEM", {1}));
  EXPECT_EQ(logText().find("smartcardEvent"), std::string::npos);
}

// The monitor's own event numbers over the scripted PC/SC: its 2 (card removed) makes the reader
// forgotten, its 4 (reader added) forgets nothing.
TEST_F(CacheManagerTest, TheMonitorsCardRemovalForgetsTheReader) {
  platform::pcsc::ScriptedScardBackend pcsc;
  platform::pcsc::ScopedScardBackend installed(pcsc);
  // Makes the monitor's wait for a status change block as the real call does, so the test can tell
  // when the monitor is waiting.
  pcsc.setBlockingStatusChange(true);
  platform::pcsc::ScriptedReader a(u"Reader A");
  a.cardPresent = true;
  const std::size_t readerA = pcsc.addReader(a);

  // The handler below uses these three by reference, so they are declared before the reader
  // manager and outlive it, also when a failed ASSERT leaves the test early.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, ScEvent>> seen;
  // Created once the scripted reader is in place, so that Reader A is already listed when the
  // manager is built over it.
  auto readers = std::make_unique<ScReaderManager>(nullptr);
  auto manager = makeManager(0, readers.get());
  // Registered after the manager's handler, so it runs once the manager has seen the event.
  readers->addEventHandler([&](const std::string& reader, ScEvent event) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.emplace_back(reader, event);
    changed.notify_all();
  });
  auto waitFor = [&](const std::string& reader, ScEvent event) {
    std::unique_lock<std::mutex> lock(mutex);
    // Searches everything seen so far, so an event that came before the wait began isn't missed.
    changed.wait(lock, [&] { return std::find(seen.begin(), seen.end(), std::make_pair(reader, event)) != seen.end(); });
  };
  ASSERT_TRUE(manager->addData(kPlanted, kReaderA, "VIRTUAL_CONTAINER_MAP", {7})) << "a reader the reader manager listed";
  // Without this step the removal would fall into the millisecond of the write and be ignored.
  m_clock += 10;
  ASSERT_EQ(readers->startMonitoring(false, false), S_OK);
  while (pcsc.blockedWaits() == 0) Sleep(2);

  platform::pcsc::ScriptedReader b(u"Reader B");
  pcsc.addReader(b);
  // Once this returns, the manager's own handler has already dealt with the event, so the read
  // below can't run ahead of it.
  waitFor(kReaderB, kScReaderAdded);
  Bytes value;
  EXPECT_TRUE(manager->getData(kReaderA, "VIRTUAL_CONTAINER_MAP", value));

  pcsc.removeCard(readerA);
  waitFor(kReaderA, kScCardRemoved);
  EXPECT_FALSE(manager->getData(kReaderA, "VIRTUAL_CONTAINER_MAP", value));
  // The owner's order: the reader manager goes first.
  readers.reset();
  // Written out because leaving the scope would destroy the two in the opposite order, the manager
  // first.
  manager.reset();
}

TEST_F(CacheManagerTest, AReaderManagerThatOutlivesItsManagerCallsNoOne) {
  platform::pcsc::ScriptedScardBackend pcsc;
  platform::pcsc::ScopedScardBackend installed(pcsc);
  ScReaderManager readers(nullptr);
  // Made and destroyed in one statement, so the manager has registered its handler and is gone
  // before the event is fired.
  makeManager(0, &readers, true).reset();
  readers.onSmartCardEvent(0, kReaderA, "Card");  // would reach the gone manager
  // There is no value to compare: the test passes if the call above returns without touching the
  // destroyed manager.
  SUCCEED();
}

// Trace lines letter for letter; secrets never in the log.
TEST_F(CacheManagerTest, TraceLinesShowCodesAndLengthsButNeverKeysOrPins) {
  auto manager = makeManager(4, nullptr, false, 9);
  ASSERT_TRUE(manager->addReader(kReaderA));
  // Keys of 16 and 24 bytes and a PIN of 8, with values unlikely to turn up in a log by chance, so
  // a match in the search at the end would be a real leak.
  const Bytes encKey = {0xC1, 0x9E, 0x5B, 0x77, 0x21, 0x04, 0xD3, 0x6A, 0x88, 0x13, 0xF0, 0x2C, 0x4E, 0x95, 0xB7, 0x3D};
  const Bytes macKey = {0x7A, 0x61, 0xE2, 0x0F, 0x93, 0x48, 0xBD, 0x16, 0x5C, 0xA4, 0x2E, 0xD9, 0x01, 0x86, 0x73, 0xCB,
                        0x3F, 0x58, 0xE7, 0x92, 0x0A, 0x64, 0xB1, 0xFD};
  const Bytes pin = {'8', '4', '1', '9', '2', '7', '3', '5'};
  const Bytes counter = {0x00, 0x00, 0x00, 0x2A};
  const Bytes chaining = {0xAB, 0xCD, 0xEF, 0x01};

  // Taken after addReader, so the list below covers the eight operations from getData to
  // getSsoCredential and nothing before them.
  const std::size_t mark = logLines().size();
  Bytes value;
  EXPECT_FALSE(manager->getData(kReaderA, "VIRTUAL_FILE_SYSTEM", value));
  EXPECT_TRUE(manager->setCardInfo(kReaderA, 3, 2, {0x10}));
  EXPECT_EQ(manager->getCardType(kReaderA), 3u);
  scframework::cache::SmSessionValues session;
  session.active = 1;
  session.encKeyKind = 1;
  session.encKey = encKey;
  session.macKeyKind = 2;
  session.macKey = macKey;
  session.sendSequenceCounter = counter;
  session.macChainingValue = chaining;
  // A null expected session means replacing whatever is stored.
  EXPECT_EQ(manager->replaceSMSession(kReaderA, nullptr, session), scframework::cache::kCacheSuccess);
  scframework::cache::SmSessionValues read;
  EXPECT_TRUE(manager->getSMSession(kReaderA, read));
  EXPECT_EQ(read, session);
  EXPECT_TRUE(manager->addCredential(kReaderA, "PIN_1", secret(pin), false));
  EXPECT_TRUE(manager->addSsoCredential(kReaderA, kGuid, kPin, secret(pin)));
  EXPECT_TRUE(manager->getSsoCredential(kReaderA, kGuid, kPin, value));
  EXPECT_EQ(value, pin);

  // The whole list is compared, so an extra, missing or reordered line fails. The counter and the
  // chaining value are allowed in the log in hex: {0x00, 0x00, 0x00, 0x2A} shows as scc=0000002A.
  EXPECT_EQ(linesSince(mark), (Strings{
                                  "CacheManager::getData VIRTUAL_FILE_SYSTEM (return = 0xA0020001)",
                                  "CacheManager::setCardInfo (return = 0x00000000 cardType = 3 cardProfile= 2)",
                                  "CacheManager::getCardType (cardType= 3)",
                                  "CacheManager::replaceSMSession (return = 0x00000000 scc=0000002A mcv=ABCDEF01)",
                                  "CacheManager::getSMSession (return = 0x00000000 scc=0000002A mcv=ABCDEF01)",
                                  "CacheManager::addCredential (return = 0x00000000)",
                                  "CacheManager::addSsoCredential (return = 0x00000000)",
                                  "CacheManager::getSsoCredential (return = 0x00000000)",
                              }));
  const std::string log = logText();
  // Each secret is looked for in the full log, including the lines before the mark, in three
  // forms: plain hex, hex with spaces and the raw bytes.
  for (const Bytes* secretBytes : {&encKey, &macKey, &pin}) {
    EXPECT_EQ(log.find(scframework::core::bytesToHex(*secretBytes)), std::string::npos);
    EXPECT_EQ(log.find(scframework::core::bytesToHex(*secretBytes, ' ')), std::string::npos);
    EXPECT_EQ(log.find(std::string(secretBytes->begin(), secretBytes->end())), std::string::npos);
  }
}

TEST_F(CacheManagerTest, SmSessionOfAnUnknownReaderLeavesTheCallersValues) {
  auto manager = makeManager(0);
  ASSERT_TRUE(manager->addReader(kReaderA));
  scframework::cache::SmSessionValues mine;
  // Filled with values that differ from the defaults, so that a call which cleared or partly
  // filled the session would show.
  mine.active = 1;
  mine.sendSequenceCounter = {0x11, 0x22};
  mine.macChainingValue = {0x33};
  scframework::cache::SmSessionValues session = mine;
  EXPECT_FALSE(manager->getSMSession(kReaderB, session));
  EXPECT_EQ(session, mine);
  // A known reader with nothing stored yet holds no session.
  EXPECT_TRUE(manager->getSMSession(kReaderA, session));
  // The variable still held the caller's values, so equality with a fresh session also proves that
  // every compared field was overwritten.
  EXPECT_EQ(session, scframework::cache::SmSessionValues());
}

// A process that may not use the cross-process protection (not root): every protected value is
// refused, and the manager answers false without keeping anything.
TEST_F(CacheManagerTest, RefusedProtectionStoresNothing) {
  auto manager = makeManager(4, nullptr, false, 9);
  ASSERT_TRUE(manager->addReader(kReaderA));
  // Set only after the manager and reader exist, so the refusal hits the writes alone.
  m_protection.refuseCrossProcess = true;
  EXPECT_FALSE(manager->addData(kPlanted, kReaderA, "VIRTUAL_FILE_SYSTEM", {1, 2}));
  scframework::cache::SmSessionValues session;
  session.active = 1;
  session.encKeyKind = 1;
  session.encKey = Bytes(16, 0x42);
  session.macKeyKind = 1;
  session.macKey = Bytes(16, 0x43);
  session.sendSequenceCounter = {0, 1};
  session.macChainingValue = {2, 3};
  EXPECT_EQ(manager->replaceSMSession(kReaderA, nullptr, session), scframework::cache::kCacheStoreFailure);
  EXPECT_FALSE(manager->addSsoCredential(kReaderA, kGuid, kPin, secret({'1', '2', '3', '4'})));
  // Lifted before reading back, so that an empty answer means nothing was stored and not that
  // reading was refused.
  m_protection.refuseCrossProcess = false;
  Bytes value;
  EXPECT_FALSE(manager->getData(kReaderA, "VIRTUAL_FILE_SYSTEM", value));
  EXPECT_FALSE(manager->isSsoCredentialSet(kReaderA, kGuid, kPin));
  // The reader itself is known, so the call succeeds. session went in with a 16-byte key, hence
  // the empty fields below come from the store and not from a variable left unset.
  ASSERT_TRUE(manager->getSMSession(kReaderA, session));
  EXPECT_TRUE(session.encKey.empty());
  EXPECT_TRUE(session.sendSequenceCounter.empty());
}

// Without a data cache only isValid and getCardType write a line.
TEST_F(CacheManagerTest, WithoutCachesOperationsAnswerFalseSilently) {
  // EnableSSO stays on and mode 4 would store credentials, which shows that switching off the data
  // cache takes the SSO cache along.
  useSettings(false, true);
  auto manager = makeManager(4, nullptr, false, 9);
  const std::size_t mark = logLines().size();
  Bytes value;
  scframework::cache::SmSessionValues session;
  EXPECT_FALSE(manager->addReader(kReaderA));
  EXPECT_FALSE(manager->addData(kPlanted, kReaderA, "K", {1}));
  EXPECT_FALSE(manager->updateData(kPlanted, kReaderA, "K", {1}));
  EXPECT_FALSE(manager->removeData(kReaderA, "K"));
  EXPECT_FALSE(manager->addCredential(kReaderA, "PIN_1", secret({1}), false));
  EXPECT_FALSE(manager->getCredential(kReaderA, "PIN_1", value));
  EXPECT_FALSE(manager->isCredentialSet(kReaderA, "PIN_1"));
  EXPECT_FALSE(manager->removeCredential(kReaderA, "PIN_1"));
  EXPECT_FALSE(manager->enteringCredential(kReaderA, true));
  EXPECT_FALSE(manager->enteringCredential(kReaderA));
  EXPECT_FALSE(manager->setCardInfo(kReaderA, 1, 1, {}));
  EXPECT_FALSE(manager->getLastUpdate(kReaderA, value));
  EXPECT_FALSE(manager->updateLastUpdate(kReaderA, {1}));
  EXPECT_FALSE(manager->getSMSession(kReaderA, session));
  // This operation answers with a code and not a bool, so its failure is kCacheStoreFailure.
  EXPECT_EQ(manager->replaceSMSession(kReaderA, nullptr, session), scframework::cache::kCacheStoreFailure);
  EXPECT_FALSE(manager->getSsoCredential(kReaderA, kGuid, kPin, value));
  EXPECT_FALSE(manager->isSsoCredentialSet(kReaderA, kGuid, kPin));
  EXPECT_FALSE(manager->removeSsoCredential(kReaderA, kGuid, kPin));
  EXPECT_FALSE(manager->removeReader(kReaderA));
  // Has to stand before isValid and isSsoValid, which write a line each. The same mark is used
  // again below, so the list there must hold exactly those two.
  EXPECT_TRUE(linesSince(mark).empty());
  EXPECT_FALSE(manager->isValid());
  EXPECT_FALSE(manager->isSsoValid());
  EXPECT_EQ(linesSince(mark), (Strings{"CacheManager::isValid (return = 0)", "CacheManager::isSsoValid (return = 0)"}));
}

TEST_F(CacheManagerTest, EnteringFlagAndCredentialsRoundTrip) {
  auto manager = makeManager(0);
  ASSERT_TRUE(manager->addReader(kReaderA));
  // With one argument the call reads the flag, with two it sets it, and the result of setting
  // tells success and not the flag's value.
  EXPECT_FALSE(manager->enteringCredential(kReaderA));
  EXPECT_TRUE(manager->enteringCredential(kReaderA, true));
  EXPECT_TRUE(manager->enteringCredential(kReaderA));
  // Uses the overload that takes plain bytes, unlike the protected buffer passed elsewhere.
  EXPECT_TRUE(manager->addCredential(kReaderA, "PAIRING", Bytes{'a', 'b'}, false));
  EXPECT_TRUE(manager->isCredentialSet(kReaderA, "PAIRING"));
  Bytes value;
  EXPECT_TRUE(manager->getCredential(kReaderA, "PAIRING", value));
  EXPECT_EQ(value, (Bytes{'a', 'b'}));
  EXPECT_TRUE(manager->removeCredential(kReaderA, "PAIRING"));
  EXPECT_FALSE(manager->isCredentialSet(kReaderA, "PAIRING"));
}

// Two processes of one session: what one manager writes, a manager of another process reads.
TEST_F(CacheManagerTest, AnotherProcessOfTheSessionReadsTheData) {
  auto manager = makeManager(0);
  ASSERT_TRUE(manager->addReader(kReaderA));
  ASSERT_TRUE(manager->addData(kPlanted, kReaderA, "VIRTUAL_CONTAINER_MAP", {4, 5, 6}));
  // The check runs in another process, so its outcome comes back as a number: 0 if the read
  // succeeded and the bytes match, otherwise 1.
  const int code = scframework::cache::cachetest::inChild([this] {
    // The second manager never calls addReader; it has to find both the reader and the data in
    // what the first one shared.
    auto other = makeManager(0);
    Bytes value;
    return other->getData(kReaderA, "VIRTUAL_CONTAINER_MAP", value) && value == Bytes{4, 5, 6} ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kelvane::minidriver
