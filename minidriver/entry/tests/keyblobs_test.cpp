// The Windows key blobs against OpenSSL's own writers of the same formats, and the DigestInfo table
// against the published prefixes and OpenSSL's DER.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "minidriver/entry/keyblobs.h"
#include "minidriver/entry/tests/opensslkeys.h"
#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "tests/host/hostpadding.h"

namespace kelvane::minidriver {
namespace {

using Bytes = std::vector<BYTE>;
using scframework::crypto::ECKey;
using scframework::crypto::RSAKey;

using testing::bioBytes;
using testing::bnParam;
using testing::eccPrivateBlob;
using testing::Pkey;
using testing::spkiOf;

Pkey generate(const char* algorithm, const char* curve) { return testing::generateKey(algorithm, curve); }
// The tests share one RSA key and don't free the pointer. The sizes they expect, such as 256
// modulus bytes, hold for a 2048-bit key.
EVP_PKEY* rsaKey() { return testing::sharedRsaKey(); }

// d mod lcm(p - 1, q - 1).
Bytes privateExponentModLambda(EVP_PKEY* key) {
  // The pointers must start out null: EVP_PKEY_get_bn_param then allocates the numbers, and this
  // function has to free them.
  BIGNUM *d = nullptr, *p = nullptr, *q = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1, &p);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2, &q);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* g = BN_new();
  BIGNUM* lambda = BN_new();
  // p and q are changed in place to p - 1 and q - 1. They are private copies, so the key itself is
  // unaffected.
  BN_sub_word(p, 1);
  BN_sub_word(q, 1);
  // The least common multiple comes from the product divided by the gcd. With p - 1 = 4 and q - 1
  // = 6 that would be 24 / 2 = 12.
  BN_gcd(g, p, q, ctx);
  BN_mul(lambda, p, q, ctx);
  BN_div(lambda, nullptr, lambda, g, ctx);
  BN_nnmod(d, d, lambda, ctx);
  // BN_num_bytes gives the shortest length without leading zeros, so equal exponents give equal
  // byte strings.
  Bytes out(static_cast<std::size_t>(BN_num_bytes(d)));
  BN_bn2bin(d, out.data());
  for (BIGNUM* bn : {d, p, q, g, lambda}) BN_clear_free(bn);
  BN_CTX_free(ctx);
  return out;
}

// Gives upper-case digits, which is why the expected strings in these tests are upper case: they
// are compared as text.
std::string hex(const Bytes& bytes) { return scframework::core::bytesToHex(bytes); }

TEST(RsaPublicKeyBlob, MatchesOpenSslsWriterForKeySpecOne) {
  DWORD modulusLength = 0;
  const Bytes blob =
      makeRsaPublicKeyBlob(AT_KEYEXCHANGE, scframework::crypto::createRsaPublicKeyFromSpki(spkiOf(rsaKey())),
                           &modulusLength);
  // 8 bytes of BLOBHEADER, 12 of RSAPUBKEY and a 256-byte modulus make 276.
  ASSERT_EQ(blob.size(), 276u);
  EXPECT_EQ(modulusLength, 256u);
  // Numbers are little-endian: type 06, version 02, two reserved bytes, algorithm 0x0000A400 (RSA
  // key exchange), the letters "RSA1", bit length 0x00000800 = 2048 and public exponent 0x00010001
  // = 65537.
  EXPECT_EQ(hex(Bytes(blob.begin(), blob.begin() + 20)), "0602000000A40000525341310008000001000100");
  EXPECT_EQ(blob, bioBytes(&i2b_PublicKey_bio, rsaKey()));
  // The modulus least significant byte first.
  const Bytes n = bnParam(rsaKey(), OSSL_PKEY_PARAM_RSA_N);
  // Reading 256 bytes backwards from the end of the blob turns the little-endian modulus into the
  // big-endian form that bnParam returns.
  EXPECT_EQ(Bytes(blob.rbegin(), blob.rbegin() + 256), n);

  const Bytes signature = makeRsaPublicKeyBlob(AT_SIGNATURE, scframework::crypto::createRsaPublicKeyFromSpki(spkiOf(rsaKey())));
  // The key spec shows in the algorithm field at bytes 4 to 7, here 0x00002400 for RSA signature.
  EXPECT_EQ(hex(Bytes(signature.begin() + 4, signature.begin() + 8)), "00240000");
  EXPECT_TRUE(makeRsaPublicKeyBlob(AT_KEYEXCHANGE, nullptr).empty());
}

