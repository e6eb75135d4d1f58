// CardSignData and CardRSADecrypt over a scripted card object that signs and decrypts with OpenSSL
// keys, the host's padding callbacks of the test host, and OpenSSL verifying what comes out.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/card/capabilities.h"
#include "minidriver/entry/context/cardsigning.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/signatureformat.h"
#include "minidriver/entry/tests/entryfixture.h"
#include "minidriver/settings/globals.h"
#include "tests/host/hostpadding.h"
#include "tests/host/tests/containerkeys.h"

namespace kelvane::minidriver::testing {
namespace {

// Expected wherever a length does not fit: a host-padded block longer than the key, a ciphertext
// that is not modulus-sized, or a plaintext longer than the caller's block.
constexpr DWORD kScardInsufficientBuffer = 0x80100008u;

using Bytes = std::vector<BYTE>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// A bits of 0 and a null curve each mean that the setting does not apply: EC callers pass 0 and a
// group name, the RSA caller passes a size and no curve. The returned Pkey owns the key; the
// context is freed here.
Pkey generate(const char* algorithm, int bits, const char* curve) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  // Size and curve belong between keygen_init and keygen: init puts the context into key
  // generation, and keygen uses what has been set by then.
  if (bits != 0) EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
  if (curve != nullptr) EVP_PKEY_CTX_set_group_name(ctx, curve);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return Pkey(key);
}

// One key per kind for the whole binary: RSA generation is slow.
EVP_PKEY* keyOf(DWORD keySpec) {
  static std::map<DWORD, Pkey> keys;
  // Indexing the map inserts an empty Pkey for a key spec seen for the first time, and the switch
  // then fills that same slot through the reference. Later calls find it set and skip generation.
  Pkey& key = keys[keySpec];
  if (!key) {
    switch (keySpec) {
      case AT_ECDSA_P256:
        key = generate("EC", 0, "prime256v1");
        break;
      case AT_ECDSA_P384:
        key = generate("EC", 0, "secp384r1");
        break;
      case AT_ECDSA_P521:
        key = generate("EC", 0, "secp521r1");
        break;
      // Any spec that is not one of the three curves gets RSA-2048. The cache goes by spec, so two
      // RSA specs would still hold two different keys.
      default:
        key = generate("RSA", 2048, nullptr);
    }
  }
  // The map keeps ownership and lives until the program ends, so callers hold the pointer without
  // freeing it.
  return key.get();
}

// Size in bits, kept in step with keyOf because useKey registers both in one container. P-521 is
// really 521 bits; its halves take (521 + 7) / 8 = 66 bytes.
DWORD keySizeOf(DWORD keySpec) {
  switch (keySpec) {
    case AT_ECDSA_P256:
      return 256;
    case AT_ECDSA_P384:
      return 384;
    case AT_ECDSA_P521:
      return 521;
    default:
      return 2048;
  }
}

// With der null, i2d_PUBKEY allocates the buffer itself, so the bytes are copied out and the
// buffer is given back with OPENSSL_free.
Bytes spkiOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

Bytes digestOf(const EVP_MD* md, const std::string& text) {
  // EVP_Digest writes the full digest without being told the room available, so the vector must
  // have the digest's size beforehand.
  Bytes out(EVP_MD_get_size(md));
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &length, md, nullptr);
  return out;
}

// The card: raw RSA on the block, ECDSA (DER) on the value as given, read as a number (OpenSSL
// would take the leftmost order bits of a 66-byte value instead).
DWORD cardSign(EVP_PKEY* key, Bytes input, Bytes& signature) {
  // A 64-byte digest padded to 66 bytes for P-521 loses its two front zeros again here. At 512
  // bits it is below the 521-bit order, so OpenSSL drops no bits and the number is unchanged.
  // Inputs of 32 or 48 bytes skip the loop.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    while (input.size() > 64 && input.front() == 0) input.erase(input.begin());
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  // The host's callback has already padded the block, so OpenSSL must add nothing. Without padding
  // it takes only input as long as the modulus, 256 bytes for these keys.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  std::size_t length = 0;
  // With a null output this call only reports the largest possible size. A DER ECDSA signature can
  // come out shorter, which is why the vector is resized after the real call.
  EVP_PKEY_sign(ctx, nullptr, &length, input.data(), input.size());
  signature.assign(length, 0);
  const int ok = EVP_PKEY_sign(ctx, signature.data(), &length, input.data(), input.size());
  signature.resize(length);
  EVP_PKEY_CTX_free(ctx);
  return ok == 1 ? 0 : 0x80100014u;
}

// Raw RSA gives a block as long as the modulus, big-endian and with the padding still in it.
// Removing that padding is left to the caller of the card, so the input's length is enough room
// for the output.
DWORD cardDecryptRaw(EVP_PKEY* key, const Bytes& input, Bytes& plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  std::size_t length = input.size();
  plain.assign(length, 0);
  const int ok = EVP_PKEY_decrypt(ctx, plain.data(), &length, input.data(), input.size());
  plain.resize(length);
  EVP_PKEY_CTX_free(ctx);
  return ok == 1 ? 0 : 0x80100014u;
}

// r || s back to DER, verified over the hash.
bool verifyEcdsa(EVP_PKEY* key, const Bytes& raw, const Bytes& hash) {
  return kelvane::testing::verifiesEcdsa(key, raw, hash);
}

// The host's signature (least significant byte first) verified with PKCS #1 v1.5 or PSS.
bool verifyRsa(EVP_PKEY* key, Bytes signature, const Bytes& hash, const EVP_MD* md, bool pss, int saltLength) {
  // OpenSSL wants the most significant byte first. The signature is taken by value, so the
  // caller's copy stays in the host's order.
  std::reverse(signature.begin(), signature.end());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_verify_init(ctx);
  // The padding mode has to be set before the salt length, because OpenSSL accepts a salt length
  // only on a context already in PSS mode.
  EVP_PKEY_CTX_set_rsa_padding(ctx, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING);
  if (md != nullptr) EVP_PKEY_CTX_set_signature_md(ctx, md);
  if (pss) EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, saltLength);
  const int ok = EVP_PKEY_verify(ctx, signature.data(), signature.size(), hash.data(), hash.size());
  EVP_PKEY_CTX_free(ctx);
  // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and a negative value for an error, so
  // comparing with 1 keeps an error from counting as verified.
  return ok == 1;
}

