/*
 * Supplies the out-of-line parts of the card object classes: path comparison, constructors and the
 * type choice for certificates. Construction runs up each class chain to the DataObject
 * constructor that takes the label and the four flags, and forms with a path store it on top of
 * that. The access-condition rules are not a constructor argument, so an object starts without
 * them and gets them later through setAccessConditionRules.
 */
#include "scframework/datamodel/dataobject.h"

namespace scframework::datamodel {

// A const at namespace scope has internal linkage unless an extern declaration comes first, so the
// header must stay included above this definition.
const AccessCondition g_defaultAccessCondition{};

bool operator==(const ObjectPath& a, const ObjectPath& b) {
  if (a.id != b.id) return false;
  if (a.adfList.size() != b.adfList.size()) return false;
  // The size check above keeps b's index in range. Order counts: {A, B} and {B, A} are different
  // paths.
  for (std::size_t i = 0; i < a.adfList.size(); ++i)
    if (a.adfList[i] != b.adfList[i]) return false;
  return true;
}

DataObject::DataObject(std::string label, bool priv, bool modifiable, bool copyable, bool destroyable)
    : m_label(std::move(label)),
      m_priv(priv),
      m_modifiable(modifiable),
      m_copyable(copyable),
      m_destroyable(destroyable) {}

DataObject::DataObject(const ObjectPath& path, std::string label, bool priv, bool modifiable, bool copyable,
                       bool destroyable)
    : DataObject(std::move(label), priv, modifiable, copyable, destroyable) {
  // Assigned in the body because a delegating constructor cannot also initialize members.
  m_path = path;
}

// Replaces the whole list, so an empty argument clears the rules.
void DataObject::setAccessConditionRules(const AccessConditionRules& rules) { m_accessConditionRules = rules; }

OpaqueDataObject::OpaqueDataObject(std::string label, bool priv, bool modifiable, bool copyable, bool destroyable)
    : DataObject(std::move(label), priv, modifiable, copyable, destroyable) {}

OpaqueDataObject::OpaqueDataObject(const ObjectPath& path, std::string application, std::string label, bool priv,
                                   bool modifiable, bool copyable, bool destroyable)
    : DataObject(path, std::move(label), priv, modifiable, copyable, destroyable),
      m_application(std::move(application)) {}

CertificateObject::CertificateObject(std::string label, bool priv, bool modifiable, bool copyable, bool destroyable)
    : DataObject(std::move(label), priv, modifiable, copyable, destroyable) {}

CertificateObject::CertificateObject(const ObjectPath& path, std::string label, bool priv, bool modifiable,
                                     bool copyable, bool destroyable)
    : DataObject(path, std::move(label), priv, modifiable, copyable, destroyable) {}

X509CertificateObject::X509CertificateObject(std::string label, bool priv, bool modifiable, bool copyable,
                                             bool destroyable)
    : CertificateObject(std::move(label), priv, modifiable, copyable, destroyable) {}

X509CertificateObject::X509CertificateObject(const Bytes& id, const ObjectPath& path, std::string label, bool priv,
                                             bool modifiable, bool copyable, bool destroyable)
    : CertificateObject(path, std::move(label), priv, modifiable, copyable, destroyable), m_id(id) {}

int32_t X509CertificateObject::getObjectType() const {
  // The category is read on each call, so setCategory changes the reported type of an existing
  // object.
  switch (getCategory()) {
    case 2:
      return kObjectCertificateCategory2;
    case 3:
      return kObjectCertificateCategory3;
    default:
      return kObjectCertificate;
  }
}

CertificateAttributObject::CertificateAttributObject() : CertificateObject({}, false, true, true, true) {}

}  // namespace scframework::datamodel
