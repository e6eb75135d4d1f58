// The pairing code of a contactless OPACITY card on the real stack, with a card of the test's own
// in vpcd's second slot. This process links the minidriver's groups with the process's real cache
// manager set and a UI engine that types the code into the pairing-code dialog: the card object
// opens the secure channel, sends the code under it and reads container 0's certificate. Then
// mdhost, through the delivered libraries (whose UI engine shows nothing), continues that channel
// from the caches the session shares: no key establishment, no dialog. Last, mdhost --demo signs
// with the card under secure messaging.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "minidriver/cache/cachemanagerex.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/settings/globals.h"
#include "minidriver/ui/pindialog.h"
#include "platform/testing/scriptedui.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/card/vpcdcard.h"
#include "tests/host/demo/linkedminidriver.h"
#include "tests/host/mdhost/libraryhost.h"

namespace kelvane::testing {
namespace {

constexpr char16_t kReader[] = u"Virtual PCD 00 01";

// The card commands traced since the last call, without the reader's own class FF probe.
std::vector<std::string> takeCommands(vcard::VirtualCard& card) {
  std::vector<std::string> commands;
  for (const std::string& line : card.trace())
    if (line.compare(0, 3, "-> ") == 0 && line.compare(3, 2, "FF") != 0) commands.push_back(line.substr(3));
  card.clearTrace();
  return commands;
}
std::size_t countIns(const std::vector<std::string>& commands, const std::string& cla, const std::string& ins,
                     const std::string& p2 = {}) {
  std::size_t count = 0;
  for (const std::string& command : commands)
    if ((cla.empty() || command.compare(0, 2, cla) == 0) && command.compare(3, 2, ins) == 0 &&
        (p2.empty() || command.compare(9, 2, p2) == 0))
      ++count;
  return count;
}

class SmPairingStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* registry = getenv("MD_REGISTRY_FILE");
    ASSERT_NE(registry, nullptr) << "runs in the PC/SC test stack";
    char folder[] = "/tmp/smpairingXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_folder = folder;
    // The credential stores of both processes, away from the account's own.
    for (const char* name : {"data", "runtime"}) std::filesystem::create_directory(m_folder + "/" + name);
    std::filesystem::permissions(m_folder + "/runtime", std::filesystem::perms::owner_all);
    setenv("XDG_DATA_HOME", (m_folder + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (m_folder + "/runtime").c_str(), 1);
  }
  void TearDown() override {
    if (m_vpcd) {
      m_vpcd->remove();
      EXPECT_TRUE(waitCardAbsent(kReader, std::chrono::seconds(10)));
    }
    std::filesystem::remove_all(m_folder);
  }

  // The card in the second slot, once pcscd sees it.
  void insert(vcard::CardState state) {
    if (m_vpcd) {
      m_vpcd->remove();
      ASSERT_TRUE(waitCardAbsent(kReader, std::chrono::seconds(10)));
    }
    m_card = std::make_unique<vcard::VirtualCard>(std::move(state));
    m_vpcd = std::make_unique<vcard::VpcdCard>(*m_card, vcard::VpcdCard::portForSlot(1));
    m_vpcd->insert();
    ASSERT_TRUE(m_vpcd->waitConnected(std::chrono::seconds(10)));
  }
  // The card database entry of the card for the delivered libraries (its ATR), with more values.
  void writeRegistry(const std::string& values = {}) {
    std::string atr;
    for (std::size_t i = 0; i < m_card->atr().size(); ++i) {
      char byte[4];
      std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : ",%02x", m_card->atr()[i]);
      atr += byte;
    }
    const std::string registry = m_folder + "/registry.reg";
    std::ofstream(registry) << "Windows Registry Editor Version 5.00\n\n"
                            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\"
                            << "Corvath PIV/Tavrin Device]\n\"ATR\"=hex:" << atr << "\n\"80000001\"=\"libmdshim64.so\"\n"
                            << values;
    setenv("MD_REGISTRY_FILE", registry.c_str(), 1);
  }

  std::string m_folder;
  std::unique_ptr<vcard::VirtualCard> m_card;
  std::unique_ptr<vcard::VpcdCard> m_vpcd;
};

