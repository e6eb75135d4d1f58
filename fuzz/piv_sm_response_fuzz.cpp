// Protected responses of SP 800-73-4 secure messaging: unwrapResponse of an active PIV layer with
// fixed AES-128 keys, after the wrap of one GET DATA under a fixed counter and fixed C-MAC and
// R-MAC chaining values, and the judgement of the same bytes under an outer status (inputs as
// fuzz/smresponse.h describes).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "fuzz/smresponse.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/padding.h"
#include "scframework/framework-crypto/symmetriccipher.h"
#include "scframework/iso7816/commandapdu.h"
#include "scframework/opacity/smpivencapsulationlayer.h"

namespace {

using fuzz::sm::cipher;
using fuzz::sm::kEncKey;
using fuzz::sm::kMacKey;
using scframework::iso7816::SmBytes;
namespace crypto = scframework::crypto;

const std::uint8_t kResponseMacKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                          0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const std::uint8_t kCounter[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0xFF};
// The C-MAC chain, then the R-MAC chain, as stored for the reader.
const std::uint8_t kChaining[32] = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0x5A, 0x5A, 0x5A,
                                    0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C,
                                    0x3C, 0x3C, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3};


class Layer : public scframework::opacity::SmPivEncapsulationLayer {
 public:
  using scframework::iso7816::SmEncapsulationLayer::judgeAnswer;
  Layer() : SmPivEncapsulationLayer(nullptr) {
    activate();
    setSessionKeys(cipher(), crypto::createMac(crypto::MAC_AES128_CMAC, SmBytes(kMacKey, sizeof kMacKey)));
    setResponseMac(crypto::createMac(crypto::MAC_AES128_CMAC, SmBytes(kResponseMacKey, sizeof kResponseMacKey)));
    // A session's state as a claim takes it from the reader's store.
    takeState(SmBytes(kCounter, sizeof kCounter), SmBytes(kChaining, sizeof kChaining));
    scframework::iso7816::CommandApduBuffer getData;
    getData.setCla(0x00);
    getData.setIns(0xCB);
    getData.setP1(0x3F);
    getData.setP2(0xFF);
    getData.setData(SmBytes("5C035FC105"));
    getData.setNe(256);
    wrapCommand(getData);
    counterAfterWrap = getSendSequenceCounter().toVector();
    chainingAfterWrap = getMacChainingValue().toVector();
    responseChainingAfterWrap = getResponseMacChainingValue().toVector();
  }

  // body ‖ 99 02 SW ‖ 8E 08 MAC under the response-MAC key and the R-MAC chaining value.
  SmBytes seal(const std::vector<std::uint8_t>& body, std::uint8_t sw1, std::uint8_t sw2) {
    const std::uint8_t status[4] = {0x99, 0x02, sw1, sw2};
    std::vector<std::uint8_t> input = getResponseMacChainingValue().toVector();
    input.insert(input.end(), body.begin(), body.end());
    input.insert(input.end(), status, status + 4);
    return fuzz::sm::sealed(body, status,
                            crypto::createMac(crypto::MAC_AES128_CMAC, SmBytes(kResponseMacKey, sizeof kResponseMacKey))
                                ->digest(SmBytes(input)));
  }

  // 87 L 01 ‖ E(pad(plain)) with the response IV.
  std::vector<std::uint8_t> cryptogramObject(const std::vector<std::uint8_t>& plain) const {
    return fuzz::sm::cryptogramObject(*cipher(), getResponseIvInput(), plain);
  }

  // The state after the wrap, which no unwrap may change.
  std::vector<std::uint8_t> counterAfterWrap;
  std::vector<std::uint8_t> chainingAfterWrap;
  std::vector<std::uint8_t> responseChainingAfterWrap;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::sm::unwrapOne<Layer>(data, size, [](const Layer& layer) {
    fuzz::check(layer.getSendSequenceCounter().toVector() == layer.counterAfterWrap, "the unwrap leaves the counter");
    fuzz::check(layer.getMacChainingValue().toVector() == layer.chainingAfterWrap,
                "the unwrap leaves the chaining value");
    const bool verified = layer.lastAnswer() == scframework::opacity::SmPivEncapsulationLayer::Answer::kVerified;
    fuzz::check(verified != (layer.getResponseMacChainingValue().toVector() == layer.responseChainingAfterWrap),
                "only a verified answer moves the response chain");
  });
}