TEST(RsaPrivateKeyBlob, ImportsOpenSslsBlobToTheSameKey) {
  const Bytes blob = bioBytes(&i2b_PrivateKey_bio, rsaKey());
  // After the 20 header bytes come the modulus (256), five half-length values (5 * 128) and the
  // private exponent (256). That is nine units of 2048 / 16 = 128 bytes, 1172 bytes in total.
  ASSERT_EQ(blob.size(), 20u + 9 * 2048 / 16);
  const auto key = rsaPrivateKeyFromBlob(blob);
  ASSERT_NE(key, nullptr);
  // The private exponent is left out of this list because two valid values of it can differ as
  // numbers. It is compared below after reduction.
  for (const char* name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                           OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bnParam(key->getEvpPkey(), name), bnParam(rsaKey(), name));
  }
  // The crypto layer derives d modulo (p-1)(q-1), OpenSSL modulo lcm(p-1, q-1): the same exponent.
  EXPECT_EQ(privateExponentModLambda(key->getEvpPkey()), privateExponentModLambda(rsaKey()));
}

TEST(RsaPrivateKeyBlob, LengthsFromTheHeaderMustFitTheBlob) {
  Bytes blob = bioBytes(&i2b_PrivateKey_bio, rsaKey());
  // The coefficient is the last part read: one byte short of it, nothing is read.
  EXPECT_EQ(rsaPrivateKeyFromBlob(std::span<const BYTE>(blob.data(), 20 + 7 * 128 - 1)), nullptr);
  // 20 + 7 * 128 = 916 bytes cover the modulus (two units) and the five half-length values. The
  // private exponent behind them may be missing, so the import works without it.
  EXPECT_NE(rsaPrivateKeyFromBlob(std::span<const BYTE>(blob.data(), 20 + 7 * 128)), nullptr);
  // One byte less than the fixed headers, so the bit length must not be relied on yet.
  EXPECT_EQ(rsaPrivateKeyFromBlob(std::span<const BYTE>(blob.data(), 19)), nullptr);
  Bytes bigger = blob;
  // The bit length sits at offset 12, little-endian, as 00 08 00 00. Changing byte 13 to 0x10
  // makes it 0x1000, which calls for 20 + 7 * 256 = 1812 bytes where the blob has 1172.
  bigger[13] = 0x10;  // bitlen 4096 in a blob of a 2048-bit key
  EXPECT_EQ(rsaPrivateKeyFromBlob(bigger), nullptr);
  Bytes zero = blob;
  // A bit length of zero would need no bytes behind the header, so a pure length check would let
  // it pass. It has to be refused by itself.
  zero[12] = zero[13] = 0;
  EXPECT_EQ(rsaPrivateKeyFromBlob(zero), nullptr);
  Bytes damaged = blob;
  damaged[20 + 256 + 5] ^= 0x01;  // prime1 no longer a factor: no key
  EXPECT_EQ(rsaPrivateKeyFromBlob(damaged), nullptr);
}

// An EC key of OpenSSL as the crypto layer's public key.
std::unique_ptr<ECKey> ecPublicKeyOf(EVP_PKEY* key) { return scframework::crypto::createEcPublicKeyFromSpki(spkiOf(key)); }

