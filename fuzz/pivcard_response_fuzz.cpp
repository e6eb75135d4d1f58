// Card answers of any shape to the PIV card command set: GENERAL AUTHENTICATE templates, public
// key templates, GET DATA in both forms, records, SELECT in the card's form and the VERIFY status,
// over T=0 and T=1 (61xx answers then pass the aggregation layers; a refused extended-length
// command turns the card to short APDUs).
// Input: the first byte's low bit picks T=0 or T=1; then the answers of fuzz/answeringstack.h.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/answeringstack.h"
#include "scframework/piv/pivcard.h"

namespace {

using scframework::core::ByteBuffer;
using scframework::piv::CardResult;
using scframework::piv::PivCard;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzzing::AnsweringStack stack(data + 1, size - 1);
  stack.setProtocol((data[0] & 1) != 0 ? 1 : 2);
  PivCard piv(&stack);

  piv.selectApplication(scframework::iso7816::Aid("A000000308000010000100"));
  ByteBuffer challenge(8);
  const ByteBuffer before = challenge;
  if (piv.requestChallenge(0x9B, 0x03, challenge) != CardResult::Success) check(challenge.toVector() == before.toVector());
  ByteBuffer out;
  piv.privateKeyOperation(0x9A, 1, 2048, ByteBuffer(300), out);
  piv.agreeKey(0x9D, 33, 256, ByteBuffer(65), out);
  std::unique_ptr<scframework::crypto::ECPublicKey> ec;
  if (piv.generateEcKeyPair(0x9A, 0x11, ec) == CardResult::Success) check(ec != nullptr);
  std::unique_ptr<scframework::crypto::RSAPublicKey> rsa;
  if (piv.generateRsaKeyPair(0x9C, 0x07, rsa) == CardResult::Success) check(rsa != nullptr);
  ByteBuffer point = ByteBuffer(3);
  const CardResult pointResult = piv.readEcPublicPoint(0x9A, point);
  check((pointResult == CardResult::Success) != point.empty());
  ByteBuffer modulus = ByteBuffer(3);
  const CardResult modulusResult = piv.readRsaModulus(0x9C, modulus);
  check((modulusResult == CardResult::Success) != modulus.empty());
  ByteBuffer value;
  piv.getData(0x5FC105, value, false);
  piv.getData(0x7E, value, true);
  ByteBuffer record;
  if (piv.readRecord(2, record) == CardResult::Success) check(!record.empty());
  std::uint8_t tries = 0x55;
  piv.getVerificationStatus(0x80, 0, tries);
  piv.deleteKey(0x9A);
  piv.selectApplication(scframework::iso7816::Aid("A000000308000010000100"));
  piv.privateKeyOperation(0x9A, 1, 2048, ByteBuffer(600), out);
  return 0;
}
