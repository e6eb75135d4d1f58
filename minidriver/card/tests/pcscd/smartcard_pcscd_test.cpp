// The card object over the real PC/SC stack: pcscd with the vpcd reader "Virtual PCD 00 00",
// whose card (tavrin-0242) the stack script serves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "minidriver/card/tests/support/cardobjectfixture.h"
#include "minidriver/settings/globals.h"
#include "platform/pcsc/countingbackend.h"

namespace kelvane::minidriver::testing {
namespace {

const char16_t kReader[] = u"Virtual PCD 00 00";

class CardObjectOverPcscd : public CardObjectFixture {
 protected:
  void SetUp() override {
    CardObjectFixture::SetUp();
    connect(kReader);
  }

  platform::pcsc::CountingScardBackend m_backend;  // pcsc-lite, its calls counted
  platform::pcsc::ScopedScardBackend m_installed{m_backend};
};

TEST_F(CardObjectOverPcscd, ConstructionSendsTheSameCommandsAndStopsTheKeepAlive) {
  useSettings({{u"DisableSM", 1}, {u"CheckCardModification", 1}});
  auto card = createTavrinSmartcard(m_context, m_handle);
  EXPECT_TRUE(card->isValid());
  EXPECT_EQ(trace(), (std::vector<std::string>{kSelectPivTrace, kReadStateRecordTrace, kSelectPivTrace}));
  EXPECT_EQ(m_cache.reader("Virtual PCD 00 00").cardType, 4u);
  EXPECT_FALSE(m_cache.reader("Virtual PCD 00 00").lastUpdate.empty());

  const std::uint64_t polls = m_backend.statusCalls;
  // Longer than two polling periods of a running keep-alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(m_backend.statusCalls, polls);
}

}  // namespace
}  // namespace kelvane::minidriver::testing
