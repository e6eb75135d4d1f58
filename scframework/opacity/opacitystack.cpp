#include "scframework/opacity/opacitystack.h"

#include <cstring>
#include <utility>

#include "platform/pcsc/winscard.h"
#include "platform/winerror.h"
#include "scframework/core/byteutils.h"
#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/dhkey.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/iso7816/atr.h"
#include "scframework/iso7816/dynamicauthenticationtemplate.h"
#include "scframework/iso7816/fci.h"
#include "scframework/opacity/cardcertificatecheck.h"
#include "scframework/piv/pivdataelements.h"

namespace scframework::opacity {

using iso7816::CommandApdu;
using iso7816::CommandApduBuffer;
using iso7816::ResponseApdu;
using iso7816::SmBytes;

namespace {

constexpr std::uint16_t kStatusSuccess = 0x9000;
constexpr DWORD kProtocolT1 = 2;
constexpr std::uint64_t kExtendedNe = 65536;
constexpr std::uint64_t kShortNe = 256;
constexpr std::uint64_t kDiscoveryNe = 255;
constexpr std::uint64_t kShortChunk = 255;
constexpr std::uint16_t kWrongLength = 0x6700;
constexpr std::size_t kChainingLimit = 0x7FFF;
constexpr std::size_t kCryptogramBytes = 16;
constexpr std::size_t kHostIdBytes = 8;
constexpr std::uint8_t kHostControl = 0x00;
constexpr std::uint8_t kPairingCodeReference = 0x98;
constexpr std::uint8_t kPolicyVirtualContact = 0x08;
constexpr std::uint8_t kPolicyPairingWaived = 0x04;

constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsGetData = 0xCB;
constexpr std::uint8_t kInsVerify = 0x20;
constexpr std::uint8_t kInsGenerateKeyPair = 0x47;
constexpr std::uint8_t kInsGeneralAuthenticate = 0x87;

const OpacityBytes kPivAid = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
const std::uint8_t kKeyConfirmationLabel[] = {'K', 'C', '_', '1', '_', 'V'};

CommandApduBuffer makeCommand(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const OpacityBytes& data) {
  CommandApduBuffer command;
  command.setIns(ins);
  command.setP1(p1);
  command.setP2(p2);
  if (!data.empty()) command.setData(SmBytes(data));
  return command;
}

CommandApduBuffer getDataCommand(const OpacityBytes& tagList) { return makeCommand(kInsGetData, 0x3F, 0xFF, tagList); }

OpacityBytes commandData(const CommandApdu& command) {
  OpacityBytes data(static_cast<std::size_t>(command.getNc()));
  if (!data.empty()) command.writeData(data.data());
  return data;
}

// A plain 6982 to GET DATA 5C 01 D1 is how some cards refuse the PIN history without the PIN,
// not a lost session: it is not sent again (and, being plain, comes up as 6988).
bool keepsSecurityStatus(const CommandApdu& command, std::uint16_t plainSw) {
  return plainSw == 0x6982 && command.getIns() == kInsGetData && commandData(command) == OpacityBytes{0x5C, 0x01, 0xD1};
}

bool isGetResponse(const CommandApdu& command) {
  return command.getIns() == 0xC0 && (command.getCla() & 0x80) == 0 && command.getCla() != 0xFF;
}

bool isSelectByAid(const CommandApdu& command) { return command.getIns() == kInsSelect && command.getP1() == 0x04; }

SmBytes keyBytes(const OpacitySessionKeys& keys, OpacitySessionKeys::Slot slot) {
  SmBytes value;
  if (const core::ProtectedBuffer* key = keys.get(slot)) key->getValue(value);
  return value;
}

std::unique_ptr<crypto::SymmetricCipher> makeCipher(int kind, const SmBytes& key) {
  return crypto::createSymmetricCipher(crypto::createCipherKey(kind, crypto::CIPHER_MODE_CBC, key), 0);
}

using iso7816::SmSessionRecord;

}  // namespace

bool parseCardAuthentication(const core::IntBuffer<unsigned char>& answer, std::size_t nonceLength,
                             CardAuthentication& out) {
  const auto authentication = iso7816::makeDynamicAuthenticationTemplate(answer);
  if (!authentication || !authentication->has82()) return false;
  const SmBytes value = authentication->getBytes82();
  const std::size_t fixed = 1 + nonceLength + kCryptogramBytes;
  // A certificate of fewer than three bytes cannot even hold its own header.
  if (value.size() <= nonceLength + 19) return false;
  const std::uint8_t* bytes = value.data();
  out.cardControl = bytes[0];
  out.nonce.assign(bytes + 1, bytes + 1 + nonceLength);
  out.cryptogram.assign(bytes + 1 + nonceLength, bytes + fixed);
  out.certificate.assign(bytes + fixed, bytes + value.size());
  return true;
}

// ---------------------------------------------------------------------------------------------
// OpacityContext

OpacityContext::OpacityContext(iso7816::ApduStack* commandStack)
    : m_commandStack(commandStack),
      m_shortChaining(commandStack, kShortChunk),
      m_aggregation(&m_shortChaining),
      m_hostId(core::generatePseudoRandomBytes(kHostIdBytes)) {
  m_shortChaining.setExtendedLength(false);
}

OpacityContext::~OpacityContext() = default;

bool OpacityContext::isT1() { return m_commandStack->getProtocol(true) == kProtocolT1; }

DWORD OpacityContext::sendShort(CommandApduBuffer& buffer, std::uint64_t shortNe,
                                std::unique_ptr<ResponseApdu>& response) {
  buffer.setNe(shortNe);
  return m_aggregation.transmit(buffer, response, false);
}

DWORD OpacityContext::send(CommandApduBuffer& buffer, std::uint64_t shortNe, std::unique_ptr<ResponseApdu>& response) {
  if (!isT1()) return sendShort(buffer, shortNe, response);
  if (!m_atrRead) {
    // The card capabilities of the ATR may already tell that the card has no extended length.
    m_atrRead = true;
    const core::IntBuffer<unsigned char> atr = m_commandStack->getAtr();
    const auto parsed = iso7816::Atr::parse(atr);
    if (parsed && !parsed->announcesExtendedLength()) m_shortApdus = true;
  }
  if (m_shortApdus) return sendShort(buffer, shortNe, response);
  buffer.setNe(kExtendedNe);
  const DWORD result = m_commandStack->transmit(buffer, response, false);
  if (result != 0 || !response || response->getSw() != kWrongLength) return result;
  // A card that takes short APDUs only; the rest of this card session goes short.
  m_shortApdus = true;
  response.reset();
  return sendShort(buffer, shortNe, response);
}

void OpacityContext::selectApplication(const OpacityBytes& aid) {
  CommandApduBuffer command = makeCommand(kInsSelect, 0x04, 0x00, aid);
  command.setNe(kShortNe);
  std::unique_ptr<ResponseApdu> response;
  if (m_commandStack->transmit(command, response, false) != 0 || !response || response->getSw() != kStatusSuccess) return;
  const auto fci = iso7816::parseFci(response->getData());
  if (!fci) return;
  // The first OPACITY suite among all the algorithms the card lists; none when it lists none.
  m_suite.reset();
  for (const std::uint8_t identifier : fci->getCryptoAlgorithms()) {
    m_suite = createCipherSuiteFromIdentifier(identifier);
    if (m_suite) break;
  }
}

bool OpacityContext::getData(const OpacityBytes& tagList, std::uint64_t shortNe, OpacityBytes& out) {
  CommandApduBuffer command = getDataCommand(tagList);
  std::unique_ptr<ResponseApdu> response;
  if (send(command, shortNe, response) != 0 || !response || response->getSw() != kStatusSuccess) return false;
  out = response->getData().toVector();
  return true;
}

bool OpacityContext::readDiscoveryObject(OpacityBytes& out) { return getData({0x5C, 0x01, 0x7E}, kDiscoveryNe, out); }

bool OpacityContext::readCertificateSigner(OpacityBytes& out) {
  return getData({0x5C, 0x03, 0x5F, 0xC1, 0x22}, kShortNe, out);
}

std::unique_ptr<crypto::ECKey> OpacityContext::generateEphemeralKey() {
  return m_suite ? m_suite->generateEphemeralKey() : nullptr;
}

bool OpacityContext::generalAuthenticate(const OpacityBytes& hostKey, CardAuthentication& out) {
  // 7C { 81 CB_H ‖ ID_sH ‖ Q_eH, 82 (empty) }
  SmBytes challenge(1 + m_hostId.size() + hostKey.size());
  challenge[0] = kHostControl;
  std::memcpy(challenge.data() + 1, m_hostId.data(), m_hostId.size());
  std::memcpy(challenge.data() + 1 + m_hostId.size(), hostKey.data(), hostKey.size());
  auto request = iso7816::DynamicAuthenticationTemplateBuilder().set81(std::move(challenge)).setEmpty82().build();
  if (!request) return false;
  OpacityBytes data(request->size());
  request->write(data.data());

  CommandApduBuffer command = makeCommand(kInsGeneralAuthenticate, m_suite->suiteId(),
                                          static_cast<std::uint8_t>(m_keyReference), data);
  std::unique_ptr<ResponseApdu> response;
  if (send(command, kShortNe, response) != 0 || !response || response->getSw() != kStatusSuccess) return false;
  return parseCardAuthentication(response->getData(), static_cast<std::size_t>(m_suite->nonceLength()), out);
}

bool OpacityContext::verifyCardCertificate(const OpacityBytes& certificate, OpacityBytes& cardPublicKey) {
  return opacity::verifyCardCertificate(
      *m_suite, certificate,
      [this](OpacityBytes& data) { return readCertificateSigner(data); },
      cardPublicKey, m_trustedRootsFile);
}

core::IntBuffer<unsigned char> OpacityContext::computeSharedSecret(const crypto::ECKey& ephemeral,
                                                                   const OpacityBytes& cardPublicKey) {
  return crypto::ECDHKeyAgreement(ephemeral).agree(core::IntBuffer<unsigned char>(cardPublicKey));
}

void OpacityContext::deriveSessionKeys(core::IntBuffer<unsigned char>& z, const OpacityBytes& hostKey,
                                       const OpacityBytes& cardId, const OpacityBytes& nonce,
                                       OpacitySessionKeys& keys) {
  const OpacityBytes otherInfo = m_suite->buildOtherInfo(m_hostId, kHostControl, 0x00, hostKey, cardId, nonce);
  SmBytes input(4 + z.size() + otherInfo.size());
  std::memcpy(input.data() + 4, z.data(), z.size());
  std::memcpy(input.data() + 4 + z.size(), otherInfo.data(), otherInfo.size());
  z.wipe();
  opacity::deriveSessionKeys(m_suite->createHash(), input, static_cast<std::size_t>(m_suite->keyLength()), keys);
}

bool OpacityContext::confirmKeys(const OpacitySessionKeys& keys, const OpacityBytes& hostKey,
                                 const OpacityBytes& cardId, const OpacityBytes& cryptogram) {
  if (hostKey.empty()) return false;
  const auto mac = crypto::createMac(m_suite->macAlgorithm(), keyBytes(keys, OpacitySessionKeys::kConfirmation));
  if (!mac) return false;
  OpacityBytes macData(std::begin(kKeyConfirmationLabel), std::end(kKeyConfirmationLabel));
  macData.insert(macData.end(), cardId.begin(), cardId.end());
  macData.insert(macData.end(), m_hostId.begin(), m_hostId.end());
  macData.insert(macData.end(), hostKey.begin() + 1, hostKey.end());
  const SmBytes expected = mac->digest(SmBytes(macData));
  if (expected.size() != cryptogram.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) difference |= static_cast<unsigned char>(expected[i] ^ cryptogram[i]);
  return difference == 0;
}

std::unique_ptr<crypto::Hash> OpacityContext::makeSessionMac(const OpacitySessionKeys& keys) {
  const SmBytes key = keyBytes(keys, OpacitySessionKeys::kMac);
  return crypto::createMac(m_suite->macAlgorithm(), key);
}

std::unique_ptr<crypto::SymmetricCipher> OpacityContext::makeSessionCipher(const OpacitySessionKeys& keys) {
  const SmBytes key = keyBytes(keys, OpacitySessionKeys::kEncryption);
  return makeCipher(m_suite->cipherKeyType(), key);
}

std::unique_ptr<crypto::Hash> OpacityContext::makeResponseMac(const OpacitySessionKeys& keys) {
  return crypto::createMac(m_suite->macAlgorithm(), keyBytes(keys, OpacitySessionKeys::kResponseMac));
}

std::uint16_t OpacityContext::verifyPairingCode(std::unique_ptr<core::ProtectedBuffer> code) {
  if (!code) return 0;
  SmBytes clear;
  code->getValue(clear);
  code.reset();
  CommandApduBuffer command = makeCommand(kInsVerify, 0x00, kPairingCodeReference, OpacityBytes());
  command.setData(std::move(clear));
  command.setHideData(true);
  std::unique_ptr<ResponseApdu> response;
  const DWORD result = m_commandStack->transmit(command, response, false);
  command.resizeData(0);
  return result == 0 && response ? response->getSw() : 0;
}

// ---------------------------------------------------------------------------------------------
// OpacityStack

OpacityStack::OpacityStack(iso7816::ApduStack* lower)
    : iso7816::SmStackLayer(lower),
      m_lower(lower),
      m_encapsulation(lower),
      m_chaining(&m_encapsulation, kChainingLimit),
      m_context(&m_chaining) {
  m_encapsulation.setSessionEndHandler(
      [this](SmPivEncapsulationLayer::Answer why, bool shared) { onSessionEnd(why, shared); });
}

OpacityStack::~OpacityStack() = default;

void OpacityStack::setSecureMessagingContext(void* configuration) {
  m_configuration = static_cast<OpacityStackConfiguration*>(configuration);
}

void OpacityStack::setSmSessionStore(iso7816::SmSessionStore store) { m_encapsulation.setSessionStore(std::move(store)); }

void OpacityStack::activate(SmSessionRecord keys, std::unique_ptr<crypto::SymmetricCipher> cipher,
                            std::unique_ptr<crypto::Hash> mac, std::unique_ptr<crypto::Hash> responseMac) {
  m_encapsulation.openChannel();
  m_encapsulation.setSessionKeys(std::move(cipher), std::move(mac));
  m_encapsulation.setResponseMac(std::move(responseMac));
  keys.open = true;
  keys.counter = SmBytes(SmPivEncapsulationLayer::kMacChainingBytes);
  keys.chaining = SmBytes(SmPivEncapsulationLayer::kStoredChainingBytes);
  m_encapsulation.sharedSession().begin(std::move(keys));
}

bool OpacityStack::installStored(const SmSessionRecord& stored) {
  std::unique_ptr<crypto::SymmetricCipher> cipher = makeCipher(stored.cipherKind, stored.cipherKey);
  std::unique_ptr<crypto::Hash> mac = crypto::createMac(stored.macKind, stored.macKey);
  std::unique_ptr<crypto::Hash> responseMac = crypto::createMac(stored.macKind, stored.responseMacKey);
  if (!cipher || !mac || !responseMac) return false;
  // Refused here, where a refusal clears the cache, rather than in the middle of a command.
  iso7816::useSessionKeysOnce(*cipher, *mac, responseMac.get());
  // The layer's state is the stored one from its first claim on.
  m_encapsulation.openChannel();
  m_encapsulation.setSessionKeys(std::move(cipher), std::move(mac));
  m_encapsulation.setResponseMac(std::move(responseMac));
  return true;
}

void OpacityStack::restoreSession() {
  m_encapsulation.sharedSession().takeOver([this](const SmSessionRecord& stored) { return installStored(stored); });
}

void OpacityStack::onSessionEnd(SmPivEncapsulationLayer::Answer why, bool) {
  using Answer = SmPivEncapsulationLayer::Answer;
  if (why == Answer::kRefused || why == Answer::kSmError || why == Answer::kCut) ++m_failedSessions;
}

void OpacityStack::noteCardReset(bool sessionLost) {
  // A card that was reset or reconnected may be asked for a session again.
  m_establishmentFailed = false;
  m_failedSessions = 0;
  if (sessionLost && m_encapsulation.isSecureMessagingActive()) m_encapsulation.resetSession();
}

DWORD OpacityStack::reconnect(DWORD* activeProtocol, DWORD initialization) {
  noteCardReset(initialization != SCARD_LEAVE_CARD);
  return iso7816::SmStackLayer::reconnect(activeProtocol, initialization);
}

DWORD OpacityStack::reconnect2(DWORD* activeProtocol, DWORD lastProtocol, DWORD initialization,
                               DWORD preferredProtocols, bool reenterTransaction) {
  noteCardReset(initialization != SCARD_LEAVE_CARD);
  return iso7816::SmStackLayer::reconnect2(activeProtocol, lastProtocol, initialization, preferredProtocols,
                                           reenterTransaction);
}

DWORD OpacityStack::reconnect(DWORD initialization) {
  noteCardReset(initialization != SCARD_LEAVE_CARD);
  return iso7816::SmStackLayer::reconnect(initialization);
}

void OpacityStack::setHandles(SCARDCONTEXT context, SCARDHANDLE card) {
  if (card != m_lower->getCardHandle()) noteCardReset(false);
  iso7816::SmStackLayer::setHandles(context, card);
}

DWORD OpacityStack::sendPlain(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                              bool inTransaction) {
  m_lastPlain = true;
  const DWORD result = m_lower->transmit(command, response, inTransaction);
  if (result == static_cast<DWORD>(SCARD_W_RESET_CARD)) noteCardReset(true);
  return result;
}

DWORD OpacityStack::sendWrapped(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                                bool inTransaction) {
  m_lastPlain = false;
  m_encapsulation.clearLastAnswer();
  const DWORD result = m_chaining.transmit(command, response, inTransaction);
  if (result == static_cast<DWORD>(SCARD_W_RESET_CARD)) noteCardReset(true);
  return result;
}

DWORD OpacityStack::sendWithoutSession(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                                       bool inTransaction) {
  m_recovery = true;
  // Where secure messaging is wanted and cannot be had, no PIN, private-key operation or key
  // material travels plain unless the card is known to be on the contact interface.
  if (blocked() && needsSecureChannel(command)) {
    response.reset();
    return static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION);
  }
  return sendPlain(command, response, inTransaction);
}

