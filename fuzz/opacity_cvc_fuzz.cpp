// The card's secure-messaging certificate (7F21) as the OPACITY establishment takes it apart:
// the template parser, the split into signed bytes, signature and key (with and without the
// outer header), the signature element's decoding and the key's SubjectPublicKeyInfo.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "scframework/opacity/cardcertificate.h"
#include "scframework/piv/smcardverifiablecertificate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace opacity = scframework::opacity;
  const std::vector<std::uint8_t> input = fuzz::bytes(data, size);
  const auto cvc = scframework::piv::parseSMCardVerifiableCertificate(scframework::core::IntBuffer<unsigned char>(data, size));
  if (cvc) fuzz::check(cvc->m_publicPoint.size() < size && cvc->m_curveIdentifier.size() < size, "fields inside");

  for (const bool skip : {true, false}) {
    std::vector<std::uint8_t> signedData, signature, publicKey;
    if (!opacity::splitCvc(input, signedData, signature, publicKey, skip)) {
      fuzz::check(signature.empty() && publicKey.empty(), "outputs untouched");
      continue;
    }
    fuzz::check(signedData.size() + signature.size() <= size, "split inside the input");
    std::vector<std::uint8_t> decoded, spki;
    opacity::CvcSignatureAlgorithm algorithm = opacity::CvcSignatureAlgorithm::kOther;
    if (opacity::decodeCvcSignature(signature, decoded, &algorithm))
      fuzz::check(decoded.size() <= signature.size(), "signature");
    if (opacity::cvcPublicKeyToSpki(publicKey, spki)) fuzz::check(!spki.empty(), "key info");
  }
  std::vector<std::uint8_t> spki;
  (void)opacity::cvcPublicKeyToSpki(input, spki);
  return 0;
}
