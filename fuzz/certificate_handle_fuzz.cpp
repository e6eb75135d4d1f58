// The certificate handle over OpenSSL's X.509 parser, as a card's certificate reaches it, the
// extensions found through the certificate's frame alone, and the EC public key of a
// SubjectPublicKeyInfo.
#include "scframework/framework-crypto/src/openssl/opensslcertificatehelper.h"

#include <string>

#include "fuzz/fuzzsupport.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/src/openssl/ecpublickeyfromspki.h"

namespace crypto = scframework::crypto;

namespace {

// The key read from an SPKI equals the one OpenSSL's general decoder gives.
void readSpki(const std::vector<uint8_t>& spki) {
  const auto key = crypto::createEcPublicKeyFromSpki(spki);
  const auto general = crypto::createEcPublicKeyFromSpkiByDecoder(spki);
  fuzz::check(!key == !general, "the SPKI reads differently from the decoder's reading");
  std::string curveName;
  fuzz::check(crypto::ecPublicKeyBitsFromSpki(spki, &curveName) == (key ? key->getOrderBitLength() : 0) &&
                  curveName == (key ? key->getCurveName() : ""),
              "the SPKI's key size or curve differs from its key's");
  if (!key || !general) return;
  fuzz::check(key->getPublicKeyBytes() == general->getPublicKeyBytes() &&
                  key->getCurveName() == general->getCurveName() &&
                  key->getSubjectPublicKeyInfo().toVector() == general->getSubjectPublicKeyInfo().toVector(),
              "the SPKI gives another key than the decoder's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> der = fuzz::bytes(data, size);
  const crypto::CertificateHandle handle(der);
  handle.getCommonName();
  handle.isCa();
  handle.getPublicKeyType();
  handle.getKeyUsage();
  handle.hasExtendedKeyUsage("1.3.6.1.5.5.7.3.2");
  handle.hasExtendedKeyUsage("Smart Card Logon");
  const crypto::CertificateExtensions extensions(der);
  const std::vector<uint8_t> written = handle.toDer();
  if (extensions.found() && !written.empty()) {
    fuzz::check(extensions.getKeyUsage() == handle.getKeyUsage(), "the key usage reads differently");
    fuzz::check(extensions.hasExtendedKeyUsage("1.3.6.1.5.5.7.3.2") == handle.hasExtendedKeyUsage("1.3.6.1.5.5.7.3.2"),
                "the extended key usage reads differently");
  } else {
    extensions.getKeyUsage();
    extensions.hasExtendedKeyUsage("Smart Card Logon");
  }
  if (!written.empty()) {
    const crypto::CertificateHandle again(written);
    fuzz::check(again.toDer() == written, "the certificate does not write back");
    fuzz::check(again.getCommonName() == handle.getCommonName(), "the common name reads differently");
    const std::vector<uint8_t> spki = handle.getPublicKeyInfo();
    readSpki(spki);
  }
  readSpki(der);
  return 0;
}
