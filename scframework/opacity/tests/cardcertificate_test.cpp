/*
 * Tests the decoding of card verifiable certificates (CVCs) and the inflating of compressed
 * certificate buffers. The CVC tests build a certificate from a CvcSpec, take it apart with
 * splitCvc, then pass the signature element to decodeCvcSignature and the key element to
 * cvcPublicKeyToSpki. OpenSSL acts as the independent judge: it verifies the decoded signature
 * over the signed bytes and supplies the key encoding to compare with. Further tests feed
 * handwritten bytes to the same functions and preset the outputs with marker values, so that a
 * write on a refused input shows up.
 */
#include "scframework/opacity/cardcertificate.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "scframework/piv/smcardverifiablecertificate.h"
#include "tests/card/cvc.h"
#include "tests/card/pivobjects.h"

namespace {

namespace opacity = scframework::opacity;
using Bytes = std::vector<std::uint8_t>;
using scframework::core::IntBuffer;
using vcard::CvcSpec;

Bytes hex(const std::string& text) { return vcard::fromHex(text); }

// The SubjectPublicKeyInfo OpenSSL writes for the public key of a PKCS #8 key pair.
Bytes opensslSpki(const Bytes& pkcs8) { return vcard::publicKeyInfo(pkcs8); }

// False stands for a key that does not decode as well as for a signature that does not match. A
// test that expects false should therefore first show that the same key can give true.
bool verifies(const Bytes& spki, const char* digest, const Bytes& data, const Bytes& signature) {
  // d2i_PUBKEY advances the pointer it is given, so it gets a local copy.
  const unsigned char* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and possibly a negative value on
  // error, so the result is compared with 1 and not just tested for non-zero.
  const bool ok = EVP_DigestVerifyInit_ex(ctx, nullptr, digest, nullptr, nullptr, key, nullptr) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// One certificate layout: the fixture keys for subject and signer, the signature's digest, and the
// order of the elements by tag. The rows with an empty order set no sequence of their own.
struct CvcRow {
  const char* name;
  const char* subjectKey;
  const char* signerKey;
  const char* digest;
  std::vector<std::uint32_t> order;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// failure messages.
void PrintTo(const CvcRow& row, std::ostream* os) { *os << row.name; }

class CvcFixture : public ::testing::TestWithParam<CvcRow> {
 protected:
  // The issuer, subject, profile and role values all differ, so a parser that mixed up two fields
  // would fail the comparisons.
  CvcSpec spec() const {
    CvcSpec s;
    s.subjectKey = vcard::fixtureKey(GetParam().subjectKey);
    s.signerKey = vcard::fixtureKey(GetParam().signerKey);
    s.digest = GetParam().digest;
    s.order = GetParam().order;
    s.profile = 0x80;
    s.issuer = hex("01 02 03 04 05 06 07 08");
    s.subject = hex("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF");
    s.role = 0x12;
    return s;
  }
};

// The last two rows move the signature (5F37) away from the end. In the third row it follows 7F49
// and 42, so the signed bytes are two separate pieces, before and after it, that have to be
// joined. The last row also signs a P-384 subject key with a P-256 key and SHA-384, so subject
// curve, signer curve and digest need not go together.
INSTANTIATE_TEST_SUITE_P(
    Keys, CvcFixture,
    ::testing::Values(CvcRow{"p256_table_order", "p256-a", "p256-b", "SHA256", {}},
                      CvcRow{"p384_table_order", "p384-a", "p384-a", "SHA384", {}},
                      CvcRow{"p256_signature_in_the_middle", "p256-b", "p256-a", "SHA256",
                             {0x7F49, 0x42, 0x5F37, 0x5F4C, 0x5F29, 0x5F20}},
                      CvcRow{"p384_signature_first", "p384-a", "p256-a", "SHA384",
                             {0x5F37, 0x5F20, 0x5F4C, 0x7F49, 0x42, 0x5F29}}),
    [](const auto& info) { return std::string(info.param.name); });

// The parsed signature is compared with the element splitCvc returns, before decodeCvcSignature
// unwraps it, so m_signature still holds the ASN.1 structure and not the bare signature.
TEST_P(CvcFixture, ParsedFieldsAreTheInputs) {
  const CvcSpec s = spec();
  const Bytes cvc = vcard::makeCvc(s);
  const auto parsed = scframework::piv::parseSMCardVerifiableCertificate(IntBuffer<unsigned char>(cvc));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->m_profileIdentifier, s.profile);
  EXPECT_EQ(parsed->m_issuerIdentificationNumber.toVector(), s.issuer);
  EXPECT_EQ(parsed->m_subjectIdentifier.toVector(), s.subject);
  EXPECT_EQ(parsed->m_roleIdentifier, s.role);
  EXPECT_EQ(parsed->m_curveIdentifier.toVector(), vcard::curveOidContent(s.subjectKey));
  EXPECT_EQ(parsed->m_publicPoint.toVector(), vcard::uncompressedPoint(s.subjectKey));
  Bytes signedData, signature, publicKey;
  ASSERT_TRUE(opacity::splitCvc(cvc, signedData, signature, publicKey, true));
  EXPECT_EQ(parsed->m_signature.toVector(), signature);
}

// Follows a certificate through all three decoding steps. The signature can only verify if the
// signed bytes are byte for byte what the signer hashed, hence the direct comparison with
// cvcSignedData first.
TEST_P(CvcFixture, SplitGivesTheSignedBytesAndAVerifyingSignature) {
  const CvcSpec s = spec();
  const Bytes cvc = vcard::makeCvc(s);
  Bytes signedData, signatureElement, publicKey;
  ASSERT_TRUE(opacity::splitCvc(cvc, signedData, signatureElement, publicKey, true));
  EXPECT_EQ(signedData, vcard::cvcSignedData(s));

  Bytes signature;
  ASSERT_TRUE(opacity::decodeCvcSignature(signatureElement, signature));
  EXPECT_TRUE(verifies(opensslSpki(s.signerKey), s.digest.c_str(), signedData, signature));

  Bytes spki;
  ASSERT_TRUE(opacity::cvcPublicKeyToSpki(publicKey, spki));
  EXPECT_EQ(spki, opensslSpki(s.subjectKey));
}

// Every prefix, in a buffer of exactly its size, parses without a read past its end.
TEST_P(CvcFixture, EveryPrefixStaysInside) {
  const Bytes cvc = vcard::makeCvc(spec());
  // The loop stops one byte short of the whole certificate, so each prefix is truly cut and must
  // be refused when the outer header is read. The last call, which does not skip that header, has
  // no expected result: it is there only to run the walk over the same short buffer.
  for (std::size_t n = 0; n < cvc.size(); ++n) {
    const Bytes prefix(cvc.begin(), cvc.begin() + n);
    EXPECT_EQ(scframework::piv::parseSMCardVerifiableCertificate(IntBuffer<unsigned char>(prefix)), nullptr) << n;
    Bytes signedData, signature, publicKey;
    EXPECT_FALSE(opacity::splitCvc(prefix, signedData, signature, publicKey, true)) << n;
    (void)opacity::splitCvc(prefix, signedData, signature, publicKey, false);
  }
}

// The walk reaches the end without meeting 5F37. By then signedData has been replaced with the
// whole content, but the key that was found in 7F49 is not handed out, because the result is
// false.
TEST(SplitCvc, WithoutSignatureLeavesTheOutputs) {
  const Bytes content = hex("5F29 01 80  42 02 0102  7F49 05 86 03 040506");
  Bytes signedData = {0xAA}, signature = {0x51}, publicKey = {0x52};
  EXPECT_FALSE(opacity::splitCvc(content, signedData, signature, publicKey, false));
  EXPECT_EQ(signedData, content);
  EXPECT_EQ(signature, Bytes{0x51});
  EXPECT_EQ(publicKey, Bytes{0x52});
}

// Both key elements stay in the signed data, headers included; only 5F37 is cut out. The key
// returned is the bare content of the first 7F49, and splitCvc does not look inside it: 86 01
// announces a byte that is not there.
TEST(SplitCvc, KeepsTheFirstOfTwoPublicKeys) {
  const Bytes content = hex("7F49 02 8601  7F49 02 8602  5F37 01 33");
  Bytes signedData, signature, publicKey;
  ASSERT_TRUE(opacity::splitCvc(content, signedData, signature, publicKey, false));
  EXPECT_EQ(signedData, hex("7F49 02 8601 7F49 02 8602"));
  EXPECT_EQ(signature, Bytes{0x33});
  EXPECT_EQ(publicKey, hex("86 01"));
}

// Lengths that run past the input, in every form the header reader takes, and a zero byte
// where a tag should start: false, and the outputs as they were.
TEST(SplitCvc, ElementsPastTheEndEndTheWalk) {
  struct Row {
    const char* name;
    const char* bytes;
    bool skip;
  };
  // In long_81 the length 0x90 asks for 144 bytes and one follows. The FF lengths would overflow a
  // 32-bit sum of offset and length. In element_past_outer the 7F21 covers three bytes, 5F 37 02,
  // so the value 01 02 lies inside the buffer but outside the outer element, which is the limit
  // that counts. The last two rows hold a complete signature first, and are still refused for what
  // comes after it.
  const Row rows[] = {
      {"short_form", "5F37 05 0102", false},
      {"long_81", "5F37 81 90 01", false},
      {"long_84", "42 01 00 5F37 84 FF FF FF FF 01", false},
      {"long_85", "42 01 00 5F37 85 FF FF FF FF FF 01", false},
      {"outer_past_end", "7F21 84 00 01 00 00 5F37 01 00", true},
      {"element_past_outer", "7F21 03 5F37 02 01 02", true},
      {"zero_tag", "5F37 01 00 00 00", false},
      {"lone_tag_byte", "5F37 01 00 5F", false},
  };
  for (const Row& row : rows) {
    // signedData is not compared below, since a false result may still have written to it, as
    // WithoutSignatureLeavesTheOutputs shows.
    Bytes signedData, signature = {0x51}, publicKey = {0x52};
    EXPECT_FALSE(opacity::splitCvc(hex(row.bytes), signedData, signature, publicKey, row.skip)) << row.name;
    EXPECT_EQ(signature, Bytes{0x51}) << row.name;
    EXPECT_EQ(publicKey, Bytes{0x52}) << row.name;
  }
}

// The curve must come first, the point second, and neither may be empty. In the row cut inside the
// curve, the length says 8 and only 7 bytes follow; in the row with 86 84, the length is 256 and
// one byte follows.
TEST(CvcPublicKeyToSpki, RefusesWhatGivesNoKeyInfo) {
  const char* rows[] = {
      "86 03 040506 06 08 2A8648CE3D030107",  // point before curve
      "06 00 86 03 040506",                    // empty curve
      "06 08 2A8648CE3D030107 86 00",          // empty point
      "06 08 2A8648CE3D030107",                // no point
      "06 08 2A8648CE3D0301",                  // curve past the end
      "06 08 2A8648CE3D030107 86 84 00 00 01 00 04",
      "06 F8 08 2A01000100030107 86 01 04",    // a length form the ASN.1 run time reads otherwise
      "",
  };
  for (const char* row : rows) {
    Bytes spki = {0x77};
    EXPECT_FALSE(opacity::cvcPublicKeyToSpki(hex(row), spki)) << row;
    EXPECT_EQ(spki, Bytes{0x77}) << row;
  }
}

// A curve identifier that names no curve (0.0) still gives the structure, but no key is made from it.
TEST(CvcPublicKeyToSpki, UndecodableCurveMakesNoKey) {
  const Bytes pkcs8 = vcard::fixtureKey("p256-a");
  const Bytes content = vcard::concat({hex("06 01 80"), vcard::tlv({0x86}, vcard::uncompressedPoint(pkcs8))});
  Bytes spki;
  // The conversion wraps the curve bytes without judging them, so a true result does not mean that
  // the key is usable. It is d2i_PUBKEY that refuses it.
  ASSERT_TRUE(opacity::cvcPublicKeyToSpki(content, spki));
  const unsigned char* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  EXPECT_EQ(key, nullptr);
  // EVP_PKEY_free accepts null, so this line also serves the expected case.
  EVP_PKEY_free(key);
}

TEST(CvcPublicKeyToSpki, IgnoresWhatFollowsThePoint) {
  const Bytes pkcs8 = vcard::fixtureKey("p256-a");
  const Bytes content = vcard::concat({vcard::tlv({0x06}, vcard::curveOidContent(pkcs8)),
                                       vcard::tlv({0x86}, vcard::uncompressedPoint(pkcs8)), hex("99 01 00")});
  Bytes spki;
  ASSERT_TRUE(opacity::cvcPublicKeyToSpki(content, spki));
  EXPECT_EQ(spki, opensslSpki(pkcs8));
}

// ecdsa-with-SHA256 (1.2.840.10045.4.3.2).
#define ECDSA_SHA256 "30 0A 06 08 2A 86 48 CE 3D 04 03 02"

// In the primitive row the outer length 0x12 is 18: 12 bytes of algorithm and 6 of BIT STRING. The
// BIT STRING's leading 00 counts unused bits and is dropped, which leaves 01 02 03. In the
// constructed row two segments carry 01 02 and 03, each with its own 00 to drop, and the parts are
// joined.
TEST(DecodeCvcSignature, Forms) {
  struct Row {
    const char* name;
    const char* input;
    const char* signature;  // null: no decoding
  };
  const Row rows[] = {
      {"primitive", "30 12 " ECDSA_SHA256 " 03 04 00 01 02 03", "01 02 03"},
      {"constructed", "30 17 " ECDSA_SHA256 " 23 09 03 03 00 01 02 03 02 00 03", "01 02 03"},
      {"trailing_bytes_unread", "30 12 " ECDSA_SHA256 " 03 04 00 01 02 03 FF FF", "01 02 03"},
      {"wrong_outer_tag", "31 12 " ECDSA_SHA256 " 03 04 00 01 02 03", nullptr},
      {"no_bit_string", "30 0C " ECDSA_SHA256 " 02 00", nullptr},
      {"cut", "30 12 " ECDSA_SHA256 " 03 04 00 01", nullptr},
      {"empty", "", nullptr},
  };
  for (const Row& row : rows) {
    Bytes signature = {0x5A};
    const bool decoded = opacity::decodeCvcSignature(hex(row.input), signature);
    EXPECT_EQ(decoded, row.signature != nullptr) << row.name;
    EXPECT_EQ(signature, row.signature ? hex(row.signature) : Bytes{0x5A}) << row.name;
  }
}

// The intermediate CVC of the signer object (no 7F21 header) is signed with RSA PKCS #1 v1.5 and
// SHA-256 by the key of the signer's X.509 certificate; its own key then checks the card's CVC.
TEST(IntermediateCvc, RsaSignatureVerifiesWithTheSignerCertificate) {
  const Bytes signerKey = vcard::fixtureKey("rsa2048-ca");
  const Bytes signerCertificate = vcard::makeCertificate({"OPACITY signer", signerKey, "", {}, 7, "", true, 0});
  CvcSpec intermediate;
  intermediate.subjectKey = vcard::fixtureKey("p256-b");
  intermediate.signerKey = signerKey;
  // Without the 7F21 header, splitCvc below must be called with false as its last argument, so
  // that the walk starts at the first element.
  intermediate.outerHeader = false;
  const Bytes cvc = vcard::makeCvc(intermediate);

  Bytes signedData, signatureElement, publicKey, signature, spki;
  ASSERT_TRUE(opacity::splitCvc(cvc, signedData, signatureElement, publicKey, false));
  ASSERT_TRUE(opacity::decodeCvcSignature(signatureElement, signature));
  EXPECT_TRUE(verifies(vcard::certificatePublicKeyInfo(signerCertificate), "SHA256", signedData, signature));
  // One flipped bit in the signed bytes must break the verification that has just succeeded with
  // the same key and signature. publicKey is a separate buffer and is not touched by this.
  signedData.back() ^= 1;
  EXPECT_FALSE(verifies(vcard::certificatePublicKeyInfo(signerCertificate), "SHA256", signedData, signature));
  ASSERT_TRUE(opacity::cvcPublicKeyToSpki(publicKey, spki));
  EXPECT_EQ(spki, opensslSpki(intermediate.subjectKey));
}

TEST(InflateIfCompressed, InflatesStreamsAndHandsPlainDerBack) {
  const Bytes der = vcard::makeCertificate({"signer", vcard::fixtureKey("p256-a"), "", {}, 3, "", false, 0});
  // Both wrappings, zlib and gzip, must be recognised from the bytes alone, as the function gets
  // no other hint.
  for (const Bytes& stream : {vcard::zlibStored(der), vcard::gzipStored(der)}) {
    auto inflated = opacity::inflateIfCompressed(std::make_unique<IntBuffer<unsigned char>>(stream));
    ASSERT_NE(inflated, nullptr);
    EXPECT_EQ(inflated->toVector(), der);
  }
  auto plain = std::make_unique<IntBuffer<unsigned char>>(der);
  // The address is taken before the move empties plain. Comparing it afterwards proves that the
  // same buffer object comes back and not an equal copy.
  const IntBuffer<unsigned char>* given = plain.get();
  const auto back = opacity::inflateIfCompressed(std::move(plain));
  EXPECT_EQ(back.get(), given);
  EXPECT_EQ(back->toVector(), der);
  EXPECT_EQ(opacity::inflateIfCompressed(nullptr), nullptr);
}

// A small stream that would inflate past the bound is handed back as it came, not inflated.
TEST(InflateIfCompressed, BoundedExpansion) {
  // 4 MiB of zeros deflate to a few kilobytes, so the size assertion below makes sure that the
  // refusal is due to the inflated size and not to a large input.
  const Bytes zeros(0x400000, 0x00);
  // length goes into compress2 as the buffer's capacity and comes out as the stream's size, so big
  // has to be shrunk to it before use.
  uLongf length = compressBound(static_cast<uLong>(zeros.size()));
  Bytes big(length);
  ASSERT_EQ(compress2(big.data(), &length, zeros.data(), static_cast<uLong>(zeros.size()), 9), Z_OK);
  big.resize(length);
  ASSERT_LT(big.size(), 0x10000u);
  auto input = std::make_unique<IntBuffer<unsigned char>>(big);
  const IntBuffer<unsigned char>* given = input.get();
  const auto back = opacity::inflateIfCompressed(std::move(input));
  EXPECT_EQ(back.get(), given);
}

}  // namespace
