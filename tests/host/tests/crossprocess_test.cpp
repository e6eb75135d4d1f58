// The caches across processes and accounts, one row per behaviour: each row is a script of steps
// that forked processes run in the order given (a process is told its next step and answers
// whether it held), so two processes can interleave as two hosts of one machine do.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "minidriver/cache/cachemanager.h"
#include "minidriver/cache/testing/recordingcachemanager.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/accountkey.h"
#include "platform/credentials.h"
#include "platform/filemapping.h"
#include "platform/memprotect.h"
#include "platform/namedobjects.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "scframework/cache/sharedmemorycache.h"
#include "scframework/cache/sharedmemorycachesso.h"
#include "scframework/cache/cachemutexwait.h"
#include "scframework/cache/tests/cachetesting.h"
#include "scframework/opacity/tests/opacityrig.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"
#include "tests/host/demo/linkedminidriver.h"
#include "tests/host/mdhost/libraryhost.h"

namespace kelvane::testing {
namespace {

namespace cache = scframework::cache;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr char kReader[] = "Cross Reader 0";

// Accounts the test switches processes to, when it runs as root.
constexpr uid_t kAccount = 64101;
constexpr uid_t kOtherAccount = 64102;

constexpr char16_t kCardReader[] = u"Virtual PCD 00 00";
constexpr char kCardReaderName[] = "Virtual PCD 00 00";
constexpr std::uint8_t kPinReference = 0x80;
// Single sign-on start modes: a logon host keeps what it is given, another host only reads.
constexpr int kSsoStoring = 4;
constexpr int kSsoOpenOnly = 1;

// The rows' single sign-on set, of the test process's own names.
cache::SsoCacheOptions ssoSection();

// A card session of the minidriver's groups linked in, on the in-process virtual card, with a
// cache manager of the process's session that keeps single sign-on credentials in its credential
// cache; in single sign-on start mode 0 it has no machine-wide single sign-on set (what one
// session keeps no other one reads), in another mode it has the rows' set. Its host holds the card
// transaction around each call, as the smart-card stack does, unless hostTransactions is set false
// before open (or MD_HOST_NO_TRANSACTION=1 is in the environment).
struct CardSession {
  explicit CardSession(vcard::VirtualCard& card) : minidriver(card.atr()) {}
  ~CardSession() {
    if (host) host->deleteContext();
    host.reset();
    g_cacheManagerEx.reset();
  }
  // A manager of the current session, then a host connected with a context acquired.
  bool open(int ssoStartMode = 0) {
    if (host) host->deleteContext();
    host.reset();
    g_cacheManagerEx.reset();
    minidriver::CacheManagerOptions options;
    options.data.globalSize = 65536;
    options.data.readerSize = 1 << 20;
    options.data.waitMs = 5000;
    options.sso = ssoSection();
    manager = std::make_unique<minidriver::CacheManager>(nullptr, ssoStartMode, false, true, options);
    manager->addReader(kCardReaderName);
    g_cacheManagerEx.reset(new minidriver::testing::RecordingCacheManagerEx(manager.get(), false));
    host = std::make_unique<LibraryHost>(&CardAcquireContext);
    host->setCardTransactions(hostTransactions);
    return host->connect(kCardReader) == SCARD_S_SUCCESS && host->acquireContext() == 0;
  }
  bool logIn() {
    CARD_DATA& d = host->cardData();
    std::string pin = "123456";
    DWORD attempts = 0;
    return d.pfnCardAuthenticateEx(&d, ROLE_USER, 0, reinterpret_cast<PBYTE>(pin.data()),
                                   static_cast<DWORD>(pin.size()), nullptr, nullptr, &attempts) == 0;
  }
  // The single sign-on state property of the user's PIN: logged in, or not.
  std::optional<bool> loggedIn() {
    CARD_DATA& d = host->cardData();
    DWORD pins = 0, size = 0;
    if (d.pfnCardGetProperty(&d, CP_KELVANE_PIN_AUTHENTICATED_STATE_SSO, reinterpret_cast<PBYTE>(&pins), sizeof pins,
                             &size, ROLE_USER) != 0)
      return std::nullopt;
    return pins == CREATE_PIN_SET(ROLE_USER);
  }

  LinkedMinidriver minidriver;
  std::unique_ptr<minidriver::CacheManager> manager;
  std::unique_ptr<LibraryHost> host;
  bool hostTransactions = hostTransactionsByDefault();
};

// Two OPACITY stacks on one virtual card, bound to the reader's cache of the session as the stack
// manager binds them.
struct SmHosts {
  SmHosts() {
    // The cache switched on by the default settings.
    if (!g_settings) {
      g_settings.reset(new minidriver::MinidriverSettings(
          u"Kelvane OPACITY test", minidriver::ConfigurationLoader::getInstance().load({})));
      ownsSettings = true;
    }
    minidriver::CacheManagerOptions options;
    options.data.globalSize = 65536;
    options.data.readerSize = 1 << 20;
    options.data.waitMs = 5000;
    const auto session = static_cast<int>(platform::processFacts().processSessionId.value_or(0));
    manager = std::make_unique<minidriver::CacheManager>(nullptr, session, 0, false, true, options);
    manager->addReader(kCardReaderName);
    opacitytest::bindCache(first, *manager, kCardReaderName);
    opacitytest::bindCache(second, *manager, kCardReaderName);
  }
  ~SmHosts() {
    manager.reset();
    if (ownsSettings) g_settings.reset();
  }
  // GET DATA of the CHUID through the stack: true when the card's own object came back.
  bool chuid(scframework::opacity::OpacityStack& stack) {
    std::unique_ptr<scframework::iso7816::ResponseApdu> response;
    if (stack.transmit(opacitytest::getChuid(), response, false) != 0 || !response || response->getSw() != 0x9000)
      return false;
    return response->getData().toVector() == card.object({0x5F, 0xC1, 0x02}).value();
  }

