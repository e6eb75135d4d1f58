// The secure-messaging certificate signer object (53 { 70, 71, [7F21] }) of GET DATA 5FC122, and
// the inflation of its certificate, which is bounded whatever the stream claims.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "fuzz/fuzzsupport.h"
#include "scframework/iso7816/certificatesigner.h"
#include "scframework/opacity/cardcertificate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto signer = scframework::iso7816::parseCertificateSignerElement(data, size);
  if (!signer) return 0;
  auto certificate = signer->getCertificate();
  fuzz::check(certificate != nullptr && certificate->size() < size, "certificate inside");
  const auto intermediate = signer->getIntermediateCvc();
  if (intermediate) fuzz::check(intermediate->size() + certificate->size() < size, "intermediate inside");
  const auto inflated = scframework::opacity::inflateIfCompressed(std::move(certificate));
  fuzz::check(inflated != nullptr && inflated->size() <= 0x3FFFFF, "inflation bounded");
  return 0;
}
