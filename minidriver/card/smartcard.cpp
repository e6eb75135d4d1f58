#include "minidriver/card/smartcard.h"

#include <cstdint>
#include <optional>

#include "minidriver/cache/cachemanager.h"
#include "minidriver/card/capabilities.h"
#include "minidriver/card/smartcardshared.h"
#include "minidriver/card/filesystem.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/settings/filelogger.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/sm/smapdustackmgr.h"
#include "platform/pcsc/winscard.h"
#include "platform/winerror.h"
#include "scframework/datamodel/credential.h"
#include "scframework/piv/pivservice.h"

namespace kelvane::minidriver {

namespace {

// What a loaded card object leaves in the reader's cache for the next one.
constexpr std::uint32_t kLoadedCardType = 4;
constexpr std::uint32_t kLoadedCardProfile = 0;

// Card-service results from 0xA0020000 on, by their distance from it.
constexpr std::uint32_t kServiceBase = 0xA0020000;
constexpr LONG kServiceToScard[] = {
    SCARD_E_UNEXPECTED,          // 00 general failure
    SCARD_E_FILE_NOT_FOUND,      // 01 not found
    SCARD_F_UNKNOWN_ERROR,       // 02
    SCARD_W_SECURITY_VIOLATION,  // 03 conditions not satisfied
    SCARD_F_UNKNOWN_ERROR,       // 04
    SCARD_E_NO_MEMORY,           // 05
    SCARD_E_NO_ACCESS,           // 06
    SCARD_W_SECURITY_VIOLATION,  // 07 secure messaging failed: the code of a secure channel not had
    SCARD_W_SECURITY_VIOLATION,  // 08
    SCARD_W_SECURITY_VIOLATION,  // 09 access refused
    SCARD_E_INVALID_PARAMETER,   // 0A
    SCARD_W_WRONG_CHV,           // 0B wrong PIN
    SCARD_W_WRONG_CHV,           // 0C PIN length
    SCARD_W_WRONG_CHV,           // 0D PIN format
    SCARD_F_UNKNOWN_ERROR,       // 0E
    SCARD_W_CHV_BLOCKED,         // 0F
    SCARD_F_UNKNOWN_ERROR,       // 10
    SCARD_E_UNSUPPORTED_FEATURE, // 11
    SCARD_F_UNKNOWN_ERROR,       // 12
    SCARD_E_NO_MEMORY,           // 13
    SCARD_F_UNKNOWN_ERROR,       // 14
    SCARD_W_RESET_CARD,          // 15
};

}  // namespace

Smartcard::Smartcard(SCARDCONTEXT hSCardCtx, SCARDHANDLE hScard, bool ssoAllowed, bool packedPinAccepted) {
  m_bSsoAllowed = ssoAllowed;
  m_bPackedPinAccepted = packedPinAccepted;
  const bool reconnect = settings() != nullptr && settings()->getCardReconnectAllowed();
  logInfoRaw(g_logger, u"\tSetting CardReconnectAllowed = %u", static_cast<unsigned>(reconnect));
  m_pReader = std::make_unique<scframework::iso7816::SCardReader>(hSCardCtx, hScard, g_logger, 1, reconnect);
  m_pReader->setContactlessDetectionByName(settings() != nullptr &&
                                           settings()->getDisableGetUIDForContactlessDetection());
}

Smartcard::~Smartcard() {
  // The capabilities object must not keep a service that is about to go.
  if (g_capabilities != nullptr) g_capabilities->withdrawService(getPivService());
  m_pFileSystem.reset();
  m_pSmApduStackMgr.reset();
  m_pCardService.reset();
  m_pReader.reset();
}

namespace {

// The code the host gets for a failure of the transport: the PC/SC code itself, an invalid handle
// as the smart-card code, anything else as lost data.
DWORD hostCodeOfTransportFailure(DWORD failure) {
  if (failure == static_cast<DWORD>(ERROR_INVALID_HANDLE)) return static_cast<DWORD>(SCARD_E_INVALID_HANDLE);
  if ((failure & 0xFFFF0000u) == 0x80100000u) return failure;
  return static_cast<DWORD>(SCARD_E_COMM_DATA_LOST);
}

}  // namespace

void Smartcard::forgetLearntVerified() {
  if (m_pCardService) m_pCardService->forgetLearntVerified();
}

void Smartcard::beginCall(PCARD_DATA pCardData) {
  // What the card said of its PINs held while no other application could reach it.
  forgetLearntVerified();
  // A failure of the card object's construction in this call (a rebinding) stays the call's.
  if (!m_pReader || !m_pReader->takeCardReset()) return;
  // The card was reset since the last call (the host or the reader reconnected it): nothing it
  // knew holds any more. Secure messaging needs no reset here: no secure channel is built yet.
  recoverFromReset(pCardData);
}

void Smartcard::recoverFromReset(PCARD_DATA pCardData) {
  setPinAuthenticated(pCardData, kAllPinIds, 0);
  if (m_pCardService) m_pCardService->selectApplication(true);
}

DWORD Smartcard::resetCard(PCARD_DATA pCardData) {
  scframework::iso7816::ApduStack* stack = getApduStack();
  if (!m_pReader || stack == nullptr) return static_cast<DWORD>(SCARD_E_UNEXPECTED);
  // A transport that failed in this call sends nothing more: the reset is not tried.
  if (const DWORD failure = m_pReader->getTransportFailure()) return hostCodeOfTransportFailure(failure);
  // Through the whole stack: a secure-messaging layer ends its session, and the reader's shared
  // record of it, with the card's. The reader takes the host's transaction again.
  DWORD protocol = 0;
  const DWORD reset = stack->reconnect(&protocol, SCARD_RESET_CARD);
  forgetLearntVerified();
  logInfoRaw(g_logger, u"\tCard reset (Return = 0x%.8X)", reset);
  // The card came back reset even where taking the transaction again failed.
  if (m_pReader->takeCardReset()) recoverFromReset(pCardData);
  if (reset != 0) return hostCodeOfTransportFailure(reset);
  return 0;
}

DWORD Smartcard::endCall(DWORD result) {
  forgetLearntVerified();
  if (!m_pReader) return result;
  m_pReader->endOwnTransactions();
  const DWORD failure = m_pReader->getTransportFailure();
  m_pReader->clearTransportFailure();
  if (failure != 0) m_bTransportFailed = true;
  return failure != 0 ? hostCodeOfTransportFailure(failure) : result;
}

DWORD Smartcard::constructionResult() {
  const DWORD failure = m_pReader ? m_pReader->getTransportFailure() : 0;
  if (failure != 0) return endCall(failure);
  forgetLearntVerified();
  if (m_pReader) m_pReader->endOwnTransactions();
  return m_dwLoadFailure != 0 ? m_dwLoadFailure : static_cast<DWORD>(SCARD_E_UNEXPECTED);
}

void Smartcard::recordLoadedCard() {
  if (m_pCacheManager == nullptr || !m_pCardService) return;
  const scframework::iso7816::Aid aid = m_pCardService->getAid();
  m_pCacheManager->setCardInfo(readerName(), kLoadedCardType, kLoadedCardProfile,
                               std::vector<std::uint8_t>(aid.begin(), aid.end()));
}

void Smartcard::forgetCachedCard() {
  if (m_pCacheManager != nullptr) m_pCacheManager->removeReader(readerName());
  m_ownCacheEntries.clear();
  m_contextRecords.clear();
}

bool Smartcard::workedFromCache() {
  if (m_pReader && m_pReader->getTransportFailure() != 0) return false;
  return m_bReadForeignCacheEntry && !m_bTransportFailed;
}

bool Smartcard::verifiedByCard(const scframework::datamodel::Credential* credential) {
  // The PIV service keeps the unblock code for the next unblock and sends nothing for it.
  return credential == nullptr || getPivService() == nullptr || credential->getSecretType() != 0 ||
         credential->getSecretPurpose() != scframework::datamodel::kPurposeUnblock;
}

bool Smartcard::readContentAfterPin() {
  if (!m_bUserPinVerified) return false;
  m_bUserPinVerified = false;
  scframework::piv::PivService* piv = getPivService();
  return piv != nullptr && piv->hasPendingCertificates() && piv->readPendingCertificates();
}

bool Smartcard::withholdsContainers() {
  const scframework::piv::PivService* piv = getPivService();
  return refusesPins() && piv != nullptr && piv->hasPendingCertificates();
}

DWORD Smartcard::refreshContainerFiles(PCARD_DATA pCardData) {
  auto* files = dynamic_cast<BasicFileSystem*>(m_pFileSystem.get());
  return files != nullptr ? files->refreshContainerFiles(pCardData) : 0;
}

bool Smartcard::readCacheEntry(const std::string& key, Bytes& value) {
  CacheManager* cache = getCacheManager();
  if (cache == nullptr || !cache->getData(readerName(), key, value)) return false;
  if (m_ownCacheEntries.count(key) == 0) m_bReadForeignCacheEntry = true;
  return true;
}

bool Smartcard::writeCacheEntry(const scframework::card::CacheAdmission& admission, const std::string& key,
                                const Bytes& value, bool update) {
  CacheManager* cache = getCacheManager();
  if (cache == nullptr) return false;
  m_ownCacheEntries.insert(key);
  return update ? cache->updateData(admission, readerName(), key, value)
                : cache->addData(admission, readerName(), key, value);
}

bool Smartcard::writeContentRecord(const std::string& key, const Bytes& value) {
  const std::optional<scframework::card::CacheAdmission> admission = scframework::card::CacheDoor::admit(
      {scframework::card::CacheSource::BuiltFromContent}, m_pCardService.get());
  if (!admission) {
    m_contextRecords[key] = value;
    return false;
  }
  m_contextRecords.erase(key);
  return writeCacheEntry(*admission, key, value);
}

bool Smartcard::readContentRecord(const std::string& key, Bytes& value) {
  const auto own = m_contextRecords.find(key);
  if (own == m_contextRecords.end()) return readCacheEntry(key, value);
  value = own->second;
  return true;
}

bool Smartcard::writeCacheEntryUnlessMarked(const scframework::card::CacheAdmission& admission, const std::string& key,
                                            const std::string& markKey, const Bytes& value, bool& marked) {
  marked = false;
  CacheManager* cache = getCacheManager();
  if (cache == nullptr) return false;
  const bool done = cache->addDataUnlessMarked(admission, readerName(), key, markKey, value, marked);
  // A mark is an entry read from the cache; a value stored is this object's own.
  if (marked) {
    if (m_ownCacheEntries.count(markKey) == 0) m_bReadForeignCacheEntry = true;
  } else {
    m_ownCacheEntries.insert(key);
  }
  return done;
}

bool Smartcard::removeCacheEntry(const std::string& key) {
  CacheManager* cache = getCacheManager();
  if (cache == nullptr) return false;
  m_ownCacheEntries.erase(key);
  m_contextRecords.erase(key);
  return cache->removeData(readerName(), key);
}

const std::string& Smartcard::readerName() const {
  static const std::string none;
  return m_pReader ? m_pReader->getReaderName() : none;
}

scframework::piv::PivService* Smartcard::getPivService() const {
  return dynamic_cast<scframework::piv::PivService*>(m_pCardService.get());
}

// Card identity and root files: smartcard_identity.cpp.
DWORD Smartcard::writeCardId(const Bytes&) { return 0; }
DWORD Smartcard::writeCardCf(const Bytes&) { return 0; }

// The card's files in the context (smartcard_files.cpp); the file operations go to the file system.
DWORD Smartcard::createDirectory(PCARD_DATA pCardData, const std::string& directory,
                                 CARD_DIRECTORY_ACCESS_CONDITION accessCondition) {
  if (!m_pFileSystem) return SCARD_F_UNKNOWN_ERROR;
  return m_pFileSystem->createDirectory(pCardData, directory, accessCondition);
}
DWORD Smartcard::deleteDirectory(PCARD_DATA pCardData, const std::string& directory) {
  if (!m_pFileSystem) return SCARD_F_UNKNOWN_ERROR;
  return m_pFileSystem->deleteDirectory(pCardData, directory);
}
DWORD Smartcard::createFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                            DWORD initialSize, CARD_FILE_ACCESS_CONDITION accessCondition) {
  if (!m_pFileSystem) return SCARD_F_UNKNOWN_ERROR;
  return m_pFileSystem->createFile(pCardData, directory, file, initialSize, accessCondition);
}
DWORD Smartcard::deleteFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file) {
  if (!m_pFileSystem) return SCARD_F_UNKNOWN_ERROR;
  return m_pFileSystem->deleteFile(pCardData, directory, file);
}
DWORD Smartcard::readFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                          Bytes& content) {
  if (!m_pFileSystem) return SCARD_F_UNKNOWN_ERROR;
  return m_pFileSystem->readFile(pCardData, directory, file, content);
}
DWORD Smartcard::writeFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                           const Bytes& content) {
  if (!m_pFileSystem) return SCARD_F_UNKNOWN_ERROR;
  return m_pFileSystem->writeFile(pCardData, directory, file, content);
}