  vcard::VirtualCard card{vcard::preset("piv-opacity-27-contact")};
  vcard::InProcessConnection connection{card};
  scframework::iso7816::SCardReader reader{connection.context, connection.handle, nullptr, 1, false};
  opacitytest::Recorder recorder{&reader};
  scframework::opacity::OpacityStack first{&recorder};
  scframework::opacity::OpacityStack second{&recorder};
  std::unique_ptr<minidriver::CacheManager> manager;
  bool ownsSettings = false;
};

// What one process keeps between its steps.
struct Process {
  // The card and its session (made in the test process, which forked processes inherit).
  std::unique_ptr<vcard::VirtualCard> card;
  std::unique_ptr<vcard::InProcessCards> readers;
  std::unique_ptr<platform::pcsc::ScopedScardBackend> backend;
  std::unique_ptr<CardSession> session;
  std::unique_ptr<cache::SharedMemoryCache> cache;
  std::unique_ptr<cache::SharedMemoryCacheSso> sso;
  std::map<std::string, HANDLE> handles;
  std::unique_ptr<SmHosts> sm;
  bool endNow = false;  // ends at once after this step, holding what it holds
};

// The test process itself runs the step: what it holds then is what the processes forked after
// it inherit (as the card's security status, which the card keeps for every process).
constexpr int kTestProcess = -1;
Process* g_testProcessState = nullptr;

struct Step {
  int process;       // which of the row's processes runs it (kTestProcess: the test process)
  const char* what;  // named in a failure
  std::function<bool(Process&)> run;
};

// A forked process that runs the steps it is told, by index, until its parent closes the pipe.
class Peer {
 public:
  explicit Peer(const std::vector<Step>& steps) {
    if (pipe(m_toChild) != 0 || pipe(m_toParent) != 0) return;
    m_pid = fork();
    if (m_pid != 0) {
      close(m_toChild[0]);
      close(m_toParent[1]);
      parentEnds().push_back(m_toChild[1]);
      parentEnds().push_back(m_toParent[0]);
      return;
    }
    // The other processes' pipes are the test process's alone: each one ends when it is closed.
    for (int fd : parentEnds()) close(fd);
    close(m_toChild[1]);
    close(m_toParent[0]);
    int code = 0;
    {
      Process self;
      uint32_t index = 0;
      while (read(m_toChild[0], &index, sizeof index) == static_cast<ssize_t>(sizeof index)) {
        const char held = index < steps.size() && steps[index].run(self) ? 'y' : 'n';
        if (write(m_toParent[1], &held, 1) != 1) code = 1;
        if (self.endNow) _exit(0);
      }
    }
    _exit(code);
  }
  ~Peer() {
    if (m_pid <= 0) return;
    std::vector<int>& ends = parentEnds();
    ends.erase(std::remove_if(ends.begin(), ends.end(), [this](int fd) { return fd == m_toChild[1] || fd == m_toParent[0]; }),
               ends.end());
    close(m_toChild[1]);
    close(m_toParent[0]);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Runs step `index` in the process; false when it failed or the process is gone.
  bool run(uint32_t index) {
    char held = 0;
    return m_pid > 0 && write(m_toChild[1], &index, sizeof index) == static_cast<ssize_t>(sizeof index) &&
           read(m_toParent[0], &held, 1) == 1 && held == 'y';
  }

 private:
  static std::vector<int>& parentEnds() {
    static std::vector<int> ends;
    return ends;
  }

  int m_toChild[2] = {-1, -1};
  int m_toParent[2] = {-1, -1};
  pid_t m_pid = -1;
};

struct Row {
  const char* name;
  int processes;
  std::function<std::vector<Step>()> steps;
  bool otherAccounts = false;  // runs processes as other accounts: needs root
  bool keyring = false;        // a process keeps its key in the kernel keyring alone
};

// The test process (fixed before any fork): its own global names.
pid_t g_testProcess = 0;
std::string globalPrefix() { return "md-crossprocess-" + std::to_string(g_testProcess); }
std::u16string globalName(const std::string& what) {
  return platform::utf8ToUtf16("Global\\" + globalPrefix() + "-" + what);
}

// Folders the test makes for its accounts (under its own names, removed at the end).
fs::path accountHome(uid_t uid) { return fs::temp_directory_path() / (globalPrefix() + "-accounts") / std::to_string(uid); }
fs::path exchangeFolder() { return fs::temp_directory_path() / (globalPrefix() + "-accounts") / "exchange"; }
fs::path runtimeFolder(uid_t uid, bool openToOthers) {
  return fs::path("/dev/shm") / (globalPrefix() + "-run-" + std::to_string(uid) + (openToOthers ? "-open" : ""));
}

// Whether a process of the account is given a kernel user keyring.
bool hasKeyring(uid_t uid) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
    _exit(::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 1) >= 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool canRunAs(uid_t uid) {
  const pid_t child = fork();
  if (child == 0) _exit(setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The test process's own session for the caches (fixed before any fork) and credential folders;
// values are protected by a protection that forked children share.
// Each row has a session of its own, so that what one row's processes leave never meets the next.
class CrossProcess : public cache::cachetest::CacheFixture, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    CacheFixture::SetUp();
    g_testProcess = getpid();
    if (GetParam().otherAccounts && geteuid() != 0) GTEST_SKIP() << "runs processes as other accounts: needs root";
    if (GetParam().otherAccounts && !canRunAs(kOtherAccount))
      GTEST_SKIP() << "this root may not run a process as uid " << kOtherAccount << " (a user namespace?)";
    if (GetParam().keyring && (!hasKeyring(kAccount) || !hasKeyring(kOtherAccount)))
      GTEST_SKIP() << "the kernel gives the accounts' processes no keyring (keyctl refused)";
    static int s_row = 0;
    m_session = 3000000 + static_cast<int32_t>(getpid() % 100000) * 32 + (s_row++ % 32);
    platform::ProcessFacts facts = platform::processFacts();
    facts.processSessionId = static_cast<DWORD>(m_session);
    platform::setProcessFacts(facts);
  }
  void TearDown() override {
    // Objects that processes of other accounts left: only root may remove them.
    const std::string mark = "%5C" + std::to_string(m_session) + "%5C";
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/dev/shm", ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.find(mark) != std::string::npos || name.find(globalPrefix()) != std::string::npos)
        fs::remove_all(entry.path(), ignored);
    }
    fs::remove_all(accountHome(0).parent_path(), ignored);
    CacheFixture::TearDown();
  }
};

cache::SharedMemoryCacheOptions smallSections() {
  cache::SharedMemoryCacheOptions o;
  o.globalSize = 4096;
  o.readerSize = 16384;
  o.waitMs = 5000;
  return o;
}

// Step factories.
// The account's runtime folder: its own on tmpfs, none, or one that others may enter.
enum class Runtime { Private, None, OpenToOthers };

// Makes the folder (as root) for the account, with that mode.
bool folderOf(const fs::path& path, uid_t uid, mode_t mode) {
  std::error_code ignored;
  fs::create_directories(path, ignored);
  return ::chown(path.c_str(), uid, uid) == 0 && ::chmod(path.c_str(), mode) == 0;
}

// Runs the process as the account from now on (root only), with credential folders of its own and
// the runtime folder asked for.
Step asAccount(int process, uid_t uid, Runtime runtime = Runtime::Private) {
  return {process, "run as another account", [uid, runtime](Process&) {
            const fs::path home = accountHome(uid);
            const fs::path run = runtimeFolder(uid, runtime == Runtime::OpenToOthers);
            if (!folderOf(home.parent_path(), 0, 0711) || !folderOf(home, uid, 0700) ||
                !folderOf(exchangeFolder(), 0, 01777) ||
                (runtime != Runtime::None && !folderOf(run, uid, runtime == Runtime::Private ? 0700 : 0755)))
              return false;
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return false;
            if (runtime == Runtime::None) unsetenv("XDG_RUNTIME_DIR");
            else setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
            platform::setCredentialStoreRoots((home / "machine").string(), (home / "sessions").string());
            return true;
          }};
}
// The built-in protection instead of the tests' (the account's own key across processes).
Step realProtection(int process, bool keyring = true) {
  return {process, "protect with the account's key", [keyring](Process&) {
            platform::setMemoryProtection(nullptr);
            platform::setAccountKeyringAllowed(keyring);
            return true;
          }};
}
Step endHolding(int process) {
  return {process, "end without giving anything back", [](Process& p) { return p.endNow = true; }};
}
Step openCache(int process, std::vector<std::string> readers) {
  return {process, "open the cache", [readers](Process& p) {
            const auto session = static_cast<int32_t>(platform::processFacts().processSessionId.value_or(0));
            p.cache = std::make_unique<cache::SharedMemoryCache>(readers, session, smallSections());
            return p.cache->isValid();
          }};
}
Step forget(int process) {
  return {process, "card removed: forget the reader",
          [](Process& p) { return p.cache->forgetReader(kReader) == cache::kCacheSuccess; }};
}
Step add(int process) {
  return {process, "card inserted: add the reader",
          [](Process& p) { return p.cache->addReader(kReader) == cache::kCacheSuccess; }};
}
Step writeData(int process, std::string key, Bytes value) {
  return {process, "write a data object", [key, value](Process& p) {
            return p.cache->addData(kReader, key, value) == cache::kCacheSuccess;
          }};
}
Step readBack(int process, std::string key, Bytes expected) {
  return {process, "read the other's data object", [key, expected](Process& p) {
            Bytes out;
            return p.cache->getData(kReader, key, out) == cache::kCacheSuccess && out == expected;
          }};
}

// Two processes hold the reader, the card goes and comes back, and each sees the other's writes.
std::vector<Step> reinsertion(const std::vector<Step>& removalAndInsertion) {
  std::vector<Step> steps = {openCache(0, {kReader}), openCache(1, {kReader})};
  steps.insert(steps.end(), removalAndInsertion.begin(), removalAndInsertion.end());
  for (const Step& s : {writeData(0, "A", {1, 2, 3}), writeData(1, "B", {4, 5, 6}), readBack(0, "B", {4, 5, 6}),
                        readBack(1, "A", {1, 2, 3})})
    steps.push_back(s);
  return steps;
}

bool setSingleSignOn(DWORD on) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, minidriver::kPolicyKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  const bool set = RegSetValueExW(key, u"EnableSSO", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on) ==
                   ERROR_SUCCESS;
  RegCloseKey(key);
  return set;
}

// Writes and reads the bytes of a file in the folder every account may use.
bool exchange(const char* name, Bytes& bytes, bool put) {
  const fs::path path = exchangeFolder() / name;
  if (put) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out) && ::chmod(path.c_str(), 0644) == 0;
  }
  std::ifstream in(path, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), {});
  return !bytes.empty();
}

const Bytes kSecret = {0x5E, 0xC2, 0xE7, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D};
const Bytes kEncKey = Bytes(16, 0x4B);
const Bytes kMacKey = Bytes(16, 0x4D);

// The reader's session record of those keys.
cache::SmSessionValues keysSession() {
  cache::SmSessionValues session;
  session.encKeyKind = 1;
  session.encKey = kEncKey;
  session.macKeyKind = 2;
  session.macKey = kMacKey;
  return session;
}

cache::SsoCacheOptions ssoSection() {
  cache::SsoCacheOptions o;
  o.sectionName = globalPrefix() + "-sso";
  o.mutexName = o.sectionName + "-mutex";
  o.size = 8192;
  o.waitMs = 5000;
  return o;
}