// Fixture in which the entry points meet a scripted card. useKey puts a real key behind container
// 0, signingInfo builds the request, and sign runs CardSignData; the card callbacks then answer
// with the private half of m_key, so results can be checked against the public half. A test that
// lets these callbacks run has to set m_key first.
class KeyOperationTest : public EntryFixture {
 protected:
  void SetUp() override {
    EntryFixture::SetUp();
    g_capabilities.reset(new TavrinCapabilities);
    bindContext();
    kelvane::testing::usePaddingCallbacks(m_cardData);
    // The callback captures the fixture and reads m_key only when the card is asked, so it can be
    // installed before useKey has chosen a key, and tests may replace it later.
    m_script.onSignData = [this](const kelvane::testing::KeyOperationRequest& request, Bytes& out) {
      return cardSign(m_key, request.input, out);
    };
    m_script.onDecryptData = [this](const kelvane::testing::KeyOperationRequest& request, Bytes& out) {
      return cardDecryptRaw(m_key, request.input, out);
    };
  }
  void TearDown() override {
    // The context goes first, while g_capabilities still exists, in the reverse order of SetUp. A
    // test that leaves no context attached has nothing to delete here.
    if (m_cardData.pvVendorSpecific != nullptr) {
      EXPECT_EQ(CardDeleteContext(&m_cardData), 0u);
    }
    g_capabilities.reset();
    EntryFixture::TearDown();
  }

  // Container 0 holding a key of that key type, PIN id 1 (authenticated unless told otherwise).
  void useKey(DWORD keySpec, bool authenticated = true) {
    m_key = keyOf(keySpec);
    // The container is created with its public key already known, so these tests do not depend on
    // the card being asked for it; ContainerWithoutKeyAsksTheCardForIt covers the other case.
    ASSERT_EQ(createContainer(&m_cardData, 0, keySpec, keySizeOf(keySpec), ROLE_USER, "c0", Bytes{0x9A},
                              spkiOf(m_key)),
              0u);
    if (authenticated) setPinAuthenticated(&m_cardData, ROLE_USER, 1);
  }
  // Returns a reference to the live record in the context, so a test can switch on consent, secure
  // messaging or a fixed mechanism after useKey and before signing.
  ContainerRecord& container() { return contextOf(&m_cardData)->m_containers.at(0); }

  CARD_SIGNING_INFO signingInfo(const Bytes& hash, ALG_ID hashAlg, DWORD keySpec = AT_KEYEXCHANGE) {
    // The record only points at its data, so the bytes are kept in the fixture, where they outlast
    // this function and can be used again for verifying. A second call replaces m_hash, and a
    // record built earlier must not be used after that.
    m_hash = hash;
    // Zeroing selects container 0, no flags and no padding record; tests set only what they need
    // beyond that.
    CARD_SIGNING_INFO info{};
    info.dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
    info.dwKeySpec = keySpec;
    info.aiHashAlg = hashAlg;
    info.pbData = m_hash.data();
    info.cbData = static_cast<DWORD>(m_hash.size());
    return info;
  }

  // CardSignData, the host's buffer taken and freed.
  DWORD sign(CARD_SIGNING_INFO& info, Bytes* signature = nullptr) {
    const DWORD result = CardSignData(&m_cardData, &info);
    // Only a successful call that returned a buffer has something to free. After a failure
    // pbSignedData is left as the entry point set it, so that tests can check it is null.
    if (result == 0 && info.pbSignedData != nullptr) {
      if (signature != nullptr) signature->assign(info.pbSignedData, info.pbSignedData + info.cbSignedData);
      m_cardData.pfnCspFree(info.pbSignedData);
      // Cleared so that the same record can go through a second call, as in SigningVersions,
      // without carrying a freed pointer.
      info.pbSignedData = nullptr;
    }
    return result;
  }

  // Borrowed from the cache in keyOf, so the fixture must not free it.
  EVP_PKEY* m_key = nullptr;
  Bytes m_hash;
};

// ---- CardSignData --------------------------------------------------------------------------------

struct RsaSignRow {
  const char* name;
  DWORD padding;        // 0: no padding record (PKCS #1 by aiHashAlg)
  // 0 in rows where the hash is named by the padding record alone.
  ALG_ID hashAlg;
  const char16_t* algId;
  const char* digest;   // OpenSSL name
  // For PSS the digest's length in bytes, for example 32 with SHA256; PSS verification here asks
  // for exactly this salt length.
  ULONG salt;
  // The number the card must be asked with. It stays 1 for PKCS #1 whatever the hash, while for
  // PSS it changes with the hash even though the host has already built the block.
  DWORD mechanism;
};

class RsaSignTest : public KeyOperationTest, public ::testing::WithParamInterface<RsaSignRow> {};

// Runs the whole path: digest, host padding, raw RSA on the card, reversal for the host. Verifying
// with OpenSSL under the row's own padding and hash shows that the padding was the one asked for
// and that the bytes were reversed exactly once.
TEST_P(RsaSignTest, HostPaddedSignatureVerifiesAfterUnreversing) {
  const RsaSignRow& row = GetParam();
  useKey(AT_KEYEXCHANGE);
  const EVP_MD* md = EVP_get_digestbyname(row.digest);
  CARD_SIGNING_INFO info = signingInfo(digestOf(md, "signed text"), row.hashAlg);
  BCRYPT_PKCS1_PADDING_INFO pkcs1{row.algId};
  BCRYPT_PSS_PADDING_INFO pss{row.algId, row.salt};
  // Without the flag the record's aiHashAlg selects PKCS #1 v1.5 and neither padding struct is
  // attached. Both structs are locals of the test so that the pointer stays valid during the call.
  if (row.padding != 0) {
    info.dwSigningFlags = CARD_PADDING_INFO_PRESENT;
    info.dwPaddingType = row.padding;
    // The two pointer types have no common type for the conditional operator, hence the cast of
    // each to void*.
    info.pPaddingInfo = row.padding == CARD_PADDING_PSS ? static_cast<void*>(&pss) : static_cast<void*>(&pkcs1);
  }
  Bytes signature;
  ASSERT_EQ(sign(info, &signature), 0u);
  ASSERT_EQ(signature.size(), 256u);
  EXPECT_TRUE(verifyRsa(m_key, signature, m_hash, md, row.padding == CARD_PADDING_PSS, static_cast<int>(row.salt)));
  ASSERT_EQ(m_script.keyOperations.size(), 1u);
  EXPECT_EQ(m_script.keyOperations[0].mechanism, row.mechanism);
  EXPECT_EQ(m_script.keyOperations[0].keyId, Bytes{0x9A});
}

