#include "scframework/pace/pacestack.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/winerror.h"
#include "scframework/framework-crypto/cipherkey.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/pace/pacepasswords.h"

namespace scframework::pace {

using iso7816::CommandApdu;
using iso7816::ResponseApdu;
using iso7816::SmBytes;
using Bytes = PACE::Bytes;

namespace {

constexpr std::size_t kChainingLimit = 220;
constexpr std::uint16_t kSwSecureMessagingObjects = 0x6988;
constexpr std::uint16_t kSwConditionsNotSatisfied = 0x6985;
constexpr std::uint16_t kSwClassNotSupported = 0x6E00;

bool sameBytes(const PaceBytes& a, const Bytes& b) {
  return !a.empty() && a.size() == b.size() && std::equal(a.begin(), a.end(), b.data());
}

}  // namespace

PaceStack::PaceStack(iso7816::ApduStack* channel)
    : iso7816::SmStackLayer(channel),
      m_channel(channel),
      m_pace(*channel),
      m_aggregation(channel),
      m_encapsulation(&m_aggregation),
      m_chaining(&m_encapsulation, kChainingLimit) {
  // Chained at 220 bytes on every protocol, T=1 included.
  m_chaining.setExtendedLength(false);
  // The stack keeps the derived keys to name its session when it shares it.
  m_pace.setKeyHandler([this](int cipherKind, const SmBytes& cipherKey, int macKind, const SmBytes& macKey) {
    if (cipherKind != -1) {
      m_derivedCipherKind = cipherKind;
      m_derivedCipherKey = cipherKey;
    }
    if (macKind != -1) {
      m_derivedMacKind = macKind;
      m_derivedMacKey = macKey;
    }
  });
}

PaceStack::~PaceStack() = default;

void PaceStack::setSecureMessagingContext(void* configuration) {
  setSmConfiguration(static_cast<PaceStackConfiguration*>(configuration));
}

void PaceStack::setSmSessionStore(iso7816::SmSessionStore store) { m_encapsulation.setSessionStore(std::move(store)); }

// ---------------------------------------------------------------------------------------------
// Commands

DWORD PaceStack::sendPlain(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response) {
  if (needsSecureChannel(command)) {
    response.reset();
    return static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION);
  }
  return m_channel->transmit(command, response, false);
}

DWORD PaceStack::transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool inTransaction) {
  if (!m_bSmEnabled) return m_channel->transmit(command, response, false);
  restoreSession();

  if (!m_encapsulation.isSecureMessagingActive()) {
    const int result = establish();
    m_retryAllowed = true;
    if (result == kPacePasswordRefused) {
      response.reset();
      return static_cast<DWORD>(SCARD_W_WRONG_CHV);
    }
    if (result != kPaceEstablished) return sendPlain(command, response);
  }

  const DWORD result = m_chaining.transmit(command, response, inTransaction);
  if (result != 0 || !response) {
    m_retryAllowed = true;
    return result;
  }
  const std::uint16_t sw = response->getSw();
  if (!sessionLost(sw)) {
    m_retryAllowed = true;
    return result;
  }
  return recover(command, sw, response, inTransaction);
}

bool PaceStack::sessionLost(std::uint16_t sw) const {
  using Answer = PaceEncapsulationLayer::Answer;
  switch (m_encapsulation.lastAnswer()) {
    case Answer::kSmError:
    case Answer::kSessionGone:
      // The card did not run the command, or it was not sent.
      return true;
    case Answer::kRefused:
    case Answer::kCut:
      // The card may have run it: never sent again.
      return false;
    default:
      return sw == kSwSecureMessagingObjects ||
             (m_retryAllowed && (sw == kSwConditionsNotSatisfied || sw == kSwClassNotSupported));
  }
}

DWORD PaceStack::recover(const CommandApdu& command, std::uint16_t sw, std::unique_ptr<ResponseApdu>& response,
                         bool inTransaction) {
  m_retryAllowed = false;
  // Ended here: the session is never taken back from the store.
  resetSecureMessaging();
  if (sw == kSwClassNotSupported && m_configuration != nullptr)
    m_pace.selectApplication(Bytes(m_configuration->applicationId));
  const int result = establish();
  m_retryAllowed = true;
  response.reset();
  if (result == kPacePasswordRefused) return static_cast<DWORD>(SCARD_W_WRONG_CHV);
  if (result != kPaceEstablished && needsSecureChannel(command)) return static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION);
  // Without a session the layers pass the command through unprotected.
  return m_chaining.transmit(command, response, inTransaction);
}

// ---------------------------------------------------------------------------------------------
// The shared session

