// The stack manager over the in-process virtual card: which stack it builds, the prompt mutex, the
// callbacks it installs under the settings and the host program, what they leave in the reader's
// cache and the credential store, and the PACE branch's configuration and callbacks.
#include "minidriver/sm/smapdustackmgr.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/cache/hostmodes.h"
#include "minidriver/cache/testing/processcaches.h"
#include "minidriver/cache/testing/recordingcachemanager.h"
#include "minidriver/settings/filelogger.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/settings/xmlconfiguration.h"
#include "minidriver/sm/credentialrequest.h"
#include "platform/credentials.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "scframework/core/textutils.h"
#include "scframework/iso7816/scardreader.h"
#include "scframework/pace/pacestack.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"

namespace kelvane::minidriver {
namespace {

namespace iso7816 = scframework::iso7816;
using iso7816::SmBytes;
using testing::RecordingCacheManager;
using Bytes = std::vector<std::uint8_t>;

// Serves as both the manager's reader name and the key of the cache entry the tests inspect
// through cache.reader(kReader). The cached pairing code's name is built from it too, so a changed
// spelling has to reach all of these together.
const std::string kReader = "Virtual PCD 00 00";
// Handed to each manager built here. The PACE tests also expect it back as the configuration's
// applicationId and select it on the card.
const Bytes kPivAid = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
// Names both the registry key that useSettings fills and the card that MinidriverSettings is
// created for. If the two differed, the values a row sets would not be the ones looked up.
constexpr char16_t kCardName[] = u"SM Manager Test Card";

// One REG_DWORD value under the card's registry key; useSettings writes it before the settings
// object is created.
struct Setting {
  const char16_t* name;
  DWORD value;
};

// A recording cache of a chosen logon session.
class SessionCache : public RecordingCacheManager {
 public:
  // A row that cares about the number sets it before Rig::build, because the manager's mutex name
  // is expected to carry it: 7 gives "Session\7\...".
  int session = -1;
  int getSessionId() const override { return session; }
  // The operations of the stack's cache callbacks, in order.
  std::vector<std::string> callbackCalls() const {
    std::vector<std::string> out;
    // rfind with position 0 can only match at the start, so this is a prefix test: "addData sICC"
    // is kept, while "addCredential CAN" is left out.
    for (const std::string& call : calls)
      if (call.rfind("addData", 0) == 0 || call.rfind("getSMSession", 0) == 0 ||
          call.rfind("replaceSMSession", 0) == 0)
        out.push_back(call);
    return out;
  }
};

// One virtual card in an in-process reader, the logging layer over it and a manager on top.
struct Rig {
  // The card comes up from a named preset. No manager exists until build is called, so a test can
  // still change the card, cache or settings first.
  explicit Rig(const std::string& presetName) : card(vcard::preset(presetName)), connection(card),
        reader(connection.context, connection.handle, nullptr, 1, false) {}

  // The raw pointer is taken before the layer is moved into the manager, so `logging` is good only
  // as long as that manager lives. The new manager is constructed before the assignment destroys
  // the previous one; tests that need the old one gone first reset it themselves. Kind 4 is what
  // the OPACITY rows run on, and the PACE tests pass other kinds.
  SmApduStackMgr& build(CacheManager* cache, bool secureMessaging, std::int32_t kind = 4) {
    auto layer = std::make_unique<ApduLoggingLayer>(&reader, g_logger.get());
    logging = layer.get();
    manager = std::make_unique<SmApduStackMgr>(kReader, cache, std::move(layer), kind, secureMessaging, kPivAid);
    return *manager;
  }
  // GET DATA of the CHUID through the manager's stack.
  std::uint16_t getChuid() {
    iso7816::CommandApduBuffer command;
    command.setIns(0xCB);
    command.setP1(0x3F);
    command.setP2(0xFF);
    // A tag list (5C) naming one object, the three-byte tag 5F C1 02.
    command.setData(SmBytes(vcard::fromHex("5C 03 5F C1 02")));
    command.setNe(256);
    std::unique_ptr<iso7816::ResponseApdu> response;
    // Zero is no status word a card returns, so a transport failure or a missing response fails a
    // comparison with 0x9000 instead of passing unnoticed.
    if (manager->getApduStack()->transmit(command, response, false) != 0 || !response) return 0;
    return response->getSw();
  }
  // Counts GENERAL AUTHENTICATE commands. In the OPACITY rows one of them opens a session, so 1
  // means a single session was opened and later commands continued it. PACE sends several per run,
  // which is why its test counts 0x22 instead.
  std::uint64_t authentications() const { return card.apduCount(0x87); }

  // Declaration order matters: each member uses those above it, and destruction runs backwards, so
  // the manager goes before the reader, the connection and the card beneath it.
  vcard::VirtualCard card;
  vcard::InProcessConnection connection;
  iso7816::SCardReader reader;
  ApduLoggingLayer* logging = nullptr;
  std::unique_ptr<SmApduStackMgr> manager;
};

// Settings, logger, process facts, host modes and the registry store are all process-wide. SetUp
// and TearDown therefore put them in place and take them back around each test, so one test's host
// program or settings do not reach the next.
class StackManagerTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/md_smmgr_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_folder = pattern;
    // Level 6 lets the callbacks' trace lines through, and many tests count those lines. At level
    // 5 they do not appear, as the last PACE row shows.
    g_logger.reset(new FileLogger(scframework::core::toWide(m_folder).c_str(), u"smmgr", 6));
    // Saved before any test changes it: hostedBy starts from this copy and TearDown restores it.
    m_facts = platform::processFacts();
    useSettings({});
  }
  void TearDown() override {
    // Dropped first because a test's factory captures a local variable by reference, and that
    // variable is gone once the test body has returned.
    setPaceStackFactoryForTesting({});
    g_settings.reset();
    g_logger.reset();
    platform::setProcessFacts(m_facts);
    // Follows the restored process facts, so that host modes determined under a pretended program
    // are not carried into the next test.
    resetHostModesForTesting();
    platform::setRegistryStore(nullptr);
    std::filesystem::remove_all(m_folder);
  }

