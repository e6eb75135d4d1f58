/*
 * Provides the common ground for the card's commands: a single way to the connection, the
 * translation of status words into results, and default answers for operations and size limits. A
 * command enters through send, which rejects what cannot be transmitted, drops remembered
 * verification states that the command might change, and then transmits. The caller passes the
 * status word to mapStatusWord, or to mapVerificationStatus when the number of remaining tries
 * matters. The connection may be null, and the code here checks for that before using it.
 */
#include "scframework/card/iso7816card.h"

#include "platform/winerror.h"

namespace scframework::card {

// The null test must stay first, since the later tests use the pointer.
bool isMissing(const core::ProtectedBuffer* buffer) {
  return buffer == nullptr || buffer->empty() || buffer->protectedBytes().empty();
}

Iso7816Card::Iso7816Card(iso7816::ApduStack* connection)
    : m_mseSetBuilder(std::make_unique<iso7816::MseSetCApduBuilder>()), m_connection(connection) {
  m_mseSetBuilder->setP1(0x41).setP2(0xB6);
}

Iso7816Card::~Iso7816Card() = default;

std::vector<std::uint8_t> Iso7816Card::getAtr() {
  if (m_connection == nullptr) return {};
  return m_connection->getAtr().toVector();
}

bool Iso7816Card::isContactless() { return m_connection != nullptr && m_connection->checkContactless(); }

// Failures found here use the same transport field as those of the connection, so callers need
// only one check. Both early returns come before the learnt states are touched: a command that is
// not sent forgets nothing.
Iso7816Card::Exchange Iso7816Card::send(const iso7816::CommandApdu& command, bool inTransaction) {
  Exchange exchange;
  if (m_connection == nullptr) {
    exchange.transport = static_cast<DWORD>(SCARD_E_INVALID_HANDLE);
    return exchange;
  }
  if (command.getNc() > iso7816::kMaxNc) {
    exchange.transport = static_cast<DWORD>(SCARD_E_INVALID_PARAMETER);
    return exchange;
  }
  // This runs before transmitting because a command may take effect on the card even when its
  // answer is lost.
  noteCommandForLearntVerified(command);
  exchange.transport = m_connection->transmit(command, exchange.response, inTransaction);
  return exchange;
}

// No value means that nothing is known about the reference, which differs from a learnt false.
std::optional<bool> Iso7816Card::learntVerified(std::uint8_t reference) const {
  const auto found = m_learntVerified.find(reference);
  if (found == m_learntVerified.end()) return std::nullopt;
  return found->second;
}

// The listed instructions keep the learnt states and any other one clears them, so a new
// instruction is treated as state-changing until it is added to the list.
void Iso7816Card::noteCommandForLearntVerified(const iso7816::CommandApdu& command) {
  if (m_learntVerified.empty()) return;
  // A SELECT forgets too: a reference learnt is the one of the application then selected.
  switch (command.getIns()) {
    case 0xB0:
    case 0xB1:  // READ BINARY
    case 0xC0:  // GET RESPONSE
    case 0xCA:
    case 0xCB:  // GET DATA
    case 0xDA:
    case 0xDB:  // PUT DATA
    case 0x47:  // GENERATE ASYMMETRIC KEY PAIR
    case 0x87:  // GENERAL AUTHENTICATE
    case 0x22:  // MANAGE SECURITY ENVIRONMENT
    case 0x2A:  // PERFORM SECURITY OPERATION
    case 0x84:  // GET CHALLENGE
      return;
    // VERIFY with data presents a PIN and therefore clears the states; without data it does so
    // only for a P1 other than 00 and FF.
    case 0x20:
      // The status query and the logout: their answers are learnt by the operation itself.
      if (!command.hasData() && (command.getP1() == 0x00 || command.getP1() == 0xFF)) return;
      break;
    default:
      break;
  }
  // All references are dropped, not only the one the command names.
  m_learntVerified.clear();
}

CardResult Iso7816Card::secureMessagingOrGeneral(DWORD transport) {
  return transport == static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION) ? CardResult::SecureMessagingError
                                                                      : CardResult::GeneralError;
}

