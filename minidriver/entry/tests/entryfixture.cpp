/*
 * Builds the process-wide surroundings an entry-point test runs in and takes them down again:
 * registry store, log folder, PC/SC backend, module handle and card factory. SetUp must keep its
 * order, since the settings are written through the registry store and the CARD_DATA is made from
 * handles that the scripted backend has opened. Callbacks given to the factory and the event sink
 * capture the fixture, so TearDown replaces them before the fixture dies. The log helpers read the
 * folder from disk at each call, so they see what has been written so far.
 */
#include "minidriver/entry/tests/entryfixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/contextbinding.h"
#include "minidriver/settings/eventlog.h"
#include "minidriver/settings/filelogger.h"
#include "platform/eventlog.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/settings/xmlconfiguration.h"
#include "platform/registry.h"
#include "scframework/core/textutils.h"
#include "tests/host/hostcarddata.h"

namespace kelvane::minidriver::testing {

namespace {

constexpr char16_t kCardName[] = u"Entry Test Card";

}  // namespace

void EntryFixture::SetUp() {
  platform::setRegistryStore(platform::makeMemoryRegistryStore());
  char pattern[] = "/tmp/md_entry_XXXXXX";
  // mkdtemp replaces the X characters in place, which is why the pattern is a writable array and
  // the folder name is taken from it afterwards.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  m_folder = pattern;
  g_logger.reset(new FileLogger(scframework::core::toWide(m_folder).c_str(), u"entry", 4));
  useSettings({{u"LogLevel", 4}});
  // The address of a member serves as a non-null handle; the former value is kept for TearDown to
  // put back.
  m_previousModule = g_moduleHandle.exchange(reinterpret_cast<HMODULE>(&m_moduleToken));

  platform::pcsc::ScriptedReader readerA(u"Reader A");
  readerA.attributes[SCARD_ATTR_DEVICE_FRIENDLY_NAME_W] = kelvane::testing::wideBytes(u"Friendly Reader A");
  m_readerA = m_pcsc.addReader(readerA);
  m_readerB = m_pcsc.addReader(platform::pcsc::ScriptedReader(u"Reader B"));
  platform::pcsc::setScardBackend(&m_pcsc);
  m_hContext = m_pcsc.openContext();
  m_hCard = m_pcsc.connectHandle(m_readerA);
  m_cardData = kelvane::testing::makeCardData(m_hContext, m_hCard);

  setSmartcardFactory([this](SCARDCONTEXT hSCardCtx, SCARDHANDLE hScard) {
    return std::unique_ptr<SmartcardInterface>(new kelvane::testing::FakeSmartcard(m_script, hSCardCtx, hScard));
  });
}

void EntryFixture::captureWarningEvents() {
  platform::setEventSink([this](const platform::EventRecord& record) {
    for (const auto& text : record.strings) m_events.push_back(narrow(text));
  });
  g_eventLog.reset(new EventLog(u"Kelvane Tavrin Minidriver"));
}

void EntryFixture::offerPinPadWhileSet() {
  m_pcsc.setControlHandler(m_readerA, [this](DWORD code, const std::vector<BYTE>&, std::vector<BYTE>& out) {
    if (code != CM_IOCTL_GET_FEATURE_REQUEST || !m_pinPad) return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
    // One tag-length-value entry: tag 0x06, length 4, then the control code 0x42000DB2 with its
    // most significant byte first.
    out = {0x06, 0x04, 0x42, 0x00, 0x0D, 0xB2};
    return static_cast<LONG>(SCARD_S_SUCCESS);
  });
}

// The context is deleted while the backend is still installed, and before the allocator checks,
// because its blocks would otherwise count as live. The folder goes last, after the logger that
// writes into it.
void EntryFixture::TearDown() {
  g_eventLog.reset();
  platform::setEventSink(nullptr);
  if (m_cardData.pvVendorSpecific != nullptr) deleteContext(&m_cardData);
  EXPECT_EQ(m_allocator.liveBlocks(), 0u);
  EXPECT_EQ(m_allocator.badFrees(), 0u);
  setSmartcardFactory({});
  platform::pcsc::setScardBackend(nullptr);
  g_moduleHandle.store(m_previousModule);
  g_settings.reset();
  g_logger.reset();
  platform::setRegistryStore(nullptr);
  std::filesystem::remove_all(m_folder);
}

void EntryFixture::useSettings(const std::vector<RegistrySetting>& values) {
  // Values from earlier calls stay in the key: LogLevel 0 overwrites the 4 from SetUp, but a name
  // not given again keeps its value.
  const std::u16string path = std::u16string(kCardKeyPrefix) + kCardName;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (const RegistrySetting& setting : values) {
    // REG_DWORD data is stored least significant byte first, so 4 becomes 04 00 00 00.
    const BYTE bytes[4] = {static_cast<BYTE>(setting.value), static_cast<BYTE>(setting.value >> 8),
                           static_cast<BYTE>(setting.value >> 16), static_cast<BYTE>(setting.value >> 24)};
    ASSERT_EQ(RegSetValueExW(key, setting.name, 0, REG_DWORD, bytes, sizeof(bytes)), ERROR_SUCCESS);
  }
  RegCloseKey(key);
  g_settings.reset(new MinidriverSettings(kCardName, ConfigurationLoader::getInstance().load({m_folder})));
}

void EntryFixture::useLogLevel(DWORD level) {
  g_logger.reset(new FileLogger(scframework::core::toWide(m_folder).c_str(), u"entry", level));
}

void EntryFixture::bindContext() {
  // A successful acquireContext returns with the context lock held, so it is left before the card
  // object is built.
  ASSERT_EQ(acquireContext(&m_cardData), 0u);
  leaveContext(&m_cardData);
  ASSERT_EQ(buildContextSmartcard(&m_cardData), 0u);
}

std::vector<std::string> EntryFixture::logLines() const {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      // The prefix is cut only when its marker starts within the first 16 characters, so the same
      // words later in a message stay. With the marker at 9 and the next ") " at 20, the text
      // starts at 22.
      const std::size_t thread = line.find("(Thread = ");
      if (thread != std::string::npos && thread < 16) line = line.substr(line.find(") ", thread) + 2);
      lines.push_back(line);
    }
  }
  return lines;
}

int EntryFixture::findLine(const std::string& text) const {
  const std::vector<std::string> lines = logLines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == text) return static_cast<int>(i);
  }
  return -1;
}

bool EntryFixture::hasLineContaining(const std::string& text) const {
  for (const std::string& line : logLines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kelvane::minidriver::testing
