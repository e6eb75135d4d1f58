/*
 * Checks the standardized PACE domain parameters number by number against OpenSSL, which serves as
 * the independent source. The curve and group tests look up an id, cast the returned pointer to
 * the expected kind and compare its values once fromBn has turned OpenSSL's numbers into
 * BigInteger. Ids 0 to 2 must give DH groups and 8 to 18 elliptic curves, so in those two tests a
 * wrong kind stops the run before any value is read. The remaining tests cover ids without
 * parameters, the independence of one result from the next, and the conversion of octets to
 * integers.
 */
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/params.h>

#include <memory>
#include <string>
#include <vector>

#include "scframework/pace/pacedomainparameters.h"

namespace {

using scframework::core::IntBuffer;
using scframework::crypto::BigInteger;
using scframework::crypto::DHParameter;
using scframework::crypto::ECParameter;
using scframework::pace::createStandardDomainParameter;
using scframework::pace::octetsToBigInteger;

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Goes through the big-endian magnitude, the form BN_bn2bin writes. BN_num_bytes gives the minimal
// length, so there are no leading zero octets, and the value 0 yields an empty vector.
BigInteger fromBn(const BIGNUM* bn) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bytes.data());
  return BigInteger(bytes.data(), bytes.size(), false);
}

// The standardized ids of BSI TR-03110 part 3 against OpenSSL's named curves.
const std::pair<int32_t, int> kCurves[] = {
    {8, NID_X9_62_prime192v1}, {9, NID_brainpoolP192r1},  {10, NID_secp224r1},        {11, NID_brainpoolP224r1},
    {12, NID_X9_62_prime256v1}, {13, NID_brainpoolP256r1}, {14, NID_brainpoolP320r1}, {15, NID_secp384r1},
    {16, NID_brainpoolP384r1}, {17, NID_brainpoolP512r1}, {18, NID_secp521r1}};

TEST(PaceDomainParameters, CurvesEqualOpenSsl) {
  for (const auto& [id, nid] : kCurves) {
    SCOPED_TRACE(id);
    const auto parameter = createStandardDomainParameter(id);
    // The cast pointer borrows from parameter, which must stay alive for as long as ec is used.
    const auto* ec = dynamic_cast<const ECParameter*>(parameter.get());
    ASSERT_NE(ec, nullptr);
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid), &EC_GROUP_free);
    ASSERT_TRUE(group);
    Bn p(BN_new(), BN_free), a(BN_new(), BN_free), b(BN_new(), BN_free), x(BN_new(), BN_free), y(BN_new(), BN_free);
    ASSERT_EQ(EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr), 1);
    ASSERT_EQ(EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), x.get(), y.get(),
                                              nullptr),
              1);
    EXPECT_TRUE(ec->getCurve().getPrime() == fromBn(p.get()));
    EXPECT_TRUE(ec->getCurve().getA() == fromBn(a.get()));
    EXPECT_TRUE(ec->getCurve().getB() == fromBn(b.get()));
    EXPECT_TRUE(ec->getGenerator().getX() == fromBn(x.get()));
    EXPECT_TRUE(ec->getGenerator().getY() == fromBn(y.get()));
    // The get0 calls return pointers that still belong to the group, so they are not wrapped in
    // Bn; freeing them here would free them twice.
    EXPECT_TRUE(ec->getOrder() == fromBn(EC_GROUP_get0_order(group.get())));
    EXPECT_TRUE(BigInteger(ec->getCofactor()) == fromBn(EC_GROUP_get0_cofactor(group.get())));
  }
}