// One account's process writes the data, the secure-messaging keys and a single sign-on
// credential; the account's other process reads them; another account reads nothing.
std::vector<Step> accountSharing(bool keyring) {
  return {
      asAccount(0, kAccount),
      realProtection(0, keyring),
      openCache(0, {kReader}),
      writeData(0, "VIRTUAL_FILE_SYSTEM", kSecret),
      {0, "set the secure-messaging keys",
       [](Process& p) { return p.cache->replaceSMSession(kReader, nullptr, keysSession()) == cache::kCacheSuccess; }},
      {0, "add a single sign-on credential", [](Process& p) {
         p.sso = std::make_unique<cache::SharedMemoryCacheSso>(false, nullptr, ssoSection());
         return p.sso->isValid() && p.sso->addSsoCredential(kReader, "CARD", "SSO_GLOBAL_PIN", kSecret) == 0;
       }},
      {0, "leave a protected value for the other account", [](Process&) {
         Bytes sealed = kSecret;
         return CryptProtectMemory(sealed.data(), 16, CRYPTPROTECTMEMORY_CROSS_PROCESS) && sealed != kSecret &&
                exchange("sealed", sealed, true);
       }},
      asAccount(1, kAccount),
      realProtection(1, keyring),
      openCache(1, {kReader}),
      readBack(1, "VIRTUAL_FILE_SYSTEM", kSecret),
      {1, "read the secure-messaging keys", [](Process& p) {
         cache::SmSessionValues session;
         return p.cache->getSMSession(kReader, session) == cache::kCacheSuccess && session == keysSession();
       }},
      {1, "read the single sign-on credential", [](Process& p) {
         p.sso = std::make_unique<cache::SharedMemoryCacheSso>(true, nullptr, ssoSection());
         Bytes out;
         return p.sso->isValid() && p.sso->getSsoCredential(kReader, "CARD", "SSO_GLOBAL_PIN", out) == 0 &&
                out == kSecret;
       }},
      asAccount(2, kOtherAccount),
      realProtection(2, keyring),
      {2, "another account opens none of the caches", [](Process& p) {
         const auto session = static_cast<int32_t>(*platform::processFacts().processSessionId);
         p.cache = std::make_unique<cache::SharedMemoryCache>(std::vector<std::string>{kReader}, session, smallSections());
         p.sso = std::make_unique<cache::SharedMemoryCacheSso>(true, nullptr, ssoSection());
         Bytes out;
         return !p.cache->isValid() && !p.sso->isValid() &&
                p.cache->getData(kReader, "VIRTUAL_FILE_SYSTEM", out) != cache::kCacheSuccess && out.empty();
       }},
      {2, "nor deciphers what the account protected", [](Process&) {
         Bytes sealed;
         if (!exchange("sealed", sealed, false) || sealed.size() != 16) return false;
         CryptUnprotectMemory(sealed.data(), 16, CRYPTPROTECTMEMORY_CROSS_PROCESS);
         return sealed != kSecret;
       }},
  };
}

// Protects the secret, for the other processes of the account, in the exchange file.
Step sealFor(int process, const char* file) {
  return {process, "protect a value for the account's other processes", [file](Process&) {
            Bytes sealed = kSecret;
            return CryptProtectMemory(sealed.data(), 16, CRYPTPROTECTMEMORY_CROSS_PROCESS) && sealed != kSecret &&
                   exchange(file, sealed, true);
          }};
}
Step unsealFrom(int process, const char* file) {
  return {process, "unprotect the value of the account's other process", [file](Process&) {
            Bytes sealed;
            return exchange(file, sealed, false) && sealed.size() == 16 &&
                   CryptUnprotectMemory(sealed.data(), 16, CRYPTPROTECTMEMORY_CROSS_PROCESS) && sealed == kSecret;
          }};
}

// One account's processes, with and without a keyring, then one with the keyring alone (no
// runtime folder): every one of them takes the same key. The rows take an account each, as the
// keyring is the account's across the rows that run at the same time.
std::vector<Step> oneKeyForTheAccount(uid_t account, bool keyringFirst) {
  const bool keyrings[] = {keyringFirst, !keyringFirst};
  return {
      asAccount(0, account),
      realProtection(0, keyrings[0]),
      sealFor(0, "sealed-first"),
      asAccount(1, account),
      realProtection(1, keyrings[1]),
      unsealFrom(1, "sealed-first"),
      sealFor(1, "sealed-second"),
      unsealFrom(0, "sealed-second"),
      asAccount(2, account, Runtime::None),
      realProtection(2, true),
      unsealFrom(2, "sealed-first"),
  };
}

// All logged-on accounts may open it.
HANDLE createForAllAccounts(const std::u16string& name) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:(A;;GA;;;AU)", SDDL_REVISION_1, &descriptor, nullptr))
    return nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  HANDLE handle = CreateMutexW(&attributes, FALSE, name.c_str());
  LocalFree(descriptor);
  return handle;
}

Step createMutex(int process, std::string handle, std::u16string name, bool allAccounts) {
  return {process, "create the named mutex", [=](Process& p) {
            p.handles[handle] = allAccounts ? createForAllAccounts(name) : CreateMutexW(nullptr, FALSE, name.c_str());
            return p.handles[handle] != nullptr;
          }};
}
Step openMutex(int process, std::string handle, std::u16string name) {
  return {process, "open the named mutex", [=](Process& p) {
            p.handles[handle] = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
            return p.handles[handle] != nullptr;
          }};
}
Step waitFor(int process, std::string handle, DWORD expected) {
  return {process, "wait for the mutex",
          [=](Process& p) { return WaitForSingleObject(p.handles[handle], 5000) == expected; }};
}
Step releaseMutex(int process, std::string handle) {
  return {process, "release the mutex", [=](Process& p) { return ReleaseMutex(p.handles[handle]) != FALSE; }};
}
Step closeHandle(int process, std::string handle) {
  return {process, "close the handle", [=](Process& p) {
            const bool closed = CloseHandle(p.handles[handle]) != FALSE;
            p.handles.erase(handle);
            return closed;
          }};
}

// The cache objects of this process's session, as the cache names them.
cache::SharedMemoryCache::ObjectNames globalCacheObjects() {
  return cache::SharedMemoryCache::globalObjectNames(static_cast<int32_t>(*platform::processFacts().processSessionId));
}
cache::SharedMemoryCache::ObjectNames readerCacheObjects(const std::string& reader) {
  return cache::SharedMemoryCache::readerObjectNames(reader,
                                                     static_cast<int32_t>(*platform::processFacts().processSessionId));
}

// A mapping all logged-on accounts may open.
HANDLE createSectionForAllAccounts(const std::u16string& name) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:(A;;GA;;;AU)", SDDL_REVISION_1, &descriptor, nullptr))
    return nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  HANDLE handle = CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, 65536, name.c_str());
  LocalFree(descriptor);
  return handle;
}

// The section and mutex names of the caches a process of this session uses: the data cache's
// global pair, the pair of each reader the rows use, and the single sign-on pair.
std::vector<std::pair<std::u16string, std::u16string>> cacheObjectNames() {
  const auto wide = [](const cache::SharedMemoryCache::ObjectNames& names) {
    return std::make_pair(platform::utf8ToUtf16(names.section), platform::utf8ToUtf16(names.mutex));
  };
  std::vector<std::pair<std::u16string, std::u16string>> names = {
      wide(globalCacheObjects()),
      wide({scframework::core::globalObjectName(ssoSection().sectionName),
            scframework::core::globalObjectName(ssoSection().mutexName)})};
  for (const std::string& name : {std::string(kReader), std::string(kCardReaderName)})
    names.push_back(wide(readerCacheObjects(name)));
  return names;
}

// What another account puts in its section of a reader's name: a whole record of its own, with a
// card type, card info and last update that the reader never had.
Bytes plantedRecord(const std::string& reader) {
  cache::ReaderEntry entry;
  entry.valid = 1;
  entry.readerName = reader;
  entry.cardType = 7;
  entry.cardProfile = 9;
  entry.cardInfo = {0x77, 0x77, 0x77};
  entry.lastUpdate = {0x99, 0x99};
  return cache::sealedRecord(entry);
}

// The first bytes of a mapping's view, or nothing.
Bytes viewBytes(HANDLE mapping, std::size_t size) {
  auto* view = static_cast<const std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (view == nullptr) return {};
  Bytes bytes(view, view + size);
  UnmapViewOfFile(view);
  return bytes;
}

// Another account takes every cache name first, open to all, puts a record of its own in each
// reader's section and keeps each one busy: the mutexes held, the bookkeeping of every object too.
Step takeCacheNames(int process) {
  return {process, "take the cache names first, plant records and keep them busy", [](Process& p) {
            std::map<std::u16string, Bytes> planted;
            for (const std::string& reader : {std::string(kReader), std::string(kCardReaderName)})
              planted[platform::utf8ToUtf16(readerCacheObjects(reader).section)] = plantedRecord(reader);
            for (const auto& [section, mutex] : cacheObjectNames()) {
              HANDLE mapping = createSectionForAllAccounts(section);
              HANDLE held = createForAllAccounts(mutex);
              if (mapping == nullptr || held == nullptr || WaitForSingleObject(held, 0) != WAIT_OBJECT_0) return false;
              if (planted.count(section) != 0) {
                auto* view = static_cast<std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
                if (view == nullptr) return false;
                std::copy(planted[section].begin(), planted[section].end(), view);
                UnmapViewOfFile(view);
              }
              p.handles[platform::utf16ToUtf8(section)] = mapping;
              p.handles[platform::utf16ToUtf8(mutex)] = held;
              if (!platform::named::holdBookkeeping(section) || !platform::named::holdBookkeeping(mutex)) return false;
            }
            return true;
          }};
}

