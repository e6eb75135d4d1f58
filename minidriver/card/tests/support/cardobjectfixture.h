// What the card-object tests share: the process-wide objects a card object reads (settings from
// an in-memory registry, a logger whose file holds the APDU trace, the recording cache manager,
// a recording capabilities object) and a PIV service whose content load is scripted.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "minidriver/cache/testing/recordingcachemanager.h"
#include "minidriver/card/capabilities.h"
#include "minidriver/card/tavrinsmartcard.h"
#include "scframework/card/servicetypes.h"
#include "scframework/piv/pivservice.h"
#include "platform/pcsc/winscard.h"
#include "platform/winerror.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"

namespace kelvane::minidriver::testing {

// The first reader of the in-process PC/SC, and the PIV application's identifier.
inline constexpr char16_t kReader[] = u"Virtual PCD 00 00";
inline constexpr char kReaderName[] = "Virtual PCD 00 00";
inline const std::vector<std::uint8_t> kPivAid = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};

using scframework::card::ServiceResult;

// What the next PIV service the factory makes will do.
struct ServiceScript {
  std::deque<ServiceResult> loadResults;  // one per load; success once they run out
  std::optional<std::vector<std::uint8_t>> stateRecord;  // else record 2 is read from the card
  bool throwOnLoad = false;
  std::function<void(int load)> onLoad;
};

class ScriptedPivService : public scframework::piv::PivService {
 public:
  ScriptedPivService(scframework::iso7816::ApduStack* connection, const scframework::iso7816::Aid& aid,
                     const scframework::iso7816::Aid& secondAid, std::int32_t cardType, ServiceScript script)
      : PivService(connection, aid, secondAid, cardType), m_iRequestedCardType(cardType), m_script(std::move(script)) {}

  ServiceResult loadCardContent() override;
  // Stands in for the PIV state record: record 2 read past the cache.
  ServiceResult readStateRecord(scframework::card::Bytes& record, bool flag) override;
  void setSettings(scframework::card::Settings settings) override;

  int loads = 0;
  std::vector<scframework::card::Settings> handedSettings;
  // The card type the card object asked the factory for.
  std::int32_t requestedCardType() const { return m_iRequestedCardType; }

 private:
  std::int32_t m_iRequestedCardType;
  ServiceScript m_script;
};

class RecordingCapabilities : public TavrinCapabilities {
 public:
  void setService(scframework::piv::PivService* service) override {
    ++setServiceCalls;
    TavrinCapabilities::setService(service);
  }
  int setServiceCalls = 0;
};

// A registry value of the card key of the test settings.
struct CardSetting {
  const char16_t* name;
  DWORD value;
};

class CardObjectFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the values and makes the process-wide settings object over them.
  void useSettings(const std::vector<CardSetting>& values);
  void dropSettings();
  // The cache manager set hands out the recording manager, or none.
  void useCacheManager(bool present, bool userAppMode = false);
  // The CAPDU lines of the log so far, each from the text after "CAPDU - ".
  std::vector<std::string> trace() const;
  // The whole log so far.
  std::string logText() const;

  // Connects to the reader of the installed PC/SC backend; the fixture lets go at its end.
  void connect(const char16_t* reader);

  ServiceScript& script() { return m_script; }
  // The service of the card object built last (owned by it).
  static ScriptedPivService* lastService();

  RecordingCacheManager m_cache;
  RecordingCapabilities* m_pCapabilities = nullptr;
  SCARDCONTEXT m_context = 0;
  SCARDHANDLE m_handle = 0;

 private:
  std::string m_folder;
  ServiceScript m_script;
};

// The card object over tavrin-0242 (or another preset) in the reader "Virtual PCD 00 00" of the
// in-process backend, with the PIV service's own card model in place of the scripted one.
class ModelCardFixture : public CardObjectFixture {
 protected:
  explicit ModelCardFixture(const char* cardPreset = "tavrin-0242") : m_card(vcard::preset(cardPreset)) {}
  void SetUp() override {
    CardObjectFixture::SetUp();
    scframework::piv::registerPivService();
    m_pcsc.addCard(m_card, u"Virtual PCD 00 00");
    connect(u"Virtual PCD 00 00");
  }

  vcard::VirtualCard m_card;
  vcard::InProcessCards m_pcsc;
  platform::pcsc::ScopedScardBackend m_installed{m_pcsc};
};

// The user PIN of the virtual cards (123456) through the card object's authentication (PIN id 1).
inline DWORD verifyUserPin(Smartcard& card) {
  const PinIdMap pins = card.getCredentials(false);
  if (pins.count(1) == 0) return static_cast<DWORD>(SCARD_E_UNEXPECTED);
  const scframework::core::ProtectedBuffer pin(std::vector<std::uint8_t>{'1', '2', '3', '4', '5', '6'});
  int tries = -1;
  return card.authenticate(pins.at(1), &pin, &tries, false, nullptr, nullptr);
}

// The administration key of the virtual cards (vcard::kAdminKey) through the card object's
// challenge-response (PIN id 2), as a host's CardAuthenticateEx does it before it changes keys
// or objects on the card: a challenge from the card, the response computed with the key, the
// response verified. The card then takes key and object changes until a reset or another
// application's selection.
inline DWORD authenticateAdministrator(SmartcardInterface& card) {
  const PinIdMap pins = card.getCredentials(false);
  if (pins.count(2) == 0) return static_cast<DWORD>(SCARD_E_UNEXPECTED);
  std::vector<std::uint8_t> challenge(card.getChallengeLength(), 0);
  if (DWORD result = card.getChallenge(challenge)) return result;
  std::vector<std::uint8_t> response;
  if (DWORD result = card.authenticateChallenge(scframework::core::ProtectedBuffer(vcard::kAdminKey), challenge, response))
    return result;
  const scframework::core::ProtectedBuffer answer(response);
  return card.authenticate(pins.at(2), &answer, nullptr, false, nullptr, nullptr);
}

// The control codes of a PIN-pad reader's direct PIN verification and change, and the feature
// list it answers to CM_IOCTL_GET_FEATURE_REQUEST with them.
inline constexpr DWORD kVerifyDirectCode = 0x00313600;
inline constexpr DWORD kModifyDirectCode = 0x00313604;
inline std::vector<BYTE> pinPadFeatureList() {
  std::vector<BYTE> out = {0x06, 0x04, 0, 0, 0, 0, 0x07, 0x04, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    out[2 + i] = static_cast<BYTE>(kVerifyDirectCode >> (24 - 8 * i));
    out[8 + i] = static_cast<BYTE>(kModifyDirectCode >> (24 - 8 * i));
  }
  return out;
}

// The trace lines of the commands the card object sends.
inline constexpr const char* kSelectPivTrace = "00 a4 04 0c NC=11 a0 00 00 03 08 00 00 10 00 01 00";
inline constexpr const char* kReadStateRecordTrace = "00 b0 82 00 NE=256";

}  // namespace kelvane::minidriver::testing
