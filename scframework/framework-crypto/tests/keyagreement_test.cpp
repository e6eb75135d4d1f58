/*
 * Checks Diffie-Hellman and elliptic-curve key agreement: group comparison, key generation, the
 * shared secret and the handling of bad peers. Keys are created from a DHParameter or a
 * NamedCurve, an agreement object is made from one's own key, and the peer comes in either as
 * public bytes or as a key object. Both routes must give the same secret, and so must the two
 * sides. An unusable peer is reported by an empty result, not by an exception, so the tests make
 * sure a secret is not empty before comparing it.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/dhkey.h"
#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-crypto/eckey.h"

namespace {

using scframework::core::IntBuffer;
using namespace scframework::crypto;  // NOLINT: test file

std::string agreedHex(const IntBuffer<unsigned char>& bytes) { return scframework::core::bytesToHex(bytes.toVector()); }


// The lookup result is dereferenced at once, so the name must be one that namedCurveFromName
// knows. prime256v1 is OpenSSL's name for NIST P-256.
NamedCurve p256() { return *namedCurveFromName("prime256v1"); }

TEST(DhGroups, EqualityByValue) {
  // Built from the values of p, g and q, so this is a separate object and equality cannot come
  // from comparing addresses.
  const DHParameter copy(dhGroup2048_256().getP(), dhGroup2048_256().getG(), dhGroup2048_256().getQ());
  EXPECT_TRUE(copy == dhGroup2048_256());
  EXPECT_FALSE(copy == dhGroup2048_224());
  // q takes part in the comparison: the same p and g with q = 0 count as a different group.
  EXPECT_FALSE(DHParameter(copy.getP(), copy.getG(), BigInteger(0)) == copy);
  EXPECT_EQ(dhGroup1024_160().getP().bitLength(), 1024);
  EXPECT_EQ(dhGroup2048_224().getQ().bitLength(), 224);
  EXPECT_EQ(dhGroup2048_256().getQ().bitLength(), 256);
}

TEST(DhKeys, GroupsChosenByValue) {
  // size is the expected key size in bytes, which is the length of p: 1024 bits give 128 and 2048
  // bits give 256.
  struct Row {
    const char* name;
    DHParameter parameter;
    int32_t size;
  };
  const Row rows[] = {
      {"section_2_1_object", dhGroup1024_160(), 128},
      {"section_2_2_copy", DHParameter(dhGroup2048_224().getP(), dhGroup2048_224().getG(), dhGroup2048_224().getQ()),
       256},
      {"section_2_3_copy", DHParameter(dhGroup2048_256().getP(), dhGroup2048_256().getG(), dhGroup2048_256().getQ()),
       256},
      // Not a built-in group (q differs): generated from p and g alone.
      {"p_and_g_only", DHParameter(dhGroup1024_160().getP(), dhGroup1024_160().getG(), BigInteger(0)), 128},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto key = createDhKey(row.parameter);
    ASSERT_FALSE(key->isNull());
    EXPECT_EQ(key->getKeySize(), row.size);
    EXPECT_EQ(key->getKeyType(), 2);
    EXPECT_EQ(key->getName(), "DH");
    const auto y = key->getPublicKeyBytes();
    EXPECT_FALSE(y.empty());
    // Only an upper bound: the public value is a number below p, so it fits in p's length but may
    // have leading zeros and come out shorter.
    EXPECT_LE(y.size(), static_cast<std::size_t>(row.size));
    // The key must hand back the parameter it was made from, including q = 0 in the row without a
    // built-in group.
    EXPECT_TRUE(key->getDomainParameter() == row.parameter);
    EXPECT_FALSE(key->getPrivateKeyInfo().empty());
  }
}

// Each side combines its own private key with the other's public value. Both compute g^(ab) mod p,
// so the two secrets must match.
TEST(DhKeys, BothSidesAgree) {
  const DHParameter noGroup(dhGroup1024_160().getP(), dhGroup1024_160().getG(), BigInteger(0));
  for (const DHParameter* group : {&dhGroup1024_160(), &dhGroup2048_256(), &noGroup}) {
    auto a = createDhKey(*group);
    auto b = createDhKey(*group);
    const auto ab = createDhKeyAgreement(*a)->agree(IntBuffer<unsigned char>(b->getPublicKeyBytes()));
    const auto ba = createDhKeyAgreement(*b)->agree(IntBuffer<unsigned char>(a->getPublicKeyBytes()));
    // Two failed agreements would both be empty and compare equal, so this check has to come
    // before the comparison.
    ASSERT_FALSE(ab.empty());
    EXPECT_EQ(agreedHex(ab), agreedHex(ba));
    // Passing the peer as a key object must lead to the same secret as passing its public bytes.
    EXPECT_EQ(agreedHex(createDhKeyAgreement(*a)->agreeWithKey(b.get())), agreedHex(ab));
    EXPECT_LE(ab.size(), static_cast<std::size_t>(a->getKeySize()));
  }
}

TEST(DhKeys, BadPeersGiveEmptySecrets) {
  auto a = createDhKey(dhGroup2048_256());
  // The same agreement object is used for all the bad peers, so a failed call must not throw or
  // make the later ones throw.
  auto agreement = createDhKeyAgreement(*a);
  EXPECT_TRUE(agreement->agree(IntBuffer<unsigned char>()).empty());
  // The string is read as hex, so this is the single byte 01, a public value of 1. Any power of 1
  // is 1, so such a peer would fix the secret whatever the private key is.
  EXPECT_TRUE(agreement->agree(IntBuffer<unsigned char>(std::string("01"))).empty());
  EXPECT_TRUE(agreement->agreeWithKey(nullptr).empty());
  auto ec = createEcKey(p256());
  // An EC key is a valid key object but of the wrong kind for DH, and is answered with an empty
  // result as well.
  EXPECT_TRUE(agreement->agreeWithKey(ec.get()).empty());
}

TEST(Ecdh, SecretIsTheSharedX) {
  auto a = createEcKey(p256());
  auto b = createEcKey(p256());
  auto agreement = createEcdhKeyAgreement(*a);
  const auto secret = agreement->agree(IntBuffer<unsigned char>(b->getPublicKeyBytes()));
  ASSERT_EQ(secret.size(), 32u);
  const auto point = agreement->computeSharedPointOctets(b->getPublicKeyBytes());
  // An uncompressed P-256 point is 65 octets: the marker 04, then x and y of 32 bytes each. The
  // secret must equal octets 1 to 32, which is x alone.
  ASSERT_EQ(point.size(), 65u);
  EXPECT_EQ(point[0], 0x04);
  EXPECT_EQ(agreedHex(secret), agreedHex(IntBuffer<unsigned char>(point.data() + 1, 32)));
  EXPECT_EQ(agreedHex(createEcdhKeyAgreement(*b)->agree(IntBuffer<unsigned char>(a->getPublicKeyBytes()))), agreedHex(secret));
  EXPECT_EQ(agreedHex(agreement->agreeWithKey(b.get())), agreedHex(secret));
}

TEST(Ecdh, BadPeersGiveEmptyResults) {
  auto a = createEcKey(p256());
  auto agreement = createEcdhKeyAgreement(*a);
  std::vector<uint8_t> offCurve = createEcKey(p256())->getPublicKeyBytes();
  // Changes the lowest bit of y. For a given x only y and p - y lie on the curve, so the altered
  // point is, but for a negligible chance, off it, while its length and its 04 marker stay valid.
  offCurve.back() ^= 1;
  const struct {
    const char* name;
    std::vector<uint8_t> peer;
  } rows[] = {{"empty", {}}, {"off_curve", offCurve}, {"short", {0x04, 0x01, 0x02}}};
  // Both the x-only secret and the full point must refuse the peer, so neither route skips the
  // check.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(agreement->agree(IntBuffer<unsigned char>(row.peer)).empty());
    EXPECT_TRUE(agreement->computeSharedPointOctets(row.peer).empty());
  }
  EXPECT_TRUE(agreement->agreeWithKey(nullptr).empty());
  // A public key has no scalar to multiply with.
  auto other = createEcKey(p256());
  auto publicOnly = createEcPublicKey(p256(), a->getPublicPoint());
  // The peer here is a good one, so the empty result can only come from the missing private scalar
  // on our own side.
  EXPECT_TRUE(createEcdhKeyAgreement(*publicOnly)->computeSharedPointOctets(other->getPublicKeyBytes()).empty());
}

// The peer's key is made from its point and the group alone: our private scalar is not in it.
TEST(Ecdh, PeerKeyHoldsNoPrivatePart) {
  auto own = createEcKey(p256());
  const std::vector<uint8_t> point = createEcKey(p256())->getPublicKeyBytes();
  // own supplies the group only; the public point is taken from the given octets.
  EvpPkeyPtr peer = createEcPeerKey(*own, point.data(), point.size());
  ASSERT_TRUE(peer);
  BIGNUM* scalar = nullptr;
  // A return of 0 means the key has no such parameter. scalar then stays null, and BN_clear_free
  // accepts null.
  EXPECT_EQ(EVP_PKEY_get_bn_param(peer.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar), 0);
  BN_clear_free(scalar);
  // Borrowed from peer, which keeps ownership, so it must not be freed here.
  const EC_KEY* peerEc = EVP_PKEY_get0_EC_KEY(peer.get());
  ASSERT_NE(peerEc, nullptr);
  EXPECT_EQ(EC_KEY_get0_private_key(peerEc), nullptr);
  // 0 says that the keys are of the same type but differ; a type mismatch would give a negative
  // value. The next check shows that they still share the group.
  EXPECT_EQ(EVP_PKEY_eq(peer.get(), own->getEvpPkey()), 0);
  EXPECT_EQ(EVP_PKEY_parameters_eq(peer.get(), own->getEvpPkey()), 1);
}

// NIST CAVS ECC CDH primitive test vectors (SP 800-56A, KAS_ECC_CDH_PrimitiveTest), P-256, COUNT = 0.
TEST(Ecdh, NistCdhVector) {
  // d is our private scalar, qCavs the peer's public point and qIut the public point that belongs
  // to d. Points are written as 04, x and y.
  const IntBuffer<unsigned char> d(std::string("7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534"));
  const std::string qCavs = "04700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287"
                            "db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac";
  const std::string qIut = "04ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230"
                           "28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141";
  // Only d is passed in, so the public key compared below has to be computed from it.
  auto own = createEcPrivateKey(p256(), d);
  ASSERT_FALSE(own->isNull());
  EXPECT_EQ(scframework::core::toLower(scframework::core::bytesToHex(own->getPublicKeyBytes())), qIut);
  auto agreement = createEcdhKeyAgreement(*own);
  const auto z = agreement->agree(IntBuffer<unsigned char>(qCavs));
  // The result is the x coordinate of d times the peer's point: 32 bytes, or 64 hex digits.
  EXPECT_EQ(scframework::core::toLower(agreedHex(z)), "46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b");
}

}  // namespace
