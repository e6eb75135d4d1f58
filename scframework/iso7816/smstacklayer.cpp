#include "scframework/iso7816/smstacklayer.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "scframework/iso7816/responseapdu.h"

namespace scframework::iso7816 {

SmStackLayer::~SmStackLayer() = default;

void SmStackLayer::disableSecureMessaging() {
  ++m_suspensions;
  m_bSmEnabled = false;
}

void SmStackLayer::enableSecureMessaging() {
  if (m_suspensions != 0) --m_suspensions;
  m_bSmEnabled = m_suspensions == 0;
}

SmEncapsulationLayer::~SmEncapsulationLayer() = default;

DWORD SmEncapsulationLayer::transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                                     bool inTransaction) {
  clearLastAnswer();
  if (!m_bActive) return m_next->transmit(command, response, inTransaction);
  // An active channel never sends a command unprotected.
  if (!m_pCipher || !m_pMac) throw std::logic_error("secure messaging is active without session keys");
  return sendProtected(command, response, inTransaction);
}

DWORD SmEncapsulationLayer::sendWrapped(const CommandApdu& protectedCommand, std::unique_ptr<ResponseApdu>& response,
                                        bool inTransaction) {
  std::unique_ptr<ResponseApdu> raw;
  const DWORD result = m_next->transmit(protectedCommand, raw, inTransaction);
  return judgeExchange(result, std::move(raw), response);
}

DWORD SmEncapsulationLayer::judgeExchange(DWORD result, std::unique_ptr<ResponseApdu> raw,
                                          std::unique_ptr<ResponseApdu>& response) {
  clearLastAnswer();
  if (result != 0 || !raw) {
    // Whether the card answered, and under which counter, is unknown: the counters can no
    // longer agree.
    m_lastAnswer = Answer::kCut;
    endSession(m_lastAnswer);
    response = std::move(raw);
    return result;
  }
  response = judgeAnswer(std::move(raw));
  return 0;
}

std::unique_ptr<ResponseApdu> SmEncapsulationLayer::judgeAnswer(std::unique_ptr<ResponseApdu> raw) {
  const std::uint16_t sw = raw->getSw();
  if (raw->hasData()) {
    // The unwrap marks a protected answer whose MAC verified; its status is the one inside.
    m_lastAnswer = Answer::kNone;
    std::unique_ptr<ResponseApdu> plain;
    try {
      plain = unwrapResponse(std::move(raw));
    } catch (const std::exception&) {
      // A cipher or MAC that fails on the answer: refused as any answer that does not check.
      plain.reset();
    }
    if (m_lastAnswer == Answer::kVerified && plain) return plain;
  }
  // Not the card's protected answer: its status is never the command's. Only the card's plain
  // secure-messaging errors say it did not run the command.
  m_lastPlainSw = sw;
  m_lastAnswer = isSecureMessagingError(sw) ? Answer::kSmError : Answer::kRefused;
  endSession(m_lastAnswer);
  return faultResponse();
}

std::unique_ptr<ResponseApdu> SmEncapsulationLayer::faultResponse() {
  return std::make_unique<ResponseApduBuffer>(static_cast<std::uint16_t>(0x6988), false);
}

bool isSecureMessagingError(std::uint16_t sw) { return sw == 0x6882 || sw == 0x6982 || sw == 0x6987 || sw == 0x6988; }

namespace {

constexpr std::uint8_t kReferenceVerify = 0x20;
constexpr std::uint8_t kReferenceChange = 0x24;
constexpr std::uint8_t kReferenceReset = 0x2C;
// The instructions that use a private or secret key, in either INS form.
constexpr std::uint8_t kKeyUseAuthenticate = 0x86;          // GENERAL AUTHENTICATE, 87
constexpr std::uint8_t kKeyUseSecurityOperation = 0x2A;     // PERFORM SECURITY OPERATION
constexpr std::uint8_t kKeyUseInternalAuthenticate = 0x88;  // INTERNAL AUTHENTICATE
constexpr std::uint8_t kKeyImportPutData = 0xDB;
constexpr std::uint8_t kKeyUseFreeReference = 0x9E;

// 5C 02 <key reference> <algorithm> 53 L <value>, L not zero: a key's components. Two-byte tags
// of data objects (5F xx, 7F xx) are no key reference.
bool carriesKeyMaterial(const CommandApdu& command) {
  if (command.getIns() != kKeyImportPutData || command.getNc() <= 6) return false;
  SmBytes data(static_cast<std::size_t>(command.getNc()));
  command.writeData(data.data());
  return data[0] == 0x5C && data[1] == 0x02 && (data[2] & 0x1F) != 0x1F;
}

}  // namespace

