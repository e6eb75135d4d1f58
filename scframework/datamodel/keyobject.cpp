/*
 * Turns access-condition rules into a condition for each key usage and handles the storage of key
 * material. A key is built with its type, then gets its usages through setKeyOperations, which
 * creates the map entries; setAccessConditionRules later overwrites the entries that a rule
 * governs. That order matters, because rules never create entries and, once rules are stored, the
 * one-argument setKeyOperations adds none. Secret components pass through replaceSecret when set
 * and wipeSecret when the object is destroyed.
 */
#include "scframework/datamodel/keyobject.h"

#include "scframework/core/intbuffer.h"

namespace scframework::datamodel {
namespace {

// The usages that the access modes of one rule govern.
KeyUsages usagesGovernedBy(AccessModes operations, bool rsa) {
  uint32_t usages = 0;
  // Records that a specific key operation was found, which switches off the broad execute fallback
  // below.
  bool hit = false;
  if (operations.test(5)) {  // pso-cds
    usages |= kKeyUsageNonRepudiation;
    hit = true;
  }
  if (operations.test(7)) {  // pso-decrypt
    // The rsa flag is false for EC and secret keys alike, so both get derive here.
    usages |= rsa ? (kKeyUsageDecrypt | kKeyUsageUnwrap) : kKeyUsageDerive;
    hit = true;
  }
  if (operations.test(8)) {  // pso-encrypt
    // For non-RSA keys this adds the same derive bit as pso-decrypt; having both modes changes
    // nothing more.
    usages |= rsa ? (kKeyUsageEncrypt | kKeyUsageWrap) : kKeyUsageDerive;
    hit = true;
  }
  if (operations.test(9)) {  // int-auth
    usages |= kKeyUsageSign;
    hit = true;
  }
  // Execute counts only when none of the four modes above is set; read, update or delete beside it
  // do not matter. An RSA rule with execute alone gives 0x002 | 0x004 | 0x020 | 0x200 = 0x226,
  // while execute with int-auth gives just sign, 0x004.
  if (operations.test(2) && !hit) {  // execute alone
    usages = rsa ? (kKeyUsageDecrypt | kKeyUsageSign | kKeyUsageUnwrap | kKeyUsageNonRepudiation)
                 : (kKeyUsageSign | kKeyUsageDerive | kKeyUsageNonRepudiation);
  }
  return KeyUsages(usages);
}

// Secret components are zeroed before their storage goes.
void replaceSecret(Bytes& field, const Bytes& value) {
  // Must come before the assignment, which may free the old buffer or shorten the vector and leave
  // old bytes behind. The value must not be the field itself, or it would be zeroed before it is
  // copied.
  core::secureZero(field.data(), field.size());
  field = value;
}

// Clears the bytes but keeps the length; meant for destructors, where the vector is released right
// after.
void wipeSecret(Bytes& field) { core::secureZero(field.data(), field.size()); }

}  // namespace

KeyObject::KeyObject(std::string label, bool priv, bool modifiable, bool copyable, bool destroyable, int32_t keyType)
    : DataObject(std::move(label), priv, modifiable, copyable, destroyable), m_keyType(keyType) {}

// Called from constructors, when no rules are stored yet, so each set usage gets the {1, 0, 0}
// entry that setAccessConditionRules can later overwrite.
void KeyObject::rebuild(const Bytes& id, const ObjectPath& path, KeyAccessFlags properties, KeyUsages usages) {
  m_id = id;
  setPath(path);
  m_keyProperties = properties;
  setKeyOperations(usages);
}

void KeyObject::setAccessConditionRules(const AccessConditionRules& rules) {
  DataObject::setAccessConditionRules(rules);
  // The type decides how modes map to usages, so it must be right before the rules arrive; a later
  // setKeyType does not redo the mapping.
  const bool rsa = getKeyType() == kKeyTypeRsa;
  // Rules apply in list order and the last one wins. On an RSA key, a pso-cds rule with {2, 1, 0}
  // followed by an execute-only rule with {2, 3, 0} leaves nonRepudiation at {2, 3, 0}.
  for (const AccessConditionRule& rule : rules) {
    const KeyUsages usages = usagesGovernedBy(rule.getOperations(), rsa);
    // The limit matches the width of KeyUsages; test() throws std::out_of_range beyond it.
    for (int32_t bit = 0; bit < 10; ++bit) {
      if (!usages.test(bit)) continue;
      // Uses find so that a rule cannot add an entry for a usage the key was never given;
      // operator[] would insert one. Entries that no rule governs keep their condition.
      auto entry = m_keyOperationAccess.find(bit);
      if (entry != m_keyOperationAccess.end()) entry->second = rule.getAccessCondition();
    }
  }
}

void KeyObject::setKeyOperations(KeyUsages usages) {
  m_keyOperations = usages;
  // With rules stored, the usage bits still change but the condition map is left alone.
  if (hasAccessConditionRules()) return;
  // emplace does nothing when the key exists, so conditions set earlier survive. Entries of usages
  // that are no longer set are not removed.
  for (int32_t bit = 0; bit < 10; ++bit)
    if (usages.test(bit)) m_keyOperationAccess.emplace(bit, kUngovernedKeyUsage);
}

// Works whether or not rules are stored. If sign already has {1, 0, 0}, a call with decrypt and
// sign and {2, 1, 0} gives decrypt {2, 1, 0} and leaves sign as it was.
void KeyObject::setKeyOperations(KeyUsages usages, AccessCondition condition) {
  m_keyOperations = usages;
  for (int32_t bit = 0; bit < 10; ++bit)
    if (usages.test(bit)) m_keyOperationAccess.emplace(bit, condition);
}

void KeyObject::setKeyProperty(int position, bool on) {
  // std::bitset::set checks the position and throws std::out_of_range; a negative one wraps past it.
  m_keyProperties.set(static_cast<std::size_t>(position), on);
}

// Appends to the list; repeated mechanisms are kept, and an empty argument changes nothing.
void KeyObject::addAllowedMechanisms(const std::vector<int32_t>& mechanisms) {
  m_allowedMechanisms.insert(m_allowedMechanisms.end(), mechanisms.begin(), mechanisms.end());
}

// The generic form starts with key type 0, which the rule mapping treats as non-RSA until
// setKeyType says otherwise.
PublicKeyObject::PublicKeyObject(std::string label, bool priv, bool modifiable, bool copyable, bool destroyable)
    : PublicKeyObject(std::move(label), priv, modifiable, copyable, destroyable, kKeyTypeSecret) {}

PublicKeyObject::PublicKeyObject(std::string label, bool priv, bool modifiable, bool copyable, bool destroyable,
                                 int32_t keyType)
    : KeyObject(std::move(label), priv, modifiable, copyable, destroyable, keyType) {}

RsaPublicKeyObject::RsaPublicKeyObject(std::string label, bool priv, bool modifiable, bool copyable,
                                       bool destroyable)
    : PublicKeyObject(std::move(label), priv, modifiable, copyable, destroyable, kKeyTypeRsa) {}

RsaPublicKeyObject::RsaPublicKeyObject(const Bytes& id, const ObjectPath& path, KeyAccessFlags keyProperties,
                                       KeyUsages keyOperations, std::string label, bool priv, bool modifiable,
                                       bool copyable, bool destroyable)
    : RsaPublicKeyObject(std::move(label), priv, modifiable, copyable, destroyable) {
  // Runs after the delegated constructor, so the key type is already RSA; modulus and exponent
  // remain empty.
  rebuild(id, path, keyProperties, keyOperations);
}

EcPublicKeyObject::EcPublicKeyObject(std::string label, bool priv, bool modifiable, bool copyable, bool destroyable)
    : PublicKeyObject(std::move(label), priv, modifiable, copyable, destroyable, kKeyTypeEc) {}

EcPublicKeyObject::EcPublicKeyObject(const Bytes& id, const ObjectPath& path, KeyAccessFlags keyProperties,
                                     KeyUsages keyOperations, const Bytes& ecParams, std::string label, bool priv,
                                     bool modifiable, bool copyable, bool destroyable)
    : EcPublicKeyObject(std::move(label), priv, modifiable, copyable, destroyable) {
  rebuild(id, path, keyProperties, keyOperations);
  m_ecParams = ecParams;
}

PrivateKeyObject::PrivateKeyObject(std::string label, bool priv, bool modifiable, bool copyable, bool destroyable)
    : PrivateKeyObject(std::move(label), priv, modifiable, copyable, destroyable, kKeyTypeSecret) {}

PrivateKeyObject::PrivateKeyObject(std::string label, bool priv, bool modifiable, bool copyable, bool destroyable,
                                   int32_t keyType)
    : KeyObject(std::move(label), priv, modifiable, copyable, destroyable, keyType) {}

RsaPrivateKeyObject::RsaPrivateKeyObject(std::string label, bool priv, bool modifiable, bool copyable,
                                         bool destroyable)
    : PrivateKeyObject(std::move(label), priv, modifiable, copyable, destroyable, kKeyTypeRsa) {}

RsaPrivateKeyObject::RsaPrivateKeyObject(const Bytes& id, const ObjectPath& path, KeyAccessFlags keyProperties,
                                         KeyUsages keyOperations, std::string label, bool priv, bool modifiable,
                                         bool copyable, bool destroyable)
    : RsaPrivateKeyObject(std::move(label), priv, modifiable, copyable, destroyable) {
  rebuild(id, path, keyProperties, keyOperations);
}

RsaPrivateKeyObject::~RsaPrivateKeyObject() {
  // The list holds pointers so that the members themselves are wiped; a list of Bytes would wipe
  // copies. The body runs before the members are destroyed, so the buffers still exist. Modulus
  // and public exponent are not secret and are left out.
  for (Bytes* field : {&m_primeP, &m_primeQ, &m_exponentP, &m_exponentQ, &m_coefficient}) wipeSecret(*field);
}

void RsaPrivateKeyObject::setPrimeP(const Bytes& value) { replaceSecret(m_primeP, value); }
void RsaPrivateKeyObject::setPrimeQ(const Bytes& value) { replaceSecret(m_primeQ, value); }
void RsaPrivateKeyObject::setExponentP(const Bytes& value) { replaceSecret(m_exponentP, value); }
void RsaPrivateKeyObject::setExponentQ(const Bytes& value) { replaceSecret(m_exponentQ, value); }
void RsaPrivateKeyObject::setCoefficient(const Bytes& value) { replaceSecret(m_coefficient, value); }

EcPrivateKeyObject::EcPrivateKeyObject(std::string label, bool priv, bool modifiable, bool copyable,
                                       bool destroyable)
    : PrivateKeyObject(std::move(label), priv, modifiable, copyable, destroyable, kKeyTypeEc) {}

EcPrivateKeyObject::EcPrivateKeyObject(const Bytes& id, const ObjectPath& path, KeyAccessFlags keyProperties,
                                       KeyUsages keyOperations, const Bytes& ecParams, std::string label, bool priv,
                                       bool modifiable, bool copyable, bool destroyable)
    : EcPrivateKeyObject(std::move(label), priv, modifiable, copyable, destroyable) {
  rebuild(id, path, keyProperties, keyOperations);
  // Not covered by rebuild, which handles only what all key types share.
  m_ecParams = ecParams;
}

// Wipes just the private value; the curve parameters are public.
EcPrivateKeyObject::~EcPrivateKeyObject() { wipeSecret(m_value); }

void EcPrivateKeyObject::setValue(const Bytes& value) { replaceSecret(m_value, value); }

SecretKeyObject::SecretKeyObject(std::string label, bool priv, bool modifiable, bool copyable, bool destroyable)
    : KeyObject(std::move(label), priv, modifiable, copyable, destroyable, kKeyTypeSecret) {}

// Wipes the key bytes while m_value still owns its buffer.
SecretKeyObject::~SecretKeyObject() { wipeSecret(m_value); }

void SecretKeyObject::setValue(const Bytes& value) { replaceSecret(m_value, value); }

}  // namespace scframework::datamodel
