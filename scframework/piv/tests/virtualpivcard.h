// A PIV service over a virtual card in the in-process reader, with the PIV application selected
// and, when asked, a recording data cache installed. One at a time: each installs the PC/SC
// backend of the process.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pcsc/winscard.h"
#include "scframework/card/tests/cardtest.h"
#include "scframework/card/tests/recordingcache.h"
#include "scframework/iso7816/scardreader.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/pivtables.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/pivkeys.h"
#include "tests/card/presets.h"

namespace scframework::piv::testing {

inline iso7816::Aid pivAid() { return iso7816::Aid(kPivAid.data(), kPivAid.size()); }

// The service with its key-history summary and information lists in view.
class InspectablePivService : public PivService {
 public:
  using PivService::PivService;
  const KeyHistorySummary* keyHistory() const { return m_pKeyHistorySummary.get(); }
  const std::vector<KeyContainerRecord>* keyContainers() const { return m_pKeyContainerInfo.get(); }
  const std::vector<ContainerInfoRecord>* containers() const { return m_pContainerInfo.get(); }
  void setKeyHistory(std::unique_ptr<KeyHistorySummary> summary) { m_pKeyHistorySummary = std::move(summary); }
  void setKeyContainers(std::unique_ptr<std::vector<KeyContainerRecord>> records) {
    m_pKeyContainerInfo = std::move(records);
  }
};

class VirtualPivCard {
 public:
  explicit VirtualPivCard(const std::string& preset, bool withCache = true, std::int32_t cardType = 0)
      : m_card(vcard::preset(preset)) {
    m_pcsc.addCard(m_card, u"Virtual PCD 00 00");
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_context), SCARD_S_SUCCESS);
    DWORD protocol = 0;
    EXPECT_EQ(SCardConnectW(m_context, u"Virtual PCD 00 00", SCARD_SHARE_SHARED,
                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_handle, &protocol),
              SCARD_S_SUCCESS);
    m_reader = std::make_unique<iso7816::SCardReader>(m_context, m_handle, nullptr, 1, false);
    m_service = std::make_unique<InspectablePivService>(m_reader.get(), pivAid(), iso7816::Aid(), cardType);
    if (withCache) m_service->setDataCacheCallbacks(cache.callbacks());
    EXPECT_EQ(m_service->selectApplication(false), card::ServiceResult::Success);
    cache.calls.clear();
    m_card.resetCounters();
  }
  ~VirtualPivCard() {
    m_service.reset();
    m_reader.reset();
    SCardDisconnect(m_handle, SCARD_LEAVE_CARD);
    SCardReleaseContext(m_context);
  }
  VirtualPivCard(const VirtualPivCard&) = delete;
  VirtualPivCard& operator=(const VirtualPivCard&) = delete;

  InspectablePivService& service() { return *m_service; }
  vcard::VirtualCard& card() { return m_card; }
  std::uint64_t commands() const { return m_card.apduCount(); }

  card::testing::RecordingCache cache;

 private:
  vcard::VirtualCard m_card;
  vcard::InProcessCards m_pcsc;
  platform::pcsc::ScopedScardBackend m_installed{m_pcsc};
  SCARDCONTEXT m_context = 0;
  SCARDHANDLE m_handle = 0;
  std::unique_ptr<iso7816::SCardReader> m_reader;
  std::unique_ptr<InspectablePivService> m_service;
};

// The card content loaded with the settings the card object hands the service (loadOtherKeys
// always on: the administration key enters the content).
inline card::ServiceResult loadContentAsTheCardObject(PivService& service, card::Settings settings = {}) {
  settings.loadOtherKeys = true;
  service.setSettings(settings);
  return service.loadCardContent();
}

// The administration key authenticated as the card object does it for a host's administrator
// (PIN id 2): a challenge from the card for the challenge-response credential of the loaded
// content, enciphered with the key on the host's side, goes back as that credential's secret.
// The content must hold the administration key (loadContentAsTheCardObject).
// Until a reset or another application's selection the card then takes PUT DATA and key
// generation.
inline card::ServiceResult authenticateAdministrator(PivService& service, const card::Bytes& key = vcard::kAdminKey) {
  const datamodel::Credential* admin = datamodel::findChallengeResponseCredential(service.getCredentials());
  if (admin == nullptr) return card::ServiceResult::InvalidParameter;
  card::Bytes challenge;
  const card::ServiceResult asked = service.getChallenge(admin->getCredentialId(), challenge);
  if (asked != card::ServiceResult::Success) return asked;
  const std::optional<card::Bytes> response = vcard::adminEncrypt(vcard::kAlg3des, key, challenge);
  if (!response) return card::ServiceResult::GeneralError;
  std::uint8_t tries = 0;
  return service.verifyCredential(admin->getCredentialId(),
                                  std::make_unique<core::ProtectedBuffer>(*response), tries);
}

// The scripted connection was given every expected command, in order, and nothing else.
inline void expectScriptDone(const iso7816::testing::ScriptedApduStack& stack) {
  EXPECT_EQ(stack.mismatches(), std::vector<std::string>{});
  EXPECT_EQ(stack.pending(), 0u) << "commands expected but not sent";
}

// A PIV service over a scripted connection with a recording data cache.
struct ScriptedPivBench {
  explicit ScriptedPivBench(const std::vector<card::testing::Step>& steps) { card::testing::script(stack, steps); }
  iso7816::testing::ScriptedApduStack stack;
  PivService service{&stack, pivAid(), iso7816::Aid(), 7};
  card::testing::RecordingCache cache;
  bool installed = (service.setDataCacheCallbacks(cache.callbacks()), true);
};

// The data-cache key of a PIV data object.
inline std::string doKey(const char* tag) { return std::string("!A000000308000010000100!DO!") + tag; }
// The data-cache calls of a data object that a read from the card stores: the value added unless
// the mark that the card protects the tag is there, in one look.
inline std::vector<std::string> storeCalls(const char* tag) {
  return {"add " + doKey(tag) + " unless !A000000308000010000100!PIN!" + tag};
}

}  // namespace scframework::piv::testing
