/*
 * Checks which cache manager a thread is handed, how long the set keeps it, and when a power event
 * empties the service host's single sign-on section. A test fixes the process facts and policies
 * first and then makes the set, whose factories return recording managers and count reader
 * managers, while a scripted backend answers PC/SC calls. Requests that depend on a session run on
 * short threads carrying a token, and the request recorded in the returned manager shows what the
 * set decided. Posted session changes and power events then drive the set, and the fixture puts
 * the process-wide settings back afterwards.
 */
#include "minidriver/cache/cachemanagerex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "minidriver/cache/cachemanager.h"
#include "minidriver/cache/hostmodes.h"
#include "minidriver/cache/screadermanager.h"
#include "minidriver/cache/tests/policysettings.h"
#include "minidriver/cache/tests/tracecapture.h"
#include "platform/pcsc/scriptedbackend.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/windowing.h"
#include "platform/winerror.h"
#include "scframework/cache/sharedmemorycachesso.h"
#include "scframework/core/textutils.h"

namespace kelvane::minidriver {
namespace {

using platform::pcsc::ScardFunction;

// A cache manager that keeps what it was made with.
class MadeManager : public CacheManager {
 public:
  // Copied by value, so tests can still read session id and start mode after the factory call has
  // ended.
  explicit MadeManager(const CacheManagerRequest& request) : request(request) {}
  // A test sets `valid` to false to play a data cache that lost its shared memory; the set asks
  // again at a later request.
  bool isValid() override { return valid; }
  // Kept in call order and with repeats, so a test can compare the exact list of readers the set
  // passed on.
  bool addReader(const std::string& reader) override {
    readersAdded.push_back(reader);
    return true;
  }
  CacheManagerRequest request;
  bool valid = true;
  std::vector<std::string> readersAdded;
};

// Gives null for a null manager and also for one of another type, so a single null check in a test
// covers both.
MadeManager* made(CacheManager* manager) { return dynamic_cast<MadeManager*>(manager); }

// Host, settings, PC/SC and the set's parts of one test; each test makes the set it needs.
class CacheManagerSetTest : public ::testing::Test {
 protected:
  CacheManagerSetTest() : m_installed(m_pcsc) {}

  void SetUp() override {
    m_pcsc.setBlockingStatusChange(true);
    m_settings = std::make_unique<PolicySettings>();
    // The process id keeps test processes that run side by side out of each other's section. Tests
    // open the same section a second time through these options.
    m_ssoOptions.sectionName = "CacheManagerSetTest_" + std::to_string(getpid());
    m_ssoOptions.mutexName = m_ssoOptions.sectionName + "_Mutex";
  }
  // The set goes first, while the policies, process facts and backend it was made under still
  // stand. The missing flag is cleared before the suspend functions are resolved again, otherwise
  // the next test would start with them resolved as absent.
  void TearDown() override {
    m_set.reset();
    m_settings.reset();
    platform::resetProcessFacts();
    platform::setSuspendResumeNotificationMissing(false);
    resolveSuspendFunctionsForTesting();
    resetHostModesForTesting();
  }

  void setPolicy(const char16_t* name, DWORD value) const { m_settings->setPolicy(name, value); }
  // Replaces all facts at once, so fields not set here return to their defaults. The host modes
  // are reset after the new facts are in place, so that nothing worked out for an earlier path is
  // carried into the next set.
  static void setHost(const std::string& path, DWORD processSession) {
    platform::ProcessFacts facts;
    facts.exePath = path;
    facts.processSessionId = processSession;
    platform::setProcessFacts(facts);
    resetHostModesForTesting();
  }
  // The new set is fully constructed before the assignment destroys the old one, so a test that
  // needs them not to overlap resets `m_set` first. The returned reference holds until the next
  // reset or call. The factories capture the fixture, which therefore has to outlive the set.
  CacheManagerEx& makeSet(bool userAppMode, bool featureGlobalSso = true) {
    CacheManagerEx::Parts parts;
    parts.readerManager = [this] {
      ++m_readerManagersMade;
      return std::make_unique<ScReaderManager>(nullptr);
    };
    parts.cacheManager = [](const CacheManagerRequest& request) { return std::make_unique<MadeManager>(request); };
    parts.serviceHostSsoCache = [this] {
      return std::make_unique<scframework::cache::SharedMemoryCacheSso>(false, nullptr, m_ssoOptions);
    };
    m_set = std::make_unique<CacheManagerEx>(userAppMode, featureGlobalSso, std::move(parts));
    return *m_set;
  }
  // The manager a thread with this token (nullopt: none) gets.
  MadeManager* managerOfThread(std::optional<DWORD> token, const std::string& reader = "Reader A") {
    // Written by the thread through a reference. The join makes the result visible here and keeps
    // the captured locals alive for as long as the thread uses them. The pointer returned is
    // borrowed from the set.
    MadeManager* manager = nullptr;
    std::thread([&] {
      // The token belongs to the new thread alone, so the test's own thread keeps its identity and
      // later calls are not affected.
      platform::ScopedThreadToken impersonating(token);
      manager = made(m_set->getCacheManager(reader, true));
    }).join();
    return manager;
  }
  // Monitors started so far: each makes its own PC/SC context.
  std::size_t contexts() const { return m_pcsc.callCount(ScardFunction::EstablishContext); }

