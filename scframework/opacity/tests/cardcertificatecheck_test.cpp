#include "scframework/opacity/cardcertificatecheck.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <memory>
#include <string>
#include <vector>

#include "scframework/iso7816/responseapdu.h"
#include "scframework/iso7816/tests/smtest.h"
#include "tests/card/cvc.h"
#include "tests/card/pivobjects.h"

namespace {

namespace opacity = scframework::opacity;
namespace smtest = scframework::iso7816::smtest;
using Bytes = std::vector<std::uint8_t>;
using vcard::CvcSpec;

// The card's static key on the suite's curve, in every C_ICC below unless a row names another.
const char* cardKeyOf(std::uint8_t suite) { return suite == 0x27 ? "p256-a" : suite == 0x2E ? "p384-a" : "p521-a"; }

enum class Signer {
  Ec,                    // the X.509 certificate's EC key signs C_ICC
  EcEmptyIntermediate,   // the same, with an empty 7F21 in the signer object
  Rsa,                   // the certificate's RSA key signs an intermediate CVC, whose key signs C_ICC
  RsaBadIntermediate,    // the intermediate's RSA signature does not verify
  RsaNoIntermediate,     // an RSA certificate and no intermediate
  Absent,                // GET DATA 5FC122 answers 6A82
};

struct Row {
  const char* name;
  std::uint8_t suite;
  Signer signer;
  const char* issuerKey;  // the key that signs C_ICC (the certificate's or the intermediate's)
  const char* digest;     // of C_ICC's signature
  bool compressed;        // 70 holds a zlib stream
  bool verifies;
  const char* cardSigner = nullptr;  // signs C_ICC instead of the issuer key
  const char* cardKey = nullptr;     // C_ICC's key instead of the suite's
  // The algorithm the CVC signed by the X.509 certificate's key names (C_ICC, or the intermediate).
  const char* algorithm = nullptr;
  // C_ICC's IIN: "other" another key's, "certificate" the signer certificate's key identifier
  // even with an intermediate; else the one that names the key checking C_ICC.
  const char* iin = nullptr;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// C_ICC with its signature between the key and the role: the signed body is every other element
// in that order.
const std::vector<std::uint32_t> kCardOrder = {0x5F29, 0x42, 0x5F20, 0x7F49, 0x5F37, 0x5F4C};

bool withRsaCertificate(const Row& row) {
  return row.signer == Signer::Rsa || row.signer == Signer::RsaBadIntermediate || row.signer == Signer::RsaNoIntermediate;
}

// The signer's certificate (self-signed, with its subject key identifier) and, with an RSA
// certificate, the intermediate CVC.
Bytes signerCertificate(const Row& row) {
  vcard::CertificateSpec spec{"OPACITY signer", vcard::fixtureKey(withRsaCertificate(row) ? "rsa2048-ca" : row.issuerKey),
                              "", {}, 9, "", true, 0};
  spec.subjectKeyIdentifier = true;
  return vcard::makeCertificate(spec);
}

const Bytes kIntermediateSubject = vcard::fromHex("49 4E 54 45 52 4D 30 31");

Bytes cardCertificate(const Row& row) {
  CvcSpec spec;
  spec.subjectKey = vcard::fixtureKey(row.cardKey ? row.cardKey : cardKeyOf(row.suite));
  spec.signerKey = vcard::fixtureKey(row.cardSigner ? row.cardSigner : row.issuerKey);
  spec.digest = row.digest;
  spec.order = kCardOrder;
  if (row.algorithm && row.signer != Signer::Rsa) spec.algorithm = row.algorithm;
  const Bytes keyId = vcard::subjectKeyIdentifierOf(signerCertificate(row));
  const Bytes certificateId(keyId.begin(), keyId.begin() + 8);
  const bool intermediate = row.signer == Signer::Rsa || row.signer == Signer::RsaBadIntermediate;
  spec.issuer = row.iin && std::string(row.iin) == "other"         ? Bytes(8, 0x11)
                : row.iin && std::string(row.iin) == "certificate" ? certificateId
                : intermediate                                     ? kIntermediateSubject
                                                                   : certificateId;
  return vcard::makeCvc(spec);
}

Bytes signerObject(const Row& row) {
  Bytes certificate = signerCertificate(row);
  if (row.compressed) certificate = vcard::zlibStored(certificate);
  Bytes content = vcard::concat({vcard::tlv({0x70}, certificate), {0x71, 0x01, row.compressed ? std::uint8_t(1) : std::uint8_t(0)}});
  if (row.signer == Signer::EcEmptyIntermediate) content = vcard::concat({content, {0x7F, 0x21, 0x00}});
  if (row.signer == Signer::Rsa || row.signer == Signer::RsaBadIntermediate) {
    CvcSpec intermediate;
    intermediate.subjectKey = vcard::fixtureKey(row.issuerKey);
    intermediate.signerKey = vcard::fixtureKey("rsa2048-ca");
    intermediate.subject = kIntermediateSubject;
    intermediate.role = 0x12;
    intermediate.outerHeader = false;
    if (row.algorithm) intermediate.algorithm = row.algorithm;
    Bytes cvc = vcard::makeCvc(intermediate);
    if (row.signer == Signer::RsaBadIntermediate) cvc[cvc.size() - 3] ^= 0x01;  // inside the RSA signature
    content = vcard::concat({content, vcard::tlv({0x7F, 0x21}, cvc)});
  }
  return vcard::tlv({0x53}, vcard::concat({content, {0xFE, 0x00}}));
}

class CardCertificateCheck : public ::testing::TestWithParam<Row> {};

INSTANTIATE_TEST_SUITE_P(
    Signers, CardCertificateCheck,
    ::testing::Values(
        Row{"ec_p256_suite_27", 0x27, Signer::Ec, "p256-b", "SHA256", false, true},
        Row{"ec_p384_suite_2e", 0x2E, Signer::Ec, "p384-a", "SHA384", false, true},
        Row{"suite_2d_p384_issuer_checks_with_sha384", 0x2D, Signer::Ec, "p384-a", "SHA384", false, true},
        Row{"suite_2d_p384_issuer_refuses_sha512", 0x2D, Signer::Ec, "p384-a", "SHA512", false, false},
        Row{"suite_2d_p521_issuer_checks_with_sha512", 0x2D, Signer::Ec, "p521-a", "SHA512", false, true},
        Row{"suite_2d_p521_issuer_refuses_sha384", 0x2D, Signer::Ec, "p521-a", "SHA384", false, false},
        Row{"suite_27_refuses_sha384", 0x27, Signer::Ec, "p256-b", "SHA384", false, false},
        Row{"compressed_signer_certificate", 0x27, Signer::Ec, "p256-b", "SHA256", true, true},
        Row{"empty_intermediate_is_none", 0x27, Signer::EcEmptyIntermediate, "p256-b", "SHA256", false, true},
        Row{"rsa_intermediate", 0x27, Signer::Rsa, "p256-b", "SHA256", false, true},
        Row{"rsa_intermediate_p384_suite_2e", 0x2E, Signer::Rsa, "p384-a", "SHA384", true, true},
        Row{"rsa_intermediate_badly_signed", 0x27, Signer::RsaBadIntermediate, "p256-b", "SHA256", false, false},
        Row{"rsa_certificate_without_intermediate", 0x27, Signer::RsaNoIntermediate, "p256-b", "SHA256", false,
            false},
        Row{"card_certificate_signed_by_another_key", 0x27, Signer::Ec, "p256-b", "SHA256", false, false, "p256-a"},
        Row{"signer_object_absent", 0x27, Signer::Absent, "p256-b", "SHA256", false, false},
        // The card's key on another curve than the suite's, though well signed.
        Row{"card_key_p384_suite_27", 0x27, Signer::Ec, "p256-b", "SHA256", false, false, nullptr, "p384-a"},
        Row{"card_key_p256_suite_2e", 0x2E, Signer::Ec, "p384-a", "SHA384", false, false, nullptr, "p256-a"},
        // A signature algorithm the signer's key cannot make.
        Row{"card_certificate_names_rsa", 0x27, Signer::Ec, "p256-b", "SHA256", false, false, nullptr, nullptr,
            "1.2.840.113549.1.1.11"},
        Row{"card_certificate_names_ecdsa_sha384", 0x2E, Signer::Ec, "p384-a", "SHA384", false, true, nullptr, nullptr,
            "1.2.840.10045.4.3.3"},
        Row{"intermediate_names_ecdsa", 0x27, Signer::Rsa, "p256-b", "SHA256", false, false, nullptr, nullptr,
            "1.2.840.10045.4.3.2"},
        // SP 800-73-4 Part 2 Table 15: the IIN names the key that checks C_ICC.
        Row{"iin_of_another_key", 0x27, Signer::Ec, "p256-b", "SHA256", false, false, nullptr, nullptr, nullptr,
            "other"},
        Row{"iin_of_another_key_with_an_intermediate", 0x2E, Signer::Rsa, "p384-a", "SHA384", false, false, nullptr,
            nullptr, nullptr, "other"},
        Row{"iin_of_the_certificate_not_the_intermediate", 0x27, Signer::Rsa, "p256-b", "SHA256", false, false,
            nullptr, nullptr, nullptr, "certificate"},
        // Tables 14 and 15: the signer's curve and C_ICC's algorithm are the suite's.
        Row{"suite_27_p384_signer", 0x27, Signer::Ec, "p384-a", "SHA256", false, false},
        Row{"suite_2e_p256_signer", 0x2E, Signer::Ec, "p256-b", "SHA384", false, false},
        Row{"suite_27_p384_intermediate_key", 0x27, Signer::Rsa, "p384-a", "SHA256", false, false},
        Row{"suite_27_names_ecdsa_sha384", 0x27, Signer::Ec, "p256-b", "SHA256", false, false, nullptr, nullptr,
            "1.2.840.10045.4.3.3"},
        Row{"suite_2e_names_ecdsa_sha256", 0x2E, Signer::Ec, "p384-a", "SHA384", false, false, nullptr, nullptr,
            "1.2.840.10045.4.3.2"},
        Row{"suite_2e_names_ecdsa_sha512", 0x2E, Signer::Ec, "p384-a", "SHA384", false, false, nullptr, nullptr,
            "1.2.840.10045.4.3.4"}),
    [](const auto& info) { return std::string(info.param.name); });

// The signer object comes through GET DATA on a scripted stack, as the establishment reads it.
TEST_P(CardCertificateCheck, AgainstTheSignerObject) {
  const Row& row = GetParam();
  const Bytes cIcc = cardCertificate(row);
  const Bytes object = row.signer == Signer::Absent ? Bytes() : signerObject(row);
  smtest::AnsweringNext card;
  card.answer = [&](const scframework::iso7816::CommandApdu&, std::unique_ptr<scframework::iso7816::ResponseApdu>& r,
                    bool) {
    r = object.empty() ? std::make_unique<scframework::iso7816::ResponseApduBuffer>(0x6A82, false)
                       : std::make_unique<scframework::iso7816::ResponseApduBuffer>(Bytes(object), 0x9000, false);
    return DWORD(0);
  };
  const auto suite = opacity::createCipherSuiteFromIdentifier(row.suite);
  Bytes cardKey = {0xEE};
  const bool verified = opacity::verifyCardCertificate(
      *suite, cIcc, [&](Bytes& data) { return opacity::readCertificateSigner(card, 256, false, data); }, cardKey);
  EXPECT_EQ(verified, row.verifies);
  EXPECT_EQ(cardKey, vcard::uncompressedPoint(vcard::fixtureKey(row.cardKey ? row.cardKey : cardKeyOf(row.suite))));
  // A key on another curve is refused before the signer is read.
  ASSERT_EQ(card.sent.size(), row.cardKey ? 0u : 1u);
  if (!row.cardKey) EXPECT_EQ(vcard::toHex(card.sent[0]), "00 CB 3F FF 05 5C 03 5F C1 22 00");
}

// With a PEM file of trusted roots the signer certificate must chain to one of them.
TEST(CardCertificateCheck, TrustedRoots) {
  const Bytes signerKey = vcard::fixtureKey("p256-b");
  vcard::CertificateSpec selfSpec{"OPACITY signer", signerKey, "", {}, 9, "", true, 0};
  selfSpec.subjectKeyIdentifier = true;
  const Bytes selfSigned = vcard::makeCertificate(selfSpec);
  vcard::CertificateSpec issuedSpec{"OPACITY signer",         signerKey, "Virtual Card Root CA", vcard::fixtureKey("rsa2048-ca"),
                                    10, "critical,digitalSignature", false, 0};
  issuedSpec.subjectKeyIdentifier = true;
  const Bytes issued = vcard::makeCertificate(issuedSpec);
  struct Case {
    const char* name;
    Bytes signer;            // the certificate in 5FC122
    const char* roots;       // "none": no setting; "missing": a file that does not exist
    std::vector<Bytes> pem;  // else the file's certificates
    bool verifies;
  };
  const std::vector<Case> cases = {
      {"no setting", selfSigned, "none", {}, true},
      {"signer itself trusted", selfSigned, "file", {selfSigned}, true},
      {"issued by a trusted root", issued, "file", {vcard::caCertificate()}, true},
      {"root of someone else", selfSigned, "file", {vcard::caCertificate()}, false},
      {"empty file", selfSigned, "file", {}, false},
      {"missing file", selfSigned, "missing", {}, false},
  };
  char folder[] = "/tmp/opacityrootsXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    if (std::string(c.roots) == "file") {
      path = std::string(folder) + "/roots.pem";
      std::ofstream(path, std::ios::binary | std::ios::trunc) << vcard::pemOf(c.pem);
    } else if (std::string(c.roots) == "missing") {
      path = std::string(folder) + "/absent.pem";
    }
    CvcSpec spec;
    spec.subjectKey = vcard::fixtureKey("p256-a");
    spec.signerKey = signerKey;
    const Bytes keyId = vcard::subjectKeyIdentifierOf(c.signer);
    spec.issuer = Bytes(keyId.begin(), keyId.begin() + 8);
    const Bytes cIcc = vcard::makeCvc(spec);
    const Bytes object =
        vcard::tlv({0x53}, vcard::concat({vcard::tlv({0x70}, c.signer), {0x71, 0x01, 0x00, 0xFE, 0x00}}));
    const auto suite = opacity::createCipherSuiteFromIdentifier(0x27);
    Bytes cardKey;
    EXPECT_EQ(opacity::verifyCardCertificate(
                  *suite, cIcc, [&](Bytes& data) { return data = object, true; }, cardKey, path),
              c.verifies);
    std::remove(path.c_str());
  }
  rmdir(folder);
}

