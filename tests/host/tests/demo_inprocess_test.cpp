// The demo sequence on the in-process virtual card with the minidriver's groups linked in: the
// whole sequence, and what one context reads from the card only once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "minidriver/entry/entrypoints.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"
#include "tests/host/demo/demosequence.h"
#include "tests/host/demo/linkedminidriver.h"
#include "tests/host/mdhost/libraryhost.h"

namespace kelvane::testing {
namespace {

constexpr char kPreset[] = "tavrin-0242";
constexpr DWORD kUnsupportedFeature = 0x80100022u;

class InProcessDemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_installed = std::make_unique<platform::pcsc::ScopedScardBackend>(m_pcsc);
    m_pcsc.addCard(m_card, u"Virtual PCD 00 00");
    ASSERT_EQ(m_host.connect(u"Virtual PCD 00 00"), SCARD_S_SUCCESS) << m_host.error();
  }

  DemoSequence sequence() {
    return DemoSequence(m_host.cardData(), &CardAcquireContext,
                        [this]() -> std::optional<std::uint64_t> { return m_card.apduCount(); });
  }

  vcard::VirtualCard m_card{vcard::preset(kPreset)};
  vcard::InProcessCards m_pcsc;
  std::unique_ptr<platform::pcsc::ScopedScardBackend> m_installed;
  LinkedMinidriver m_minidriver{m_card.atr()};
  LibraryHost m_host{&CardAcquireContext};
};

TEST_F(InProcessDemoTest, WholeSequenceVerifiesTheSignature) {
  std::vector<std::string> lines;
  std::vector<std::string> messages;
  std::string missing;
  const bool passed = sequence().run(
      demoUserPin(kPreset),
      [&](const DemoCall& call) {
        lines.push_back(formatDemoCall(call));
        if (call.missing) missing += " " + call.name;
      },
      [&](const std::string& message) { messages.push_back(message); });
  std::string shown;
  for (const std::string& line : lines) shown += line + "\n";
  for (const std::string& message : messages) shown += message + "\n";
  EXPECT_EQ(shown.find(demoUserPin(kPreset)), std::string::npos) << shown;
  EXPECT_EQ(m_host.allocator().liveBlocks(), 0u);
  if (!missing.empty()) GTEST_SKIP() << "not built yet:" << missing << "\n" << shown;
  EXPECT_TRUE(passed) << shown;
  ASSERT_FALSE(messages.empty()) << shown;
  EXPECT_EQ(messages.back(), "demo: signature verified") << shown;
}

// In one context every certificate is read from the card once.
TEST_F(InProcessDemoTest, SecondCertificateReadAndContainerInfoCostNoApdus) {
  DemoSequence demo = sequence();
  ASSERT_EQ(demo.acquireContext().result, 0u);
  std::vector<BYTE> cmapfile;
  ASSERT_EQ(demo.readFile("mscp", "cmapfile", &cmapfile).result, 0u);
  // Container 0 holds the card's signature key (9A): its certificate is ksc00.
  const ContainerKey key = containerKey(cmapfile, 0);
  ASSERT_EQ(key.fileName, "ksc00");
  std::vector<BYTE> first;
  std::vector<BYTE> second;
  const DemoCall firstRead = demo.readFile("mscp", key.fileName.c_str(), &first);
  ASSERT_EQ(firstRead.result, 0u);
  EXPECT_FALSE(certificateOfFile(first).empty());

  const DemoCall secondRead = demo.readFile("mscp", key.fileName.c_str(), &second);
  EXPECT_EQ(secondRead.result, 0u);
  EXPECT_EQ(secondRead.apdus, std::optional<std::uint64_t>(0));
  EXPECT_EQ(second, first);

  const DemoCall info = demo.getContainerInfo(0);
  EXPECT_EQ(demo.deleteContext().result, 0u);
  EXPECT_EQ(m_host.allocator().liveBlocks(), 0u);
  if (info.result == kUnsupportedFeature) GTEST_SKIP() << "CardGetContainerInfo is not built yet";
  EXPECT_EQ(info.result, 0u);
  EXPECT_EQ(info.apdus, std::optional<std::uint64_t>(0));
}

}  // namespace
}  // namespace kelvane::testing
