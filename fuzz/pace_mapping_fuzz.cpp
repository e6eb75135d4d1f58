// The card's mapping inputs against the mapping checks: a DH value or EC point as the card's 82
// or 84 would carry it, and the nonces and x of the integrated mapping. The first byte picks the
// mapping; the rest is the card's value.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz/fuzzsupport.h"
#include "scframework/framework-crypto/eccurve.h"
#include "scframework/pace/mapping.h"

namespace {

using Bytes = scframework::core::IntBuffer<unsigned char>;
namespace crypto = scframework::crypto;
namespace pace = scframework::pace;

struct Setup {
  const char* protocol;
  int32_t parameterId;
};

// Small groups keep the runs fast: DH on the 1024-bit group, ECDH on P-256 and brainpoolP256r1.
const Setup kSetups[] = {
    {"0.4.0.127.0.7.2.2.4.1.2", 0},
    {"0.4.0.127.0.7.2.2.4.2.2", 12},
    {"0.4.0.127.0.7.2.2.4.2.2", 13},
    {"0.4.0.127.0.7.2.2.4.3.2", 0},
    {"0.4.0.127.0.7.2.2.4.4.2", 13},
};
constexpr std::size_t kSetupCount = sizeof kSetups / sizeof kSetups[0];

struct Session {
  std::unique_ptr<pace::Mapping> mapping;
  std::unique_ptr<crypto::DomainParameter> parameters;
  std::unique_ptr<crypto::PublicKey> keyPair;  // generic mappings only
};

Session& session(std::size_t index) {
  static Session sessions[kSetupCount];
  Session& s = sessions[index];
  if (!s.mapping) {
    pace::PaceInfoRecord record;
    record.protocol = kSetups[index].protocol;
    record.parameterId = kSetups[index].parameterId;
    s.parameters = record.standardDomainParameters();
    s.mapping = pace::newMapping(record);
    Bytes data;
    if (dynamic_cast<pace::GenericMapping*>(s.mapping.get())) s.keyPair = s.mapping->generateMappingData(data);
  }
  return s;
}

void checkMappedCurve(const crypto::DomainParameter* mapped) {
  if (const auto* ec = dynamic_cast<const crypto::ECParameter*>(mapped))
    fuzz::check(crypto::ECFpCurve(ec->getCurve()).isOnCurve(ec->getGenerator()), "mapped generator on the curve");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 600) return 0;
  Session& s = session(data[0] % kSetupCount);
  const Bytes value(data + 1, size - 1);
  const bool valid = s.mapping->isValidPublicKey(*s.parameters, value);
  if (auto* generic = dynamic_cast<pace::GenericMapping*>(s.mapping.get())) {
    const Bytes secret = generic->computeMappingSecret(*s.keyPair, value);
    fuzz::check(valid == !secret.empty(), "a mapping secret exactly for the values the check accepts");
    const Bytes agreed = s.mapping->createKeyAgreement(s.keyPair.get())->agree(value);
    fuzz::check(valid == !agreed.empty(), "an agreement exactly for the values the check accepts");
    if (const auto* dh = dynamic_cast<const crypto::DHParameter*>(s.parameters.get()))
      fuzz::check(agreed.empty() || agreed.size() == static_cast<std::size_t>(dh->getP().byteLength()),
                  "a DH secret as long as p");
    if (s.mapping->getRecord().isEcdh()) checkMappedCurve(s.mapping->map(Bytes(data, size > 16 ? 16 : size), value).get());
    return 0;
  }
  // Integrated: s and t from the input, x as the card could steer it.
  if (size >= 33) {
    const Bytes nonce(data + 1, 16), t(data + 17, 16);
    checkMappedCurve(s.mapping->map(nonce, t).get());
  }
  crypto::ECPoint point;
  if (pace::pointEncoding(*s.mapping, point, value)) {
    const auto& curve = dynamic_cast<const crypto::ECParameter&>(*s.parameters).getCurve();
    fuzz::check(crypto::ECFpCurve(curve).isOnCurve(point), "encoded point on the curve");
  }
  return 0;
}
