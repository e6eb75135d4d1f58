// Builders that hold copies of an object's values and produce any number of finished objects.
// Each level's setters return the concrete builder, so calls chain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/datamodel/dataobject.h"
#include "scframework/datamodel/keyobject.h"

namespace scframework::datamodel {

// Builder is the concrete class itself, so a setter inherited from here returns that type and
// setLabel can be followed by setId and build without a cast. Each concrete builder must therefore
// name itself as the argument; naming a different one would make the cast in set invalid.
template <class Builder>
class DataObjectBuilder {
 public:
  // Virtual because the private-key builders wipe their secrets in their destructors, which must
  // also run on deletion through a base pointer.
  virtual ~DataObjectBuilder() = default;

  Builder& setLabel(const std::string& label) { return set(m_label, label); }
  Builder& setPrivate(bool priv) { return set(m_priv, priv); }
  Builder& setModifiable(bool modifiable) { return set(m_modifiable, modifiable); }
  Builder& setCopyable(bool copyable) { return set(m_copyable, copyable); }
  Builder& setDestroyable(bool destroyable) { return set(m_destroyable, destroyable); }
  Builder& setDefaultCredentialId(uint8_t id) { return set(m_defaultCredentialId, id); }
  Builder& setUserConsent(uint8_t consent) { return set(m_userConsent, consent); }
  // Replaces the whole list; repeated calls don't accumulate rules.
  Builder& setAccessConditionRules(const AccessConditionRules& rules) { return set(m_accessConditionRules, rules); }
  Builder& setPath(const ObjectPath& path) { return set(m_path, path); }

 protected:
  template <class Field, class Value>
  Builder& set(Field& field, const Value& value) {
    // Stores a copy, so the caller may change or free its value afterwards.
    field = value;
    return static_cast<Builder&>(*this);
  }

  // label, priv, modifiable, copyable, destroyable, defaultCredentialId, userConsent, rules, path.
  void applyDataObject(DataObject& object) const {
    object.setLabel(m_label);
    object.setPrivate(m_priv);
    object.setModifiable(m_modifiable);
    object.setCopyable(m_copyable);
    object.setDestroyable(m_destroyable);
    object.setDefaultCredentialId(m_defaultCredentialId);
    object.setUserConsent(m_userConsent);
    object.setAccessConditionRules(m_accessConditionRules);
    object.setPath(m_path);
  }

 private:
  std::string m_label;
  // A builder left at its defaults describes an object that is not private and can be modified,
  // copied and destroyed.
  bool m_priv = false;
  bool m_modifiable = true;
  bool m_copyable = true;
  bool m_destroyable = true;
  uint8_t m_defaultCredentialId = 0;
  uint8_t m_userConsent = 0;
  // Empty until set, and nothing here derives rules from the other fields; the results of
  // makeObjectAccessRules and makeKeyAccessRules have this type.
  AccessConditionRules m_accessConditionRules;
  ObjectPath m_path;
};

// Holds the fields common to certificates but does not apply them: the concrete build must copy
// value and category itself, which is why they are protected.
template <class Builder>
class CertificateObjectBuilder : public DataObjectBuilder<Builder> {
 public:
  // The base depends on the template parameter, so set is found only through this->. The concrete
  // builders below have a fixed base and call it directly.
  Builder& setValue(const Bytes& value) { return this->set(m_value, value); }
  Builder& setCategory(int32_t category) { return this->set(m_category, category); }

 protected:
  Bytes m_value;
  int32_t m_category = 0;
};

class X509CertificateObjectBuilder : public CertificateObjectBuilder<X509CertificateObjectBuilder> {
 public:
  X509CertificateObjectBuilder& setId(const Bytes& id) { return set(m_id, id); }
  X509CertificateObjectBuilder& setTrusted(bool trusted) { return set(m_trusted, trusted); }

