#include "scframework/opacity/cardcertificatecheck.h"

#include <memory>
#include <utility>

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

bool split(const Bytes& cvc, bool skipOuterHeader, SplitCvc& out) {
  Bytes signatureElement;
  return splitCvc(cvc, out.body, signatureElement, out.publicKey, skipOuterHeader) &&
         decodeCvcSignature(signatureElement, out.signature);
}

// The EC key that checks C_ICC: the signer certificate's own, or the intermediate CVC's key once
// the certificate's RSA key has verified the intermediate.
std::unique_ptr<crypto::ECKey> issuerKey(const Bytes& signerSpki, const core::IntBuffer<unsigned char>* intermediate) {
  if (intermediate == nullptr || intermediate->empty()) return crypto::createEcPublicKeyFromSpki(signerSpki);
  std::unique_ptr<crypto::RSAPublicKey> rsa = crypto::createRsaPublicKeyFromSpki(signerSpki);
  if (!rsa) return nullptr;
  SplitCvc parts;
  if (!split(intermediate->toVector(), false, parts)) return nullptr;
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

bool verifyCardCertificate(const OpacityCipherSuite& suite, const Bytes& cardCertificate,
                           const SignerObjectReader& readSigner, Bytes& cardPublicKey) {
  const auto parsed = piv::parseSMCardVerifiableCertificate(core::IntBuffer<unsigned char>(cardCertificate));
  if (!parsed) return false;
  cardPublicKey = parsed->m_publicPoint.toVector();

  Bytes signerObject;
  if (!readSigner || !readSigner(signerObject)) return false;
  const auto signer = iso7816::parseCertificateSignerElement(signerObject.data(), signerObject.size());
  if (!signer) return false;
  const auto certificate = inflateIfCompressed(signer->getCertificate());
  if (!certificate) return false;
  const Bytes signerSpki = crypto::CertificateHandle(certificate->toVector()).getPublicKeyInfo();
  if (signerSpki.empty()) return false;

  const auto intermediate = signer->getIntermediateCvc();
  std::unique_ptr<crypto::ECKey> issuer = issuerKey(signerSpki, intermediate.get());
  if (!issuer) return false;

  SplitCvc parts;
  if (!split(cardCertificate, true, parts)) return false;
  int mechanism = suite.signatureMechanism();
  if (mechanism == crypto::SIG_ECDSA_SHA512 && issuer->getCurveName() == "secp384r1")
    mechanism = crypto::SIG_ECDSA_SHA384;
  const auto verifier = crypto::createEcdsaSigner(std::move(issuer), mechanism);
  return verifier && verifier->verify(parts.body, parts.signature);
}

}  // namespace scframework::opacity