DWORD OpacityStack::transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool inTransaction) {
  using Answer = SmPivEncapsulationLayer::Answer;
  if (!m_bSmEnabled) return m_lower->transmit(command, response, inTransaction);
  // GET RESPONSE belongs to the command before it: same path, no establishment in between.
  if (isGetResponse(command)) {
    if (m_lastPlain || !m_encapsulation.isSecureMessagingActive()) return sendPlain(command, response, inTransaction);
    return sendWrapped(command, response, inTransaction);
  }
  restoreSession();

  // After a failed establishment, or two failed sessions, the card is not asked again until it is
  // reset or reconnected.
  if (!m_encapsulation.isSecureMessagingActive() && (blocked() || establish() != kOpacityEstablished))
    return sendWithoutSession(command, response, inTransaction);
  if (isSelectByAid(command)) {
    m_recovery = true;
    return sendPlain(command, response, inTransaction);
  }

  DWORD result = sendWrapped(command, response, inTransaction);
  if (m_encapsulation.lastAnswer() == Answer::kSessionGone) {
    // Another process ended the session, or the cache lost it: the command was not sent. A new
    // session, and the command under it.
    response.reset();
    if (blocked() || establish() != kOpacityEstablished || !m_encapsulation.isSecureMessagingActive())
      return sendWithoutSession(command, response, inTransaction);
    result = sendWrapped(command, response, inTransaction);
  }
  m_recovery = true;
  if (result != 0 || !response) return result;
  // Verified, or refused (a plain status other than the secure-messaging errors, or an answer
  // that failed the host's check: the card may have run the command): never sent again. A VERIFY
  // whose answer was replaced could spend a PIN try the second time.
  if (m_encapsulation.lastAnswer() != Answer::kSmError || keepsSecurityStatus(command, m_encapsulation.lastPlainStatus()))
    return result;

  // The card did not run the command: a new session, and the command once more under it.
  m_recovery = false;
  const int established = blocked() ? kOpacityKeyEstablishmentFailed : establish();
  m_recovery = true;
  if (established != kOpacityEstablished || !m_encapsulation.isSecureMessagingActive()) {
    if (needsSecureChannel(command)) {
      response.reset();
      return static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION);
    }
    return result;
  }
  response.reset();
  return sendWrapped(command, response, inTransaction);
}