TEST_F(SmPairingStackTest, DialogCodeOpensTheChannelAnotherProcessContinuesIt) {
  m_card = std::make_unique<vcard::VirtualCard>(vcard::preset("piv-opacity-27"));
  m_vpcd = std::make_unique<vcard::VpcdCard>(*m_card, vcard::VpcdCard::portForSlot(1));
  m_vpcd->insert();
  ASSERT_TRUE(m_vpcd->waitConnected(std::chrono::seconds(10)));
  const std::string code(vcard::kPairingCode.begin(), vcard::kPairingCode.end());

  LinkedMinidriver minidriver(m_card->atr());
  // The process's own cache manager set, as the library's start-up makes it in an application. It
  // stays while the other process runs: the shared caches live as long as a process holds them.
  g_cacheManagerEx.reset(new kelvane::minidriver::CacheManagerEx(true, false));
  platform::testing::ScriptedUi ui;
  ui.modalScripts.push_back({{{}, {platform::ModalInput::Type, kelvane::minidriver::kPinDialogEntry,
                                   std::u16string(code.begin(), code.end())}},
                             {{}, {platform::ModalInput::Command, IDOK}}});

  LibraryHost host(&CardAcquireContext);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  LONG connected = host.connect(kReader);
  while (connected != SCARD_S_SUCCESS && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    connected = host.connect(kReader);
  }
  ASSERT_EQ(connected, SCARD_S_SUCCESS);
  ASSERT_EQ(host.acquireContext(), 0u);

  CARD_DATA& d = host.cardData();
  PBYTE data = nullptr;
  DWORD length = 0;
  ASSERT_EQ(d.pfnCardReadFile(&d, const_cast<LPSTR>("mscp"), const_cast<LPSTR>("ksc00"), 0, &data, &length), 0u);
  ASSERT_NE(data, nullptr);
  const std::vector<BYTE> file(data, data + length);
  d.pfnCspFree(data);
  const auto object = m_card->object(vcard::certificateTag(0x9A));
  ASSERT_TRUE(object);
  const vcard::Bytes certificate = vcard::certificateContent(*object);
  EXPECT_EQ(file, std::vector<BYTE>(certificate.begin(), certificate.end()));

  const std::vector<std::string> commands = takeCommands(*m_card);
  EXPECT_EQ(countIns(commands, "", "87"), 1u) << ::testing::PrintToString(commands);
  EXPECT_GE(countIns(commands, "0C", "CB"), 1u) << ::testing::PrintToString(commands);
  EXPECT_EQ(countIns(commands, "", "20", "98"), 1u) << ::testing::PrintToString(commands);
  // Plain GET DATA only for the establishment: the discovery object and the signer's certificate.
  for (const std::string& command : commands)
    if (command.compare(0, 5, "00 CB") == 0)
      EXPECT_TRUE(command.find("5C 01 7E") != std::string::npos || command.find("5C 03 5F C1 22") != std::string::npos)
          << command;
  EXPECT_TRUE(m_card->verified(0x98));
  EXPECT_EQ(ui.modalRuns().size(), 1u);
  EXPECT_EQ(host.deleteContext(), 0u);

  // The card database entry of this card for the delivered libraries, with their trace log and the
  // modification check, whose read of the card's state record needs the channel.
  writeRegistry("\"LogLevel\"=dword:00000006\n\"LogPath\"=\"" + m_folder + "\"\n" +
                "\"CheckCardModification\"=dword:00000001\n");
  EXPECT_EQ(runHostReader(MD_HOST_PROGRAM, MD_SHIM_LIBRARY, "Virtual PCD 00 01"), 0) << "mdhost --reader";
  const std::vector<std::string> other = takeCommands(*m_card);
  EXPECT_EQ(countIns(other, "", "87"), 0u) << ::testing::PrintToString(other);
  EXPECT_EQ(countIns(other, "", "20", "98"), 0u) << ::testing::PrintToString(other);
  EXPECT_GE(countIns(other, "0C", "CB"), 1u) << "the channel goes on\n" << ::testing::PrintToString(other);
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
    if (entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path());
    log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(log.find("CardAcquireContext"), std::string::npos) << "the library logged";
  EXPECT_EQ(log.find("Prompt credential"), std::string::npos) << log;
  EXPECT_EQ(log.find(code), std::string::npos) << "the pairing code never reaches the log";

  // The demo through the delivered libraries signs under secure messaging. The modification check
  // above dropped the reader's cache entry, session included, so it opens one session of its own
  // with the pairing code from the credential store (no dialog) and sends the PIN and the signature
  // protected.
  EXPECT_EQ(runHostDemo(MD_HOST_PROGRAM, MD_SHIM_LIBRARY, "Virtual PCD 00 01", "piv-opacity-27"), 0) << "mdhost --demo";
  const std::vector<std::string> demo = takeCommands(*m_card);
  EXPECT_EQ(countIns(demo, "00", "87", "04"), 1u) << ::testing::PrintToString(demo);
  EXPECT_EQ(countIns(demo, "0C", "20", "98"), 1u) << ::testing::PrintToString(demo);
  EXPECT_GE(countIns(demo, "0C", "20", "80"), 1u) << ::testing::PrintToString(demo);
  EXPECT_GE(countIns(demo, "0C", "87", "9A"), 1u) << "the signature\n" << ::testing::PrintToString(demo);
  EXPECT_EQ(countIns(demo, "00", "20"), 0u) << ::testing::PrintToString(demo);
}

