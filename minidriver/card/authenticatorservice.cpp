// The fingerprint service holder and the PIV card object's own authentication operations:
// the holder it makes, its logout and the packed-PIN decoding.
#include <exception>
#include <string>

#include "minidriver/card/authenticatorservicecontainer.h"
#include "minidriver/card/tavrinsmartcard.h"
#include "minidriver/settings/filelogger.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/packedpin.h"
#include "scframework/core/intbuffer.h"

namespace kelvane::minidriver {

namespace {

constexpr std::uint32_t kNoBiometricService = 4;

// A wiping copy of the caller's bytes as text.
class PackedPinText {
 public:
  PackedPinText(const BYTE* bytes, DWORD length) {
    if (bytes != nullptr && length != 0) m_text.assign(reinterpret_cast<const char*>(bytes), length);
  }
  PackedPinText(const PackedPinText&) = delete;
  PackedPinText& operator=(const PackedPinText&) = delete;
  ~PackedPinText() { scframework::core::secureZero(m_text.data(), m_text.size()); }
  const std::string& text() const { return m_text; }

 private:
  std::string m_text;
};

}  // namespace

SmartcardAuthenticatorBioServiceContainer::SmartcardAuthenticatorBioServiceContainer(
    std::unique_ptr<scframework::biometric::BiometricService> service)
    : m_pService(std::move(service)) {}

SmartcardAuthenticatorBioServiceContainer::~SmartcardAuthenticatorBioServiceContainer() = default;

void SmartcardAuthenticatorBioServiceContainer::cancel() {
  m_cancelled.store(true);
  if (m_pService) m_pService->cancel();
}

bool SmartcardAuthenticatorBioServiceContainer::initialize() {
  return !m_cancelled.load() && m_pService && m_pService->initialize();
}

void SmartcardAuthenticatorBioServiceContainer::finalize() {
  if (m_pService) m_pService->finalize();
}

std::uint32_t SmartcardAuthenticatorBioServiceContainer::getMinutiae(
    std::unique_ptr<scframework::biometric::MinutiaeList>& minutiae, std::uintptr_t reserved1, std::uint8_t reserved2,
    std::int32_t reserved3, std::int32_t reserved4, void* reserved5,
    scframework::biometric::BioStatusCallback statusCallback) {
  if (!m_pService) return kNoBiometricService;
  if (m_cancelled.load()) {
    minutiae.reset();
    return scframework::biometric::kBioCaptureCancelled;
  }
  return m_pService->getMinutiae(minutiae, reserved1, reserved2, reserved3, reserved4, reserved5,
                                 std::move(statusCallback));
}

bool CaptureCancellation::attach(AuthenticatorServiceHolder holder) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_cancelled) {
      m_holder = std::move(holder);
      return true;
    }
  }
  if (holder) holder->cancel();
  return false;
}

void CaptureCancellation::cancel(bool release) {
  AuthenticatorServiceHolder holder;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = true;
    holder = m_holder;
    if (release) m_holder.reset();
  }
  // Outside the lock: a service may take its time to stop.
  if (holder) holder->cancel();
}

void CaptureCancellation::reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_holder.reset();
  m_cancelled = false;
}

bool CaptureCancellation::cancelled() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_cancelled;
}

AuthenticatorServiceHolder CaptureCancellation::holder() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_holder;
}

// A logout either ends the credential's status on the card or answers
// SCARD_E_UNSUPPORTED_FEATURE, on which the host resets the card. The PINs of the user, the
// signature and the administrator and the fingerprint go with VERIFY P1 FF; the administration
// key (9B) has no command that ends its status alone: a failed response may count against the
// key, an aborted protocol cannot be seen, and another application's selection ends every
// status of the application.
DWORD TavrinSmartcard::deauthenticate(scframework::datamodel::Credential* credential) {
  namespace dm = scframework::datamodel;
  if (credential == nullptr || !getCardService()) return Smartcard::deauthenticate(credential);
  const std::int32_t type = credential->getSecretType();
  const std::int32_t purpose = credential->getSecretPurpose();
  if (type == dm::kSecretChallengeResponse) return SCARD_E_UNSUPPORTED_FEATURE;
  // The unblock code is held by the service, not the card: its logout forgets it.
  const bool pin = type == dm::kSecretPassword && (purpose == dm::kPurposeUser || purpose == dm::kPurposeSignature ||
                                                  purpose == dm::kPurposeAdministration ||
                                                  purpose == dm::kPurposeUnblock);
  if (!pin && !dm::isBiometricSecretType(type)) return 0;
  const DWORD result = Smartcard::deauthenticate(credential);
  if (result == 0 || result == static_cast<DWORD>(SCARD_W_RESET_CARD)) return result;
  return SCARD_E_UNSUPPORTED_FEATURE;
}

AuthenticatorServiceHolder TavrinSmartcard::createAuthenticatorServiceContainer(const std::string& deviceInstanceId,
                                                                                const std::string& serialNumber,
                                                                                bool fallbackToAnyReader,
                                                                                FileLogger* logger) {
  return std::make_shared<SmartcardAuthenticatorBioServiceContainer>(
      scframework::biometric::getBioInterface(deviceInstanceId, serialNumber, fallbackToAnyReader, logger));
}

bool TavrinSmartcard::isKelvanePackedPin(const BYTE* bytes, DWORD length) {
  bool packed = false;
  {
    const PackedPinText copy(bytes, length);
    packed = isPackedPin(copy.text());
  }
  logInfoRaw(g_logger, u"\t\tisKelvanePackedPin ==> %d", packed ? 1 : 0);
  return packed;
}

bool TavrinSmartcard::extractKelvanePackedPin(const BYTE* bytes, DWORD length, int& pinId, int& secondPinId,
                                              scframework::core::ProtectedBuffer& secret, BYTE& biometricMode) {
  bool decoded = false;
  bool mode = false;
  {
    const PackedPinText copy(bytes, length);
    scframework::core::IntBuffer<unsigned char> pin;
    try {
      decoded = decodePackedPin(copy.text(), pinId, secondPinId, pin, mode);
    } catch (const std::exception&) {
      // A biometric-mode payload under another key.
      decoded = false;
    }
    if (decoded) secret = scframework::core::ProtectedBuffer(pin);
    pin.wipe();
  }
  if (decoded) {
    biometricMode = mode ? 1 : 0;
    logInfoRaw(g_logger, u"\t\textractKelvanePackedPin ==> Auth PinId : %d / BioMode : %d", pinId,
               static_cast<int>(biometricMode));
  } else {
    secret.clear();
    pinId = -1;
    biometricMode = 0;
  }
  logInfoRaw(g_logger, u"\t\textractKelvanePackedPin return %d", decoded ? 1 : 0);
  return decoded;
}

}  // namespace kelvane::minidriver
