#include "minidriver/sm/credentialrequest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "minidriver/cache/testing/processcaches.h"
#include "minidriver/cache/testing/recordingcachemanager.h"
#include "minidriver/settings/filelogger.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/ui/localizedtexts.h"
#include "minidriver/ui/pindialog.h"
#include "platform/credentials.h"
#include "platform/namedpipes.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "minidriver/settings/testing/cardsettings.h"
#include "platform/testing/pipeserver.h"
#include "platform/testing/scriptedui.h"
#include "platform/windowing.h"
#include "platform/winerror.h"
#include "scframework/core/ipcmutex.h"
#include "scframework/core/textutils.h"
#include "scframework/iso7816/testing/logdirectory.h"
#include "scframework/iso7816/testing/scriptedapdustack.h"

namespace {

namespace md = kelvane::minidriver;
using Bytes = std::vector<std::uint8_t>;
using platform::ModalInput;
using platform::testing::ModalStep;

const std::string kReader = "Virtual PCD 00 00";

// The step only fills the entry field; it takes a later press step to end the dialog, so scripts
// pair the two.
ModalStep type(const std::u16string& text) { return {{}, {ModalInput::Type, md::kPinDialogEntry, text}}; }
ModalStep press(int button) { return {{}, {ModalInput::Command, button, {}}}; }

// Copies the characters without a terminator, so a size check or comparison sees just the secret's
// own bytes.
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string text(const Bytes& value) { return std::string(value.begin(), value.end()); }

// The stack below the secure-messaging stack: only its card status is asked, one answer per call
// from the script, the last one for ever after.
class CardStack : public scframework::iso7816::testing::ScriptedApduStack {
 public:
  // Must hold at least one entry: with an empty list size() - 1 would wrap round and the index
  // would run past the end.
  std::vector<DWORD> statuses{0};
  int queries = 0;
  DWORD getActiveStatus() override {
    // With the list {0, 0, 0, removed} the calls 0 to 3 read their own entries and call 7 reads
    // entry 3 again. The counter runs on when a test assigns a new list, which does no harm to a
    // list of one entry, as its index is 0 whatever the count.
    const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(queries++), statuses.size() - 1);
    return statuses[at];
  }
};

// The recording cache with the reader's entering-credential flag, the persistence of what was
// stored, and a fault to throw.
class PromptCache : public md::testing::RecordingCacheManager {
 public:
  // Not recursive: the overrides hold it while they call the base class, so a hook or a test that
  // holds it must not call back into them.
  std::mutex mutex;  // the companion writes from its own thread
  std::map<std::string, bool> entering;
  std::vector<std::string> enteringChanges;  // "set" and "clear", in order
  // Keyed by credential identifier alone, not by reader; a later store under the same identifier
  // overwrites the flag.
  std::map<std::string, bool> persistence;
  // Called before the lock is taken, so it may use the cache itself, or throw, without the mutex
  // being involved.
  std::function<void()> onIsCredentialSet;

  using RecordingCacheManager::addCredential;
  // Notes the flag before the base class stores the value, so the entry tells what the caller
  // asked for and not whether the store succeeded. The using declaration above keeps the base's
  // other overloads visible, which this override would otherwise hide.
  bool addCredential(const std::string& reader, const std::string& id,
                     std::unique_ptr<scframework::core::ProtectedBuffer> value, bool persistent) override {
    std::lock_guard<std::mutex> lock(mutex);
    persistence[id] = persistent;
    return RecordingCacheManager::addCredential(reader, id, std::move(value), persistent);
  }
  bool getCredential(const std::string& reader, const std::string& id, Bytes& value) override {
    std::lock_guard<std::mutex> lock(mutex);
    return RecordingCacheManager::getCredential(reader, id, value);
  }
  bool isCredentialSet(const std::string& reader, const std::string& id) override {
    if (onIsCredentialSet) onIsCredentialSet();
    std::lock_guard<std::mutex> lock(mutex);
    return RecordingCacheManager::isCredentialSet(reader, id);
  }
  // Records every change in order, so a test can tell a flag that was set and cleared from one
  // that was never touched; the map alone would read false in both cases.
  bool enteringCredential(const std::string& reader, bool flag) override {
    std::lock_guard<std::mutex> lock(mutex);
    enteringChanges.push_back(flag ? "set" : "clear");
    entering[reader] = flag;
    return true;
  }
  bool enteringCredential(const std::string& reader) override {
    std::lock_guard<std::mutex> lock(mutex);
    // A reader that was never marked gets an entry here with the value false, so asking about an
    // unknown reader is no error.
    return entering[reader];
  }
  // What the companion does once the user answered.
  void companionAnswers(const std::string& reader, const std::string& id, const std::string& value) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The secret and the cleared flag change under one lock, so a polling prompt cannot see the
      // flag down while the secret is still absent. The explicit this-> is needed because the
      // parameter hides the method of the same name.
      this->reader(reader).credentials[id] = bytes(value);
      entering[reader] = false;
    }
  }
  // Reads the stored map directly and gives an empty result for a missing entry, so a missing
  // secret and an empty one look alike here.
  Bytes credential(const std::string& reader, const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto& all = this->reader(reader).credentials;
    const auto found = all.find(id);
    return found == all.end() ? Bytes() : found->second;
  }
};

