// A second context on the same reader served from the shared cache, on the in-process virtual
// card with the minidriver's groups linked in: in the same process and in another process of the
// session (a forked child with a cache manager of its own), counted by the card's APDU counter.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "minidriver/cache/testing/processcaches.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/settings/globals.h"
#include "scframework/cache/globalcache.h"
#include "tests/card/bytes.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"
#include "tests/host/demo/demosequence.h"
#include "tests/host/demo/linkedminidriver.h"
#include "tests/host/mdhost/libraryhost.h"
#include "scframework/card/cachedoor.h"

namespace kelvane::testing {
namespace {

// A value the test plants in the data cache itself.
const scframework::card::CacheAdmission kPlanted =
    *scframework::card::CacheDoor::admit({scframework::card::CacheSource::OwnBookkeeping}, nullptr);

constexpr char16_t kReader[] = u"Virtual PCD 00 00";
constexpr char kReaderName[] = "Virtual PCD 00 00";
// The most card commands a warm acquisition may cost: the SELECT and, with the modification
// check, the state record's read. The reader's own UID probe (class FF) is no card command.
constexpr std::size_t kWarmApdus = 2;

class SharedCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_installed = std::make_unique<platform::pcsc::ScopedScardBackend>(m_pcsc);
    m_pcsc.addCard(m_card, kReader);
    m_minidriver.useSharedCache(kReaderName);
  }
  // One context on a connection of its own, acquired and deleted: the card commands the
  // acquisition sent (hexadecimal), or nothing when it failed.
  std::optional<std::vector<std::string>> acquireOnce() {
    LibraryHost host(&CardAcquireContext);
    if (host.connect(kReader) != SCARD_S_SUCCESS) return std::nullopt;
    DemoSequence demo(host.cardData(), &CardAcquireContext,
                      [this]() -> std::optional<std::uint64_t> { return m_card.apduCount(); });
    m_card.clearTrace();
    const DemoCall call = demo.acquireContext();
    std::vector<std::string> commands;
    for (const std::string& line : m_card.trace())
      if (line.compare(0, 3, "-> ") == 0 && line.compare(3, 2, "FF") != 0) commands.push_back(line.substr(3));
    if (call.result != 0 || demo.deleteContext().result != 0) return std::nullopt;
    return commands;
  }

  vcard::VirtualCard m_card{vcard::preset("tavrin-0242")};
  vcard::InProcessCards m_pcsc;
  std::unique_ptr<platform::pcsc::ScopedScardBackend> m_installed;
  LinkedMinidriver m_minidriver{m_card.atr()};
};