// The card of the rows that use one, in the test process (forked processes inherit it).
Step insertCard() {
  return {kTestProcess, "a card in the reader", [](Process& p) {
            p.card = std::make_unique<vcard::VirtualCard>(vcard::preset("tavrin-0242"));
            p.readers = std::make_unique<vcard::InProcessCards>();
            p.backend = std::make_unique<platform::pcsc::ScopedScardBackend>(*p.readers);
            p.readers->addCard(*p.card, kCardReader);
            return true;
          }};
}

// Runs the process in another session of the machine (a logon session of its own): it shares
// the machine's single sign-on set only.
bool toAnotherSession(int offset) {
  platform::ProcessFacts facts = platform::processFacts();
  facts.processSessionId = *facts.processSessionId + static_cast<DWORD>(offset);
  facts.logonSessionId = static_cast<uint64_t>(offset);
  platform::setProcessFacts(facts);
  return true;
}

// The VERIFY commands in the card's trace that carry a PIN (not the ones that ask for the tries).
std::size_t pinsSent(const vcard::VirtualCard& card) {
  std::size_t sent = 0;
  for (const std::string& line : card.trace())
    if (line.compare(0, 9, "-> 00 20 ") == 0 && line.size() > std::strlen("-> 00 20 00 80 00")) ++sent;
  return sent;
}

// A reader of the single sign-on set in another session, whose card has not seen the PIN: logged
// in from the set (its VERIFY sent) or not (nothing sent to the card).
Step singleSignOnFromTheSet(int process, bool expected) {
  return {process, expected ? "logged in from the set" : "not logged in, nothing sent to the card",
          [expected, process](Process&) {
            CardSession& session = *g_testProcessState->session;
            vcard::VirtualCard& card = *g_testProcessState->card;
            if (!toAnotherSession(16 + process) || !session.open(kSsoOpenOnly) || !session.manager->isSsoValid())
              return false;
            card.clearTrace();
            return session.loggedIn() == expected && pinsSent(card) == (expected ? 1u : 0u) &&
                   card.verified(kPinReference) == expected;
          }};
}

// The single sign-on record as it lies in the set, rewritten by `change`.
bool rewriteSingleSignOnSet(const std::function<void(cache::SsoEntry&)>& change) {
  const cache::SsoCacheOptions options = ssoSection();
  cache::SharedMemorySection section(true, options.sectionName, options.size, nullptr);
  if (!section.isValid()) return false;
  cache::SsoEntry entry = cache::decodeRecord<cache::SsoEntry>(section.read(section.size(), 0));
  change(entry);
  const Bytes bytes = cache::encodeRecord(entry);
  return section.write(bytes.data(), bytes.size()) == cache::SharedMemorySection::kSuccess;
}

// The user logs in in a logon host (which keeps the PIN in the machine's single sign-on set); a
// host of another session is logged in from the set. Then the set's PIN is one moved from another
// key (a wrong PIN kept for another reader), and a host of another session is not logged in and
// sends nothing to the card; nor is one whose key is not the one the PIN was kept under.
std::vector<Step> cachedPinsThatDoNotCheck() {
  return {
      {kTestProcess, "a card, single sign-on on", [](Process& p) {
         insertCard().run(p);
         p.session = std::make_unique<CardSession>(*p.card);
         return setSingleSignOn(1);
       }},
      {0, "the user logs in in a logon host", [](Process&) {
         CardSession& session = *g_testProcessState->session;
         std::size_t pins = 0;
         return session.open(kSsoStoring) && session.manager->isSsoValid() && session.logIn() &&
                rewriteSingleSignOnSet([&pins](cache::SsoEntry& entry) { pins = entry.ssoCredentials.size(); }) &&
                pins == 1;
       }},
      singleSignOnFromTheSet(1, true),
      {2, "a host whose key is not the one the PIN was kept under", [](Process& p) {
         auto* other = new platform::testing::XorProtection;
         other->pattern = 0x3C;
         platform::setMemoryProtection(other);
         return singleSignOnFromTheSet(2, false).run(p);
       }},
      {0, "the set's PIN is one moved from another key", [](Process&) {
         return rewriteSingleSignOnSet([](cache::SsoEntry& entry) {
           const std::string otherKey = cache::GlobalCacheSso::credentialKey("Other Reader", "CARD", "SSO_GLOBAL_PIN");
           const Bytes wrongPin = {'6', '5', '4', '3', '2', '1'};
           for (auto& [key, value] : entry.ssoCredentials)
             value = cache::ProtectedValue::protect(wrongPin, cache::valueBinding({"sso", otherKey}));
         });
       }},
      singleSignOnFromTheSet(3, false),
      {kTestProcess, "single sign-on off", [](Process&) { return setSingleSignOn(0); }},
  };
}

// What a folder holds, by name (links as links).
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Another account makes root's session store folder first, in a folder every account writes in
// (as /tmp, where the store goes without a runtime folder), with the logon session's folder a
// link to root's local-machine store. Root's writes go nowhere there: its local-machine entry
// stays (not removed through the link), its session entry fails, and the folder keeps what the
// other account put there.
std::vector<Step> storeFolderTakenFirst() {
  const fs::path squatted = exchangeFolder() / "kelvane-credentials-0";
  const fs::path rootStore = accountHome(0) / "machine";
  return {
      asAccount(1, kOtherAccount),
      {1, "make root's session store folder first", [=](Process&) {
         std::error_code error;
         fs::create_directory(squatted, error);
         fs::permissions(squatted, fs::perms::all, fs::perm_options::replace, error);
         fs::create_directory_symlink(rootStore, squatted / "1", error);
         std::ofstream(squatted / "planted") << "theirs";
         return !error && listing(squatted) == std::vector<std::string>{"1", "planted"};
       }},
      {0, "root's session entry fails; its machine entry stays", [=](Process& p) {
         if (!folderOf(accountHome(0), 0, 0700)) return false;
         platform::setCredentialStoreRoots(rootStore.string(), squatted.string());
         const auto session = static_cast<int32_t>(*platform::processFacts().processSessionId);
         p.cache =
             std::make_unique<cache::SharedMemoryCache>(std::vector<std::string>{kReader}, session, smallSections());
         const Bytes pin = {'7', '3', '9', '1'};
         Bytes out;
         return p.cache->addCredential(kReader, "SSO_GLOBAL_PIN", pin, true) == cache::kCacheSuccess &&
                p.cache->addCredential(kReader, "PIN", pin, false) == cache::kCacheStoreFailure &&
                GetLastError() == ERROR_ACCESS_DENIED && p.cache->isCredentialSet(kReader, "SSO_GLOBAL_PIN") &&
                p.cache->getCredential(kReader, "SSO_GLOBAL_PIN", out) == cache::kCacheSuccess && out == pin &&
                listing(rootStore).size() == 1;
       }},
      {1, "the folder keeps what the other account put there", [=](Process&) {
         return listing(squatted) == std::vector<std::string>{"1", "planted"};
       }},
  };
}

const Bytes kPin = {'7', '3', '9', '1', '8', '2', '4', '6'};

// One process of the account keeps the PIN for good in its store, then does `then`; another
// process of the account opens the cache and does `check`.
std::vector<Step> persistedPin(Step then, Step check) {
  return {
      asAccount(0, kAccount),
      realProtection(0),
      openCache(0, {kReader}),
      {0, "keep the PIN for good",
       [](Process& p) { return p.cache->addCredential(kReader, "SSO_GLOBAL_PIN", kPin, true) == 0; }},
      then,
      asAccount(1, kAccount),
      realProtection(1),
      openCache(1, {kReader}),
      check,
  };
}

// The PIN kept for good with its store file's header changed by `change`: the account's other
// process reads it as absent, and the file is gone.
std::vector<Step> changedStoreHeader(const char* what, std::function<void(platform::StoredCredential&)> change) {
  const fs::path file = accountHome(kAccount) / "machine" /
                        platform::credentialFileName(std::string(kReader) + "_SSO_GLOBAL_PIN", CRED_TYPE_GENERIC);
  return persistedPin({0, what,
                       [file, change](Process&) {
                         std::ifstream in(file, std::ios::binary);
                         Bytes bytes(std::istreambuf_iterator<char>(in), {});
                         std::optional<platform::StoredCredential> record =
                             platform::decodeCredentialFile(bytes.data(), bytes.size());
                         if (!record) return false;
                         change(*record);
                         bytes = platform::encodeCredentialFile(*record);
                         std::ofstream(file, std::ios::binary | std::ios::trunc)
                             .write(reinterpret_cast<const char*>(bytes.data()),
                                    static_cast<std::streamsize>(bytes.size()));
                         return true;
                       }},
                      {1, "the account's other process reads it as absent", [file](Process& p) {
                         Bytes out;
                         return !p.cache->isCredentialSet(kReader, "SSO_GLOBAL_PIN") &&
                                p.cache->getCredential(kReader, "SSO_GLOBAL_PIN", out) == cache::kCacheItemAbsent &&
                                out.empty() && !fs::exists(file);
                       }});
}