// The companion program's window "Kelvane Services" on a thread of its own: it keeps every
// request and runs the test's reaction on its own thread.
class CompanionWindow {
 public:
  // Holds a copy of the message's bytes, since the block behind a WM_COPYDATA message is valid
  // only while the message is being handled.
  struct Received {
    ULONG_PTR kind = 0;
    WPARAM wParam = 0;
    Bytes data;
  };
  // Runs on the window's thread, and the procedure reads it without the lock, so a test sets it
  // before it starts the prompt that sends the message.
  std::function<void(const Received&)> onRequest;

  CompanionWindow() {
    // The static local registers the window class once per process; tests that build one companion
    // per row would otherwise register the same class name again, which fails.
    static const ATOM registered = [] {
      WNDCLASSW windowClass{};
      windowClass.lpfnWndProc = &CompanionWindow::procedure;
      windowClass.lpszClassName = u"Companion Test Window";
      return RegisterClassW(&windowClass);
    }();
    EXPECT_NE(registered, 0);
    std::promise<HWND> made;
    auto future = made.get_future();
    // The window has to be created on this thread, because messages for a window are handled by
    // the thread that created it; the message loop below then serves the prompt while the test's
    // own thread is inside the call.
    m_thread = std::thread([this, &made] {
      // Passing this as the creation parameter is what lets the static procedure find its object:
      // WM_NCCREATE stores the pointer in the window's user data.
      HWND window = CreateWindowExW(0, u"Companion Test Window", u"Kelvane Services", 0, 0, 0, 0, 0, nullptr, nullptr,
                                    nullptr, this);
      made.set_value(window);
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    });
    // Blocks until the window exists, so a prompt started right after the constructor can already
    // find it.
    m_window = future.get();
  }
  ~CompanionWindow() {
    // Posted rather than destroyed directly, as only the owning thread may destroy a window. The
    // default handling of WM_CLOSE destroys it, WM_DESTROY posts the quit message, GetMessageW
    // returns 0 and the loop ends, so the join below comes back. The members the thread uses are
    // still alive until then.
    PostMessageW(m_window, WM_CLOSE, 0, 0);
    m_thread.join();
  }
  HWND window() const { return m_window; }
  // Returns a copy taken under the lock, so the caller can look through it while the window's
  // thread may still append.
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
  }

 private:
  static LRESULT procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      return TRUE;
    }
    // Null for a message that arrives before WM_NCCREATE has stored the pointer; such messages go
    // to the default procedure below.
    auto* self = reinterpret_cast<CompanionWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_DESTROY) PostQuitMessage(0);
    if (message != WM_COPYDATA || self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    Received received;
    received.kind = record->dwData;
    received.wParam = wParam;
    const auto* data = static_cast<const std::uint8_t*>(record->lpData);
    received.data.assign(data, data + record->cbData);
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      // The request is kept before the reaction runs, and the lock is released in between, so a
      // reaction may call received() and finds its own request there.
      self->m_received.push_back(received);
    }
    if (self->onRequest) self->onRequest(received);
    // The sender of WM_COPYDATA waits for this return, so an answer given by the reaction is
    // already in the cache when the prompt goes on.
    return TRUE;
  }

  std::mutex m_mutex;
  std::vector<Received> m_received;
  HWND m_window = nullptr;
  std::thread m_thread;
};

