/*
 * Derives the properties of a PACE protocol from its dotted object identifier and encodes the
 * public keys that go into the authentication tokens. The next to last number of the identifier
 * decides key agreement and mapping, the last one picks a row of cipher, hash and MAC settings.
 * Nothing is cached, so each query parses the text again and follows a change of protocol at once.
 */
#include "scframework/pace/paceinforecord.h"

#include <cstring>
#include <exception>

#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-openssl-asn1/asn1tools.h"
#include "scframework/iso7816/dataelement.h"
#include "scframework/pace/pacedomainparameters.h"
#include "scframework/pace/pacekdf.h"

namespace scframework::pace {

namespace {

constexpr char kIdPace[] = "0.4.0.127.0.7.2.2.4.";

// M of id-PACE.M.C (1 to 4), 0 for any text other than the sixteen identifiers.
int mappingOf(const std::string& protocol) {
  // sizeof counts the terminating NUL, hence the -1. The prefix has 20 characters, so an accepted
  // text has 23, such as 0.4.0.127.0.7.2.2.4.2.2, with M at index 20 and C at 22.
  const std::size_t prefix = sizeof kIdPace - 1;
  if (protocol.size() != prefix + 3 || protocol.compare(0, prefix, kIdPace) != 0) return 0;
  const char m = protocol[prefix];
  const char c = protocol[prefix + 2];
  if (m < '1' || m > '4' || protocol[prefix + 1] != '.' || c < '1' || c > '4') return 0;
  return m - '0';
}

struct CipherSuite {
  unsigned keyBits;
  int cipherKeyType;
  int family;
  int hash;
  int mac;
};

// By C; row 0 is what a text outside the sixteen gets (the AES-256 values).
constexpr CipherSuite kSuites[] = {
    {256, crypto::CIPHER_KEY_AES256, kPaceCipherAes, crypto::HASH_SHA256, crypto::MAC_AES256_CMAC},
    {112, crypto::CIPHER_KEY_TDES112, kPaceCipher3Des, crypto::HASH_SHA1, crypto::MAC_ISO9797_ALG3},
    {128, crypto::CIPHER_KEY_AES128, kPaceCipherAes, crypto::HASH_SHA1, crypto::MAC_AES128_CMAC},
    {192, crypto::CIPHER_KEY_AES192, kPaceCipherAes, crypto::HASH_SHA256, crypto::MAC_AES192_CMAC},
    {256, crypto::CIPHER_KEY_AES256, kPaceCipherAes, crypto::HASH_SHA256, crypto::MAC_AES256_CMAC},
};

// mappingOf must accept the text first: that proves the last character is a digit from 1 to 4 and
// keeps the index inside the table. An identifier ending in 4.2.2 gets row 2, AES-128 with SHA-1.
const CipherSuite& suiteOf(const std::string& protocol) {
  if (mappingOf(protocol) == 0) return kSuites[0];
  return kSuites[protocol.back() - '0'];
}

std::vector<uint8_t> tlv(uint32_t tag, const std::vector<uint8_t>& value) {
  const iso7816::ImplicitOctetString element(iso7816::BerTag(tag), value.data(), value.size());
  std::vector<uint8_t> out(element.size());
  // write returns the number of bytes it produced, and the vector is cut to that.
  out.resize(element.write(out.data()));
  return out;
}

// Nests the identifier and then the key under 7F49. The tokens are MACs over these bytes, so tags
// and order must match what the card encodes.
std::vector<uint8_t> publicKeyDataObject(const std::vector<uint8_t>& oidContent, uint32_t keyTag,
                                         const std::vector<uint8_t>& key) {
  std::vector<uint8_t> body = tlv(0x06, oidContent);
  const std::vector<uint8_t> keyObject = tlv(keyTag, key);
  body.insert(body.end(), keyObject.begin(), keyObject.end());
  return tlv(0x7F49, body);
}

}  // namespace

bool PaceInfoRecord::isDh() const {
  const int m = mappingOf(protocol);
  return m == 1 || m == 3;
}

bool PaceInfoRecord::isEcdh() const {
  const int m = mappingOf(protocol);
  return m == 2 || m == 4;
}

bool PaceInfoRecord::isGenericMapping() const {
  const int m = mappingOf(protocol);
  return m == 1 || m == 2;
}

bool PaceInfoRecord::isIntegratedMapping() const {
  const int m = mappingOf(protocol);
  return m == 3 || m == 4;
}

// The 2048-bit groups have public values of 256 bytes; with the headers of 82 and 7C, 4 bytes
// each, an answer takes 264 and no longer fits a short response of 256.
bool PaceInfoRecord::usesExtendedLength() const { return isDh() && (parameterId == 1 || parameterId == 2); }

unsigned PaceInfoRecord::keyLengthBits() const { return suiteOf(protocol).keyBits; }
int PaceInfoRecord::cipherKeyType() const { return suiteOf(protocol).cipherKeyType; }
int PaceInfoRecord::cipherFamily() const { return suiteOf(protocol).family; }
int PaceInfoRecord::kdfHash() const { return suiteOf(protocol).hash; }
int PaceInfoRecord::macType() const { return suiteOf(protocol).mac; }

std::vector<uint8_t> PaceInfoRecord::oidContentBytes() const {
  std::vector<uint8_t> der;
  try {
    der = encodeOid(protocol);
  } catch (const std::exception&) {
    return {};
  }
  // A protocol identifier is far shorter than 128 octets: one tag and one length octet.
  if (der.size() < 2 || der[1] >= 0x80) return {};
  // Drops tag and length: 06 0A followed by ten octets leaves those ten.
  return std::vector<uint8_t>(der.begin() + 2, der.end());
}

core::IntBuffer<unsigned char> PaceInfoRecord::oidContent() const { return core::IntBuffer<unsigned char>(oidContentBytes()); }

std::unique_ptr<crypto::DomainParameter> PaceInfoRecord::standardDomainParameters() const {
  return createStandardDomainParameter(parameterId);
}

std::vector<uint8_t> encodeDhPublicKeyDataObject(const std::vector<uint8_t>& oidContent,
                                                 const std::vector<uint8_t>& publicValue) {
  return publicKeyDataObject(oidContent, 0x84, publicValue);
}

std::vector<uint8_t> encodeEcPublicKeyDataObject(const std::vector<uint8_t>& oidContent,
                                                 const std::vector<uint8_t>& publicPoint) {
  return publicKeyDataObject(oidContent, 0x86, publicPoint);
}

}  // namespace scframework::pace