int OpacityStack::establish() {
  const int result = runEstablishment();
  m_establishmentFailed = result != kOpacityEstablished;
  return result;
}

bool OpacityStack::pairingCodeNeeded() {
  if (m_configuration != nullptr &&
      ((m_configuration->pairingCode && !m_configuration->pairingCode->empty()) ||
       m_configuration->evaluateDiscovery == 0))
    return false;
  OpacityBytes discovery;
  if (m_configuration != nullptr && !m_configuration->discoveryObject.empty())
    discovery = m_configuration->discoveryObject;
  else
    m_context.readDiscoveryObject(discovery);
  const auto parsed = piv::parseDiscoveryObject(discovery.data(), discovery.size());
  if (!parsed) return true;
  const auto policy = static_cast<std::uint8_t>(parsed->getPinUsagePolicy() >> 8);
  return (policy & kPolicyVirtualContact) != 0 && (policy & kPolicyPairingWaived) == 0 && m_lower->checkContactless();
}

int OpacityStack::runEstablishment() {
  // The establishment's commands travel plain; the card ends its session at the new one's start.
  if (m_encapsulation.isSecureMessagingActive()) m_encapsulation.resetSession();
  OpacityStackConfiguration* cfg = m_configuration;
  if (cfg != nullptr && cfg->suiteNumber != 0) {
    m_context.setCipherSuite(createCipherSuite(cfg->suiteNumber));
    if (!m_recovery && !cfg->applicationId.empty()) m_context.selectApplication(cfg->applicationId);
  } else {
    m_context.selectApplication(cfg != nullptr && !cfg->applicationId.empty() ? cfg->applicationId : kPivAid);
  }
  if (cfg != nullptr) m_context.setKeyReference(cfg->keyReference);
  if (!m_context.hasCipherSuite()) return kOpacityNoCipherSuite;

  const bool needed = pairingCodeNeeded();

  std::unique_ptr<crypto::ECKey> ephemeral = m_context.generateEphemeralKey();
  if (!ephemeral) return kOpacityKeyEstablishmentFailed;
  const OpacityBytes hostKey = ephemeral->getPublicKeyBytes();

  // The card destroys its session keys as the key establishment starts: what the cache holds of
  // a session is of no use from here on.
  m_encapsulation.sharedSession().clearAll();
  CardAuthentication card;
  if (!m_context.generalAuthenticate(hostKey, card) || card.cardControl != 0x00) return kOpacityKeyEstablishmentFailed;

  OpacityBytes cardPublicKey;
  if (card.certificate.empty() || !m_context.verifyCardCertificate(card.certificate, cardPublicKey))
    return kOpacityKeyEstablishmentFailed;
  const OpacityBytes cardId = cardIdentifierFromCvc(card.certificate);

  core::IntBuffer<unsigned char> z = m_context.computeSharedSecret(*ephemeral, cardPublicKey);
  ephemeral.reset();
  if (z.empty()) return kOpacityKeyEstablishmentFailed;

  OpacitySessionKeys keys;
  m_context.deriveSessionKeys(z, hostKey, cardId, card.nonce, keys);
  if (!m_context.confirmKeys(keys, hostKey, cardId, card.cryptogram)) return kOpacityKeyEstablishmentFailed;

  auto mac = m_context.makeSessionMac(keys);
  auto cipher = m_context.makeSessionCipher(keys);
  auto responseMac = m_context.makeResponseMac(keys);
  SmSessionRecord named;
  named.cipherKind = m_context.cipherSuite()->cipherKeyType();
  named.cipherKey = keyBytes(keys, OpacitySessionKeys::kEncryption);
  named.macKind = m_context.cipherSuite()->macAlgorithm();
  named.macKey = keyBytes(keys, OpacitySessionKeys::kMac);
  named.responseMacKey = keyBytes(keys, OpacitySessionKeys::kResponseMac);
  activate(std::move(named), std::move(cipher), std::move(mac), std::move(responseMac));
  keys.clear();

  // Shared only once the establisher's own commands (the pairing code) went under it: no one
  // else may send under a counter this process still has to use. A session without the pairing
  // code is never shared.
  const int result = pairingStep(needed, cardId);
  if (result == kOpacityEstablished && m_encapsulation.isSecureMessagingActive()) m_encapsulation.share();
  return result;
}

