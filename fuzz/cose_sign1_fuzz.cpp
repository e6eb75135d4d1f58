// COSE_Sign1 verification, the PIN history read over it and the card flag object (first byte
// even: the flag object). The key is a fixed P-384 key made from a constant scalar.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/piv/cosesign1.h"
#include "scframework/piv/pinhistory.h"

using namespace scframework::piv;

namespace {

const scframework::crypto::ECKey& fuzzKey() {
  static const auto key = scframework::crypto::createEcPrivateKey(
      *scframework::crypto::namedCurveFromName("secp384r1"),
      scframework::core::IntBuffer<unsigned char>(std::vector<std::uint8_t>(48, 0x01)));
  return *key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<std::uint8_t> bytes(data + 1, data + size);
  if (data[0] % 2 == 0) {
    bool flag = false;
    if (readCsdFlag(bytes, flag)) {
      bool again = !flag;
      if (!readCsdFlag(writeCsdFlag(flag), again) || again != flag) std::abort();
    }
    return 0;
  }
  std::vector<std::uint8_t> payload;
  if (coseSign1Verify(fuzzKey(), bytes, payload)) {
    const std::string text(payload.begin(), payload.end());
    std::vector<std::uint8_t> again;
    const std::vector<std::uint8_t> resigned = coseSign1Sign(kPinHistoryKeyId, fuzzKey(), text);
    if (text.find('\0') == std::string::npos && !resigned.empty() &&
        (!coseSign1Verify(fuzzKey(), resigned, again) || again != payload))
      std::abort();
  }
  // An empty PIN is never hashed: the walk over the entries stays cheap.
  const scframework::core::IntBuffer<unsigned char> pin;
  std::uint32_t found = 0;
  checkPinHistory(fuzzKey(), bytes, &pin, 3, found);
  readPinHistory(fuzzKey(), bytes);
  return 0;
}
