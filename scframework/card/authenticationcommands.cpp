// VERIFY, the verification-status query and reset, CHANGE REFERENCE DATA, RESET RETRY COUNTER,
// GET CHALLENGE and EXTERNAL AUTHENTICATE. Reference data are clear only in wiping buffers
// while the command is built and sent.
#include <algorithm>
#include <cstring>

#include "platform/winerror.h"
#include "scframework/card/iso7816card.h"
#include "scframework/iso7816/commands.h"
#include "scframework/iso7816/securitybuilders.h"

namespace scframework::card {

using iso7816::AlgorithmReference;
using iso7816::ReferenceDataQualifier;

namespace {

// P1 of VERIFY that drops the verified state of the reference.
constexpr int kResetSecurityStatus = 0xFF;

// Answers that report a retry counter or a blocked reference.
bool reportsCounterState(std::uint16_t sw) {
  // The mask drops the low nibble, which holds the tries left: 63C2 becomes 63C0 and matches,
  // while 6300 stays 6300 and does not. The two blocked answers are compared whole.
  return (sw & 0xFFF0) == 0x63C0 || sw == 0x6983 || sw == 0x6984;
}

// Each call makes a fresh clear copy that belongs to the caller, so keep the result in as narrow a
// scope as the command allows.
core::ByteBuffer clearValue(const core::ProtectedBuffer& secret) {
  core::ByteBuffer clear;
  secret.getValue(clear);
  return clear;
}

}  // namespace

// Sends VERIFY with an empty data field, which asks for the state of the reference without
// presenting a value. Kind 0 uses the even instruction and kind 1 the odd one. Success means that
// the card answered the question, not that the reference is verified: after 63C2 the caller must
// look at triesRemaining.
CardResult Iso7816Card::getVerificationStatus(std::uint8_t reference, int kind, std::uint8_t& triesRemaining) {
  if (kind != 0 && kind != 1) return CardResult::GeneralError;
  const iso7816::VerifyCApdu command(kind == 1, AlgorithmReference(0), ReferenceDataQualifier(reference),
                                     iso7816::OctetString());
  const Exchange exchange = send(command);
  // The transport code goes out unchanged here, so a caller can receive values that are not
  // CardResult enumerators.
  if (exchange.transport != 0) return fromCode(exchange.transport);
  if (!exchange.response) return CardResult::GeneralError;
  const CardResult result = mapVerificationStatus(exchange.sw(), triesRemaining);
  // 9000 alone says verified; a counter, a blocked reference or 6300 says not.
  if (kind == 0 && (result == CardResult::Success || result == CardResult::VerificationFailed ||
                    result == CardResult::Blocked))
    learnVerified(reference, exchange.sw() == 0x9000);
  // 6300 says "not verified" without a counter: it must not read as verified.
  if ((result == CardResult::VerificationFailed || result == CardResult::Blocked) && reportsCounterState(exchange.sw()))
    return CardResult::Success;
  return result;
}

// Common path of verify and verifyTemplate. It owns the secret for the length of the call, and a
// missing one is turned down before anything is sent, since an empty VERIFY would be a status
// query instead of an attempt.
CardResult Iso7816Card::verifyWithData(bool oddIns, std::uint8_t reference, OwnedSecret data,
                                       std::uint8_t& triesRemaining) {
  if (isMissing(data.get())) return CardResult::InvalidParameter;
  const iso7816::VerifyCApdu command(oddIns, AlgorithmReference(0), ReferenceDataQualifier(reference),
                                     iso7816::OctetString(clearValue(*data)));
  const Exchange exchange = send(command);
  // Held back by the stack for want of its secure channel: a failure of secure messaging, as an
  // answer that does not come protected.
  if (exchange.transport != 0) return secureMessagingOrGeneral(exchange.transport);
  if (!exchange.response) return CardResult::GeneralError;
  // The result is kept because the test below pairs it with the raw status word: Success marks the
  // reference verified, 63CX clears the mark, and other answers, such as 6983, leave what was
  // learnt as it is.
  const CardResult result = mapVerificationStatus(exchange.sw(), triesRemaining);
  // A PIN accepted is verified; one refused with a counter is not any more.
  if (!oddIns && (result == CardResult::Success || (exchange.sw() & 0xFFF0) == 0x63C0))
    learnVerified(reference, result == CardResult::Success);
  return result;
}

CardResult Iso7816Card::verify(std::uint8_t reference, OwnedSecret data, std::uint8_t& triesRemaining) {
  return verifyWithData(false, reference, std::move(data), triesRemaining);
}

CardResult Iso7816Card::verifyTemplate(std::uint8_t reference, OwnedSecret data, std::uint8_t& triesRemaining) {
  return verifyWithData(true, reference, std::move(data), triesRemaining);
}

// Shared by both reset variants: P1 is FF and the data field stays empty. Of the transport
// failures only a card reset is told apart, and the others become GeneralError.
CardResult Iso7816Card::resetSecurityStatusWithIns(bool oddIns, std::uint8_t reference) {
  const iso7816::VerifyCApdu command(oddIns, AlgorithmReference(kResetSecurityStatus),
                                     ReferenceDataQualifier(reference), iso7816::OctetString());
  const Exchange exchange = send(command);
  if (exchange.transport != 0)
    return exchange.transport == static_cast<DWORD>(SCARD_W_RESET_CARD) ? CardResult::CardReset
                                                                         : CardResult::GeneralError;
  if (!exchange.response) return CardResult::GeneralError;
  // Only 9000 says the status was reset; a warning such as 6200 does not.
  if (exchange.sw() == 0x9000) {
    // What is learnt concerns the even instruction only, as in getVerificationStatus and
    // verifyWithData.
    if (!oddIns) learnVerified(reference, false);
    return CardResult::Success;
  }
  // The mapping needs a place for the counter, but this operation has no output for it, so the
  // value is dropped.
  std::uint8_t tries = kNoRetryCounter;
  const CardResult result = mapVerificationStatus(exchange.sw(), tries);
  // 9000 has already returned above, so a Success at this point stems from another status word and
  // must not tell the caller that the state was dropped.
  return result == CardResult::Success ? CardResult::GeneralError : result;
}

CardResult Iso7816Card::resetSecurityStatus(std::uint8_t reference) { return resetSecurityStatusWithIns(false, reference); }

CardResult Iso7816Card::resetSecurityStatusTemplate(std::uint8_t reference) {
  return resetSecurityStatusWithIns(true, reference);
}

// Last step of the change and reset commands: sends, then maps the answer like a VERIFY answer but
// discards the counter. The null check covers a builder that yields no command.
CardResult Iso7816Card::sendReferenceDataCommand(const iso7816::CommandApdu* command) {
  if (command == nullptr) return CardResult::GeneralError;
  const Exchange exchange = send(*command);
  if (exchange.transport != 0) return secureMessagingOrGeneral(exchange.transport);
  if (!exchange.response) return CardResult::GeneralError;
  std::uint8_t tries = kNoRetryCounter;
  return mapVerificationStatus(exchange.sw(), tries);
}

// Both values must be present, and the check comes before either one is made clear.
CardResult Iso7816Card::changeReferenceData(std::uint8_t reference, OwnedSecret currentData, OwnedSecret newData) {
  if (isMissing(currentData.get()) || isMissing(newData.get())) return CardResult::InvalidParameter;
  iso7816::ChangeReferenceDataCApduBuilder builder;
  builder.setKeyReference(ReferenceDataQualifier(reference))
      .setOldData(clearValue(*currentData))
      .setNewData(clearValue(*newData));
  // The command that build() returns is a temporary that lives to the end of this full expression,
  // so the raw pointer stays valid throughout the call.
  return sendReferenceDataCommand(builder.build().get());
}

// The resetting code is only borrowed, while the new data are owned and end with the call. P1 00
// announces both values in the data field, code first.
CardResult Iso7816Card::resetRetryCounter(std::uint8_t reference, const core::ProtectedBuffer* resettingCode,
                                          OwnedSecret newData) {
  if (isMissing(resettingCode) || isMissing(newData.get())) return CardResult::InvalidParameter;
  // The builder receives pointers and lengths, so these copies are named locals that outlive both
  // the building and the sending.
  const core::ByteBuffer code = clearValue(*resettingCode), fresh = clearValue(*newData);
  iso7816::ResetRetryCounterCApduBuilder builder;
  builder.setP1(0x00)
      .setKeyReference(ReferenceDataQualifier(reference))
      .setResettingCode(code.data(), code.size())
      .setNewDataBytes(fresh.data(), fresh.size());
  return sendReferenceDataCommand(builder.build().get());
}

// Unlike resetRetryCounter, missing new data are no error here: they select P1 03, which resets
// the counter alone, while P1 02 also sets a new value.
CardResult Iso7816Card::resetRetryCounterWithoutCodeIns(bool oddIns, std::uint8_t reference, OwnedSecret newData) {
  iso7816::ResetRetryCounterCApduBuilder builder;
  builder.setOddIns(oddIns).setKeyReference(ReferenceDataQualifier(reference));
  // Declared outside the branch so that the bytes handed to the builder still exist when the
  // command is built and sent.
  core::ByteBuffer fresh;
  if (isMissing(newData.get())) {
    builder.setP1(0x03);
  } else {
    fresh = clearValue(*newData);
    builder.setP1(0x02).setNewDataBytes(fresh.data(), fresh.size());
  }
  return sendReferenceDataCommand(builder.build().get());
}

CardResult Iso7816Card::resetRetryCounterWithoutCode(std::uint8_t reference, OwnedSecret newData) {
  return resetRetryCounterWithoutCodeIns(false, reference, std::move(newData));
}

CardResult Iso7816Card::resetRetryCounterWithoutCodeTemplate(std::uint8_t reference, OwnedSecret newData) {
  return resetRetryCounterWithoutCodeIns(true, reference, std::move(newData));
}

// The length is only checked against the card's maximum, and the request is for that maximum. With
// a maximum of 8 and a length of 4, the card is asked for 8 bytes and the buffer ends up 8 long.
// The buffer is resized before the send, so a failure does not restore it.
CardResult Iso7816Card::getChallenge(core::ByteBuffer& challenge, std::size_t length) {
  const std::size_t size = maxChallengeLength();
  if (length > size) return CardResult::InvalidParameter;
  challenge.resize(0, false);
  challenge.resize(size, false);
  const Exchange exchange = send(*iso7816::makeGetChallengeCApdu(size));
  if (!exchange.answered() || exchange.sw() != 0x9000) return CardResult::GeneralError;
  const core::ByteBuffer data = exchange.response->getData();
  // Bounds the copy to the buffer if the card returns more than was asked for.
  const std::size_t n = std::min(data.size(), size);
  if (n != 0) std::memcpy(challenge.data(), data.data(), n);
  return CardResult::Success;
}

// The buffer's size on entry serves as the length. It is passed by value, so the resizing inside
// getChallenge does not affect it.
CardResult Iso7816Card::getKeyChallenge(std::uint8_t, std::uint8_t, core::ByteBuffer& challenge) {
  return getChallenge(challenge, challenge.size());
}

// The first two arguments are ignored. The answer is mapped as for VERIFY, but no verified state
// is learnt from it, and any failed exchange gives GeneralError.
CardResult Iso7816Card::externalAuthenticate(std::uint8_t, std::uint8_t, const core::ProtectedBuffer* data,
                                             std::uint8_t& triesRemaining) {
  if (isMissing(data)) return CardResult::InvalidParameter;
  iso7816::ExternalAuthenticateCApduBuilder builder;
  builder.setData(clearValue(*data));
  const auto command = builder.build();
  command->setHideData(true);  // the authentication data stay out of the trace
  const Exchange exchange = send(*command);
  if (!exchange.answered()) return CardResult::GeneralError;
  return mapVerificationStatus(exchange.sw(), triesRemaining);
}

}  // namespace scframework::card
