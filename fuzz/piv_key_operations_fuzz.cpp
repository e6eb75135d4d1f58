// Card answers of any shape to the PIV service's private-key operations: the decrypted block
// unpadded by mechanism, signatures and ECDH, with the retry after "not found".
// Input: the first byte picks the decryption mechanism (low three bits) and the RSA key size
// (bit 3: 1024, else 2048); then the answers of fuzz/answeringstack.h.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/answeringstack.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/tests/pivkeytesting.h"

namespace {

using scframework::card::ServiceResult;
using scframework::core::ByteBuffer;

void check(bool condition) {
  if (!condition) std::abort();
}

const std::uint32_t kMechanisms[8] = {1, 7, 8, 9, 10, 11, 30, 1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzzing::AnsweringStack stack(data + 1, size - 1);
  const std::uint32_t mechanism = kMechanisms[data[0] & 7];
  const std::uint32_t bits = (data[0] & 8) != 0 ? 1024 : 2048;
  scframework::piv::PivService service(&stack, scframework::iso7816::Aid(), scframework::iso7816::Aid(), 7);
  service.setCardContent(scframework::piv::testing::keyContent({{0x9C, 1, bits, {}}, {0x9D, 2, 256, {}}}));

  const ByteBuffer before(std::vector<std::uint8_t>{0xEE});
  ByteBuffer plain = before;
  const ServiceResult decrypted = service.decrypt(0x9C, mechanism, ByteBuffer(bits / 8), plain, 0);
  if (decrypted != ServiceResult::Success) check(plain.toVector() == before.toVector());
  const bool oaep = mechanism >= 7 && mechanism <= 11;
  // A message never fills the block; an empty one is a message too.
  if (decrypted == ServiceResult::Success && oaep) check(plain.size() < bits / 8);

  ByteBuffer signature = before;
  if (service.sign(0x9C, 23, ByteBuffer(32), signature) != ServiceResult::Success)
    check(signature.toVector() == before.toVector());
  ByteBuffer shared = before;
  if (service.agreeKey(0x9D, 32, ByteBuffer(65), shared) != ServiceResult::Success)
    check(shared.toVector() == before.toVector());
  return 0;
}
