// Protected responses of ISO/IEC 7816-4 secure messaging: unwrapResponse of an active layer with
// fixed AES-128 keys and counter, and the judgement of the same bytes under an outer status
// (inputs as fuzz/smresponse.h describes).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "fuzz/smresponse.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/padding.h"
#include "scframework/framework-crypto/symmetriccipher.h"
#include "scframework/iso7816/smisoencapsulationlayer.h"

namespace {

using fuzz::sm::cipher;
using fuzz::sm::kEncKey;
using fuzz::sm::kMacKey;
using scframework::iso7816::SmBytes;
namespace crypto = scframework::crypto;

// The counter of the command before the answer; the low bytes carry over.
const std::uint8_t kCounter[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};


// The layer with its parts open to the target.
class Layer : public scframework::iso7816::SmIsoEncapsulationLayer {
 public:
  using scframework::iso7816::SmEncapsulationLayer::judgeAnswer;
  Layer() : SmIsoEncapsulationLayer(nullptr) {
    activate();
    setSessionKeys(cipher(), crypto::createMac(crypto::MAC_AES128_CMAC, SmBytes(kMacKey, sizeof kMacKey)));
    m_ssc = SmBytes(kCounter, sizeof kCounter);
  }

  static SmBytes nextCounter() {
    SmBytes counter(kCounter, sizeof kCounter);
    scframework::iso7816::incrementCounter(counter);
    return counter;
  }

  // body ‖ 99 02 SW ‖ 8E 08 MAC under the counter the unwrap will use.
  SmBytes seal(const std::vector<std::uint8_t>& body, std::uint8_t sw1, std::uint8_t sw2) {
    const std::uint8_t status[4] = {0x99, 0x02, sw1, sw2};
    const auto padding = crypto::createIso9797Padding(0, 16);
    return fuzz::sm::sealed(
        body, status, m_pMac->digest(buildMacInput(padding.get(), SmBytes(), nextCounter(), SmBytes(body), SmBytes(status, 4))));
  }

  // 87 L 01 ‖ E(pad(plain)) with the IV of the next counter.
  static std::vector<std::uint8_t> cryptogramObject(const std::vector<std::uint8_t>& plain) {
    return fuzz::sm::cryptogramObject(*cipher(), nextCounter(), plain);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::sm::unwrapOne<Layer>(data, size, [](const Layer& layer) {
    fuzz::check(layer.getSendSequenceCounter().toVector() == Layer::nextCounter().toVector(), "counter advanced once");
  });
}
