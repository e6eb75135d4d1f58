// Credentials: passwords, biometric references and challenge-response keys, and the look-ups over a
// credential map.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scframework/datamodel/dataobject.h"

namespace scframework::datamodel {

// Credential stores the type as a plain int32_t, so it can also hold values without a name here,
// such as the 3 and 4 that isBiometricSecretType accepts.
enum SecretType : int32_t {
  kSecretPassword = 0,
  kSecretBiometric = 1,
  kSecretChallengeResponse = 2,
};

// The finders compare these numbers exactly. Purpose 4 also serves as the second choice when
// findAdminPasswordCredential meets no purpose 3.
enum SecretPurpose : int32_t {
  kPurposeUser = 0,
  kPurposeSignature = 1,
  kPurposeAdministration = 3,
  kPurposeUnblock = 4,
};

// A calendar time as nine 32-bit fields, in the order and meaning of struct tm.
struct CalendarTime {
  // localNow fills these fields by position. They share one type, so a reordering would compile
  // and silently mix up the values.
  int32_t seconds = 0;
  int32_t minutes = 0;
  int32_t hours = 0;
  int32_t dayOfMonth = 0;
  int32_t month = 0;  // 0-11
  int32_t years = 0;  // since 1900
  int32_t weekday = 0;
  int32_t dayOfYear = 0;
  int32_t daylightSaving = 0;

  bool isZero() const;
  static CalendarTime localNow();
};

// The rules for one PIN. The sizes limit its length, format and padding choose its encoding, and
// lastChange with changeDelay decides whether it counts as recently changed.
struct PinAttribute {
  uint8_t minSize = 4;
  uint8_t maxSize = 12;  // 0: no maximum
  // Passed on to the encoding record with the two limits; isLengthValid does not look at it.
  uint8_t reservedSize = 12;
  int32_t format = 1;  // 0 BCD, 1 ASCII numeric, 2 UTF-8
  bool caseSensitive = true;
  bool padded = true;
  // For formats 1 and 2, any value but 0xFF makes makePinEncoding choose plain text, even when
  // padded is set.
  uint8_t paddingChar = 0xFF;
  // When false, isWithinChangeDelay returns false unless lastChange is all zero.
  bool initialized = true;
  bool contextDependent = false;
  // Evaluated anew for each attribute built without an explicit time, so a fresh PIN counts as
  // changed at that moment. With a non-zero changeDelay it starts out inside the delay.
  CalendarTime lastChange = CalendarTime::localNow();  // not archived
  // Zero turns the delay off, but an all-zero lastChange still counts as within it.
  uint32_t changeDelay = 0;                            // days

  template <class Archive>
  void serialize(Archive& ar);
};

struct BioInfo {
  int32_t referenceQualifier = 0;
  int32_t bioType = 0;
  int32_t bioSubType = 0;

  template <class Archive>
  void serialize(Archive& ar);
};

// Base of the credential classes, usable on its own as well. The secret type, purpose and model
// identifier have no setters, so a credential keeps the kind and identifier it was built with
// unless it is assigned to or loaded from an archive.
class Credential {
 public:
  // Every parameter has a default, so this is also the default constructor, giving a local user
  // password credential with identifier 0.
  explicit Credential(int32_t secretType = kSecretPassword, int32_t secretPurpose = kPurposeUser,
                      uint8_t credentialID = 0, uint8_t cardCredentialID = 0, std::string label = {},
                      bool local = true, int32_t unblockMode = 0, uint8_t changeCredentialID = 0,
                      const Bytes& unblockCredentialIDs = {});
  // Virtual because owners hold derived credentials through unique_ptr<Credential> and delete them
  // through the base.
  virtual ~Credential() = default;
  // A new object of the same class with equal fields.
  virtual std::unique_ptr<Credential> clone() const;

