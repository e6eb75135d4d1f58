// Key objects: usages, access flags, the condition of each usage and the key material known off the card.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scframework/datamodel/dataobject.h"

namespace scframework::datamodel {

// Key usages: 0 encrypt, 1 decrypt, 2 sign, 3 signRecover, 4 wrap, 5 unwrap, 6 verify, 7 verifyRecover,
// 8 derive, 9 nonRepudiation.
using KeyUsages = std::bitset<10>;
// Key access flags: 0 sensitive, 1 extractable, 2 alwaysSensitive, 3 neverExtractable, 4 local.
using KeyAccessFlags = std::bitset<5>;
// Condition of each usage, by usage bit number.
using KeyOperationAccess = std::map<int32_t, AccessCondition>;

// Each mask is 1 shifted by the usage number: nonRepudiation is usage 9, so 0x200. Masks combine
// into a KeyUsages value, while test() and the keys of KeyOperationAccess take the number.
inline constexpr uint32_t kKeyUsageEncrypt = 0x001;
inline constexpr uint32_t kKeyUsageDecrypt = 0x002;
inline constexpr uint32_t kKeyUsageSign = 0x004;
inline constexpr uint32_t kKeyUsageSignRecover = 0x008;
inline constexpr uint32_t kKeyUsageWrap = 0x010;
inline constexpr uint32_t kKeyUsageUnwrap = 0x020;
inline constexpr uint32_t kKeyUsageVerify = 0x040;
inline constexpr uint32_t kKeyUsageVerifyRecover = 0x080;
inline constexpr uint32_t kKeyUsageDerive = 0x100;
inline constexpr uint32_t kKeyUsageNonRepudiation = 0x200;

// A bit position for setKeyProperty, not a mask; as a mask, local would be 0x10.
inline constexpr int kKeyPropertyLocal = 4;

enum KeyType : int32_t {
  // Also the starting type of the generic public and private key objects, so this value alone does
  // not prove that an object is a SecretKeyObject.
  kKeyTypeSecret = 0,
  kKeyTypeRsa = 1,
  kKeyTypeEc = 2,
};

// What a usage gets when no rule governs it.
inline constexpr AccessCondition kUngovernedKeyUsage{1, 0, 0};

// Common part of all keys. It keeps the allowed usages as bits and the condition of each usage in
// a separate map; the setters for usages and rules tie the two together, so set the usages before
// the rules. It stays abstract because getObjectType is left to the derived classes.
class KeyObject : public DataObject {
 public:
  // Replaces the rules, then sets the condition of every usage entry that a rule governs.
  void setAccessConditionRules(const AccessConditionRules& rules) override;
  // Virtual, and called by setAccessConditionRules, so an override also changes how rules map to
  // usages.
  virtual int32_t getKeyType() const { return m_keyType; }
  // Changes just the number: conditions already worked out for the old type stay until the rules
  // are set again.
  void setKeyType(int32_t type) { m_keyType = type; }