TEST(CardCertificateCheck, UnparsedCardCertificateReadsNothing) {
  const auto suite = opacity::createCipherSuiteFromIdentifier(0x27);
  int reads = 0;
  Bytes cardKey = {0xEE};
  EXPECT_FALSE(opacity::verifyCardCertificate(*suite, vcard::fromHex("7F21 03 5F29 01 80"),
                                              [&](Bytes&) { return ++reads, true; }, cardKey));
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(cardKey, Bytes{0xEE});
}

TEST(CardCertificateCheck, ExtendedGetDataOnT1) {
  smtest::AnsweringNext card;
  card.answer = [](const scframework::iso7816::CommandApdu&, std::unique_ptr<scframework::iso7816::ResponseApdu>& r,
                   bool) {
    r = std::make_unique<scframework::iso7816::ResponseApduBuffer>(Bytes{0x53, 0x00}, 0x9000, false);
    return DWORD(0);
  };
  Bytes data;
  ASSERT_TRUE(opacity::readCertificateSigner(card, 65536, true, data));
  EXPECT_EQ(data, (Bytes{0x53, 0x00}));
  EXPECT_TRUE(card.lastInTransaction);
  EXPECT_EQ(vcard::toHex(card.sent[0]), "00 CB 3F FF 00 00 05 5C 03 5F C1 22 00 00");
}

}  // namespace
