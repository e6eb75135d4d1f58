// Card objects in ISO 7816-15 terms: location, access-condition rules and the common object attributes,
// with the opaque-data and certificate objects.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace scframework::datamodel {

using Bytes = std::vector<uint8_t>;

// Object operations in access-mode order: 0 read, 1 update, 2 execute, 3 delete, 4 attribute,
// 5 pso-cds, 6 pso-verif, 7 pso-decrypt, 8 pso-encrypt, 9 int-auth, 10 ext-auth.
using AccessModes = std::bitset<11>;

// Each mask is 1 shifted by the position listed for AccessModes: pso-cds is position 5, so 0x020,
// and int-auth is position 9, so 0x200. Use the masks to build an AccessModes value, and the
// position, not the mask, with test().
inline constexpr uint32_t kAccessModeRead = 0x001;
inline constexpr uint32_t kAccessModeUpdate = 0x002;
inline constexpr uint32_t kAccessModeExecute = 0x004;
inline constexpr uint32_t kAccessModeDelete = 0x008;
inline constexpr uint32_t kAccessModePsoCds = 0x020;
inline constexpr uint32_t kAccessModePsoDecrypt = 0x080;
inline constexpr uint32_t kAccessModePsoEncrypt = 0x100;
inline constexpr uint32_t kAccessModeIntAuth = 0x200;

// Object types answered by getObjectType.
enum ObjectType : int32_t {
  // X509CertificateObject derives its answer from the certificate category; the other classes that
  // set a type return one fixed value.
  kObjectOpaqueData = 0,
  kObjectCertificate = 1,
  kObjectCertificateAttribute = 2,
  kObjectCertificateCategory2 = 3,
  kObjectCertificateCategory3 = 4,
  kObjectPublicKey = 5,
  kObjectPrivateKey = 6,
  kObjectSecretKey = 7,
};

// Location of an object: the DF names that lead to it and its id. A default path has no names and
// id 0, and two such paths are equal, so hasPath with a default path matches an object whose path
// was never set.
struct ObjectPath {
  std::vector<Bytes> adfList;  // DF names to select, in order
  uint16_t id = 0;

  template <class Archive>
  void serialize(Archive& ar);
};

bool operator==(const ObjectPath& a, const ObjectPath& b);

// _acByte 0: no condition; 2: credential _credentialID (or _credentialAltID when not 0) verified;
// 1: what key usages get when no rule governs them. Other values are carried unchanged.
struct AccessCondition {
  uint8_t _acByte = 0;
  uint8_t _credentialID = 0;
  uint8_t _credentialAltID = 0;

  template <class Archive>
  void serialize(Archive& ar);
};

// Compares the raw bytes, not the meaning: {0, 5, 0} differs from {0, 0, 0} although both have
// _acByte 0.
inline bool operator==(const AccessCondition& a, const AccessCondition& b) {
  return a._acByte == b._acByte && a._credentialID == b._credentialID && a._credentialAltID == b._credentialAltID;
}

// The shared condition {0, 0, 0} used wherever none is recorded.
extern const AccessCondition g_defaultAccessCondition;

// Ties one access condition to a set of operations. A list of these describes an object, and
// KeyObject also translates each rule into conditions for key usages.
class AccessConditionRule {
 public:
  // A default rule has no operation set and the condition {0, 0, 0}, so it governs no key usage
  // until setOperations is called.
  AccessConditionRule() = default;
  // All the operations share the condition: bits 5 and 9 with {2, 3, 0} ask for credential 3 for
  // both pso-cds and int-auth.
  AccessConditionRule(AccessModes operations, AccessCondition condition)
      : m_operations(operations), m_accessCondition(condition) {}
  virtual ~AccessConditionRule() = default;
  // The virtual destructor suppresses implicit moves, so rules are copied, also when a vector of
  // them grows. The copy members are spelled out to keep the class usable as a plain value.
  AccessConditionRule(const AccessConditionRule&) = default;
  AccessConditionRule& operator=(const AccessConditionRule&) = default;