TEST(EccPublicKeyBlob, CoordinatesArePaddedToTheCurve) {
  // A P-256 key whose X starts with a zero byte.
  Pkey key;
  // About one key in 256 has such an X, so 20000 tries practically cannot miss. bnParam without a
  // width drops leading zeros, and a result under 32 bytes reveals the key.
  for (int i = 0; i < 20000; ++i) {
    key = generate("EC", "prime256v1");
    if (bnParam(key.get(), OSSL_PKEY_PARAM_EC_PUB_X).size() < 32) break;
  }
  // With a width given, bnParam pads on the left, which is the form the blob has to contain.
  const Bytes x = bnParam(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32);
  ASSERT_EQ(x[0], 0x00);
  DWORD cbKey = 0;
  const Bytes blob = makeEccPublicKeyBlob(AT_ECDSA_P256, ecPublicKeyOf(key.get()), &cbKey);
  // 8 header bytes and two coordinates of 32 bytes. Had the zero byte of X been dropped, the blob
  // would be shorter and Y would start one byte early.
  ASSERT_EQ(blob.size(), 72u);
  EXPECT_EQ(cbKey, 32u);
  // The letters "ECS1" followed by the coordinate length 0x20 = 32, little-endian.
  EXPECT_EQ(hex(Bytes(blob.begin(), blob.begin() + 8)), "4543533120000000");
  EXPECT_EQ(Bytes(blob.begin() + 8, blob.begin() + 40), x);
  EXPECT_EQ(Bytes(blob.begin() + 40, blob.end()), bnParam(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32));
}

TEST(EccPublicKeyBlob, MagicsAndSizesByKeySpec) {
  Pkey p521 = generate("EC", "secp521r1");
  DWORD cbKey = 0;
  const Bytes dsa = makeEccPublicKeyBlob(AT_ECDSA_P521, ecPublicKeyOf(p521.get()), &cbKey);
  // 521 bits need 66 bytes, since 65 bytes hold just 520. The blob is therefore 8 + 2 * 66 = 140
  // bytes.
  ASSERT_EQ(dsa.size(), 140u);
  EXPECT_EQ(cbKey, 66u);
  EXPECT_EQ(hex(Bytes(dsa.begin(), dsa.begin() + 8)), "4543533542000000");
  // The same key under a key agreement spec: the magic changes from "ECS5" to "ECK5", so it
  // follows the key spec and not the key.
  const Bytes dh = makeEccPublicKeyBlob(AT_ECDHE_P521, ecPublicKeyOf(p521.get()));
  EXPECT_EQ(hex(Bytes(dh.begin(), dh.begin() + 4)), "45434B35");
  Pkey p384 = generate("EC", "secp384r1");
  EXPECT_EQ(makeEccPublicKeyBlob(AT_ECDHE_P384, ecPublicKeyOf(p384.get())).size(), 104u);
  // No blob form for the RSA key types, nor for a point wider than the key type's curve.
  EXPECT_TRUE(makeEccPublicKeyBlob(AT_KEYEXCHANGE, ecPublicKeyOf(p384.get())).empty());
  EXPECT_TRUE(makeEccPublicKeyBlob(AT_ECDSA_P256, ecPublicKeyOf(p521.get())).empty());
}

TEST(EccPrivateKeyBlob, CurveFollowsTheMagicAndTheKeyFollowsD) {
  Pkey p384 = generate("EC", "secp384r1");
  // The private blob is an 8-byte header followed by X, Y and d, here 48 bytes apiece.
  Bytes blob = eccPrivateBlob(p384.get(), BCRYPT_ECDH_PRIVATE_P384_MAGIC, 48);
  const auto key = ecPrivateKeyFromBlob(blob);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->getCurveName(), "secp384r1");
  const Bytes expected = spkiOf(p384.get());
  // The SubjectPublicKeyInfo holds both the curve and the public point, so equality shows that the
  // right point was computed from d.
  EXPECT_EQ(key->getSubjectPublicKeyInfo().toVector(), expected);
  // X and Y are not read.
  blob[8] ^= 0xFF;
  // Offset 8 is the first byte of X and 8 + 48 + 3 the fourth byte of Y. The point no longer
  // matches d, yet the import must give the same key.
  blob[8 + 48 + 3] ^= 0xFF;
  const auto same = ecPrivateKeyFromBlob(blob);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->getSubjectPublicKeyInfo().toVector(), expected);

  Pkey p256 = generate("EC", "prime256v1");
  Pkey p521 = generate("EC", "secp521r1");
  // Signature and key agreement magics of one curve must lead to the same key. P-521 adds the size
  // that is not a whole number of bytes.
  for (const auto& [magic, key2, size] : {std::tuple{BCRYPT_ECDSA_PRIVATE_P256_MAGIC, p256.get(), 32u},
                                          std::tuple{BCRYPT_ECDH_PRIVATE_P256_MAGIC, p256.get(), 32u},
                                          std::tuple{BCRYPT_ECDSA_PRIVATE_P521_MAGIC, p521.get(), 66u}}) {
    const auto imported = ecPrivateKeyFromBlob(eccPrivateBlob(key2, magic, size));
    ASSERT_NE(imported, nullptr);
    EXPECT_EQ(imported->getSubjectPublicKeyInfo().toVector(), spkiOf(key2));
  }
}