// The cache objects of this session and the rows' single sign-on set that exist, by the owner of
// each: every named object is a segment "md.obj." and its escaped name in /dev/shm.
std::map<std::string, uid_t> cacheSegments() {
  const std::string session = "Session%5C" + std::to_string(*platform::processFacts().processSessionId) + "%5C";
  std::map<std::string, uid_t> owners;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/dev/shm", ignored)) {
    const std::string name = entry.path().filename().string();
    const bool ofTheCache = name.find(session + "Kelvane_GlobalData") != std::string::npos ||
                            name.find(session + "Kelvane_Reader") != std::string::npos ||
                            name.find(globalPrefix() + "-sso") != std::string::npos;
    struct stat st {};
    if (name.rfind("md.obj.", 0) == 0 && ofTheCache && ::stat(entry.path().c_str(), &st) == 0) owners[name] = st.st_uid;
  }
  return owners;
}

// The cache objects the other account made are the ones the caches looked for: they made none of
// their own beside them.
bool onlyTheOtherAccountsCacheObjects() {
  const std::map<std::string, uid_t> owners = cacheSegments();
  bool others = owners.size() == 2 * cacheObjectNames().size();
  for (const auto& [name, owner] : owners)
    if (owner != kOtherAccount) {
      ADD_FAILURE() << name << " is of uid " << owner;
      others = false;
    }
  return others;
}

// Another account takes the cache names first: each one is refused by its owner at once, with
// nothing inside it waited for; the caches then work on their process copies, and acquisitions
// work, uncached: a data object is not stored, and nothing of the other account's records is
// taken (its sections keep what it put there). Process 0 is root unless it is made an account
// first.
std::vector<Step> cacheNamesTakenFirst(bool asRoot) {
  std::vector<Step> steps = {
      insertCard(),
      asAccount(1, kOtherAccount),
      takeCacheNames(1),
      {0, "each name is refused by its owner, not waited for",
       [](Process&) {
         // Each open or creation fails by the owner (a wait on the held bookkeeping would give
         // ERROR_TIMEOUT instead).
         auto refused = [](HANDLE handle) { return handle == nullptr && GetLastError() == ERROR_ACCESS_DENIED; };
         for (const auto& [section, mutex] : cacheObjectNames())
           if (!refused(platform::openOwnAccountFileMapping(FILE_MAP_ALL_ACCESS, section.c_str())) ||
               !refused(platform::createOwnAccountFileMapping(nullptr, PAGE_READWRITE, 0, 4096, section.c_str())) ||
               !refused(platform::openOwnAccountMutex(mutex.c_str())) ||
               !refused(platform::createOwnAccountMutex(nullptr, mutex.c_str())))
             return false;
         return true;
       }},
      {0, "the caches are not valid and keep their process copies",
       [](Process& p) {
         const auto session = static_cast<int32_t>(*platform::processFacts().processSessionId);
         p.cache =
             std::make_unique<cache::SharedMemoryCache>(std::vector<std::string>{kReader}, session, smallSections());
         p.sso = std::make_unique<cache::SharedMemoryCacheSso>(false, nullptr, ssoSection());
         Bytes out;
         return !p.cache->isValid() && !p.sso->isValid() &&
                p.sso->addSsoCredential(kReader, "CARD", "SSO_GLOBAL_PIN", kSecret) == 0 &&
                p.sso->getSsoCredential(kReader, "CARD", "SSO_GLOBAL_PIN", out) == 0 && out == kSecret &&
                onlyTheOtherAccountsCacheObjects();
       }},
      {0, "a data object is not stored, nor read back",
       [](Process& p) {
         Bytes out;
         return p.cache->addData(kReader, "A", {1, 2, 3}) == cache::kCacheStoreFailure &&
                p.cache->getData(kReader, "A", out) == cache::kCacheItemAbsent && out.empty();
       }},
      {0, "nothing of the other account's record is taken",
       [](Process& p) {
         int32_t type = -1, profile = -1;
         Bytes info = {1}, update = {1};
         return p.cache->getCardInfo(kReader, type, profile, info) == cache::kCacheSuccess && type == 0 &&
                profile == 0 && info.empty() && p.cache->getLastUpdate(kReader, update) == cache::kCacheSuccess &&
                update.empty();
       }},
      {0, "two acquisitions work, the second not served from a cache",
       [](Process&) {
         vcard::VirtualCard& card = *g_testProcessState->card;
         CardSession session(card);
         const std::uint64_t before = card.apduCount();
         if (!session.open()) return false;
         const std::uint64_t cold = card.apduCount() - before;
         if (!session.open()) return false;
         const std::uint64_t again = card.apduCount() - before - cold;
         return !session.manager->isValid() && cold > 2 && again > 2 &&
                session.manager->getCardType(kCardReaderName) != 7 && onlyTheOtherAccountsCacheObjects();
       }},
      {1, "its sections keep what it put there",
       [](Process& p) {
         for (const std::string& reader : {std::string(kReader), std::string(kCardReaderName)}) {
           const Bytes planted = plantedRecord(reader);
           if (viewBytes(p.handles.at(readerCacheObjects(reader).section), planted.size()) != planted) return false;
         }
         return true;
       }},
  };
  if (!asRoot) steps.insert(steps.begin() + 3, asAccount(0, kAccount));
  return steps;
}

// Another process of the account holds the reader's mutex for one protected command, whose call
// spends its cache budget waiting for it; then it lets go. The command goes under no value the
// store did not take, and afterwards the stacks go on in turn: the card sees no counter or
// chaining value twice, and each answer is the card's own to that command.
std::vector<Step> readerMutexHeldForOneCommand(bool twoStacks) {
  const auto stackOf = [twoStacks](Process& p, bool other) -> scframework::opacity::OpacityStack& {
    return twoStacks && other ? p.sm->second : p.sm->first;
  };
  return {
      {kTestProcess, "OPACITY stacks on the card, each through a session", [stackOf](Process& p) {
         p.sm = std::make_unique<SmHosts>();
         return p.sm->manager->isValid() && p.sm->chuid(stackOf(p, false)) && p.sm->chuid(stackOf(p, true)) &&
                stackOf(p, true).encapsulation().isShared();
       }},
      {0, "hold the reader's mutex", [](Process& p) {
         const std::u16string name = platform::utf8ToUtf16(readerCacheObjects(kCardReaderName).mutex);
         p.handles["reader"] = CreateMutexW(nullptr, FALSE, name.c_str());
         return p.handles["reader"] != nullptr && WaitForSingleObject(p.handles["reader"], 0) == WAIT_OBJECT_0;
       }},
      {kTestProcess, "a command whose call spends its cache budget on the held mutex", [stackOf](Process& p) {
         cache::CacheWaitBudget budget(100);
         return p.sm->chuid(stackOf(p, false));
       }},
      releaseMutex(0, "reader"),
      {kTestProcess, "the stacks in turn: no value used twice, every answer the card's own", [stackOf](Process& p) {
         bool own = true;
         for (int i = 0; i < 4; ++i) own = p.sm->chuid(stackOf(p, i % 2 == 1)) && own;
         return own && p.sm->card.secureMessagingReuses().empty();
       }},
  };
}