OpacityStack::PairingAnswer OpacityStack::verifyPairingCode(std::unique_ptr<core::ProtectedBuffer> code) {
  m_encapsulation.clearLastAnswer();
  const std::uint16_t sw = m_context.verifyPairingCode(std::move(code));
  // Only an answer whose R-MAC verified is the card's: anything else ended the session. A pairing
  // code has no retry counter: a wrong one is answered 63 00, a malformed one may get 6A 80, and
  // every verified answer but 90 00 refuses it.
  if (sw == 0 || m_encapsulation.lastAnswer() != SmPivEncapsulationLayer::Answer::kVerified)
    return PairingAnswer::kUnverified;
  return sw == kStatusSuccess ? PairingAnswer::kAccepted : PairingAnswer::kRefused;
}

int OpacityStack::pairingStep(bool needed, const OpacityBytes& cardId) {
  OpacityStackConfiguration* cfg = m_configuration;
  if (cfg != nullptr && cfg->pairingCode && !cfg->pairingCode->empty()) {
    if (verifyPairingCode(std::move(cfg->pairingCode)) == PairingAnswer::kAccepted) return kOpacityEstablished;
    return kOpacityPairingCodeMissing;
  }
  if (!needed) return kOpacityEstablished;

  const std::string cardText = core::bytesToHex(cardId.data(), cardId.size(), true);
  OpacityBytes code;
  if (m_fetch) m_fetch(cardText, code);
  const bool fromStore = !code.empty();
  if (code.empty() && m_prompt && !m_prompt(code, m_lower)) {
    core::secureZero(code.data(), code.size());
    code.clear();
  }
  PairingAnswer answer = PairingAnswer::kUnverified;
  if (!code.empty()) {
    answer = verifyPairingCode(std::make_unique<core::ProtectedBuffer>(code));
    if (answer == PairingAnswer::kAccepted && m_store) m_store(cardText, code);
  }
  core::secureZero(code.data(), code.size());
  if (answer == PairingAnswer::kAccepted) return kOpacityEstablished;
  // Only the card's verified refusal of the stored code shows it wrong: then it must not be
  // offered again. A code this process could not read or ask for, one the user typed, or an
  // answer that could not be verified (it ended the session) leaves the stored one as it was.
  if (m_store && fromStore && answer == PairingAnswer::kRefused) m_store(cardText, OpacityBytes());
  return kOpacityPairingCodeMissing;
}

}  // namespace scframework::opacity