// OpenSSL's "dh_1024_160", "dh_2048_224" and "dh_2048_256" are the groups of RFC 5114 2.1 to 2.3.
TEST(PaceDomainParameters, GroupsEqualOpenSsl) {
  const char* const names[] = {"dh_1024_160", "dh_2048_224", "dh_2048_256"};
  const int qBits[] = {160, 224, 256};
  // The id doubles as the index into names and qBits, so both arrays must stay in id order.
  for (int32_t id = 0; id < 3; ++id) {
    SCOPED_TRACE(names[id]);
    // DHX is the X9.42 key type, which carries the subgroup order q that is read back below.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DHX", nullptr),
                                                                    EVP_PKEY_CTX_free);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(EVP_PKEY_paramgen_init(ctx.get()), 1);
    // OpenSSL reads the array up to its end marker, so that entry must stay last. The length 0
    // makes it take the length of the name from its terminator.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(names[id]), 0),
        OSSL_PARAM_construct_end()};
    ASSERT_EQ(EVP_PKEY_CTX_set_params(ctx.get(), params), 1);
    EVP_PKEY* raw = nullptr;
    ASSERT_EQ(EVP_PKEY_paramgen(ctx.get(), &raw), 1);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    // These must start as null: EVP_PKEY_get_bn_param then allocates the number and the caller has
    // to free it. Each result gets its owner straight after the call, because a later failing
    // ASSERT returns from the test at once.
    BIGNUM *p = nullptr, *g = nullptr, *q = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_FFC_P, &p), 1);
    Bn pOwner(p, BN_free);
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_FFC_G, &g), 1);
    Bn gOwner(g, BN_free);
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_FFC_Q, &q), 1);
    Bn qOwner(q, BN_free);

    const auto parameter = createStandardDomainParameter(id);
    const auto* dh = dynamic_cast<const DHParameter*>(parameter.get());
    ASSERT_NE(dh, nullptr);
    EXPECT_TRUE(dh->getP() == fromBn(p));
    EXPECT_TRUE(dh->getG() == fromBn(g));
    EXPECT_TRUE(dh->getQ() == fromBn(q));
    // Checks the size of q on its own, for example 224 bits for id 1, so that a mix-up of groups
    // is visible without comparing long numbers.
    EXPECT_EQ(dh->getQ().bitLength(), qBits[id]);
  }
}

TEST(PaceDomainParameters, OtherIdsGiveNothing) {
  // Covers the whole gap between the groups and the curves, the first id past the curves, a
  // negative id and a large one.
  for (int32_t id : {3, 4, 5, 6, 7, 19, -1, 1000}) EXPECT_EQ(createStandardDomainParameter(id), nullptr) << id;
}

// Overwrites a returned object and asks for the same id again. If the lookup handed out shared
// state, the second result would show the overwritten values.
TEST(PaceDomainParameters, ResultIsACopy) {
  auto first = createStandardDomainParameter(12);
  auto* ec = dynamic_cast<ECParameter*>(first.get());
  ASSERT_NE(ec, nullptr);
  // Taken by value before the overwrite, since the object it comes from is about to be replaced.
  const BigInteger order = ec->getOrder();
  *ec = ECParameter();
  auto second = createStandardDomainParameter(12);
  EXPECT_TRUE(dynamic_cast<const ECParameter*>(second.get())->getOrder() == order);

  auto group = createStandardDomainParameter(2);
  auto* dh = dynamic_cast<DHParameter*>(group.get());
  ASSERT_NE(dh, nullptr);
  *dh = DHParameter();
  // The temporary result lives until the end of this full expression, so dereferencing the cast
  // pointer inside it is valid.
  EXPECT_TRUE(*dynamic_cast<const DHParameter*>(createStandardDomainParameter(2).get()) ==
              scframework::crypto::dhGroup2048_256());
}

TEST(PaceDomainParameters, OctetsToBigInteger) {
  // Octets are read as unsigned and most significant first: 00 00 01 00 is 256, FF is 255 and not
  // -1, and no octets at all give 0. The ten-octet value is 2^79 + 1, which is wider than 64 bits
  // and has its top bit set.
  EXPECT_TRUE(octetsToBigInteger(IntBuffer<unsigned char>(std::string("00000100"))) == BigInteger(256));
  EXPECT_TRUE(octetsToBigInteger(IntBuffer<unsigned char>(std::string("FF"))) == BigInteger(255));
  EXPECT_TRUE(octetsToBigInteger(IntBuffer<unsigned char>()) == BigInteger(0));
  EXPECT_TRUE(octetsToBigInteger(IntBuffer<unsigned char>(std::string("80000000000000000001"))) ==
              BigInteger("604462909807314587353089"));
}

}  // namespace
