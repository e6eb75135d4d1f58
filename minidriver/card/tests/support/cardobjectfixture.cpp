/*
 * Sets up the process-wide state a card object works with and reads back what it logged. SetUp()
 * fills the globals for logger, capabilities, settings and cache manager and registers a factory
 * whose services answer from the test's script; TearDown() undoes this in an order that lets users
 * go before what they use. Settings travel through an in-memory registry store into a new settings
 * object. Commands sent to the card are recovered from the log files in a temporary folder, so
 * that folder must exist before the logger and outlive it.
 */
#include "minidriver/card/tests/support/cardobjectfixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "minidriver/settings/filelogger.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/settings/xmlconfiguration.h"
#include "platform/pcsc/winscard.h"
#include "platform/registry.h"
#include "scframework/card/cardservice.h"
#include "scframework/core/textutils.h"

namespace kelvane::minidriver::testing {

namespace {
// Not owned: the service belongs to whoever called the factory, so this is valid only while that
// owner keeps it.
ScriptedPivService* g_lastService = nullptr;
// Names both the registry key written by useSettings() and the settings object made from it, so
// the two have to agree.
constexpr char16_t kCardName[] = u"Test Card";
}  // namespace

ServiceResult ScriptedPivService::loadCardContent() {
  // Counted first, so the hook sees 1 on the first load. The hook also runs on a load that then
  // throws.
  ++loads;
  if (m_script.onLoad) m_script.onLoad(loads);
  if (m_script.throwOnLoad) throw std::runtime_error("content load failed");
  // Each queued result serves one load and an empty queue means success: with one failure queued,
  // the first load fails and the second succeeds.
  if (m_script.loadResults.empty()) return ServiceResult::Success;
  const ServiceResult result = m_script.loadResults.front();
  m_script.loadResults.pop_front();
  return result;
}

ServiceResult ScriptedPivService::readStateRecord(scframework::card::Bytes& record, bool) {
  // A scripted record is returned without reading; otherwise record 2 is read, and the caller's
  // flag is ignored either way.
  if (m_script.stateRecord) {
    record = *m_script.stateRecord;
    return ServiceResult::Success;
  }
  return readRecord(2, record, true);
}

void ScriptedPivService::setSettings(scframework::card::Settings settings) {
  // Keeps a copy of each set in the order received before passing it on.
  handedSettings.push_back(settings);
  PivService::setSettings(settings);
}

// Null after SetUp() until the factory has made a service.
ScriptedPivService* CardObjectFixture::lastService() { return g_lastService; }

void CardObjectFixture::SetUp() {
  // Comes before useSettings(), which writes under HKEY_LOCAL_MACHINE and must reach the memory
  // store.
  platform::setRegistryStore(platform::makeMemoryRegistryStore());
  // A writable array, because mkdtemp() replaces the six X in place.
  char pattern[] = "/tmp/md_cardobj_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  m_folder = pattern;
  g_logger.reset(new FileLogger(scframework::core::toWide(m_folder).c_str(), u"cardobj", 4));
  auto* capabilities = new RecordingCapabilities();
  // A plain pointer for the tests; g_capabilities owns the object and deletes it in TearDown().
  m_pCapabilities = capabilities;
  g_capabilities.reset(capabilities);
  useSettings({});
  useCacheManager(true);
  g_lastService = nullptr;
  scframework::card::setPivServiceFactory([this](scframework::iso7816::ApduStack* connection,
                                                 const scframework::iso7816::Aid& aid,
                                                 const scframework::iso7816::Aid& secondAid, std::int32_t cardType) {
    auto service = std::make_unique<ScriptedPivService>(connection, aid, secondAid, cardType, m_script);
    // Taken before the move below empties the unique_ptr.
    g_lastService = service.get();
    return std::unique_ptr<scframework::card::CardService>(std::move(service));
  });
}

void CardObjectFixture::TearDown() {
  // A test that never connected has zero handles and skips both calls. The card handle goes first
  // because it was opened within the context.
  if (m_handle) SCardDisconnect(m_handle, SCARD_LEAVE_CARD);
  if (m_context) SCardReleaseContext(m_context);
  m_handle = 0;
  m_context = 0;
  // The factory from SetUp() captured this fixture, so it must not stay registered after the
  // fixture is gone.
  scframework::piv::registerPivService();
  g_cacheManagerEx.reset();
  g_settings.reset();
  g_capabilities.reset();
  g_logger.reset();
  platform::setRegistryStore(nullptr);
  // Only after the logger is gone, since its files are in this folder.
  std::filesystem::remove_all(m_folder);
}

void CardObjectFixture::connect(const char16_t* reader) {
  // A failed ASSERT leaves only this helper, not the test; the handles still at 0 are then skipped
  // by TearDown().
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_context), SCARD_S_SUCCESS);
  DWORD protocol = 0;
  ASSERT_EQ(SCardConnectW(m_context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_handle,
                          &protocol),
            SCARD_S_SUCCESS);
}

void CardObjectFixture::useSettings(const std::vector<CardSetting>& values) {
  const std::u16string path = std::u16string(kCardKeyPrefix) + kCardName;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (const CardSetting& setting : values) {
    // A REG_DWORD is stored low byte first: 0x0102 becomes 02 01 00 00.
    const BYTE bytes[4] = {static_cast<BYTE>(setting.value), static_cast<BYTE>(setting.value >> 8),
                           static_cast<BYTE>(setting.value >> 16), static_cast<BYTE>(setting.value >> 24)};
    ASSERT_EQ(RegSetValueExW(key, setting.name, 0, REG_DWORD, bytes, sizeof(bytes)), ERROR_SUCCESS);
  }
  RegCloseKey(key);
  // Built after the values are written. Values from an earlier call stay in the key unless they
  // are written again.
  g_settings.reset(new MinidriverSettings(kCardName, ConfigurationLoader::getInstance().load({m_folder})));
}

void CardObjectFixture::dropSettings() { g_settings.reset(); }

void CardObjectFixture::useCacheManager(bool present, bool userAppMode) {
  // With present false the manager still exists but holds a null cache.
  g_cacheManagerEx.reset(new RecordingCacheManagerEx(present ? &m_cache : nullptr, userAppMode));
}

std::string CardObjectFixture::logText() const {
  std::string text;
  // Reads every file in the folder, so the name the logger gives its file does not matter.
  for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
    std::ifstream in(entry.path());
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

std::vector<std::string> CardObjectFixture::trace() const {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find("CAPDU - ");
      if (at == std::string::npos) continue;
      // The marker is 8 characters long, so what remains starts at the first command byte. The
      // loop below removes the trailing blanks and the carriage return that getline() leaves.
      std::string command = line.substr(at + 8);
      while (!command.empty() && (command.back() == '\r' || command.back() == ' ')) command.pop_back();
      lines.push_back(command);
    }
  }
  return lines;
}

}  // namespace kelvane::minidriver::testing