bool carriesReferenceData(const CommandApdu& command) {
  const std::uint8_t ins = command.getIns();
  // Without data (a logout, a status query) they carry none and go.
  return (ins == kReferenceVerify || ins == kReferenceChange || ins == kReferenceReset) && command.hasData();
}

bool usesKeyOrKeyMaterial(const CommandApdu& command) {
  // Whatever the class byte says (a piece of a chained command included).
  const std::uint8_t ins = command.getIns() & 0xFE;
  // P2 of GENERAL AUTHENTICATE is the key reference; that of the other two tells the data.
  if (ins == kKeyUseAuthenticate && command.getP2() != kKeyUseFreeReference) return true;
  if (ins == kKeyUseSecurityOperation || ins == kKeyUseInternalAuthenticate) return true;
  return command.hidesData() || carriesKeyMaterial(command);
}

bool SmStackLayer::needsSecureChannel(const CommandApdu& command) {
  if (!carriesReferenceData(command) && !usesKeyOrKeyMaterial(command)) return false;
  return m_next->cardInterface() != CardInterface::kContact;
}

void SmEncapsulationLayer::endSession(Answer) {
  m_bActive = false;
  m_ssc.wipe();
}

void SmEncapsulationLayer::setSessionKeys(std::unique_ptr<crypto::SymmetricCipher> cipher,
                                          std::unique_ptr<crypto::Hash> mac) {
  m_pCipher = std::move(cipher);
  m_pMac = std::move(mac);
  m_ssc = SmBytes(m_pCipher ? static_cast<std::size_t>(m_pCipher->getIvLength()) : 0);
}

void SmEncapsulationLayer::activate() {
  m_bActive = true;
  m_ssc.wipe();
}

SmBytes sessionKeysOf(int cipherKind, const SmBytes& cipherKey, int macKind, const SmBytes& macKey,
                      const SmBytes& responseMacKey) {
  SmBytes all;
  const auto append = [&all](const unsigned char* bytes, std::size_t length) {
    const std::size_t at = all.size();
    all.resize(at + length, true);
    if (length != 0) std::memcpy(all.data() + at, bytes, length);
  };
  for (const int kind : {cipherKind, macKind}) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(kind >> 24), static_cast<unsigned char>(kind >> 16),
                                    static_cast<unsigned char>(kind >> 8), static_cast<unsigned char>(kind)};
    append(bytes, sizeof bytes);
  }
  for (const SmBytes* key : {&cipherKey, &macKey, &responseMacKey}) {
    const unsigned char length[2] = {static_cast<unsigned char>(key->size() >> 8), static_cast<unsigned char>(key->size())};
    append(length, sizeof length);
    append(key->data(), key->size());
  }
  return all;
}

bool sameBytes(const SmBytes& a, const SmBytes& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

void incrementCounter(SmBytes& counter) {
  for (std::size_t i = counter.size(); i-- > 0;) {
    if (++counter[i] != 0) return;
  }
}

void useSessionKeysOnce(crypto::SymmetricCipher& cipher, crypto::Hash& mac, crypto::Hash* responseMac) {
  const SmBytes block(16);
  (void)cipher.encrypt(block.data(), block.size());
  (void)mac.digest(block);
  mac.reset();
  if (responseMac != nullptr) {
    (void)responseMac->digest(block);
    responseMac->reset();
  }
}

}  // namespace scframework::iso7816