  // Replaces the whole configuration: a new in-memory registry with the given values under the
  // card's key, then kelvane.cfg with the given XML or no such file at all. Nothing from an
  // earlier call remains, so a table row states its settings completely.
  void useSettings(const std::vector<Setting>& values, const std::string& xml = {}) {
    platform::setRegistryStore(platform::makeMemoryRegistryStore());
    const std::u16string path = std::u16string(kCardKeyPrefix) + kCardName;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (const Setting& setting : values) {
      // REG_DWORD data is stored with the low byte first: 0x01020304 becomes 04 03 02 01.
      const BYTE bytes[4] = {static_cast<BYTE>(setting.value), static_cast<BYTE>(setting.value >> 8),
                             static_cast<BYTE>(setting.value >> 16), static_cast<BYTE>(setting.value >> 24)};
      ASSERT_EQ(RegSetValueExW(key, setting.name, 0, REG_DWORD, bytes, sizeof(bytes)), ERROR_SUCCESS);
    }
    RegCloseKey(key);
    const std::string config = m_folder + "/kelvane.cfg";
    // An XML file left by the previous row would otherwise be loaded again for a row that gives
    // none.
    if (xml.empty())
      std::filesystem::remove(config);
    else
      std::ofstream(config) << xml;
    // Comes last because the registry values and the file must be in place when the settings are
    // loaded. The temporary ofstream above is flushed and closed at the end of its own statement,
    // so the loader sees the complete text.
    g_settings.reset(new MinidriverSettings(kCardName, ConfigurationLoader::getInstance().load({m_folder})));
  }
  // The host program, as the process's executable.
  void hostedBy(const char* exe) {
    // Starting from the saved facts, not the current ones, means a null exe brings back the test
    // program even after a row that posed as LogonUI.exe.
    platform::ProcessFacts facts = m_facts;
    if (exe != nullptr) facts.exePath = exe;
    platform::setProcessFacts(facts);
    resetHostModesForTesting();
  }
  // Joins the contents of each file in the folder except the configuration. Directory order is
  // unspecified, so callers count or search for text and do not rely on the order of lines from
  // different files.
  std::string logText() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
      if (entry.path().extension() == ".cfg") continue;
      std::ifstream in(entry.path());
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }
  static std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Matches do not overlap, since the search resumes after the whole match. `part` must not be
    // empty, or the position would never advance.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
  }

  // Holds the log files and kelvane.cfg side by side, hence the extension checks wherever the logs
  // are read or cleared.
  std::string m_folder;
  platform::ProcessFacts m_facts;
  testing::ProcessCaches m_caches;  // credential store in a temporary folder, a session of its own
};