// Key containers: smartcard_keycontainers.cpp.
DWORD Smartcard::getMaxContainerCount(DWORD& count) {
  count = maxContainerCount();
  return 0;
}

DWORD Smartcard::initializeFileSystem(PCARD_DATA pCardData) {
  if (!m_pFileSystem || pCardData == nullptr || !hasContextFileTable(pCardData)) return SCARD_F_UNKNOWN_ERROR;
  try {
    return m_pFileSystem->initialize(pCardData);
  } catch (...) {
    // A damaged cached file set: drop what the reader has cached and build it again.
    if (m_pReader && m_pCacheManager) m_pCacheManager->removeReader(readerName());
  }
  return m_pFileSystem->initialize(pCardData);
}

void Smartcard::setCardHandles(SCARDCONTEXT hSCardCtx, SCARDHANDLE hScard) {
  if (m_pReader) m_pReader->setHandles(hSCardCtx, hScard);
  if (m_pSmApduStackMgr) {
    if (scframework::iso7816::ApduStack* stack = m_pSmApduStackMgr->getApduStack()) stack->setHandles(hSCardCtx, hScard);
  }
}

scframework::iso7816::ApduStack* Smartcard::getApduStack() {
  return m_pSmApduStackMgr ? m_pSmApduStackMgr->getApduStack() : nullptr;
}

