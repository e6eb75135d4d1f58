/*
 * Turns a plain command into a protected one and a protected response back into plain data with
 * its status word. Sending goes through wrapCommand, which steps the counter m_ssc before it
 * enciphers the data and computes the MAC. unwrapResponse steps it again, checks the MAC and only
 * then deciphers. Both directions share m_ssc and the cipher's IV, so each wrap must be followed
 * by the unwrap of its own answer. In a shared session the command's counter comes from the stored
 * record, and m_commandClaimed tells sendProtected whether that claim held.
 */
#include "scframework/iso7816/smisoencapsulationlayer.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include <openssl/crypto.h>

#include "scframework/framework-crypto/crypto.h"
#include "scframework/iso7816/dataelement.h"

namespace scframework::iso7816 {

namespace {

constexpr std::uint8_t kTagPaddedCryptogram = 0x87;
constexpr std::uint8_t kTagCryptogram = 0x85;
constexpr std::uint8_t kTagLe = 0x97;
constexpr std::uint8_t kTagStatus = 0x99;
constexpr std::uint8_t kTagMac = 0x8E;
constexpr std::uint8_t kPaddingIndicator = 0x01;
// Sent MACs are cut to this length and received ones compared over it. A response without data is
// therefore exactly 4 + 2 + 8 = 14 bytes.
constexpr std::size_t kMacBytes = 8;
// 99 02 SW1 SW2 8E 08 and the MAC.
constexpr std::size_t kTrailerBytes = 4 + 2 + kMacBytes;

// tag ‖ BER length ‖ prefix (0 or 1 byte) ‖ value.
SmBytes tlv(std::uint8_t tag, const std::uint8_t* prefix, const std::uint8_t* value, std::size_t length) {
  // The prefix counts towards the length: 16 cryptogram bytes behind the indicator 01 give 87 11
  // 01 and the cryptogram, 19 bytes in all.
  const std::size_t valueLength = (prefix != nullptr ? 1 : 0) + length;
  if (valueLength > 0xFFFF) throw std::length_error("secure-messaging data object too long");
  const BerLength berLength(valueLength);
  SmBytes out(1 + berLength.size() + valueLength);
  std::uint8_t* p = out.data();
  *p++ = tag;
  p += berLength.write(p);
  if (prefix != nullptr) *p++ = *prefix;
  if (length != 0) std::memcpy(p, value, length);
  return out;
}

void append(SmBytes& out, const SmBytes& part) {
  if (part.empty()) return;
  const std::size_t at = out.size();
  out.resize(at + part.size(), true);
  std::memcpy(out.data() + at, part.data(), part.size());
}

}  // namespace

SmIsoEncapsulationLayer::~SmIsoEncapsulationLayer() = default;

void SmIsoEncapsulationLayer::endSession(Answer why) {
  SmEncapsulationLayer::endSession(why);
  m_session.end(clearsStoreAtEnd(why));
}

// Decides both whether the IV stays zero and whether the MAC input goes unpadded; wrapCommand and
// unwrapResponse must settle this alike.
bool SmIsoEncapsulationLayer::isTwoKeyTripleDes() const {
  return m_pCipher->getAlgorithm() == crypto::CIPHER_KEY_TDES112;
}

std::unique_ptr<crypto::ISO9797Padding> SmIsoEncapsulationLayer::makePadding() const {
  return crypto::createIso9797Padding(0, static_cast<std::size_t>(m_pCipher->getBlockSize()));
}

bool SmIsoEncapsulationLayer::claimCommandCounter() {
  if (!m_session.isShared()) {
    incrementCounter(m_ssc);
    return true;
  }
  // With a stored counter of 6 the command goes out under 7 and the record takes 8, which
  // unwrapResponse reaches by its own increment. The claim may run this step again after another
  // process changed the record, so m_ssc is set afresh from the stored counter each time.
  const auto step = [this](const SmSessionRecord& from, SmSessionRecord& next) {
    m_ssc = from.counter;
    incrementCounter(m_ssc);
    next.counter = m_ssc;
    incrementCounter(next.counter);
  };
  return m_session.claim(step) == SmSharedSession::Claim::kClaimed;
}

DWORD SmIsoEncapsulationLayer::sendProtected(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                                             bool inTransaction) {
  // Whether the counter was claimed is known only after wrapping, since wrapCommand makes the
  // claim; a command built without one is dropped here unsent.
  const std::unique_ptr<CommandApdu> protectedCommand = wrapCommand(command);
  if (!m_commandClaimed) {
    // Its counter could be used again by another process, or was used before: the session ends
    // (and, when the store can be written, leaves it), so that the stack opens one of its own.
    m_lastAnswer = Answer::kSessionGone;
    endSession(m_lastAnswer);
    response = faultResponse();
    return 0;
  }
  return sendWrapped(*protectedCommand, response, inTransaction);
}

void SmIsoEncapsulationLayer::deriveIv(const SmBytes& input, bool evenForTwoKeyTripleDes) {
  if (isTwoKeyTripleDes() && !evenForTwoKeyTripleDes) return;
  // The cipher still holds the IV of the previous message, so it is set to zero before the counter
  // is enciphered; otherwise the new IV would depend on the old one.
  const SmBytes zero(static_cast<std::size_t>(m_pCipher->getIvLength()));
  m_pCipher->setIv(zero.data(), zero.size());
  SmBytes iv;
  iv.assign(m_pCipher->encrypt(input.data(), input.size()));
  m_pCipher->setIv(iv.data(), iv.size());
}

SmBytes SmIsoEncapsulationLayer::buildCryptogramObject(crypto::SymmetricCipher& cipher,
                                                       const crypto::ISO9797Padding& padding, std::uint8_t ins,
                                                       const SmBytes& data) {
  const SmBytes padded = padding.pad(data);
  SmBytes cryptogram;
  cryptogram.assign(cipher.encrypt(padded.data(), padded.size()));
  // INS B0 is even and gives 87 with the indicator, B1 is odd and gives 85 without it. With
  // 16-byte blocks, 20 data bytes are padded to 32, and an even INS yields 87 21 01 and the
  // cryptogram.
  const bool odd = (ins & 1) != 0;
  return tlv(odd ? kTagCryptogram : kTagPaddedCryptogram, odd ? nullptr : &kPaddingIndicator, cryptogram.data(),
             cryptogram.size());
}

SmBytes SmIsoEncapsulationLayer::buildMacInput(const crypto::ISO9797Padding* padding, const SmBytes& paddedHeader,
                                               const SmBytes& counter, const SmBytes& first, const SmBytes& second) {
  SmBytes input;
  // The counter goes first, although the header comes before it in the parameters. A response has
  // no header and passes an empty one.
  append(input, counter);
  append(input, paddedHeader);
  append(input, first);
  append(input, second);
  return padding != nullptr ? padding->pad(input) : input;
}

SmBytes SmIsoEncapsulationLayer::protectedHeader(const CommandApdu& command) {
  SmBytes header(4);
  // Sets two bits and keeps the others: 00 becomes 0C, 10 becomes 1C. buildProtectedCommand must
  // send the same CLA, as the MAC covers this one.
  header[0] = static_cast<std::uint8_t>(command.getCla() | 0x0C);
  header[1] = command.getIns();
  header[2] = command.getP1();
  header[3] = command.getP2();
  return header;
}

SmBytes SmIsoEncapsulationLayer::buildLeObject(const CommandApdu& command) {
  const std::uint64_t ne = command.getNe();
  // Only a command with data can go without a 97 object; one with neither data nor an expected
  // length still carries 97 01 00.
  if (ne == 0 && command.hasData()) return {};
  if (ne <= 256) {
    const std::uint8_t le = static_cast<std::uint8_t>(ne);  // 256 and "none" as 00
    return tlv(kTagLe, nullptr, &le, 1);
  }
  // Big-endian: 300 is sent as 97 02 01 2C.
  const std::uint8_t le[2] = {static_cast<std::uint8_t>(ne >> 8), static_cast<std::uint8_t>(ne)};  // 65536 as 00 00
  return tlv(kTagLe, nullptr, le, 2);
}

std::unique_ptr<CommandApdu> SmIsoEncapsulationLayer::buildProtectedCommand(const CommandApdu& command,
                                                                            const SmBytes& cryptogramObject,
                                                                            const SmBytes& leObject,
                                                                            const SmBytes& mac, bool shortLe) {
  SmBytes data;
  append(data, cryptogramObject);
  append(data, leObject);
  // Reads 8 bytes whatever the MAC's size, so the caller must have checked the length, as
  // wrapCommand does.
  append(data, tlv(kTagMac, nullptr, mac.data(), kMacBytes));
  // Cut or emptied, the command would no longer be the one the MAC covers.
  if (data.size() > kMaxNc) throw std::length_error("protected command too long");

  auto wrapped = std::make_unique<CommandApduBuffer>();
  wrapped->setCla(static_cast<std::uint8_t>(command.getCla() | 0x0C));
  wrapped->setIns(command.getIns());
  wrapped->setP1(command.getP1());
  wrapped->setP2(command.getP2());
  // The size of the objects decides, not that of the plain data: 240 bytes under AES are padded to
  // 256 and make an 87 object of 261 bytes, too long for a short command. This must be worked out
  // before data is moved away below.
  const bool extended = !shortLe && (data.size() > 255 || command.getNe() > 256);
  wrapped->setData(std::move(data));
  wrapped->setNe(extended ? kMaxNe : 256);
  wrapped->setHideData(command.hidesData());
  wrapped->setHideResponse(command.hidesResponse());
  return wrapped;
}

SmBytes SmIsoEncapsulationLayer::buildCommandCryptogramObject(const CommandApdu& command,
                                                              const crypto::ISO9797Padding& padding) {
  if (!command.hasData()) return {};
  SmBytes plain(static_cast<std::size_t>(command.getNc()));
  command.writeData(plain.data());
  // Needs the counter already stepped, and must come right before the enciphering, which uses the
  // cipher's current IV.
  deriveIv(m_ssc);
  return buildCryptogramObject(*m_pCipher, padding, command.getIns(), plain);
}

std::unique_ptr<CommandApdu> SmIsoEncapsulationLayer::wrapCommand(const CommandApdu& command) {
  const std::unique_ptr<crypto::ISO9797Padding> padding = makePadding();
  // The header is padded to whole blocks by itself; the MAC input as a whole is padded separately
  // later.
  const SmBytes paddedHeader = padding->pad(protectedHeader(command));
  m_commandClaimed = claimCommandCounter();

  const SmBytes cryptogramObject = buildCommandCryptogramObject(command, *padding);
  const SmBytes leObject = buildLeObject(command);
  const SmBytes macInput =
      buildMacInput(isTwoKeyTripleDes() ? nullptr : padding.get(), paddedHeader, m_ssc, cryptogramObject, leObject);
  const SmBytes mac = m_pMac->digest(macInput);
  if (mac.size() < kMacBytes) throw std::length_error("secure-messaging MAC shorter than 8 bytes");
  return buildProtectedCommand(command, cryptogramObject, leObject, mac);
}

bool SmIsoEncapsulationLayer::parseProtectedResponse(const std::uint8_t* data, std::size_t length,
                                                     ProtectedResponse& parts) {
  std::size_t at = 0;
  // A response that starts with 99 skips this block: the cryptogram stays null, which
  // decipherPlainData takes as no data, and the trailer is read from offset 0.
  if (length != 0 && (data[0] == kTagPaddedCryptogram || data[0] == kTagCryptogram)) {
    const bool indicated = data[0] == kTagPaddedCryptogram;
    std::size_t header = 2;
    std::size_t valueLength = 0;
    if (length < 2) return false;
    if (data[1] < 0x80) {
      valueLength = data[1];
    } else if (data[1] == 0x81) {
      if (length < 3) return false;
      valueLength = data[2];
      header = 3;
    } else if (data[1] == 0x82) {
      if (length < 4) return false;
      valueLength = static_cast<std::size_t>(data[2]) << 8 | data[3];
      header = 4;
    } else {
      return false;
    }
    // Each branch above made sure that length is at least header, so the subtraction cannot wrap.
    if (valueLength > length - header) return false;
    const std::uint8_t* value = data + header;
    if (indicated) {
      if (valueLength == 0 || value[0] != kPaddingIndicator) return false;
      parts.cryptogram = value + 1;
      parts.cryptogramLength = valueLength - 1;
    } else {
      parts.cryptogram = value;
      parts.cryptogramLength = valueLength;
    }
    // 8 is the smaller of the two block sizes; decipherPlainData checks against the cipher's own.
    if (parts.cryptogramLength == 0 || parts.cryptogramLength % 8 != 0) return false;
    parts.cryptogramObject = data;
    parts.cryptogramObjectLength = header + valueLength;
    at = parts.cryptogramObjectLength;
  }
  // Demanding equality refuses surplus bytes as well as missing ones, and keeps the trailer reads
  // below within the data.
  if (length - at != kTrailerBytes) return false;
  const std::uint8_t* trailer = data + at;
  if (trailer[0] != kTagStatus || trailer[1] != 2 || trailer[4] != kTagMac || trailer[5] != kMacBytes) return false;
  parts.statusObject = trailer;
  parts.sw = static_cast<std::uint16_t>(trailer[2] << 8 | trailer[3]);
  parts.mac = trailer + 6;
  return true;
}

bool SmIsoEncapsulationLayer::decipherPlainData(const ProtectedResponse& parts, SmBytes& plain) {
  plain.resize(0, false);
  if (parts.cryptogram == nullptr) return true;
  // Whole blocks of the cipher only (16 bytes for AES, 8 for triple DES): anything else is an
  // error in secure messaging, not a cipher failure.
  const auto block = static_cast<std::size_t>(m_pCipher->getBlockSize());
  if (block == 0 || parts.cryptogramLength % block != 0) return false;
  plain.assign(m_pCipher->decrypt(parts.cryptogram, parts.cryptogramLength));
  // Strips zeros back to the marker: 11 22 80 00 00 00 00 00 stops at end 3 and leaves 11 22. Data
  // that itself ends in 80 or 00 survives, since only the last marker goes. A block of zeros alone
  // runs down to 0 and fails.
  std::size_t end = plain.size();
  while (end > 0 && plain[end - 1] == 0) --end;
  if (end == 0 || plain[end - 1] != 0x80) {
    plain.resize(0, false);
    return false;
  }
  plain.resize(end - 1, true);
  return true;
}

bool SmIsoEncapsulationLayer::macMatches(const SmBytes& mac, const std::uint8_t* expected) {
  return mac.size() >= kMacBytes && CRYPTO_memcmp(mac.data(), expected, kMacBytes) == 0;
}

std::unique_ptr<ResponseApdu> SmIsoEncapsulationLayer::unwrapResponse(std::unique_ptr<ResponseApdu> response) {
  if (!response) return faultResponse();
  // The pointers in parts point into this copy, so it has to live until the plain data is out.
  const ResponseApduBuffer received(*response);
  response.reset();
  // The answer's counter follows the command's; the command's step stored it already.
  incrementCounter(m_ssc);
  deriveIv(m_ssc);

  const SmBytes& data = received.dataBuffer();
  ProtectedResponse parts;
  if (!parseProtectedResponse(data.data(), data.size(), parts)) return faultResponse();

  // The object enters the MAC with its header as received, not encoded anew.
  const SmBytes cryptogramObject(parts.cryptogramObject, parts.cryptogramObjectLength);
  const SmBytes statusObject(parts.statusObject, 4);
  const std::unique_ptr<crypto::ISO9797Padding> padding = makePadding();
  const SmBytes macInput =
      buildMacInput(isTwoKeyTripleDes() ? nullptr : padding.get(), SmBytes(), m_ssc, cryptogramObject, statusObject);
  // The MAC is checked before deciphering, so the padding is examined only in data the MAC has
  // confirmed.
  if (!macMatches(m_pMac->digest(macInput), parts.mac)) return faultResponse();

  SmBytes plain;
  if (!decipherPlainData(parts, plain)) return faultResponse();
  m_lastAnswer = Answer::kVerified;
  // The status word comes from the 99 object the MAC covers, not from the one outside the
  // protected data.
  return std::make_unique<ResponseApduBuffer>(std::move(plain), parts.sw, received.isHidden());
}

}  // namespace scframework::iso7816
