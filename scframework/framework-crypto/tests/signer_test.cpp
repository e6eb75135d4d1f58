/*
 * Signs and verifies one fixed message with RSA and ECDSA signers, and checks the results against
 * the signers themselves and, for several algorithms, against OpenSSL's own verification. The RSA
 * key is generated once per suite and rebuilt from its components for each signer, while EC keys
 * are created per call. Streaming use goes through init, update and final in that order. Signing
 * reports failure by throwing, while verification of a bad signature returns false.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/rsakey.h"
#include "scframework/framework-crypto/signer.h"

namespace {

using scframework::core::IntBuffer;
using namespace scframework::crypto;  // NOLINT: test file

const std::vector<uint8_t> kMessage = scframework::core::stringToBytes("The quick brown fox jumps over the lazy dog");

// One 2048-bit RSA key and one P-384 key, shared by the signer tests.
class Signers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_rsa = EVP_RSA_gen(2048);
    ASSERT_NE(s_rsa, nullptr);
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(s_rsa);
    s_rsa = nullptr;
  }
  // Returns the shortest big-endian form of one key component. The BIGNUM is allocated by the
  // OpenSSL call and wiped on release, as it may hold a private value.
  static IntBuffer<unsigned char> component(const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(s_rsa, name, &bn), 1);
    IntBuffer<unsigned char> out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
  }
  // A signer takes ownership of its key, so each call builds a new object. All of them hold the
  // same RSA key, which lets tests compare signatures from separate signers.
  static std::unique_ptr<RSAKey> rsaKey() {
    auto key = createRsaPrivateKey(component(OSSL_PKEY_PARAM_RSA_FACTOR1), component(OSSL_PKEY_PARAM_RSA_FACTOR2),
                                   component(OSSL_PKEY_PARAM_RSA_EXPONENT1), component(OSSL_PKEY_PARAM_RSA_EXPONENT2),
                                   component(OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    EXPECT_FALSE(key->isNull());
    return key;
  }
  static std::unique_ptr<RSASigner> rsaSigner(int32_t algorithm) { return createRsaSigner(rsaKey(), algorithm); }
  // Each call creates a key anew. A test that needs a second signer for the same key has to carry
  // the public point over, as EcdsaWrongHashRejects does.
  static std::unique_ptr<ECKey> p384Key() {
    auto curve = namedCurveFromName("secp384r1");
    EXPECT_TRUE(curve.has_value());
    auto key = createEcKey(*curve);
    EXPECT_FALSE(key->isNull());
    return key;
  }

  // OpenSSL's own verification of an RSA signature; saltLength < 0 means PKCS #1 v1.5.
  static bool opensslVerifies(const EVP_MD* md, const std::vector<uint8_t>& signature, int saltLength) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Owned by the digest context once the init call has filled it in, so it is not freed
    // separately. The padding can only be set after that call.
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, s_rsa) != 1) return false;
    if (saltLength >= 0) {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltLength);
    }
    // OpenSSL returns 0 for a mismatch and may return a negative value for other errors; comparing
    // with 1 turns both into false.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), kMessage.data(), kMessage.size()) == 1;
  }

  static EVP_PKEY* s_rsa;
};
EVP_PKEY* Signers::s_rsa = nullptr;

TEST_F(Signers, RsaPkcs1Sha256VerifiesWithOpenssl) {
  auto signer = rsaSigner(SIG_RSA_PKCS1_SHA256);
  const auto signature = signer->sign(kMessage);
  ASSERT_EQ(signature.size(), 256u);
  EXPECT_EQ(signer->getSignatureSize(), 256);
  EXPECT_TRUE(opensslVerifies(EVP_sha256(), signature, -1));
  EXPECT_TRUE(signer->verify(kMessage, signature));
  auto tampered = signature;
  tampered[10] ^= 1;
  EXPECT_FALSE(signer->verify(kMessage, tampered));
}

TEST_F(Signers, RsaRawDigestInfoEqualsPkcs1Sha256) {
  // DigestInfo prefix of SHA-256 (RFC 8017, section 9.2, note 1).
  std::vector<uint8_t> digestInfo = scframework::core::hexToBytes("3031300d060960864801650304020105000420");
  const auto digest = createHash(HASH_SHA256)->digest(kMessage.data(), kMessage.size());
  // The 19-byte prefix and the 32-byte digest make the 51 bytes that PKCS #1 v1.5 pads and signs.
  digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());
  auto raw = rsaSigner(SIG_RSA_PKCS1_RAW);
  const auto signature = raw->sign(digestInfo);
  // PKCS #1 v1.5 has no random part, so the same key and the same DigestInfo must give identical
  // bytes, even from two signers.
  EXPECT_EQ(signature, rsaSigner(SIG_RSA_PKCS1_SHA256)->sign(kMessage));
  EXPECT_TRUE(raw->verify(digestInfo, signature));
}

TEST_F(Signers, RsaPssSha256UsesDigestLengthSalt) {
  auto signer = rsaSigner(SIG_RSA_PSS_SHA256);
  const auto signature = signer->sign(kMessage);
  ASSERT_EQ(signature.size(), 256u);
  // The salt length is given as exactly 32, so a signature with a longer or shorter salt would
  // fail here.
  EXPECT_TRUE(opensslVerifies(EVP_sha256(), signature, 32));
  EXPECT_TRUE(signer->verify(kMessage, signature));
  // PSS is randomised; a second signature differs and verifies too.
  const auto again = signer->sign(kMessage);
  EXPECT_NE(again, signature);
  EXPECT_TRUE(signer->verify(kMessage, again));
}

// Every hash the RSA numbers name signs and verifies its own signature and rejects another's.
TEST_F(Signers, EveryRsaNumberRoundTrips) {
  // Relies on the RSA numbers being consecutive from the first constant to the last, both
  // included.
  for (int32_t algorithm = SIG_RSA_PKCS1_MD4; algorithm <= SIG_RSA_PSS_SHA3_512; ++algorithm) {
    SCOPED_TRACE(algorithm);
    auto signer = rsaSigner(algorithm);
    const auto signature = signer->sign(kMessage);
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_TRUE(signer->verify(kMessage, signature));
    // Picks a signer with a different hash; the SHA-256 number itself needs another partner. For
    // the PSS numbers the padding differs as well.
    const int32_t other = algorithm == SIG_RSA_PKCS1_SHA256 ? SIG_RSA_PKCS1_SHA1 : SIG_RSA_PKCS1_SHA256;
    EXPECT_FALSE(rsaSigner(other)->verify(kMessage, signature));
  }
}

TEST_F(Signers, StreamingEqualsOneShot) {
  auto signer = rsaSigner(SIG_RSA_PKCS1_SHA384);
  signer->signInit();
  // The split after 7 bytes shows that the pieces are hashed as one message.
  signer->signUpdate(std::vector<uint8_t>(kMessage.begin(), kMessage.begin() + 7));
  signer->signUpdate(std::vector<uint8_t>(kMessage.begin() + 7, kMessage.end()));
  std::vector<uint8_t> streamed;
  ASSERT_TRUE(signer->signFinal(streamed));
  // Comparing bytes works only because this padding is deterministic; a PSS or ECDSA signature
  // would differ each time.
  EXPECT_EQ(streamed, signer->sign(kMessage));
  signer->verifyInit();
  signer->verifyUpdate(kMessage);
  EXPECT_TRUE(signer->verifyFinal(streamed));
}

TEST_F(Signers, EcdsaP384WithinSignatureSize) {
  auto signer = createEcdsaSigner(p384Key(), SIG_ECDSA_SHA384);
  // The DER length varies with the random r and s, so several signatures are tried. The longest
  // for P-384 is 104 bytes: two INTEGERs of 2 + 49 bytes and a 2-byte SEQUENCE header.
  for (int i = 0; i < 8; ++i) {
    const auto signature = signer->sign(kMessage);
    ASSERT_FALSE(signature.empty());
    EXPECT_LE(signature.size(), static_cast<std::size_t>(signer->getSignatureSize()));
    EXPECT_EQ(signature[0], 0x30);
    EXPECT_TRUE(signer->verify(kMessage, signature));
  }
  // The key size is in bytes: 384 / 8 = 48.
  EXPECT_EQ(signer->getKeySize(), 48);
}

TEST_F(Signers, EcdsaWrongHashRejects) {
  auto key = p384Key();
  // Has to be read before the key is moved into the signer, which leaves this pointer empty.
  const ECPoint point = key->getPublicPoint();
  auto curve = *namedCurveFromName("secp384r1");
  auto signer = createEcdsaSigner(std::move(key), SIG_ECDSA_SHA384);
  const auto signature = signer->sign(kMessage);
  auto sha256 = createEcdsaSigner(createEcPublicKey(curve, point), SIG_ECDSA_SHA256);
  EXPECT_FALSE(sha256->verify(kMessage, signature));
  auto sha384 = createEcdsaSigner(createEcPublicKey(curve, point), SIG_ECDSA_SHA384);
  EXPECT_TRUE(sha384->verify(kMessage, signature));
  EXPECT_FALSE(sha384->verify(kMessage, {}));
  // A valid but empty SEQUENCE, without the two INTEGERs a signature needs.
  EXPECT_FALSE(sha384->verify(kMessage, {0x30, 0x00}));
}

// The raw algorithm leaves hashing to the caller, so sign and verify both receive the digest in
// place of the message.
TEST_F(Signers, EcdsaRawSignsTheGivenDigest) {
  auto signer = createEcdsaSigner(p384Key(), SIG_ECDSA_RAW);
  const auto digest = createHash(HASH_SHA384)->digest(kMessage.data(), kMessage.size());
  const auto signature = signer->sign(digest);
  EXPECT_TRUE(signer->verify(digest, signature));
}

TEST_F(Signers, HexForms) {
  auto rsa = rsaSigner(SIG_RSA_PKCS1_SHA256);
  const std::string hex = rsa->signToHex("abc");
  // The 256 signature bytes take two digits each, hence 512 characters.
  EXPECT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex, scframework::core::toUpper(hex));
  EXPECT_TRUE(rsa->verifyFromHex("abc", hex));
  EXPECT_FALSE(rsa->verifyFromHex("abd", hex));

  auto ecdsa = createEcdsaSigner(p384Key(), SIG_ECDSA_SHA256);
  const std::string ecHex = ecdsa->signToHex("abc");
  // An ECDSA signature has no fixed length, so only whole bytes can be checked.
  EXPECT_EQ(ecHex.size() % 2, 0u);
  EXPECT_TRUE(ecdsa->verifyFromHex("abc", ecHex));
}

// Creating a signer accepts any of these numbers. The refusal comes on use: sign and verifyInit
// throw, while verify and signFinalRS return false.
TEST_F(Signers, UnsupportedNumbersThrow) {
  struct Row {
    const char* name;
    bool rsa;
    int32_t algorithm;
  };
  const Row rows[] = {{"rsa_1", true, 1},     {"rsa_33", true, 33},      {"rsa_ecdsa_number", true, 26},
                      {"ecdsa_1", false, 1},  {"ecdsa_33", false, 33},  {"ecdsa_rsa_number", false, 7}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Signer> signer;
    if (row.rsa)
      signer = rsaSigner(row.algorithm);
    else
      signer = createEcdsaSigner(p384Key(), row.algorithm);
    try {
      signer->sign(kMessage);
      // Reached only if sign did not throw. The try block is used because the exception text is
      // checked too.
      ADD_FAILURE() << "signed with an unsupported number";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Algo not supported");
    }
    EXPECT_FALSE(signer->verify(kMessage, std::vector<uint8_t>(64, 1)));
  }
  EXPECT_THROW(rsaSigner(26)->verifyInit(), std::runtime_error);
  std::vector<uint8_t> r, s;
  EXPECT_FALSE(createEcdsaSigner(p384Key(), 7)->signFinalRS(r, s));
}

TEST_F(Signers, SigningFailuresThrowTheirText) {
  auto rsa = createRsaSigner(std::make_unique<RSAKey>(), SIG_RSA_PKCS1_SHA256);
  try {
    rsa->sign(kMessage);
    ADD_FAILURE() << "signed without a key";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error while signing message with RSA_sign");
  }
  // A public key cannot sign.
  auto curve = *namedCurveFromName("secp384r1");
  // The temporary key lives until the end of this statement, long enough for its public point to
  // be read.
  auto ecdsa = createEcdsaSigner(createEcPublicKey(curve, p384Key()->getPublicPoint()), SIG_ECDSA_SHA256);
  try {
    ecdsa->sign(kMessage);
    ADD_FAILURE() << "signed with a public key";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error while signing message with ECDSA_sign");
  }
}

// Strips leading zeros but keeps the last byte, so 00 9A becomes 9A and 00 00 becomes 00.
std::vector<uint8_t> unsignedBytes(std::vector<uint8_t> v) {
  while (v.size() > 1 && v[0] == 0) v.erase(v.begin());
  return v;
}

TEST_F(Signers, EcdsaRAndS) {
  auto signer = createEcdsaSigner(p384Key(), SIG_ECDSA_SHA384);
  std::vector<uint8_t> r, s;
  // The returned DER and the r and s filled in belong to the same signature, so either form can be
  // verified.
  const auto der = signer->signRS(kMessage, r, s);
  ASSERT_FALSE(r.empty());
  ASSERT_FALSE(s.empty());
  // Content octets of DER INTEGERs: a leading zero only before a set top bit.
  EXPECT_TRUE(r[0] != 0 || (r.size() > 1 && (r[1] & 0x80) != 0));
  EXPECT_TRUE(signer->verify(kMessage, der));

  struct Row {
    const char* name;
    std::vector<uint8_t> r, s;
  };
  const std::vector<uint8_t> plainR = unsignedBytes(r), plainS = unsignedBytes(s);
  // Fills up to 60 bytes, longer than the 48 bytes a P-384 value can need. A full 48-byte r gets
  // 12 zeros in front, and the subtraction cannot wrap.
  std::vector<uint8_t> paddedR(60 - plainR.size(), 0), paddedS(60 - plainS.size(), 0);
  paddedR.insert(paddedR.end(), plainR.begin(), plainR.end());
  paddedS.insert(paddedS.end(), plainS.begin(), plainS.end());
  const Row rows[] = {{"as_handed_out", r, s},
                      {"without_leading_zeros", plainR, plainS},
                      {"with_extra_leading_zeros", paddedR, paddedS}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(signer->verifyRS(kMessage, row.r, row.s));
  }
  auto wrongS = unsignedBytes(s);
  // Flipping the lowest bit keeps the length, so the refusal comes from the value and not from its
  // form.
  wrongS.back() ^= 1;
  EXPECT_FALSE(signer->verifyRS(kMessage, r, wrongS));
  EXPECT_FALSE(signer->verifyRS(kMessage, {}, {}));

  signer->signInit();
  signer->signUpdate(kMessage);
  std::vector<uint8_t> r2, s2;
  ASSERT_TRUE(signer->signFinalRS(r2, s2));
  // The streamed pair comes from a new random signature, so it is verified and not compared with
  // the first one.
  EXPECT_TRUE(signer->verifyRS(kMessage, r2, s2));
}

TEST_F(Signers, EcdsaSignatureVerifiesWithOpenssl) {
  auto key = p384Key();
  EVP_PKEY* pkey = key->getEvpPkey();
  // The extra reference belongs to held. It keeps the key usable after the move into the signer,
  // and balances the free that held performs.
  EVP_PKEY_up_ref(pkey);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> held(pkey, &EVP_PKEY_free);
  auto signer = createEcdsaSigner(std::move(key), SIG_ECDSA_SHA256);
  const auto signature = signer->sign(kMessage);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, held.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), kMessage.data(), kMessage.size()), 1);
}

}  // namespace