// Owns what outlives a single prompt: the prompt mutex, the time of the last request, the cache
// and the simulated clock. Request objects are made anew for each call, so an interval or a
// leftover secret carries over from one to the next only through these members.
class CredentialRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_localizedTexts.reset(makeBuiltInLocalizedTextMap().release());
    g_logger.reset(new FileLogger(scframework::core::toWide(m_logs.path()).c_str(), u"sm", 6));
    // The process id keeps test processes that run in parallel apart; removing the folder first
    // clears what an earlier process with the same id may have left.
    m_root = std::filesystem::temp_directory_path() / ("md-credreq-test-" + std::to_string(getpid()));
    std::filesystem::remove_all(m_root);
    std::filesystem::create_directories(m_root);
    std::filesystem::permissions(m_root, std::filesystem::perms::owner_all);
    // Sends the credential store to the temporary folder, so the entries the tests write and
    // delete are not those of the user running them.
    platform::setCredentialStoreRoots((m_root / "machine").string(), (m_root / "sessions").string());
    platform::setPipeFolder((m_root / "no-pipes").string());  // no companion pipe unless a test serves one
  }
  void TearDown() override {
    platform::setPipeFolder({});
    platform::setCredentialStoreRoots("", "");
    std::filesystem::remove_all(m_root);
    // Undoes the session and desktop facts a test may have set; they belong to the process and
    // would otherwise decide whether the next test's dialog is shown.
    platform::resetProcessFacts();
    g_logger.reset();
    g_localizedTexts.reset();
  }

  void setSetting(const char16_t* name, DWORD value) { m_settings.set(name, value); }

  md::CredentialRequest request(const std::string& reader = kReader) { return requestOver(&cache, reader); }
  // The manager is a parameter so that a test can run the same prompt over the shared cache
  // instead of the recording one. The hooks capture the fixture, so the request must not outlive
  // it.
  md::CredentialRequest requestOver(md::CacheManager* manager, const std::string& reader = kReader) {
    md::CredentialRequestHooks hooks;
    hooks.now = [this] { return m_now; };
    hooks.tickCount = [this] { return m_ticks.load(); };
    // Advancing the ticks here is what ends a wait: without it a poll loop that compares tick
    // counts would never see time pass. The count handed to onSleep is 1 at the first poll and
    // starts again only when a test clears m_sleeps.
    hooks.sleep = [this](std::uint32_t ms) {
      m_sleeps.push_back(ms);
      m_ticks += ms;
      if (onSleep) onSleep(m_sleeps.size());
    };
    return md::CredentialRequest({reader, manager, &m_mutex, &m_lastRequest}, hooks);
  }
  bool pairingCode(Bytes& out, const std::string& reader = kReader) {
    return request(reader).promptPairingCode(out, &card);
  }

  // The log's messages, without the trace lines' tab and the empty lines of messages that end in a
  // line break.
  std::vector<std::string> logLines() {
    // The logger is destroyed before its lines are read and a new one is made afterwards. The
    // lines are taken away by this call, so a row checks only its own messages; a test that needs
    // several checks keeps the returned list.
    g_logger.reset();
    std::vector<std::string> lines;
    for (std::string line : m_logs.takeLines()) {
      if (!line.empty() && line[0] == '\t') line.erase(0, 1);
      if (!line.empty()) lines.push_back(line);
    }
    g_logger.reset(new FileLogger(scframework::core::toWide(m_logs.path()).c_str(), u"sm", 6));
    return lines;
  }
  // Compares whole lines, so a message that merely ends in the wanted text does not count.
  static bool has(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
  }
  // No line holds the secret.
  static void expectNotLogged(const std::vector<std::string>& lines, const std::string& secret) {
    for (const std::string& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  // Whether another thread gets the prompt mutex at once.
  bool mutexFree() {
    // Lock and release run on the same new thread, and get() waits for that thread, so the check
    // leaves the mutex as it found it. A timeout of 0 turns a mutex still held into false instead
    // of a hang.
    return std::async(std::launch::async, [this] {
             const bool got = m_mutex.lock(0);
             if (got) m_mutex.unlock();
             return got;
           }).get();
  }
  static std::u16string uiText(const char* key) { return g_localizedTexts->lookupText(key, g_settings->getLanguage()); }

  scframework::iso7816::testing::LogDirectory m_logs;
  md::testing::CardSettings m_settings;
  std::filesystem::path m_root;
  PromptCache cache;
  CardStack card;
  // Parallel test processes share named objects: a session of this process's own.
  scframework::core::IPCMutex m_mutex{"Kelvane_SM_UI_Prompt_Mutex", 3000000u + static_cast<DWORD>(getpid())};
  std::time_t m_lastRequest = 0;
  // Stands still unless a test moves it, so a second request in the same test lies 0 seconds after
  // the first one; tests that prompt repeatedly therefore set m_lastRequest back to 0.
  std::time_t m_now = 1000;
  std::atomic<std::uint32_t> m_ticks{50000};
  std::vector<std::uint32_t> m_sleeps;
  std::function<void(std::size_t)> onSleep;
};

// A generic credential as the companion leaves it for the pipe path.
void storeGeneric(const std::string& target, const std::string& value) {
  CREDENTIALA credential{};
  credential.Type = CRED_TYPE_GENERIC;
  // The structure has non-const pointers because it also serves for reading; writing a credential
  // does not change what they point to, which makes the casts acceptable.
  credential.TargetName = const_cast<LPSTR>(target.c_str());
  credential.CredentialBlobSize = static_cast<DWORD>(value.size());
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(value.data()));
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // A failed ASSERT leaves only this helper, not the calling test, which runs on and fails later
  // for want of the entry.
  ASSERT_TRUE(CredWriteA(&credential, 0));
}

// Goes through the function under test, which reports an entry with an empty value as not read;
// false therefore means no usable entry rather than no entry.
bool hasGeneric(const std::string& target) {
  Bytes value;
  return md::readGenericCredential(target, value);
}

