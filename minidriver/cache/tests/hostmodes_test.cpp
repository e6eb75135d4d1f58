/*
 * Puts a made-up host process in place and checks which kind of host the md predicates take it
 * for. The fixture supplies the surroundings: an in-memory registry with the policy key, a
 * temporary folder of small executables and the digest of their bytes. A test sets the policy with
 * setSso and setList, names the executable with setHost, and then asks. The answers are kept for
 * the process, so setHost also clears them, and policy and path must both be in place before the
 * first question after that.
 */
#include "minidriver/cache/hostmodes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "minidriver/cache/cachemanagerex.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/winerror.h"
#include "scframework/core/textutils.h"

namespace {

namespace md = kelvane::minidriver;

// The defaulted comparison covers all six answers, so a row fails as well when a predicate it is
// not about turns true.
struct Answers {
  bool lsass, svchost, kelvaneUi, logonUi, consent, serviceAsUserApp;
  bool operator==(const Answers&) const = default;
};

// The initializers follow the field order of Answers by position. All are bool, so a swapped pair
// would still compile and report the wrong predicate.
Answers ask() {
  return {md::isLsassProcess(),  md::isSvchostProcess(), md::isKelvaneUIProcess(),
          md::isLogonUIProcess(), md::isConsentProcess(), md::isServiceAsUserApp()};
}

// GoogleTest finds this operator through the namespace of Answers and uses it to print both sides
// of a failed comparison.
std::ostream& operator<<(std::ostream& out, const Answers& a) {
  return out << "lsass " << a.lsass << " svchost " << a.svchost << " kelvane-ui " << a.kelvaneUi << " logonui "
             << a.logonUi << " consent " << a.consent << " service-as-user-app " << a.serviceAsUserApp;
}

// A host executable on disk, the policy key with "EnableSSO" and "ServiceAsUserApp", and settings.
class HostModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/hostmodesXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    // All three files hold the same bytes, so m_digest fits each of them and only the file name
    // tells them apart.
    for (const char* name : {"MyService.exe", "svchost.exe", "lsass.exe"})
      std::ofstream(m_dir + "/" + name, std::ios::binary) << "service executable bytes";
    // Must hash the same text that was written to the files above, or the rows that expect a
    // matching digest fail.
    m_digest = sha256Hex("service executable bytes");
    // The store has to be installed before the key is created, because the policy handle must
    // belong to this empty store.
    platform::setRegistryStore(platform::makeMemoryRegistryStore());
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, md::kPolicyKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_policy,
                              nullptr),
              ERROR_SUCCESS);
    g_settings.reset(new md::MinidriverSettings(u"Test Card"));
  }
  void TearDown() override {
    // The key and the settings are let go while the store they were made over is still installed.
    RegCloseKey(m_policy);
    g_settings.reset();
    platform::setRegistryStore(nullptr);
    platform::resetProcessFacts();
    // Without this, the answers kept for this test's host would carry over to the next test in the
    // same process.
    md::resetHostModesForTesting();
    std::filesystem::remove_all(m_dir);
  }
  static std::string sha256Hex(const std::string& text) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return scframework::core::bytesToHex(std::vector<uint8_t>(digest, digest + length));
  }
  void setSso(DWORD on) {
    RegSetValueExW(m_policy, u"EnableSSO", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof(on));
  }
  // Builds the REG_MULTI_SZ layout: each string with its own terminator, then one more to end the
  // list. The single entry "a;b" gives 3 + 1 + 1 = 5 units, stored as 10 bytes; an empty list is
  // one terminator, 2 bytes.
  void setList(const std::vector<std::string>& entries) {
    std::u16string multi;
    for (const auto& entry : entries) multi += scframework::core::toWide(entry) + u'\0';
    multi += u'\0';
    RegSetValueExW(m_policy, u"ServiceAsUserApp", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                   static_cast<DWORD>(multi.size() * 2));
  }
  static void setHost(const std::string& path) {
    platform::ProcessFacts facts;
    facts.exePath = path;
    facts.processSessionId = 0;
    platform::setProcessFacts(facts);
    // Needed for the new path to count, since answers given earlier would otherwise stand.
    md::resetHostModesForTesting();
  }

 public:
  // The temporary executable as a Windows-style path.
  std::string servicePath(const char* name = "MyService.exe") const {
    // This method is public because the row lambdas call it through a HostModesTest reference from
    // inside the derived test class, where protected access would not compile.
    std::string path = m_dir + "/" + name;
    for (char& c : path)
      if (c == '/') c = '\\';
    return path;
  }

 protected:
  std::string m_dir, m_digest;
  HKEY m_policy = nullptr;
};