  Bytes getId() const { return m_id; }
  void setId(const Bytes& id) { m_id = id; }
  uint32_t getKeySize() const { return m_keySize; }
  // Not derived from the key material, and not updated when a modulus, point or value is set.
  void setKeySize(uint32_t size) { m_keySize = size; }
  KeyUsages getKeyOperations() const { return m_keyOperations; }
  // Stores the usages; without rules, every set usage without an entry gets {1, 0, 0}.
  void setKeyOperations(KeyUsages usages);
  // Stores the usages; every set usage without an entry gets the condition.
  void setKeyOperations(KeyUsages usages, AccessCondition condition);
  KeyAccessFlags getKeyProperties() const { return m_keyProperties; }
  // Replaces all five flags at once; setKeyProperty changes a single one and keeps the others.
  void setKeyProperties(KeyAccessFlags properties) { m_keyProperties = properties; }
  // Throws std::out_of_range for a position outside 0-4.
  void setKeyProperty(int position, bool on);
  KeyOperationAccess getKeyOperationAccess() const { return m_keyOperationAccess; }
  // Replaces the whole map without comparing it with the usages or the rules. Entries given here
  // are kept by later setKeyOperations calls but overwritten by setAccessConditionRules where a
  // rule governs them.
  void setKeyOperationAccess(const KeyOperationAccess& access) { m_keyOperationAccess = access; }
  int32_t getKeyGen() const { return m_keyGen; }
  void setKeyGen(int32_t keyGen) { m_keyGen = keyGen; }
  std::vector<int32_t> getAllowedMechanisms() const { return m_allowedMechanisms; }
  // Adds to the existing list, and the class has no call that clears it.
  void addAllowedMechanisms(const std::vector<int32_t>& mechanisms);
  Bytes getStartDate() const { return m_startDate; }
  // Dates are stored as the bytes given, with no parsing and no check that the start precedes the
  // end.
  void setStartDate(const Bytes& date) { m_startDate = date; }
  Bytes getEndDate() const { return m_endDate; }
  void setEndDate(const Bytes& date) { m_endDate = date; }
  int32_t getNative() const { return m_native; }
  void setNative(int32_t native) { m_native = native; }
  uint8_t getAuxFlag() const { return m_auxFlag; }
  void setAuxFlag(uint8_t flag) { m_auxFlag = flag; }

  // These tests look only at the usage bits. A true answer does not mean the operation is free:
  // getKeyOperationAccess gives the condition that applies to it.
  bool canDecrypt() const { return m_keyOperations.test(1); }
  bool canSign() const { return m_keyOperations.test(2); }
  bool canUnwrap() const { return m_keyOperations.test(5); }
  bool canDerive() const { return m_keyOperations.test(8); }
  bool isNonRepudiation() const { return m_keyOperations.test(9); }

  template <class Archive>
  void serialize(Archive& ar);

 protected:
  // The key type has no default, so every derived class must decide which one it passes.
  KeyObject(std::string label, bool priv, bool modifiable, bool copyable, bool destroyable, int32_t keyType);
  // The content-copy form: id, path and access flags, then the usages with their default conditions.
  void rebuild(const Bytes& id, const ObjectPath& path, KeyAccessFlags properties, KeyUsages usages);

 private:
  Bytes m_id;
  uint32_t m_keySize = 0;
  // Says which usages the key has; m_keyOperationAccess says under what condition. A bit can be
  // set here without an entry there, for instance when usages are added after rules were stored.
  KeyUsages m_keyOperations;
  KeyAccessFlags m_keyProperties;
  // A std::map, so iteration runs in order of usage number.
  KeyOperationAccess m_keyOperationAccess;
  int32_t m_keyGen = 0;
  std::vector<int32_t> m_allowedMechanisms;
  Bytes m_startDate;
  Bytes m_endDate;
  int32_t m_native = 2;
  uint8_t m_auxFlag = 0;
  // No initializer: the constructor always supplies it.
  int32_t m_keyType;
};

// Public side of a key pair. The object type is fixed at kObjectPublicKey, while the key type
// tells RSA and EC apart.
class PublicKeyObject : public KeyObject {
 public:
  explicit PublicKeyObject(std::string label = {}, bool priv = false, bool modifiable = true, bool copyable = true,
                           bool destroyable = true);

  int32_t getObjectType() const override { return kObjectPublicKey; }

  Bytes getPublicKeyInfo() const { return m_publicKeyInfo; }
  // Stored as given; the modulus or point of a derived class is not filled from it.
  void setPublicKeyInfo(const Bytes& info) { m_publicKeyInfo = info; }
  uint8_t getKeySpec() const { return m_keySpec; }
  void setKeySpec(uint8_t keySpec) { m_keySpec = keySpec; }

  template <class Archive>
  void serialize(Archive& ar);

 protected:
  // For derived classes that know their type. It has no default arguments, so a call without a key
  // type resolves to the public constructor.
  PublicKeyObject(std::string label, bool priv, bool modifiable, bool copyable, bool destroyable, int32_t keyType);