  std::string getLabel() const { return m_label; }
  void setLabel(std::string label) { m_label = std::move(label); }
  int32_t getSecretType() const { return m_secretType; }
  int32_t getSecretPurpose() const { return m_secretPurpose; }
  // CardContent::addGlobalCredential compares this value to refuse duplicates; the card's own
  // identifier plays no part there.
  uint8_t getCredentialId() const { return m_credentialID; }
  uint8_t getCardCredentialId() const { return m_cardCredentialID; }
  void setCardCredentialId(uint8_t id) { m_cardCredentialID = id; }
  uint8_t getChangeCredentialId() const { return m_changeCredentialID; }
  void setChangeCredentialId(uint8_t id) { m_changeCredentialID = id; }
  // Returns a copy, so changing the result does not affect the credential; use
  // addUnblockCredentialId to extend the list.
  Bytes getUnblockCredentialIds() const { return m_unblockCredentialIDs; }
  // Appends without looking for an equal identifier, so repeated calls store repeated entries.
  void addUnblockCredentialId(uint8_t id) { m_unblockCredentialIDs.push_back(id); }
  bool isLocal() const { return m_local; }
  void setLocal(bool local) { m_local = local; }
  bool isVirtualPin() const { return m_virtualPin; }
  bool isUseRequiredSM() const { return m_useRequiredSM; }
  bool isChangeRequiredSM() const { return m_changeRequiredSM; }
  bool isResetRequiredSM() const { return m_resetRequiredSM; }
  // Sets all three flags together. To alter one, pass the current values of the other two.
  void setRequiredSM(bool use, bool change, bool reset);
  int32_t getLifeCycleState() const { return m_lifeCycleState; }
  ObjectPath getPath() const { return m_path; }
  void setPath(const ObjectPath& path) { m_path = path; }

  template <class Archive>
  void serialize(Archive& ar);

 protected:
  // Protected so that outside code copies through clone, which keeps the derived class; a public
  // copy through a base reference would lose the derived fields.
  Credential(const Credential&) = default;
  Credential& operator=(const Credential&) = default;

 private:
  std::string m_label;
  // The scalar members without an initialiser here get their value only from the constructor's
  // list. A new one needs either an entry there or a default here, or it starts out indeterminate.
  int32_t m_secretType;
  int32_t m_secretPurpose;
  int32_t m_unblockMode;
  uint8_t m_credentialID;
  Bytes m_extendedID;
  uint8_t m_cardCredentialID;
  uint8_t m_changeCredentialID;
  Bytes m_unblockCredentialIDs;
  bool m_local;
  bool m_virtualPin = false;
  bool m_useRequiredSM = false;
  bool m_changeRequiredSM = false;
  bool m_resetRequiredSM = false;
  uint8_t m_se = 0;
  int32_t m_lifeCycleState = 6;
  ObjectPath m_path;
};

class PasswordCredential : public Credential {
 public:
  // The default attribute is built at each call, so its last change is the time of construction.
  explicit PasswordCredential(int32_t secretPurpose = kPurposeUser, uint8_t credentialID = 0,
                              uint8_t cardCredentialID = 0, std::string label = {}, bool local = true,
                              const PinAttribute& pinAttribute = PinAttribute());
  std::unique_ptr<Credential> clone() const override;

  // A copy, so edits to it do not reach the credential. Apart from the last change time, the
  // attributes have no setter.
  PinAttribute getPinAttribute() const { return m_pinAttribute; }
  uint8_t getMinSize() const { return m_pinAttribute.minSize; }
  uint8_t getMaxSize() const { return m_pinAttribute.maxSize; }
  uint8_t getReservedSize() const { return m_pinAttribute.reservedSize; }
  // Narrows the stored 32-bit value to its low byte. Formats 0 to 2 pass unchanged, but 257 would
  // read as 1.
  uint8_t getFormat() const { return static_cast<uint8_t>(m_pinAttribute.format); }
  bool isCaseSensitive() const { return m_pinAttribute.caseSensitive; }
  bool isPadded() const { return m_pinAttribute.padded; }
  uint8_t getPaddingChar() const { return m_pinAttribute.paddingChar; }
  bool isInitialized() const { return m_pinAttribute.initialized; }
  // Passing an all-zero time marks the change as not recorded, which isWithinChangeDelay answers
  // with true.
  void setLastChangeTime(const CalendarTime& time) { m_pinAttribute.lastChange = time; }
  // At least minSize and, when maxSize is not 0, at most maxSize.
  bool isLengthValid(uint32_t length) const;
  // No change recorded, or the PIN changed less than changeDelay days ago.
  bool isWithinChangeDelay() const;