// The record is 256 bytes of tag, 1 of transport, 256 of reader, 256 of identifier and 1 of kind:
// 256 + 1 + 256 + 256 + 1 = 770. That puts the transport at 256, the reader at 257, the identifier
// at 513 and the kind at 769.
TEST(CredentialRequestLayout, FieldsAtTheirOffsets) {
  const std::string longReader(300, 'R');
  struct Row {
    const char* name;
    std::string reader;
    std::string id;
    std::uint8_t kind;
    std::uint8_t transport;
    std::string readerField;
  };
  for (const Row& row : {Row{"pairing code by window", kReader, "PAIRING_CODE", 1, 0, kReader},
                         Row{"PACE password by pipe", kReader, "MRZ_INFO", 0, 1, kReader},
                         Row{"a 300-byte reader is cut to 255", longReader, "PAIRING_CODE", 1, 0,
                             std::string(255, 'R')}}) {
    SCOPED_TRACE(row.name);
    const md::CredentialRequestBytes request = md::buildCredentialRequest(row.reader, row.id, row.kind, row.transport);
    ASSERT_EQ(request.size(), 770u);
    // The tag has 18 letters; the explicit length 19 makes the terminating zero part of the
    // comparison.
    EXPECT_EQ(std::string(request.begin(), request.begin() + 19), std::string("CREDENTIAL_REQUEST\0", 19));
    EXPECT_TRUE(std::all_of(request.begin() + 19, request.begin() + 256, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(request[256], row.transport);
    EXPECT_EQ(md::requestField(request, 257), row.readerField);
    EXPECT_EQ(request[512], 0) << "the reader field keeps its terminator";
    EXPECT_EQ(md::requestField(request, 513), row.id) << "the credential identifier stays intact";
    EXPECT_TRUE(std::all_of(request.begin() + 513 + static_cast<long>(row.id.size()), request.begin() + 769,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(request[769], row.kind);
  }
}

TEST_F(CredentialRequestTest, GenericCredentials) {
  storeGeneric("filled", "4711");
  storeGeneric("empty", "");
  struct Row {
    const char* target;
    bool read;
    std::string value;
    bool deleted;
  };
  for (const Row& row : {Row{"filled", true, "4711", true}, Row{"empty", false, "", true},
                         Row{"missing", false, "", false}, Row{"", false, "", false}}) {
    SCOPED_TRACE(row.target);
    // Filled beforehand, so the rows that read nothing also prove that a failed read empties the
    // output instead of leaving old bytes in it.
    Bytes out = bytes("stale");
    EXPECT_EQ(md::readGenericCredential(row.target, out), row.read);
    EXPECT_EQ(text(out), row.value);
    // For the entry with an empty value this result is the real proof that it existed and was
    // removed, since reading reports false for it both before and after.
    EXPECT_EQ(md::deleteGenericCredential(row.target), row.deleted);
    EXPECT_FALSE(hasGeneric(row.target));
  }
}

// The card is asked first; a reset card or lost data still counts as present.
TEST_F(CredentialRequestTest, CardMustBePresent) {
  // Both secrets are in the cache from the start, so the card status alone decides whether a row
  // succeeds.
  cache.reader(kReader).credentials["PAIRING_CODE_" + kReader] = bytes("123456");
  cache.reader(kReader).credentials["CAN"] = bytes("654321");
  struct Row {
    const char* name;
    DWORD status;
    bool present;
  };
  for (const Row& row : {Row{"usable", 0, true}, Row{"data lost", static_cast<DWORD>(SCARD_E_COMM_DATA_LOST), true},
                         Row{"reset", static_cast<DWORD>(SCARD_W_RESET_CARD), true},
                         Row{"removed", static_cast<DWORD>(SCARD_W_REMOVED_CARD), false},
                         Row{"no smart card", static_cast<DWORD>(SCARD_E_NO_SMARTCARD), false}}) {
    SCOPED_TRACE(row.name);
    card.statuses = {row.status};
    Bytes code;
    Bytes password;
    EXPECT_EQ(pairingCode(code), row.present);
    EXPECT_EQ(request().promptPaceCredential(2, password, &card), row.present);
    const auto lines = logLines();
    // The two prompts word the refusal differently, the PACE one with a leading space and the
    // method name, and has() matches whole lines, so each of the two checks covers its own prompt.
    EXPECT_EQ(has(lines, "Card not present during credential prompt"), !row.present);
    EXPECT_EQ(has(lines, " SmApduStackMgr::promptPaceCredential Card not present during credential prompt"),
              !row.present);
  }
  Bytes out;
  // The pairing code is still cached here, so it is the missing card stack that makes the prompt
  // fail.
  EXPECT_FALSE(request().promptPairingCode(out, nullptr)) << "no card stack";
}

TEST_F(CredentialRequestTest, CachedSecretIsReturnedAtOnce) {
  struct Row {
    const char* name;
    int passwordType;  // 0: the pairing code
    std::string id;
    std::string line;
  };
  for (const Row& row : {Row{"pairing code", 0, "PAIRING_CODE_" + kReader, "Credential found in cache"},
                         Row{"CAN", 2, "CAN", "Credential (CAN) found in cache"},
                         Row{"MRZ", 1, "MRZ", "Credential (MRZ) found in cache"},
                         Row{"PUK", 4, "PUK", "Credential (PUK) found in cache"}}) {
    SCOPED_TRACE(row.name);
    // Leaves just the row's own entry, so a prompt that looked under another password type's
    // identifier would find nothing.
    cache.reader(kReader).credentials.clear();
    cache.reader(kReader).credentials[row.id] = bytes("24680");
    Bytes out;
    const bool found = row.passwordType == 0 ? pairingCode(out) : request().promptPaceCredential(row.passwordType, out, &card);
    EXPECT_TRUE(found);
    EXPECT_EQ(text(out), "24680");
    const auto lines = logLines();
    EXPECT_TRUE(has(lines, row.line));
    EXPECT_FALSE(has(lines, "Lock Kelvane_SM_UI_Prompt_Mutex")) << "the cache is read before the prompt mutex";
    expectNotLogged(lines, "24680");
    EXPECT_EQ(m_lastRequest, 0) << "a cached secret is no request";
  }
}

// "CredentialSMRequestInterval" 10: after a request at second 90, one at 100 is refused and one at
// 101 made.
TEST_F(CredentialRequestTest, IntervalRefusesARepeatWithinItsSeconds) {
  setSetting(u"CredentialSMRequestInterval", 10);
  struct Row {
    std::time_t last;
    std::time_t now;
    bool made;
  };
  for (const Row& row : {Row{90, 100, false}, Row{90, 101, true}, Row{0, 1000, true}}) {
    SCOPED_TRACE(row.now);
    m_lastRequest = row.last;
    m_now = row.now;
    Bytes out;
    // False in every row, refused or not, because there is no window, pipe or dialog to answer;
    // the log lines and the request time tell the two cases apart.
    EXPECT_FALSE(pairingCode(out)) << "nobody answers";
    const auto lines = logLines();
    EXPECT_EQ(has(lines, "Credential already asked in interval"), !row.made);
    EXPECT_EQ(has(lines, "Lock Kelvane_SM_UI_Prompt_Mutex"), row.made);
    // A refused request keeps the old time, so repeated attempts do not push the end of the
    // interval further away.
    EXPECT_EQ(m_lastRequest, row.made ? row.now : row.last);
  }
}

// The companion's window gets the request and answers in the cache; it may answer while it handles
// the message or later, while the prompt polls.
TEST_F(CredentialRequestTest, WindowPathWaitsForTheCompanionsAnswer) {
  // 7 characters and 293 more make a name of 300 bytes, beyond the 255 that fit into the request's
  // reader field.
  const std::string longReader = "Reader " + std::string(293, 'x');
  struct Row {
    const char* name;
    std::string reader;
    int passwordType;
    std::size_t answerAtPoll;  // 0: while handling the message
  };
  for (const Row& row : {Row{"pairing code, answered with the message", kReader, 0, 0},
                         Row{"pairing code, answered at the third poll", kReader, 0, 3},
                         Row{"PIN, answered at the first poll", kReader, 3, 1},
                         Row{"300-byte reader", longReader, 0, 2}}) {
    SCOPED_TRACE(row.name);
    // The companion answers under the plain identifier, here PAIRING_CODE, while the dialog's
    // answer is cached with the reader name appended.
    const std::string id = row.passwordType == 0 ? "PAIRING_CODE" : md::paceCredentialName(row.passwordType);
    m_lastRequest = 0;
    m_sleeps.clear();
    // The answer of the row before would otherwise be found in the cache, and no message would be
    // sent.
    cache.readers.clear();
    cache.enteringChanges.clear();
    CompanionWindow companion;
    companion.onRequest = [&](const CompanionWindow::Received&) {
      EXPECT_TRUE(cache.enteringCredential(row.reader)) << "the reader is marked before the message";
      if (row.answerAtPoll == 0) cache.companionAnswers(row.reader, id, "97531");
    };
    onSleep = [&](std::size_t polls) {
      // The poll count starts at 1, so a row with 0 never matches here and depends on the answer
      // given in onRequest.
      if (polls == row.answerAtPoll) cache.companionAnswers(row.reader, id, "97531");
    };
    Bytes out;
    const bool found = row.passwordType == 0 ? pairingCode(out, row.reader)
                                             : request(row.reader).promptPaceCredential(row.passwordType, out, &card);
    EXPECT_TRUE(found);
    EXPECT_EQ(text(out), "97531");
    // Three polls give {250, 250, 250}; an answer given with the message gives an empty list, so
    // the prompt must not sleep before its first look.
    EXPECT_EQ(m_sleeps, std::vector<std::uint32_t>(row.answerAtPoll, 250u));
    EXPECT_EQ(m_lastRequest, m_now);
    EXPECT_TRUE(mutexFree());

    const auto received = companion.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].kind, 0x1389u);
    EXPECT_EQ(received[0].wParam, reinterpret_cast<WPARAM>(GetForegroundWindow()));
    ASSERT_EQ(received[0].data.size(), 770u);
    md::CredentialRequestBytes sent{};
    std::copy(received[0].data.begin(), received[0].data.end(), sent.begin());
    EXPECT_EQ(md::requestField(sent, 0), "CREDENTIAL_REQUEST");
    EXPECT_EQ(sent[256], md::kTransportWindowMessage);
    // Only the name in the message is cut. The entering flag and the answer above are kept under
    // the full 300-byte name, so the prompt must go on using that one for the cache.
    EXPECT_EQ(md::requestField(sent, 257), row.reader.substr(0, 255));
    EXPECT_EQ(md::requestField(sent, 513), id);
    EXPECT_EQ(sent[769], row.passwordType == 0 ? 1 : 0);

    const auto lines = logLines();
    EXPECT_TRUE(has(lines, "Use KelvaneUI to retreive Credential"));
    EXPECT_TRUE(has(lines, "Unlock Kelvane_SM_UI_Prompt_Mutex"));
    EXPECT_TRUE(has(lines, "Credential SM found"));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      // rfind with position 0 tests for a prefix; the second condition rules out the line for a
      // window that was not found.
      return line.rfind("KELVANE_SERVICES search result : 0x", 0) == 0 && line != "KELVANE_SERVICES search result : 0x0000000000000000";
    }));
    expectNotLogged(lines, "97531");
  }
}