TEST(EccPrivateKeyBlob, RefusesWhatTheHeaderCannotBack) {
  Pkey p256 = generate("EC", "prime256v1");
  const Bytes good = eccPrivateBlob(p256.get(), BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32);
  // The header of a public blob is refused although a full private layout follows it.
  EXPECT_EQ(ecPrivateKeyFromBlob(eccPrivateBlob(p256.get(), BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32)), nullptr);
  EXPECT_EQ(ecPrivateKeyFromBlob(std::span<const BYTE>(good.data(), good.size() - 1)), nullptr);
  // Seven bytes cannot hold the magic and the length field, which take eight.
  EXPECT_EQ(ecPrivateKeyFromBlob(std::span<const BYTE>(good.data(), 7)), nullptr);
  // A cbKey that is not the magic's curve: 66 for "ECS2", even with bytes enough behind it.
  Bytes wide = eccPrivateBlob(p256.get(), BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 66);
  EXPECT_EQ(ecPrivateKeyFromBlob(wide), nullptr);
  Bytes zeroD = good;
  // d starts at 8 + 2 * 32 = 72. Zero lies just below the valid range of 1 to n - 1, and the order
  // n used further down lies just above it.
  std::fill(zeroD.begin() + 8 + 64, zeroD.end(), 0);
  EXPECT_EQ(ecPrivateKeyFromBlob(zeroD), nullptr);
  Bytes orderD = good;  // d = n of P-256
  const Bytes order = scframework::core::hexToBytes("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  std::copy(order.begin(), order.end(), orderD.begin() + 8 + 64);
  EXPECT_EQ(ecPrivateKeyFromBlob(orderD), nullptr);
}

// RFC 8017 section 9.2, note 1: the DER prefixes of the DigestInfo values.
struct PublishedPrefix {
  int hashId;
  const char* prefix;
};
// The last byte of a prefix is the digest length. For SHA-256 that is 0x20 = 32, and the outer
// length 0x31 = 49 counts the 17 prefix bytes after it plus those 32 digest bytes.
const PublishedPrefix kRfc8017Prefixes[] = {
    {scframework::crypto::HASH_MD5, "3020300C06082A864886F70D020505000410"},
    {scframework::crypto::HASH_SHA1, "3021300906052B0E03021A05000414"},
    {scframework::crypto::HASH_SHA224, "302D300D06096086480165030402040500041C"},
    {scframework::crypto::HASH_SHA256, "3031300D060960864801650304020105000420"},
    {scframework::crypto::HASH_SHA384, "3041300D060960864801650304020205000430"},
    {scframework::crypto::HASH_SHA512, "3051300D060960864801650304020305000440"},
};

// The lengths the import reads within: OpenSSL's own private blob of the size, the magic's layout.
TEST(PrivateKeyBlobLength, FromTheKeySizeOrTheMagic) {
  EXPECT_EQ(rsaPrivateKeyBlobLength(2048), bioBytes(&i2b_PrivateKey_bio, rsaKey()).size());
  EXPECT_EQ(rsaPrivateKeyBlobLength(0), 0u);
  const Pkey p384 = generate("EC", "secp384r1");
  EXPECT_EQ(eccPrivateKeyBlobLength(BCRYPT_ECDH_PRIVATE_P384_MAGIC),
            eccPrivateBlob(p384.get(), BCRYPT_ECDH_PRIVATE_P384_MAGIC, 48).size());
  // A private blob is 8 + 3 * 32 = 104 bytes for P-256 and 8 + 3 * 66 = 206 for P-521. A public or
  // RSA magic gives 0, which tells the caller that no length is known.
  const struct {
    DWORD magic;
    std::size_t length;
  } rows[] = {
      {BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 104}, {BCRYPT_ECDH_PRIVATE_P256_MAGIC, 104},
      {BCRYPT_ECDSA_PRIVATE_P521_MAGIC, 206}, {BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 0},
      {RSA2_MAGIC, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.magic);
    EXPECT_EQ(eccPrivateKeyBlobLength(row.magic), row.length);
  }
  EXPECT_EQ(eccKeyLengthOfKeySpec(AT_ECDHE_P521), 66u);
  EXPECT_EQ(eccKeyLengthOfKeySpec(AT_SIGNATURE), 0u);
}

TEST(DigestInfoPrefix, EqualsThePublishedPrefixes) {
  for (const PublishedPrefix& row : kRfc8017Prefixes) {
    SCOPED_TRACE(row.hashId);
    const std::span<const BYTE> prefix = digestInfoPrefix(row.hashId);
    EXPECT_EQ(hex(Bytes(prefix.begin(), prefix.end())), row.prefix);
  }
  const std::span<const BYTE> ripemd = digestInfoPrefix(scframework::crypto::HASH_RIPEMD160);
  // RIPEMD-160 has no row in the table above, so its prefix is written out here. It ends in 0x14
  // for a 20-byte digest.
  EXPECT_EQ(hex(Bytes(ripemd.begin(), ripemd.end())), "3021300906052B2403020105000414");
  // An id without an entry, negative ones included, gives an empty span and must not index outside
  // the table.
  EXPECT_TRUE(digestInfoPrefix(12).empty());
  EXPECT_TRUE(digestInfoPrefix(-1).empty());
}

TEST(DigestInfoPrefix, EveryEntryIsOpenSslsDerHeader) {
  const std::pair<int, int> kNids[] = {
      {scframework::crypto::HASH_SHA1, NID_sha1},         {scframework::crypto::HASH_SHA224, NID_sha224},
      {scframework::crypto::HASH_SHA256, NID_sha256},     {scframework::crypto::HASH_SHA384, NID_sha384},
      {scframework::crypto::HASH_SHA512, NID_sha512},     {scframework::crypto::HASH_SHA3_224, NID_sha3_224},
      {scframework::crypto::HASH_SHA3_256, NID_sha3_256}, {scframework::crypto::HASH_SHA3_384, NID_sha3_384},
      {scframework::crypto::HASH_SHA3_512, NID_sha3_512}, {scframework::crypto::HASH_MD5, NID_md5},
      {scframework::crypto::HASH_MD4, NID_md4},           {scframework::crypto::HASH_RIPEMD160, NID_ripemd160},
  };
  for (const auto& [hashId, nid] : kNids) {
    SCOPED_TRACE(OBJ_nid2sn(nid));
    const std::size_t digestLength = static_cast<std::size_t>(EVP_MD_get_size(EVP_get_digestbynid(nid)));
    // The digest value doesn't matter because just the bytes before it are compared, so zeros of
    // the right length will do.
    const Bytes der = kelvane::testing::opensslDigestInfo(nid, Bytes(digestLength, 0));
    const std::span<const BYTE> prefix = digestInfoPrefix(hashId);
    // This has to stop the test on a mismatch: std::equal below reads prefix.size() bytes from der
    // without checking where der ends.
    ASSERT_EQ(prefix.size() + digestLength, der.size());
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), der.begin()));
  }
}

}  // namespace
}  // namespace kelvane::minidriver