TEST_F(HostModesTest, Questions) {
  // As long as a SHA-256 digest in hex (32 bytes, 64 digits), so rows using it fail on the content
  // and not on the length.
  const std::string wrong(64, '0');
  struct Row {
    const char* name;
    // Takes the fixture because the service paths contain the temporary folder, whose name differs
    // from run to run.
    std::function<std::string(HostModesTest&)> host;
    DWORD sso;
    std::vector<std::string> list;
    Answers expected;
  };
  auto fixed = [](const char* path) { return [path](HostModesTest&) { return std::string(path); }; };
  auto service = [](HostModesTest& t) { return t.servicePath(); };
  // The rows pin these rules: letter case in the path does not matter; "svchost.exe" counts even
  // inside a folder name, although the executable there is app.exe; a list entry is a file name, a
  // semicolon and a digest; an entry with an empty or wrong digest does not stop a later one for
  // the same file from matching; EnableSSO at 0 turns the list off; and an LSA or service host is
  // not a service-as-user application even when listed with the right digest.
  const Row rows[] = {
      {"upper-case LSASS path", fixed("C:\\WINDOWS\\SYSTEM32\\LSASS.EXE"), 1, {"lsass.exe;" + wrong},
       {true, false, false, false, false, false}},
      {"svchost.exe as a folder", fixed("D:\\tools\\svchost.exe.bak\\app.exe"), 1, {"app.exe;" + wrong},
       {false, true, false, false, false, false}},
      {"kelvane-ui", fixed("C:\\Program Files\\Kelvane\\Kelvane-UI.exe"), 0, {},
       {false, false, true, false, false, false}},
      {"logon UI", fixed("C:\\Windows\\System32\\LogonUI.exe"), 0, {}, {false, false, false, true, false, false}},
      {"consent", fixed("C:\\Windows\\System32\\consent.exe"), 0, {}, {false, false, false, false, true, false}},
      {"listed with its digest", service, 1, {"MyService.exe;" + m_digest}, {false, false, false, false, false, true}},
      {"service host listed with its digest", [](HostModesTest& t) { return t.servicePath("svchost.exe"); }, 1,
       {"svchost.exe;" + m_digest}, {false, true, false, false, false, false}},
      {"LSA listed with its digest", [](HostModesTest& t) { return t.servicePath("lsass.exe"); }, 1,
       {"lsass.exe;" + m_digest}, {true, false, false, false, false, false}},
      {"empty digest ignored", service, 1, {"MyService.exe;"}, {false, false, false, false, false, false}},
      {"empty digest, then the digest", service, 1, {"MyService.exe;", "MyService.exe;" + m_digest},
       {false, false, false, false, false, true}},
      {"two digests, the second right", service, 1, {"MyService.exe;" + wrong, "MyService.exe;" + m_digest},
       {false, false, false, false, false, true}},
      {"wrong digest", service, 1, {"MyService.exe;" + wrong}, {false, false, false, false, false, false}},
      {"digest not hex", service, 1, {"MyService.exe;zz"}, {false, false, false, false, false, false}},
      {"single sign-on off", service, 0, {"MyService.exe;" + m_digest}, {false, false, false, false, false, false}},
      {"not listed", service, 1, {"Other.exe;" + m_digest}, {false, false, false, false, false, false}},
      {"listed file missing", fixed("C:\\nowhere\\MyService.exe"), 1, {"MyService.exe;" + m_digest},
       {false, false, false, false, false, false}},
  };
  for (const auto& row : rows) {
    setSso(row.sso);
    setList(row.list);
    // Comes after the policy values, so the answers are cleared once everything the row needs is
    // set.
    setHost(row.host(*this));
    EXPECT_EQ(ask(), row.expected) << row.name;
  }
}

// Answered once per process: later changes of the path, the list or the file are not seen.
TEST_F(HostModesTest, AnswersAreKept) {
  setSso(1);
  setList({"MyService.exe;" + m_digest});
  setHost(servicePath());
  EXPECT_TRUE(md::isServiceAsUserApp());
  // Asked now so that a false answer is kept too; the check after the path changes to LSASS relies
  // on it.
  EXPECT_FALSE(md::isLsassProcess());

  platform::ProcessFacts facts;
  facts.exePath = "C:\\WINDOWS\\SYSTEM32\\LSASS.EXE";
  // Set directly and not through setHost, which would clear the kept answers and defeat the test.
  platform::setProcessFacts(facts);
  setList({});
  std::filesystem::remove(m_dir + "/MyService.exe");
  EXPECT_TRUE(md::isServiceAsUserApp());
  EXPECT_FALSE(md::isLsassProcess());

  // With the answers cleared, the same two questions see the LSASS path and the empty list, and
  // both results flip.
  md::resetHostModesForTesting();
  EXPECT_TRUE(md::isLsassProcess());
  EXPECT_FALSE(md::isServiceAsUserApp());
}

TEST_F(HostModesTest, CacheManagerSetFollowsTheHost) {
  setHost("C:\\WINDOWS\\SYSTEM32\\LSASS.EXE");
  md::CacheManagerEx service(false, true);
  EXPECT_TRUE(service.m_bModeLsass);
  EXPECT_FALSE(service.m_bModeSvchost);
  EXPECT_FALSE(service.m_bModeServiceAsUserApp);
  // Same LSASS host as above; only the first argument differs, and with it true the LSASS mode
  // stays off.
  md::CacheManagerEx user(true, true);
  EXPECT_FALSE(user.m_bModeLsass);
  // A user application's set hands out its one process-wide manager.
  kelvane::minidriver::CacheManager* manager = user.getCacheManager("", false);
  EXPECT_NE(manager, nullptr);
  EXPECT_EQ(user.getCacheManager("Reader", false), manager);
}

}  // namespace