  AccessModes getOperations() const { return m_operations; }
  void setOperations(AccessModes operations) { m_operations = operations; }
  AccessCondition getAccessCondition() const { return m_accessCondition; }
  void setAccessCondition(AccessCondition condition) { m_accessCondition = condition; }

  template <class Archive>
  void serialize(Archive& ar);

 private:
  AccessModes m_operations;
  AccessCondition m_accessCondition;
};

using AccessConditionRules = std::vector<AccessConditionRule>;

// Base of the card objects: label, flags, location, rules and size. It is abstract, since a
// concrete class must name its object type. Getters return copies, so changing a returned value
// leaves the object as it was until the matching setter is called.
class DataObject {
 public:
  virtual ~DataObject() = default;
  // Virtual because a key must also refresh its conditions per usage. An override has to call this
  // version, or the stored rules stay unchanged.
  virtual void setAccessConditionRules(const AccessConditionRules& rules);
  virtual int32_t getObjectType() const = 0;

  std::string getLabel() const { return m_label; }
  void setLabel(std::string label) { m_label = std::move(label); }
  bool isPrivate() const { return m_priv; }
  void setPrivate(bool priv) { m_priv = priv; }
  bool isModifiable() const { return m_modifiable; }
  void setModifiable(bool modifiable) { m_modifiable = modifiable; }
  bool isCopyable() const { return m_copyable; }
  void setCopyable(bool copyable) { m_copyable = copyable; }
  bool isDestroyable() const { return m_destroyable; }
  void setDestroyable(bool destroyable) { m_destroyable = destroyable; }
  uint8_t getDefaultCredentialId() const { return m_defaultCredentialId; }
  void setDefaultCredentialId(uint8_t id) { m_defaultCredentialId = id; }
  uint8_t getUserConsent() const { return m_userConsent; }
  void setUserConsent(uint8_t consent) { m_userConsent = consent; }
  int32_t getLifeCycleState() const { return m_lifeCycleState; }
  uint32_t getSize() const { return m_size; }
  void setSize(uint32_t size) { m_size = size; }
  ObjectPath getPath() const { return m_path; }
  void setPath(const ObjectPath& path) { m_path = path; }
  // Compares the DF names in order as well as the id; an equal id under another DF does not match.
  bool hasPath(const ObjectPath& path) const { return m_path == path; }
  AccessConditionRules getAccessConditionRules() const { return m_accessConditionRules; }

  template <class Archive>
  void serialize(Archive& ar);

 protected:
  DataObject(std::string label, bool priv, bool modifiable, bool copyable, bool destroyable);
  DataObject(const ObjectPath& path, std::string label, bool priv, bool modifiable, bool copyable, bool destroyable);
  // Copying is protected so that outside code cannot slice an object through a DataObject
  // reference; derived classes can still be copied as whole objects.
  DataObject(const DataObject&) = default;
  DataObject& operator=(const DataObject&) = default;
  // Lets KeyObject tell whether rules have been stored, which decides if setKeyOperations fills in
  // default conditions.
  bool hasAccessConditionRules() const { return !m_accessConditionRules.empty(); }

 private:
  std::string m_label;
  // The four flags have no initializer here and rely on the constructor. A new constructor must
  // set them or delegate to one that does, or they hold indeterminate values.
  bool m_priv;
  bool m_modifiable;
  bool m_copyable;
  bool m_destroyable;
  uint8_t m_defaultCredentialId = 0;
  uint8_t m_userConsent = 0;
  AccessConditionRules m_accessConditionRules;
  ObjectPath m_path;
  // Starts at 6, and the class offers a getter but no setter for it.
  int32_t m_lifeCycleState = 6;
  // Kept apart from the content: the setValue methods of derived classes do not update it, so
  // callers set it themselves.
  uint32_t m_size = 0;
};