  template <class Archive>
  void serialize(Archive& ar);

 protected:
  PasswordCredential(const PasswordCredential&) = default;

 private:
  PinAttribute m_pinAttribute;
};

// Unlike the other two derived classes, this one leaves the secret type to the caller, because
// several types count as biometric.
class BiometricCredential : public Credential {
 public:
  explicit BiometricCredential(int32_t secretType = kSecretBiometric, int32_t secretPurpose = kPurposeUser,
                               uint8_t credentialID = 0, uint8_t cardCredentialID = 0, std::string label = {},
                               bool local = true);
  std::unique_ptr<Credential> clone() const override;

  // Returns a copy; to change an entry, edit the copy and hand the whole list to setBioInfoList,
  // which replaces the old one.
  std::vector<BioInfo> getBioInfoList() const { return m_bioInfoList; }
  void setBioInfoList(const std::vector<BioInfo>& list) { m_bioInfoList = list; }

  template <class Archive>
  void serialize(Archive& ar);

 protected:
  BiometricCredential(const BiometricCredential&) = default;

 private:
  std::vector<BioInfo> m_bioInfoList;
};

class ChallengeResponseCredential : public Credential {
 public:
  // The default purpose is the one findChallengeResponseCredential looks for. A credential built
  // with another purpose is not found by it.
  explicit ChallengeResponseCredential(int32_t secretPurpose = kPurposeAdministration, uint8_t credentialID = 0,
                                       uint8_t cardCredentialID = 0, std::string label = {}, bool local = true);
  std::unique_ptr<Credential> clone() const override;

  Bytes getKeyId() const { return m_keyId; }
  void setKeyId(const Bytes& id) { m_keyId = id; }
  int32_t getKeyAlgoId() const { return m_keyAlgoID; }
  void setKeyAlgoId(int32_t algorithm) { m_keyAlgoID = algorithm; }
  uint32_t getKeySize() const { return m_keySize; }
  void setKeySize(uint32_t size) { m_keySize = size; }

  template <class Archive>
  void serialize(Archive& ar);

 protected:
  ChallengeResponseCredential(const ChallengeResponseCredential&) = default;

 private:
  Bytes m_keyId;
  int32_t m_keyAlgoID = 4;
  uint32_t m_keySize = 0;
};

// Credentials by model identifier, in identifier order.
using CredentialMap = std::map<uint8_t, std::unique_ptr<Credential>>;

// Secret types 1, 3 and 4.
bool isBiometricSecretType(int32_t secretType);

// The first credential in map order of the kind; null when none. The map keeps ownership.
PasswordCredential* findUserPasswordCredential(const CredentialMap& credentials);
// Matches only type 0 with purpose 1; there is no fallback to a user password.
PasswordCredential* findSignaturePasswordCredential(const CredentialMap& credentials);
// Purpose 3, else purpose 4.
PasswordCredential* findAdminPasswordCredential(const CredentialMap& credentials);
// Matches type 1 with the user purpose only, so credentials of types 3 and 4 are passed over
// although isBiometricSecretType accepts them.
BiometricCredential* findBiometricCredential(const CredentialMap& credentials);
// Returns the base class, so a caller that needs the key identifier or size must cast and allow
// for the cast to fail.
Credential* findChallengeResponseCredential(const CredentialMap& credentials);

// The PIN-encoding record that scframework::core::encodePin reads.
uint64_t makePinEncoding(const PasswordCredential& credential);

}  // namespace scframework::datamodel