  // Members are destroyed in reverse order: the set goes before the counter and options its
  // factories reach, and the backend outlives its installation.
  platform::pcsc::ScriptedScardBackend m_pcsc;
  platform::pcsc::ScopedScardBackend m_installed;
  std::unique_ptr<PolicySettings> m_settings;
  scframework::cache::SsoCacheOptions m_ssoOptions;
  // Goes up by one for each pair the set builds, so a rebuild shows here even when the session
  // count stays the same.
  int m_readerManagersMade = 0;
  std::unique_ptr<CacheManagerEx> m_set;
};

const char kLsass[] = "C:\\Windows\\System32\\lsass.exe";
const char kSvchost[] = "C:\\Windows\\System32\\svchost.exe";
const char kApplication[] = "C:\\Program Files\\App\\app.exe";

// Which manager a caller gets, and with which single sign-on start mode.
TEST_F(CacheManagerSetTest, WhoGetsWhichManager) {
  // On for the whole table, so a start mode of 0 comes from the row's host or feature flag and not
  // from the policy.
  setPolicy(u"EnableSSO", 1);
  struct Row {
    const char* name;
    const char* host;
    bool userAppMode;
    bool featureGlobalSso;
    int processMode;  // the process-wide manager's, or -1: per session
    // Read only when `processMode` is -1; in the first three rows the 0 is a filler.
    int sessionMode;
    bool monitorSessionEvent;
  };
  // Two pairs of rows differ in the feature flag alone: without it the application drops from mode
  // 1 to 0 and the service host from 2 to 0.
  const Row rows[] = {
      {"user application", kApplication, true, true, 1, 0, false},
      {"user application, SSO feature off", kApplication, true, false, 0, 0, false},
      {"companion program", "C:\\Program Files\\Kelvane\\kelvane-ui.exe", true, true, 2, 0, true},
      {"local security authority", kLsass, false, true, -1, 4, false},
      {"service host", kSvchost, false, true, -1, 2, false},
      {"service host, SSO feature off", kSvchost, false, false, -1, 0, false},
      {"other service", "C:\\Services\\other.exe", false, true, -1, 0, false},
  };
  for (const auto& row : rows) {
    // User applications run in session 1 and services in session 0. The test's thread has no
    // token, which is why the per-session branch expects session id 0.
    setHost(row.host, row.userAppMode ? 1 : 0);
    CacheManagerEx& set = makeSet(row.userAppMode, row.featureGlobalSso);
    MadeManager* first = made(set.getCacheManager("Reader A", true));
    ASSERT_NE(first, nullptr) << row.name;
    EXPECT_NE(first->request.readers, nullptr) << row.name;
    if (row.processMode >= 0) {
      // -1 marks the process-wide manager. It is not held per session, so the session count
      // further down stays 0.
      EXPECT_EQ(first->request.sessionId, -1) << row.name;
      EXPECT_EQ(first->request.ssoStartMode, row.processMode) << row.name;
      EXPECT_EQ(first->request.monitorSessionEvent, row.monitorSessionEvent) << row.name;
      EXPECT_TRUE(first->request.autoAddReader) << row.name;
      // The reader argument is not used: the same manager for any reader.
      EXPECT_EQ(made(set.getCacheManager("Reader B", false)), first) << row.name;
      // This manager was asked to add readers by itself, so the set passes none on. A per-session
      // manager has `autoAddReader` off and gets the caller's reader through `addReader` instead.
      EXPECT_TRUE(first->readersAdded.empty()) << row.name;
      EXPECT_EQ(set.sessionCount(), 0u) << row.name;
    } else {
      EXPECT_EQ(first->request.sessionId, 0) << row.name;
      EXPECT_EQ(first->request.ssoStartMode, row.sessionMode) << row.name;
      EXPECT_EQ(set.getSsoStartMode(), row.sessionMode) << row.name;
      EXPECT_FALSE(first->request.monitorSessionEvent) << row.name;
      EXPECT_FALSE(first->request.autoAddReader) << row.name;
      EXPECT_EQ(first->readersAdded, std::vector<std::string>{"Reader A"}) << row.name;
    }
    // Ends this row's set before the next row changes the process facts, and before `makeSet`
    // constructs another one beside it.
    m_set.reset();
  }
}

// A thread of the authority that impersonates a user gets that user's session's manager.
TEST_F(CacheManagerSetTest, ImpersonatingThreadsGetTheirSessionsManagers) {
  setHost(kLsass, 0);
  makeSet(false);
  MadeManager* one = managerOfThread(1);
  MadeManager* two = managerOfThread(2);
  MadeManager* none = managerOfThread(std::nullopt);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  ASSERT_NE(none, nullptr);
  EXPECT_NE(one, two);
  EXPECT_EQ(one->request.sessionId, 1);
  EXPECT_EQ(two->request.sessionId, 2);
  EXPECT_EQ(none->request.sessionId, 0) << "a thread without token: the process's session";
  EXPECT_EQ(one->request.ssoStartMode, 4);
  // Another reader in the same session reuses the manager and is only added to its list, after
  // Reader A.
  EXPECT_EQ(managerOfThread(1, "Reader B"), one);
  EXPECT_EQ(one->readersAdded, (std::vector<std::string>{"Reader A", "Reader B"}));
  // Sessions 0, 1 and 2. The fourth request, for Reader B in session 1, made neither a session nor
  // a reader manager.
  EXPECT_EQ(m_set->sessionCount(), 3u);
  EXPECT_EQ(m_readerManagersMade, 3);
}

// A running monitor is kept: the second call of a session starts none.
TEST_F(CacheManagerSetTest, SessionMonitorStartsOnce) {
  setHost(kSvchost, 0);
  makeSet(false);
  ASSERT_NE(managerOfThread(1), nullptr);
  // The context count only grows, so a monitor that was replaced by a later call would show as a
  // difference from this value.
  const std::size_t afterFirst = contexts();
  ASSERT_NE(managerOfThread(1), nullptr);
  ASSERT_NE(managerOfThread(1), nullptr);
  EXPECT_EQ(contexts(), afterFirst) << "no monitor was replaced";
  EXPECT_FALSE(m_set->startReaderMonitoring()) << "it runs already";
}

// A program in session 0 whose file name and SHA-256 digest are listed in the policy is served
// like a user application: one process-wide manager for any thread, although the set is made with
// `userAppMode` false.
TEST_F(CacheManagerSetTest, ListedSessionZeroServiceIsAUserApplication) {
  char folder[] = "/tmp/mdsetXXXXXX";
  // `mkdtemp` writes the final name over the X characters, so the template has to be a writable
  // array.
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string exe = std::string(folder) + "/ListedService.exe";
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the set is made. They must equal `bytes` below, or the digest in the policy would not match
  // the file.
  std::ofstream(exe, std::ios::binary) << "listed service bytes";
  unsigned char digest[32];
  unsigned int length = 0;
  const std::string bytes = "listed service bytes";
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  const std::u16string entry =
      u"ListedService.exe;" +
      scframework::core::toWide(scframework::core::bytesToHex(std::vector<uint8_t>(digest, digest + length)));
  // A multi-string value ends each entry with a null and the list with one more. The additions run
  // from left to right, so each null is appended to the string instead of the two characters being
  // summed.
  std::u16string multi = entry + u'\0' + u'\0';
  m_settings->setPolicyMultiString(u"ServiceAsUserApp", multi);
  setPolicy(u"EnableSSO", 1);
  // The file was written under a path with slashes; the host path is given with backslashes, like
  // the other hosts here.
  std::string windowsPath = exe;
  for (char& c : windowsPath)
    if (c == '/') c = '\\';
  setHost(windowsPath, 0);

  CacheManagerEx& set = makeSet(false);
  EXPECT_TRUE(set.m_bModeServiceAsUserApp);
  // Token 3 would select session 3 in a per-session set; here it must make no difference.
  MadeManager* manager = managerOfThread(3);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->request.sessionId, -1) << "process-wide, whatever the thread's session";
  EXPECT_EQ(manager->request.ssoStartMode, 1);
  EXPECT_EQ(managerOfThread(std::nullopt), manager);
  EXPECT_EQ(set.sessionCount(), 0u);
  std::filesystem::remove_all(folder);
}

// A session's pair is rebuilt when its data cache lost its shared memory, and only then.
TEST_F(CacheManagerSetTest, InvalidDataCacheRebuildsTheSessionsPair) {
  setHost(kSvchost, 0);
  makeSet(false);
  MadeManager* first = managerOfThread(1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(managerOfThread(1), first);
  EXPECT_EQ(m_readerManagersMade, 1);

  // Changed between two requests of the same session, so the next request has to ask the manager
  // about its state instead of trusting the earlier answer.
  first->valid = false;
  MadeManager* second = managerOfThread(1);
  ASSERT_NE(second, nullptr);
  // Different addresses prove a new object because the old manager is still alive and its memory
  // cannot have been reused.
  EXPECT_NE(second, first);
  EXPECT_EQ(m_readerManagersMade, 2) << "a new reader manager";
  EXPECT_NE(second->request.readers, nullptr);
  EXPECT_EQ(second->request.sessionId, 1);
  EXPECT_EQ(first->request.sessionId, 1) << "the old manager is kept for whoever still borrows it";
  EXPECT_EQ(managerOfThread(1), second);

  // Without "EnableCache" no manager has a data cache to lose: nothing is rebuilt.
  PolicySettings::setCardValue(u"EnableCache", 0);
  second->valid = false;
  EXPECT_EQ(managerOfThread(1), second);
  EXPECT_EQ(m_readerManagersMade, 2);
}

// A session that logs off loses its pair at the set's next call; the others keep theirs.
TEST_F(CacheManagerSetTest, LoggedOffSessionsAreDropped) {
  setHost(kLsass, 0);
  makeSet(false);
  MadeManager* one = managerOfThread(1);
  MadeManager* two = managerOfThread(2);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(m_set->sessionCount(), 2u);

  // The posted count is the number of receivers reached. The request for session 2 that follows
  // gives the set its chance to act on the lock, so the unchanged count after it means something.
  EXPECT_EQ(platform::postSessionChange(WTS_SESSION_LOCK, 1), 1u) << "the set watches every session";
  EXPECT_EQ(managerOfThread(2), two);
  EXPECT_EQ(m_set->sessionCount(), 2u) << "a lock ends nothing";

  const std::size_t contextsBefore = contexts();
  // The logoff takes effect at the set's next call, whoever makes it: the request from session 2
  // drops session 1's pair, and the count falls from 2 to 1.
  EXPECT_EQ(platform::postSessionChange(WTS_SESSION_LOGOFF, 1), 1u);
  EXPECT_EQ(managerOfThread(2), two);
  EXPECT_EQ(m_set->sessionCount(), 1u);
  EXPECT_EQ(contexts(), contextsBefore) << "session 2's monitor ran on";

  MadeManager* again = managerOfThread(1);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, one) << "a new logon of session 1 starts afresh";
  // One each for sessions 1 and 2, and a third for session 1 after its logoff.
  EXPECT_EQ(m_readerManagersMade, 3);
  EXPECT_EQ(m_set->sessionCount(), 2u);
}

// In a service host the section needs both the policy and the feature, and the suspend
// registration needs the section as well as the system functions. The local security authority
// gets neither, even with both switches on.
TEST_F(CacheManagerSetTest, ServiceHostSsoCacheAndSuspendRegistration) {
  struct Row {
    const char* name;
    const char* host;
    DWORD enableSso;
    bool missing;
    bool featureGlobalSso;
    bool ssoCache;
    bool registered;
  };
  const Row rows[] = {
      {"service host, SSO on", kSvchost, 1, false, true, true, true},
      {"service host, SSO off", kSvchost, 0, false, true, false, false},
      {"service host, SSO feature off", kSvchost, 1, false, false, false, false},
      {"service host, suspend functions missing", kSvchost, 1, true, true, true, false},
      {"local security authority", kLsass, 1, false, true, false, false},
  };
  for (const auto& row : rows) {
    // A new capture for each row, so the search below cannot match a line written for an earlier
    // one.
    TraceCapture trace;
    setPolicy(u"EnableSSO", row.enableSso);
    // The flag has to be set before the functions are resolved, and both before the set is made,
    // because the set registers while it is being constructed.
    platform::setSuspendResumeNotificationMissing(row.missing);
    resolveSuspendFunctionsForTesting();
    setHost(row.host, 0);
    CacheManagerEx& set = makeSet(false, row.featureGlobalSso);
    EXPECT_EQ(set.hasServiceHostSsoCache(), row.ssoCache) << row.name;
    EXPECT_EQ(set.suspendNotificationRegistered(), row.registered) << row.name;
    // The count shows whether the set's callback was reached. An automatic resume serves as the
    // probe because it leaves stored credentials alone.
    EXPECT_EQ(platform::triggerPowerEvent(PBT_APMRESUMEAUTOMATIC), row.registered ? 1u : 0u) << row.name;
    if (row.ssoCache) {
      // With the functions missing, the expected text is "Registering Notifier POWER : 0 (Register
      // POWER feature detected : 0)"; when registered, both numbers are 1.
      const std::string line = std::string("Registering Notifier POWER : ") + (row.registered ? "1" : "0") +
                               " (Register POWER feature detected : " + (row.missing ? "0" : "1") + ")";
      EXPECT_NE(trace.text().find(line), std::string::npos) << row.name << "\n" << trace.text();
    }
    m_set.reset();
    EXPECT_EQ(platform::triggerPowerEvent(PBT_APMSUSPEND), 0u) << row.name << ": unregistered with the set";
  }
}

// A suspend empties the section under policy values 1 and 3 and not under 0 and 2, and a resume
// leaves it alone even under 3. One set serves all rows, so the policy has to be read at each
// event and not once at registration.
TEST_F(CacheManagerSetTest, SuspendEmptiesTheSsoCacheUnderThePolicy) {
  setPolicy(u"EnableSSO", 1);
  setHost(kSvchost, 0);
  makeSet(false);
  ASSERT_TRUE(m_set->suspendNotificationRegistered());
  // A second handle on the section the set's cache uses, opened by the same names, so the test
  // sees the effect in shared memory without asking the set.
  scframework::cache::SharedMemoryCacheSso machine(false, nullptr, m_ssoOptions);
  struct Row {
    const char* name;
    DWORD policy;
    ULONG event;
    bool emptied;
  };
  const Row rows[] = {
      {"suspend, policy 2", 2, PBT_APMSUSPEND, false},
      {"suspend, policy 0", 0, PBT_APMSUSPEND, false},
      {"suspend, policy 1", 1, PBT_APMSUSPEND, true},
      {"suspend, policy 3", 3, PBT_APMSUSPEND, true},
      {"automatic resume, policy 3", 3, PBT_APMRESUMEAUTOMATIC, false},
      {"resume, policy 3", 3, PBT_APMRESUMESUSPEND, false},
  };
  for (const auto& row : rows) {
    setPolicy(u"PinCachePolicy", row.policy);
    // Removes what a row that empties nothing left behind. The result is ignored because after an
    // emptying row, such as suspend under policy 1, there is nothing to remove.
    machine.removeSsoCredential("Reader A", "card", "SSO_GLOBAL_PIN");
    ASSERT_EQ(machine.addSsoCredential("Reader A", "card", "SSO_GLOBAL_PIN", {'1', '2', '3', '4'}), 0u) << row.name;
    // The callback runs on the model's own thread and has returned when the trigger does.
    EXPECT_EQ(platform::triggerPowerEvent(row.event), 1u) << row.name;
    EXPECT_EQ(machine.isSsoCredentialSet("Reader A", "card", "SSO_GLOBAL_PIN"), !row.emptied) << row.name;
  }
}

}  // namespace
}  // namespace kelvane::minidriver
