// The check that a certificate certifies a container's key: the certificate's frame read for its
// SubjectPublicKeyInfo, the RSA modulus read from both SPKIs, and the comparison of their bytes,
// which must answer as the decoding of both does. Input: a 2-byte length, the certificate, the
// held key's SPKI.
#include <span>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "scframework/card/keymaterial.h"
#include "scframework/framework-crypto/src/openssl/opensslcertificatehelper.h"

namespace keymaterial = scframework::card::keymaterial;
namespace crypto = scframework::crypto;

namespace {

// The answer of the decoding alone: both public values, equal or either missing.
bool decodedAnswer(const std::vector<uint8_t>& certificate, const std::vector<uint8_t>& spki) {
  const std::vector<uint8_t> certified = keymaterial::publicValue(crypto::CertificateHandle(certificate).getPublicKeyInfo());
  const std::vector<uint8_t> held = keymaterial::publicValue(spki);
  return certified.empty() || held.empty() || certified == held;
}

void compare(const std::vector<uint8_t>& certificate, const std::vector<uint8_t>& spki) {
  fuzz::check(keymaterial::certifiesKey(certificate, spki) == decodedAnswer(certificate, spki),
              "the byte comparison answers otherwise than the decoding");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader input(data, size);
  const std::vector<uint8_t> certificate = input.take(input.word());
  const std::vector<uint8_t> spki = input.rest();
  compare(certificate, spki);
  const std::span<const uint8_t> framed = crypto::framedPublicKeyInfo(certificate);
  if (!framed.empty()) {
    fuzz::check(framed.data() >= certificate.data() && framed.data() + framed.size() <= certificate.data() + certificate.size(),
                "the framed key lies outside the certificate");
    compare(certificate, std::vector<uint8_t>(framed.begin(), framed.end()));
  }
  return 0;
}
