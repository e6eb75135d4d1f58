// Private-key operations: the dispatch by mechanism and the operations that run the command
// object's cryptographic operation. The key must have been selected by the caller.
#include <functional>

#include "scframework/card/cardservice.h"

namespace scframework::card {

namespace {

// Both ends belong to the range: 30 is within 1 to 30, 31 is not.
bool inRange(std::uint32_t value, std::uint32_t low, std::uint32_t high) { return value >= low && value <= high; }

// Accepts 1, 7 to 11 and 30; 6 and 12 are refused. These numbers also lie in the RSA range of
// sign, so a mechanism alone doesn't tell the direction: the method that was called does.
bool isRsaDecipherMechanism(std::uint32_t mechanism) {
  return mechanism == 1 || inRange(mechanism, 7, 11) || mechanism == 30;
}

using KeyOperation =
    std::function<CardResult(Iso7816Card& card, const core::ByteBuffer& input, core::ByteBuffer& output)>;

// Runs one cryptographic operation of the command object on a copy of the input; the caller's
// output changes only when the card succeeded. Both buffers wipe themselves.
ServiceResult runKeyOperation(const CardService& service, Iso7816Card* card, const core::ByteBuffer& input,
                              core::ByteBuffer& output, const KeyOperation& operation) {
  // Checked here once for all operations, so the callers may pass the result of card() without
  // testing it.
  if (card == nullptr) return ServiceResult::GeneralError;
  // With a separate input copy and a separate result, a caller may pass the same buffer as input
  // and output: the card writes to neither of the caller's buffers.
  const core::ByteBuffer data(input);
  core::ByteBuffer result;
  const CardResult cardResult = operation(*card, data, result);
  if (cardResult == CardResult::Success) output.copyAssign(result);
  // The card's result is translated for success and failure alike, so the callers return it as it
  // comes.
  return service.checkCardResult(cardResult);
}

}  // namespace

// Chooses by mechanism number: 1 to 30 goes to RSA, 33 to 42 to EC. For 0, 31, 32 and anything
// above 42 the answer is NotImplemented, without a command to the card.
ServiceResult CardService::sign(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                                core::ByteBuffer& output) {
  if (inRange(mechanism, 1, 30)) return signRsa(keyReference, mechanism, input, output);
  if (inRange(mechanism, 33, 42)) return signEc(keyReference, mechanism, input, output);
  return ServiceResult::NotImplemented;
}

ServiceResult CardService::signWithFlag(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                        const core::ByteBuffer& input, core::ByteBuffer& output) {
  if (inRange(mechanism, 1, 30)) return signRsaWithFlag(keyReference, mechanism, option, input, output);
  // The EC range ends at 38 here but at 42 in sign, so 39 to 42 can be used only without the
  // option.
  if (inRange(mechanism, 33, 38)) return signEcWithFlag(keyReference, mechanism, option, input, output);
  return ServiceResult::NotImplemented;
}

ServiceResult CardService::decrypt(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                                   core::ByteBuffer& output, std::uint8_t option) {
  // The RSA operation takes no option, so the caller's value has no effect on this branch;
  // mechanism 44, for instance, goes to the next line and takes it along.
  if (isRsaDecipherMechanism(mechanism)) return decryptRsa(keyReference, mechanism, input, output);
  if (inRange(mechanism, 43, 48)) return decryptWithPso(keyReference, mechanism, option, input, output);
  return ServiceResult::NotImplemented;
}

ServiceResult CardService::encipherData(std::uint32_t keyReference, std::uint32_t mechanism,
                                        const core::ByteBuffer& input, core::ByteBuffer& output, std::uint8_t option) {
  // The same range as the second branch of decrypt, so one mechanism number serves both
  // directions. RSA mechanisms are not enciphered here and give NotImplemented.
  if (inRange(mechanism, 43, 48)) return encipher(keyReference, mechanism, option, input, output);
  return ServiceResult::NotImplemented;
}

ServiceResult CardService::signRsa(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                                   core::ByteBuffer& output) {
  // The lambda may capture the arguments by reference because runKeyOperation calls it before
  // returning. The mask keeps the low byte of the key reference: 0x0181 reaches the card object as
  // 0x81. The operations below follow the same pattern.
  return runKeyOperation(*this, card(), input, output,
                         [&](Iso7816Card& c, const core::ByteBuffer& in, core::ByteBuffer& out) {
                           return c.rsaInternalAuthenticate(keyReference & 0xFF, mechanism, in, out);
                         });
}

ServiceResult CardService::signRsaWithFlag(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                           const core::ByteBuffer& input, core::ByteBuffer& output) {
  // Differs from signRsa in the card call: it computes a signature and passes the option on, where
  // signRsa uses internal authentication.
  return runKeyOperation(*this, card(), input, output,
                         [&](Iso7816Card& c, const core::ByteBuffer& in, core::ByteBuffer& out) {
                           return c.rsaComputeSignature(keyReference & 0xFF, mechanism, option, in, out);
                         });
}

ServiceResult CardService::signEc(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                                  core::ByteBuffer& output) {
  // Reached from sign for mechanisms 33 to 42. The mechanism is passed on unchanged, so the card
  // object sees the same number that the dispatch tested.
  return runKeyOperation(*this, card(), input, output,
                         [&](Iso7816Card& c, const core::ByteBuffer& in, core::ByteBuffer& out) {
                           return c.ecInternalAuthenticate(keyReference & 0xFF, mechanism, in, out);
                         });
}

ServiceResult CardService::signEcWithFlag(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                          const core::ByteBuffer& input, core::ByteBuffer& output) {
  // Calls ecComputeSignature, which takes the option, in place of the internal authentication used
  // by signEc. The range isn't tested again, so a direct caller has to pass a fitting mechanism.
  return runKeyOperation(*this, card(), input, output,
                         [&](Iso7816Card& c, const core::ByteBuffer& in, core::ByteBuffer& out) {
                           return c.ecComputeSignature(keyReference & 0xFF, mechanism, option, in, out);
                         });
}

ServiceResult CardService::decryptRsa(std::uint32_t keyReference, std::uint32_t mechanism,
                                      const core::ByteBuffer& input, core::ByteBuffer& output) {
  // A failed deciphering leaves the caller's output as it was, so the returned result must be
  // checked before the buffer is taken for plain text.
  return runKeyOperation(*this, card(), input, output,
                         [&](Iso7816Card& c, const core::ByteBuffer& in, core::ByteBuffer& out) {
                           return c.rsaDecipher(keyReference & 0xFF, mechanism, in, out);
                         });
}

ServiceResult CardService::encipher(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                    const core::ByteBuffer& input, core::ByteBuffer& output) {
  // Here the option follows the mechanism, while encipherData takes it last; decryptWithPso and
  // decrypt differ in the same way.
  return runKeyOperation(*this, card(), input, output,
                         [&](Iso7816Card& c, const core::ByteBuffer& in, core::ByteBuffer& out) {
                           return c.encipher(keyReference & 0xFF, mechanism, option, in, out);
                         });
}

ServiceResult CardService::decryptWithPso(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                          const core::ByteBuffer& input, core::ByteBuffer& output) {
  // The counterpart of encipher: same arguments, but the card object's decipher. RSA mechanisms
  // take the separate way through decryptRsa.
  return runKeyOperation(*this, card(), input, output,
                         [&](Iso7816Card& c, const core::ByteBuffer& in, core::ByteBuffer& out) {
                           return c.decipher(keyReference & 0xFF, mechanism, option, in, out);
                         });
}

ServiceResult CardService::agreeKey(std::uint32_t keyReference, std::uint32_t mechanism,
                                    const core::ByteBuffer& publicPoint, core::ByteBuffer& sharedSecret) {
  // The input is the other side's public point and the output the secret derived with the card's
  // private key. None of the dispatching methods above leads here, and the mechanism isn't tested
  // against a range, so it reaches the card object as the caller gave it.
  return runKeyOperation(*this, card(), publicPoint, sharedSecret,
                         [&](Iso7816Card& c, const core::ByteBuffer& in, core::ByteBuffer& out) {
                           return c.ecKeyAgreement(keyReference & 0xFF, mechanism, in, out);
                         });
}

}  // namespace scframework::card