// PssSha256 gives the hash both as aiHashAlg and by name; the other PSS rows give the name alone.
// SHA224 expects 12, which is also what chooseSignatureMechanism gives for PSS with no hash named.
const RsaSignRow kRsaSignRows[] = {
    {"Pkcs1Sha1", 0, CALG_SHA1, nullptr, "SHA1", 0, 1},
    {"Pkcs1Sha256", 0, CALG_SHA_256, nullptr, "SHA256", 0, 1},
    {"Pkcs1Sha384", 0, CALG_SHA_384, nullptr, "SHA384", 0, 1},
    {"Pkcs1Sha512", 0, CALG_SHA_512, nullptr, "SHA512", 0, 1},
    {"Pkcs1Md5", 0, CALG_MD5, nullptr, "MD5", 0, 1},
    {"Pkcs1RecordSha256", CARD_PADDING_PKCS1, 0, u"SHA256", "SHA256", 0, 1},
    {"PssSha1", CARD_PADDING_PSS, 0, u"SHA1", "SHA1", 20, 13},
    {"PssSha224", CARD_PADDING_PSS, 0, u"SHA224", "SHA224", 28, 12},
    {"PssSha256", CARD_PADDING_PSS, CALG_SHA_256, u"SHA256", "SHA256", 32, 23},
    {"PssSha384", CARD_PADDING_PSS, 0, u"SHA384", "SHA384", 48, 24},
    {"PssSha512", CARD_PADDING_PSS, 0, u"SHA512", "SHA512", 64, 25},
};
INSTANTIATE_TEST_SUITE_P(Paddings, RsaSignTest, ::testing::ValuesIn(kRsaSignRows),
                         [](const auto& info) { return std::string(info.param.name); });

// cardInput is the curve's field width in bytes and signature is twice that, since r and s are
// each padded to the full width: 32 and 64, 48 and 96, 66 and 132.
struct EcSignRow {
  const char* name;
  DWORD keySpec;
  const char* digest;
  std::size_t cardInput;  // bytes the card is given
  std::size_t signature;
};

class EcSignTest : public KeyOperationTest, public ::testing::WithParamInterface<EcSignRow> {};

TEST_P(EcSignTest, FixedWidthSignatureVerifiesAfterReencoding) {
  const EcSignRow& row = GetParam();
  useKey(row.keySpec);
  const EVP_MD* md = EVP_get_digestbyname(row.digest);
  // aiHashAlg is 0, so the record ties the digest to no particular length. That lets a row pair a
  // 64-byte digest with P-256 or a 32-byte one with P-521.
  CARD_SIGNING_INFO info = signingInfo(digestOf(md, "signed text"), 0, row.keySpec);
  Bytes signature;
  ASSERT_EQ(sign(info, &signature), 0u);
  EXPECT_EQ(signature.size(), row.signature);
  ASSERT_EQ(m_script.keyOperations.size(), 1u);
  const Bytes& input = m_script.keyOperations[0].input;
  EXPECT_EQ(m_script.keyOperations[0].mechanism, kMechanismEcdsaRaw);
  ASSERT_EQ(input.size(), row.cardInput);
  // A longer hash keeps its leading bytes; a shorter one gets zeros in front.
  if (m_hash.size() >= input.size()) {
    EXPECT_TRUE(std::equal(input.begin(), input.end(), m_hash.begin()));
  } else {
    // For SHA-256 on P-521 this is 66 - 32 = 34 zero bytes, for SHA-512 it is 2. Padding in front
    // keeps the number the same; zeros behind would change it.
    const std::size_t pad = input.size() - m_hash.size();
    EXPECT_EQ(Bytes(input.begin(), input.begin() + pad), Bytes(pad, 0));
    EXPECT_TRUE(std::equal(m_hash.begin(), m_hash.end(), input.begin() + pad));
  }
  // Verified against the whole digest, not the bytes the card saw. ECDSA on P-256 uses the
  // leftmost 256 bits of a longer hash, so a signature over the first 32 bytes of a SHA-512 digest
  // still matches.
  EXPECT_TRUE(verifyEcdsa(m_key, signature, m_hash));
}

