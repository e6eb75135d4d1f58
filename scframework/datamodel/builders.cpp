/*
 * Turns the values held by the builders into finished objects, and wipes the secret parts that the
 * private-key builders hold. Each build creates a new object, applies the fields shared by its
 * family and then its own. It leaves the builder unchanged, so it can be called again.
 */
#include "scframework/datamodel/builders.h"

#include "scframework/core/intbuffer.h"

namespace scframework::datamodel {

std::unique_ptr<X509CertificateObject> X509CertificateObjectBuilder::build() const {
  auto certificate = std::make_unique<X509CertificateObject>();
  applyDataObject(*certificate);
  certificate->setValue(m_value);
  certificate->setId(m_id);
  certificate->setTrusted(m_trusted);
  certificate->setCategory(m_category);
  return certificate;
}

std::unique_ptr<RsaPublicKeyObject> RsaPublicKeyObjectBuilder::build() const {
  auto key = std::make_unique<RsaPublicKeyObject>();
  applyKeyObject(*key);
  key->setPublicModulus(m_publicModulus);
  key->setPublicExponent(m_publicExponent);
  applyKeyOperationAccess(*key);
  key->setKeySpec(m_keySpec);
  return key;
}

std::unique_ptr<EcPublicKeyObject> EcPublicKeyObjectBuilder::build() const {
  auto key = std::make_unique<EcPublicKeyObject>();
  applyKeyObject(*key);
  key->setEcParams(m_ecParams);
  key->setEcPoint(m_ecPoint);
  applyKeyOperationAccess(*key);
  key->setKeySpec(m_keySpec);
  return key;
}

// Freeing a vector does not clear its memory, so the secret parts are overwritten first. A new
// secret field must be added to this list; the modulus, public exponent and public key info are
// public.
RsaPrivateKeyObjectBuilder::~RsaPrivateKeyObjectBuilder() {
  for (Bytes* field : {&m_primeP, &m_primeQ, &m_exponentP, &m_exponentQ, &m_coefficient})
    core::secureZero(field->data(), field->size());
}

RsaPrivateKeyObjectBuilder& RsaPrivateKeyObjectBuilder::setSecret(Bytes& field, const Bytes& value) {
  // Must come before the assignment, which may release the old buffer or, with a shorter value,
  // leave old bytes behind its new end.
  core::secureZero(field.data(), field.size());
  field = value;
  return *this;
}

std::unique_ptr<RsaPrivateKeyObject> RsaPrivateKeyObjectBuilder::build() const {
  auto key = std::make_unique<RsaPrivateKeyObject>();
  applyKeyObject(*key);
  key->setPublicModulus(m_publicModulus);
  key->setPublicExponent(m_publicExponent);
  key->setPrimeP(m_primeP);
  key->setPrimeQ(m_primeQ);
  key->setExponentP(m_exponentP);
  key->setExponentQ(m_exponentQ);
  key->setCoefficient(m_coefficient);
  key->setPublicKeyInfo(m_publicKeyInfo);
  applyKeyOperationAccess(*key);
  return key;
}

EcPrivateKeyObjectBuilder::~EcPrivateKeyObjectBuilder() { core::secureZero(m_value.data(), m_value.size()); }

EcPrivateKeyObjectBuilder& EcPrivateKeyObjectBuilder::setValue(const Bytes& value) {
  // The same order as in setSecret: the old private value is wiped while its full length is still
  // known.
  core::secureZero(m_value.data(), m_value.size());
  m_value = value;
  return *this;
}

std::unique_ptr<EcPrivateKeyObject> EcPrivateKeyObjectBuilder::build() const {
  auto key = std::make_unique<EcPrivateKeyObject>();
  applyKeyObject(*key);
  key->setEcParams(m_ecParams);
  key->setValue(m_value);
  key->setPublicKeyInfo(m_publicKeyInfo);
  applyKeyOperationAccess(*key);
  return key;
}

}  // namespace scframework::datamodel