  // Nothing checks that the fields were set; an unset value or id is passed on as empty bytes.
  std::unique_ptr<X509CertificateObject> build() const;

 private:
  Bytes m_id;
  bool m_trusted = false;
};

// Unlike the certificate fields, these are private and reach a key only through the two apply
// methods. The build of a new key type must call both, or the usage conditions set here are lost.
template <class Builder>
class KeyObjectBuilder : public DataObjectBuilder<Builder> {
 public:
  Builder& setId(const Bytes& id) { return this->set(m_id, id); }
  // Held in 64 bits but narrowed when applied: 4294969344 reaches the key as 2048.
  Builder& setKeySize(uint64_t size) { return this->set(m_keySize, size); }
  Builder& setKeyOperations(KeyUsages usages) { return this->set(m_keyOperations, usages); }
  Builder& setKeyProperties(KeyAccessFlags properties) { return this->set(m_keyProperties, properties); }
  // Not compared with the usages given to setKeyOperations, so the caller keeps the two
  // consistent; makeKeyOperationAccess builds a matching map from the same usages.
  Builder& setKeyOperationAccess(const KeyOperationAccess& access) { return this->set(m_keyOperationAccess, access); }
  Builder& setKeyGen(int32_t keyGen) { return this->set(m_keyGen, keyGen); }
  Builder& setAllowedMechanisms(const std::vector<int32_t>& mechanisms) {
    return this->set(m_allowedMechanisms, mechanisms);
  }
  Builder& setStartDate(const Bytes& date) { return this->set(m_startDate, date); }
  Builder& setEndDate(const Bytes& date) { return this->set(m_endDate, date); }
  Builder& setNative(int32_t native) { return this->set(m_native, native); }

 protected:
  // The data-object fields, then id, size (low 32 bits), usages, flags, keyGen, mechanisms, dates, native.
  void applyKeyObject(KeyObject& key) const {
    this->applyDataObject(key);
    key.setId(m_id);
    key.setKeySize(static_cast<uint32_t>(m_keySize));
    key.setKeyOperations(m_keyOperations);
    key.setKeyProperties(m_keyProperties);
    key.setKeyGen(m_keyGen);
    // The builds shown here pass a newly made key, so repeated builds don't pile up mechanisms on
    // one object.
    key.addAllowedMechanisms(m_allowedMechanisms);
    key.setStartDate(m_startDate);
    key.setEndDate(m_endDate);
    key.setNative(m_native);
  }

  // After the key material: the built key's usage conditions are exactly the builder's map.
  void applyKeyOperationAccess(KeyObject& key) const { key.setKeyOperationAccess(m_keyOperationAccess); }

 private:
  Bytes m_id;
  uint64_t m_keySize = 0;
  KeyUsages m_keyOperations;
  KeyAccessFlags m_keyProperties;
  KeyOperationAccess m_keyOperationAccess;
  int32_t m_keyGen = 0;
  std::vector<int32_t> m_allowedMechanisms;
  Bytes m_startDate;
  Bytes m_endDate;
  // Starts at 2, unlike the other numbers here, and that value reaches the key unless setNative is
  // called.
  int32_t m_native = 2;
};

// Modulus and exponent are stored as given; neither is checked against the key size, which is set
// separately.
class RsaPublicKeyObjectBuilder : public KeyObjectBuilder<RsaPublicKeyObjectBuilder> {
 public:
  RsaPublicKeyObjectBuilder& setPublicModulus(const Bytes& modulus) { return set(m_publicModulus, modulus); }
  RsaPublicKeyObjectBuilder& setPublicExponent(const Bytes& exponent) { return set(m_publicExponent, exponent); }
  RsaPublicKeyObjectBuilder& setKeySpec(uint8_t keySpec) { return set(m_keySpec, keySpec); }

  std::unique_ptr<RsaPublicKeyObject> build() const;

