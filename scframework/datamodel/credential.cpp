/*
 * Builds and copies credentials, checks password rules and picks credentials out of a map by
 * secret type and purpose. The public finders all go through one template, which checks the type
 * and purpose fields first and the C++ class second. The PIN attributes held by a password
 * credential drive its length check, its change-delay check and the encoding record made from it.
 */
#include "scframework/datamodel/credential.h"

#include <ctime>

#include "scframework/core/pinencoding.h"

namespace scframework::datamodel {
namespace {

// Map order is ascending identifier, so the lowest matching one wins. The map is const, but that
// does not extend to what its unique_ptrs point to, so callers get a modifiable object.
template <class T>
T* findFirst(const CredentialMap& credentials, int32_t type, int32_t purpose) {
  for (const auto& [id, credential] : credentials) {
    if (!credential || credential->getSecretType() != type || credential->getSecretPurpose() != purpose) continue;
    // A credential of the right type but another class is passed over rather than miscast.
    if (T* match = dynamic_cast<T*>(credential.get())) return match;
  }
  return nullptr;
}

}  // namespace

// A real calendar time has a day of month of at least 1, so all zeros can stand for no recorded
// time.
bool CalendarTime::isZero() const {
  return seconds == 0 && minutes == 0 && hours == 0 && dayOfMonth == 0 && month == 0 && years == 0 &&
         weekday == 0 && dayOfYear == 0 && daylightSaving == 0;
}

CalendarTime CalendarTime::localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The values are placed by position and left in struct tm form, so the month counts from 0 and
  // the year from 1900.
  return {local.tm_sec,  local.tm_min,  local.tm_hour, local.tm_mday, local.tm_mon,
          local.tm_year, local.tm_wday, local.tm_yday, local.tm_isdst};
}

Credential::Credential(int32_t secretType, int32_t secretPurpose, uint8_t credentialID, uint8_t cardCredentialID,
                       std::string label, bool local, int32_t unblockMode, uint8_t changeCredentialID,
                       const Bytes& unblockCredentialIDs)
    : m_label(std::move(label)),
      m_secretType(secretType),
      m_secretPurpose(secretPurpose),
      m_unblockMode(unblockMode),
      m_credentialID(credentialID),
      m_cardCredentialID(cardCredentialID),
      m_changeCredentialID(changeCredentialID),
      m_unblockCredentialIDs(unblockCredentialIDs),
      m_local(local) {}

// make_unique could not reach the protected copy constructor, hence the plain new. A derived class
// must override this, or its clone would be cut down to a bare Credential.
std::unique_ptr<Credential> Credential::clone() const { return std::unique_ptr<Credential>(new Credential(*this)); }

void Credential::setRequiredSM(bool use, bool change, bool reset) {
  m_useRequiredSM = use;
  m_changeRequiredSM = change;
  m_resetRequiredSM = reset;
}

// The secret type is fixed here, and the unblock and change settings keep the base defaults.
PasswordCredential::PasswordCredential(int32_t secretPurpose, uint8_t credentialID, uint8_t cardCredentialID,
                                       std::string label, bool local, const PinAttribute& pinAttribute)
    : Credential(kSecretPassword, secretPurpose, credentialID, cardCredentialID, std::move(label), local),
      m_pinAttribute(pinAttribute) {}

std::unique_ptr<Credential> PasswordCredential::clone() const {
  return std::unique_ptr<Credential>(new PasswordCredential(*this));
}

// With limits 4 and 12, lengths 4 to 12 pass while 3 and 13 fail. With a maximum of 0, only the
// lower limit counts.
bool PasswordCredential::isLengthValid(uint32_t length) const {
  if (length < m_pinAttribute.minSize) return false;
  if (m_pinAttribute.maxSize == 0) return true;
  return length <= m_pinAttribute.maxSize;
}

