/*
 * Sets up the APDU stack for one reader, either the bare logging layer or an Opacity or PACE
 * secure-messaging stack on top of it, and supplies what that stack asks for. The constructor
 * picks the stack and installs callbacks that lead back into this object for prompts, cached
 * credentials and session records. Settings and the host process decide which callbacks are
 * installed. Prompts go through a short-lived CredentialRequest that borrows this object's mutex
 * and last request time. As the callbacks hold a plain pointer to the manager, it must outlive the
 * stack.
 */
#include "minidriver/sm/smapdustackmgr.h"

#include <mutex>

#include "minidriver/cache/cachemanager.h"
#include "minidriver/cache/hostmodes.h"
#include "minidriver/cache/smsessionstore.h"
#include "minidriver/settings/filelogger.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/sm/credentialrequest.h"
#include "platform/credentials.h"
#include "platform/winerror.h"
#include "scframework/core/intbuffer.h"
#include "scframework/core/protectedbuffer.h"
#include "scframework/core/textutils.h"
#include "scframework/opacity/opacitystack.h"

namespace kelvane::minidriver {
namespace {

// What the card tells of itself, its EF.CardAccess and identifier: shared with every process.
scframework::card::CacheAdmission cardDescription() {
  return *scframework::card::CacheDoor::admit({scframework::card::CacheSource::CardDescription}, nullptr);
}

using scframework::core::secureClear;
using scframework::core::secureZero;
using Bytes = std::vector<std::uint8_t>;

constexpr char kPromptMutexName[] = "Kelvane_SM_UI_Prompt_Mutex";
constexpr char kCardIdentifierKey[] = "sICC";
constexpr char kCardAccessKey[] = "EF_CARD_ACCESS";

std::mutex g_factoryMutex;
PaceStackFactory g_factoryOverride;

PaceStackFactory currentPaceFactory() {
  // The lock covers only the copy of the factory; the stack is built after it is released, so a
  // factory may take its time or call back in here.
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  if (g_factoryOverride) return g_factoryOverride;
  return makePaceStack;
}

// In the logon and consent processes no prompt callback is installed, so the stack there has no
// way to ask the user through this manager.
bool processShowsPrompts() { return !isLogonUIProcess() && !isConsentProcess(); }

}  // namespace

// An empty factory brings makePaceStack back. Only managers built afterwards are affected, since
// the factory is consulted during construction.
void setPaceStackFactoryForTesting(PaceStackFactory factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_factoryOverride = std::move(factory);
}

SmApduStackMgr::SmApduStackMgr(const std::string& readerName, CacheManager* cacheManager,
                               std::unique_ptr<ApduLoggingLayer> loggingLayer, std::int32_t stackKind,
                               bool secureMessaging, const std::vector<std::uint8_t>& applicationId)
    : m_pCacheManager(cacheManager),
      m_pLoggingLayer(std::move(loggingLayer)),
      m_readerName(readerName),
      m_applicationId(applicationId),
      m_iStackKind(stackKind),
      m_bSecureMessaging(secureMessaging) {
  // Without secure messaging no stack is built and getApduStack returns the logging layer. With
  // it, every kind other than kStackKindOpacity gets PACE.
  if (!secureMessaging) return;
  if (stackKind == kStackKindOpacity)
    buildOpacitySMStack();
  else
    buildPaceSMStack();
}

// The stack's callbacks point at this object and at the PACE configuration: it goes before them.
SmApduStackMgr::~SmApduStackMgr() {
  m_pCacheManager = nullptr;
  m_pPromptMutex.reset();
  // Goes before the logging layer, to which it holds a raw pointer, and before the password is
  // wiped, as the PACE stack was given the address of that configuration.
  m_pSmStack.reset();
  m_pLoggingLayer.reset();
  secureZero(m_paceConfiguration.password.data(), m_paceConfiguration.password.size());
}

// The result is borrowed and ends with this manager.
scframework::iso7816::ApduStack* SmApduStackMgr::getApduStack() {
  if (m_pSmStack) return m_pSmStack.get();
  return m_pLoggingLayer.get();
}

void SmApduStackMgr::buildOpacitySMStack() {
  auto stack = std::make_unique<scframework::opacity::OpacityStack>(m_pLoggingLayer.get());
  if (processShowsPrompts()) {
    stack->setPromptCallback([this](Bytes& code, scframework::iso7816::ApduStack* cardStack) {
      logTrace(g_logger, u"Prompt credential\n");
      return promptPairingCode(code, cardStack);
    });
  }
  MinidriverSettings* settings = g_settings.get();
  if (settings != nullptr) stack->setTrustedRootsFile(settings->getOpacityTrustedRootsFile());
  // Credentials and session records have separate switches, so either can be cached without the
  // other. Both need the cache manager, and sessionStore dereferences it unchecked.
  if (m_pCacheManager != nullptr && settings != nullptr) {
    if (settings->getEnableCredentialCache()) {
      stack->setCredentialCacheCallbacks(
          [this](const std::string& idHex, Bytes& out) { fetchCardCredential(idHex, out); },
          [this](const std::string& idHex, const Bytes& value) { storeCardCredential(idHex, value); });
    }
    if (settings->getEnableCredentialSMCache()) {
      stack->setSmSessionStore(sessionStore(true));
    }
  }
  m_pSmStack = std::move(stack);
}

void SmApduStackMgr::buildPaceSMStack() {
  // Type 2 is "CAN" in paceCredentialName. The whole configuration is filled in before the factory
  // runs, because makePaceStack hands it to the stack ahead of the callbacks.
  m_paceConfiguration.passwordType = 2;
  m_paceConfiguration.applicationId = m_applicationId;
  MinidriverSettings* settings = g_settings.get();
  if (settings != nullptr && settings->getEnableDataCache() && m_pCacheManager != nullptr) {
    Bytes cardAccess;
    if (m_pCacheManager->getData(m_readerName, kCardAccessKey, cardAccess) && !cardAccess.empty())
      m_paceConfiguration.efCardAccess = std::move(cardAccess);
  }
  // 255, the default in the settings table, means no choice was made: the configuration then keeps
  // the value it already has.
  if (settings != nullptr && settings->getPaceDomainParameter() != 255)
    m_paceConfiguration.domainParameterId = settings->getPaceDomainParameter();

  // Callbacks that are not set below stay empty and are passed on that way.
  PaceStackCallbacks callbacks;
  if (processShowsPrompts()) {
    callbacks.prompt = [this](std::int32_t type, Bytes& out, scframework::iso7816::ApduStack* cardStack) {
      return promptPacePassword(type, out, cardStack);
    };
  }
  if (m_pCacheManager != nullptr && settings != nullptr) {
    if (settings->getEnableCredentialCache()) {
      callbacks.fetch = [this](std::int32_t type, Bytes& out) { fetchPacePassword(type, out); };
      callbacks.store = [this](std::int32_t type, const Bytes& value) { storePacePassword(type, value); };
    }
    if (settings->getEnableCredentialSMCache()) {
      callbacks.session = sessionStore(false);
    }
  }
  m_pSmStack = currentPaceFactory()(m_pLoggingLayer.get(), &m_paceConfiguration, std::move(callbacks));
}

scframework::iso7816::SmSessionStore SmApduStackMgr::sessionStore(bool withResponseMac) {
  scframework::iso7816::SmSessionStore store = smSessionStore(*m_pCacheManager, m_readerName, withResponseMac);
  if (withResponseMac) return store;
  // The original function is moved into the lambda before the member is assigned, so the call
  // inside reaches the original and not the wrapper itself. The lambda also captures this, which
  // ties the store to the manager's lifetime.
  store.replace = [this, replace = std::move(store.replace)](const scframework::iso7816::SmSessionRecord* expected,
                                                              const scframework::iso7816::SmSessionRecord& next) {
    const scframework::iso7816::SmReplace replaced = replace(expected, next);
    // A new session goes in over whatever the record held (no record expected): its EF.CardAccess
    // goes beside it once, not again at every command's claim.
    if (replaced == scframework::iso7816::SmReplace::kReplaced && expected == nullptr && !next.cipherKey.empty() &&
        !m_paceConfiguration.efCardAccess.empty())
      m_pCacheManager->addData(cardDescription(), m_readerName, kCardAccessKey, m_paceConfiguration.efCardAccess);
    return replaced;
  };
  return store;
}

// The credential is named after the card's identifier, not the reader, so a stored code is found
// again when the card is put into another reader. The identifier is noted in the cache even when
// no code is stored.
void SmApduStackMgr::fetchCardCredential(const std::string& idHex, std::vector<std::uint8_t>& out) {
  if (m_pCacheManager != nullptr)
    m_pCacheManager->addData(cardDescription(), m_readerName, kCardIdentifierKey, scframework::core::hexToBytes(idHex));
  readGenericCredential(idHex, out);
}

void SmApduStackMgr::storeCardCredential(const std::string& idHex, const std::vector<std::uint8_t>& value) {
  if (m_pCacheManager != nullptr)
    m_pCacheManager->addData(cardDescription(), m_readerName, kCardIdentifierKey, scframework::core::hexToBytes(idHex));
  if (idHex.empty()) return;
  // An empty code is one the card refused: it must not be offered again.
  if (value.empty()) {
    deleteGenericCredential(idHex);
    return;
  }
  // CREDENTIALA takes pointers to non-const data, hence the local copies. This copy of the code is
  // wiped below on success and failure alike.
  Bytes blob = value;
  std::string target = idHex;
  CREDENTIALA credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = blob.data();
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // A failed write is only logged: the code in use is unaffected, it just will not be found in the
  // store next time.
  if (!CredWriteA(&credential, 0))
    logDebug(g_logger, u"Pairing code of card %hs not stored (0x%08X)\n", idHex.c_str(), GetLastError());
  secureClear(blob);
}

// Opened at the first prompt rather than at construction, and once even if several threads arrive
// together. Without a cache manager the session number is -1, which becomes 0xFFFFFFFF as a DWORD.
// A null result, given without secure messaging, makes CredentialRequest ask nobody.
scframework::core::IPCMutex* SmApduStackMgr::promptMutex() const {
  if (!m_bSecureMessaging) return nullptr;
  std::call_once(m_promptMutexOpened, [this] {
    const int sessionId = m_pCacheManager != nullptr ? m_pCacheManager->getSessionId() : -1;
    m_pPromptMutex = std::make_unique<scframework::core::IPCMutex>(kPromptMutexName, static_cast<DWORD>(sessionId));
  });
  return m_pPromptMutex.get();
}

bool SmApduStackMgr::promptPairingCode(std::vector<std::uint8_t>& out, scframework::iso7816::ApduStack* cardStack) {
  // The request object lasts for one call, but it gets the address of m_lastRequestTime. The
  // interval thus spans calls, and pairing code and PACE prompts share it.
  CredentialRequest request({m_readerName, m_pCacheManager, promptMutex(), &m_lastRequestTime});
  return request.promptPairingCode(out, cardStack);
}

bool SmApduStackMgr::promptPaceCredential(std::int32_t passwordType, std::vector<std::uint8_t>& out,
                                          scframework::iso7816::ApduStack* cardStack) {
  CredentialRequest request({m_readerName, m_pCacheManager, promptMutex(), &m_lastRequestTime});
  return request.promptPaceCredential(passwordType, out, cardStack);
}

bool SmApduStackMgr::promptPacePassword(std::int32_t passwordType, std::vector<std::uint8_t>& out,
                                        scframework::iso7816::ApduStack* cardStack) {
  logTrace(g_logger, u"SmApduStackMgr::buildPaceSMStack Prompt credential\n");
  return promptPaceCredential(passwordType, out, cardStack);
}

// Uses the same reader and name as promptPaceCredential, so a password typed into the dialog is
// found here later.
void SmApduStackMgr::fetchPacePassword(std::int32_t passwordType, std::vector<std::uint8_t>& out) {
  logTrace(g_logger, u"SmApduStackMgr::buildPaceSMStack Fetching credential from cache\n");
  if (m_pCacheManager != nullptr) m_pCacheManager->getCredential(m_readerName, paceCredentialName(passwordType), out);
}

// Storing and removing share one callback: the stack passes the password to keep it, or an empty
// value to drop the cached one. After a removal the next prompt finds nothing in the cache and can
// ask the user again.
void SmApduStackMgr::storePacePassword(std::int32_t passwordType, const std::vector<std::uint8_t>& value) {
  logTrace(g_logger, u"SmApduStackMgr::buildPaceSMStackStoring credential in cache\n");
  if (m_pCacheManager == nullptr) return;
  // An empty password is one the card refused: it must not be offered again.
  if (value.empty())
    m_pCacheManager->removeCredential(m_readerName, paceCredentialName(passwordType));
  else
    m_pCacheManager->addCredential(m_readerName, paceCredentialName(passwordType),
                                   std::make_unique<scframework::core::ProtectedBuffer>(value), false);
}

}  // namespace kelvane::minidriver