 private:
  Bytes m_publicKeyInfo;
  // Starts at 0, unlike the 0xFF a private key starts with.
  uint8_t m_keySpec = 0;
};

// Adds the modulus and exponent to a public key. Neither is secret, so they use plain assignment
// and need no destructor.
class RsaPublicKeyObject : public PublicKeyObject {
 public:
  explicit RsaPublicKeyObject(std::string label = {}, bool priv = false, bool modifiable = true,
                              bool copyable = true, bool destroyable = true);
  // Fills the identity, flags and usages but no key material; the modulus and exponent must be set
  // afterwards.
  RsaPublicKeyObject(const Bytes& id, const ObjectPath& path, KeyAccessFlags keyProperties, KeyUsages keyOperations,
                     std::string label = {}, bool priv = false, bool modifiable = true, bool copyable = true,
                     bool destroyable = true);

  Bytes getPublicModulus() const { return m_publicModulus; }
  void setPublicModulus(const Bytes& modulus) { m_publicModulus = modulus; }
  Bytes getPublicExponent() const { return m_publicExponent; }
  void setPublicExponent(const Bytes& exponent) { m_publicExponent = exponent; }

  template <class Archive>
  void serialize(Archive& ar);

 private:
  Bytes m_publicModulus;
  Bytes m_publicExponent;
};

// Adds the curve parameters and the public point. They are independent byte strings, and nothing
// checks that the point lies on the curve.
class EcPublicKeyObject : public PublicKeyObject {
 public:
  explicit EcPublicKeyObject(std::string label = {}, bool priv = false, bool modifiable = true, bool copyable = true,
                             bool destroyable = true);
  // Takes the curve parameters but leaves the point empty until setEcPoint is called.
  EcPublicKeyObject(const Bytes& id, const ObjectPath& path, KeyAccessFlags keyProperties, KeyUsages keyOperations,
                    const Bytes& ecParams, std::string label = {}, bool priv = false, bool modifiable = true,
                    bool copyable = true, bool destroyable = true);

  Bytes getEcParams() const { return m_ecParams; }
  void setEcParams(const Bytes& params) { m_ecParams = params; }
  Bytes getEcPoint() const { return m_ecPoint; }
  void setEcPoint(const Bytes& point) { m_ecPoint = point; }

  template <class Archive>
  void serialize(Archive& ar);

 private:
  Bytes m_ecParams;
  Bytes m_ecPoint;
};

// Private side of a key pair, with its place in a container. Objects are private by default here,
// whereas public and secret keys default to not private.
class PrivateKeyObject : public KeyObject {
 public:
  explicit PrivateKeyObject(std::string label = {}, bool priv = true, bool modifiable = true, bool copyable = true,
                            bool destroyable = true);

  int32_t getObjectType() const override { return kObjectPrivateKey; }

  Bytes getPublicKeyInfo() const { return m_publicKeyInfo; }
  void setPublicKeyInfo(const Bytes& info) { m_publicKeyInfo = info; }
  // 0xFF in the key spec and the container index: not placed in a container.
  uint8_t getKeySpec() const { return m_keySpec; }
  // Key spec, container index and name are independent: placing a key means setting each one,
  // since no setter updates the others.
  void setKeySpec(uint8_t keySpec) { m_keySpec = keySpec; }
  uint8_t getContainerIndex() const { return m_containerIndex; }
  void setContainerIndex(uint8_t index) { m_containerIndex = index; }
  std::string getContainerName() const { return m_containerName; }
  void setContainerName(std::string name) { m_containerName = std::move(name); }

  template <class Archive>
  void serialize(Archive& ar);

 protected:
  PrivateKeyObject(std::string label, bool priv, bool modifiable, bool copyable, bool destroyable, int32_t keyType);

