/*
 * Checks that RSA keys built from raw big-endian components, or from an encoded public key, report
 * the values they were built from, and that unusable input gives a null key or a null pointer. One
 * generated OpenSSL key supplies the components. The tests read them through a shared fixture,
 * hand them to the key factories and compare the getters' results, mostly as hex, with what
 * OpenSSL holds.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/rsakey.h"

namespace {

using scframework::core::IntBuffer;
using namespace scframework::crypto;  // NOLINT: test file

std::string hexOf(const IntBuffer<unsigned char>& bytes) { return scframework::core::bytesToHex(bytes.toVector()); }

// Writes the shortest big-endian form, so leading zeros are absent and a value of zero gives an
// empty buffer. For example, 65537 becomes the three bytes 01 00 01, which is why the tests expect
// "010001".
IntBuffer<unsigned char> bytesOf(const BIGNUM* bn) {
  IntBuffer<unsigned char> out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// One 2048-bit key from OpenSSL, shared by the tests that read its components.
class RsaComponents : public ::testing::Test {
 protected:
  // Runs once for the suite, since generating a 2048-bit key is slow.
  static void SetUpTestSuite() {
    s_key = EVP_RSA_gen(2048);
    ASSERT_NE(s_key, nullptr);
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(s_key);
    s_key = nullptr;
  }
  // OpenSSL allocates the BIGNUM when handed a null pointer, so it has to be freed here; the
  // clearing form wipes it because private factors pass through.
  static IntBuffer<unsigned char> component(const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(s_key, name, &bn), 1);
    IntBuffer<unsigned char> out = bytesOf(bn);
    BN_clear_free(bn);
    return out;
  }
  static EVP_PKEY* s_key;
};
EVP_PKEY* RsaComponents::s_key = nullptr;

TEST_F(RsaComponents, PrivateKeyFromCrtComponents) {
  const auto p = component(OSSL_PKEY_PARAM_RSA_FACTOR1), q = component(OSSL_PKEY_PARAM_RSA_FACTOR2);
  const auto dp = component(OSSL_PKEY_PARAM_RSA_EXPONENT1), dq = component(OSSL_PKEY_PARAM_RSA_EXPONENT2);
  const auto qinv = component(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  const auto key = createRsaPrivateKey(p, q, dp, dq, qinv);
  ASSERT_FALSE(key->isNull());
  EXPECT_EQ(key->getName(), "RSA Private Key");
  EXPECT_EQ(key->getKeyType(), 0);
  // The public exponent is not among the five inputs, so it has to be derived from the primes and
  // the CRT exponents.
  EXPECT_EQ(hexOf(key->getPublicExponent()), "010001");
  EXPECT_EQ(hexOf(key->getModulus()), hexOf(component(OSSL_PKEY_PARAM_RSA_N)));
  EXPECT_EQ(key->getModulus().size(), 256u);
  EXPECT_EQ(key->getKeySize(), 256);
  EXPECT_EQ(key->getBits(), 2048);
  EXPECT_EQ(hexOf(key->getPrime1()), hexOf(p));
  EXPECT_EQ(hexOf(key->getCoefficient()), hexOf(qinv));
  EXPECT_FALSE(key->getPrivateKeyInfo().empty());
  EXPECT_FALSE(key->getSubjectPublicKeyInfo().empty());
}

TEST_F(RsaComponents, PrimesInEitherOrder) {
  // The primes given the other way round, so that one of the two orders has dp < dq.
  const auto p = component(OSSL_PKEY_PARAM_RSA_FACTOR2), q = component(OSSL_PKEY_PARAM_RSA_FACTOR1);
  // Each exponent belongs to one prime, so the two are exchanged together with the primes.
  const auto dp = component(OSSL_PKEY_PARAM_RSA_EXPONENT2), dq = component(OSSL_PKEY_PARAM_RSA_EXPONENT1);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  BIGNUM* pBn = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
  BIGNUM* qBn = BN_bin2bn(q.data(), static_cast<int>(q.size()), nullptr);
  // The coefficient is q^-1 mod p and does not survive the exchange. With p = 11 and q = 7 it is
  // 8, with p = 7 and q = 11 it is 2.
  BIGNUM* inv = BN_mod_inverse(nullptr, qBn, pBn, ctx.get());
  const auto qinv = bytesOf(inv);
  BN_free(pBn);
  BN_free(qBn);
  BN_free(inv);
  const auto key = createRsaPrivateKey(p, q, dp, dq, qinv);
  ASSERT_FALSE(key->isNull());
  EXPECT_EQ(hexOf(key->getPrime1()), hexOf(p));
  EXPECT_EQ(hexOf(key->getPublicExponent()), "010001");
  EXPECT_EQ(hexOf(key->getModulus()), hexOf(component(OSSL_PKEY_PARAM_RSA_N)));
}

TEST_F(RsaComponents, BadComponentsGiveNullKey) {
  const auto p = component(OSSL_PKEY_PARAM_RSA_FACTOR1), q = component(OSSL_PKEY_PARAM_RSA_FACTOR2);
  const auto dp = component(OSSL_PKEY_PARAM_RSA_EXPONENT1), dq = component(OSSL_PKEY_PARAM_RSA_EXPONENT2);
  const auto qinv = component(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  // 3 * p is composite.
  BIGNUM* pBn = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
  // Three times an odd prime is still odd, so a check for evenness alone would not catch it.
  BN_mul_word(pBn, 3);
  const auto composite = bytesOf(pBn);
  BN_free(pBn);
  // A CRT exponent with its last bit changed. Whichever of the two is the smaller one is only
  // caught by comparing d with both exponents: d still matches the larger one and passes the
  // encrypt-then-decrypt test.
  auto lastBitChanged = [](IntBuffer<unsigned char> value) {
    // The last byte holds the lowest bit. A CRT exponent is odd, so this lowers it by one.
    value[value.size() - 1] ^= 0x01;
    return value;
  };
  struct Row {
    const char* name;
    std::unique_ptr<RSAPrivateKey> key;
  };
  Row rows[] = {
      {"composite first prime", createRsaPrivateKey(composite, q, dp, dq, qinv)},
      {"first exponent changed", createRsaPrivateKey(p, q, lastBitChanged(dp), dq, qinv)},
      {"second exponent changed", createRsaPrivateKey(p, q, dp, lastBitChanged(dq), qinv)},
      {"all empty", createRsaPrivateKey({}, {}, {}, {}, {})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(row.key->isNull());
    // A null key still answers its getters, with empty buffers and zeros.
    EXPECT_TRUE(row.key->getModulus().empty());
    EXPECT_EQ(row.key->getKeySize(), 0);
    EXPECT_EQ(row.key->getBits(), 0);
  }
}

TEST_F(RsaComponents, PublicKeyAndSpki) {
  const auto n = component(OSSL_PKEY_PARAM_RSA_N), e = component(OSSL_PKEY_PARAM_RSA_E);
  const auto pub = createRsaPublicKey(n, e);
  ASSERT_FALSE(pub->isNull());
  EXPECT_EQ(pub->getName(), "RSA Public Key");
  EXPECT_EQ(pub->getKeySize(), 256);
  EXPECT_TRUE(pub->getPrime1().empty());
  EXPECT_TRUE(pub->getPrivateKeyInfo().empty());

  const auto spki = pub->getSubjectPublicKeyInfo();
  const auto fromSpki = createRsaPublicKeyFromSpki(spki.toVector());
  // Failure here is a null pointer, whereas createRsaPrivateKey returns an object whose isNull()
  // is true.
  ASSERT_TRUE(fromSpki);
  EXPECT_EQ(hexOf(fromSpki->getModulus()), hexOf(n));
  EXPECT_EQ(hexOf(fromSpki->getPublicExponent()), "010001");

  // A well-formed encoding of another key type must be refused too.
  const auto ec = createEcKey(namedCurvesByName().at("prime256v1"));
  EXPECT_FALSE(createRsaPublicKeyFromSpki(ec->getSubjectPublicKeyInfo().toVector()));
  EXPECT_FALSE(createRsaPublicKeyFromSpki({}));
  // The header announces three content bytes but only one follows.
  EXPECT_FALSE(createRsaPublicKeyFromSpki({0x30, 0x03, 0x01}));
}

}  // namespace
