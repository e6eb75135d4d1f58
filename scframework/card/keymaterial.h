// Public-key material of the key operations: the curve of an EC key object, the DER
// SubjectPublicKeyInfo of a public key and the key identifier made from it.
#pragma once

#include <optional>

#include "scframework/datamodel/dataobject.h"
#include "scframework/framework-crypto/domainparameter.h"

namespace scframework::card::keymaterial {

using datamodel::Bytes;

// The built-in curve named by DER-encoded EC parameters (an OBJECT IDENTIFIER); empty otherwise.
std::optional<crypto::NamedCurve> curveOf(const Bytes& ecParams);

// 01 00 01 for an empty exponent, else the exponent.
Bytes exponentOrDefault(const Bytes& exponent);

// DER SubjectPublicKeyInfo; empty when the material makes no key.
Bytes ecSpki(const crypto::NamedCurve& curve, const Bytes& point);
Bytes ecSpkiOfPrivateValue(const crypto::NamedCurve& curve, const Bytes& value);
Bytes rsaSpki(const Bytes& modulus, const Bytes& exponent);

// The public value of a DER SubjectPublicKeyInfo that tells keys apart whatever the encoding: the
// RSA modulus (a key read from a card comes with the exponent 01 00 01 assumed), the EC point;
// empty when the bytes make no key.
Bytes publicValue(const Bytes& spki);

// Whether a DER certificate certifies the key of a DER SubjectPublicKeyInfo: their public values
// are the same, or either makes no key (nothing tells them apart). The bytes are compared first;
// the certificate and the key are decoded only when they differ.
bool certifiesKey(const Bytes& certificate, const Bytes& spki);

// The 20-byte SHA-1 of the SubjectPublicKeyInfo.
Bytes keyIdentifier(const Bytes& spki);

// The first element of the path's adfList; empty without one.
Bytes firstPathElement(const datamodel::ObjectPath& path);

}  // namespace scframework::card::keymaterial
