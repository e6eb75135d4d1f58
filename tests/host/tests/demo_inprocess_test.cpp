// The demo sequence on the in-process virtual card with the minidriver's groups linked in: the
// whole sequence, and what one context reads from the card only once.
#include <gtest/gtest.h>

#include <algorithm>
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

// The card of ./run.sh demo (container 0: P-256, so ECDSA), and one whose container 0 holds an
// RSA key (host padding, reversed signature).
const char* const kPresets[] = {"tavrin-0242", "tavrin-0242-rsa9a"};

class InProcessDemoTest : public ::testing::TestWithParam<const char*> {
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

  const std::string m_preset = GetParam();
  vcard::VirtualCard m_card{vcard::preset(m_preset)};
  vcard::InProcessCards m_pcsc;
  std::unique_ptr<platform::pcsc::ScopedScardBackend> m_installed;
  LinkedMinidriver m_minidriver{m_card.atr()};
  LibraryHost m_host{&CardAcquireContext};
};

TEST_P(InProcessDemoTest, WholeSequenceVerifiesTheSignature) {
  std::vector<std::string> lines;
  std::vector<std::string> messages;
  std::string missing;
  const bool passed = sequence().run(
      demoUserPin(m_preset),
      [&](const DemoCall& call) {
        lines.push_back(formatDemoCall(call));
        if (call.missing) missing += " " + call.name;
      },
      [&](const std::string& message) { messages.push_back(message); });
  std::string shown;
  for (const std::string& line : lines) shown += line + "\n";
  for (const std::string& message : messages) shown += message + "\n";
  EXPECT_EQ(shown.find(demoUserPin(m_preset)), std::string::npos) << shown;
  EXPECT_EQ(m_host.allocator().liveBlocks(), 0u);
  // Every call of the sequence is built: one that answers unsupported, or a key file that is not
  // in the table, is a regression.
  EXPECT_EQ(missing, "") << shown;
  EXPECT_TRUE(passed) << shown;
  ASSERT_FALSE(messages.empty()) << shown;
  EXPECT_EQ(messages.back(), "demo: signature verified") << shown;
}

// Another container's key signs, and the record keeps every file as read and the signature.
TEST_P(InProcessDemoTest, RecordOfAnotherContainerHoldsWhatWasReadAndSigned) {
  DemoRecord record;
  std::vector<std::string> messages;
  // Container 3: the card authentication key (9E), a signature key.
  const bool passed = sequence().run(
      demoUserPin(m_preset), [](const DemoCall&) {}, [&](const std::string& m) { messages.push_back(m); }, 3,
      &record);
  ASSERT_TRUE(passed) << ::testing::PrintToString(messages);
  std::vector<std::string> names;
  for (const auto& [name, content] : record.files) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"cardid", "mscp/cmapfile", "mscp/ksc03"}));
  ASSERT_EQ(record.files.size(), 3u);
  EXPECT_EQ(record.files[0].second.size(), 16u);
  EXPECT_EQ(certificateOfFile(record.files[2].second), record.certificate);
  EXPECT_EQ(record.digest, sha256(kDemoText));
  EXPECT_EQ(verifyDemoSignature(record.certificate, record.digest, record.signature), "");
  EXPECT_FALSE(opensslSignature(record.certificate, record.signature).empty());
}

// Container 1 (9C) names PIN id 5: the host presents the PIN for that id, and the key signs.
TEST_P(InProcessDemoTest, ContainerNamingAnotherPinSignsAfterThatPin) {
  std::vector<std::string> names;
  std::vector<std::string> messages;
  const bool passed = sequence().run(
      demoUserPin(m_preset), [&](const DemoCall& call) { names.push_back(call.name); },
      [&](const std::string& m) { messages.push_back(m); }, 1);
  EXPECT_TRUE(passed) << ::testing::PrintToString(messages);
  EXPECT_NE(std::find(names.begin(), names.end(), "CardAuthenticateEx(5)"), names.end())
      << ::testing::PrintToString(names);
  EXPECT_EQ(std::find(names.begin(), names.end(), "CardAuthenticatePin(u\"user\")"), names.end());
}

// In one context every certificate is read from the card once.
TEST_P(InProcessDemoTest, SecondCertificateReadAndContainerInfoCostNoApdus) {
  DemoSequence demo = sequence();
  ASSERT_EQ(demo.acquireContext().result, 0u);
  std::vector<BYTE> cmapfile;
  ASSERT_EQ(demo.readFile("mscp", "cmapfile", &cmapfile).result, 0u);
  // Container 0 holds the card's authentication key (9A), a signature key: its certificate is ksc00.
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

  // The first certificate read asks the card for the slot's public key (one GENERATE with P1 81):
  // the certificate must name the key the slot holds. The context keeps the key, so the container
  // info costs nothing (before: the read served the certificate unchecked and the first container
  // info asked for the key).
  EXPECT_EQ(firstRead.apdus, std::optional<std::uint64_t>(1));
  const DemoCall info = demo.getContainerInfo(0);
  const DemoCall again = demo.getContainerInfo(0);
  EXPECT_EQ(demo.deleteContext().result, 0u);
  EXPECT_EQ(m_host.allocator().liveBlocks(), 0u);
  EXPECT_EQ(info.result, 0u);
  EXPECT_EQ(info.apdus, std::optional<std::uint64_t>(0));
  EXPECT_EQ(again.result, 0u);
  EXPECT_EQ(again.apdus, std::optional<std::uint64_t>(0));
}

// The check of the demo's last line holds only for the card's own signature over the hash.
TEST_P(InProcessDemoTest, VerificationRefusesAnotherSignatureOrHash) {
  DemoSequence demo = sequence();
  ASSERT_EQ(demo.acquireContext().result, 0u);
  std::vector<BYTE> cmapfile;
  std::vector<BYTE> file;
  ASSERT_EQ(demo.readFile("mscp", "cmapfile", &cmapfile).result, 0u);
  ASSERT_EQ(demo.readFile("mscp", containerKey(cmapfile, 0).fileName.c_str(), &file).result, 0u);
  ASSERT_EQ(demo.authenticatePin(demoUserPin(m_preset)).result, 0u);
  const std::vector<BYTE> hash = sha256(kDemoText);
  std::vector<BYTE> signature;
  const DemoCall signedHash = demo.signData(0, hash, &signature);
  EXPECT_EQ(demo.deleteContext().result, 0u);
  ASSERT_EQ(signedHash.result, 0u);
  const std::vector<BYTE> certificate = certificateOfFile(file);
  ASSERT_FALSE(certificate.empty());

  EXPECT_EQ(verifyDemoSignature(certificate, hash, signature), "");
  std::vector<BYTE> changed = signature;
  changed[changed.size() / 2] ^= 0x01;
  EXPECT_NE(verifyDemoSignature(certificate, hash, changed), "");
  EXPECT_NE(verifyDemoSignature(certificate, sha256("another text"), signature), "");
  EXPECT_NE(verifyDemoSignature(certificate, hash, {}), "");
}

INSTANTIATE_TEST_SUITE_P(Presets, InProcessDemoTest, ::testing::ValuesIn(kPresets), [](const auto& info) {
  std::string name = info.param;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
});

}  // namespace
}  // namespace kelvane::testing
