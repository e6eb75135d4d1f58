// The key derivation functions against OpenSSL computing the same construction in the test, and
// against published HMAC vectors.
#include "minidriver/entry/keyderivation.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"

namespace kelvane::minidriver {
namespace {

using Bytes = std::vector<BYTE>;
using scframework::core::ProtectedBuffer;
namespace crypto = scframework::crypto;

Bytes hex(const char* text) { return scframework::core::hexToBytes(text); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Byte i is start + 7 * i modulo 256, so pattern(32, 0x40) begins 40 47 4E. Since 7 is odd, no
// value repeats within 256 bytes, and a swapped or shifted byte changes the result.
Bytes pattern(std::size_t length, BYTE start) {
  Bytes out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<BYTE>(start + 7 * i);
  return out;
}
// Joins the parts in the order given. The expected values build their messages with it, so the
// order of the arguments is the order under test.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// Copies the secret into a plain vector so that it can be compared with, and printed next to, the
// expected bytes.
Bytes bytesOf(const SecretBytes& buffer) { return Bytes(buffer.begin(), buffer.end()); }

Bytes opensslDigest(const char* name, const Bytes& data) {
  const EVP_MD* md = EVP_get_digestbyname(name);
  Bytes out(EVP_MD_get_size(md));
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
  return out;
}

Bytes opensslHmac(const char* digest, const Bytes& key, const Bytes& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The OSSL_PARAM constructors take non-const pointers even for input, hence the casts. Length 0
  // makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, data.data(), data.size());
  // The buffer starts at the largest digest size and is cut to the length that EVP_MAC_final
  // reports.
  Bytes out(EVP_MAX_MD_SIZE);
  std::size_t length = 0;
  EVP_MAC_final(ctx, out.data(), &length, out.size());
  out.resize(length);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

// OpenSSL's KDF of that name with a digest, a secret and one more octet-string parameter.
Bytes opensslKdf(const char* kdfName, const char* digest, const char* secretParam, const Bytes& secret,
                 const char* infoParam, const Bytes& info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, kdfName, nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(secretParam, const_cast<BYTE*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(infoParam, const_cast<BYTE*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(length);
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  // A failed derivation gives an empty result, which cannot equal the non-empty outputs expected
  // here. The test then fails instead of comparing unset bytes.
  return ok == 1 ? out : Bytes{};
}

Bytes sskdf(const char* digest, const Bytes& z, const Bytes& otherInfo, std::size_t length) {
  return opensslKdf("SSKDF", digest, OSSL_KDF_PARAM_KEY, z, OSSL_KDF_PARAM_INFO, otherInfo, length);
}

// The TLS1-PRF has no separate label parameter, so label and seed arrive joined. The length is
// fixed at 48, the size deriveKey gives for this variant.
Bytes tls1Prf(const Bytes& z, const Bytes& labelAndSeed) {
  return opensslKdf("TLS1-PRF", "MD5-SHA1", OSSL_KDF_PARAM_SECRET, z, OSSL_KDF_PARAM_SEED, labelAndSeed, 48);
}

struct HashRow {
  const char* name;
  int variant;
  const char* digest;  // OpenSSL name
  Bytes prepend;
  Bytes append;
};

// "HASH": H(prepend || Z || append), computed by OpenSSL over the concatenation.
TEST(DeriveKeyHash, DigestOfPrependSecretAppend) {
  const Bytes z = pattern(32, 0x40);
  // The rows cover both parts, neither part and one part alone, so a swapped or forgotten prepend
  // or append shows up in at least one digest.
  const HashRow rows[] = {
      {"SHA-256 with 01 02 and 03", kKdfHashSha256, "SHA256", {0x01, 0x02}, {0x03}},
      {"SHA-256 bare", kKdfHashSha256, "SHA256", {}, {}},
      {"MD5 append only", kKdfHashMd5, "MD5", {}, {0xAA, 0xBB}},
      {"SHA-1 prepend only", kKdfHashSha1, "SHA1", {0x10}, {}},
      {"SHA-384", kKdfHashSha384, "SHA384", {0x01}, {0x02}},
      {"SHA-512", kKdfHashSha512, "SHA512", {0x01}, {0x02}},
  };
  for (const HashRow& row : rows) {
    SCOPED_TRACE(row.name);
    KdfParameters parameters;
    parameters.prepend = row.prepend;
    parameters.append = row.append;
    SecretBytes out;
    ASSERT_TRUE(deriveKey(row.variant, parameters, ProtectedBuffer(z), false, out));
    EXPECT_EQ(bytesOf(out), opensslDigest(row.digest, concat({row.prepend, z, row.append})));
    SecretBytes size;
    // The same request in size-only mode must announce the length the real derivation gives. Just
    // the sizes are compared, not the contents.
    ASSERT_TRUE(deriveKey(row.variant, parameters, ProtectedBuffer(z), true, size));
    EXPECT_EQ(size.size(), out.size());
  }
}

// HMAC vectors of RFC 2202 (MD5, SHA-1: test case 2) and RFC 4231 (SHA-2: test case 2), key "Jefe"
// over "what do ya want for nothing?"; the message is Z with nothing around it.
TEST(DeriveKeyHmac, PublishedVectorsWithTheHmacKey) {
  const struct {
    int variant;
    const char* mac;
  } rows[] = {
      {kKdfHmacMd5, "750c783e6ab0b503eaa86e310a5db738"},
      {kKdfHmacSha1, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {kKdfHmacSha256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {kKdfHmacSha384,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {kKdfHmacSha512,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.variant);
    KdfParameters parameters;
    // Setting hmacKey makes this value the HMAC key and leaves Z as the message. Without it Z
    // takes both roles, as the next test shows.
    parameters.hmacKey = SecretBytes(text("Jefe"));
    SecretBytes out;
    ASSERT_TRUE(deriveKey(row.variant, parameters, ProtectedBuffer(text("what do ya want for nothing?")), false, out));
    EXPECT_EQ(bytesOf(out), hex(row.mac));
  }
}

TEST(DeriveKeyHmac, WithoutAKeyZIsTheKey) {
  const Bytes z = pattern(48, 0x11);
  KdfParameters parameters;
  parameters.prepend = {0x01, 0x02};
  parameters.append = {0x03};
  SecretBytes out;
  ASSERT_TRUE(deriveKey(kKdfHmacSha256, parameters, ProtectedBuffer(z), false, out));
  // Z is used twice: as the HMAC key and again in the message between prepend and append.
  EXPECT_EQ(bytesOf(out), opensslHmac("SHA256", z, concat({parameters.prepend, z, parameters.append})));
  SecretBytes size;
  ASSERT_TRUE(deriveKey(kKdfHmacSha384, parameters, ProtectedBuffer(z), true, size));
  // Size-only mode reports the 48 bytes of a SHA-384 value.
  EXPECT_EQ(size.size(), 48u);
}

// NIST SP 800-56A concatenation KDF (OpenSSL's "SSKDF" with a digest): SHA-256(00 00 00 01 || Z ||
// OtherInfo) for one block; longer requests run the counter on.
TEST(DeriveKeySp80056aConcat, AgainstOpenSslSskdf) {
  const Bytes z = pattern(32, 0x21);
  const Bytes otherInfo = concat({hex("0102"), text("PartyU"), text("PartyV")});
  const struct {
    const char* name;
    int variant;
    const char* digest;
    // Length put into the parameters; 0 stands for no particular length.
    std::size_t asked;
    // Length expected back: one whole digest when less than that is asked, otherwise exactly what
    // was asked. With SHA-256, 16 gives 32 bytes, while 40 gives 40: one block of 32 and the first
    // 8 bytes of the second.
    std::size_t given;
  } rows[] = {
      {"SHA-256 one block", kKdfConcatSha256, "SHA256", 0, 32},
      {"SHA-256, a shorter request still one block", kKdfConcatSha256, "SHA256", 16, 32},
      {"SHA-256 exactly one block", kKdfConcatSha256, "SHA256", 32, 32},
      {"SHA-256 over two blocks", kKdfConcatSha256, "SHA256", 40, 40},
      {"SHA-256 three blocks", kKdfConcatSha256, "SHA256", 96, 96},
      {"SHA-1 one block", kKdfConcatSha1, "SHA1", 0, 20},
      {"MD5 two blocks", kKdfConcatMd5, "MD5", 32, 32},
      {"SHA-384", kKdfConcatSha384, "SHA384", 0, 48},
      {"SHA-512 over two blocks", kKdfConcatSha512, "SHA512", 100, 100},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KdfParameters parameters;
    parameters.otherInfo = otherInfo;
    parameters.length = row.asked;
    SecretBytes out;
    ASSERT_TRUE(deriveKey(row.variant, parameters, ProtectedBuffer(z), false, out));
    EXPECT_EQ(out.size(), row.given);
    // The reference is asked for the length given, not the length asked, because deriveKey does
    // not cut its output below one digest.
    EXPECT_EQ(bytesOf(out), sskdf(row.digest, z, otherInfo, row.given));
  }
  SecretBytes one;
  ASSERT_TRUE(deriveKeySp80056aConcat(crypto::HASH_SHA256, otherInfo, ProtectedBuffer(z), 0, false, one));
  // One block is also checked with a plain digest, with the counter 1 written out as four
  // big-endian bytes. This fixes the order counter, Z, OtherInfo without relying on OpenSSL's KDF.
  EXPECT_EQ(bytesOf(one), opensslDigest("SHA256", concat({hex("00000001"), z, otherInfo})));
  // Size-only: the length, nothing derived.
  SecretBytes sized;
  ASSERT_TRUE(deriveKeySp80056aConcat(crypto::HASH_SHA256, otherInfo, ProtectedBuffer(z), 100, true, sized));
  // The buffer has exactly 100 bytes, not the 128 of four full SHA-256 blocks, and its zeros show
  // that no key material was put in it.
  EXPECT_EQ(bytesOf(sized), Bytes(100, 0));
}

// TLS 1.0 / 1.1 PRF of RFC 2246 / RFC 4346 against OpenSSL's "TLS1-PRF" with "MD5-SHA1", which
// takes label || seed as its seed.
TEST(DeriveKeyTlsPrf, AgainstOpenSslTls1Prf) {
  const Bytes label = text("master secret");
  const Bytes seed = pattern(64, 0x33);
  const struct {
    const char* name;
    std::size_t secretLength;
    // Version number as TLS writes it, 0x0301 for TLS 1.0 and 0x0302 for TLS 1.1. Zero, the value
    // of a request that names no version, is treated as TLS 1.0.
    DWORD protocol;
    // False for the versions on either side of the two supported ones: 0x0300 and 0x0303 must make
    // deriveKey fail and not fall back to the old function.
    bool ok;
  } rows[] = {
      {"protocol 0 is TLS 1.0", 32, 0, true},
      {"TLS 1.0", 32, 0x0301, true},
      {"TLS 1.1", 48, 0x0302, true},
      {"odd length shares the middle byte", 65, 0x0301, true},
      {"one byte", 1, 0x0301, true},
      {"TLS 1.2 is refused", 32, 0x0303, false},
      {"SSL 3 is refused", 32, 0x0300, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes z = pattern(row.secretLength, 0x55);
    KdfParameters parameters;
    parameters.label = label;
    parameters.seed = seed;
    parameters.protocol = row.protocol;
    SecretBytes out;
    ASSERT_EQ(deriveKey(kKdfTlsPrf, parameters, ProtectedBuffer(z), false, out), row.ok);
    // A refused row has no output to compare; the assertion above has already checked the refusal.
    if (!row.ok) continue;
    EXPECT_EQ(out.size(), 48u);
    EXPECT_EQ(bytesOf(out), tls1Prf(z, concat({label, seed})));
  }
}

// Rebuilds the PRF from its two halves. Each half is the secret length divided by two and rounded
// up, so 65 bytes give two halves of 33 that share byte 32. A split into 32 and 33 would change
// the MD5 part.
TEST(DeriveKeyTlsPrf, SixtyFiveBytesSplitAtByte32) {
  const Bytes z = pattern(65, 0x01);
  const Bytes data = concat({text("key expansion"), pattern(32, 0x90)});
  const SecretBytes s1(z.data(), 33);       // bytes 0..32
  const SecretBytes s2(z.data() + 32, 33);  // bytes 32..64
  SecretBytes md5Part;
  SecretBytes sha1Part;
  // The first half goes through HMAC-MD5 and the second through HMAC-SHA1; exchanging them would
  // change the result. To reach 48 bytes MD5 needs three blocks of 16, while SHA-1 makes three of
  // 20 and drops the last 12 bytes.
  ASSERT_TRUE(tlsPrfPHash(crypto::MAC_HMAC_MD5, s1, 48, data, md5Part));
  ASSERT_TRUE(tlsPrfPHash(crypto::MAC_HMAC_SHA1, s2, 48, data, sha1Part));
  Bytes expected(48);
  // Both streams have to be 48 bytes long for this byte-by-byte XOR, whatever the digest size
  // behind them.
  for (std::size_t i = 0; i < 48; ++i) expected[i] = md5Part[i] ^ sha1Part[i];

  KdfParameters parameters;
  parameters.label = text("key expansion");
  parameters.seed = pattern(32, 0x90);
  SecretBytes out;
  // Here deriveKey gets the whole secret with label and seed apart, and has to do the splitting
  // and joining itself.
  ASSERT_TRUE(deriveKey(kKdfTlsPrf, parameters, ProtectedBuffer(z), false, out));
  EXPECT_EQ(bytesOf(out), expected);
}

TEST(DeriveKey, UnknownVariantsFail) {
  // Besides -1 and 0, these are numbers next to or between the ones in use: 7 is just below 8, 10
  // lies between 9 and 11, 14 follows 13, 17 comes before 18 and 29 follows 28. The value -1 is
  // also what kdfVariantOf gives for KdfKind::None, so that result ends in a failure here.
  for (int variant : {-1, 0, 7, 10, 14, 17, 29, 100}) {
    SCOPED_TRACE(variant);
    SecretBytes out;
    EXPECT_FALSE(deriveKey(variant, KdfParameters{}, ProtectedBuffer(pattern(32, 1)), false, out));
  }
}

// The variant table of the KDF name and KDF_HASH_ALGORITHM.
TEST(KdfVariantOf, ByNameHashAndSecretLength) {
  const struct {
    KdfKind kind;
    // Hash name as the caller passes it, or null for none. Matching is case-sensitive: u"sha256"
    // gives 9, the SHA-1 variant, just as a null name does. Unknown names fall back to SHA-1 in
    // the same way, for instance u"SHA3" to 19 and u"other" to 25.
    const char16_t* hash;
    // This matters to the concatenation KDF when no hash is named: 32 bytes choose SHA-256 (26),
    // 48 SHA-384 (27) and 66 SHA-512 (28), and a 20-byte secret also gets 26. A named hash
    // overrides it, so u"MD5" with 48 bytes gives 24.
    std::size_t secretLength;
    // The TLS PRF stays at 23 even when a hash is named, because its MD5 and SHA-1 pair is fixed.
    int variant;
  } rows[] = {
      {KdfKind::Hash, nullptr, 32, 9},           {KdfKind::Hash, u"MD5", 32, 8},
      {KdfKind::Hash, u"SHA1", 32, 9},           {KdfKind::Hash, u"SHA256", 32, 11},
      {KdfKind::Hash, u"SHA384", 32, 12},        {KdfKind::Hash, u"SHA512", 32, 13},
      {KdfKind::Hash, u"sha256", 32, 9},         {KdfKind::Hmac, nullptr, 32, 19},
      {KdfKind::Hmac, u"MD5", 32, 18},           {KdfKind::Hmac, u"SHA256", 32, 20},
      {KdfKind::Hmac, u"SHA384", 32, 21},        {KdfKind::Hmac, u"SHA512", 32, 22},
      {KdfKind::Hmac, u"SHA3", 32, 19},          {KdfKind::TlsPrf, nullptr, 32, 23},
      {KdfKind::TlsPrf, u"SHA256", 32, 23},      {KdfKind::Sp80056aConcat, nullptr, 32, 26},
      {KdfKind::Sp80056aConcat, nullptr, 48, 27}, {KdfKind::Sp80056aConcat, nullptr, 66, 28},
      {KdfKind::Sp80056aConcat, nullptr, 20, 26}, {KdfKind::Sp80056aConcat, u"MD5", 48, 24},
      {KdfKind::Sp80056aConcat, u"SHA1", 48, 25}, {KdfKind::Sp80056aConcat, u"SHA256", 48, 26},
      {KdfKind::Sp80056aConcat, u"SHA512", 32, 28}, {KdfKind::Sp80056aConcat, u"other", 48, 25},
      {KdfKind::None, nullptr, 32, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.variant);
    EXPECT_EQ(kdfVariantOf(row.kind, row.hash, row.secretLength), row.variant);
  }
  EXPECT_EQ(kdfKindOfName(u"HASH"), KdfKind::Hash);
  EXPECT_EQ(kdfKindOfName(u"SP800_56A_CONCAT"), KdfKind::Sp80056aConcat);
  // KDF names are matched exactly too. A lower-case name gives None, as a null pointer does, and
  // there is no default KDF to fall back on.
  EXPECT_EQ(kdfKindOfName(u"tls_prf"), KdfKind::None);
  EXPECT_EQ(kdfKindOfName(nullptr), KdfKind::None);
}

}  // namespace
}  // namespace kelvane::minidriver
