// The reader manager on the real stack: a card of the test's own put into vpcd's second slot and
// taken out again reaches the handler as a card insertion and a card removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "minidriver/cache/screadermanager.h"
#include "platform/winerror.h"
#include "tests/card/presets.h"
#include "tests/card/virtualcard.h"
#include "tests/card/vpcdcard.h"
#include "tests/host/mdhost/libraryhost.h"

namespace kelvane::testing {
namespace {

using minidriver::ScEvent;
using Call = std::pair<std::string, ScEvent>;
constexpr char16_t kSecondSlotReader[] = u"Virtual PCD 00 01";

class Recorder {
 public:
  void add(const std::string& reader, ScEvent event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.emplace_back(reader, event);
    m_changed.notify_all();
  }
  // Bounded only so that a lost event fails the test instead of hanging it.
  bool waitFor(const Call& call) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(m_calls.begin(), m_calls.end(), call) != m_calls.end();
    });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Call> m_calls;
};

TEST(ReaderManagerStack, ACardPutInAndTakenOutReachesTheHandler) {
  const std::string reader = "Virtual PCD 00 01";
  ASSERT_TRUE(waitCardAbsent(kSecondSlotReader, std::chrono::seconds(10)));
  Recorder recorder;
  auto manager = std::make_unique<minidriver::ScReaderManager>(nullptr);
  manager->addEventHandler([&](const std::string& name, ScEvent event) { recorder.add(name, event); });
  const auto listed = manager->getReaders();
  EXPECT_NE(std::find(listed.begin(), listed.end(), reader), listed.end());
  ASSERT_EQ(manager->startMonitoring(false, false), S_OK);

  vcard::VirtualCard card(vcard::preset("piv"));
  vcard::VpcdCard vpcd(card, vcard::VpcdCard::portForSlot(1));
  vpcd.insert();
  ASSERT_TRUE(vpcd.waitConnected(std::chrono::seconds(10)));
  EXPECT_TRUE(recorder.waitFor({reader, minidriver::kScCardInserted}));
  vpcd.remove();
  EXPECT_TRUE(recorder.waitFor({reader, minidriver::kScCardRemoved}));
  EXPECT_TRUE(waitCardAbsent(kSecondSlotReader, std::chrono::seconds(10)));
  manager->stopMonitoring(false);
  EXPECT_FALSE(manager->isMonitoring());
}

}  // namespace
}  // namespace kelvane::testing