// A companion that never answers: the wait ends once (timeout / 2) whole seconds have passed since
// the message was delivered, and the reader's entering flag is cleared for the prompts after it.
TEST_F(CredentialRequestTest, WindowWaitEndsAtHalfTheEntryTimeoutInWholeSeconds) {
  CompanionWindow companion;
  struct Row {
    DWORD entryTimeout;
    std::uint32_t waited;
  };
  // Integer division gives the wait: 61 / 2 and 60 / 2 are both 30 seconds, or 120 polls of 250
  // ms; 3 / 2 is 1 second, or 4 polls; 1 / 2 is 0, so the prompt gives up without sleeping.
  for (const Row& row : {Row{61, 30000}, Row{60, 30000}, Row{3, 1000}, Row{1, 0}}) {
    SCOPED_TRACE(row.entryTimeout);
    setSetting(u"CredentialSMEntryTimeout", row.entryTimeout);
    m_lastRequest = 0;
    m_sleeps.clear();
    cache.enteringChanges.clear();
    const std::uint32_t before = m_ticks;
    Bytes out;
    EXPECT_FALSE(pairingCode(out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(m_ticks - before, row.waited);
    EXPECT_EQ(m_sleeps.size(), row.waited / 250);
    EXPECT_EQ(cache.enteringChanges, (std::vector<std::string>{"set", "clear"}));
    EXPECT_FALSE(cache.enteringCredential(kReader)) << "a dead companion does not stall the next prompt";
    EXPECT_EQ(m_lastRequest, m_now);
    EXPECT_TRUE(mutexFree());
  }
}

// Over the shared cache of the session: the companion answers there from its window's thread, and
// the entering flag a dead companion leaves is cleared there.
TEST_F(CredentialRequestTest, WindowPathOverTheSharedCache) {
  md::testing::ProcessCaches caches;
  std::unique_ptr<md::CacheManager> manager = caches.makeManager();
  ASSERT_TRUE(manager->addReader(kReader));
  CompanionWindow companion;
  bool answers = true;
  companion.onRequest = [&](const CompanionWindow::Received&) {
    EXPECT_TRUE(manager->enteringCredential(kReader));
    // Leaves the flag set and stores nothing, as a companion that died after taking the message
    // would.
    if (!answers) return;
    // The secret goes in before the flag is cleared; the other way round, someone reading in
    // between would see a finished entry without a secret.
    manager->addCredential(kReader, "PAIRING_CODE", bytes("31415"), false);
    manager->enteringCredential(kReader, false);
  };
  Bytes out;
  EXPECT_TRUE(requestOver(manager.get()).promptPairingCode(out, &card));
  EXPECT_EQ(text(out), "31415");

  // Without this the second prompt would find the first answer in the cache and never reach the
  // companion.
  ASSERT_TRUE(manager->removeCredential(kReader, "PAIRING_CODE"));
  answers = false;
  m_lastRequest = 0;
  setSetting(u"CredentialSMEntryTimeout", 4);
  out.clear();
  EXPECT_FALSE(requestOver(manager.get()).promptPairingCode(out, &card));
  // 4 / 2 is 2 seconds, and 2000 / 250 is 8 polls. The list was not cleared after the first
  // prompt, so the count also shows that an answer given with the message needed no sleep.
  EXPECT_EQ(m_sleeps.size(), 8u) << "2 whole seconds of polls";
  EXPECT_FALSE(manager->enteringCredential(kReader)) << "cleared for the next prompt";
  EXPECT_EQ(companion.received().size(), 2u);
}

TEST_F(CredentialRequestTest, WindowPresentAndCredentialCachedSendsNothing) {
  CompanionWindow companion;
  // Stored without the reader name, so the prompt finds it later than the entries of the
  // cached-secret test: it counts as a request and sets the request time, though nothing is sent.
  cache.reader(kReader).credentials["PAIRING_CODE"] = bytes("8642");
  Bytes out;
  EXPECT_TRUE(pairingCode(out));
  EXPECT_EQ(text(out), "8642");
  EXPECT_TRUE(companion.received().empty()) << "no message sent";
  EXPECT_TRUE(cache.enteringChanges.empty());
  EXPECT_EQ(m_lastRequest, m_now);
  EXPECT_TRUE(mutexFree());
}

TEST_F(CredentialRequestTest, CardLeavingDuringTheWaitEndsThePrompt) {
  CompanionWindow companion;
  // The fourth status query is the first to report the card gone; by then the prompt has slept
  // twice, 500 ms in all.
  card.statuses = {0, 0, 0, static_cast<DWORD>(SCARD_W_REMOVED_CARD)};
  Bytes out;
  EXPECT_FALSE(pairingCode(out));
  EXPECT_EQ(m_sleeps.size(), 2u);
  // Unlike a timeout, a removed card does not start the interval, so the user can put the card
  // back and be asked at once.
  EXPECT_EQ(m_lastRequest, 0) << "the request time stays";
  EXPECT_FALSE(cache.enteringCredential(kReader));
  EXPECT_TRUE(mutexFree());
  const auto lines = logLines();
  EXPECT_TRUE(has(lines, "Card not present anymore"));
  EXPECT_TRUE(has(lines, "Unlock Kelvane_SM_UI_Prompt_Mutex"));
}

// Without the window the companion is asked through its pipe and answers in the credential store,
// where the prompt takes the answer and removes it.
TEST_F(CredentialRequestTest, PipePathTakesTheCompanionsStoreEntry) {
  const std::string longReader = "Reader " + std::string(293, 'y');
  struct Row {
    const char* name;
    std::string reader;
    int passwordType;
    // The store entry the companion writes: the pairing code's carries the reader name at the end,
    // a PACE password's has it in the middle. For the long reader the name is cut to 255 bytes,
    // the part the request carries.
    std::string target;
    std::size_t replySize;
  };
  for (const Row& row : {Row{"pairing code", kReader, 0, "PAIRING_CODE_" + kReader, 8},
                         Row{"CAN", kReader, 2, "PIPE_" + kReader + "_CAN", 8},
                         Row{"a reply longer than 1024 bytes", kReader, 0, "PAIRING_CODE_" + kReader, 4000},
                         Row{"300-byte reader", longReader, 5, "PIPE_" + longReader.substr(0, 255) + "_MRZ_INFO", 1}}) {
    SCOPED_TRACE(row.name);
    m_lastRequest = 0;
    platform::testing::PipeServer server("kelvaneui", [&](const Bytes&) {
      // Stored before the reply is returned, so the entry is there when the prompt has read the
      // reply. The reply's own bytes are filler of varying length and must not be taken for the
      // secret.
      storeGeneric(row.target, "13579");
      return std::optional<Bytes>(Bytes(row.replySize, 0x42));
    });
    Bytes out;
    const bool found = row.passwordType == 0 ? pairingCode(out, row.reader)
                                             : request(row.reader).promptPaceCredential(row.passwordType, out, &card);
    EXPECT_TRUE(found);
    EXPECT_EQ(text(out), "13579");
    EXPECT_FALSE(hasGeneric(row.target)) << "the answer is taken away";
    EXPECT_EQ(m_lastRequest, m_now);
    EXPECT_TRUE(mutexFree());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].size(), 770u);
    EXPECT_EQ(requests[0][256], md::kTransportNamedPipe);
    const auto lines = logLines();
    EXPECT_TRUE(has(lines, "Use KelvaneUI to retreive Credential Fallback: Pipe-based UI"));
    EXPECT_TRUE(has(lines, "Credential SM entered with KelvaneUI"));
    expectNotLogged(lines, "13579");
  }
}

