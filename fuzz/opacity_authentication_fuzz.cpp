// The 82 value of the card's GENERAL AUTHENTICATE answer in the OPACITY establishment: the 7C
// template, its split into CB_ICC ‖ N_ICC ‖ cryptogram ‖ C_ICC after the length check, and the
// card certificate's parse and identifier. The first input byte picks the suite's nonce length.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "scframework/opacity/opacitystack.h"
#include "scframework/opacity/sessionkeys.h"
#include "scframework/piv/smcardverifiablecertificate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace opacity = scframework::opacity;
  if (size == 0) return 0;
  static const std::size_t kNonceLengths[] = {16, 24, 32};
  const std::size_t nonceLength = kNonceLengths[data[0] % 3];
  const scframework::core::IntBuffer<unsigned char> answer(data + 1, size - 1);
  opacity::CardAuthentication parts;
  if (!opacity::parseCardAuthentication(answer, nonceLength, parts)) return 0;
  fuzz::check(parts.nonce.size() == nonceLength && parts.cryptogram.size() == 16, "fixed parts");
  fuzz::check(parts.certificate.size() >= 3, "certificate after the fixed parts");
  fuzz::check(1 + parts.nonce.size() + parts.cryptogram.size() + parts.certificate.size() < size, "inside the answer");
  const auto cvc = scframework::piv::parseSMCardVerifiableCertificate(
      scframework::core::IntBuffer<unsigned char>(parts.certificate));
  if (cvc) fuzz::check(cvc->m_publicPoint.size() < parts.certificate.size(), "point inside the certificate");
  fuzz::check(opacity::cardIdentifierFromCvc(parts.certificate).size() == 8, "card identifier");
  return 0;
}