const EcSignRow kEcSignRows[] = {
    {"P256Sha256", AT_ECDSA_P256, "SHA256", 32, 64},
    {"P384Sha384", AT_ECDSA_P384, "SHA384", 48, 96},
    {"P521Sha512", AT_ECDSA_P521, "SHA512", 66, 132},
    {"P256Sha512CutTo32", AT_ECDSA_P256, "SHA512", 32, 64},
    {"P521Sha256PaddedInFront", AT_ECDSA_P521, "SHA256", 66, 132},
};
INSTANTIATE_TEST_SUITE_P(Curves, EcSignTest, ::testing::ValuesIn(kEcSignRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyOperationTest, SizeOnlyAnswersWithoutCardSignatureOrPin) {
  for (const auto& [keySpec, size] : {std::pair<DWORD, DWORD>{AT_KEYEXCHANGE, 256}, {AT_ECDSA_P521, 132}}) {
    SCOPED_TRACE(keySpec);
    // On the second pass container 0 still holds the RSA key and has to go before useKey can
    // create the P-521 one in its place.
    removeContainer(&m_cardData, 0);
    // The PIN is deliberately left unauthenticated: a size query must succeed where a real
    // signature would give kSecurityViolation. The sizes follow from the key, 2048 / 8 = 256 and 2
    // * 66 = 132.
    useKey(keySpec, false);
    CARD_SIGNING_INFO info = signingInfo(Bytes(32, 1), CALG_SHA_256, keySpec);
    info.dwSigningFlags = CARD_BUFFER_SIZE_ONLY;
    EXPECT_EQ(sign(info), 0u);
    EXPECT_EQ(info.cbSignedData, size);
    EXPECT_EQ(info.pbSignedData, nullptr);
  }
  EXPECT_EQ(m_script.count("signData"), 0u);
}

// A digest whose length is not its hash's is refused before anything goes to the card.
TEST_F(KeyOperationTest, DigestOfAnotherLengthThanItsHashIsRefused) {
  // useKey is not called here, so no key or PIN is set up and the refusal has to come from the
  // length check itself.
  const struct {
    ALG_ID hash;
    std::size_t length;
  } hashes[] = {{CALG_MD5, 16}, {CALG_SHA1, 20}, {CALG_SHA_256, 32}, {CALG_SHA_384, 48}, {CALG_SHA_512, 64}};
  for (const auto& hash : hashes) {
    // One byte short, one byte long and far too long: for SHA-256 these are 31, 33 and 4096.
    for (std::size_t length : {hash.length - 1, hash.length + 1, std::size_t{4096}}) {
      SCOPED_TRACE(std::to_string(hash.hash) + " with " + std::to_string(length) + " bytes");
      CARD_SIGNING_INFO info = signingInfo(Bytes(length, 1), hash.hash);
      EXPECT_EQ(CardSignData(&m_cardData, &info), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
      EXPECT_EQ(info.pbSignedData, nullptr);
    }
  }
  EXPECT_EQ(m_script.count("signData"), 0u);
}

TEST_F(KeyOperationTest, SignatureNeedsTheContainerPin) {
  useKey(AT_KEYEXCHANGE, false);
  CARD_SIGNING_INFO info = signingInfo(Bytes(32, 1), CALG_SHA_256);
  EXPECT_EQ(sign(info), kSecurityViolation);
  EXPECT_EQ(m_script.count("signData"), 0u);
}

// What the checks refuse, each before the card signs.
struct SignRefusalRow {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture. It receives a record
  // that would sign as it stands, and a PSS struct that takes effect only once usePadding attaches
  // it.
  void (*change)(CARD_SIGNING_INFO&, BCRYPT_PSS_PADDING_INFO&);
  DWORD result;
};

class SignRefusalTest : public KeyOperationTest, public ::testing::WithParamInterface<SignRefusalRow> {};

// The starting record is valid, its PIN is authenticated and its digest has the right length, so
// the row's change is the only reason for the refusal. A new row should likewise break one thing
// only, or it may pass because of another check.
TEST_P(SignRefusalTest, RefusesBeforeTheCard) {
  useKey(AT_KEYEXCHANGE);
  CARD_SIGNING_INFO info = signingInfo(Bytes(32, 1), CALG_SHA_256);
  BCRYPT_PSS_PADDING_INFO padding{u"SHA256", 32};
  GetParam().change(info, padding);
  EXPECT_EQ(sign(info), GetParam().result);
  EXPECT_EQ(m_script.count("signData"), 0u);
}

// Clears aiHashAlg so that the name in the padding record alone decides the hash. The PSS struct
// also serves the PKCS #1 rows, because both structs begin with pszAlgId. Only the pointer is
// stored, so padding must live until the call is over.
void usePadding(CARD_SIGNING_INFO& info, BCRYPT_PSS_PADDING_INFO& padding, DWORD type) {
  info.aiHashAlg = 0;
  info.dwSigningFlags = CARD_PADDING_INFO_PRESENT;
  info.dwPaddingType = type;
  info.pPaddingInfo = &padding;
}

const SignRefusalRow kSignRefusalRows[] = {
    {"Ssl3ShaMd5", [](CARD_SIGNING_INFO& i, BCRYPT_PSS_PADDING_INFO&) { i.aiHashAlg = CALG_SSL3_SHAMD5; },
     kInvalidParameter},
    {"KeySpecZero", [](CARD_SIGNING_INFO& i, BCRYPT_PSS_PADDING_INFO&) { i.dwKeySpec = 0; }, kInvalidParameter},
    {"KeySpecNine", [](CARD_SIGNING_INFO& i, BCRYPT_PSS_PADDING_INFO&) { i.dwKeySpec = 9; }, kInvalidParameter},
    {"NoData", [](CARD_SIGNING_INFO& i, BCRYPT_PSS_PADDING_INFO&) { i.pbData = nullptr; }, kInvalidParameter},
    {"EmptyData", [](CARD_SIGNING_INFO& i, BCRYPT_PSS_PADDING_INFO&) { i.cbData = 0; }, kInvalidParameter},
    {"UnknownFlag", [](CARD_SIGNING_INFO& i, BCRYPT_PSS_PADDING_INFO&) { i.dwSigningFlags = 0x10; },
     kInvalidParameter},
    {"Pkcs1Sha224",
     [](CARD_SIGNING_INFO& i, BCRYPT_PSS_PADDING_INFO& p) {
       usePadding(i, p, CARD_PADDING_PKCS1);
       // The same name is accepted for PSS in kRsaSignRows; the refusal is particular to PKCS #1.
       p.pszAlgId = u"SHA224";
     },
     kUnsupported},
    {"Pkcs1NameIsCaseSensitive",
     [](CARD_SIGNING_INFO& i, BCRYPT_PSS_PADDING_INFO& p) {
       usePadding(i, p, CARD_PADDING_PKCS1);
       p.pszAlgId = u"sha256";
     },
     kUnsupported},
    {"PssSaltNotDigestLength",
     [](CARD_SIGNING_INFO& i, BCRYPT_PSS_PADDING_INFO& p) {
       usePadding(i, p, CARD_PADDING_PSS);
       // 20 is the length of a SHA-1 digest, while the name is still SHA256 and calls for 32.
       p.cbSalt = 20;
     },
     kInvalidParameter},
    {"PssWithoutName",
     [](CARD_SIGNING_INFO& i, BCRYPT_PSS_PADDING_INFO& p) {
       usePadding(i, p, CARD_PADDING_PSS);
       p.pszAlgId = nullptr;
     },
     kUnsupported},
    {"PssUnknownName",
     [](CARD_SIGNING_INFO& i, BCRYPT_PSS_PADDING_INFO& p) {
       usePadding(i, p, CARD_PADDING_PSS);
       p.pszAlgId = u"MD5";
     },
     kUnsupported},
    {"PssWithoutRecord",
     [](CARD_SIGNING_INFO& i, BCRYPT_PSS_PADDING_INFO& p) {
       usePadding(i, p, CARD_PADDING_PSS);
       // The flag and the padding type stay set, so the record announces padding information that
       // it does not carry.
       i.pPaddingInfo = nullptr;
     },
     kInvalidParameter},
    {"PssForAnEcKeySpec",
     [](CARD_SIGNING_INFO& i, BCRYPT_PSS_PADDING_INFO& p) {
       usePadding(i, p, CARD_PADDING_PSS);
       i.dwKeySpec = AT_ECDSA_P256;
     },
     kInvalidParameter},
    {"UnknownPaddingType",
     [](CARD_SIGNING_INFO& i, BCRYPT_PSS_PADDING_INFO& p) { usePadding(i, p, CARD_PADDING_OAEP); },
     kInvalidParameter},
    {"UnknownContainer", [](CARD_SIGNING_INFO& i, BCRYPT_PSS_PADDING_INFO&) { i.bContainerIndex = 5; },
     kNoKeyContainer},
};
INSTANTIATE_TEST_SUITE_P(Checks, SignRefusalTest, ::testing::ValuesIn(kSignRefusalRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyOperationTest, SigningVersions) {
  useKey(AT_KEYEXCHANGE);
  CARD_SIGNING_INFO info = signingInfo(digestOf(EVP_sha256(), "x"), CALG_SHA_256);
  // A version above the current one is refused, and the record comes back holding 2, the version
  // the caller can use instead.
  info.dwVersion = 3;
  EXPECT_EQ(sign(info), kRevisionMismatch);
  EXPECT_EQ(info.dwVersion, 2u);
  // 0 is not refused like 3: it is taken as the current version, and 2 is written back on success.
  info.dwVersion = 0;
  EXPECT_EQ(sign(info), 0u);
  EXPECT_EQ(info.dwVersion, 2u);
}

TEST_F(KeyOperationTest, VersionOneRecordHasNoPaddingFields) {
  useKey(AT_KEYEXCHANGE);
  Bytes signature;
  CARD_SIGNING_INFO info = signingInfo(digestOf(EVP_sha256(), "x"), CALG_SHA_256);
  info.dwVersion = CARD_SIGNING_INFO_BASIC_VERSION;
  // What lies after a version-1 record is not the caller's: read, it would choose PSS or crash.
  info.pPaddingInfo = reinterpret_cast<void*>(0x1);
  info.dwPaddingType = CARD_PADDING_PSS;
  ASSERT_EQ(sign(info, &signature), 0u);
  EXPECT_EQ(m_script.keyOperations.at(0).mechanism, kMechanismRsaRaw);
  // Verified as PKCS #1 v1.5, which would fail if the PSS type set above had been followed.
  EXPECT_TRUE(verifyRsa(m_key, signature, m_hash, EVP_sha256(), false, 0));
}

// Leaves both outputs unwritten, so the caller must not use or free them. Its code is expected
// back unchanged from CardSignData.
DWORD failingPad(PCARD_SIGNING_INFO, DWORD, DWORD*, PBYTE*) { return 0x80090005u; }

// Reports success with a block one byte wider than it was allowed. The block comes from the host's
// own allocator, since the driver has to release it with the host's matching free.
DWORD oversizedPad(PCARD_SIGNING_INFO, DWORD cbMaxWidth, DWORD* pcb, PBYTE* ppb) {
  *pcb = cbMaxWidth + 1;
  *ppb = static_cast<PBYTE>(kelvane::testing::HostAllocator::cspAlloc(*pcb));
  std::memset(*ppb, 0x55, *pcb);
  return 0;
}

TEST_F(KeyOperationTest, HostPaddingFailuresEndTheCall) {
  useKey(AT_KEYEXCHANGE);
  CARD_SIGNING_INFO info = signingInfo(Bytes(32, 1), CALG_SHA_256);
  m_cardData.pfnCspPadData = &failingPad;
  EXPECT_EQ(sign(info), 0x80090005u);
  // A block longer than the key cannot be placed: refused, and the host's block still freed.
  m_cardData.pfnCspPadData = &oversizedPad;
  EXPECT_EQ(sign(info), kScardInsufficientBuffer);
  EXPECT_EQ(m_script.count("signData"), 0u);
  EXPECT_EQ(info.pbSignedData, nullptr);
}

TEST_F(KeyOperationTest, FailedAllocationLeavesTheLengthAndNoBuffer) {
  useKey(AT_ECDSA_P256);
  CARD_SIGNING_INFO info = signingInfo(Bytes(32, 1), CALG_SHA_256, AT_ECDSA_P256);
  // The limit lies just below the 64 bytes of a P-256 signature, so that buffer is the one that
  // cannot be had. cbSignedData must still tell the caller the size needed.
  m_allocator.failAbove(63);
  EXPECT_EQ(sign(info), kNoMemory);
  m_allocator.failNothing();
  EXPECT_EQ(info.cbSignedData, 64u);
  EXPECT_EQ(info.pbSignedData, nullptr);
}

TEST_F(KeyOperationTest, UserConsentKeySignsOnTheCardWithTheHashMechanism) {
  useKey(AT_ECDSA_P384);
  container().bUserConsent = 1;
  CARD_SIGNING_INFO info = signingInfo(Bytes(48, 3), CALG_SHA_384, AT_ECDSA_P384);
  // An empty callback lets the fixed result set on the next line answer instead, so the card call
  // fails with a code the test can recognise.
  m_script.onSignData = {};
  m_script.results["signData"] = 0x8010006Au;
  EXPECT_EQ(sign(info), 0x8010006Au);  // the card object's code as it is
  ASSERT_EQ(m_script.keyOperations.size(), 1u);
  // Without consent an EC key is signed with kMechanismEcdsaRaw; consent turns the SHA-384 in the
  // record into the mechanism made for that hash.
  EXPECT_EQ(m_script.keyOperations[0].mechanism, kMechanismEcdsaSha384);
  EXPECT_TRUE(m_script.keyOperations[0].userConsent);
}

TEST_F(KeyOperationTest, FixedMechanismReplacesTheChoiceAndKeepsTheData) {
  useKey(AT_ECDSA_P256);
  container().dwFixedMechanism = kMechanismEcdsaSha256;
  container().bSecureMessaging = 1;
  // 40 bytes fit neither a SHA-256 digest nor the 32 bytes of P-256. They must reach the card
  // uncut, unlike in EcSignTest; aiHashAlg is 0 because a named hash would bring in the length
  // check.
  Bytes text(40, 7);
  CARD_SIGNING_INFO info = signingInfo(text, 0, AT_ECDSA_P256);
  ASSERT_EQ(sign(info), 0u);
  const auto& request = m_script.keyOperations.at(0);
  EXPECT_EQ(request.mechanism, kMechanismEcdsaSha256);
  EXPECT_TRUE(request.mechanismFixed);
  EXPECT_TRUE(request.secureMessaging);
  EXPECT_EQ(request.input, text);
}

TEST_F(KeyOperationTest, UnusableEcdsaAnswerIsAnError) {
  useKey(AT_ECDSA_P256);
  m_script.onSignData = [](const kelvane::testing::KeyOperationRequest&, Bytes& out) {
    // The SEQUENCE announces three content bytes but only two follow, and its INTEGER has no
    // value. The card still reports success, so the error has to come from converting the answer.
    out = {0x30, 0x03, 0x02, 0x01};
    return DWORD{0};
  };
  CARD_SIGNING_INFO info = signingInfo(Bytes(32, 1), CALG_SHA_256, AT_ECDSA_P256);
  EXPECT_EQ(sign(info), kUnexpected);
  EXPECT_EQ(info.pbSignedData, nullptr);
}

TEST_F(KeyOperationTest, ContainerWithoutKeyAsksTheCardForIt) {
  m_key = keyOf(AT_ECDSA_P256);
  // Created with a key size of 0 and an empty public key, so even the size query has to fetch the
  // key from the card first.
  ASSERT_EQ(createContainer(&m_cardData, 0, AT_ECDSA_P256, 0, 0, "c0", Bytes{0x9D}, {}), 0u);
  m_script.containerInfo = spkiOf(m_key);
  CARD_SIGNING_INFO info = signingInfo(Bytes(32, 1), CALG_SHA_256, AT_ECDSA_P256);
  info.dwSigningFlags = CARD_BUFFER_SIZE_ONLY;
  EXPECT_EQ(sign(info), 0u);
  EXPECT_EQ(m_script.count("getContainerInfo"), 1u);
  // What the card returned is stored in the container record, byte for byte.
  EXPECT_EQ(Bytes(container().publicKey.begin(), container().publicKey.end()), m_script.containerInfo);
}

// ---- Mechanism choice and the ECDSA form ------------------------------------------------------------

struct MechanismRow {
  const char* name;
  bool isRsa;
  bool userConsent;
  DWORD paddingType;
  ALG_ID hash;
  const char16_t* algId;  // with a padding record when not NULL
  // Decides only for EC keys with consent when the hash and name settle nothing: 384 gives 37 and
  // 521 gives 38, the same number as for SHA512.
  DWORD keySize;
  DWORD mechanism;
};

// Without consent PKCS #1 stays at 1 and EC at 33, while PSS still follows the hash. With consent
// the mechanism follows the hash id or, failing that, the name in any letter case, although
// CardSignData itself refuses a lower-case name. CARD_PADDING_NONE stays at 1 even with consent
// and a hash.
const MechanismRow kMechanismRows[] = {
    {"RsaPlain", true, false, 0, CALG_SHA_256, nullptr, 2048, 1},
    {"RsaPssBySha256", true, false, CARD_PADDING_PSS, CALG_SHA_256, nullptr, 2048, 23},
    {"RsaPssByNameAnyCase", true, false, CARD_PADDING_PSS, 0, u"sha384", 2048, 24},
    {"RsaPssUnnamed", true, false, CARD_PADDING_PSS, 0, nullptr, 2048, 12},
    {"RsaPssMd5", true, false, CARD_PADDING_PSS, CALG_MD5, nullptr, 2048, 12},
    {"RsaConsentSha1", true, true, CARD_PADDING_PKCS1, CALG_SHA1, nullptr, 2048, 4},
    {"RsaConsentSha512", true, true, 0, CALG_SHA_512, nullptr, 2048, 17},
    {"RsaConsentByName", true, true, CARD_PADDING_PKCS1, 0, u"Sha256", 2048, 15},
    {"RsaConsentMd5", true, true, 0, CALG_MD5, nullptr, 2048, 1},
    {"RsaConsentNone", true, true, CARD_PADDING_NONE, CALG_SHA_256, nullptr, 2048, 1},
    {"EcPlain", false, false, 0, CALG_SHA_256, nullptr, 256, 33},
    {"EcConsentSha1", false, true, 0, CALG_SHA1, nullptr, 256, 34},
    {"EcConsentByName", false, true, 0, 0, u"SHA512", 256, 38},
    {"EcConsentUnknownName", false, true, 0, 0, u"SHA3", 256, 33},
    {"EcConsentBySize384", false, true, 0, 0, nullptr, 384, 37},
    {"EcConsentBySize521", false, true, 0, CALG_MD5, nullptr, 521, 38},
    {"EcConsentOtherSize", false, true, 0, 0, nullptr, 224, 33},
};

TEST(ChooseSignatureMechanism, FollowsTheTable) {
  for (const MechanismRow& row : kMechanismRows) {
    SCOPED_TRACE(row.name);
    // The salt stays 0 and dwSigningFlags is never set, so the expected numbers rest on the hash,
    // the name, the padding type and the key alone.
    BCRYPT_PSS_PADDING_INFO padding{row.algId, 0};
    CARD_SIGNING_INFO info{};
    info.aiHashAlg = row.hash;
    info.dwPaddingType = row.paddingType;
    info.pPaddingInfo = row.algId != nullptr ? &padding : nullptr;
    EXPECT_EQ(chooseSignatureMechanism(row.isRsa, row.userConsent, &info, row.keySize), row.mechanism);
  }
  // With no record there is nothing to take a hash from, so even a consent key falls back to 1 for
  // RSA and 33 for EC.
  EXPECT_EQ(chooseSignatureMechanism(true, true, nullptr, 2048), 1u);
  EXPECT_EQ(chooseSignatureMechanism(false, true, nullptr, 256), 33u);
}

TEST(EcdsaForm, HalvesAreRightAlignedAtTheirWidth) {
  // SEQUENCE { INTEGER 00 01 02, INTEGER 7F }: r keeps no leading zero, both right-aligned in 28.
  const EcdsaSignatureParts parts = convertDerEcdsaSignature({0x30, 0x08, 0x02, 0x03, 0x00, 0x81, 0x02, 0x02, 0x01,
                                                              0x7F});
  // The halves hold only two bytes and one byte, yet the width does not drop below 28, giving a
  // raw signature of 2 * 28 = 56 bytes.
  ASSERT_EQ(parts.width, 28u);
  EXPECT_EQ(parts.r, (Bytes{0x81, 0x02}));
  const Bytes raw = makeRawEcdsaSignature(parts);
  ASSERT_EQ(raw.size(), 56u);
  // r fills the end of the first half, 28 - 2 = 26, and s the last byte of the second, 55. The
  // other 56 - 3 = 53 bytes must be zero.
  EXPECT_EQ(raw[26], 0x81);
  EXPECT_EQ(raw[27], 0x02);
  EXPECT_EQ(raw[55], 0x7F);
  EXPECT_EQ(std::count(raw.begin(), raw.end(), 0), 53);
  // A 32-byte r with a leading zero still sits in a 64-byte signature of a P-256 key.
  EcdsaSignatureParts wide{32, Bytes(31, 0xAB), Bytes(32, 0xCD)};
  const Bytes p256 = makeRawEcdsaSignature(wide);
  ASSERT_EQ(p256.size(), 64u);
  EXPECT_EQ(p256[0], 0x00);
  EXPECT_EQ(p256[1], 0xAB);
  // 0x04 is not the SEQUENCE tag a DER signature starts with; a width of 0 is how the conversion
  // reports input it cannot use.
  EXPECT_EQ(convertDerEcdsaSignature({0x04, 0x01, 0x00}).width, 0u);
  // Only zeros in front go. The last one is part of the value: removing it would turn 0x0500 into
  // 0x05.
  EXPECT_EQ(stripLeadingZeros({0, 0, 5, 0}), (Bytes{5, 0}));
}

// ---- CardRSADecrypt --------------------------------------------------------------------------------

class DecryptTest : public KeyOperationTest {
 protected:
  void SetUp() override {
    KeyOperationTest::SetUp();
    // Each decryption test therefore starts with an RSA-2048 key in container 0 and the PIN
    // authenticated.
    useKey(AT_KEYEXCHANGE);
  }

  // message under the public key with the padding, reversed into the host's order.
  Bytes encrypt(const Bytes& message, int padding, const EVP_MD* oaepMd = nullptr) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_key, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
    if (oaepMd != nullptr) {
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, oaepMd);
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, oaepMd);
    }
    // Goes in as the room in out and comes back as the bytes written; RSA-2048 ciphertext takes
    // all 256.
    std::size_t length = 256;
    Bytes out(length);
    EVP_PKEY_encrypt(ctx, out.data(), &length, message.data(), message.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(length);
    std::reverse(out.begin(), out.end());
    return out;
  }

  // The block is a non-const reference because CardRSADecrypt writes the plaintext over it and
  // puts the new length in cbData. It must outlive the record, and has to be filled again before
  // the same ciphertext can be used twice.
  CARD_RSA_DECRYPT_INFO decryptInfo(Bytes& block, DWORD padding, void* paddingInfo = nullptr) {
    CARD_RSA_DECRYPT_INFO info{};
    info.dwVersion = CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO;
    info.dwKeySpec = AT_KEYEXCHANGE;
    info.pbData = block.data();
    info.cbData = static_cast<DWORD>(block.size());
    info.dwPaddingType = padding;
    info.pPaddingInfo = paddingInfo;
    return info;
  }

  const Bytes m_message = {'s', 'e', 'c', 'r', 'e', 't'};
};

TEST_F(DecryptTest, Pkcs1ThroughTheHostsUnpadding) {
  Bytes block = encrypt(m_message, RSA_PKCS1_PADDING);
  CARD_RSA_DECRYPT_INFO info = decryptInfo(block, CARD_PADDING_PKCS1);
  ASSERT_EQ(CardRSADecrypt(&m_cardData, &info), 0u);
  // cbData has dropped from 256 to the 6 bytes of the message, which now stand at the front of the
  // caller's block in reading order.
  EXPECT_EQ(Bytes(block.begin(), block.begin() + info.cbData), m_message);
  const auto& request = m_script.keyOperations.at(0);
  EXPECT_EQ(request.mechanism, 2u);  // the card's padding id for PKCS #1: a raw decryption
  EXPECT_EQ(request.input.size(), 256u);
}

TEST_F(DecryptTest, PaddingTypeZeroReturnsTheRawBlock) {
  Bytes block = encrypt(m_message, RSA_PKCS1_PADDING);
  CARD_RSA_DECRYPT_INFO info = decryptInfo(block, 0);
  ASSERT_EQ(CardRSADecrypt(&m_cardData, &info), 0u);
  ASSERT_EQ(info.cbData, 256u);
  // Host order: the message ends the big-endian block, so it starts the reversed one.
  Bytes reversedMessage(m_message.rbegin(), m_message.rend());
  EXPECT_TRUE(std::equal(reversedMessage.begin(), reversedMessage.end(), block.begin()));
  // A PKCS #1 v1.5 encryption block begins with 00 02. Finding both at the far end of the reversed
  // block shows that the padding was left in place.
  EXPECT_EQ(block[255], 0x00);
  EXPECT_EQ(block[254], 0x02);
}

struct OaepRow {
  const char* name;
  const char16_t* algId;
  const BYTE* label;
  ULONG labelLength;
  DWORD result;
  // The hash number passed to the card. A record without a name gets 0, the same as SHA1. In the
  // refused rows it is not looked at, because no request is made.
  DWORD hashId;
};
const BYTE kLabel[] = {'L'};
const OaepRow kOaepRows[] = {
    {"Sha1", u"SHA1", nullptr, 0, 0, 0},
    {"Sha256", u"SHA256", nullptr, 0, 0, 2},
    {"Sha384", u"SHA384", nullptr, 0, 0, 3},
    {"Sha512", u"SHA512", nullptr, 0, 0, 4},
    {"NoName", nullptr, nullptr, 0, 0, 0},
    {"UnknownNameRefused", u"SHA3-256", nullptr, 0, kUnsupported, 0},
    {"Md5Refused", u"MD5", nullptr, 0, kUnsupported, 0},
    {"LowerCaseRefused", u"sha256", nullptr, 0, kUnsupported, 0},
    {"LabelRefused", u"SHA256", kLabel, 1, kUnsupported, 0},
    {"LabelWithoutNameRefused", nullptr, kLabel, 1, kUnsupported, 0},
};

TEST_F(DecryptTest, OaepAsksTheCardForTheNamedHash) {
  for (const OaepRow& row : kOaepRows) {
    SCOPED_TRACE(row.name);
    // One fixture serves all the rows, so earlier requests are cleared to let the size check count
    // this row's request alone.
    m_script.keyOperations.clear();
    // For OAEP the card is asked to remove the padding itself, so the script answers with a bare
    // message instead of a raw block. The ciphertext's content therefore does not matter, only its
    // 256 bytes.
    m_script.onDecryptData = [](const kelvane::testing::KeyOperationRequest&, Bytes& out) {
      out = {'o', 'k'};
      return DWORD{0};
    };
    Bytes block(256, 0x11);
    // The struct's label field is not const; the cast only makes the table's pointer fit it.
    BCRYPT_OAEP_PADDING_INFO oaep{row.algId, const_cast<PBYTE>(row.label), row.labelLength};
    CARD_RSA_DECRYPT_INFO info = decryptInfo(block, CARD_PADDING_OAEP, &oaep);
    ASSERT_EQ(CardRSADecrypt(&m_cardData, &info), row.result);
    if (row.result != 0) {
      EXPECT_TRUE(m_script.keyOperations.empty());
      continue;
    }
    ASSERT_EQ(m_script.keyOperations.size(), 1u);
    EXPECT_EQ(m_script.keyOperations[0].mechanism, 3u);
    EXPECT_EQ(m_script.keyOperations[0].oaepHashId, row.hashId);
    EXPECT_EQ(info.cbData, 2u);
    EXPECT_EQ(block[0], 'k');  // reversed into the host's order
  }
}

TEST_F(DecryptTest, BlockLengthMustBeTheModulusLength) {
  // One byte either side of the 256-byte modulus; both must be refused without a request to the
  // card.
  for (std::size_t length : {255u, 257u}) {
    Bytes block(length, 1);
    CARD_RSA_DECRYPT_INFO info = decryptInfo(block, CARD_PADDING_PKCS1);
    EXPECT_EQ(CardRSADecrypt(&m_cardData, &info), kScardInsufficientBuffer);
  }
  EXPECT_EQ(m_script.count("decryptData"), 0u);
}

TEST_F(DecryptTest, VersionsAndChecks) {
  // Bytes of 0x01 form a number below any 2048-bit modulus, whose top bit is set, so raw
  // decryption of this block succeeds where the test expects success.
  Bytes block(256, 1);
  CARD_RSA_DECRYPT_INFO info = decryptInfo(block, 0);
  // Unlike CardSignData, decryption does not take 0 as the current version. It refuses it and
  // writes back 1.
  info.dwVersion = 0;
  EXPECT_EQ(CardRSADecrypt(&m_cardData, &info), kRevisionMismatch);
  EXPECT_EQ(info.dwVersion, 1u);
  info.dwVersion = 3;
  EXPECT_EQ(CardRSADecrypt(&m_cardData, &info), kRevisionMismatch);
  info = decryptInfo(block, 0);
  info.dwKeySpec = AT_SIGNATURE;
  EXPECT_EQ(CardRSADecrypt(&m_cardData, &info), kInvalidParameter);
  EXPECT_EQ(CardRSADecrypt(&m_cardData, nullptr), kInvalidParameter);
  // A version-6 host takes version 1 and its record has no padding fields.
  m_cardData.dwVersion = CARD_DATA_VERSION_SIX;
  // The pointer would crash if followed and the type would choose OAEP. Success with mechanism 2,
  // the raw decryption, shows that neither field was read.
  info = decryptInfo(block, CARD_PADDING_OAEP, reinterpret_cast<void*>(0x1));
  info.dwVersion = CARD_RSA_KEY_DECRYPT_INFO_VERSION_ONE;
  EXPECT_EQ(CardRSADecrypt(&m_cardData, &info), 0u);
  EXPECT_EQ(m_script.keyOperations.at(0).mechanism, 2u);
  m_cardData.dwVersion = CARD_DATA_VERSION_SEVEN;
  // Passing 0 where useKey passed 1 takes the PIN's authentication back, so the next call is
  // refused.
  setPinAuthenticated(&m_cardData, ROLE_USER, 0);
  info = decryptInfo(block, 0);
  EXPECT_EQ(CardRSADecrypt(&m_cardData, &info), kSecurityViolation);
}

DWORD failingUnpad(PCARD_RSA_DECRYPT_INFO, DWORD*, PBYTE*) { return 0x80090005u; }

// Claims one byte more than the ciphertext, 257 for a 256-byte block, so copying it back would run
// past the caller's buffer. The contents are never filled in, as the length alone must cause the
// refusal.
DWORD oversizedUnpad(PCARD_RSA_DECRYPT_INFO pInfo, DWORD* pcb, PBYTE* ppb) {
  *pcb = pInfo->cbData + 1;
  *ppb = static_cast<PBYTE>(kelvane::testing::HostAllocator::cspAlloc(*pcb));
  return 0;
}

TEST_F(DecryptTest, UnpaddingFailuresAreNotSuccess) {
  Bytes block = encrypt(m_message, RSA_PKCS1_PADDING);
  // The failed call overwrites block, so the ciphertext is kept for the second attempt.
  const Bytes original = block;
  m_cardData.pfnCspUnpadData = &failingUnpad;
  CARD_RSA_DECRYPT_INFO info = decryptInfo(block, CARD_PADDING_PKCS1);
  EXPECT_EQ(CardRSADecrypt(&m_cardData, &info), 0x80090005u);
  EXPECT_EQ(block, Bytes(256, 0));  // the padded block is not left behind
  block = original;
  m_cardData.pfnCspUnpadData = &oversizedUnpad;
  info = decryptInfo(block, CARD_PADDING_PKCS1);
  EXPECT_EQ(CardRSADecrypt(&m_cardData, &info), kScardInsufficientBuffer);
  // A refused result leaves the length at 256, the size of the caller's buffer, not at the 257
  // that was claimed.
  EXPECT_EQ(info.cbData, 256u);
}

TEST_F(DecryptTest, CardAnswersThatDoNotFit) {
  Bytes block(256, 1);
  m_script.onDecryptData = [](const kelvane::testing::KeyOperationRequest&, Bytes& out) {
    // One byte more than the caller's block holds. The call must fail before writing anything,
    // which is why the block is compared with its first contents.
    out.assign(257, 9);
    return DWORD{0};
  };
  CARD_RSA_DECRYPT_INFO info = decryptInfo(block, 0);
  EXPECT_EQ(CardRSADecrypt(&m_cardData, &info), kScardInsufficientBuffer);
  EXPECT_EQ(block, Bytes(256, 1));
  m_script.onDecryptData = [](const kelvane::testing::KeyOperationRequest&, Bytes&) { return 0x8010006Au; };
  EXPECT_EQ(CardRSADecrypt(&m_cardData, &info), kUnexpected);  // no bytes, whatever the code
  // An empty message comes only out of a padding: the whole block asked for is never empty.
  m_script.onDecryptData = [](const kelvane::testing::KeyOperationRequest&, Bytes&) { return DWORD{0}; };
  // The card reports success with no bytes at all, so the missing plaintext is the only sign of
  // failure.
  info = decryptInfo(block, CARD_PADDING_NONE);
  EXPECT_EQ(CardRSADecrypt(&m_cardData, &info), kUnexpected);
}

}  // namespace
}  // namespace kelvane::minidriver::testing