// Opaque data with an application name and an OID. The value and the OID are held as raw bytes,
// with no check of their form.
class OpaqueDataObject : public DataObject {
 public:
  // With every argument defaulted this is also the default constructor; explicit stops a string
  // from silently turning into an object.
  explicit OpaqueDataObject(std::string label = {}, bool priv = false, bool modifiable = true, bool copyable = true,
                            bool destroyable = true);
  // Sets the path and application, but leaves the value and the OID empty for their setters.
  OpaqueDataObject(const ObjectPath& path, std::string application, std::string label, bool priv, bool modifiable,
                   bool copyable, bool destroyable);

  int32_t getObjectType() const override { return kObjectOpaqueData; }

  std::string getApplication() const { return m_application; }
  void setApplication(std::string application) { m_application = std::move(application); }
  Bytes getValue() const { return m_value; }
  void setValue(const Bytes& value) { m_value = value; }
  Bytes getApplicationOid() const { return m_applicationOID; }
  void setApplicationOid(const Bytes& oid) { m_applicationOID = oid; }

  template <class Archive>
  void serialize(Archive& ar);

 private:
  std::string m_application;
  Bytes m_value;
  Bytes m_applicationOID;
};

// Shared part of the certificate classes: the encoded value and a category. It stays abstract,
// because it does not override getObjectType and its constructors are protected.
class CertificateObject : public DataObject {
 public:
  Bytes getValue() const { return m_value; }
  void setValue(const Bytes& value) { m_value = value; }
  // Chosen for temporaries and std::move arguments: it takes over the buffer instead of copying a
  // possibly large certificate.
  void setValue(Bytes&& value) { m_value = std::move(value); }
  int32_t getCategory() const { return m_category; }
  void setCategory(int32_t category) { m_category = category; }

  template <class Archive>
  void serialize(Archive& ar);

 protected:
  CertificateObject(std::string label, bool priv, bool modifiable, bool copyable, bool destroyable);
  CertificateObject(const ObjectPath& path, std::string label, bool priv, bool modifiable, bool copyable,
                    bool destroyable);

 private:
  Bytes m_value;
  // The initial 0 makes an X509CertificateObject report kObjectCertificate until a category is
  // set.
  int32_t m_category = 0;
};

// Certificate with an id and two status flags. The id is a separate byte string, not derived from
// the value, so changing one leaves the other alone.
class X509CertificateObject : public CertificateObject {
 public:
  explicit X509CertificateObject(std::string label = {}, bool priv = false, bool modifiable = true,
                                 bool copyable = true, bool destroyable = true);
  // The certificate value stays empty and the category 0; both are set afterwards through the base
  // class.
  X509CertificateObject(const Bytes& id, const ObjectPath& path, std::string label, bool priv, bool modifiable,
                        bool copyable, bool destroyable);

  // Category 2 gives 3, category 3 gives 4, any other 1.
  int32_t getObjectType() const override;

  Bytes getId() const { return m_id; }
  void setId(const Bytes& id) { m_id = id; }
  bool isTrusted() const { return m_trusted; }
  void setTrusted(bool trusted) { m_trusted = trusted; }
  bool isStoredInCard() const { return m_storedInCard; }
  void setStoredInCard(bool stored) { m_storedInCard = stored; }

  template <class Archive>
  void serialize(Archive& ar);

 private:
  Bytes m_id;
  bool m_trusted = false;
  // Starts true, so a certificate held elsewhere needs setStoredInCard(false).
  bool m_storedInCard = true;
};

// Certificate object whose reported type is fixed: unlike X509CertificateObject, it answers 2
// whatever category is set.
class CertificateAttributObject : public CertificateObject {
 public:
  // Starts with an empty label, not private, and modifiable, copyable and destroyable; other
  // attributes come through setters.
  CertificateAttributObject();

  int32_t getObjectType() const override { return kObjectCertificateAttribute; }

  template <class Archive>
  void serialize(Archive& ar);
};

}  // namespace scframework::datamodel
