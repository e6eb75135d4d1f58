/*
 * Checks the shared credential cache within one process and across forks. Each test changes a
 * cache through its public calls, then usually looks at the result through a second handle on the
 * same section, so the cache's own copy and the shared bytes can be told apart. Encipherment goes
 * through the fixture's m_protection, which a test can make fail, give another pattern or hook in
 * the middle of an operation. A creator has to exist before an open-only cache or a second handle
 * finds the section.
 */
#include "scframework/cache/sharedmemorycachesso.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "scframework/cache/tests/cachetesting.h"
#include "scframework/core/ipcmutex.h"

namespace scframework::cache {
namespace {

// The name depends only on the process id, so the tests of one run reuse it one after another.
// Each relies on the handles of the one before being closed.
class SsoCacheTest : public cachetest::CacheFixture {
 protected:
  // Global names of the test process's own (fixed before any fork), so parallel runs never
  // share a set.
  const std::string m_name = "md_sso_test_" + std::to_string(getpid());
  SsoCacheOptions ssoOptions() const {
    SsoCacheOptions o;
    o.sectionName = m_name;
    o.mutexName = o.sectionName + "_Mutex";
    o.size = 4096;
    o.waitMs = 2000;
    o.clock = [] { return int64_t{777}; };
    return o;
  }
  // Opens m_entry, the cache's own copy, to the tests. It can differ from the section: a new
  // creator has an initialised entry over zero bytes.
  class Cache : public SharedMemoryCacheSso {
   public:
    using SharedMemoryCacheSso::SharedMemoryCacheSso;
    const SsoEntry& entry() const { return m_entry; }
  };
  std::unique_ptr<Cache> makeCache(bool openOnly = false) {
    return std::make_unique<Cache>(openOnly, nullptr, ssoOptions());
  }
  // A second handle on the cache's section (opened only).
  std::unique_ptr<SharedMemorySection> section() const {
    return std::make_unique<SharedMemorySection>(true, ssoOptions().sectionName, ssoOptions().size, nullptr);
  }
  // Bytes after any record a save would zero: still there means nothing was written.
  static void putSentinel(SharedMemorySection& s) {
    // Writes back what was read with only the last 8 bytes changed, so a record already there
    // survives. The section must be valid, because the fill steps back from the end of the bytes
    // read.
    Bytes bytes = s.read(s.size(), 0);
    std::fill(bytes.end() - 8, bytes.end(), 0x5A);
    ASSERT_EQ(s.write(bytes.data(), bytes.size()), 0);
  }
  static bool sentinelKept(const SharedMemorySection& s) {
    const Bytes bytes = s.read(s.size(), 0);
    return std::all_of(bytes.end() - 8, bytes.end(), [](uint8_t b) { return b == 0x5A; });
  }
  // Decodes what shared memory holds now, not the cache's own copy.
  static SsoEntry stored(const SharedMemorySection& s) { return decodeRecord<SsoEntry>(s.read(s.size(), 0)); }
  static int inChild(const std::function<int()>& body) { return cachetest::inChild(body); }
};

const std::string kKey = GlobalCacheSso::credentialKey("Reader A", "Card 1", "PIN");

TEST_F(SsoCacheTest, CreatorStartsAnInitialisedCopyWithoutWriting) {
  auto cache = makeCache();
  ASSERT_TRUE(cache->isValid());
  EXPECT_EQ(cache->entry().initialised, 1);
  EXPECT_EQ(cache->entry().created, 777);
  auto other = section();
  const Bytes bytes = other->read(other->size(), 0);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(kKey, "Reader A_Card 1_PIN");
}

// Each row runs on a fresh set; `act` leaves what `check` looks at.
struct EdgeRow {
  const char* name;
  // Gets the row's cache and a second handle on its section. A failed ASSERT returns from this
  // function only, so later rows still run.
  std::function<void(SharedMemoryCacheSso&, SharedMemorySection&)> act;
};

TEST_F(SsoCacheTest, EdgeCases) {
  const std::vector<EdgeRow> rows = {
      {"adding under a present key keeps the first value",
       [](SharedMemoryCacheSso& c, SharedMemorySection&) {
         ASSERT_EQ(c.addSsoCredential("Reader A", "Card 1", "PIN", {1, 2, 3}), kCacheSuccess);
         EXPECT_EQ(c.addSsoCredential("Reader A", "Card 1", "PIN", {9, 9}), kCacheSuccess);
         Bytes out;
         ASSERT_EQ(c.getSsoCredential("Reader A", "Card 1", "PIN", out), kCacheSuccess);
         EXPECT_EQ(out, (Bytes{1, 2, 3}));
       }},
      {"remove then add replaces",
       [](SharedMemoryCacheSso& c, SharedMemorySection&) {
         ASSERT_EQ(c.addSsoCredential("Reader A", "Card 1", "PIN", {1, 2, 3}), kCacheSuccess);
         ASSERT_EQ(c.removeSsoCredential("Reader A", "Card 1", "PIN"), kCacheSuccess);
         ASSERT_EQ(c.addSsoCredential("Reader A", "Card 1", "PIN", {9, 9}), kCacheSuccess);
         Bytes out;
         ASSERT_EQ(c.getSsoCredential("Reader A", "Card 1", "PIN", out), kCacheSuccess);
         EXPECT_EQ(out, (Bytes{9, 9}));
       }},
      {"an empty value stores nothing yet rewrites the section",
       [](SharedMemoryCacheSso& c, SharedMemorySection& s) {
         // Put before the add, so that only the add can have wiped it: an empty value skips the
         // store but not the save.
         putSentinel(s);
         EXPECT_EQ(c.addSsoCredential("Reader A", "Card 1", "PIN", {}), kCacheSuccess);
         EXPECT_FALSE(sentinelKept(s)) << "the section was rewritten";
         EXPECT_FALSE(c.isSsoCredentialSet("Reader A", "Card 1", "PIN"));
         EXPECT_TRUE(stored(s).ssoCredentials.empty());
       }},
      {"a removed credential is absent, and so is a second removal",
       [](SharedMemoryCacheSso& c, SharedMemorySection&) {
         ASSERT_EQ(c.addSsoCredential("Reader A", "Card 1", "PIN", {1}), kCacheSuccess);
         ASSERT_EQ(c.removeSsoCredential("Reader A", "Card 1", "PIN"), kCacheSuccess);
         // Starts with old bytes to show that a failed get empties the caller's buffer.
         Bytes out{7, 7};
         EXPECT_EQ(c.getSsoCredential("Reader A", "Card 1", "PIN", out), kCacheItemAbsent);
         EXPECT_TRUE(out.empty());
         EXPECT_EQ(c.removeSsoCredential("Reader A", "Card 1", "PIN"), kCacheItemAbsent);
       }},
      {"5 bytes are 16 enciphered and a check of 16, with clear length 5",
       [this](SharedMemoryCacheSso& c, SharedMemorySection& s) {
         const Bytes clear{1, 2, 3, 4, 5};
         ASSERT_EQ(c.addSsoCredential("Reader A", "Card 1", "PIN", clear), kCacheSuccess);
         // Without the cross-process flag, a value enciphered here could not be deciphered by
         // another process that opens the section.
         EXPECT_EQ(m_protection.lastFlags, static_cast<DWORD>(CRYPTPROTECTMEMORY_CROSS_PROCESS));
         const ProtectedValue value = stored(s).ssoCredentials.at(kKey);
         // The 5 clear bytes fill one block of 16 and the check adds 16, which makes 32. The
         // length field keeps the 5, so the get can drop the padding.
         EXPECT_EQ(value.bytes.size(), 32u);
         EXPECT_EQ(value.length, 5);
         EXPECT_FALSE(std::search(value.bytes.begin(), value.bytes.end(), clear.begin(), clear.end()) !=
                      value.bytes.end())
             << "never in clear";
         Bytes out;
         ASSERT_EQ(c.getSsoCredential("Reader A", "Card 1", "PIN", out), kCacheSuccess);
         EXPECT_EQ(out, clear);
       }},
      {"a value moved to another key in the section, or kept under another key, reads as absent",
       [this](SharedMemoryCacheSso& c, SharedMemorySection& s) {
         ASSERT_EQ(c.addSsoCredential("Reader A", "Card 1", "PIN", {1, 2, 3}), kCacheSuccess);
         SsoEntry moved = stored(s);
         const std::string other = GlobalCacheSso::credentialKey("Reader A", "Card 2", "PIN");
         // Puts the enciphered value of Card 1 under the key of Card 2. The check does not fit the
         // new key, so the get reports absence instead of handing out Card 1's bytes.
         moved.ssoCredentials[other] = moved.ssoCredentials.at(kKey);
         const Bytes bytes = encodeRecord(moved);
         ASSERT_EQ(s.write(bytes.data(), bytes.size()), 0);
         Bytes out{7};
         EXPECT_EQ(c.getSsoCredential("Reader A", "Card 2", "PIN", out), kCacheItemAbsent);
         EXPECT_TRUE(out.empty());
         ASSERT_EQ(c.getSsoCredential("Reader A", "Card 1", "PIN", out), kCacheSuccess);
         // The stored bytes stay the same but now decipher differently, so the check fails. All
         // rows share one fixture, which is why the pattern is set again before the row ends.
         m_protection.pattern = 0x3C;
         EXPECT_EQ(c.getSsoCredential("Reader A", "Card 1", "PIN", out), kCacheItemAbsent);
         EXPECT_TRUE(out.empty());
         m_protection.pattern = 0xA5;
       }},
      {"removing all from an empty set writes nothing",
       [](SharedMemoryCacheSso& c, SharedMemorySection& s) {
         putSentinel(s);
         EXPECT_EQ(c.removeAllSsoCredentials(), kCacheSuccess);
         EXPECT_TRUE(sentinelKept(s));
       }},
      {"removing all empties the shared set",
       [](SharedMemoryCacheSso& c, SharedMemorySection& s) {
         ASSERT_EQ(c.addSsoCredential("Reader A", "Card 1", "PIN", {1}), kCacheSuccess);
         ASSERT_EQ(c.addSsoCredential("Reader B", "Card 2", "FP", {2}), kCacheSuccess);
         EXPECT_EQ(c.removeAllSsoCredentials(), kCacheSuccess);
         EXPECT_TRUE(stored(s).ssoCredentials.empty());
       }},
      {"garbage in the section is zeroed and the load fails",
       [](SharedMemoryCacheSso& c, SharedMemorySection& s) {
         ASSERT_EQ(c.addSsoCredential("Reader A", "Card 1", "PIN", {1}), kCacheSuccess);
         // Covers the whole section, the stored record included. The failed load clears it, so the
         // next load meets zeros and not the same garbage.
         Bytes garbage(s.size(), 0xFF);
         ASSERT_EQ(s.write(garbage.data(), garbage.size()), 0);
         EXPECT_FALSE(c.load());
         const Bytes bytes = s.read(s.size(), 0);
         EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
       }},
      {"empty key parts are refused and change nothing",
       [](SharedMemoryCacheSso& c, SharedMemorySection& s) {
         putSentinel(s);
         Bytes out{1};
         EXPECT_EQ(c.addSsoCredential("", "Card 1", "PIN", {1}), kCacheItemAbsent);
         EXPECT_EQ(c.getSsoCredential("Reader A", "", "PIN", out), kCacheItemAbsent);
         EXPECT_TRUE(out.empty());
         EXPECT_FALSE(c.isSsoCredentialSet("Reader A", "Card 1", ""));
         EXPECT_EQ(c.removeSsoCredential("", "", ""), kCacheItemAbsent);
         EXPECT_TRUE(sentinelKept(s));
       }},
      {"a protection that fails stores nothing and says so",
       [this](SharedMemoryCacheSso& c, SharedMemorySection&) {
         m_protection.refuse = true;
         EXPECT_EQ(c.addSsoCredential("Reader A", "Card 1", "PIN", {1}), kCacheStoreFailure);
         // Lifted before the lookup, so the absence found there comes from the failed add and not
         // from a protection that still refuses.
         m_protection.refuse = false;
         EXPECT_FALSE(c.isSsoCredentialSet("Reader A", "Card 1", "PIN"));
       }},
      {"a set too large for the section is refused",
       [](SharedMemoryCacheSso& c, SharedMemorySection&) {
         ASSERT_EQ(c.addSsoCredential("Reader A", "Card 1", "PIN", {1}), kCacheSuccess);
         EXPECT_EQ(c.addSsoCredential("Reader A", "Card 1", "Big", Bytes(8192, 3)), kCacheStoreFailure);
         EXPECT_FALSE(c.isSsoCredentialSet("Reader A", "Card 1", "Big"));
         EXPECT_TRUE(c.isSsoCredentialSet("Reader A", "Card 1", "PIN"));
       }},
  };
  for (const EdgeRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The creator comes first, since the second handle only opens. Both close at the end of each
    // pass, and with the last handle gone the next row's creator starts from zeros.
    auto cache = makeCache();
    ASSERT_TRUE(cache->isValid());
    auto other = section();
    ASSERT_TRUE(other->isValid());
    row.act(*cache, *other);
  }
}

TEST_F(SsoCacheTest, OpenOnlyNeedsAnExistingSetAndNeverMakesOne) {
  {
    // With no section to open the cache is not valid, yet it still works on its own copy and
    // enciphers there. The probe below opens only, so it cannot make the section it looks for.
    auto alone = makeCache(true);
    EXPECT_FALSE(alone->isValid());
    EXPECT_EQ(alone->addSsoCredential("Reader A", "Card 1", "PIN", {4}), kCacheSuccess);
    EXPECT_TRUE(alone->isSsoCredentialSet("Reader A", "Card 1", "PIN")) << "its own copy, enciphered";
    EXPECT_EQ(alone->entry().ssoCredentials.at(kKey).bytes.size(), 32u);
    EXPECT_FALSE(section()->isValid()) << "no section was made";
  }
  auto creator = makeCache();
  auto reader = makeCache(true);
  EXPECT_TRUE(reader->isValid());
  EXPECT_FALSE(reader->isSsoCredentialSet("Reader A", "Card 1", "PIN"));
}

TEST_F(SsoCacheTest, AnOpenOnlyProcessSeesWhatTheCreatorAddsAtItsNextOperation) {
  auto creator = makeCache();
  // Two pipes keep the processes in step: toParent says the child has looked for the credential
  // before the add, toChild that the parent has added it. Otherwise either look could come at the
  // wrong time.
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t child = fork();
  // The child answers by exit code: 10 for no valid set, 11 for a credential seen too early, 12
  // for none after the add, 13 for wrong bytes. _exit skips the inherited test teardown.
  if (child == 0) {
    auto reader = makeCache(true);
    int code = reader->isValid() ? 0 : 10;
    if (reader->isSsoCredentialSet("Reader A", "Card 1", "PIN")) code = 11;
    (void)!write(toParent[1], "r", 1);
    char c;
    (void)!read(toChild[0], &c, 1);
    Bytes out;
    // The same reader found nothing before, so this get succeeds only if it loads the section
    // again instead of answering from its earlier copy.
    if (code == 0 && reader->getSsoCredential("Reader A", "Card 1", "PIN", out) != kCacheSuccess) code = 12;
    if (code == 0 && out != Bytes{6, 5, 4, 3, 2}) code = 13;
    _exit(code);
  }
  char c;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  ASSERT_EQ(creator->addSsoCredential("Reader A", "Card 1", "PIN", {6, 5, 4, 3, 2}), kCacheSuccess);
  (void)!write(toChild[1], "a", 1);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SsoCacheTest, TheNamedMutexIsHeldFromLoadToSave) {
  auto cache = makeCache();
  ASSERT_EQ(cache->addSsoCredential("Reader A", "Card 1", "PIN", {1}), kCacheSuccess);
  // Another process removes a credential; this one's next change must not bring it back.
  EXPECT_EQ(inChild([this] {
              auto other = makeCache(true);
              return other->removeSsoCredential("Reader A", "Card 1", "PIN") == kCacheSuccess ? 0 : 1;
            }),
            0);
  int protections = 0;
  // Runs inside the add below while the value is enciphered, which is after the load and before
  // the save.
  m_protection.onCall = [&] {
    ++protections;
    // Between this operation's load and its save nobody else gets the named mutex.
    bool taken = true;
    // Another thread has to try, because a Windows mutex is granted again to the thread that owns
    // it. lock(0) does not wait, and the join comes before taken is read.
    std::thread([&] {
      core::IPCMutex other(true, ssoOptions().mutexName, nullptr);
      taken = other.lock(0);
      if (taken) other.unlock();
    }).join();
    EXPECT_FALSE(taken);
  };
  ASSERT_EQ(cache->addSsoCredential("Reader B", "Card 2", "PIN", {2}), kCacheSuccess);
  // The hook refers to locals of this test, so it is removed before they go.
  m_protection.onCall = nullptr;
  EXPECT_EQ(protections, 1);
  // Had the add saved its old copy without loading first, kKey would be back in the section.
  const SsoEntry shared = stored(*section());
  EXPECT_EQ(shared.ssoCredentials.count(kKey), 0u) << "the removal of the other process stays";
  EXPECT_EQ(shared.ssoCredentials.count(GlobalCacheSso::credentialKey("Reader B", "Card 2", "PIN")), 1u);
}

TEST_F(SsoCacheTest, AMutexHeldElsewhereSkipsTheLoadAndTheSave) {
  auto cache = makeCache();
  ASSERT_EQ(cache->addSsoCredential("Reader A", "Card 1", "PIN", {1}), kCacheSuccess);
  auto holder = std::make_unique<cachetest::HeldElsewhere>(
      [this] { return std::make_unique<core::IPCMutex>(true, ssoOptions().mutexName, nullptr); });
  ASSERT_TRUE(holder->held());
  SsoCacheOptions impatient = ssoOptions();
  impatient.waitMs = 20;
  Cache other(true, nullptr, impatient);
  EXPECT_FALSE(other.load());
  // Success says nothing about the shared set here: without a load this cache knows of no
  // credentials, so it leaves the section alone and the stored one survives.
  EXPECT_EQ(other.removeAllSsoCredentials(), kCacheSuccess) << "its copy is empty: nothing to write";
  holder.reset();
  EXPECT_TRUE(cache->isSsoCredentialSet("Reader A", "Card 1", "PIN"));
}

}  // namespace
}  // namespace scframework::cache