// A reader that answers the UID command 6A 81 or 6D 00 in front of the contactless OPACITY card:
// the card still counts as contactless by the ATR such a reader gives it. With the preset's
// pairing code stored as its user stores it (mdhost --pairing-code), mdhost's demo through the
// delivered libraries signs with the pairing code, the PIN and the signature all protected, none
// in the clear. Where that ATR's check byte does not hold the interface is not known: the channel
// stays and nothing goes plain, but no pairing code is offered to a card not known to be
// contactless, so the card refuses the PIN without its virtual contact interface. The contact
// cards, whose ATR is a contact one, get their PIN plain.
TEST_F(SmPairingStackTest, ReaderWithoutTheUidCommandKeepsTheChannel) {
  enum class Interface { Contactless, Unknown, Contact };
  struct Row {
    const char* preset;
    std::uint16_t uidAnswer;
    Interface seen;
  };
  for (const Row& row : {Row{"piv-opacity-27", 0x6A81, Interface::Contactless},
                         Row{"piv-opacity-27", 0x6D00, Interface::Contactless},
                         Row{"piv-opacity-27", 0x6A81, Interface::Unknown},
                         Row{"piv-opacity-27", 0x6D00, Interface::Unknown},
                         Row{"piv-opacity-27-contact", 0x6A81, Interface::Contact},
                         Row{"tavrin-0242", 0x6D00, Interface::Contact}}) {
    const bool wrongCheckByte = row.seen == Interface::Unknown;
    char trace[80];
    std::snprintf(trace, sizeof trace, "%s, FF CA answered %04X%s", row.preset, row.uidAnswer,
                  wrongCheckByte ? ", an ATR with a wrong TCK" : "");
    SCOPED_TRACE(trace);
    vcard::CardState state = vcard::preset(row.preset);
    state.faults.push_back(vcard::readerWithoutUid(row.uidAnswer));
    if (wrongCheckByte) state.atr.back() ^= 0x01;
    insert(std::move(state));
    writeRegistry();
    std::string error;
    ASSERT_TRUE(connectWhenPresent(MD_SHIM_LIBRARY, kReader, std::chrono::seconds(10), error)) << error;
    m_card->clearTrace();

    if (row.seen != Interface::Contact)
      EXPECT_EQ(runHostPairingCode(MD_HOST_PROGRAM, "Virtual PCD 00 01", row.preset), 0) << "mdhost --pairing-code";
    const int demoResult = runHostDemo(MD_HOST_PROGRAM, MD_SHIM_LIBRARY, "Virtual PCD 00 01", row.preset);
    const std::vector<std::string> demo = takeCommands(*m_card);
    if (row.seen == Interface::Unknown) {
      EXPECT_GE(countIns(demo, "0C", "20", "80"), 1u) << ::testing::PrintToString(demo);
      EXPECT_EQ(countIns(demo, "00", "20"), 0u) << ::testing::PrintToString(demo);
      EXPECT_EQ(countIns(demo, "00", "87"), countIns(demo, "00", "87", "04")) << ::testing::PrintToString(demo);
      continue;
    }
    EXPECT_EQ(demoResult, 0) << "mdhost --demo";
    if (row.seen == Interface::Contactless) {
      EXPECT_EQ(countIns(demo, "0C", "20", "98"), 1u) << ::testing::PrintToString(demo);
      EXPECT_GE(countIns(demo, "0C", "20", "80"), 1u) << ::testing::PrintToString(demo);
      EXPECT_GE(countIns(demo, "0C", "87", "9A"), 1u) << ::testing::PrintToString(demo);
      EXPECT_EQ(countIns(demo, "00", "20"), 0u) << ::testing::PrintToString(demo);
      EXPECT_EQ(countIns(demo, "00", "87"), countIns(demo, "00", "87", "04")) << ::testing::PrintToString(demo);
    } else {
      EXPECT_GE(countIns(demo, "00", "20", "80"), 1u) << ::testing::PrintToString(demo);
      EXPECT_GE(countIns(demo, "00", "87", "9A"), 1u) << ::testing::PrintToString(demo);
      EXPECT_EQ(std::count_if(demo.begin(), demo.end(), [](const std::string& c) { return c.compare(0, 2, "0C") == 0; }),
                0)
          << ::testing::PrintToString(demo);
    }
  }
}

}  // namespace
}  // namespace kelvane::testing
