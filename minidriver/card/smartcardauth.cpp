// Authentication and PIN operations of the card object: the choice between a given secret, the
// PIN pad and a fingerprint capture, the single sign-on caches, PIN information, change and
// unblock, and the administrator challenge.
#include "minidriver/card/smartcardauth.h"

#include <algorithm>
#include <exception>
#include <string>

#include "minidriver/cache/cachemanager.h"
#include "minidriver/card/pinpadtemplates.h"
#include "minidriver/card/smartcard.h"
#include "minidriver/card/smartcardshared.h"
#include "minidriver/entry/context/contextlookups.h"
#include "minidriver/settings/filelogger.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/winerror.h"
#include "scframework/card/cardcapabilities.h"
#include "scframework/card/iso7816card.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/symmetriccipher.h"
#include "scframework/iso7816/pinpad.h"

namespace kelvane::minidriver {

namespace {

using scframework::card::CredentialStatus;
using scframework::card::OwnedSecret;
using scframework::card::ServiceResult;
using scframework::core::ByteBuffer;
using scframework::core::ProtectedBuffer;
using scframework::datamodel::Credential;
namespace dm = scframework::datamodel;
namespace iso = scframework::iso7816;

// With this answer from getMinutiae, a capture that gave nothing is not followed by finalize.
constexpr std::uint32_t kCaptureNeedsNoFinalize = 7;
// A service's conversion keeps no more minutiae than the verification buffer holds.
static_assert(kMaxPackedMinutiae == scframework::biometric::kMaxCompactMinutiae);
constexpr std::int32_t kKeyAlgorithmAes = 3;
constexpr BYTE kMinimumPinPadLength = 4;
constexpr BYTE kDefaultPinPadTimeout = 0x1E;
constexpr BYTE kPinPadFormat = 0x82;
constexpr WORD kPinPadCancelled = 0x6400;

const int kGeneralError = code(ServiceResult::GeneralError);

// Null and whatever else isMissing reports count as no secret, which is what leads to the PIN pad
// or the fingerprint capture.
bool hasSecret(const ProtectedBuffer* secret) { return !scframework::card::isMissing(secret); }
// The card service takes ownership of the secrets it is given, so it gets a copy and the caller's
// buffer stays usable, for the sign-on caches among others.
OwnedSecret copyOf(const ProtectedBuffer* secret) {
  return secret != nullptr ? std::make_unique<ProtectedBuffer>(*secret) : nullptr;
}
bool isBiometric(const Credential& credential) { return dm::isBiometricSecretType(credential.getSecretType()); }
// Both identifiers have to agree. A null first argument, meaning that no such credential was
// found, matches nothing.
bool sameCredential(const Credential* a, const Credential& b) {
  return a != nullptr && a->getCredentialId() == b.getCredentialId() &&
         a->getCardCredentialId() == b.getCardCredentialId();
}

// The path of the application whose local credentials hold the identifier; empty for a global one.
dm::ObjectPath collectPinInfo(scframework::card::CardService& service, std::uint8_t credentialId) {
  // The first application with a matching local credential wins. Null applications and credentials
  // are skipped.
  if (dm::CardContent* content = service.getCardContent()) {
    for (const auto& application : content->applications()) {
      if (!application) continue;
      for (const auto& credential : application->localCredentials())
        if (credential && credential->getCredentialId() == credentialId) return application->getPath();
    }
  }
  return {};
}

// A local credential's application is selected first; its failure is the caller's answer.
ServiceResult selectLocalApplication(scframework::card::CardService& service, const Credential& credential) {
  // A global credential needs no selection, so the current one is left as it is.
  if (!credential.isLocal()) return ServiceResult::Success;
  return service.selectPath(collectPinInfo(service, credential.getCredentialId()), true);
}

// One re-selection and one more call after a first answer of 0xA002000A or 0xA0020004.
template <class Call>
ServiceResult withReselect(scframework::card::CardService& service, Call call) {
  // The call can run twice, so it must reset its own outputs at the start, as the callers here do
  // with their record or try counter. Other answers, a wrong PIN among them, are returned at once,
  // so a refused secret is not sent a second time.
  ServiceResult result = call();
  if (result == ServiceResult::InvalidParameter || result == ServiceResult::SelectionFailed) {
    service.selectApplication(false);
    service.selectPath(dm::ObjectPath(), true);
    result = call();
  }
  return result;
}

// The PIN-pad records: time-outs and language from the settings.
std::unique_ptr<iso::PinPadPromptOptions> pinPadParameters() {
  auto parameters = std::make_unique<iso::PinPadPromptOptions>();
  // These values apply when there are no settings: 0x1E, that is 30, for both time-outs, and
  // language 0.
  parameters->firstTimeout = kDefaultPinPadTimeout;
  parameters->secondTimeout = kDefaultPinPadTimeout;
  parameters->format = kPinPadFormat;
  parameters->languageId = 0;
  if (MinidriverSettings* s = settings()) {
    // The record has one byte for a time-out, so only the low byte of the setting is used: 60
    // stays 60, while 300 becomes 44.
    const BYTE timeout = static_cast<BYTE>(s->getPinPadTimeoutDelay() & 0xFF);
    parameters->firstTimeout = timeout;
    parameters->secondTimeout = timeout;
    parameters->languageId = pinPadLanguageId(s->getLanguage());
  }
  return parameters;
}

// Describes the PIN for the reader, which collects the digits itself. The minimum is raised only
// for verification: a credential minimum of 0 becomes 4 there, one of 6 stays 6, and for change
// and unblock the card's own minimum is passed on.
iso::PinEntryParameters pinLengths(const dm::PasswordCredential& credential, bool raiseMinimum) {
  iso::PinEntryParameters lengths;
  lengths.minLength = credential.getMinSize();
  if (raiseMinimum) lengths.minLength = std::max(lengths.minLength, kMinimumPinPadLength);
  lengths.maxLength = credential.getMaxSize();
  lengths.blockLength = credential.getReservedSize();
  lengths.padded = credential.isPadded() ? 1 : 0;
  return lengths;
}

// The bytes are overwritten before the list is cleared, because clear alone would leave the
// fingerprint data in freed memory.
void wipeMinutiae(scframework::biometric::MinutiaeList* minutiae) {
  if (minutiae == nullptr) return;
  for (auto& minutia : *minutiae) scframework::core::secureZero(minutia.data(), minutia.size());
  minutiae->clear();
}

// The cipher type of an administration key of this length.
bool cipherTypeFor(bool aes, std::size_t keyLength, std::int32_t& type) {
  namespace crypto = scframework::crypto;
  // For 3DES the length is not checked here; a wrong one shows up as an exception when
  // authenticateChallenge creates the key.
  if (!aes) {
    type = crypto::CIPHER_KEY_TDES;
    return true;
  }
  // AES takes its variant from the key length in bytes: 16, 24 or 32. Other lengths leave the type
  // unset and return false.
  switch (keyLength) {
    case 16:
      type = crypto::CIPHER_KEY_AES128;
      return true;
    case 24:
      type = crypto::CIPHER_KEY_AES192;
      return true;
    case 32:
      type = crypto::CIPHER_KEY_AES256;
      return true;
  }
  return false;
}

}  // namespace

// The language setting is an index into the table, so the order of the entries must follow the
// numbering of the setting. Language 2 gives 0x0407; a negative index, or 17 and above, gives 0.
WORD pinPadLanguageId(int language) {
  static constexpr WORD kIds[] = {
      0x0409,  // EN_US
      0x040C,  // FR_FR
      0x0407,  // DE_DE
      0x0410,  // IT_IT
      0x0C0A,  // ES_ES
      0x0816,  // PT_PT
      0x0416,  // PT_BR
      0x0413,  // NL_NL
      0x0418,  // RO_RO
      0x0419,  // RU_RU
      0x0425,  // ET_EE
      0x0415,  // PL_PL
      0x0000,  // JA_JP
      0x1801,  // AR_MA
      0x0403,  // CA_ES
      0x0456,  // GL_ES
      0x0437,  // KA_GE
  };
  if (language < 0 || static_cast<std::size_t>(language) >= std::size(kIds)) return 0;
  return kIds[language];
}

// The PIN pad is used only for a password without a given secret, with the setting on, no secure
// messaging active and a reader that reports a pad. The reader is asked last, after the checks
// that need no access to it.
bool Smartcard::usesPinPad(const Credential& credential, const ProtectedBuffer* secret) {
  if (credential.getSecretType() != dm::kSecretPassword || hasSecret(secret)) return false;
  if (settings() == nullptr || !settings()->getEnablePinPad() || isSecureMessagingActive()) return false;
  return m_pReader && iso::pinPadIsPresent(m_pReader->getCardHandle());
}

// Returns the cache key under which this credential's secret is kept, or null when it is not the
// user's own credential. Null means no single sign-on, so the secrets of other roles do not enter
// the caches. Fingerprint and PIN have separate keys.
const char* Smartcard::ssoCredentialKey(const Credential& credential, bool log) {
  const PinIdMap map = getCredentials(isBiometricEnabled());
  const bool fingerprint = isBiometric(credential);
  const Credential* user = fingerprint ? findUserCredential(map) : findRoleUserCredential(map);
  if (log) logTrace(g_logger, fingerprint ? u"\t >>> ROLE USER (BIO FingerPrint)" : u"\t >>> ROLE USER");
  if (!sameCredential(user, credential)) return nullptr;
  return fingerprint ? kSsoFingerprintCredential : kSsoPinCredential;
}

// Brings the caches in line with the card's answer: an accepted secret is stored, a refused one is
// removed so that it is not tried again. The secret is read only when accepted is true.
void Smartcard::updateSsoCaches(const Credential& credential, const ProtectedBuffer& secret, bool accepted,
                                const std::string& cardGuid) {
  if (!m_bSsoAllowed || !isSsoEnabled()) return;
  logTrace(g_logger, u"\t >>> SSO Enabled");
  const char* key = ssoCredentialKey(credential);
  if (key == nullptr || m_pCacheManager == nullptr) return;
  const std::string reader = readerName();
  if (accepted) {
    // The session cache is filled whenever single sign-on is on, while the cache that is also
    // keyed by card GUID is filled only as long as isSsoValid agrees. Each one owns its own copy.
    m_pCacheManager->addCredential(reader, key, std::make_unique<ProtectedBuffer>(secret), true);
    if (m_pCacheManager->isSsoValid())
      m_pCacheManager->addSsoCredential(reader, cardGuid, key, std::make_unique<ProtectedBuffer>(secret));
  } else {
    m_pCacheManager->removeCredential(reader, key);
    m_pCacheManager->removeSsoCredential(reader, cardGuid, key);
  }
}

// The output is reset first and filled only on success, so after a failure the caller sees a
// default status and not a half-filled one.
DWORD Smartcard::getPinInfoExtended(Credential* credential, CredentialStatus& state) {
  state = CredentialStatus();
  if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
  if (credential == nullptr) return SCARD_E_INVALID_PARAMETER;
  const ServiceResult selected = selectLocalApplication(*m_pCardService, *credential);
  if (selected != ServiceResult::Success) return scframework::card::toCode(selected);
  CredentialStatus record;
  const ServiceResult result = withReselect(*m_pCardService, [&] {
    // Reset inside the call, so that a repeat after re-selection starts from a clean record.
    record = CredentialStatus();
    return m_pCardService->getPinInfo(credential->getCredentialId(), record, false);
  });
  if (result == ServiceResult::Success) state = record;
  return toScardError(code(result));
}

// Answers in three steps: the card's own verified status, then the secret in the session cache,
// then the one in the single sign-on cache. Finding no login is not an error: the call returns 0
// with authenticated false. Reading the status spends no try, but a cached secret that is sent
// can, so callers that only want the state pass trySingleSignOn as false.
DWORD Smartcard::getAuthenticatedStateSso(Credential* credential, bool& authenticated, bool trySingleSignOn) {
  authenticated = false;
  if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
  if (credential == nullptr) return SCARD_E_INVALID_PARAMETER;
  const bool pinPad = usesPinPad(*credential, nullptr);
  std::string cardGuid;
  getCardGuid(cardGuid);
  const ServiceResult selected = selectLocalApplication(*m_pCardService, *credential);
  if (selected != ServiceResult::Success) return scframework::card::toCode(selected);

  const std::uint8_t id = credential->getCredentialId();
  CredentialStatus record;
  const ServiceResult state = withReselect(*m_pCardService, [&] {
    record = CredentialStatus();
    return m_pCardService->getPinInfo(id, record, false);
  });
  if (state != ServiceResult::Success) return toScardError(code(state));
  // With a PIN pad this process does not see the PIN, so there is no secret to replay, and the
  // card's own status decides alone.
  const bool singleSignOn = !pinPad && m_bSsoAllowed && isSsoEnabled();
  const std::string reader = readerName();
  if (record.verified != 0) {
    // The card keeps its security status for every process and session that uses it. With single
    // sign-on, the user's verified credential is this process's login only when this session's
    // credential cache holds it (this session verified it); else it counts as not verified.
    const char* kept = singleSignOn ? ssoCredentialKey(*credential, false) : nullptr;
    // Without single sign-on, or for a credential that is not the user's, the key is null and the
    // card's status is taken as it stands.
    if (kept == nullptr || (m_pCacheManager != nullptr && m_pCacheManager->isCredentialSet(reader, kept))) {
      authenticated = true;
      return 0;
    }
    logTrace(g_logger, u"\t >>> verified on the card, not by this session");
  }
  // Reached when the card reports no login or one that this session did not make. Unless a silent
  // sign-on was asked for and is possible, the answer is a plain not authenticated.
  if (!trySingleSignOn || !singleSignOn) return 0;

  logTrace(g_logger, u"\t >>> SSO Enabled");
  const bool fingerprint = isBiometric(*credential);
  const char* key = ssoCredentialKey(*credential);
  if (key == nullptr || m_pCacheManager == nullptr) return 0;

  // Holds the last verification result. It stays 0 when no cached secret is found, so an empty
  // cache does not look like a failure.
  int last = 0;
  // Moves the secret into a protected buffer and wipes the plain bytes before the card is asked,
  // so they are gone even when verification fails. The secret is returned for the caller that
  // stores it again.
  auto verifyCached = [&](Bytes& cached) {
    logTrace(g_logger, u"\t >>> authenticateCredential");
    const ProtectedBuffer secret(cached);
    scframework::core::secureClear(cached);
    std::uint8_t tries = scframework::card::kNoRetryCounter;
    last = code(m_pCardService->verifyCredential(id, copyOf(&secret), tries));
    return secret;
  };
  if (m_pCacheManager->isCredentialSet(reader, key)) {
    logTrace(g_logger, u"\t >>> getCredential");
    Bytes cached;
    m_pCacheManager->getCredential(reader, key, cached);
    if (!cached.empty()) {
      verifyCached(cached);
      if (last == 0) {
        authenticated = true;
      } else {
        // A refused secret is removed at once, as each further silent attempt with it could cost a
        // try and in the end block the credential. The single sign-on entry goes too, before the
        // block below looks for one.
        m_pCacheManager->removeCredential(reader, key);
        if (m_pCacheManager->isSsoValid()) m_pCacheManager->removeSsoCredential(reader, cardGuid, key);
      }
    }
  }
  if (!authenticated && m_pCacheManager->isSsoValid() && m_pCacheManager->isSsoCredentialSet(reader, cardGuid, key)) {
    logTrace(g_logger, fingerprint ? u"\t >>> getCredential SSO (BIO FingerPrint)" : u"\t >>> getCredential SSO");
    Bytes cached;
    m_pCacheManager->getSsoCredential(reader, cardGuid, key, cached);
    if (!cached.empty()) {
      const ProtectedBuffer secret = verifyCached(cached);
      if (last == 0) {
        // Stores the accepted secret again under the same reader, card and key. The session cache
        // is not filled on this path.
        m_pCacheManager->addSsoCredential(reader, cardGuid, key, std::make_unique<ProtectedBuffer>(secret));
        authenticated = true;
      } else {
        m_pCacheManager->removeCredential(reader, key);
        // After a refusal neither cache keeps an entry for this credential, so the next sign-on
        // has to ask the user.
        m_pCacheManager->removeSsoCredential(reader, cardGuid, key);
      }
    }
  }
  return toScardError(last);
}

// True only when the flag is set and no secure channel is active; once secure messaging is up,
// PINs are accepted again.
bool Smartcard::refusesPins() { return m_bNoSecureChannelForPins && !isSecureMessagingActive(); }

// Applies to passwords only, so a fingerprint is not held back here. authenticate and
// changeOrUnblock ask before they touch the card.
bool Smartcard::refusesPinOf(const Credential& credential) {
  if (credential.getSecretType() != dm::kSecretPassword || !refusesPins()) return false;
  logTrace(g_logger, u"\t >>> no PIN without secure messaging unless the card is known to be on the contact interface");
  return true;
}

// Takes one of three routes: the card service with the secret as given, a fingerprint capture, or
// entry on the PIN pad. They report differently: the first two leave a service code in result, the
// PIN pad leaves a transport result and a status word. The end of the method therefore converts
// them separately.
DWORD Smartcard::authenticate(Credential* credential, const ProtectedBuffer* secret, int* triesLeft,
                              bool verifyGivenSecret, ProtectedBuffer* usedSecret, CaptureCancellation* capture) {
  int result = kGeneralError;
  std::uint8_t tries = scframework::card::kNoRetryCounter;
  WORD statusWord = 0;
  // Cleared before the first return, so the caller does not find an old secret there after a
  // failure. Only the fingerprint route fills it.
  if (usedSecret != nullptr) usedSecret->clear();
  if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
  if (credential == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (refusesPinOf(*credential)) return SCARD_W_SECURITY_VIOLATION;

  // usesPinPad is false once a secret is given, and the fingerprint route requires that no PIN pad
  // is used, so the two are not both true.
  const bool pinPad = usesPinPad(*credential, secret);
  const bool fingerprint = !pinPad && isBiometric(*credential) && isBiometricEnabled();
  std::string cardGuid;
  getCardGuid(cardGuid);
  const ServiceResult selected = selectLocalApplication(*m_pCardService, *credential);
  if (selected != ServiceResult::Success) return scframework::card::toCode(selected);

  const std::uint8_t id = credential->getCredentialId();
  const bool givenSecret = hasSecret(secret);
  bool pinPadUsed = false;
  DWORD pinPadResult = 0;
  // A given secret goes to the card directly, but for a fingerprint credential only when
  // verifyGivenSecret is set; otherwise a new capture is made. A password without a secret and
  // without a PIN pad also comes here, and the service answers for the missing secret.
  if ((!pinPad && !fingerprint) || (givenSecret && verifyGivenSecret)) {
    result = code(withReselect(*m_pCardService, [&] {
      tries = scframework::card::kNoRetryCounter;
      return m_pCardService->verifyCredential(id, copyOf(secret), tries);
    }));
    // Only a secret the caller gave can change the caches here; a call without one leaves the
    // entries in place.
    if (givenSecret) updateSsoCaches(*credential, *secret, result == 0, cardGuid);
  } else if (fingerprint) {
    result = authenticateFingerprint(*credential, tries, usedSecret, capture, cardGuid);
    // A capture the prompt stopped ends as the user's cancel, not as a failed capture.
    if (result == kGeneralError && capture != nullptr && capture->cancelled()) {
      // The caller gets the counter as it stands, which is still kNoRetryCounter when nothing was
      // sent to the card.
      if (triesLeft != nullptr) *triesLeft = tries;
      return SCARD_W_CANCELLED_BY_USER;
    }
  } else {
    pinPadUsed = true;
    auto parameters = pinPadParameters();
    const std::vector<std::uint8_t> command = buildVerifyTemplate(*credential);
    const auto* password = dynamic_cast<const dm::PasswordCredential*>(credential);
    if (password == nullptr) return SCARD_F_UNKNOWN_ERROR;
    ByteBuffer response;
    // The PIN is typed on the reader, so it does not pass through this process and there is
    // nothing to cache. The command goes out over the card handle and not through the card
    // service, hence the call just below that follows it directly.
    pinPadResult = iso::pinPadVerifyPin(m_pReader->getCardHandle(), ByteBuffer(command), pinLengths(*password, true),
                                        response, statusWord, std::move(parameters));
    forgetLearntVerified();
    response.wipe();
    result = kGeneralError;
  }

  if (triesLeft != nullptr) {
    // With this status word, or for a credential that is not a password, the counter held here is
    // reported without asking the card again.
    if (pinPadUsed && statusWord == kPinPadCancelled) {
      *triesLeft = tries;
    } else if (credential->getSecretType() != dm::kSecretPassword) {
      *triesLeft = tries;
    } else {
      // Decides whether the remaining tries are read from the card. A signature PIN is asked about
      // only when the card reports mode 2 or 3; for other purposes it is asked in any case.
      // Without asking, the counter from the verification is used.
      scframework::card::CardCapabilities capabilities;
      bool ask = credential->getSecretPurpose() != dm::kPurposeSignature;
      if (m_pCardService->getCardCapabilities(capabilities) == ServiceResult::Success &&
          (capabilities.mode == 2 || capabilities.mode == 3))
        ask = true;
      if (ask) {
        CredentialStatus record;
        // When the card does not answer, the caller's value stays unchanged.
        if (m_pCardService->getPinInfo(id, record, true) == ServiceResult::Success) *triesLeft = record.triesRemaining;
      } else {
        *triesLeft = tries;
      }
    }
  }

  const bool userPin = credential->getSecretType() == dm::kSecretPassword &&
                       credential->getSecretPurpose() == dm::kPurposeUser;
  if (!pinPadUsed) {
    // Only a password with the user purpose sets this flag. A verified signature PIN or
    // fingerprint leaves it as it was.
    if (result == 0 && userPin) m_bUserPinVerified = true;
    return toScardError(result);
  }
  // A failure to reach the reader or card comes first, because the status word means something
  // only when the exchange took place.
  if (pinPadResult != 0) return pinPadResult;
  const DWORD answer = iso::pinPadStatusToError(statusWord, tries);
  if (triesLeft != nullptr) *triesLeft = tries;
  if (answer == 0 && userPin) m_bUserPinVerified = true;
  return answer;
}

// Captures a finger, sends the packed minutiae to the card and lets the card do the comparison.
// The service stays open until the card has answered, and the captured data is wiped on the paths
// that give up as well as after packing.
int Smartcard::authenticateFingerprint(Credential& credential, std::uint8_t& tries, ProtectedBuffer* usedSecret,
                                       CaptureCancellation* capture, const std::string& cardGuid) {
  // The reader's identity selects the matching sensor service. Without an APDU stack both strings
  // are empty.
  iso::ApduStack* stack = getApduStack();
  const std::string deviceId = stack != nullptr ? stack->getReaderDeviceInstanceId() : std::string();
  const std::string serialNumber = stack != nullptr ? stack->getReaderSerialNumber() : std::string();
  const AuthenticatorServiceHolder holder =
      createAuthenticatorServiceContainer(deviceId, serialNumber, true, g_logger.get());
  // The prompt may cancel the capture from its own thread from now on; a cancel that came
  // before leaves the sensor untouched.
  if (capture != nullptr && !capture->attach(holder)) return kGeneralError;
  // Between the steps: a cancel that reached the service before its capture began is also kept
  // by the holder, and nothing more is asked of the sensor or the card.
  const auto cancelled = [capture] { return capture != nullptr && capture->cancelled(); };

  std::unique_ptr<scframework::biometric::MinutiaeList> minutiae;
  // Cancellation is tested before and after initialize, since either step can take long enough for
  // the user to stop the prompt. A failed or cancelled start is closed with finalize.
  if (holder && !cancelled()) {
    if (holder->initialize() && !cancelled()) {
      const std::uint32_t captured = holder->getMinutiae(minutiae, 0, 255, 0, 0, nullptr, {});
      // When minutiae were captured, finalize is left for later: it follows the card's answer, or
      // the early exits below.
      if ((!minutiae || minutiae->empty()) && captured != kCaptureNeedsNoFinalize) holder->finalize();
    } else {
      holder->finalize();
    }
  }
  if (minutiae && cancelled()) {
    // Captured, but the user has cancelled: nothing is sent to the card.
    wipeMinutiae(minutiae.get());
    minutiae.reset();
    holder->finalize();
  }
  if (!minutiae || minutiae->empty()) return kGeneralError;

  if (minutiae->size() > kMaxPackedMinutiae) {
    // More than the template holds: refused rather than cut.
    wipeMinutiae(minutiae.get());
    holder->finalize();
    return code(ServiceResult::InvalidParameter);
  }
  // The minutiae are laid end to end, and length counts the bytes really used. The size check
  // above has to come first, because the copy itself does not test the capacity.
  ByteBuffer packed(kPackedTemplateCapacity);
  std::size_t length = 0;
  for (const auto& minutia : *minutiae) {
    std::copy(minutia.begin(), minutia.end(), packed.begin() + length);
    length += minutia.size();
  }
  wipeMinutiae(minutiae.get());
  // Only the used part of the buffer becomes the secret; the unused rest is not sent. The plain
  // buffer is wiped as soon as the protected copy exists.
  const ProtectedBuffer captured(packed.data(), length);
  packed.wipe();

  const std::uint8_t id = credential.getCredentialId();
  const int result = code(m_pCardService->verifyCredential(id, copyOf(&captured), tries));
  // Handed out only after the card has accepted it, so the caller does not receive a capture that
  // failed.
  if (result == 0 && usedSecret != nullptr) *usedSecret = captured;
  CredentialStatus record;
  m_pCardService->getPinInfo(id, record, true);
  holder->finalize();
  // Only a match is cached. A failed one does not remove the entry already there, because one bad
  // capture says nothing about a template the card accepted earlier.
  if (result == 0) updateSsoCaches(credential, captured, true, cardGuid);
  return result;
}

// Resets the security status of this one credential on the card. The sign-on caches are not
// touched here.
DWORD Smartcard::deauthenticate(Credential* credential) {
  if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
  if (credential == nullptr) return SCARD_E_INVALID_PARAMETER;
  return toScardError(code(m_pCardService->resetCredentialSecurityStatus(credential->getCredentialId())));
}

DWORD Smartcard::changePin(Credential* credential, const ProtectedBuffer* currentSecret,
                           const ProtectedBuffer* newSecret, int* triesLeft) {
  return changeOrUnblock(credential, currentSecret, newSecret, triesLeft, false);
}

DWORD Smartcard::unblockPin(Credential* credential, const ProtectedBuffer* newPin, int* triesLeft) {
  return changeOrUnblock(credential, nullptr, newPin, triesLeft, true);
}

// Shared path of changePin and unblockPin. For an unblock there is no current secret, and the
// credential's application is not selected first.
DWORD Smartcard::changeOrUnblock(Credential* credential, const ProtectedBuffer* currentSecret,
                                 const ProtectedBuffer* newSecret, int* triesLeft, bool unblock) {
  std::uint8_t tries = scframework::card::kNoRetryCounter;
  if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
  if (credential == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (refusesPinOf(*credential)) return SCARD_W_SECURITY_VIOLATION;
  // The secret that decides about the PIN pad depends on the operation: the new one for an
  // unblock, the current one for a change. A change with a given current PIN therefore goes
  // through the card service even on a reader with a pad.
  const bool pinPad = usesPinPad(*credential, unblock ? newSecret : currentSecret);
  if (!unblock) {
    const ServiceResult selected = selectLocalApplication(*m_pCardService, *credential);
    if (selected != ServiceResult::Success) return scframework::card::toCode(selected);
  }

  const std::uint8_t id = credential->getCredentialId();
  int result = kGeneralError;
  DWORD pinPadResult = 0;
  WORD statusWord = 0;
  if (pinPad) {
    auto parameters = pinPadParameters();
    const auto* password = dynamic_cast<const dm::PasswordCredential*>(credential);
    if (password == nullptr) return SCARD_F_UNKNOWN_ERROR;
    // The command template has to match the reader operation chosen below: reset retry counter for
    // an unblock, change reference data for a change.
    const std::vector<std::uint8_t> command =
        unblock ? buildResetRetryCounterTemplate(*credential) : buildChangeReferenceDataTemplate(*credential);
    ByteBuffer response;
    const SCARDHANDLE card = m_pReader->getCardHandle();
    pinPadResult = unblock ? iso::pinPadUnblockPin(card, ByteBuffer(command), pinLengths(*password, false), response,
                                                   statusWord, std::move(parameters))
                           : iso::pinPadChangePin(card, ByteBuffer(command), pinLengths(*password, false), response,
                                                  statusWord, std::move(parameters));
    forgetLearntVerified();
    response.wipe();
  } else if (unblock) {
    result = code(m_pCardService->unblockCredential(id, copyOf(newSecret)));
  } else {
    result = code(m_pCardService->changeCredential(id, copyOf(currentSecret), copyOf(newSecret)));
  }

  if (triesLeft != nullptr) {
    // The counter is read after the operation, so it already includes a try this call has spent.
    // It is also kept in tries, which the PIN pad route needs to turn the status word into an
    // error.
    CredentialStatus record;
    if (m_pCardService->getPinInfo(id, record, true) == ServiceResult::Success) {
      *triesLeft = record.triesRemaining;
      tries = record.triesRemaining;
    }
  }
  DWORD answer = 0;
  if (!pinPad) {
    answer = toScardError(result);
  } else {
    if (pinPadResult != 0) return pinPadResult;
    answer = iso::pinPadStatusToError(statusWord, tries);
    if (triesLeft != nullptr) *triesLeft = tries;
  }
  // The cached copies hold the secret the card no longer takes: a silent sign-on with one would
  // spend a try.
  if (answer == 0) forgetCachedSecret(*credential);
  return answer;
}

// Reports the credential as refused, which makes updateSsoCaches remove its entries. The empty
// secret is a placeholder that is not read on that path.
void Smartcard::forgetCachedSecret(const Credential& credential) {
  std::string cardGuid;
  getCardGuid(cardGuid);
  updateSsoCaches(credential, ProtectedBuffer(), false, cardGuid);
}

// With an administrator credential the card issues a challenge bound to it. Without one, plain
// random bytes are read, as many as the caller's buffer already holds, so the buffer must be sized
// beforehand.
DWORD Smartcard::getChallenge(Bytes& challenge) {
  if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
  const Credential* admin = findAdminCredential(getCredentials(isBiometricEnabled()));
  if (admin != nullptr) return toScardError(code(m_pCardService->getChallenge(admin->getCredentialId(), challenge)));
  return toScardError(code(m_pCardService->getRandom(challenge.data(), challenge.size(), challenge.size())));
}

// The length is one cipher block: 16 bytes for AES, 8 for 3DES. A card without an administrator
// credential, or with one of another type, also gives 8.
BYTE Smartcard::getChallengeLength() {
  const auto* admin =
      dynamic_cast<const dm::ChallengeResponseCredential*>(findAdminCredential(getCredentials(isBiometricEnabled())));
  return admin != nullptr && admin->getKeyAlgoId() == kKeyAlgorithmAes ? 16 : 8;
}

// Computes the response to an administrator challenge on the host; nothing is sent to the card
// here. The response is assigned only when encryption succeeds, so on an error the caller's buffer
// keeps its content.
DWORD Smartcard::authenticateChallenge(const ProtectedBuffer& key, const Bytes& challenge, Bytes& response) {
  const Credential* admin = findAdminCredential(getCredentials(isBiometricEnabled()));
  if (admin == nullptr) return toScardError(kGeneralError);
  if (scframework::card::isMissing(&key)) return scframework::card::toCode(ServiceResult::InvalidParameter);

  // The card checks the response with the key's own cipher: AES for an AES key, else 3DES.
  const auto* keyed = dynamic_cast<const dm::ChallengeResponseCredential*>(admin);
  const bool aes = keyed != nullptr && keyed->getKeyAlgoId() == kKeyAlgorithmAes;
  ByteBuffer clear;
  // From here the key is in plain form, so each way out of the method has to wipe it, including
  // the unknown length and the exception.
  key.getValue(clear);
  std::int32_t type = 0;
  if (!cipherTypeFor(aes, clear.size(), type)) {
    clear.wipe();
    return SCARD_E_INVALID_PARAMETER;
  }
  try {
    // ECB without a chaining value encrypts each block on its own. A challenge of the length from
    // getChallengeLength is exactly one block, for example 16 bytes with an AES key of 32 bytes.
    auto cipherKey = scframework::crypto::createCipherKey(type, scframework::crypto::CIPHER_MODE_ECB, 0, clear);
    clear.wipe();
    auto cipher = scframework::crypto::createSymmetricCipher(std::move(cipherKey), 0);
    if (!cipher) return SCARD_E_INVALID_PARAMETER;
    response = cipher->encrypt(challenge);
  } catch (const std::exception&) {
    // A key of the wrong length or a challenge that is not whole blocks.
    clear.wipe();
    return SCARD_E_INVALID_PARAMETER;
  }
  return 0;
}

}  // namespace kelvane::minidriver