 private:
  Bytes m_publicModulus;
  Bytes m_publicExponent;
  uint8_t m_keySpec = 0;
};

// The parameters and the point are independent byte strings here; nothing checks that the point
// belongs to the curve.
class EcPublicKeyObjectBuilder : public KeyObjectBuilder<EcPublicKeyObjectBuilder> {
 public:
  EcPublicKeyObjectBuilder& setEcParams(const Bytes& params) { return set(m_ecParams, params); }
  EcPublicKeyObjectBuilder& setEcPoint(const Bytes& point) { return set(m_ecPoint, point); }
  EcPublicKeyObjectBuilder& setKeySpec(uint8_t keySpec) { return set(m_keySpec, keySpec); }

  std::unique_ptr<EcPublicKeyObject> build() const;

 private:
  Bytes m_ecParams;
  Bytes m_ecPoint;
  uint8_t m_keySpec = 0;
};

// Holds the private key as its primes, CRT exponents and coefficient, with no field for the
// private exponent. Those five go through setSecret and the public fields through set. The
// declared destructors suppress implicit moves, so even std::move copies the secrets, and each
// builder wipes its own copy when destroyed.
class RsaPrivateKeyObjectBuilder : public KeyObjectBuilder<RsaPrivateKeyObjectBuilder> {
 public:
  ~RsaPrivateKeyObjectBuilder() override;

  RsaPrivateKeyObjectBuilder& setPublicModulus(const Bytes& modulus) { return set(m_publicModulus, modulus); }
  RsaPrivateKeyObjectBuilder& setPublicExponent(const Bytes& exponent) { return set(m_publicExponent, exponent); }
  RsaPrivateKeyObjectBuilder& setPrimeP(const Bytes& value) { return setSecret(m_primeP, value); }
  RsaPrivateKeyObjectBuilder& setPrimeQ(const Bytes& value) { return setSecret(m_primeQ, value); }
  RsaPrivateKeyObjectBuilder& setExponentP(const Bytes& value) { return setSecret(m_exponentP, value); }
  RsaPrivateKeyObjectBuilder& setExponentQ(const Bytes& value) { return setSecret(m_exponentQ, value); }
  RsaPrivateKeyObjectBuilder& setCoefficient(const Bytes& value) { return setSecret(m_coefficient, value); }
  RsaPrivateKeyObjectBuilder& setPublicKeyInfo(const Bytes& info) { return set(m_publicKeyInfo, info); }

  std::unique_ptr<RsaPrivateKeyObject> build() const;

 private:
  // Used instead of set for each secret field, so that a replaced value is wiped as well as the
  // last one.
  RsaPrivateKeyObjectBuilder& setSecret(Bytes& field, const Bytes& value);

  Bytes m_publicModulus;
  Bytes m_publicExponent;
  Bytes m_primeP;
  Bytes m_primeQ;
  Bytes m_exponentP;
  Bytes m_exponentQ;
  Bytes m_coefficient;
  Bytes m_publicKeyInfo;
};

// Only the private value is secret here, so it alone has a setter that wipes and the destructor
// clears nothing else.
class EcPrivateKeyObjectBuilder : public KeyObjectBuilder<EcPrivateKeyObjectBuilder> {
 public:
  ~EcPrivateKeyObjectBuilder() override;

  EcPrivateKeyObjectBuilder& setEcParams(const Bytes& params) { return set(m_ecParams, params); }
  EcPrivateKeyObjectBuilder& setValue(const Bytes& value);
  EcPrivateKeyObjectBuilder& setPublicKeyInfo(const Bytes& info) { return set(m_publicKeyInfo, info); }

  std::unique_ptr<EcPrivateKeyObject> build() const;

 private:
  Bytes m_ecParams;
  Bytes m_value;
  // Optional as far as the builder is concerned: it is not derived from the private value and is
  // passed on empty when not set.
  Bytes m_publicKeyInfo;
};

}  // namespace scframework::datamodel