// The card object's choices, one row each. Every row runs on a fresh card, cache and log.
TEST_F(StackManagerTest, BuildsTheStackAndItsCallbacksAsTheHostAndSettingsAllow) {
  // The row lambdas capture nothing and are created before any rig exists, so whatever they touch
  // reaches them through these references.
  struct Context {
    StackManagerTest& test;
    Rig& rig;
    SessionCache& cache;
  };
  // The settings and the host program are applied before the rig is created; `check` then builds
  // the manager itself, which lets it prepare the card or the cache beforehand.
  struct Row {
    const char* name;
    const char* preset;
    std::vector<Setting> settings;
    const char* exe;  // null: the test program
    std::function<void(Context&)> check;
  };
  const std::vector<Row> rows = {
      {"secure messaging not wanted", "piv-opacity-27", {}, nullptr,
       [](Context& c) {
         // When secure messaging is not wanted the logging layer itself is the stack, so there is
         // nothing to prompt for and no mutex.
         SmApduStackMgr& manager = c.rig.build(&c.cache, false);
         EXPECT_EQ(manager.getApduStack(), c.rig.logging);
         EXPECT_EQ(manager.promptMutex(), nullptr);
         // Straight to the card, as it is.
         c.rig.getChuid();
         EXPECT_EQ(c.rig.card.apduCount(0xCB), 1u);
         EXPECT_EQ(c.rig.authentications(), 0u);
         EXPECT_TRUE(c.cache.calls.empty());
       }},
      {"no cache manager", "piv-opacity-27", {}, nullptr,
       [](Context& c) {
         SmApduStackMgr& manager = c.rig.build(nullptr, true);
         // A missing cache manager does not turn secure messaging off. It removes the cache
         // callbacks and, with no session number to use, gives the mutex its "Local\" name.
         ASSERT_NE(manager.getApduStack(), c.rig.logging);
         ASSERT_NE(manager.promptMutex(), nullptr);
         EXPECT_EQ(manager.promptMutex()->name(), "Local\\Kelvane_SM_UI_Prompt_Mutex");
         EXPECT_TRUE(manager.promptMutex()->isValid());
         c.rig.getChuid();
         EXPECT_EQ(c.rig.authentications(), 1u);
         // The contactless card wants its pairing code: only the prompt is there to give it.
         EXPECT_EQ(occurrences(c.test.logText(), "Prompt credential\n"), 1u);
         // 0x98 is the reference of the pairing code. The prompt was reached but yielded no code,
         // so the card stays unpaired although the session itself was opened.
         EXPECT_FALSE(c.rig.card.verified(0x98));
       }},
      {"a session's cache manager", "piv-opacity-27-contact", {}, nullptr,
       [](Context& c) {
         c.cache.session = 7;
         SmApduStackMgr& manager = c.rig.build(&c.cache, true);
         ASSERT_NE(manager.promptMutex(), nullptr);
         EXPECT_EQ(manager.promptMutex()->name(), "Session\\7\\Kelvane_SM_UI_Prompt_Mutex");
         EXPECT_EQ(c.rig.getChuid(), 0x9000);
         EXPECT_TRUE(manager.getApduStack()->isSecureMessagingActive());
         // The new session's record: its keys (the response-MAC key behind the MAC key) beside
         // the open flag, the counter and both chains.
         EXPECT_EQ(c.cache.reader(kReader).encKey.size(), 16u);
         // Two 16-byte keys in one field: 16 + 16 = 32.
         EXPECT_EQ(c.cache.reader(kReader).macKey.size(), 32u);
         EXPECT_TRUE(c.cache.reader(kReader).secureMessaging);
         EXPECT_EQ(c.cache.reader(kReader).counter.size(), 16u);
         EXPECT_EQ(c.cache.reader(kReader).macChaining.size(), 32u);
       }},
      {"a session that ends leaves its keys in no cache", "piv-opacity-27-contact", {}, nullptr,
       [](Context& c) {
         // The state is copied, changed and written back as a whole. With the knob at 2 the first
         // protected response is good and the second carries a wrong MAC, which gives 0x9000
         // followed by 0x6988 below.
         c.rig.card.setState([&] {
           vcard::CardState state = c.rig.card.state();
           state.knobs.sm.wrongResponseMacAt = 2;
           return state;
         }());
         c.rig.card.powerOn();
         SmApduStackMgr& manager = c.rig.build(&c.cache, true);
         EXPECT_EQ(c.rig.getChuid(), 0x9000);
         // 0x6988 is the ISO 7816 status for incorrect secure messaging objects. It arrives as an
         // ordinary response, not as a transport error, otherwise getChuid would return 0.
         EXPECT_EQ(c.rig.getChuid(), 0x6988);
         EXPECT_FALSE(manager.getApduStack()->isSecureMessagingActive());
         const testing::ReaderCache& entry = c.cache.reader(kReader);
         EXPECT_FALSE(entry.secureMessaging);
         EXPECT_TRUE(entry.counter.empty());
         EXPECT_TRUE(entry.macChaining.empty());
         EXPECT_FALSE(entry.hasSmKeys);
         EXPECT_TRUE(entry.encKey.empty());
         EXPECT_TRUE(entry.macKey.empty());
         // The next command opens a session of its own: nothing of the old one is taken over.
         EXPECT_EQ(c.rig.getChuid(), 0x9000);
         // One authentication for the session that was ended and one for its successor.
         EXPECT_EQ(c.rig.authentications(), 2u);
       }},
      {"EnableCache off", "piv-opacity-27", {{u"EnableCache", 0}}, nullptr,
       [](Context& c) {
         c.rig.build(&c.cache, true);
         c.rig.getChuid();
         EXPECT_EQ(c.rig.authentications(), 1u);
         // Only the callback operations are examined, through the filter in SessionCache. The
         // cache manager is still passed in, so it is the setting that keeps the callbacks out,
         // while the prompt remains.
         EXPECT_TRUE(c.cache.callbackCalls().empty());
         EXPECT_EQ(occurrences(c.test.logText(), "Prompt credential\n"), 1u);
       }},
      {"logon UI", "piv-opacity-27", {}, "C:\\Windows\\System32\\LogonUI.exe",
       [](Context& c) {
         // The counter is read beforehand because it covers the whole process and earlier rows may
         // already have written credentials; only the difference matters.
         const unsigned writes = platform::credentialCallCount(platform::CredentialCall::Write);
         c.rig.build(&c.cache, true);
         c.rig.getChuid();
         EXPECT_EQ(c.rig.authentications(), 1u);
         EXPECT_EQ(occurrences(c.test.logText(), "Prompt credential"), 0u);
         // Fetched from the cache, none there: the identifier is recorded, nothing is stored (no
         // code was obtained, none refused) and no credential is written.
         EXPECT_EQ(c.cache.callsOf("addData"), std::vector<std::string>{"addData sICC"});
         // These 8 bytes, written as 16 hex digits, form the name under which the card's pairing
         // code is kept in the credential store.
         EXPECT_EQ(c.cache.reader(kReader).data["sICC"].size(), 8u);
         EXPECT_EQ(platform::credentialCallCount(platform::CredentialCall::Write), writes);
         EXPECT_FALSE(c.rig.card.verified(0x98));
       }},
      {"consent UI", "piv-opacity-27", {}, "C:\\Windows\\System32\\consent.exe",
       [](Context& c) {
         c.rig.build(&c.cache, true);
         c.rig.getChuid();
         EXPECT_EQ(occurrences(c.test.logText(), "Prompt credential"), 0u);
         // As under the logon UI, the prompt is withheld while the cache callbacks stay, so the
         // identifier is still recorded once.
         EXPECT_EQ(c.cache.callsOf("addData").size(), 1u);
       }},
      {"a stored pairing code this process cannot read and may not ask for is kept", "piv-opacity-27", {},
       "C:\\Windows\\System32\\LogonUI.exe",
       [](Context& c) {
         // The first session learns the card's identifier; another process stored the right code.
         c.rig.build(&c.cache, true);
         c.rig.getChuid();
         const std::string target = scframework::core::bytesToHex(c.cache.reader(kReader).data["sICC"]);
         ASSERT_EQ(target.size(), 16u);
         // Stands in for the other process: it places the right code under this card's name,
         // outside any session.
         c.rig.manager->storeCardCredential(target, vcard::kPairingCode);

         c.rig.manager.reset();
         // A new manager would otherwise continue the session found in the cache and have no
         // reason to look for a pairing code. The reset forces a new session, which does look.
         c.rig.build(&c.cache, true).getApduStack()->resetSecureMessaging();
         // The code exists but cannot be read. This has to be treated differently from a code the
         // card refused, which is deleted.
         platform::scriptCredentialFailure(platform::CredentialCall::Read, ERROR_ACCESS_DENIED);
         c.rig.getChuid();
         // Cleared before the checks, because readGenericCredential below would run into the same
         // scripted failure.
         platform::clearCredentialFailures();
         EXPECT_FALSE(c.rig.card.verified(0x98));
         Bytes stored;
         EXPECT_TRUE(readGenericCredential(target, stored));
         EXPECT_EQ(stored, vcard::kPairingCode);
         // The next process that reads it opens the card with it.
         c.rig.manager.reset();
         c.rig.build(&c.cache, true).getApduStack()->resetSecureMessaging();
         c.rig.getChuid();
         EXPECT_TRUE(c.rig.card.verified(0x98));
         // The credential store belongs to the fixture and outlives the row, so the code is
         // removed before another row can find it.
         CredDeleteA(target.c_str(), CRED_TYPE_GENERIC, 0);
       }},
      {"card-identifier store with an empty value", "piv-opacity-27", {}, nullptr,
       [](Context& c) {
         SmApduStackMgr& manager = c.rig.build(&c.cache, true);
         const unsigned writes = platform::credentialCallCount(platform::CredentialCall::Write);
         // An empty value means there is no code to keep: the hex name is converted to bytes and
         // cached as the identifier, "0A1B..." becoming 0A 1B ..., but the credential store is
         // left alone.
         manager.storeCardCredential("0AA6FFD20BF3C79B", {});
         EXPECT_EQ(c.cache.callsOf("addData"), std::vector<std::string>{"addData sICC"});
         EXPECT_EQ(c.cache.reader(kReader).data["sICC"], vcard::fromHex("0A 1B 2C 3D 4E 5F 60 71"));
         EXPECT_EQ(platform::credentialCallCount(platform::CredentialCall::Write), writes);
       }},
      {"card-identifier store with a value", "piv-opacity-27", {}, nullptr,
       [](Context& c) {
         SmApduStackMgr& manager = c.rig.build(&c.cache, true);
         manager.storeCardCredential("0A1D20ACEDAD82C4", vcard::kPairingCode);
         EXPECT_EQ(c.cache.reader(kReader).data["sICC"], vcard::fromHex("0A 1B 2C 3D 4E 5F 60 72"));
         PCREDENTIALA stored = nullptr;
         // Read with the raw API because the persistence type is checked as well as the bytes. The
         // blob belongs to the returned structure, so it is compared before CredFree.
         ASSERT_TRUE(CredReadA("0A1D20ACEDAD82C4", CRED_TYPE_GENERIC, 0, &stored));
         // Local-machine persistence lets the code outlast the logon session that stored it.
         EXPECT_EQ(stored->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
         EXPECT_EQ(Bytes(stored->CredentialBlob, stored->CredentialBlob + stored->CredentialBlobSize),
                   vcard::kPairingCode);
         CredFree(stored);
         EXPECT_TRUE(CredDeleteA("0A1D20ACEDAD82C4", CRED_TYPE_GENERIC, 0));
         EXPECT_EQ(c.test.logText().find("12345678"), std::string::npos);
       }},
      {"a cached pairing code is returned at once", "piv-opacity-27", {}, nullptr,
       [](Context& c) {
         SmApduStackMgr& manager = c.rig.build(&c.cache, true);
         // Placed under the name the prompt looks up, "PAIRING_CODE_" followed by the reader name,
         // so that no dialog is needed.
         c.cache.reader(kReader).credentials["PAIRING_CODE_" + kReader] = vcard::kPairingCode;
         Bytes code;
         EXPECT_TRUE(manager.promptPairingCode(code, c.rig.logging));
         EXPECT_EQ(code, vcard::kPairingCode);
         // Before the interval test: the time of the last request is not moved.
         EXPECT_EQ(manager.lastRequestTime(), 0);
         // Through the stack: the code from the prompt opens the card.
         EXPECT_EQ(c.rig.getChuid(), 0x9000);
         EXPECT_TRUE(c.rig.card.verified(0x98));
         // Still zero after a complete session, so the stack's own request for the code was also
         // answered from the cache.
         EXPECT_EQ(manager.lastRequestTime(), 0);
         // The verified code is kept for the card.
         const std::string target = scframework::core::bytesToHex(c.cache.reader(kReader).data["sICC"]);
         Bytes stored;
         EXPECT_TRUE(readGenericCredential(target, stored));
         EXPECT_EQ(stored, vcard::kPairingCode);
         CredDeleteA(target.c_str(), CRED_TYPE_GENERIC, 0);
       }},
      {"a stored pairing code the card refuses is deleted", "piv-opacity-27", {}, nullptr,
       [](Context& c) {
         // The first session learns the card's identifier.
         c.rig.build(&c.cache, true);
         c.rig.getChuid();
         const Bytes id = c.cache.reader(kReader).data["sICC"];
         ASSERT_EQ(id.size(), 8u);
         const std::string target = scframework::core::bytesToHex(id);
         // Eight ASCII nines: a well-formed code that is not this card's.
         c.rig.manager->storeCardCredential(target, vcard::fromHex("39 39 39 39 39 39 39 39"));
         // 0x20 is VERIFY. The count is taken here so that the session below can be held to
         // exactly one attempt with the stored code.
         const std::uint64_t verifies = c.rig.card.apduCount(0x20);

         c.rig.manager.reset();
         // The card must count as unpaired again, or the new session would have no need to present
         // the stored code.
         c.rig.card.setVerified(0x98, false);
         SmApduStackMgr& manager = c.rig.build(&c.cache, true);
         manager.getApduStack()->resetSecureMessaging();
         c.rig.getChuid();
         // One attempt and no more: the refused code is not presented a second time within the
         // session.
         EXPECT_EQ(c.rig.card.apduCount(0x20), verifies + 1);
         EXPECT_FALSE(c.rig.card.verified(0x98));
         PCREDENTIALA stored = nullptr;
         EXPECT_FALSE(CredReadA(target.c_str(), CRED_TYPE_GENERIC, 0, &stored));
         if (stored != nullptr) CredFree(stored);
         Bytes fetched;
         // Goes through the manager as well as the raw API above, so that a copy of the refused
         // code kept elsewhere would also show up.
         manager.fetchCardCredential(target, fetched);
         EXPECT_TRUE(fetched.empty());
         // The next session asks the user.
         const std::size_t prompts = occurrences(c.test.logText(), "Prompt credential\n");
         c.rig.manager.reset();
         c.rig.build(&c.cache, true).getApduStack()->resetSecureMessaging();
         c.rig.getChuid();
         EXPECT_EQ(occurrences(c.test.logText(), "Prompt credential\n"), prompts + 1);
         CredDeleteA(target.c_str(), CRED_TYPE_GENERIC, 0);
       }},
      {"a cached MAC field of odd length", "piv-opacity-2e-contact", {}, nullptr,
       [](Context& c) {
         // Another process left a channel whose MAC field cannot hold two keys of one length.
         testing::ReaderCache& entry = c.cache.reader(kReader);
         entry.hasSmKeys = true;
         entry.encKeyKind = 5;
         entry.encKey = Bytes(32, 0x11);
         entry.macKeyKind = 17;
         // 63 bytes cannot be halved; this suite's field is 32 + 32 = 64, the size expected once
         // the new channel has been stored.
         entry.macKey = Bytes(63, 0x22);
         entry.hasSmParameters = true;
         entry.secureMessaging = true;
         c.rig.build(&c.cache, true);
         // Dropped, and a channel of this process's own opened.
         EXPECT_EQ(c.rig.getChuid(), 0x9000);
         EXPECT_EQ(c.rig.authentications(), 1u);
         EXPECT_EQ(entry.macKey.size(), 64u);
       }},
      {"key split of a 0x2E session", "piv-opacity-2e-contact", {}, nullptr,
       [](Context& c) {
         c.rig.build(&c.cache, true);
         EXPECT_EQ(c.rig.getChuid(), 0x9000);
         // One field holds SK_MAC ‖ SK_RMAC, 32 bytes each for this suite.
         const testing::ReaderCache& entry = c.cache.reader(kReader);
         EXPECT_EQ(entry.encKey.size(), 32u);
         ASSERT_EQ(entry.macKey.size(), 64u);
         // Equal halves would mean that one key had been written twice, which the size check alone
         // would not notice.
         EXPECT_NE(Bytes(entry.macKey.begin(), entry.macKey.begin() + 32),
                   Bytes(entry.macKey.begin() + 32, entry.macKey.end()));
         // A second manager continues the session from the cache: its commands are MACed with the
         // split SK_MAC and the card's answers checked with the split SK_RMAC.
         auto first = std::move(c.rig.manager);
         c.rig.build(&c.cache, true);
         // Two rounds, because the second command also needs the counter and chains that the first
         // one moved on.
         for (int round = 0; round < 2; ++round) EXPECT_EQ(c.rig.getChuid(), 0x9000);
         EXPECT_EQ(c.rig.authentications(), 1u);
         EXPECT_TRUE(c.rig.manager->getApduStack()->isSecureMessagingActive());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    useSettings(row.settings);
    hostedBy(row.exe);
    // Empties the folder so that counts taken from the log cover this row alone. The settings were
    // loaded above, so losing the configuration file does no harm, but the logger has to be
    // created anew in the fresh folder.
    std::filesystem::remove_all(m_folder);
    std::filesystem::create_directory(m_folder);
    g_logger.reset(new FileLogger(scframework::core::toWide(m_folder).c_str(), u"smmgr", 6));
    Rig rig(row.preset);
    SessionCache cache;
    Context context{*this, rig, cache};
    row.check(context);
    // The manager holds a pointer to the cache. The cache is declared after the rig and therefore
    // destroyed before it, so the manager is released here while the cache still exists.
    rig.manager.reset();
  }
}

// What the PACE branch hands its stack, through a factory that keeps it.
struct CapturedPace {
  iso7816::ApduStack* lower = nullptr;
  // Borrowed: it points at the manager's own configuration and is valid only while that manager
  // exists.
  scframework::pace::PaceStackConfiguration* configuration = nullptr;
  PaceStackCallbacks callbacks;
};

TEST_F(StackManagerTest, PaceBranchConfigurationAndCallbacks) {
  // Input columns first, then what the factory should have received. Each row differs from
  // "defaults" in one respect, so a failing column points at the switch responsible.
  struct Row {
    const char* name;
    std::vector<Setting> settings;
    std::string xml;
    bool cache;
    const char* exe;
    bool cardAccessCached;
    // Expected.
    Bytes efCardAccess;
    std::uint32_t domainParameterId;
    bool prompt, credentialCallbacks, smCallbacks;
  };
  const Bytes cardAccess = vcard::fromHex("31 14 30 12 06 0A 04 00 7F 00 07 02 02 04 02 02 02 01 02 02 01 0D");
  // Travels through kelvane.cfg, whereas the other rows' switches are registry values.
  const std::string domain13 = "<Settings><Property Name=\"PaceDomainParameter\">13</Property></Settings>";
  // The switches reach different depths. EnableCache off, or no cache manager, leaves only the
  // prompt; EnableCredentialSMCache off removes just the session callbacks; EnableDataCache off
  // keeps all callbacks but does not take EF.CardAccess from the cache; the logon UI loses only
  // the prompt. Without a configured domain parameter the value is 255.
  const std::vector<Row> rows = {
      {"defaults", {}, "", true, nullptr, true, cardAccess, 255, true, true, true},
      {"nothing cached yet", {}, "", true, nullptr, false, {}, 255, true, true, true},
      {"EnableDataCache off", {{u"EnableDataCache", 0}}, "", true, nullptr, true, {}, 255, true, true, true},
      {"domain parameter 13", {}, domain13, true, nullptr, true, cardAccess, 13, true, true, true},
      {"EnableCache off", {{u"EnableCache", 0}}, "", true, nullptr, true, {}, 255, true, false, false},
      {"EnableCredentialSMCache off", {{u"EnableCredentialSMCache", 0}}, "", true, nullptr, true, cardAccess, 255,
       true, true, false},
      {"no cache manager", {}, "", false, nullptr, false, {}, 255, true, false, false},
      {"logon UI", {}, "", true, "C:\\Windows\\System32\\LogonUI.exe", true, cardAccess, 255, false, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    useSettings(row.settings, row.xml);
    hostedBy(row.exe);
    CapturedPace captured;
    // Installed before build, because the manager calls the factory while it is being constructed.
    // The lambda refers to this row's `captured`, and the next row installs its own before
    // building.
    setPaceStackFactoryForTesting([&captured](iso7816::ApduStack* lower,
                                              scframework::pace::PaceStackConfiguration* configuration,
                                              PaceStackCallbacks callbacks) {
      captured = {lower, configuration, std::move(callbacks)};
      // A plain pass-through layer gives the manager a stack distinct from the logging layer,
      // which the last check of the loop relies on, without running PACE.
      return std::unique_ptr<iso7816::ApduStack>(std::make_unique<iso7816::ApduStackLayer>(lower));
    });
    Rig rig("piv");
    SessionCache cache;
    // Must precede build: the configuration is expected to hold the cached bytes as soon as the
    // manager exists.
    if (row.cardAccessCached) cache.reader(kReader).data["EF_CARD_ACCESS"] = cardAccess;
    SmApduStackMgr& manager = rig.build(row.cache ? &cache : nullptr, true, 0);
    ASSERT_EQ(captured.lower, rig.logging);
    // Compares addresses, not contents. The stack works on the manager's own object, so what it
    // fills in later is visible through paceConfiguration(). Asserted because the lines below
    // dereference the pointer.
    ASSERT_EQ(captured.configuration, &manager.paceConfiguration());
    // Type 2 is the CAN, as paceCredentialName maps it.
    EXPECT_EQ(captured.configuration->passwordType, 2);
    EXPECT_EQ(captured.configuration->applicationId, kPivAid);
    EXPECT_EQ(captured.configuration->efCardAccess, row.efCardAccess);
    EXPECT_EQ(captured.configuration->domainParameterId, row.domainParameterId);
    // No password is known at this point; the stack obtains it through the callbacks when it opens
    // a session.
    EXPECT_TRUE(captured.configuration->password.empty());
    EXPECT_EQ(static_cast<bool>(captured.callbacks.prompt), row.prompt);
    EXPECT_EQ(static_cast<bool>(captured.callbacks.fetch), row.credentialCallbacks);
    EXPECT_EQ(static_cast<bool>(captured.callbacks.store), row.credentialCallbacks);
    EXPECT_EQ(static_cast<bool>(captured.callbacks.session), row.smCallbacks);
    EXPECT_NE(manager.getApduStack(), rig.logging);
  }
}

// The PACE callbacks over the reader's cache, with their trace lines and never the password.
TEST_F(StackManagerTest, PaceCallbacksKeepPasswordsAndKeysInTheReadersCache) {
  CapturedPace captured;
  setPaceStackFactoryForTesting(
      [&captured](iso7816::ApduStack* lower, scframework::pace::PaceStackConfiguration* configuration,
                  PaceStackCallbacks callbacks) {
        captured = {lower, configuration, std::move(callbacks)};
        // A null stack makes the manager fall back to the logging layer, which leaves the test
        // free to call the callbacks by hand.
        return std::unique_ptr<iso7816::ApduStack>();
      });
  Rig rig("piv");
  SessionCache cache;
  SmApduStackMgr& manager = rig.build(&cache, true, 0);
  // Without a stack the commands go to the logging layer.
  EXPECT_EQ(manager.getApduStack(), rig.logging);
  ASSERT_TRUE(captured.callbacks.store && captured.callbacks.fetch && captured.callbacks.session);

  const Bytes can = {'1', '2', '3', '4', '5', '6'};
  // The password type selects the cache name: 2 is stored under "CAN".
  captured.callbacks.store(2, can);
  EXPECT_EQ(cache.reader(kReader).credentials["CAN"], can);
  Bytes fetched;
  captured.callbacks.fetch(2, fetched);
  EXPECT_EQ(fetched, can);
  // A refused password is forgotten.
  captured.callbacks.store(2, {});
  EXPECT_EQ(cache.reader(kReader).credentials.count("CAN"), 0u);
  // Cleared first, so that the earlier CAN cannot be mistaken for a result of this fetch.
  fetched.clear();
  captured.callbacks.fetch(2, fetched);
  EXPECT_TRUE(fetched.empty());

  // A session's record stored and loaded as it is; EF.CardAccess as the stack read it goes with
  // its keys.
  const Bytes encKey(16, 0x11);
  const Bytes macKey(16, 0x22);
  // Set by hand in place of the stack, which would have read it from the card. The session
  // callback takes it from the configuration when it stores the keys.
  captured.configuration->efCardAccess = {0x31, 0x00};
  iso7816::SmSessionRecord session;
  session.cipherKind = 3;
  session.cipherKey = SmBytes(encKey);
  session.macKind = 15;
  session.macKey = SmBytes(macKey);
  session.open = true;
  session.counter = SmBytes(Bytes(16, 0));
  // The first argument is the record the caller expects to find; null is passed because no session
  // has been stored yet.
  ASSERT_EQ(captured.callbacks.session.replace(nullptr, session), iso7816::SmReplace::kReplaced);
  EXPECT_EQ(cache.reader(kReader).encKey, encKey);
  EXPECT_EQ(cache.reader(kReader).macKey, macKey);
  EXPECT_EQ(cache.reader(kReader).data["EF_CARD_ACCESS"], (Bytes{0x31, 0x00}));
  iso7816::SmSessionRecord loaded;
  ASSERT_TRUE(captured.callbacks.session.load(loaded));
  EXPECT_TRUE(iso7816::SmSharedSession::sameRecord(loaded, session));
  // The 16-byte MAC field comes back whole as a single key. The OPACITY sessions above keep two
  // keys in that field and split it on loading.
  EXPECT_TRUE(loaded.responseMacKey.empty());
  // Only over the record it expects.
  iso7816::SmSessionRecord older = session;
  // Differs from the stored record in the counter alone, 01 bytes against 00 bytes, which is
  // enough to count as another state of the session.
  older.counter = SmBytes(Bytes(16, 0x01));
  // The replacement is an empty record. Had it been accepted, the keys would have been wiped, so
  // their presence on the next line shows that nothing was written.
  EXPECT_EQ(captured.callbacks.session.replace(&older, iso7816::SmSessionRecord()), iso7816::SmReplace::kDiffers);
  EXPECT_EQ(cache.reader(kReader).encKey, encKey);

  // The prompt asks through the credential request: nothing cached, no companion, the dialog
  // cancelled by the headless UI.
  ASSERT_TRUE(captured.callbacks.prompt);
  Bytes prompted;
  EXPECT_FALSE(captured.callbacks.prompt(2, prompted, rig.logging));
  EXPECT_TRUE(prompted.empty());
  // Nothing was cached, so the request went past the point where a cached code returns early, and
  // its time was recorded.
  EXPECT_NE(manager.lastRequestTime(), 0);

  const std::string log = logText();
  EXPECT_EQ(occurrences(log, "SmApduStackMgr::buildPaceSMStack Prompt credential\n"), 1u);
  // Two stores, the CAN and the empty value, and two fetches, one that found the CAN and one that
  // found nothing. The texts are matched exactly, with no space before "Storing".
  EXPECT_EQ(occurrences(log, "SmApduStackMgr::buildPaceSMStackStoring credential in cache\n"), 2u);
  EXPECT_EQ(occurrences(log, "SmApduStackMgr::buildPaceSMStack Fetching credential from cache\n"), 2u);
  EXPECT_EQ(log.find("123456"), std::string::npos);
}

// The PACE stack itself for every stack kind but OPACITY's, on the virtual card's PACE presets: the
// CAN comes from the reader's cache under "CAN" without a prompt, the session and EF.CardAccess go
// into the reader's cache, and the callbacks' lines appear at trace level only, without the CAN.
TEST_F(StackManagerTest, PaceStackForEveryKindButOpacity) {
  // Each row pairs a stack kind with a card preset. No factory is installed in this test, so the
  // real PACE stack is built and talks to the virtual card.
  struct Row {
    const char* name;
    const char* preset;
    std::int32_t kind;
    int logLevel;
  };
  const Row rows[] = {
      {"kind 0, generic mapping over ECDH", "pace-ecdh", 0, 6},
      {"kind 1, generic mapping over DH", "pace-dh", 1, 6},
      {"kind 5, integrated mapping", "pace-im", 5, 6},
      {"kind -1, logging below trace", "pace-ecdh", -1, 5},
  };
  const Bytes can = {'1', '2', '3', '4', '5', '6'};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Released before its files are deleted. Only the logs go, so that the counts below belong to
    // one row; the configuration file stays.
    g_logger.reset();
    for (const auto& entry : std::filesystem::directory_iterator(m_folder))
      if (entry.path().extension() != ".cfg") std::filesystem::remove(entry.path());
    g_logger.reset(new FileLogger(scframework::core::toWide(m_folder).c_str(), u"smmgr", row.logLevel));
    Rig rig(row.preset);
    SessionCache cache;
    cache.reader(kReader).credentials["CAN"] = can;
    // The card object has selected the application before its first command.
    iso7816::CommandApduBuffer select;
    select.setIns(0xA4);
    select.setP1(0x04);
    select.setData(SmBytes(kPivAid));
    select.setNe(256);
    std::unique_ptr<iso7816::ResponseApdu> selected;
    // Sent straight to the reader, beneath the logging layer, so it neither appears in the log nor
    // passes through the manager's stack.
    ASSERT_EQ(rig.reader.transmit(select, selected, false), 0u);

    SmApduStackMgr& manager = rig.build(&cache, true, row.kind);
    ASSERT_NE(dynamic_cast<scframework::pace::PaceStack*>(manager.getApduStack()), nullptr);
    EXPECT_EQ(rig.getChuid(), 0x9000);
    EXPECT_TRUE(manager.getApduStack()->isSecureMessagingActive());
    EXPECT_TRUE(rig.card.secureMessagingActive());
    // 0x22 sets up the security environment once per PACE run, so this count is the number of
    // times PACE was performed.
    EXPECT_EQ(rig.card.apduCount(0x22), 1u);
    EXPECT_EQ(cache.callsOf("getCredential"), std::vector<std::string>{"getCredential CAN"});
    // The CAN is written back after a successful run; the fetch and the store together account for
    // one trace line each in the log.
    EXPECT_EQ(cache.callsOf("addCredential"), std::vector<std::string>{"addCredential CAN"});
    EXPECT_EQ(cache.reader(kReader).credentials["CAN"], can);
    // The stack puts the fetched password into the manager's configuration, which was empty when
    // it was handed over.
    EXPECT_EQ(manager.paceConfiguration().password, can);
    EXPECT_TRUE(cache.reader(kReader).secureMessaging);
    EXPECT_EQ(cache.reader(kReader).encKey.size(), 16u);
    EXPECT_EQ(cache.reader(kReader).data["EF_CARD_ACCESS"], rig.card.state().pace.cardAccess);
    // The next commands continue the session from the cache; EF.CardAccess was stored with the
    // session, once.
    EXPECT_EQ(rig.getChuid(), 0x9000);
    EXPECT_EQ(rig.getChuid(), 0x9000);
    // Still one run after three commands: the later two used the established session.
    EXPECT_EQ(rig.card.apduCount(0x22), 1u);
    EXPECT_EQ(cache.callsOf("addData EF_CARD_ACCESS").size(), 1u);

    // Read before the reset below, so the expected counts cover a single PACE run.
    const std::string log = logText();
    // The callbacks work the same at either level; only their trace lines depend on it, 1 each at
    // level 6 and 0 at level 5.
    const std::size_t expected = row.logLevel >= 6 ? 1u : 0u;
    EXPECT_EQ(occurrences(log, "SmApduStackMgr::buildPaceSMStack Fetching credential from cache\n"), expected);
    EXPECT_EQ(occurrences(log, "SmApduStackMgr::buildPaceSMStackStoring credential in cache\n"), expected);
    EXPECT_EQ(occurrences(log, "Prompt credential"), 0u);
    EXPECT_EQ(log.find("123456"), std::string::npos);
    // The CAN could also show up as bytes: '1' to '6' are 31 to 36 in hex, searched for here
    // without spaces and next with them.
    EXPECT_EQ(log.find("313233343536"), std::string::npos);
    EXPECT_EQ(log.find("31 32 33 34 35 36"), std::string::npos);

    // A new session stores it once more.
    manager.getApduStack()->resetSecureMessaging();
    EXPECT_EQ(rig.getChuid(), 0x9000);
    // The reset discards the session, so the command before this had to run PACE again: 1 + 1 = 2.
    EXPECT_EQ(rig.card.apduCount(0x22), 2u);
    EXPECT_EQ(cache.callsOf("addData EF_CARD_ACCESS").size(), 2u);
  }
}

TEST(PaceCredentialName, NamesOfThePasswordTypes) {
  // Types 1 to 5 have names. The neighbours 0 and 6 and the negative value check that anything
  // else tried here gives an empty name.
  const std::vector<std::pair<std::int32_t, std::string>> rows = {
      {0, ""}, {1, "MRZ"}, {2, "CAN"}, {3, "PIN"}, {4, "PUK"}, {5, "MRZ_INFO"}, {6, ""}, {-1, ""}};
  for (const auto& [type, name] : rows) EXPECT_EQ(paceCredentialName(type), name) << type;
}

}  // namespace
}  // namespace kelvane::minidriver
