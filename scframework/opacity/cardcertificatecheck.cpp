#include "scframework/opacity/cardcertificatecheck.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "scframework/framework-crypto/derlength.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/rsakey.h"
#include "scframework/framework-crypto/signer.h"
#include "scframework/framework-crypto/src/openssl/opensslcertificatehelper.h"
#include "scframework/iso7816/apdustack.h"
#include "scframework/iso7816/certificatesigner.h"
#include "scframework/iso7816/commands.h"
#include "scframework/iso7816/responseapdu.h"
#include "scframework/iso7816/smallelements.h"
#include "scframework/opacity/cardcertificate.h"
#include "scframework/piv/smcardverifiablecertificate.h"

namespace scframework::opacity {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kSuccess = 0x9000;
constexpr std::uint16_t kCurrentDf = 0x3FFF;
const std::uint8_t kSignerObjectTag[] = {0x5F, 0xC1, 0x22};

// The signature bytes over the signed part of a CVC (with its 7F21 header stepped over, or not).
struct SplitCvc {
  Bytes body;
  Bytes signature;
  Bytes publicKey;
};

bool split(const Bytes& cvc, bool skipOuterHeader, SplitCvc& out, CvcSignatureAlgorithm expected) {
  Bytes signatureElement;
  CvcSignatureAlgorithm algorithm = CvcSignatureAlgorithm::kOther;
  return splitCvc(cvc, out.body, signatureElement, out.publicKey, skipOuterHeader) &&
         decodeCvcSignature(signatureElement, out.signature, &algorithm) && algorithm == expected;
}

// The content octets of the object identifier of the suite's curve.
Bytes suiteCurve(const OpacityCipherSuite& suite) {
  switch (suite.suiteId()) {
    case 0x27:
      return {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};  // P-256
    case 0x2E:
      return {0x2B, 0x81, 0x04, 0x00, 0x22};  // P-384
    case 0x2D:
      return {0x2B, 0x81, 0x04, 0x00, 0x23};  // P-521
    default:
      return {};
  }
}

// SP 800-73-4 Part 2 Table 14: for suite 27 C_ICC is signed with ECDSA with SHA-256 by a P-256
// key, for suite 2E with SHA-384 by a P-384 key. Suite 2D (P-521, SHA-512) also takes a P-384
// signer, then with SHA-384. The signer's curve and the algorithm C_ICC names must be the pair,
// whose mechanism checks the signature.
bool signerFitsSuite(const OpacityCipherSuite& suite, const std::string& curve, CvcSignatureAlgorithm named,
                     int& mechanism) {
  switch (suite.suiteId()) {
    case 0x27:
      mechanism = crypto::SIG_ECDSA_SHA256;
      return curve == "prime256v1" && named == CvcSignatureAlgorithm::kEcdsaSha256;
    case 0x2E:
      mechanism = crypto::SIG_ECDSA_SHA384;
      return curve == "secp384r1" && named == CvcSignatureAlgorithm::kEcdsaSha384;
    case 0x2D:
      if (curve == "secp384r1") {
        mechanism = crypto::SIG_ECDSA_SHA384;
        return named == CvcSignatureAlgorithm::kEcdsaSha384;
      }
      mechanism = crypto::SIG_ECDSA_SHA512;
      return curve == "secp521r1" && named == CvcSignatureAlgorithm::kEcdsaSha512;
    default:
      return false;
  }
}

// The issuer identification number that names the key checking C_ICC (SP 800-73-4 Part 2
// Table 15 and its note): the leftmost 8 bytes of the signer certificate's subject key
// identifier, or, with an intermediate CVC, the intermediate's subject identifier. Empty when
// there is none.
Bytes expectedIssuer(const Bytes& certificate, const core::IntBuffer<unsigned char>* intermediate) {
  if (intermediate != nullptr && !intermediate->empty()) {
    // The intermediate comes without its 7F21 header: it parses as a CVC once it has one.
    Bytes whole = {0x7F, 0x21};
    const std::size_t n = intermediate->size();
    unsigned char length[crypto::kMaxDerLengthFieldSize];
    whole.insert(whole.end(), length, length + crypto::writeDerLength(length, n));
    whole.insert(whole.end(), intermediate->data(), intermediate->data() + n);
    const auto parsed = piv::parseSMCardVerifiableCertificate(core::IntBuffer<unsigned char>(whole));
    return parsed ? parsed->m_subjectIdentifier.toVector() : Bytes();
  }
  const unsigned char* p = certificate.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
  const ASN1_OCTET_STRING* keyId = x != nullptr ? X509_get0_subject_key_id(x) : nullptr;
  Bytes issuer;
  if (keyId != nullptr) {
    const unsigned char* id = ASN1_STRING_get0_data(keyId);
    issuer.assign(id, id + std::min(8, ASN1_STRING_length(keyId)));
  }
  X509_free(x);
  return issuer;
}

// The EC key that checks C_ICC: the signer certificate's own, or the intermediate CVC's key once
// the certificate's RSA key has verified the intermediate.
std::unique_ptr<crypto::ECKey> issuerKey(const Bytes& signerSpki, const core::IntBuffer<unsigned char>* intermediate) {
  if (intermediate == nullptr || intermediate->empty()) return crypto::createEcPublicKeyFromSpki(signerSpki);
  std::unique_ptr<crypto::RSAPublicKey> rsa = crypto::createRsaPublicKeyFromSpki(signerSpki);
  if (!rsa) return nullptr;
  SplitCvc parts;
  if (!split(intermediate->toVector(), false, parts, CvcSignatureAlgorithm::kRsaPkcs1Sha256)) return nullptr;
  const auto verifier = crypto::createRsaSigner(std::move(rsa), crypto::SIG_RSA_PKCS1_SHA256);
  if (!verifier || !verifier->verify(parts.body, parts.signature)) return nullptr;
  Bytes spki;
  if (!cvcPublicKeyToSpki(parts.publicKey, spki)) return nullptr;
  return crypto::createEcPublicKeyFromSpki(spki);
}

}  // namespace

