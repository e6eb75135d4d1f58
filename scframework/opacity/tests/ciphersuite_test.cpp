/*
 * Checks the OPACITY cipher suite factories and the suites they return. Each table row is looked
 * up through both factory functions; the returned suite's algorithms and lengths are compared with
 * the row, and then a freshly generated key is fed into buildOtherInfo to check the length and the
 * place of the point's bytes. Further tests cover numbers that must give no suite, the exact bytes
 * of one OtherInfo, and a curve name that cannot be resolved.
 */
#include "scframework/opacity/ciphersuite.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <string>
#include <vector>

#include "scframework/core/intbuffer.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/signer.h"
#include "tests/card/bytes.h"

namespace {

namespace crypto = scframework::crypto;
namespace opacity = scframework::opacity;
using Bytes = std::vector<std::uint8_t>;

struct SuiteRow {
  const char* name;
  int number;
  std::uint8_t id;
  int signature, hash, cipher, mac, keyLength, nonceLength;
  // Everything but the nonce takes 45 bytes, so 16, 32 and 24 nonce bytes give 61, 77 and 69.
  std::size_t otherInfoLength;
  // One format byte and two coordinates: 1 + 2 * 32 = 65, 1 + 2 * 48 = 97, 1 + 2 * 66 = 133.
  std::size_t pointLength;  // of an ephemeral key
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const SuiteRow& row, std::ostream* os) { *os << row.name; }

class Suites : public ::testing::TestWithParam<SuiteRow> {};

// The OPACITY suites of SP 800-73-4 (table 14) and the OtherInfo lengths of SP 800-56A's layout
// there: 61, 77 and 69 bytes with 16-, 32- and 24-byte nonces.
INSTANTIATE_TEST_SUITE_P(
    Table, Suites,
    ::testing::Values(SuiteRow{"suite_27", 2, 0x27, crypto::SIG_ECDSA_SHA256, crypto::HASH_SHA256,
                               crypto::CIPHER_KEY_AES128, crypto::MAC_AES128_CMAC, 16, 16, 61, 65},
                      SuiteRow{"suite_2d", 6, 0x2D, crypto::SIG_ECDSA_SHA512, crypto::HASH_SHA512,
                               crypto::CIPHER_KEY_AES256, crypto::MAC_AES256_CMAC, 32, 32, 77, 133},
                      SuiteRow{"suite_2e", 7, 0x2E, crypto::SIG_ECDSA_SHA384, crypto::HASH_SHA384,
                               crypto::CIPHER_KEY_AES256, crypto::MAC_AES256_CMAC, 32, 24, 69, 97}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(Suites, Parameters) {
  const SuiteRow& row = GetParam();
  // createCipherSuite takes the short number as well as the identifier, while the other factory
  // takes the identifier alone; all three calls must give the same suite.
  for (const auto& suite : {opacity::createCipherSuite(row.number), opacity::createCipherSuite(row.id),
                            opacity::createCipherSuiteFromIdentifier(row.id)}) {
    ASSERT_NE(suite, nullptr);
    EXPECT_EQ(suite->suiteId(), row.id);
    EXPECT_EQ(suite->signatureMechanism(), row.signature);
    EXPECT_EQ(suite->hashAlgorithm(), row.hash);
    EXPECT_EQ(suite->cipherKeyType(), row.cipher);
    EXPECT_EQ(suite->macAlgorithm(), row.mac);
    EXPECT_EQ(suite->keyLength(), row.keyLength);
    EXPECT_EQ(suite->nonceLength(), row.nonceLength);
    EXPECT_EQ(suite->createHash()->getDigestLength(), crypto::createHash(row.hash)->getDigestLength());
    const auto key = suite->generateEphemeralKey();
    ASSERT_NE(key, nullptr);
    const Bytes point = key->getPublicKeyBytes();
    EXPECT_EQ(point.size(), row.pointLength);
    const Bytes otherInfo = suite->buildOtherInfo(Bytes(8, 1), 0, 0, point, Bytes(8, 2), Bytes(row.nonceLength, 3));
    ASSERT_EQ(otherInfo.size(), row.otherInfoLength);
    // T16(Q_eH): the 16 bytes after the point's 04.
    EXPECT_EQ(Bytes(otherInfo.begin() + 17, otherInfo.begin() + 33), Bytes(point.begin() + 1, point.begin() + 17));
  }
}

TEST(CipherSuites, OtherNumbersGiveNone) {
  EXPECT_NE(opacity::createCipherSuite(45), nullptr);
  EXPECT_EQ(opacity::createCipherSuite(45)->suiteId(), 0x2D);
  // 256 + 0x27 is 295, whose low byte is 0x27: the number must be compared as a whole int, not
  // narrowed to a byte first.
  for (const int number : {0, 1, 3, 0x26, 0x28, 0x2C, 0x2F, 256 + 0x27, -1})
    EXPECT_EQ(opacity::createCipherSuite(number), nullptr) << number;
  // The short numbers 2, 6 and 7 are no identifiers, so this factory must refuse them.
  for (const int identifier : {2, 6, 7, 0, 0xFF})
    EXPECT_EQ(opacity::createCipherSuiteFromIdentifier(static_cast<std::uint8_t>(identifier)), nullptr) << identifier;
}

TEST(CipherSuites, AllZeroOtherInfoOfSuite27) {
  const auto suite = opacity::createCipherSuiteFromIdentifier(0x27);
  const Bytes otherInfo = suite->buildOtherInfo(Bytes(8), 0, 0, Bytes(65), Bytes(8), Bytes(16));
  // Most fields follow a length byte: 08 before each identifier, 10 before the point's 16 bytes
  // and the nonce, 01 before each control byte. The sum is 6 + 8 + 3 + 16 + 1 + 8 + 1 + 16 + 2 =
  // 61.
  EXPECT_EQ(vcard::toHex(otherInfo),
            vcard::toHex(vcard::concat({vcard::fromHex("04 09 09 09 09 08"), Bytes(8), vcard::fromHex("01 00 10"),
                                        Bytes(16), {0x08}, Bytes(8), {0x10}, Bytes(16), vcard::fromHex("01 00")})));
}

// Keeps a real suite's table and replaces just the curve name, which shows that key generation
// asks the virtual curveName() and answers an unknown curve with null.
class UnknownCurveSuite : public opacity::TabledCipherSuite<opacity::kCipherSuite2> {
 protected:
  std::string curveName() const override { return "brainpoolP999r1"; }
};

TEST(CipherSuites, CurveMissingFromTheTableGivesNoKey) {
  EXPECT_EQ(UnknownCurveSuite().generateEphemeralKey(), nullptr);
}

}  // namespace
