// The process's cache manager set through the delivered libraries on the real stack, with a card
// of the test's own in vpcd's second slot: in a user application one cache manager serves every
// context, a second context and a second process are served from the shared cache, and a card
// swapped in the reader is read afresh because the reader monitor made the cache forget the
// reader. The card database is the stack's (the same ATR for both cards), with the trace log on.
// Each test runs in a process of its own (the library reads its settings when it loads).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/host/tests/secondslotcard.h"

namespace kelvane::testing {
namespace {

// The most card commands a warm acquisition may cost: the SELECT and, with the modification
// check, the state record's read.
constexpr std::size_t kWarmApdus = 2;
constexpr char kReader[] = "Virtual PCD 00 01";

class CacheSetStackTest : public SecondSlotCardTest<> {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/cachesetXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_folder = folder;
    // The stack's card database, the trace log of the card's key added to its section.
    const char* stackRegistry = getenv("MD_REGISTRY_FILE");
    ASSERT_NE(stackRegistry, nullptr) << "runs in the PC/SC test stack";
    std::ifstream in(stackRegistry);
    std::stringstream registry;
    registry << in.rdbuf() << "\"LogLevel\"=dword:00000006\n\"LogPath\"=\"" << m_folder << "\"\n";
    m_registry = m_folder + "/registry.reg";
    std::ofstream(m_registry) << registry.str();
    m_stackRegistry = stackRegistry;
    setenv("MD_REGISTRY_FILE", m_registry.c_str(), 1);
  }
  void TearDown() override {
    m_second.reset();
    SecondSlotCardTest<>::TearDown();
    setenv("MD_REGISTRY_FILE", m_stackRegistry.c_str(), 1);
    std::filesystem::remove_all(m_folder);
  }

  // Everything the library logged so far.
  std::string log() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
      if (entry.path().extension() != ".log") continue;
      std::ifstream file(entry.path());
      std::stringstream text;
      text << file.rdbuf();
      all += text.str();
    }
    return all;
  }
  std::size_t logged(const std::string& text) const {
    const std::string all = log();
    std::size_t count = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }
  // The card commands since the last call (the reader's own class FF probe is no card command).
  std::vector<std::string> cardCommands() {
    std::vector<std::string> commands;
    for (const std::string& line : m_card->trace())
      if (line.compare(0, 3, "-> ") == 0 && line.compare(3, 2, "FF") != 0) commands.push_back(line.substr(3));
    m_card->clearTrace();
    return commands;
  }
  // The content of the container's key file as the host reads it ("mscp", the first "k" file).
  static std::vector<BYTE> firstKeyFile(LibraryHost& host) {
    CARD_DATA& d = host.cardData();
    LPSTR buffer = nullptr;
    DWORD size = 0;
    if (d.pfnCardEnumFiles(&d, const_cast<LPSTR>("mscp"), &buffer, &size, 0) != 0 || buffer == nullptr) return {};
    std::string keyFile;
    for (const char* name = buffer; *name != '\0'; name += std::strlen(name) + 1)
      if (name[0] == 'k' && keyFile.empty()) keyFile = name;
    d.pfnCspFree(buffer);
    PBYTE data = nullptr;
    DWORD length = 0;
    if (keyFile.empty() ||
        d.pfnCardReadFile(&d, const_cast<LPSTR>("mscp"), keyFile.data(), 0, &data, &length) != 0 || data == nullptr)
      return {};
    std::vector<BYTE> content(data, data + length);
    d.pfnCspFree(data);
    return content;
  }
  std::vector<BYTE> cardCertificate() const {
    const auto object = m_card->object(vcard::certificateTag(0x9A));
    if (!object) return {};
    const vcard::Bytes content = vcard::certificateContent(*object);
    return std::vector<BYTE>(content.begin(), content.end());
  }

  std::string m_folder, m_registry, m_stackRegistry;
  std::unique_ptr<LibraryHost> m_second;
};

TEST_F(CacheSetStackTest, OneManagerServesTwoContextsAndAnotherProcess) {
  insertCard(vcard::preset("tavrin-0242"));
  const std::size_t cold = cardCommands().size();
  // The host may have loaded the library more than once while the card came in: count from here.
  const std::size_t managers = logged("CacheManager::CacheManager (");
  ASSERT_GE(managers, 1u) << log();

  std::string error;
  m_second = connectWhenPresent(MD_SHIM_LIBRARY, kSecondSlotReader, std::chrono::seconds(10), error);
  ASSERT_TRUE(m_second) << error;
  ASSERT_EQ(m_second->acquireContext(), 0u);
  const std::vector<std::string> warm = cardCommands();
  EXPECT_LE(warm.size(), kWarmApdus) << ::testing::PrintToString(warm);
  EXPECT_LT(warm.size(), cold);
  EXPECT_EQ(logged("CacheManager::CacheManager ("), managers) << "the second context made no manager\n" << log();
  EXPECT_EQ(m_second->deleteContext(), 0u);

  // Another process of the session, with a manager of its own over the same shared memory.
  EXPECT_EQ(runHostReader(MD_HOST_PROGRAM, MD_SHIM_LIBRARY, kReader), 0) << "mdhost --reader";
  const std::vector<std::string> other = cardCommands();
  EXPECT_LE(other.size(), kWarmApdus) << ::testing::PrintToString(other);
}

TEST_F(CacheSetStackTest, ASwappedCardIsReadAfreshAfterTheMonitorForgotTheReader) {
  insertCard(vcard::preset("tavrin-0242"));
  const std::vector<BYTE> first = firstKeyFile(*m_host);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, cardCertificate());
  ASSERT_EQ(m_host->deleteContext(), 0u);
  EXPECT_EQ(m_host->allocator().liveBlocks(), 0u);
  // The host stays loaded: its library's monitor sees the card go.
  m_second = std::move(m_host);

  m_vpcd->remove();
  ASSERT_TRUE(waitCardAbsent(kSecondSlotReader, std::chrono::seconds(10)));
  m_vpcd.reset();
  const std::string forgotten = std::string("CacheManager::smartcardEvent::removeReader (reader = ") + kReader + ")";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (logged(forgotten) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(logged(forgotten), 1u) << log();

  insertCard(vcard::preset("tavrin-0242-rsa9a"));
  const std::vector<BYTE> second = firstKeyFile(*m_host);
  EXPECT_EQ(second, cardCertificate());
  EXPECT_NE(second, first);
}

}  // namespace
}  // namespace kelvane::testing