// Compares whole status words, so a family such as 63Cx is not recognised here: 63C2 goes to
// unmappedStatusWord. Verification answers need mapVerificationStatus first.
CardResult Iso7816Card::mapStatusWord(std::uint16_t sw) {
  switch (sw) {
    case 0x9000:
    case 0x6200:
      return CardResult::Success;
    case 0x6283:
    case 0x6285:
      return CardResult::FileDeactivated;
    case 0x6300:
      return CardResult::VerificationFailed;
    case 0x6600:
      return CardResult::SecurityIssue;
    case 0x6700:
      return CardResult::WrongLength;
    case 0x6800:
    case 0x6881:
    case 0x6883:
    case 0x6A00:
    case 0x6A80:
    case 0x6A86:
    case 0x6B00:
    case 0x6D00:
    case 0x6E00:
      return CardResult::InvalidParameter;
    case 0x6882:
    case 0x6987:
    case 0x6988:
      return CardResult::SecureMessagingError;
    case 0x6982:
      return CardResult::AccessDenied;
    case 0x6983:
      return CardResult::Blocked;
    case 0x6985:
      return CardResult::ConditionsNotSatisfied;
    case 0x6986:
      return CardResult::NoCurrentFile;
    case 0x6999:
      return CardResult::SelectionFailed;
    case 0x6A81:
      return CardResult::NotSupported;
    case 0x6A82:
    case 0x6A83:
    case 0x6A88:
      return CardResult::NotFound;
    case 0x6A84:
      return CardResult::NoMemory;
    case 0x6A89:
    case 0x6A8A:
      return CardResult::AlreadyExists;
    default:
      return unmappedStatusWord(sw);
  }
}

// The parameter triesRemaining is written only for 9000, 6300, 6983, 6984 and 63C0 to 63CF; other
// statuses leave the caller's value as it was.
CardResult Iso7816Card::mapVerificationStatus(std::uint16_t sw, std::uint8_t& triesRemaining) {
  if (sw == 0x9000) {
    triesRemaining = kNoRetryCounter;
    return CardResult::Success;
  }
  // 63C0 reports a failed attempt with no tries left, so it counts as blocked and is kept out of
  // the range below.
  if (sw == 0x63C0 || sw == 0x6983 || sw == 0x6984) {
    triesRemaining = 0;
    return CardResult::Blocked;
  }
  if ((sw >> 8) == 0x63 && (sw & 0xFF) >= 0xC1 && (sw & 0xFF) <= 0xCF) {
    // The low four bits hold the count: 63C2 gives 2 tries.
    triesRemaining = static_cast<std::uint8_t>(sw & 0x0F);
    return CardResult::VerificationFailed;
  }
  if (sw == 0x6300) {
    triesRemaining = kNoRetryCounter;
    return CardResult::VerificationFailed;
  }
  // This must precede the fallback, which would report the general WrongLength.
  if (sw == 0x6700) return CardResult::WrongPinLength;
  return mapStatusWord(sw);
}

CardResult Iso7816Card::reservedOperationA() { return CardResult::NotSupported; }
CardResult Iso7816Card::reservedOperationB() { return CardResult::NotSupported; }
CardResult Iso7816Card::reservedOperationC() { return CardResult::NotSupported; }

CardResult Iso7816Card::setReferenceData(std::uint8_t, OwnedSecret) { return CardResult::NotSupported; }

CardResult Iso7816Card::resizeFile(std::uint16_t, std::uint32_t) { return CardResult::NotSupported; }

CardResult Iso7816Card::generateKeyPair(std::uint8_t, core::ByteBuffer& publicKey) {
  // The buffer is emptied although nothing is generated, so an earlier key cannot pass for a new
  // one.
  publicKey.resize(0, false);
  return CardResult::NotImplemented;
}

CardResult Iso7816Card::generateKeyPairRaw(std::uint8_t, core::ByteBuffer& output) {
  output.resize(0, false);
  return CardResult::NotImplemented;
}

CardResult Iso7816Card::readPublicKey(std::uint8_t, std::uint32_t, core::ByteBuffer&) {
  return CardResult::NotImplemented;
}

CardResult Iso7816Card::readPublicKeyData(std::uint8_t, std::uint32_t, core::ByteBuffer&) {
  return CardResult::NotImplemented;
}

CardResult Iso7816Card::setObjectState(std::uint16_t, std::uint32_t, bool, bool) { return CardResult::NotSupported; }

CardResult Iso7816Card::setObjectStateData(std::uint16_t, std::uint32_t, const core::ByteBuffer&) {
  return CardResult::NotSupported;
}

std::size_t Iso7816Card::maxResponseLength() {
  return extendedLengthSupported() ? maxExtendedResponseLength() : maxShortResponseLength();
}
std::size_t Iso7816Card::maxShortResponseLength() { return 256; }
// The same as the short length, so enabling extended length alone does not enlarge the reads; this
// limit has to be raised as well.
std::size_t Iso7816Card::maxExtendedResponseLength() { return 256; }
std::size_t Iso7816Card::maxCommandDataLength() {
  return extendedLengthSupported() ? maxExtendedCommandDataLength() : maxShortCommandDataLength();
}
// A short command has one length byte for its data, hence 255. updateBinary compares with this
// value before it shrinks its chunk for secure messaging.
std::size_t Iso7816Card::maxShortCommandDataLength() { return 255; }
std::size_t Iso7816Card::maxExtendedCommandDataLength() { return 255; }
std::size_t Iso7816Card::maxChallengeLength() { return 16; }
bool Iso7816Card::extendedLengthSupported() { return false; }
bool Iso7816Card::fileResizeSupported() { return false; }
bool Iso7816Card::pathSelectionSupported() { return false; }

}  // namespace scframework::card