bool PasswordCredential::isWithinChangeDelay() const {
  const CalendarTime& changed = m_pinAttribute.lastChange;
  // This test comes first, so an all-zero time gives true even when no delay is set or the PIN is
  // not initialised.
  if (changed.isZero()) return true;
  if (m_pinAttribute.changeDelay == 0 || !m_pinAttribute.initialized) return false;
  std::tm local{};
  local.tm_sec = changed.seconds;
  local.tm_min = changed.minutes;
  local.tm_hour = changed.hours;
  local.tm_mday = changed.dayOfMonth;
  local.tm_mon = changed.month;
  local.tm_year = changed.years;
  local.tm_wday = changed.weekday;
  local.tm_yday = changed.dayOfYear;
  local.tm_isdst = changed.daylightSaving;
  // mktime reads the fields as local time, matching localNow, and ignores the weekday and day of
  // year.
  const int64_t changedAt = static_cast<int64_t>(std::mktime(&local));
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The delay is widened before multiplying, since 50000 days are 4320000000 seconds, more than 32
  // bits hold. The end is inclusive: with a delay of 1, the result is true up to 86400 seconds
  // after the change and false from 86401.
  return now <= changedAt + static_cast<int64_t>(m_pinAttribute.changeDelay) * 86400;
}

BiometricCredential::BiometricCredential(int32_t secretType, int32_t secretPurpose, uint8_t credentialID,
                                         uint8_t cardCredentialID, std::string label, bool local)
    : Credential(secretType, secretPurpose, credentialID, cardCredentialID, std::move(label), local) {}

std::unique_ptr<Credential> BiometricCredential::clone() const {
  return std::unique_ptr<Credential>(new BiometricCredential(*this));
}

ChallengeResponseCredential::ChallengeResponseCredential(int32_t secretPurpose, uint8_t credentialID,
                                                         uint8_t cardCredentialID, std::string label, bool local)
    : Credential(kSecretChallengeResponse, secretPurpose, credentialID, cardCredentialID, std::move(label), local) {}

std::unique_ptr<Credential> ChallengeResponseCredential::clone() const {
  return std::unique_ptr<Credential>(new ChallengeResponseCredential(*this));
}

bool isBiometricSecretType(int32_t secretType) { return secretType == 1 || secretType == 3 || secretType == 4; }

PasswordCredential* findUserPasswordCredential(const CredentialMap& credentials) {
  return findFirst<PasswordCredential>(credentials, kSecretPassword, kPurposeUser);
}

PasswordCredential* findSignaturePasswordCredential(const CredentialMap& credentials) {
  return findFirst<PasswordCredential>(credentials, kSecretPassword, kPurposeSignature);
}

PasswordCredential* findAdminPasswordCredential(const CredentialMap& credentials) {
  // An administration credential wins even over an unblock credential with a lower identifier.
  // With purpose 4 at identifier 1 and purpose 3 at identifier 2, the result is identifier 2.
  if (PasswordCredential* admin = findFirst<PasswordCredential>(credentials, kSecretPassword, kPurposeAdministration))
    return admin;
  return findFirst<PasswordCredential>(credentials, kSecretPassword, kPurposeUnblock);
}

BiometricCredential* findBiometricCredential(const CredentialMap& credentials) {
  return findFirst<BiometricCredential>(credentials, kSecretBiometric, kPurposeUser);
}

Credential* findChallengeResponseCredential(const CredentialMap& credentials) {
  // The base class is asked for, so the cast rejects nothing and a plain Credential with this type
  // and purpose is found too.
  return findFirst<Credential>(credentials, kSecretChallengeResponse, kPurposeAdministration);
}

uint64_t makePinEncoding(const PasswordCredential& credential) {
  const PinAttribute pin = credential.getPinAttribute();
  // Plain text is the starting value and remains for formats other than 0, 1 and 2. Text formats
  // become fixed-length only when padded with 0xFF, whereas BCD depends on the padded flag alone.
  // The default attributes give kPinFixedLengthText with sizes 4, 12 and 12.
  uint32_t kind = core::kPinPlainText;
  if (pin.format == 1 || pin.format == 2)
    kind = pin.padded && pin.paddingChar == 0xFF ? core::kPinFixedLengthText : core::kPinPlainText;
  else if (pin.format == 0)
    kind = pin.padded ? core::kPinBcd : core::kPinPlainText;
  return core::packPinEncoding(kind, pin.minSize, pin.maxSize, pin.reservedSize, pin.caseSensitive);
}

}  // namespace scframework::datamodel