// A pipe answer that leaves no store entry leads to the own dialog; a PACE answer left from an
// earlier request is removed before the companion is asked.
TEST_F(CredentialRequestTest, PipeWithoutAStoreEntryLeadsToTheDialog) {
  platform::testing::ScriptedUi ui;
  platform::testing::PipeServer server("kelvaneui", [](const Bytes&) { return std::optional<Bytes>(Bytes{1}); });
  struct Row {
    const char* name;
    int passwordType;
    std::string cacheId;
    std::string stale;  // a store entry there before the request
  };
  for (const Row& row : {Row{"pairing code", 0, "PAIRING_CODE_" + kReader, ""},
                         Row{"stale CAN answer", 2, "CAN", "PIPE_" + kReader + "_CAN"}}) {
    SCOPED_TRACE(row.name);
    m_lastRequest = 0;
    // If the prompt left this entry in place, it would return 99999 as the companion's answer and
    // the dialog would not run.
    if (!row.stale.empty()) storeGeneric(row.stale, "99999");
    ui.modalScripts.push_back({type(u"2468"), press(IDOK)});
    Bytes out;
    const bool found = row.passwordType == 0 ? pairingCode(out) : request().promptPaceCredential(row.passwordType, out, &card);
    EXPECT_TRUE(found);
    EXPECT_EQ(text(out), "2468");
    EXPECT_EQ(text(cache.credential(kReader, row.cacheId)), "2468");
    // at() throws when nothing was stored under the identifier, so a missing store fails the test
    // instead of passing as not persistent.
    EXPECT_FALSE(cache.persistence.at(row.cacheId)) << "the dialog's answer is not persistent";
    if (!row.stale.empty()) {
      EXPECT_FALSE(hasGeneric(row.stale));
    }
    const auto lines = logLines();
    EXPECT_TRUE(has(lines, "Credential SM entered with DialogUI"));
    expectNotLogged(lines, "2468");
  }
  EXPECT_EQ(ui.modalRuns().size(), 2u);
}

