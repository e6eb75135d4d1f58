#include "scframework/iso7816/smstacklayer.h"

#include <cstring>
#include <stdexcept>
#include <utility>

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
  if (!m_bActive) return m_next->transmit(command, response, inTransaction);
  // An active channel never sends a command unprotected.
  if (!m_pCipher || !m_pMac) throw std::logic_error("secure messaging is active without session keys");

  return sendWrapped(*wrapCommand(command), response, inTransaction);
}

DWORD SmEncapsulationLayer::sendWrapped(const CommandApdu& protectedCommand, std::unique_ptr<ResponseApdu>& response,
                                        bool inTransaction) {
  std::unique_ptr<ResponseApdu> raw;
  const DWORD result = m_next->transmit(protectedCommand, raw, inTransaction);
  if (result == 0 && raw && raw->hasData() && raw->getSw() != 0x6988)
    response = unwrapResponse(std::move(raw));
  else
    response = std::move(raw);
  return result;
}

void SmEncapsulationLayer::resetSession() {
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