void PaceStack::restoreSession() {
  m_encapsulation.sharedSession().takeOver(
      [this](const iso7816::SmSessionRecord& stored) { return installStored(stored); });
}

bool PaceStack::installStored(const iso7816::SmSessionRecord& stored) {
  std::unique_ptr<crypto::CipherKey> key =
      crypto::createCipherKey(stored.cipherKind, crypto::CIPHER_MODE_CBC, stored.cipherKey);
  // A counter of another length than the cipher's IV is not this channel's.
  if (!key || static_cast<std::size_t>(key->getIvLength()) != stored.counter.size()) return false;
  key->setIv(SmBytes(static_cast<std::size_t>(key->getIvLength())));
  std::unique_ptr<crypto::SymmetricCipher> cipher = crypto::createSymmetricCipher(std::move(key), 0);
  std::unique_ptr<crypto::Hash> mac = crypto::createMac(stored.macKind, stored.macKey);
  if (!cipher || !mac) return false;
  // Refused here, where a refusal clears the cache, rather than in the middle of a command.
  iso7816::useSessionKeysOnce(*cipher, *mac);
  m_encapsulation.activate();
  m_encapsulation.setSessionKeys(std::move(cipher), std::move(mac));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Establishment

void PaceStack::selectPaceInfo(std::vector<std::int32_t>& order, CardAccessInfo& info, const PaceBytes& efCardAccess) {
  order.clear();
  Bytes content;
  if (!efCardAccess.empty())
    content = Bytes(efCardAccess);
  else
    content = m_pace.readCardAccess(m_configuration != nullptr ? Bytes(m_configuration->applicationId) : Bytes());
  if (content.empty()) return;
  try {
    info = parseCardAccess(content);
  } catch (const std::exception&) {
    // Content the decoder gives up on is content that does not decode.
    info = CardAccessInfo();
    return;
  }
  const std::int32_t wanted = m_configuration != nullptr ? static_cast<std::int32_t>(m_configuration->domainParameterId)
                                                         : kAnyDomainParameter;
  const std::optional<PaceInfoRecord> record = choosePaceInfo(info, wanted);
  if (!record) return;
  m_pace.setPaceInfo(*record);
  order = passwordOrder(info);
  if (m_configuration != nullptr) m_configuration->efCardAccess = content.toVector();
}

void PaceStack::findPassword(const std::vector<std::int32_t>& order, FoundPassword& found) {
  PaceStackConfiguration* cfg = m_configuration;
  if (cfg == nullptr) return;
  PaceBytes candidate;
  const auto fetch = [&](std::int32_t type) {
    core::secureClear(candidate);
    if (m_credentialFetch) m_credentialFetch(type, candidate);
  };

  std::int32_t type = 0;
  if (cfg->passwordType != 0) {
    type = cfg->passwordType;
    if (cfg->password.empty()) fetch(type);
  } else {
    core::secureClear(cfg->password);
    for (const std::int32_t listed : order) {
      fetch(listed);
      if (!candidate.empty()) {
        type = listed;
        break;
      }
    }
    if (candidate.empty() && !order.empty()) {
      type = order.front();
      fetch(type);
    }
  }
  // One prompt: an empty answer (cancelled) ends the search.
  if (cfg->password.empty() && candidate.empty() && m_credentialPrompt) {
    m_credentialPrompt(type, candidate, m_channel);
    if (!candidate.empty() && type == 0) type = kPacePasswordCan;
  }
  if (!cfg->password.empty()) {
    found.type = cfg->passwordType;
    found.raw = Bytes(cfg->password);
  } else {
    found.type = type;
    found.raw = Bytes(candidate);
  }
  core::secureClear(candidate);
}

int PaceStack::establish() {
  // An empty shared secret starts a complete new establishment (EF.CardAccess and the password
  // looked for again), up to the bound that counts across establishments until one succeeds.
  for (;;) {
    std::vector<std::int32_t> order;
    CardAccessInfo info;
    selectPaceInfo(order, info, m_configuration != nullptr ? m_configuration->efCardAccess : PaceBytes());

    FoundPassword found;
    findPassword(order, found);
    Bytes prepared;
    if (found.type == kPacePasswordMrz) {
      if (!mrzPassword(found.raw, prepared)) return kPacePasswordRefused;
    } else if (found.type == kPacePasswordPin || found.type == kPacePasswordPuk) {
      prepared = encodePacePassword(found.type, found.raw, info);
    } else {
      prepared = found.raw;
    }
    if (!m_pace.isAvailable()) return kPaceNotAvailable;
    if (prepared.empty()) return kPacePasswordRefused;

    bool emptySecret = false;
    const int result = runGuarded(found, prepared, emptySecret);
    if (!emptySecret) return result;
    if (++m_keyAgreementFailures >= kPaceKeyAgreementTries) return kPaceProtocolFailure;
  }
}

int PaceStack::runGuarded(const FoundPassword& found, const Bytes& prepared, bool& emptySecret) {
  try {
    return runProtocol(found, prepared, emptySecret);
  } catch (const std::exception&) {
    // What the crypto classes refuse of the card's values is a protocol failure like any other.
    forgetDerivedKeys();
    emptySecret = false;
    return kPaceProtocolFailure;
  }
}

void PaceStack::forgetDerivedKeys() {
  m_macKey.reset();
  m_cipher.reset();
  m_derivedCipherKind = -1;
  m_derivedMacKind = -1;
  m_derivedCipherKey.resize(0, false);
  m_derivedMacKey.resize(0, false);
  m_cardPublicKey = Bytes();
}

int PaceStack::runProtocol(const FoundPassword& found, const Bytes& prepared, bool& emptySecret) {
  forgetDerivedKeys();
  const int reference =
      found.type == kPacePasswordMrzInfo || found.type == kPacePasswordMrzDigest ? kPacePasswordMrz : found.type;
  Bytes z;
  if (!m_pace.requestEncryptedNonce(reference, z)) return kPaceProtocolFailure;
  Bytes s = m_pace.decryptNonce(found.type, prepared, z);
  if (s.empty()) return kPaceProtocolFailure;
  Bytes mappingSecret;
  if (!m_pace.exchangeMappingData(mappingSecret)) return kPaceProtocolFailure;
  const std::unique_ptr<crypto::DomainParameter> mapped = m_pace.mapNonce(std::move(s), std::move(mappingSecret));
  const std::unique_ptr<crypto::PublicKey> keyPair = m_pace.createEphemeralKeyPair(mapped.get());
  const Bytes sharedSecret = keyPair ? m_pace.exchangeEphemeralKeys(*keyPair, m_cardPublicKey) : Bytes();
  if (sharedSecret.empty()) {
    emptySecret = true;
    return kPaceProtocolFailure;
  }
  m_macKey = m_pace.deriveMacKey(sharedSecret);
  m_cipher = m_pace.deriveEncryptionKey(sharedSecret);
  if (!m_macKey || !m_cipher) return kPaceProtocolFailure;
  Bytes cardToken;
  if (!m_pace.exchangeTokens(*m_macKey, m_cardPublicKey, cardToken) ||
      !m_pace.verifyCardToken(*m_macKey, *keyPair, cardToken))
    return refuse(found);
  return succeed(found);
}

int PaceStack::succeed(const FoundPassword& found) {
  m_keyAgreementFailures = 0;
  m_encapsulation.resetSession();
  m_encapsulation.activate();
  m_encapsulation.setSessionKeys(std::move(m_cipher), std::move(m_macKey));
  iso7816::SmSessionRecord named;
  named.cipherKind = m_derivedCipherKind;
  named.cipherKey = std::move(m_derivedCipherKey);
  named.macKind = m_derivedMacKind;
  named.macKey = std::move(m_derivedMacKey);
  named.open = true;
  named.counter = m_encapsulation.getSendSequenceCounter();
  m_derivedCipherKey.resize(0, false);
  m_derivedMacKey.resize(0, false);
  m_encapsulation.sharedSession().begin(std::move(named));
  if (m_configuration != nullptr) {
    m_configuration->passwordType = found.type;
    core::secureClear(m_configuration->password);
    m_configuration->password = found.raw.toVector();
  }
  if (!found.raw.empty() && m_credentialStore) {
    PaceBytes password = found.raw.toVector();
    m_credentialStore(found.type, password);
    core::secureClear(password);
  }
  // Keys, open flag and the counter at its start go to the store as one record; a store that
  // does not take it leaves the session this process's own.
  m_encapsulation.sharedSession().publish(m_encapsulation.getSendSequenceCounter(), SmBytes());
  return kPaceEstablished;
}

int PaceStack::refuse(const FoundPassword& found) {
  m_macKey.reset();
  m_cipher.reset();
  m_encapsulation.resetSession();
  // A refused password is not offered again: neither from the cache nor, when it was the one
  // configured, from the configuration, which would send it at every command without asking
  // anyone (a PIN until the card blocks it).
  if (m_credentialStore) m_credentialStore(found.type, PaceBytes());
  if (m_configuration != nullptr && sameBytes(m_configuration->password, found.raw)) core::secureClear(m_configuration->password);
  // The card ended any session as the protocol started: the store holds none that goes on.
  m_encapsulation.sharedSession().clearAll();
  return kPacePasswordRefused;
}

}  // namespace scframework::pace