// The own dialog only where a user sees it; its texts come from the text tables.
TEST_F(CredentialRequestTest, DialogOnlyWhereAUserSeesIt) {
  struct Row {
    const char* name;
    // Changes one fact of an otherwise default process, so a row that shows no dialog owes that to
    // this fact alone.
    std::function<void(platform::ProcessFacts&)> facts;
    bool scripted;
    bool shown;
  };
  for (const Row& row : {Row{"interactive session", [](platform::ProcessFacts&) {}, true, true},
                         Row{"session 0", [](platform::ProcessFacts& f) { f.processSessionId = 0; }, true, false},
                         Row{"secure desktop", [](platform::ProcessFacts& f) { f.inputDesktopSwitchable = false; }, true,
                             false},
                         Row{"non-interactive station", [](platform::ProcessFacts& f) { f.windowStationVisible = false; },
                             true, false},
                         Row{"nobody sees windows", [](platform::ProcessFacts&) {}, false, false}}) {
    SCOPED_TRACE(row.name);
    platform::ProcessFacts facts;
    row.facts(facts);
    platform::setProcessFacts(facts);
    // Without a scripted interface, as in the last row, there is nobody to see a window; the
    // optional lets that row run through the same code.
    std::optional<platform::testing::ScriptedUi> ui;
    if (row.scripted) {
      ui.emplace();
      ui->modalScripts.push_back(
          {type(u"1357"), press(IDOK)});
    }
    for (const int passwordType : {0, 2}) {
      SCOPED_TRACE(passwordType);
      m_lastRequest = 0;
      // Drops the secret the dialog stored, which would otherwise answer the next row from the
      // cache without a dialog.
      cache.readers.clear();
      if (ui && passwordType == 2) {
        ui->modalScripts.push_back({type(u"1357"), press(IDOK)});
      }
      Bytes out;
      const bool found = passwordType == 0 ? pairingCode(out) : request().promptPaceCredential(passwordType, out, &card);
      EXPECT_EQ(found, row.shown);
      EXPECT_EQ(text(out), row.shown ? "1357" : "");
      EXPECT_TRUE(mutexFree());
      // Holds for the rows without a dialog too: an attempt that could ask nobody still counts for
      // the interval.
      EXPECT_EQ(m_lastRequest, m_now);
    }
    if (!ui) continue;
    const auto runs = ui->modalRuns();
    ASSERT_EQ(runs.size(), row.shown ? 2u : 0u);
    // Runs are in prompt order, the pairing code first and the CAN second, which is why the index
    // picks the expected label.
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const platform::ModalDialogState& shown = runs[i].steps.at(0);
      EXPECT_NE(shown.caption.find(uiText("windows_security")), std::u16string::npos);
      EXPECT_EQ(shown.control(md::kPinDialogMainTitle)->text, uiText("smart_card"));
      EXPECT_EQ(shown.control(md::kPinDialogText)->text, uiText("enter_shared_secret"));
      EXPECT_EQ(shown.control(md::kPinDialogLabel)->text, uiText(i == 0 ? "smartcard_pairing_request" : "can"));
    }
  }
}

