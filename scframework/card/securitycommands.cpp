// Algorithm selections and the key operations: MSE SET, then INTERNAL AUTHENTICATE or PERFORM
// SECURITY OPERATION. The input goes to the card as given.
#include <cstring>

#include "scframework/card/iso7816card.h"

namespace scframework::card {

using iso7816::AlgorithmLongReference;
using iso7816::AlgorithmReference;

namespace {

// MSE SET P1: computation (decipherment, internal authentication, key agreement) / encipherment.
constexpr std::uint8_t kMseCompute = 0x41;
// Used by encipher alone. Every other operation here, signatures and key agreement included,
// passes kMseCompute.
constexpr std::uint8_t kMseEncipher = 0x81;
// MSE SET P2, the control reference template.
constexpr std::uint8_t kCrtAuthentication = 0xA4;
constexpr std::uint8_t kCrtSignature = 0xB6;
// Shared by deciphering, enciphering and key agreement, so P2 alone does not tell these apart. P1
// separates enciphering from the other two.
constexpr std::uint8_t kCrtConfidentiality = 0xB8;
// The EC operations ask for 256 bytes whatever the card's limits.
constexpr std::uint64_t kEcResponseLength = 256;

// Both bounds belong to the range: with 14 and 17 as limits, 17 passes and 18 does not.
bool inRange(std::uint32_t value, std::uint32_t low, std::uint32_t high) { return value >= low && value <= high; }

}  // namespace

// Applied to the answers of both MSE SET and the operation, so the result does not tell which step
// the card refused. Status 6982 (security status not satisfied) and 6985 (conditions of use not
// satisfied) become AccessDenied, and any other error, such as 6A88, ends as GeneralError.
CardResult Iso7816Card::mapOperationStatus(std::uint16_t sw) {
  if (sw == 0x9000) return CardResult::Success;
  if (sw == 0x6982 || sw == 0x6985) return CardResult::AccessDenied;
  return CardResult::GeneralError;
}

CardResult Iso7816Card::setRsaInternalAuthenticateAlgorithm(std::uint32_t mechanism) {
  // All accepted mechanisms lead to the same reference, so the card is not told which one was
  // asked for. Mechanism 7 falls between the ranges and is refused before the builder is touched.
  if (!inRange(mechanism, 1, 6) && !inRange(mechanism, 14, 17)) return CardResult::NotImplemented;
  m_mseSetBuilder->setAlgorithmReference(AlgorithmReference(0x02));
  return CardResult::Success;
}

CardResult Iso7816Card::setRsaSignatureAlgorithm(std::uint32_t mechanism, std::uint8_t) {
  // Narrower than the internal authentication above: mechanism 1 is accepted there but refused
  // here. The option byte plays no part in the choice.
  if (mechanism == 4) m_mseSetBuilder->setAlgorithmReference(AlgorithmReference(0x12));
  else if (mechanism == 15) m_mseSetBuilder->setAlgorithmReference(AlgorithmReference(0x42));
  else return CardResult::NotImplemented;
  return CardResult::Success;
}

CardResult Iso7816Card::setEcInternalAuthenticateAlgorithm(std::uint32_t mechanism) {
  // The ten mechanisms 33 to 42 share one long reference, whereas a signature picks its reference
  // by mechanism.
  if (!inRange(mechanism, 33, 42)) return CardResult::NotImplemented;
  m_mseSetBuilder->setAlgorithmLongReference(AlgorithmLongReference(0xFF200800));
  return CardResult::Success;
}

CardResult Iso7816Card::setEcSignatureAlgorithm(std::uint32_t mechanism, std::uint8_t) {
  std::uint32_t reference = 0;
  // Mechanisms 33 and 34 share a reference, and the others have one each: 37 gives 0xFF150800. The
  // initial 0 never reaches the builder, because the default case returns first.
  switch (mechanism) {
    case 33:
    case 34:
      reference = 0xFF110800;
      break;
    case 35:
      reference = 0xFF130800;
      break;
    case 36:
      reference = 0xFF140800;
      break;
    case 37:
      reference = 0xFF150800;
      break;
    case 38:
      reference = 0xFF160800;
      break;
    default:
      return CardResult::NotImplemented;
  }
  m_mseSetBuilder->setAlgorithmLongReference(AlgorithmLongReference(reference));
  return CardResult::Success;
}

CardResult Iso7816Card::setRsaDecipherAlgorithm(std::uint32_t mechanism) {
  if (mechanism != 1) return CardResult::NotImplemented;
  m_mseSetBuilder->setAlgorithmReference(AlgorithmReference(0x1A));
  return CardResult::Success;
}

CardResult Iso7816Card::setKeyAgreementAlgorithm(std::uint32_t mechanism) {
  // Only one mechanism is known here. A refusal leaves the builder's algorithm as it was, and
  // ecKeyAgreement then returns without sending.
  if (mechanism != 32) return CardResult::NotImplemented;
  m_mseSetBuilder->setAlgorithmLongReference(AlgorithmLongReference(0xFF300400));
  return CardResult::Success;
}

// Accepts every mechanism and option. Unlike the set functions, the two check functions write
// nothing into the MSE SET builder.
CardResult Iso7816Card::checkEncipherAlgorithm(std::uint32_t, std::uint8_t) { return CardResult::Success; }
CardResult Iso7816Card::checkDecipherAlgorithm(std::uint32_t, std::uint8_t) { return CardResult::Success; }

// Keeps the low eight bits only: 0x9B stays 0x9B, and 0x019B becomes 0x9B too.
std::uint8_t Iso7816Card::mapKeyReference(std::uint32_t keyReference) { return static_cast<std::uint8_t>(keyReference); }

// Takes the signature by value so that its storage can be moved into the output without another
// copy. Only the EC operations come through here, and this body passes their answer on unchanged.
core::ByteBuffer& Iso7816Card::postProcessSignature(core::ByteBuffer signature, core::ByteBuffer& output) {
  output.moveAssign(std::move(signature));
  return output;
}

// The common second half of every key operation. The caller has already put any algorithm into the
// shared MSE SET builder and built its own command; this adds the key and P1/P2, sends the
// environment and then the command. A null operation means the caller's build failed, and nothing
// is sent.
CardResult Iso7816Card::performSecurityOperation(std::uint32_t keyReference, std::uint8_t p1, std::uint8_t p2,
                                                 const iso7816::CommandApdu* operation, core::ByteBuffer& output,
                                                 bool signature) {
  // Built from the input already: the output may be the same buffer.
  if (operation == nullptr) return CardResult::GeneralError;
  m_mseSetBuilder->setKeyReference(iso7816::ReferenceDataQualifier(mapKeyReference(keyReference)));
  m_mseSetBuilder->setP1(p1).setP2(p2);
  // From here on each failure leaves the output empty, so a caller never finds old bytes next to
  // an error. After a null operation the output is still untouched.
  output.resize(0, false);
  const Exchange environment = send(*m_mseSetBuilder->build());
  if (!environment.answered()) return CardResult::GeneralError;
  // A refused environment has to end the call. Otherwise the operation would run with whatever key
  // and algorithm the card had selected before.
  if (environment.sw() != 0x9000) return mapOperationStatus(environment.sw());
  const Exchange exchange = send(*operation);
  if (!exchange.answered()) return CardResult::GeneralError;
  if (exchange.sw() != 0x9000) return mapOperationStatus(exchange.sw());
  if (signature) postProcessSignature(exchange.response->getData(), output);
  else output = exchange.response->getData();
  return CardResult::Success;
}

CardResult Iso7816Card::rsaInternalAuthenticate(std::uint32_t keyReference, std::uint32_t mechanism,
                                                const core::ByteBuffer& data, core::ByteBuffer& output) {
  // The selection comes first so that an unsupported mechanism costs no card traffic. The output
  // keeps its old content in that case, because it is cleared only in performSecurityOperation.
  const CardResult selection = setRsaInternalAuthenticateAlgorithm(mechanism);
  if (selection != CardResult::Success) return selection;
  const auto operation = iso7816::InternalAuthenticateCApduBuilder().setData(data.data(), data.size()).setNe(maxResponseLength()).build();
  return performSecurityOperation(keyReference, kMseCompute, kCrtAuthentication, operation.get(), output, false);
}

CardResult Iso7816Card::rsaComputeSignature(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                            const core::ByteBuffer& data, core::ByteBuffer& output) {
  const CardResult selection = setRsaSignatureAlgorithm(mechanism, option);
  if (selection != CardResult::Success) return selection;
  const auto operation = iso7816::PsoCdsCApduBuilder().setData(data.data(), data.size()).setNe(maxResponseLength()).build();
  // The final false sends the answer straight to the output, without postProcessSignature.
  return performSecurityOperation(keyReference, kMseCompute, kCrtSignature, operation.get(), output, false);
}

CardResult Iso7816Card::ecInternalAuthenticate(std::uint32_t keyReference, std::uint32_t mechanism,
                                               const core::ByteBuffer& data, core::ByteBuffer& output) {
  const CardResult selection = setEcInternalAuthenticateAlgorithm(mechanism);
  if (selection != CardResult::Success) return selection;
  const auto operation = iso7816::InternalAuthenticateCApduBuilder().setData(data.data(), data.size()).setNe(kEcResponseLength).build();
  // The true flag routes the answer through postProcessSignature, although the command is an
  // authentication: both EC operations return a signature.
  return performSecurityOperation(keyReference, kMseCompute, kCrtAuthentication, operation.get(), output, true);
}

CardResult Iso7816Card::ecComputeSignature(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                           const core::ByteBuffer& data, core::ByteBuffer& output) {
  const CardResult selection = setEcSignatureAlgorithm(mechanism, option);
  if (selection != CardResult::Success) return selection;
  const auto operation = iso7816::PsoCdsCApduBuilder().setData(data.data(), data.size()).setNe(kEcResponseLength).build();
  return performSecurityOperation(keyReference, kMseCompute, kCrtSignature, operation.get(), output, true);
}

CardResult Iso7816Card::rsaDecipher(std::uint32_t keyReference, std::uint32_t mechanism,
                                    const core::ByteBuffer& cryptogram, core::ByteBuffer& output) {
  // Unlike decipher below, this selects an algorithm reference and sends the cryptogram with
  // INTERNAL AUTHENTICATE.
  const CardResult selection = setRsaDecipherAlgorithm(mechanism);
  if (selection != CardResult::Success) return selection;
  const auto operation =
      iso7816::InternalAuthenticateCApduBuilder().setData(cryptogram.data(), cryptogram.size()).setNe(maxResponseLength()).build();
  // The answer is the deciphered plain text.
  if (operation) operation->setHideResponse(true);
  return performSecurityOperation(keyReference, kMseCompute, kCrtConfidentiality, operation.get(), output, false);
}

CardResult Iso7816Card::encipher(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                 const core::ByteBuffer& data, core::ByteBuffer& output) {
  const CardResult check = checkEncipherAlgorithm(mechanism, option);
  if (check != CardResult::Success) return check;
  // The builder gets its own copy of the input, which keeps the caller's data intact and lets data
  // and output be one buffer. The answer is cipher text, so it is not hidden as the deciphered
  // ones are.
  const auto operation = iso7816::PsoEncCApduBuilder().setData(core::ByteBuffer(data)).setNe(maxResponseLength()).build();
  return performSecurityOperation(keyReference, kMseEncipher, kCrtConfidentiality, operation.get(), output, false);
}

CardResult Iso7816Card::decipher(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                 const core::ByteBuffer& cryptogram, core::ByteBuffer& output) {
  const CardResult check = checkDecipherAlgorithm(mechanism, option);
  if (check != CardResult::Success) return check;
  // The cryptogram is copied for the same reason as in encipher.
  const auto operation = iso7816::PsoDecCApduBuilder().setData(core::ByteBuffer(cryptogram)).setNe(maxResponseLength()).build();
  // The answer is the deciphered plain text.
  if (operation) operation->setHideResponse(true);
  return performSecurityOperation(keyReference, kMseCompute, kCrtConfidentiality, operation.get(), output, false);
}

CardResult Iso7816Card::ecKeyAgreement(std::uint32_t keyReference, std::uint32_t mechanism,
                                       const core::ByteBuffer& publicPoint, core::ByteBuffer& output) {
  const CardResult selection = setKeyAgreementAlgorithm(mechanism);
  if (selection != CardResult::Success) return selection;
  // 00 in front of the other party's point.
  core::ByteBuffer data(publicPoint.size() + 1);
  // Copying starts at offset 1, and the leading 00 is the byte the new buffer was created with. An
  // uncompressed P-384 point of 97 bytes becomes 98. The empty check avoids giving memcpy a
  // pointer that may be null.
  if (!publicPoint.empty()) std::memcpy(data.data() + 1, publicPoint.data(), publicPoint.size());
  const auto operation = iso7816::PsoDecCApduBuilder().setData(std::move(data)).setNe(kEcResponseLength).build();
  // The answer is the shared secret.
  if (operation) operation->setHideResponse(true);
  // The secret is not a signature, so the last argument is false and it bypasses
  // postProcessSignature.
  return performSecurityOperation(keyReference, kMseCompute, kCrtConfidentiality, operation.get(), output, false);
}

}  // namespace scframework::card
