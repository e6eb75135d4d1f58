#include "minidriver/card/tavrinsmartcard.h"

#include <optional>

#include "minidriver/cache/cachemanager.h"
#include "minidriver/cache/cachemanagerex.h"
#include "minidriver/card/capabilities.h"
#include "minidriver/card/filesystem.h"
#include "minidriver/settings/filelogger.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/sm/smapdustackmgr.h"
#include "platform/handles.h"
#include "platform/threads.h"
#include "platform/winerror.h"
#include "scframework/biometric/biometricservice.h"
#include "scframework/iso7816/apdulogginglayer.h"
#include "scframework/iso7816/cardkeepalive.h"
#include "scframework/core/textutils.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/pivtables.h"

namespace kelvane::minidriver {

namespace {

using scframework::iso7816::ApduStack;
using scframework::iso7816::ResponseApdu;

constexpr char kPivAid[] = "A000000308000010000100";
constexpr std::int32_t kStackKindOpacity = 4;
constexpr std::int32_t kCardTypeCard = 0;
constexpr std::int32_t kCardTypeNoCard = 7;

// SELECT of the PIV application by name, without response data unless the card asks for the
// form with its FCI.
DWORD selectPiv(ApduStack* stack, const scframework::iso7816::Aid& aid,
                scframework::piv::ApplicationSelection& selection, std::unique_ptr<ResponseApdu>& response) {
  response.reset();
  if (stack == nullptr) return SCARD_F_UNKNOWN_ERROR;
  return selection.transmit(*stack, aid, response, false);
}

// Joins the probe thread when the constructor ends, by return or by exception.
class ProbeThread {
 public:
  ProbeThread() = default;
  ProbeThread(const ProbeThread&) = delete;
  ProbeThread& operator=(const ProbeThread&) = delete;
  ~ProbeThread() { join(); }

  void start() { m_hThread = CreateThread(nullptr, 0, BiometricProbeThread, nullptr, 0, &m_dwThreadId); }
  void join() {
    if (m_hThread == nullptr) return;
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }

 private:
  HANDLE m_hThread = nullptr;
  DWORD m_dwThreadId = 0;
};

bool userAppMode() { return g_cacheManagerEx != nullptr && g_cacheManagerEx->m_bUserAppMode; }

}  // namespace

DWORD BiometricProbeThread(LPVOID) {
  if (g_bioServiceFound || g_settings == nullptr || !g_settings->getEnableBiometric()) return 0;
  std::unique_ptr<scframework::biometric::BiometricService> service =
      scframework::biometric::loadBioKitsInParallel(g_logger);
  if (service) g_bioServiceFound = service->countBioDevice() != 0;
  return 0;
}

TavrinSmartcard::TavrinSmartcard(SCARDCONTEXT hSCardCtx, SCARDHANDLE hScard) : Smartcard(hSCardCtx, hScard, true, true) {
  const scframework::iso7816::Aid pivAid(kPivAid);
  const std::vector<std::uint8_t> pivAidBytes(pivAid.begin(), pivAid.end());
  scframework::card::Settings cardSettings;
  const std::string reader = readerName();
  ProbeThread probe;
  scframework::iso7816::CardKeepAlivePtr keepAlive(new scframework::iso7816::CardKeepAlive(hScard));
  MinidriverSettings* settings = g_settings.get();

  if (settings != nullptr) {
    cardSettings.certificationMode = settings->getCertificationMode();
    cardSettings.ignoreFullSignatureKey = settings->getIgnoreFullSignatureKey();
    cardSettings.ignoreCardAuthenticationKey = settings->getIgnoreCardAuthenticationKey();
    cardSettings.ignoreKeySpareContainer = settings->getIgnoreKeySpareContainer();
    cardSettings.ignoreAttestationKey = settings->getIgnoreAttestationKey();
    cardSettings.disableOffCardCertificate = settings->getDisableOffCardCertificate();
    cardSettings.disableKeyHistoryCreation = settings->getDisableKeyHistoryCreation();
    cardSettings.disableKeyHistoryUpdate = settings->getDisableKeyHistoryUpdate();
    cardSettings.exposeDataObjects = false;
    cardSettings.loadOtherKeys = true;
    if (settings->getEnableBiometric()) {
      const DWORD timeout = settings->getBioDeviceCaptureTimeout();
      if (timeout != 0) scframework::biometric::setBioCaptureTimeout(timeout);
      if (userAppMode()) probe.start();
    }
  }
  if (userAppMode()) g_cacheManagerEx->startReaderMonitoring();

  const bool noCard = hSCardCtx == 0 && hScard == 0;
  // Nothing is sent in the no-card mode, not even the reader's UID command.
  const scframework::iso7816::CardInterface cardInterface =
      noCard ? scframework::iso7816::CardInterface::kUnknown : m_pReader->cardInterface();
  const bool knownContact = cardInterface == scframework::iso7816::CardInterface::kContact;
  if (g_cacheManagerEx != nullptr) m_pCacheManager = g_cacheManagerEx->getCacheManager(reader, true);
  auto loggingLayer = std::make_unique<ApduLoggingLayer>(m_pReader.get(), g_logger.get());

  // Binds the service's data cache to this reader's entry of the cache manager.
  // The service lives inside this object: the callbacks never outlive it.
  auto installCacheCallbacks = [this] {
    if (m_pCacheManager == nullptr || !m_pCardService) return;
    scframework::card::DataCacheCallbacks callbacks;
    callbacks.removeData = [this](const std::string& key) { return removeCacheEntry(key); };
    callbacks.updateData = [this](const scframework::card::CacheAdmission& admission, const std::string& key,
                                  const std::vector<std::uint8_t>& data) {
      return writeCacheEntry(admission, key, data, true);
    };
    callbacks.addData = [this](const scframework::card::CacheAdmission& admission, const std::string& key,
                               const std::vector<std::uint8_t>& data) { return writeCacheEntry(admission, key, data); };
    callbacks.getData = [this](const std::string& key, std::vector<std::uint8_t>& data) {
      return readCacheEntry(key, data);
    };
    callbacks.addDataUnlessMarked = [this](const scframework::card::CacheAdmission& admission, const std::string& key,
                                           const std::string& markKey, const std::vector<std::uint8_t>& data,
                                           bool& marked) {
      return writeCacheEntryUnlessMarked(admission, key, markKey, data, marked);
    };
    m_pCardService->setDataCacheCallbacks(std::move(callbacks));
  };

  if (noCard) {
    m_pSmApduStackMgr = std::make_unique<SmApduStackMgr>(reader, m_pCacheManager, std::move(loggingLayer),
                                                         kStackKindOpacity, false, pivAidBytes);
    scframework::card::createCardService(m_pCardService, m_pSmApduStackMgr->getApduStack(), pivAid,
                                         scframework::iso7816::Aid(), kCardTypeNoCard);
    m_pFileSystem = std::make_unique<BasicFileSystem>(this, getPivService());
    installCacheCallbacks();
    m_bValid = true;
    return;
  }

  std::unique_ptr<ResponseApdu> response;
  // The form of SELECT learnt below any secure messaging goes on with the card's command set.
  scframework::piv::ApplicationSelection plainSelection;
  scframework::piv::ApplicationSelection* selection = &plainSelection;
  ApduLoggingLayer* plainLayer = loggingLayer.get();
  // Commands sent when the plain SELECT had the application selected (none: no such SELECT).
  std::optional<std::uint64_t> selectedAt;
  bool sm = false;
  if (m_pCacheManager != nullptr && m_pCacheManager->getCardType(reader) != 0) {
    // The reader's choice is the open flag of its session record. One field serves the choice and
    // a session because this object asks one thing of it, whether secure messaging is on at the
    // reader: an open session of keys says so, and a record without keys gives the choice. No
    // stack continues a record without keys (it holds no session), and one that clears such a
    // record drops only a choice that no live session backs.
    scframework::cache::SmSessionValues stored;
    if (m_pCacheManager->getSMSession(reader, stored)) sm = stored.active != 0;
    stored.wipe();
  } else {
    // Plain, below any secure messaging; the answer is not looked at.
    if (selectPiv(loggingLayer.get(), pivAid, plainSelection, response) == 0 && response &&
        response->getSw() == 0x9000)
      selectedAt = plainLayer->transmitted();
  }
  if (!sm && (settings == nullptr || !settings->getDisableSM())) sm = true;

  m_pSmApduStackMgr.reset();
  m_pSmApduStackMgr = std::make_unique<SmApduStackMgr>(reader, m_pCacheManager, std::move(loggingLayer),
                                                       kStackKindOpacity, sm, pivAidBytes);
  // Secure messaging on the contact interface only when forced; where the interface is not known it
  // may be the contactless one, and the channel stays.
  const bool plainStack = !sm || (knownContact && (settings == nullptr || !settings->getEnableForceSM()));
  if (sm && plainStack) {
    if (ApduStack* stack = m_pSmApduStackMgr->getApduStack()) {
      stack->disableSecureMessaging();
      m_bSmSuspendedForInterface = true;
    }
  }

  scframework::card::createCardService(m_pCardService, m_pSmApduStackMgr->getApduStack(), pivAid,
                                       scframework::iso7816::Aid(), kCardTypeCard);
  m_pFileSystem = std::make_unique<BasicFileSystem>(this, getPivService());
  if (m_pCardService) {
    scframework::card::Settings handed = cardSettings;
    handed.exposeDataObjects = false;
    handed.reservedFlag = false;
    handed.pinHistorySize = 3;
    m_pCardService->setSettings(handed);
    scframework::piv::PivService* piv = getPivService();
    if (g_capabilities != nullptr && piv != nullptr) g_capabilities->setService(piv);
    if (scframework::piv::ApplicationSelection* own = piv != nullptr ? piv->applicationSelection() : nullptr) {
      *own = plainSelection;
      selection = own;
    }
  }
  installCacheCallbacks();

  if (m_pCacheManager != nullptr && m_pCardService && settings != nullptr && settings->getCheckCardModification()) {
    std::vector<std::uint8_t> state;
    m_pCardService->readStateRecord(state, true);
    std::vector<std::uint8_t> cached;
    m_pCacheManager->getLastUpdate(reader, cached);
    if (!state.empty()) {
      // Another process changed the card: nothing cached for this reader holds any more.
      if (state != cached) m_pCacheManager->removeReader(reader);
      m_pCacheManager->updateLastUpdate(reader, state);
    }
  }

  // Selected again unless the plain SELECT just did it: nothing went to the card since, and the
  // stack passes the service's commands as they are (no secure messaging to set up).
  ApduStack* stack = m_pSmApduStackMgr->getApduStack();
  // The reader keeps its secure-messaging choice as the open flag of a session record that holds
  // no session. A record of keys is left as it is: a session the stack holds (one the SELECT below
  // may have opened), another process's, or one on its way keeps its counter and chains, or it
  // could not go on.
  const auto keepChoice = [this, &reader, sm] {
    ApduStack* current = m_pSmApduStackMgr->getApduStack();
    if (m_pCacheManager == nullptr || (current != nullptr && current->isSecureMessagingActive())) return;
    scframework::cache::SmSessionValues stored;
    if (m_pCacheManager->getSMSession(reader, stored) && stored.encKey.empty() && stored.macKey.empty() &&
        (stored.active != 0) != sm) {
      scframework::cache::SmSessionValues choice;
      choice.active = sm ? 1 : 0;
      m_pCacheManager->replaceSMSession(reader, &stored, choice);
    }
    stored.wipe();
  };
  const bool stillSelected = plainStack && selectedAt && *selectedAt == plainLayer->transmitted() &&
                             stack != nullptr && !stack->isSecureMessagingActive();
  if (!stillSelected) selectPiv(stack, pivAid, *selection, response);
  scframework::card::ServiceResult rc =
      m_pCardService ? m_pCardService->loadCardContent() : scframework::card::ServiceResult::GeneralError;
  if (rc != scframework::card::ServiceResult::Success) {
    const DWORD u = selectPiv(m_pSmApduStackMgr->getApduStack(), pivAid, *selection, response);
    keepChoice();
    if (u == 0 && response && response->getSw() == 0x9000 && m_pCardService) rc = m_pCardService->loadCardContent();
  }
  m_bValid = rc == scframework::card::ServiceResult::Success;
  if (!m_bValid) {
    m_dwLoadFailure = toScardError(static_cast<int>(scframework::card::toCode(rc)));
    // Nothing the failed loads read stays cached; the reader keeps its secure-messaging choice.
    forgetCachedCard();
    keepChoice();
  }
  if (m_bValid && sm && !knownContact) {
    ApduStack* current = m_pSmApduStackMgr->getApduStack();
    m_bNoSecureChannelForPins = current == nullptr || !current->isSecureMessagingActive();
  }
  if (m_bValid) recordLoadedCard();
  probe.join();
  keepAlive.reset();
}

TavrinSmartcard::~TavrinSmartcard() = default;

// "<short label> (<first 10 hex digits of the card id>)"; the key identifier is not used.
void TavrinSmartcard::getContainerName(std::string& name, const std::string& label, const Bytes&) {
  const auto& shortNames = scframework::piv::containerLabelNames();
  const auto it = shortNames.find(label);
  name = it != shortNames.end() ? it->second : label;
  Bytes cardId;
  if (getCardId(cardId) != 0) cardId.clear();
  name += " (" + scframework::core::bytesToHex(cardId).substr(0, 10) + ")";
}

std::unique_ptr<TavrinSmartcard> createTavrinSmartcard(SCARDCONTEXT hSCardCtx, SCARDHANDLE hScard) {
  return std::make_unique<TavrinSmartcard>(hSCardCtx, hScard);
}

}  // namespace kelvane::minidriver
