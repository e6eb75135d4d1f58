// EC points from their octets (04 || X || Y), as a card sends its public point, and on a curve.
#include "scframework/framework-crypto/ecpoint.h"

#include <cstring>
#include <stdexcept>

#include "fuzz/fuzzsupport.h"
#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/ecpointfunctions.h"

namespace crypto = scframework::crypto;
using scframework::core::ByteBuffer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteBuffer octets(data, size);
  const crypto::ECPoint point(octets);
  if (size < 3) {
    fuzz::check(point.isInfinity(), "a short encoding is not infinity");
    return 0;
  }
  const size_t half = (size - 1) / 2;
  const ByteBuffer written = point.toBuffer(half);
  fuzz::check(written.size() == 1 + 2 * half && written[0] == 0x04 &&
                  std::memcmp(written.data() + 1, data + 1, 2 * half) == 0,
              "the coordinates do not write back");
  fuzz::check(crypto::ECPoint(written) == point, "the written point reads differently");

  // The point as a peer's public key on a built-in curve: refused unless it lies on it.
  static const crypto::NamedCurve curve = *crypto::namedCurveFromName("prime256v1");
  static const std::unique_ptr<crypto::ECKey> key = crypto::createEcKey(curve);
  // Its SPKI written without a key is the key's, or empty where it makes none.
  const auto asKey = crypto::createEcPublicKey(curve, point);
  fuzz::check(crypto::ecSubjectPublicKeyInfo(curve, point).toVector() ==
                  (asKey->isNull() ? std::vector<uint8_t>() : asKey->getSubjectPublicKeyInfo().toVector()),
              "the point's SPKI is not its key's");
  try {
    const crypto::ECPoint normal = crypto::normalizeEcPoint(*key, point);
    fuzz::check(normal == point, "a point of the curve changes when normalised");
    const auto peer = crypto::createEcPublicKey(curve, point);
    fuzz::check(peer && !peer->isNull(), "a point of the curve gives no key");
    fuzz::check(peer->getPublicPoint() == point, "the key's point differs");
  } catch (const std::runtime_error&) {
  }
  return 0;
}
