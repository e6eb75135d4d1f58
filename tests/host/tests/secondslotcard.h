// The fixture of the stack tests that bring their own virtual card: the card in vpcd's second
// slot, the delivered libraries connected to it with a context acquired, and at the end the
// context deleted, the host's blocks checked and the card taken out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/card/virtualcard.h"
#include "tests/card/vpcdcard.h"
#include "tests/host/mdhost/libraryhost.h"

namespace kelvane::testing {

inline constexpr char16_t kSecondSlotReader[] = u"Virtual PCD 00 01";

template <typename Base = ::testing::Test>
class SecondSlotCardTest : public Base {
 protected:
  void insertCard(vcard::CardState state) {
    m_card = std::make_unique<vcard::VirtualCard>(std::move(state));
    m_vpcd = std::make_unique<vcard::VpcdCard>(*m_card, vcard::VpcdCard::portForSlot(1));
    m_vpcd->insert();
    ASSERT_TRUE(m_vpcd->waitConnected(std::chrono::seconds(10)));
    std::string error;
    m_host = connectWhenPresent(MD_SHIM_LIBRARY, kSecondSlotReader, std::chrono::seconds(10), error);
    ASSERT_TRUE(m_host) << error;
    ASSERT_EQ(m_host->acquireContext(), 0u);
  }
  void TearDown() override {
    if (m_host) {
      EXPECT_EQ(m_host->deleteContext(), 0u);
      EXPECT_EQ(m_host->allocator().liveBlocks(), 0u);
      EXPECT_EQ(m_host->allocator().badFrees(), 0u);
      m_host.reset();
    }
    if (m_vpcd) {
      m_vpcd->remove();
      // The next card must not come in before pcscd has seen this one go.
      EXPECT_TRUE(waitCardAbsent(kSecondSlotReader, std::chrono::seconds(10)));
    }
  }
  // Whether a command the card traced starts with the prefix.
  bool traced(const std::string& prefix) const {
    for (const auto& line : m_card->trace())
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

  std::unique_ptr<vcard::VirtualCard> m_card;
  std::unique_ptr<vcard::VpcdCard> m_vpcd;
  std::unique_ptr<LibraryHost> m_host;
};

}  // namespace kelvane::testing
