/*
 * Wraps a command, sends it, and verifies and deciphers the answer, carrying a counter (m_ssc), a
 * command MAC chain (m_mcv) and a response MAC chain (m_rmcv) from one command to the next.
 * sendProtected drives the path: the claim of the stored record when the session is shared,
 * wrapCommand, transmission in one or several pieces, gather, then the judgement of the base
 * class. wrapCommand moves the counter and the command chain and leaves the IV input that
 * unwrapResponse needs, so the two must alternate. endSession destroys the cipher and both MACs,
 * so a later session needs new ones installed.
 */
#include "scframework/opacity/smpivencapsulationlayer.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/winerror.h"

namespace scframework::opacity {

using iso7816::CommandApdu;
using iso7816::CommandApduBuffer;
using iso7816::ResponseApdu;
using iso7816::ResponseApduBuffer;
using iso7816::SmBytes;

namespace {

constexpr std::size_t kPieceBytes = 255;
constexpr std::uint64_t kShortCommandNe = 256;
// The shortest digest accepted as a command or response MAC.
constexpr std::size_t kMacBytes = 8;

}  // namespace

SmPivEncapsulationLayer::SmPivEncapsulationLayer(iso7816::ApduStack* next)
    : SmIsoEncapsulationLayer(next, {kMacChainingBytes, kStoredChainingBytes, true}),
      m_mcv(kMacChainingBytes),
      m_rmcv(kMacChainingBytes) {}

SmPivEncapsulationLayer::~SmPivEncapsulationLayer() = default;

void SmPivEncapsulationLayer::setResponseMac(std::unique_ptr<crypto::Hash> mac) { m_pResponseMac = std::move(mac); }

void SmPivEncapsulationLayer::openChannel() {
  m_mcv = SmBytes(kMacChainingBytes);
  m_rmcv = SmBytes(kMacChainingBytes);
  m_responseIvInput.wipe();
  m_session.keepPrivate();
  activate();
}

SmBytes SmPivEncapsulationLayer::storedChaining() const {
  // Bytes 0 to 15 hold the command chain and bytes 16 to 31 the response chain; takeState splits
  // at the same place.
  SmBytes chains(m_mcv);
  chains.resize(m_mcv.size() + m_rmcv.size(), true);
  std::memcpy(chains.data() + m_mcv.size(), m_rmcv.data(), m_rmcv.size());
  return chains;
}

void SmPivEncapsulationLayer::takeState(const SmBytes& counter, const SmBytes& storedChaining) {
  // Checked before anything is assigned, so a refused record leaves counter and chains as they
  // were. A command claimed but not yet answered has stored 16 bytes instead of 32 and is turned
  // away here.
  if (storedChaining.size() != kStoredChainingBytes) throw std::length_error("stored chaining value of another form");
  m_ssc = counter;
  m_mcv = SmBytes(storedChaining.data(), kMacChainingBytes);
  m_rmcv = SmBytes(storedChaining.data() + kMacChainingBytes, kMacChainingBytes);
}

bool SmPivEncapsulationLayer::share() { return m_bActive && m_session.publish(m_ssc, storedChaining()); }

void SmPivEncapsulationLayer::endSession(Answer why) {
  // Read before the base class ends the session, because the handler at the end must learn how the
  // session stood while it ran.
  const bool shared = m_session.isShared();
  m_mcv = SmBytes(kMacChainingBytes);
  m_rmcv = SmBytes(kMacChainingBytes);
  m_responseIvInput.wipe();
  m_pCipher.reset();
  m_pMac.reset();
  m_pResponseMac.reset();
  // Inactive, counter zeroed, remembered as ended so that it is never taken back.
  SmIsoEncapsulationLayer::endSession(why);
  if (m_onSessionEnd) m_onSessionEnd(why, shared);
}

SmBytes SmPivEncapsulationLayer::buildCryptogramObject(crypto::SymmetricCipher& cipher,
                                                       const crypto::ISO9797Padding& padding, std::uint8_t ins,
                                                       const SmBytes& data) {
  // An even INS gives 87 01 in the ISO form.
  return SmIsoEncapsulationLayer::buildCryptogramObject(cipher, padding, static_cast<std::uint8_t>(ins & 0xFE),
                                                        data);
}

// The counter handed in is dropped and the command chain takes its place, so this override suits
// commands only.
SmBytes SmPivEncapsulationLayer::buildMacInput(const crypto::ISO9797Padding*, const SmBytes& paddedHeader,
                                               const SmBytes&, const SmBytes& first, const SmBytes& second) {
  return SmIsoEncapsulationLayer::buildMacInput(nullptr, paddedHeader, m_mcv, first, second);
}

// Each call moves the counter and the command chain, so a command is wrapped once per sending. The
// counter advances before the cryptogram is built, and the MAC is computed over the previous chain
// value before m_mcv takes the new one.
std::unique_ptr<CommandApdu> SmPivEncapsulationLayer::wrapCommand(const CommandApdu& command) {
  const std::unique_ptr<crypto::ISO9797Padding> padding = makePadding();
  const SmBytes paddedHeader = padding->pad(protectedHeader(command));

  iso7816::incrementCounter(m_ssc);
  // The first byte is changed in a copy: a counter ending in 05 gives 80 00 ... 05 here, while
  // m_ssc itself stays intact for the next command.
  m_responseIvInput = m_ssc;
  if (!m_responseIvInput.empty()) m_responseIvInput[0] = 0x80;

  const SmBytes cryptogramObject = buildCommandCryptogramObject(command, *padding);
  // 97 01 00 only for a command with Le.
  static const std::uint8_t kLeObject[] = {0x97, 0x01, 0x00};
  const SmBytes leObject = command.getNe() != 0 ? SmBytes(kLeObject, sizeof kLeObject) : SmBytes();
  const SmBytes macInput = buildMacInput(nullptr, paddedHeader, m_ssc, cryptogramObject, leObject);
  SmBytes mac = m_pMac->digest(macInput);
  if (mac.size() < kMacBytes) throw std::length_error("secure-messaging MAC shorter than 8 bytes");
  m_mcv = std::move(mac);
  return buildProtectedCommand(command, cryptogramObject, leObject, m_mcv, true);
}

std::unique_ptr<ResponseApdu> SmPivEncapsulationLayer::unwrapResponse(std::unique_ptr<ResponseApdu> response) {
  // Set first, so that each early return below leaves the answer marked as refused.
  m_lastAnswer = Answer::kRefused;
  if (!response || !m_pResponseMac || m_responseIvInput.empty()) return faultResponse();
  const ResponseApduBuffer received(*response);
  response.reset();

  const SmBytes& data = received.dataBuffer();
  ProtectedResponse parts;
  if (!parseProtectedResponse(data.data(), data.size(), parts)) return faultResponse();

  const SmBytes cryptogramObject(parts.cryptogramObject, parts.cryptogramObjectLength);
  // Four bytes: tag 99, length 02 and the two status bytes.
  const SmBytes statusObject(parts.statusObject, 4);
  // The base form is called directly, since the override would put m_mcv where the response chain
  // belongs. A response has no header, hence the empty one.
  const SmBytes macInput =
      SmIsoEncapsulationLayer::buildMacInput(nullptr, SmBytes(), m_rmcv, cryptogramObject, statusObject);
  SmBytes rmac = m_pResponseMac->digest(macInput);
  if (rmac.size() < kMacBytes || !macMatches(rmac, parts.mac)) return faultResponse();

  // Nothing is deciphered before the MAC has matched, and a failed decipherment returns before the
  // response chain moves.
  deriveIv(m_responseIvInput, true);
  SmBytes plain;
  if (!decipherPlainData(parts, plain)) return faultResponse();
  // Only a verified answer moves the response chain on.
  m_rmcv = std::move(rmac);
  // A store that did not take the chains holds the command's incomplete state, from which no one
  // continues: the session goes on as this process's own.
  if (m_session.isShared() && !m_session.advance(m_ssc, storedChaining())) m_session.keepPrivate();
  m_lastAnswer = Answer::kVerified;
  // The status handed up is the one from the MACed status object, not the outer one.
  return std::make_unique<ResponseApduBuffer>(std::move(plain), parts.sw, received.isHidden());
}

// Needs a response that is present and takes it over; on an error return the caller's pointer is
// null, so no partial data travels further.
DWORD SmPivEncapsulationLayer::gather(const CommandApdu& plain, std::unique_ptr<ResponseApdu>& response) {
  auto gathered = std::make_unique<ResponseApduBuffer>(*response);
  response.reset();
  unsigned rounds = 0;
  while (gathered->getSw1() == 0x61) {
    // Both bounds are tested before another GET RESPONSE. Exactly 65536 bytes still allow one more
    // round, and the test after the loop judges what that round brought.
    if (rounds >= kMaxGetResponseRounds || gathered->getDataLength() > kMaxGatheredBytes)
      return static_cast<DWORD>(SCARD_E_COMM_DATA_LOST);
    ++rounds;
    // SP 800-73-4 Part 2 figure 7: the short form, Le the bytes the card announced (00: 256).
    const std::uint64_t ne = gathered->getSw2() != 0 ? gathered->getSw2() : kShortCommandNe;
    const iso7816::GetResponseCApdu getResponse(ne, plain);
    std::unique_ptr<ResponseApdu> more;
    const DWORD result = m_next->transmit(getResponse, more, true);
    if (result != 0) return result;
    if (!more) return static_cast<DWORD>(SCARD_E_COMM_DATA_LOST);
    const std::size_t brought = static_cast<std::size_t>(more->getDataLength());
    if (brought != 0) {
      SmBytes& bytes = gathered->dataBuffer();
      const std::size_t old = bytes.size();
      bytes.resize(old + brought, true);
      more->writeData(bytes.data() + old);
    }
    // This status steers the loop: 61 20 asks for 32 more bytes, 90 00 ends it and becomes the
    // final status.
    gathered->setSw(more->getSw());
  }
  if (gathered->getDataLength() > kMaxGatheredBytes) return static_cast<DWORD>(SCARD_E_COMM_DATA_LOST);
  response = std::move(gathered);
  return 0;
}

DWORD SmPivEncapsulationLayer::transmitChained(const CommandApdu&, const CommandApdu& wrapped,
                                               std::unique_ptr<ResponseApdu>& response, bool inTransaction,
                                               bool& endedEarly) {
  endedEarly = false;
  SmBytes data(static_cast<std::size_t>(wrapped.getNc()));
  wrapped.writeData(data.data());
  const std::size_t n = data.size();
  // A multiple of 255 ends in a full piece instead of an empty one: 510 bytes go as 255 and 255,
  // 600 bytes as 255, 255 and 90.
  const std::size_t last = n % kPieceBytes != 0 ? n % kPieceBytes : kPieceBytes;
  // SP 800-73-4 Part 2 figure 4: the pieces before the last (CLA 1C) carry no Le.
  auto piece = [&](std::size_t at, std::size_t length, bool more) {
    CommandApduBuffer out;
    out.setCla(static_cast<std::uint8_t>(more ? wrapped.getCla() | 0x10 : wrapped.getCla()));
    out.setIns(wrapped.getIns());
    out.setP1(wrapped.getP1());
    out.setP2(wrapped.getP2());
    out.setData(SmBytes(data.data() + at, length));
    out.setNe(more ? 0 : kShortCommandNe);
    out.setHideData(wrapped.hidesData());
    out.setHideResponse(wrapped.hidesResponse());
    return out;
  };
  std::size_t at = 0;
  // With 600 bytes the loop sends the pieces at 0 and 255 and leaves the position at 510, where
  // the last piece starts.
  for (; at + last < n; at += kPieceBytes) {
    const DWORD result = m_next->transmit(piece(at, kPieceBytes, true), response, true);
    if (result != 0 || !response || response->getSw() != 0x9000) {
      // Tells sendProtected that the last piece never went out, so that a 61xx answer at this
      // point is not gathered.
      endedEarly = true;
      return result;
    }
  }
  // The last piece alone passes on the caller's inTransaction; the earlier ones go with true.
  return m_next->transmit(piece(at, last, false), response, inTransaction);
}

// Reports success of the transport together with a fault response. The reason kSessionGone makes
// clearsStoreAtEnd false, which leaves the stored record alone.
DWORD SmPivEncapsulationLayer::endUnsent(std::unique_ptr<ResponseApdu>& response) {
  m_lastAnswer = Answer::kSessionGone;
  endSession(m_lastAnswer);
  response = faultResponse();
  return 0;
}

DWORD SmPivEncapsulationLayer::sendProtected(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                                             bool inTransaction) {
  std::unique_ptr<CommandApdu> wrapped;
  if (m_session.isShared()) {
    // A command goes out only under a counter and C-MAC chain that replaced exactly the stored
    // state it continues: else another process could continue from that state and send them
    // again. Ended elsewhere, not readable, not taken, or an older state (taken out): never sent.
    const auto step = [&](const iso7816::SmSessionRecord& from, iso7816::SmSessionRecord& next) {
      // Wrapping starts from the stored record rather than the layer's own state, because another
      // process may have moved the session on in the meantime.
      takeState(from.counter, from.chaining);
      wrapped = wrapCommand(command);
      next.counter = m_ssc;
      // Only the 16-byte command chain is written; the missing response half is what marks the
      // record as incomplete until unwrapResponse stores both.
      next.chaining = m_mcv;
    };
    if (m_session.claim(step) != iso7816::SmSharedSession::Claim::kClaimed) return endUnsent(response);
  } else {
    wrapped = wrapCommand(command);
  }
  // Measured on the protected data, not the plain data; exactly 255 bytes still go as one command.
  const bool chain = wrapped->getNc() > kPieceBytes;
  std::unique_ptr<ResponseApdu> raw;
  bool endedEarly = false;
  DWORD result = chain ? transmitChained(command, *wrapped, raw, inTransaction, endedEarly)
                       : m_next->transmit(*wrapped, raw, inTransaction);
  if (result == 0 && raw && !endedEarly && raw->getSw1() == 0x61) {
    result = gather(command, raw);
    if (result != 0) raw.reset();
  }
  // A piece before the last that was not taken ends the exchange with its answer, judged as any.
  return judgeExchange(result, std::move(raw), response);
}

}  // namespace scframework::opacity
