// The PACE variant a card announces in a PACEInfo, and what the rest of PACE reads off its
// protocol object identifier: key agreement, mapping, cipher suite, hash, MAC, extended length.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scframework/core/intbuffer.h"
#include "scframework/framework-crypto/domainparameter.h"

namespace scframework::pace {

// Explicit domain parameters of a PACEDomainParameterInfo.
struct PaceDomainParameterInfo {
  std::string protocol;
  std::string algorithm;  // dotted object identifier
  std::vector<uint8_t> parameters;  // the encoded parameters
  int32_t parameterId = 0;
};

// The identifiers are id-PACE.M.C, 0.4.0.127.0.7.2.2.4.M.C: M 1 DH generic mapping, 2 ECDH generic
// mapping, 3 DH integrated mapping, 4 ECDH integrated mapping; C 1 3DES, 2 to 4 AES-128, -192, -256.
// Only these sixteen texts are recognised (exact, case-sensitive); any other text is neither DH
// nor ECDH and gets the AES-256 suite's values.
struct PaceInfoRecord {
  std::string protocol;
  int32_t version = 0;
  int32_t parameterId = 0;  // the standardized domain parameters; 0 when the PACEInfo has none
  std::optional<PaceDomainParameterInfo> domainParameters;

  bool isDh() const;
  bool isEcdh() const;
  bool isGenericMapping() const;
  bool isIntegratedMapping() const;
  // DH on one of the two 2048-bit standardized groups (ids 1 and 2): the mapping and key
  // agreement steps then ask for an extended response.
  bool usesExtendedLength() const;
  unsigned keyLengthBits() const;  // 112, 128, 192 or 256
  int cipherKeyType() const;       // createCipherKey types 2 to 5; also the cached key kind
  int cipherFamily() const;        // kPaceCipher3Des or kPaceCipherAes, as PaceKdf takes it
  int kdfHash() const;             // createHash ids: SHA-1 for 3DES and AES-128, else SHA-256
  int macType() const;             // createMac ids 13, 15, 16, 17; also the cached key kind
  // The content octets of the protocol's DER object identifier (no 06 and length); empty when the
  // text is no object identifier.
  core::IntBuffer<unsigned char> oidContent() const;
  std::vector<uint8_t> oidContentBytes() const;
  // A new copy of the standardized parameters numbered parameterId; null for an unknown id.
  std::unique_ptr<crypto::DomainParameter> standardDomainParameters() const;
};

// Public-key data objects: 7F49 L { 06 L oidContent, 84 L publicValue } for DH and
// 7F49 L { 06 L oidContent, 86 L publicPoint } for EC.
std::vector<uint8_t> encodeDhPublicKeyDataObject(const std::vector<uint8_t>& oidContent,
                                                 const std::vector<uint8_t>& publicValue);
std::vector<uint8_t> encodeEcPublicKeyDataObject(const std::vector<uint8_t>& oidContent,
                                                 const std::vector<uint8_t>& publicPoint);

}  // namespace scframework::pace
