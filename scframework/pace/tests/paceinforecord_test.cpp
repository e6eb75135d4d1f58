/*
 * Checks what a PACE info record derives from its protocol identifier and parameter id, and how
 * public keys are wrapped for the card. A table of identifiers runs through all the property
 * methods, so that one row pins the mapping, key agreement, cipher, hash and MAC together.
 * Separate tests cover the binary form of the identifier, the lookup of domain parameters and the
 * nested length fields of the key data objects.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/pace/paceinforecord.h"
#include "scframework/pace/pacekdf.h"

namespace {

using scframework::core::bytesToHex;
using scframework::pace::PaceInfoRecord;
namespace crypto = scframework::crypto;
namespace pace = scframework::pace;

std::string hexOf(const std::vector<uint8_t>& bytes) { return bytesToHex(bytes.data(), bytes.size(), true); }

// The first two fields are the input, the others the expected answers of the record's methods. The
// value of bits is the nominal strength, so two-key triple DES counts as 112 although its key
// fills 16 octets.
struct RecordCase {
  const char* protocol;
  int32_t parameterId;
  bool dh;
  bool ecdh;
  bool generic;
  bool integrated;
  unsigned bits;
  int cipherKeyType;
  int family;
  int hash;
  int mac;
  bool extended;
};

// One row per behaviour: the suites by C, the mappings by M, extended length only for DH on the
// 2048-bit groups 1 and 2, and texts outside the sixteen identifiers.
const RecordCase kRecords[] = {
    {"0.4.0.127.0.7.2.2.4.2.2", 13, false, true, true, false, 128, crypto::CIPHER_KEY_AES128, pace::kPaceCipherAes,
     crypto::HASH_SHA1, crypto::MAC_AES128_CMAC, false},
    {"0.4.0.127.0.7.2.2.4.1.1", 2, true, false, true, false, 112, crypto::CIPHER_KEY_TDES112, pace::kPaceCipher3Des,
     crypto::HASH_SHA1, crypto::MAC_ISO9797_ALG3, true},
    {"0.4.0.127.0.7.2.2.4.1.2", 1, true, false, true, false, 128, crypto::CIPHER_KEY_AES128, pace::kPaceCipherAes,
     crypto::HASH_SHA1, crypto::MAC_AES128_CMAC, true},
    {"0.4.0.127.0.7.2.2.4.3.4", 0, true, false, false, true, 256, crypto::CIPHER_KEY_AES256, pace::kPaceCipherAes,
     crypto::HASH_SHA256, crypto::MAC_AES256_CMAC, false},
    {"0.4.0.127.0.7.2.2.4.3.3", 2, true, false, false, true, 192, crypto::CIPHER_KEY_AES192, pace::kPaceCipherAes,
     crypto::HASH_SHA256, crypto::MAC_AES192_CMAC, true},
    {"0.4.0.127.0.7.2.2.4.4.1", 2, false, true, false, true, 112, crypto::CIPHER_KEY_TDES112, pace::kPaceCipher3Des,
     crypto::HASH_SHA1, crypto::MAC_ISO9797_ALG3, false},
    {"0.4.0.127.0.7.2.2.4.6.2", 0, false, false, false, false, 256, crypto::CIPHER_KEY_AES256, pace::kPaceCipherAes,
     crypto::HASH_SHA256, crypto::MAC_AES256_CMAC, false},
    {"0.4.0.127.0.7.2.2.4.2.5", 12, false, false, false, false, 256, crypto::CIPHER_KEY_AES256, pace::kPaceCipherAes,
     crypto::HASH_SHA256, crypto::MAC_AES256_CMAC, false},
    {"0.4.0.127.0.7.2.2.4.2.22", 12, false, false, false, false, 256, crypto::CIPHER_KEY_AES256,
     pace::kPaceCipherAes, crypto::HASH_SHA256, crypto::MAC_AES256_CMAC, false},
    {"0.4.0.127.0.7.2.2.4.1", 2, false, false, false, false, 256, crypto::CIPHER_KEY_AES256, pace::kPaceCipherAes,
     crypto::HASH_SHA256, crypto::MAC_AES256_CMAC, false},
    {"", 0, false, false, false, false, 256, crypto::CIPHER_KEY_AES256, pace::kPaceCipherAes, crypto::HASH_SHA256,
     crypto::MAC_AES256_CMAC, false},
};

// An identifier that is not recognised gives false for both key agreements and both mappings, yet
// the cipher methods still answer with AES-256, SHA-256 and the matching CMAC. The row ending in
// 4.6.2 shows that its last number is not used alone, as it would mean AES-128, and the one ending
// in 2.22 must not pass for suite 2. Callers therefore have to look at isDh and isEcdh to notice a
// bad protocol.
TEST(PaceInfoRecord, PropertiesByProtocol) {
  for (const RecordCase& c : kRecords) {
    PaceInfoRecord record;
    record.protocol = c.protocol;
    record.parameterId = c.parameterId;
    SCOPED_TRACE(std::string(c.protocol) + " id " + std::to_string(c.parameterId));
    EXPECT_EQ(record.isDh(), c.dh);
    EXPECT_EQ(record.isEcdh(), c.ecdh);
    EXPECT_EQ(record.isGenericMapping(), c.generic);
    EXPECT_EQ(record.isIntegratedMapping(), c.integrated);
    EXPECT_EQ(record.keyLengthBits(), c.bits);
    EXPECT_EQ(record.cipherKeyType(), c.cipherKeyType);
    EXPECT_EQ(record.cipherFamily(), c.family);
    EXPECT_EQ(record.kdfHash(), c.hash);
    EXPECT_EQ(record.macType(), c.mac);
    // Depends on key agreement and id together: id 2 gives true with DH but false with ECDH, and
    // DH with id 0 gives false.
    EXPECT_EQ(record.usesExtendedLength(), c.extended);
  }
}

TEST(PaceInfoRecord, OidContentAndDomainParameters) {
  PaceInfoRecord record;
  record.protocol = "0.4.0.127.0.7.2.2.4.2.2";
  record.parameterId = 12;
  // The first two numbers share one octet, 0 * 40 + 4 = 04, and the others, up to 127 = 7F, fit in
  // one octet each. Tag 06 and the length are not part of the content.
  EXPECT_EQ(hexOf(record.oidContentBytes()), "04007F00070202040202");
  EXPECT_EQ(hexOf(record.oidContent().toVector()), "04007F00070202040202");
  EXPECT_NE(dynamic_cast<crypto::ECParameter*>(record.standardDomainParameters().get()), nullptr);
  // The protocol still names ECDH here, so the lookup follows the parameter id alone.
  record.parameterId = 2;
  EXPECT_NE(dynamic_cast<crypto::DHParameter*>(record.standardDomainParameters().get()), nullptr);
  record.parameterId = 255;
  EXPECT_EQ(record.standardDomainParameters(), nullptr);
  // Text that cannot be encoded gives empty content and no exception.
  record.protocol = "not an identifier";
  EXPECT_TRUE(record.oidContentBytes().empty());
}

struct DataObjectCase {
  const char* name;
  bool ec;
  std::size_t keyLength;
  const char* header;  // everything before the key bytes
};

// The lengths cross the one-byte (under 128) and the 81 / 82 forms.
const DataObjectCase kDataObjects[] = {
    {"EC 65-byte point", true, 65, "7F494F060A04007F0007020204020286" "41"},
    {"DH 128-byte value", false, 128, "7F49818F060A04007F0007020204020284" "8180"},
    {"DH 256-byte value", false, 256, "7F49820110060A04007F0007020204020284" "820100"},
};

// The outer length counts both inner objects. For the EC point that is 12 octets of identifier
// object plus 2 + 65, together 79 = 4F. For DH it is 12 + 3 + 128 = 143, written 81 8F, and 12 + 4
// + 256 = 272, written 82 01 10.
TEST(PaceInfoRecord, PublicKeyDataObjects) {
  PaceInfoRecord record;
  record.protocol = "0.4.0.127.0.7.2.2.4.2.2";
  // One ECDH identifier serves all rows, because the encoders take its octets as given. What
  // differs is the tag of the key, 86 for EC and 84 for DH.
  for (const DataObjectCase& c : kDataObjects) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> key(c.keyLength);
    // Changing values reveal reordered or dropped octets. In the 256-octet key the last one wraps
    // round to 00.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
    const std::vector<uint8_t> encoded = c.ec ? pace::encodeEcPublicKeyDataObject(record.oidContentBytes(), key)
                                              : pace::encodeDhPublicKeyDataObject(record.oidContentBytes(), key);
    EXPECT_EQ(hexOf(encoded), c.header + hexOf(key));
  }
  // 82 is the 79 octets of content plus two for the tag 7F49 and one for the length.
  EXPECT_EQ(pace::encodeEcPublicKeyDataObject(record.oidContentBytes(), std::vector<uint8_t>(65, 4)).size(), 82u);
}

}  // namespace