 private:
  Bytes m_publicKeyInfo;
  // 0xFF rather than 0, so that 0 remains usable as a real container index or key spec.
  uint8_t m_keySpec = 0xFF;
  uint8_t m_containerIndex = 0xFF;
  std::string m_containerName;
};

// RSA private key with public parts and five secret components. The setters of the secret ones
// zero the old bytes first, and the destructor zeroes the last ones.
class RsaPrivateKeyObject : public PrivateKeyObject {
 public:
  explicit RsaPrivateKeyObject(std::string label = {}, bool priv = true, bool modifiable = true,
                               bool copyable = true, bool destroyable = true);
  // Leaves the modulus, exponents, primes and coefficient empty; a key whose material stays in the
  // card can remain so.
  RsaPrivateKeyObject(const Bytes& id, const ObjectPath& path, KeyAccessFlags keyProperties, KeyUsages keyOperations,
                      std::string label = {}, bool priv = true, bool modifiable = true, bool copyable = true,
                      bool destroyable = true);
  // Declaring a destructor suppresses the implicit move members, so std::move on such an object
  // copies it, and each object wipes its own buffers.
  ~RsaPrivateKeyObject() override;

  Bytes getPublicModulus() const { return m_publicModulus; }
  void setPublicModulus(const Bytes& modulus) { m_publicModulus = modulus; }
  Bytes getPublicExponent() const { return m_publicExponent; }
  void setPublicExponent(const Bytes& exponent) { m_publicExponent = exponent; }
  // Returns a copy that belongs to the caller; the wiping done by this object covers only its own
  // buffer. The same holds for the other secret getters.
  Bytes getPrimeP() const { return m_primeP; }
  void setPrimeP(const Bytes& value);
  Bytes getPrimeQ() const { return m_primeQ; }
  void setPrimeQ(const Bytes& value);
  Bytes getExponentP() const { return m_exponentP; }
  void setExponentP(const Bytes& value);
  Bytes getExponentQ() const { return m_exponentQ; }
  void setExponentQ(const Bytes& value);
  Bytes getCoefficient() const { return m_coefficient; }
  void setCoefficient(const Bytes& value);

  template <class Archive>
  void serialize(Archive& ar);

 private:
  Bytes m_publicModulus;
  Bytes m_publicExponent;
  // From here down the fields are secret. A new one needs a setter that uses replaceSecret and a
  // place in the destructor's list.
  Bytes m_primeP;
  Bytes m_primeQ;
  Bytes m_exponentP;
  Bytes m_exponentQ;
  Bytes m_coefficient;
};

// EC private key: public curve parameters and one secret value, wiped on replacement and
// destruction.
class EcPrivateKeyObject : public PrivateKeyObject {
 public:
  explicit EcPrivateKeyObject(std::string label = {}, bool priv = true, bool modifiable = true, bool copyable = true,
                              bool destroyable = true);
  // Stores the curve parameters but not the private value, which stays empty until setValue.
  EcPrivateKeyObject(const Bytes& id, const ObjectPath& path, KeyAccessFlags keyProperties, KeyUsages keyOperations,
                     const Bytes& ecParams, std::string label = {}, bool priv = true, bool modifiable = true,
                     bool copyable = true, bool destroyable = true);
  ~EcPrivateKeyObject() override;

  Bytes getEcParams() const { return m_ecParams; }
  void setEcParams(const Bytes& params) { m_ecParams = params; }
  Bytes getValue() const { return m_value; }
  // Zeroes the old value before taking the new one; an empty argument therefore erases the key.
  void setValue(const Bytes& value);

  template <class Archive>
  void serialize(Archive& ar);

 private:
  Bytes m_ecParams;
  Bytes m_value;
};

// Symmetric key with one secret value. Its rules map as for EC keys, so a pso-decrypt rule governs
// derive, not decrypt.
class SecretKeyObject : public KeyObject {
 public:
  // The private flag defaults to false here, so callers that want a private object must pass true.
  explicit SecretKeyObject(std::string label = {}, bool priv = false, bool modifiable = true, bool copyable = true,
                           bool destroyable = true);
  ~SecretKeyObject() override;

  int32_t getObjectType() const override { return kObjectSecretKey; }

  Bytes getValue() const { return m_value; }
  void setValue(const Bytes& value);

  template <class Archive>
  void serialize(Archive& ar);

 private:
  // Secret: change it only through setValue, as a direct assignment would skip the zeroing of the
  // old bytes.
  Bytes m_value;
};

}  // namespace scframework::datamodel