bool readCertificateSigner(iso7816::ApduStack& stack, std::uint64_t ne, bool inTransaction, Bytes& data) {
  const iso7816::GetDataCApdu command(0x00, kCurrentDf, iso7816::TagList(kSignerObjectTag, sizeof kSignerObjectTag),
                                      ne);
  std::unique_ptr<iso7816::ResponseApdu> response;
  if (stack.transmit(command, response, inTransaction) != 0 || !response || response->getSw() != kSuccess)
    return false;
  data = response->getData().toVector();
  return true;
}

bool chainsToTrustedRoot(const Bytes& certificate, const std::string& trustedRootsFile) {
  const unsigned char* p = certificate.data();
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  bool verified = false;
  if (leaf != nullptr && store != nullptr && context != nullptr &&
      X509_STORE_load_file(store, trustedRootsFile.c_str()) == 1 &&
      X509_STORE_CTX_init(context, store, leaf, nullptr) == 1)
    verified = X509_verify_cert(context) == 1;
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  X509_free(leaf);
  return verified;
}

bool verifyCardCertificate(const OpacityCipherSuite& suite, const Bytes& cardCertificate,
                           const SignerObjectReader& readSigner, Bytes& cardPublicKey,
                           const std::string& trustedRootsFile) {
  const auto parsed = piv::parseSMCardVerifiableCertificate(core::IntBuffer<unsigned char>(cardCertificate));
  if (!parsed) return false;
  cardPublicKey = parsed->m_publicPoint.toVector();
  // The card's key must be on the curve of the suite the key agreement runs on.
  if (parsed->m_curveIdentifier.toVector() != suiteCurve(suite)) return false;

  Bytes signerObject;
  if (!readSigner || !readSigner(signerObject)) return false;
  const auto signer = iso7816::parseCertificateSignerElement(signerObject.data(), signerObject.size());
  if (!signer) return false;
  const auto certificate = inflateIfCompressed(signer->getCertificate());
  if (!certificate) return false;
  if (!trustedRootsFile.empty() && !chainsToTrustedRoot(certificate->toVector(), trustedRootsFile)) return false;
  const Bytes signerSpki = crypto::CertificateHandle(certificate->toVector()).getPublicKeyInfo();
  if (signerSpki.empty()) return false;

  const auto intermediate = signer->getIntermediateCvc();
  // C_ICC names the key that signed it.
  const Bytes issuerId = expectedIssuer(certificate->toVector(), intermediate.get());
  if (issuerId.empty() || parsed->m_issuerIdentificationNumber.toVector() != issuerId) return false;
  std::unique_ptr<crypto::ECKey> issuer = issuerKey(signerSpki, intermediate.get());
  if (!issuer) return false;

  SplitCvc parts;
  Bytes signatureElement;
  CvcSignatureAlgorithm named = CvcSignatureAlgorithm::kOther;
  if (!splitCvc(cardCertificate, parts.body, signatureElement, parts.publicKey, true) ||
      !decodeCvcSignature(signatureElement, parts.signature, &named))
    return false;
  int mechanism = 0;
  if (!signerFitsSuite(suite, issuer->getCurveName(), named, mechanism)) return false;
  const auto verifier = crypto::createEcdsaSigner(std::move(issuer), mechanism);
  return verifier && verifier->verify(parts.body, parts.signature);
}

}  // namespace scframework::opacity