TEST_F(CredentialRequestTest, RefusedOrEmptyDialogStoresNothing) {
  platform::testing::ScriptedUi ui;
  struct Row {
    const char* name;
    std::vector<ModalStep> script;
  };
  // OK on an empty entry does not close the dialog, so the script needs the second step to end it.
  for (const Row& row : {Row{"OK without a code (the dialog stays), then Cancel", {press(IDOK), press(IDCANCEL)}},
                         Row{"Close", {type(u"42"), {{}, {ModalInput::Close, 0, {}}}}},
                         Row{"Cancel", {type(u"42"), press(IDCANCEL)}}}) {
    SCOPED_TRACE(row.name);
    m_lastRequest = 0;
    ui.modalScripts.push_back(row.script);
    Bytes out;
    EXPECT_FALSE(pairingCode(out));
    EXPECT_TRUE(out.empty());
    // The recorded calls are not cleared between rows, so this covers the earlier rows as well.
    EXPECT_TRUE(cache.callsOf("addCredential").empty()) << "nothing stored";
    EXPECT_TRUE(mutexFree());
    const auto lines = logLines();
    EXPECT_FALSE(has(lines, "Credential SM entered with DialogUI"));
    EXPECT_TRUE(has(lines, "Unlock Kelvane_SM_UI_Prompt_Mutex"));
  }
}

// "EnableCredentialCache" off: the companion is not asked, the dialog is.
TEST_F(CredentialRequestTest, CompanionOnlyWithTheCredentialCache) {
  setSetting(u"EnableCredentialCache", 0);
  // A working window is there to be found, so the empty list at the end shows that the setting
  // kept the prompt from using it.
  CompanionWindow companion;
  platform::testing::ScriptedUi ui;
  ui.modalScripts.push_back({type(u"5555"), press(IDOK)});
  Bytes out;
  EXPECT_TRUE(pairingCode(out));
  EXPECT_EQ(text(out), "5555");
  EXPECT_TRUE(companion.received().empty());
}

// Another process of the session holds the prompt: nothing is sent, the wait gives up.
TEST_F(CredentialRequestTest, BusyPromptMutexSendsNothing) {
  setSetting(u"CredentialSMEntryTimeout", 0);
  CompanionWindow companion;
  std::promise<void> taken;
  std::promise<void> done;
  std::thread holder([&] {
    // The same name and session as the fixture's mutex, but an object of its own on another
    // thread, takes the part of the other process.
    scframework::core::IPCMutex other("Kelvane_SM_UI_Prompt_Mutex", 3000000u + static_cast<DWORD>(getpid()));
    other.lock(0);
    // The two promises fix the order: the prompt starts only after the mutex is held, and the
    // holder lets go only after the prompt has returned.
    taken.set_value();
    done.get_future().wait();
    other.unlock();
  });
  taken.get_future().wait();
  Bytes out;
  // An EXPECT on purpose fits here: an ASSERT would return early with the holder still waiting,
  // and destroying a joinable thread ends the process.
  EXPECT_FALSE(pairingCode(out));
  done.set_value();
  holder.join();
  EXPECT_TRUE(companion.received().empty());
  // The request time is set although the mutex was never obtained, so an immediate repeat falls
  // under the interval.
  EXPECT_EQ(m_lastRequest, m_now);
  EXPECT_FALSE(has(logLines(), "Unlock Kelvane_SM_UI_Prompt_Mutex")) << "what was not taken is not released";
}

TEST_F(CredentialRequestTest, ExceptionAfterTheIntervalTestReleasesTheMutex) {
  CompanionWindow companion;
  // The fault strikes inside the prompt while the cache is being asked; the prompt has to turn it
  // into a false result and a log line, and still release the mutex and note the request time.
  cache.onIsCredentialSet = [] { throw std::runtime_error("cache fault"); };
  Bytes out;
  EXPECT_FALSE(pairingCode(out));
  EXPECT_TRUE(mutexFree());
  EXPECT_EQ(m_lastRequest, m_now);
  EXPECT_TRUE(has(logLines(), "Exception during credential prompt: cache fault"));
}

}  // namespace