// A process of the account keeps a copy of the shared session at an earlier counter; the stack
// goes on, and then a writer is killed in its write, leaving a record that does not decode and
// the reader's mutex abandoned. The process with the older copy writes a data object: the session
// is gone from the store rather than back at the earlier counter, and a stack taking it over
// sends under no counter the card has seen.
std::vector<Step> tornRecordThenAnOlderCopysWrite() {
  const auto state = [](Bytes& counter) {
    cache::SmSessionValues session;
    const bool read = g_testProcessState->sm->manager->getSMSession(kCardReaderName, session);
    counter = session.sendSequenceCounter;
    return read && session.active != 0;
  };
  return {
      {kTestProcess, "an OPACITY session, shared through the reader's cache", [](Process& p) {
         p.sm = std::make_unique<SmHosts>();
         return p.sm->manager->isValid() && p.sm->chuid(p.sm->first) && p.sm->chuid(p.sm->first);
       }},
      {0, "another process reads the session: its copy at the counter then", [state](Process&) {
         Bytes counter;
         return state(counter) && !counter.empty();
       }},
      {kTestProcess, "the stack goes on: the stored counter moves past that copy's", [state](Process& p) {
         Bytes before, after;
         return state(before) && p.sm->chuid(p.sm->first) && p.sm->chuid(p.sm->first) && state(after) && after != before;
       }},
      {1, "a writer killed in its write: a record that does not decode, the mutex abandoned", [](Process& p) {
         const auto session = static_cast<DWORD>(*platform::processFacts().processSessionId);
         auto mutex = std::make_unique<scframework::core::IPCMutex>(
             cache::SharedMemoryCache::readerObjectName("Kelvane_Reader_Mutex_", kCardReaderName), session,
             scframework::core::IpcAccess::OwnAccount);
         cache::SharedMemorySection section(cache::SharedMemoryCache::readerObjectName("Kelvane_ReaderData_", kCardReaderName),
                                            session, 1 << 20);
         if (!mutex->lock(1000)) return false;
         Bytes bytes = section.read(section.size(), 0);
         std::size_t used = 0;
         cache::decodeRecord<cache::ReaderEntry>(bytes.data(), bytes.size(), &used);
         // The record's last count or length, half written: far past the mapping.
         std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(used - 8), bytes.begin() + static_cast<std::ptrdiff_t>(used),
                   0xFF);
         try {
           cache::decodeRecord<cache::ReaderEntry>(bytes.data(), bytes.size());
           return false;
         } catch (const std::exception&) {
         }
         if (section.write(bytes.data(), bytes.size()) != 0) return false;
         (void)mutex.release();  // ends holding it
         return p.endNow = true;
       }},
      {0, "the process with the older copy writes a data object", [](Process&) {
         const auto planted =
             scframework::card::CacheDoor::admit({scframework::card::CacheSource::OwnBookkeeping}, nullptr);
         return g_testProcessState->sm->manager->addData(*planted, kCardReaderName, "VIRTUAL_CONTAINER_MAP", {1, 2, 3});
       }},
      {kTestProcess, "the session is gone from the store, not back at the older counter", [](Process& p) {
         cache::SmSessionValues session;
         return p.sm->manager->getSMSession(kCardReaderName, session) && !session.active &&
                session.sendSequenceCounter.empty();
       }},
      {kTestProcess, "a stack taking the session over sends under no counter the card has seen", [](Process& p) {
         return p.sm->chuid(p.sm->second) && p.sm->chuid(p.sm->first) && p.sm->card.secureMessagingReuses().empty();
       }},
  };
}