bool Smartcard::isSecureMessagingActive() {
  scframework::iso7816::ApduStack* stack = getApduStack();
  return stack != nullptr && stack->isSecureMessagingActive();
}

bool Smartcard::isValid() { return m_bValid; }
bool Smartcard::isBiometricEnabled() { return settings() != nullptr && settings()->getEnableBiometric(); }
bool Smartcard::isPinSubstitutedWithBio() {
  return settings() != nullptr && settings()->getEnableBiometric() && settings()->getSubstitutePinWithBio();
}
bool Smartcard::isSsoEnabled() { return m_bSsoAllowed && settings() != nullptr && settings()->getEnableSSO(); }

DWORD Smartcard::getCardCapabilities(scframework::card::CardCapabilities& capabilities) {
  if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
  m_pCardService->getCardCapabilities(capabilities);
  return 0;
}

void Smartcard::getContainerName(std::string& name, const std::string& label, const Bytes&) { name = label; }
void Smartcard::mapContainerGuid(Bytes& keyId, const std::string&, const Bytes& currentKeyId) { keyId = currentKeyId; }

scframework::iso7816::SCardReader* Smartcard::getReader() { return m_pReader.get(); }
CacheManager* Smartcard::getCacheManager() { return m_pCacheManager; }

DWORD Smartcard::toScardError(int code) {
  if (code == 0) return 0;
  if (code > 0) return SCARD_F_UNKNOWN_ERROR;
  // Negative as a 32-bit integer: a framework code lies just above 0xA0020000.
  const std::uint32_t distance = static_cast<std::uint32_t>(code) - kServiceBase;
  if (distance >= std::size(kServiceToScard)) return SCARD_F_UNKNOWN_ERROR;
  return static_cast<DWORD>(kServiceToScard[distance]);
}

}  // namespace kelvane::minidriver