TEST_F(SharedCacheTest, ASecondContextInThisProcessAndInAnotherIsServedFromTheSharedCache) {
  const auto cold = acquireOnce();
  ASSERT_TRUE(cold.has_value());
  const auto warm = acquireOnce();
  ASSERT_TRUE(warm.has_value());
  EXPECT_LE(warm->size(), kWarmApdus) << ::testing::PrintToString(*warm);
  EXPECT_LT(warm->size(), cold->size());

  // Another process of the session: nothing of this process's manager, only the shared memory.
  const pid_t child = fork();
  if (child == 0) {
    auto own = m_minidriver.processCaches()->makeManager();
    own->addReader(kReaderName);
    g_cacheManagerEx.reset(new kelvane::minidriver::testing::RecordingCacheManagerEx(own.get(), false));
    const auto commands = acquireOnce();
    g_cacheManagerEx.reset();
    _exit(!commands ? 100 : static_cast<int>(std::min<std::size_t>(commands->size(), 99)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 100) << "the child's acquisition failed";
  EXPECT_LE(static_cast<std::size_t>(WEXITSTATUS(status)), kWarmApdus) << "the child's card commands";
}

TEST_F(SharedCacheTest, WithTheModificationCheckAWarmContextSelectsAndReadsTheStateRecordOnly) {
  ASSERT_TRUE(setDemoCardValue(u"CheckCardModification", 1));
  ASSERT_TRUE(acquireOnce().has_value());
  const auto warm = acquireOnce();
  ASSERT_TRUE(warm.has_value());
  EXPECT_EQ(*warm, (std::vector<std::string>{"00 B0 82 00 00", "00 A4 04 0C 0B A0 00 00 03 08 00 00 10 00 01 00"}))
      << "the state record, then the SELECT";
}

// A damaged saved container map in the shared cache: the acquisition drops the record, numbers
// the containers from the card again and saves a sound map; the next ones use it.
TEST_F(SharedCacheTest, ADamagedSavedContainerMapIsRebuiltFromTheCard) {
  ASSERT_TRUE(acquireOnce().has_value());
  kelvane::minidriver::CacheManager& cache = *m_minidriver.sharedCache();
  std::vector<std::uint8_t> map;
  ASSERT_TRUE(cache.getData(kReaderName, "VIRTUAL_CONTAINER_MAP", map));
  ASSERT_TRUE(cache.addData(kPlanted, kReaderName, "VIRTUAL_CONTAINER_MAP", vcard::fromHex("0500000000000000")));
  ASSERT_TRUE(acquireOnce().has_value()) << "the damaged record fails the acquisition";
  std::vector<std::uint8_t> rebuilt;
  ASSERT_TRUE(cache.getData(kReaderName, "VIRTUAL_CONTAINER_MAP", rebuilt));
  EXPECT_EQ(rebuilt, map);
  // The other entries stayed: the acquisition after the rebuild is warm.
  ASSERT_TRUE(acquireOnce().has_value());
  const auto warm = acquireOnce();
  ASSERT_TRUE(warm.has_value());
  EXPECT_LE(warm->size(), kWarmApdus);
}

// Key establishments (GENERAL AUTHENTICATE of the secure-messaging key 04) the card received.
std::size_t keyEstablishments(const vcard::VirtualCard& card) {
  const std::vector<std::string> trace = card.trace();
  return static_cast<std::size_t>(std::count_if(trace.begin(), trace.end(), [](const std::string& line) {
    if (line.compare(0, 3, "-> ") != 0) return false;
    const std::optional<vcard::Command> command = vcard::parseCommand(vcard::fromHex(line.substr(3)));
    return command && command->ins == 0x87 && command->p2 == 0x04;
  }));
}

// A context holds an OPACITY session on a contact card (secure messaging forced), shared through
// the reader's record. Another card object of the reader runs plain (the setting off when it came)
// and its first content load fails: it keeps the reader's choice without writing over the record
// of a live session, so the first context's PIN goes on in the session it holds, without a second
// key establishment, and the card sees no counter or chaining value twice.
TEST(SharedCacheSession, AnotherCardObjectsFailedLoadLeavesTheLiveSessionItFinds) {
  const char* const preset = "piv-opacity-27-contact";
  vcard::VirtualCard card{vcard::preset(preset)};
  vcard::InProcessCards pcsc;
  platform::pcsc::ScopedScardBackend installed{pcsc};
  pcsc.addCard(card, kReader);
  LinkedMinidriver minidriver{card.atr()};
  kelvane::minidriver::CacheManager& cache = minidriver.useSharedCache(kReaderName);
  const auto counted = [&card]() -> std::optional<std::uint64_t> { return card.apduCount(); };
  ASSERT_TRUE(setDemoCardValue(u"EnableForceSM", 1));
  LibraryHost first(&CardAcquireContext);
  ASSERT_EQ(first.connect(kReader), SCARD_S_SUCCESS);
  card.clearTrace();
  DemoSequence demo(first.cardData(), &CardAcquireContext, counted);
  ASSERT_EQ(demo.acquireContext().result, 0u);
  scframework::cache::SmSessionValues live;
  ASSERT_TRUE(cache.getSMSession(kReaderName, live));
  ASSERT_FALSE(live.encKey.empty()) << "the session is in the reader's record";
  live.wipe();
  ASSERT_EQ(keyEstablishments(card), 1u);

  // The reader's entry emptied (as by a process that found the card changed): the other card
  // object reads the card, plainly, and the card fails its first read of the discovery object.
  ASSERT_TRUE(setDemoCardValue(u"EnableForceSM", 0));
  ASSERT_TRUE(cache.removeReader(kReaderName));
  vcard::FaultRule refused;
  refused.name = "the discovery object refused once";
  refused.pattern = vcard::fromHex("00 CB 3F FF 00 00 03 5C 01 7E");
  card.addFault(refused);
  {
    LibraryHost second(&CardAcquireContext);
    ASSERT_EQ(second.connect(kReader), SCARD_S_SUCCESS);
    DemoSequence other(second.cardData(), &CardAcquireContext, counted);
    EXPECT_EQ(other.acquireContext().result, 0u) << "the second load";
    EXPECT_EQ(other.deleteContext().result, 0u);
  }
  ASSERT_EQ(card.state().faults.at(0).fired, 1u) << "the first load failed";
  ASSERT_TRUE(setDemoCardValue(u"EnableForceSM", 1));

  EXPECT_EQ(demo.authenticatePin(demoUserPin(preset)).result, 0u);
  EXPECT_EQ(keyEstablishments(card), 1u);
  EXPECT_EQ(card.secureMessagingReuses(), std::vector<std::string>());
  EXPECT_EQ(demo.deleteContext().result, 0u);
}

}  // namespace
}  // namespace kelvane::testing