// One exchange over a socket: length and bytes of the command, then length and bytes of the
// answer (data and status word).
bool writeFrame(int fd, const Bytes& bytes) {
  const std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
  return write(fd, &length, sizeof length) == static_cast<ssize_t>(sizeof length) &&
         (bytes.empty() || write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
}
bool readFrame(int fd, Bytes& bytes) {
  std::uint32_t length = 0;
  if (read(fd, &length, sizeof length) != static_cast<ssize_t>(sizeof length) || length > 70000) return false;
  bytes.assign(length, 0);
  std::size_t at = 0;
  while (at < length) {
    const ssize_t got = read(fd, bytes.data() + at, length - at);
    if (got <= 0) return false;
    at += static_cast<std::size_t>(got);
  }
  return true;
}

// A process's OPACITY stack whose commands go to the one card the test process holds: its own
// copy of the card gives the ATR and the protocol, every exchange goes over the socket. The
// process takes no card transaction around its commands.
struct RemoteSmHost {
  explicit RemoteSmHost(int socket) {
    connection.pcsc.setTransmitHandler(0, [socket](DWORD, const std::vector<BYTE>& command, std::vector<BYTE>& response) {
      Bytes answer;
      if (!writeFrame(socket, command) || !readFrame(socket, answer)) return static_cast<LONG>(SCARD_E_COMM_DATA_LOST);
      response = answer;
      return static_cast<LONG>(SCARD_S_SUCCESS);
    });
  }
  SmHosts hosts;  // its first stack, over the process's cache manager, bound as the stack manager binds it
  vcard::InProcessConnection& connection = hosts.connection;
};

// A process of the account with an OPACITY stack over its own cache manager, whose commands go to
// the test process's card over a socket (no card transaction), told how many GET DATA of the
// CHUID to send.
class SmWorker {
 public:
  explicit SmWorker(const Bytes& chuid) {
    int control[2], results[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, m_card) != 0 || pipe(control) != 0 || pipe(results) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      close(m_card[0]);
      close(control[1]);
      close(results[0]);
      {
        RemoteSmHost host(m_card[1]);
        std::uint32_t count = 0;
        while (read(control[0], &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
          std::uint8_t own = 0;
          for (std::uint32_t i = 0; i < count; ++i) {
            std::unique_ptr<scframework::iso7816::ResponseApdu> response;
            try {
              if (host.hosts.first.transmit(opacitytest::getChuid(), response, false) == 0 && response &&
                  response->getSw() == 0x9000 && response->getData().toVector() == chuid)
                ++own;
            } catch (...) {
            }
          }
          if (write(results[1], &own, 1) != 1) break;
        }
      }
      _exit(0);
    }
    close(m_card[1]);
    close(control[0]);
    close(results[1]);
    m_control = control[1];
    m_results = results[0];
  }
  ~SmWorker() {
    if (m_pid <= 0) return;
    close(m_control);
    close(m_results);
    close(m_card[0]);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  SmWorker(const SmWorker&) = delete;
  SmWorker& operator=(const SmWorker&) = delete;

  // Sends `count` commands, the card answering each as it comes: true when every answer was the
  // card's own CHUID.
  bool run(vcard::VirtualCard& card, std::uint8_t count) {
    const std::uint32_t asked = count;
    if (m_pid <= 0 || write(m_control, &asked, sizeof asked) != static_cast<ssize_t>(sizeof asked)) return false;
    pollfd fds[2] = {{m_card[0], POLLIN, 0}, {m_results, POLLIN, 0}};
    while (poll(fds, 2, 20000) > 0) {
      if (fds[0].revents & POLLIN) {
        Bytes command;
        if (!readFrame(m_card[0], command) || !writeFrame(m_card[0], card.transmit(command))) return false;
      } else if (fds[1].revents & (POLLIN | POLLHUP)) {
        std::uint8_t own = 0;
        return read(m_results, &own, 1) == 1 && own == count;
      } else {
        return false;
      }
    }
    return false;
  }

 private:
  pid_t m_pid = -1;
  int m_card[2] = {-1, -1};
  int m_control = -1;
  int m_results = -1;
};

// A writer is killed inside its copy of one session's record over the reader's record of the
// session two processes share (no card transaction), forwards or backwards, at each boundary of
// the session's fields: it ends holding the reader's mutex. The record it copies is that of the
// session before, as it was when that session ended, whose counter the shared one has passed. A
// process that never ran a session takes over, and the two go on: the card sees no counter or
// chaining value twice, and every answer is the card's own.
std::vector<Step> tornRecordWhileTwoProcessesShareASession() {
  return {{kTestProcess, "a writer killed in its copy, two processes sharing the session", [](Process& p) {
             p.sm = std::make_unique<SmHosts>();
             vcard::VirtualCard& card = p.sm->card;
             const Bytes chuid = card.object({0x5F, 0xC1, 0x02}).value();
             const auto session = static_cast<DWORD>(*platform::processFacts().processSessionId);
             const std::string sectionName =
                 cache::SharedMemoryCache::readerObjectName("Kelvane_ReaderData_", kCardReaderName);
             const std::string mutexName =
                 cache::SharedMemoryCache::readerObjectName("Kelvane_Reader_Mutex_", kCardReaderName);
             cache::SharedMemorySection section(sectionName, session, 1 << 20);
             // The reader's record as its section holds it, sealed.
             const auto record = [&section] {
               Bytes bytes = section.read(section.size(), 0);
               std::size_t used = 0;
               cache::decodeSealedRecord(bytes.data(), bytes.size(), &used);
               bytes.resize(used);
               return bytes;
             };
             SmWorker one(chuid), two(chuid);
             bool own = true;
             for (const bool backwards : {false, true})
               for (int field = 0; field < 8; ++field) {
                 // A session the two share, its record kept as it was when it ended unused.
                 own = one.run(card, 2) && two.run(card, 1) && own;
                 const Bytes before = record();
                 if (p.sm->manager->replaceSMSession(kCardReaderName, nullptr, cache::SmSessionValues()) != 0)
                   return false;
                 // The next session: the two move its counter past the one kept.
                 own = one.run(card, 3) && two.run(card, 3) && own;
                 const Bytes shared = record();
                 const std::size_t at = cache::cachetest::sessionFieldOffsets(
                     cache::decodeSealedRecord(shared.data(), shared.size()))[static_cast<std::size_t>(field)];
                 if (before.size() != shared.size()) return false;
                 const pid_t writer = fork();
                 if (writer == 0) {
                   scframework::core::IPCMutex mutex(mutexName, session, scframework::core::IpcAccess::OwnAccount);
                   if (!mutex.lock(5000)) _exit(1);
                   const Bytes torn = cache::cachetest::tornCopy(shared, before, at, backwards);
                   cache::SharedMemorySection mine(sectionName, session, 1 << 20);
                   _exit(mine.write(torn.data(), torn.size()));  // holding the mutex
                 }
                 int status = 0;
                 if (waitpid(writer, &status, 0) != writer || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                   return false;
                 SmWorker fresh(chuid);
                 own = fresh.run(card, 2) && one.run(card, 2) && two.run(card, 2) && own;
                 if (!card.secureMessagingReuses().empty()) break;
               }
             const std::vector<std::string> reuses = card.secureMessagingReuses();
             for (const std::string& reuse : reuses) ADD_FAILURE() << reuse;
             return own && reuses.empty();
           }}};
}

// Two processes of the account without a card transaction share one OPACITY session on the
// card, their commands interleaved at random, while a third process takes the reader's mutex at
// random moments: the card sees no counter or chaining value twice, and every answer taken as
// the card's is the card's own.
std::vector<Step> interleavedOpacitySession() {
  return {{kTestProcess, "two processes' commands interleaved on one card, a third holding the mutex", [](Process& p) {
             p.sm = std::make_unique<SmHosts>();
             vcard::VirtualCard& card = p.sm->card;
             const Bytes chuid = card.object({0x5F, 0xC1, 0x02}).value();
             constexpr int kWorkers = 2;
             constexpr int kCommands = 120;
             int sockets[kWorkers][2];
             pid_t workers[kWorkers] = {};
             for (int w = 0; w < kWorkers; ++w) {
               if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets[w]) != 0) return false;
               workers[w] = fork();
               if (workers[w] == 0) {
                 for (int o = 0; o <= w; ++o) close(sockets[o][0]);
                 int code = 0;
                 {
                   RemoteSmHost host(sockets[w][1]);
                   std::mt19937 random(static_cast<unsigned>(getpid()));
                   int own = 0;
                   for (int i = 0; i < kCommands; ++i) {
                     usleep(random() % 1000);
                     try {
                       std::unique_ptr<scframework::iso7816::ResponseApdu> response;
                       const DWORD result = host.hosts.first.transmit(opacitytest::getChuid(), response, false);
                       if (result == 0 && response && response->getSw() == 0x9000) {
                         if (response->getData().toVector() != chuid) code |= 1;
                         ++own;
                       }
                     } catch (...) {
                       code |= 2;
                     }
                   }
                   if (own == 0) code |= 4;
                 }
                 _exit(code);
               }
               close(sockets[w][1]);
             }
             int stop[2];
             if (pipe(stop) != 0) return false;
             const pid_t holder = fork();
             if (holder == 0) {
               close(stop[1]);
               for (int w = 0; w < kWorkers; ++w) close(sockets[w][0]);
               const std::u16string name = platform::utf8ToUtf16(readerCacheObjects(kCardReaderName).mutex);
               HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
               std::mt19937 random(static_cast<unsigned>(getpid()));
               pollfd done{stop[0], POLLIN, 0};
               while (mutex != nullptr && poll(&done, 1, 0) == 0) {
                 usleep(random() % 3000);
                 if (WaitForSingleObject(mutex, 1000) != WAIT_OBJECT_0) continue;
                 usleep(random() % 3000);
                 ReleaseMutex(mutex);
               }
               _exit(mutex != nullptr ? 0 : 1);
             }
             close(stop[0]);
             // The card's side: each exchange as it comes, from whichever process sends it.
             std::vector<pollfd> open;
             for (int w = 0; w < kWorkers; ++w) open.push_back({sockets[w][0], POLLIN, 0});
             while (!open.empty()) {
               if (poll(open.data(), open.size(), 10000) <= 0) break;
               for (std::size_t i = 0; i < open.size();) {
                 Bytes command;
                 if ((open[i].revents & (POLLIN | POLLHUP)) == 0) {
                   ++i;
                 } else if (!readFrame(open[i].fd, command) || !writeFrame(open[i].fd, card.transmit(command))) {
                   close(open[i].fd);
                   open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
                 } else {
                   open[i].revents = 0;
                   ++i;
                 }
               }
             }
             close(stop[1]);
             bool held = true;
             for (const pid_t pid : {workers[0], workers[1], holder}) {
               int status = 0;
               held = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && held;
             }
             const std::vector<std::string> reuses = card.secureMessagingReuses();
             for (const std::string& reuse : reuses) ADD_FAILURE() << reuse;
             return held && reuses.empty() && card.apduCount(0x87) >= 1;
           }}};
}

const Row kRows[] = {
    {"ReaderMutexHeldForOneOpacityCommand", 1, [] { return readerMutexHeldForOneCommand(false); }},
    {"ReaderMutexHeldForOneOpacityCommandTwoStacks", 1, [] { return readerMutexHeldForOneCommand(true); }},
    {"TornReaderRecordThenAnOlderCopysWriteAndATakeOver", 2, [] { return tornRecordThenAnOlderCopysWrite(); }},
    {"OpacitySessionSharedByTwoProcessesWithoutHostTransaction", 0, [] { return interleavedOpacitySession(); }},
    {"TornSessionRecordOfAKilledWriterWhileTwoProcessesShareTheSession", 0,
     [] { return tornRecordWhileTwoProcessesShareASession(); }},
    {"ReinsertedCardSharedWhenTheFirstAdderRegistersIt", 2,
     [] {
       return reinsertion({forget(0), forget(1), add(0), add(1)});
     }},
    {"ReinsertedCardSharedWhenTheOtherProcessAddsFirst", 2,
     [] {
       return reinsertion({forget(0), forget(1), add(1), add(0)});
     }},
    {"ReinsertedCardSharedWhenOneMonitorLagsBehind", 2,
     [] {
       return reinsertion({forget(0), add(0), forget(1), add(1)});
     }},
    // An account other than root caches across its processes with a key of its own, kept in its
    // kernel keyring where the system allows one, else in its runtime folder on tmpfs.
    {"AccountCachesSharedBetweenItsProcessesAndWithNoOtherAccount", 3, [] { return accountSharing(true); }, true},
    {"AccountCachesSharedThroughTheRuntimeFolderWithoutKeyring", 3,
     [] {
       std::vector<Step> steps = accountSharing(false);
       steps.push_back({0, "the key is a private file of the runtime folder", [](Process&) {
                          struct stat st {};
                          const fs::path key = runtimeFolder(kAccount, false) / "kelvane-memprotect.key";
                          return ::lstat(key.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600 &&
                                 st.st_size == 48;
                        }});
       return steps;
     },
     true},
    // One account has one key, whichever storage each of its processes reaches: the runtime
    // folder's file where a process has the folder, the keyring for one that has only that.
    {"OneAccountKeyWhenTheProcessWithAKeyringComesFirst", 3, [] { return oneKeyForTheAccount(kAccount, true); }, true,
     true},
    {"OneAccountKeyWhenTheProcessWithoutKeyringComesFirst", 3, [] { return oneKeyForTheAccount(kOtherAccount, false); },
     true, true},
    // Without memory-backed storage of its own (no keyring, no runtime folder or one that others
    // may enter) an account protects nothing across processes, and its caches store nothing.
    {"AccountWithoutMemoryBackedStorageFailsClosed", 2,
     [] {
       auto failsClosed = [](Process& p) {
         Bytes sealed = kSecret;
         const auto session = static_cast<int32_t>(*platform::processFacts().processSessionId);
         p.cache = std::make_unique<cache::SharedMemoryCache>(std::vector<std::string>{kReader}, session, smallSections());
         return !CryptProtectMemory(sealed.data(), 16, CRYPTPROTECTMEMORY_CROSS_PROCESS) &&
                GetLastError() == ERROR_ACCESS_DENIED &&
                p.cache->addData(kReader, "K", kSecret) == cache::kCacheStoreFailure &&
                p.cache->replaceSMSession(kReader, nullptr, keysSession()) == cache::kCacheStoreFailure;
       };
       return std::vector<Step>{
           asAccount(0, kAccount, Runtime::None),
           realProtection(0, false),
           {0, "nothing is protected, nothing stored", failsClosed},
           asAccount(1, kOtherAccount, Runtime::OpenToOthers),
           realProtection(1, false),
           {1, "nothing is protected, nothing stored", failsClosed},
       };
     },
     true},
    // A credential kept for good (the single sign-on PIN) lies enciphered in the account's store:
    // no file holds its bytes, yet the account's other process reads it back.
    {"PersistedCredentialFileHoldsNoSecretBytes", 2,
     [] {
       return persistedPin({0, "no file of the store holds it",
                            [](Process&) {
                              int files = 0;
                              for (const auto& entry : fs::recursive_directory_iterator(accountHome(kAccount))) {
                                if (!entry.is_regular_file()) continue;
                                ++files;
                                std::ifstream in(entry.path(), std::ios::binary);
                                const Bytes bytes(std::istreambuf_iterator<char>(in), {});
                                if (std::search(bytes.begin(), bytes.end(), kPin.begin(), kPin.end()) != bytes.end())
                                  return false;
                              }
                              return files == 1;
                            }},
                           {1, "the account's other process reads it", [](Process& p) {
                              Bytes out;
                              return p.cache->isCredentialSet(kReader, "SSO_GLOBAL_PIN") &&
                                     p.cache->getCredential(kReader, "SSO_GLOBAL_PIN", out) == 0 && out == kPin;
                            }});
     },
     true},
    // The header of a store file (type, persistence, flags, time, target, comment, user name) is
    // covered by the blob's tag: with a user name put in it, the account's other process reads
    // the credential as absent, and the file is gone.
    {"StoreFileWithAChangedHeaderReadsAsAbsent", 2,
     [] {
       return changedStoreHeader("a user name put in the file's header",
                                 [](platform::StoredCredential& c) { c.userName = "someone"; });
     },
     true},
    // So also a persistence that is not its folder's: the file is gone, as with any other field.
    {"StoreFileWithItsPersistenceChangedReadsAsAbsent", 2,
     [] {
       return changedStoreHeader("the file's persistence changed to the session's",
                                 [](platform::StoredCredential& c) { c.persist = CRED_PERSIST_SESSION; });
     },
     true},
    // With single sign-on, the card's verified PIN is a login only in the session that verified it
    // (whose cache holds it): another login session is not logged in by it and is asked for the
    // PIN, after which it is; a process of the same session is logged in.
    {"SsoLoginCountsOnlyInTheSessionThatVerifiedThePin", 2,
     [] {
       return std::vector<Step>{
           {kTestProcess, "the user logs in in this session", [](Process& p) {
              p.card = std::make_unique<vcard::VirtualCard>(vcard::preset("tavrin-0242"));
              p.readers = std::make_unique<vcard::InProcessCards>();
              p.backend = std::make_unique<platform::pcsc::ScopedScardBackend>(*p.readers);
              p.readers->addCard(*p.card, kCardReader);
              p.session = std::make_unique<CardSession>(*p.card);
              return setSingleSignOn(1) && p.session->open() && p.session->logIn() && p.card->verified(kPinReference) &&
                     p.session->loggedIn() == true;
            }},
           {0, "another login session is not logged in by the card's state", [](Process&) {
              CardSession& session = *g_testProcessState->session;
              platform::ProcessFacts facts = platform::processFacts();
              facts.processSessionId = *facts.processSessionId + 16;
              facts.logonSessionId = 2;
              platform::setProcessFacts(facts);
              return session.open() && g_testProcessState->card->verified(kPinReference) &&
                     session.loggedIn() == false;
            }},
           {0, "it is once its user typed the PIN", [](Process&) {
              CardSession& session = *g_testProcessState->session;
              return session.logIn() && session.loggedIn() == true;
            }},
           {1, "another process of the first session is logged in", [](Process&) {
              CardSession& session = *g_testProcessState->session;
              return session.open() && session.loggedIn() == true;
            }},
           {kTestProcess, "single sign-on off", [](Process&) { return setSingleSignOn(0); }},
       };
     }},
    // A cached PIN that does not check for its place under the reader's key is never sent.
    {"CachedPinThatDoesNotCheckIsNeverSentToTheCard", 4, [] { return cachedPinsThatDoNotCheck(); }},
    // Every folder on the way to a store file that another account could have made is checked.
    {"StoreFolderAnotherAccountMadeFirstGetsNothingOfRoot", 2, [] { return storeFolderTakenFirst(); }, true},
    // Another account that may open a mutex keeps its bookkeeping lock: opening and closing give up
    // after a bounded wait with ERROR_TIMEOUT; once that holder has ended, the lock is had again.
    {"ForeignHolderOfTheMutexBookkeepingIsWaitedForBoundedly", 2,
     [] {
       const std::u16string name = globalName("all");
       return std::vector<Step>{
           createMutex(0, "first", name, true),
           asAccount(1, kOtherAccount),
           {1, "hold the bookkeeping lock", [name](Process&) { return platform::named::holdBookkeeping(name); }},
           {0, "opening gives up with a time-out", [name](Process&) {
              return OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()) == nullptr && GetLastError() == ERROR_TIMEOUT;
            }},
           closeHandle(0, "first"),
           endHolding(1),
           createMutex(0, "again", name, true),
           waitFor(0, "again", WAIT_OBJECT_0),
           releaseMutex(0, "again"),
       };
     },
     true},
    // The cache's mutex is its own account's: a name another account made first (open to all, and
    // held) is refused at once, and the cache works on its process copy, uncached.
    {"CacheMutexNameTakenByAnotherAccountLeavesTheCacheUncached", 2,
     [] {
       return std::vector<Step>{
           asAccount(1, kOtherAccount),
           {1, "take the cache's mutex name", [](Process& p) {
              p.handles["squat"] = createForAllAccounts(platform::utf8ToUtf16(globalCacheObjects().mutex));
              return p.handles["squat"] != nullptr && WaitForSingleObject(p.handles["squat"], 0) == WAIT_OBJECT_0;
            }},
           asAccount(0, kAccount),
           {0, "the cache is not valid", [](Process& p) {
              const auto session = static_cast<int32_t>(*platform::processFacts().processSessionId);
              p.cache = std::make_unique<cache::SharedMemoryCache>(std::vector<std::string>{kReader}, session,
                                                                   smallSections());
              return !p.cache->isValid();
            }},
           writeData(0, "A", {1, 2, 3}),
           readBack(0, "A", {1, 2, 3}),
       };
     },
     true},
    // Root keeps the owner rule as every account does.
    {"RootRefusesCacheObjectsAnotherAccountMadeFirstAndWorksUncached", 2, [] { return cacheNamesTakenFirst(true); },
     true},
    {"AccountRefusesCacheObjectsAnotherAccountMadeFirstAndWorksUncached", 2, [] { return cacheNamesTakenFirst(false); },
     true},
    // A holder that ended is recovered: its mutex is abandoned to the next waiter.
    {"MutexOfAnOwnerThatEndedIsAbandonedToTheNextWaiter", 2,
     [] {
       const std::u16string name = u"Local\\md-crossprocess-ended";
       return std::vector<Step>{
           createMutex(0, "a", name, false),
           openMutex(1, "b", name),
           waitFor(0, "a", WAIT_OBJECT_0),
           endHolding(0),
           waitFor(1, "b", WAIT_ABANDONED),
           releaseMutex(1, "b"),
           waitFor(1, "b", WAIT_OBJECT_0),
           releaseMutex(1, "b"),
       };
     }},
    // Closing the last handle to a mutex this thread owns abandons it for the next waiter, as on
    // Windows; closing one of two handles does not, and a mutex taken through one handle is given
    // back through another.
    {"ClosingAnOwnedMutexAbandonsItForTheNextWaiter", 2,
     [] {
       const std::u16string name = u"Local\\md-crossprocess-owned";
       return std::vector<Step>{
           createMutex(0, "a", name, false),
           openMutex(1, "b", name),
           waitFor(0, "a", WAIT_OBJECT_0),
           closeHandle(0, "a"),
           waitFor(1, "b", WAIT_ABANDONED),
           releaseMutex(1, "b"),
           openMutex(0, "c", name),
           openMutex(0, "d", name),
           waitFor(0, "c", WAIT_OBJECT_0),
           releaseMutex(0, "d"),
           waitFor(1, "b", WAIT_OBJECT_0),
           releaseMutex(1, "b"),
           waitFor(0, "c", WAIT_OBJECT_0),
           closeHandle(0, "d"),
           releaseMutex(0, "c"),
           waitFor(1, "b", WAIT_OBJECT_0),
           releaseMutex(1, "b"),
       };
     }},
};

// A process is forked at its first step, with what the test process holds by then.
TEST_P(CrossProcess, Script) {
  const Row& row = GetParam();
  const std::vector<Step> steps = row.steps();
  Process own;
  g_testProcessState = &own;
  std::vector<std::unique_ptr<Peer>> peers(static_cast<std::size_t>(row.processes));
  for (uint32_t i = 0; i < steps.size(); ++i) {
    bool held = false;
    if (steps[i].process == kTestProcess) {
      held = steps[i].run(own);
    } else {
      std::unique_ptr<Peer>& peer = peers.at(static_cast<std::size_t>(steps[i].process));
      if (!peer) peer = std::make_unique<Peer>(steps);
      held = peer->run(i);
    }
    EXPECT_TRUE(held) << "step " << i << " of process " << steps[i].process << ": " << steps[i].what;
    if (HasFailure()) break;
  }
  peers.clear();
  g_testProcessState = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Rows, CrossProcess, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvane::testing
