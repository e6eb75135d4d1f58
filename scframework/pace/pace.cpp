/*
 * Runs the terminal's side of PACE, one step per method, and reads EF.CardAccess from the card.
 * The steps share the parameter record, the channel and the key handler; secrets, public keys and
 * tokens pass through arguments, so the caller carries each result into the next step. The order
 * is nonce request, decryption, mapping data, mapping, ephemeral keys, session keys, token
 * exchange and token check. A failed step shows as false, null or an empty buffer.
 */
#include "scframework/pace/pace.h"

#include <cstring>
#include <vector>

#include "scframework/framework-crypto/cipherkey.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/symmetriccipher.h"
#include "scframework/iso7816/commandbuilders.h"
#include "scframework/iso7816/dynamicauthenticationtemplate.h"
#include "scframework/iso7816/filecontrol.h"
#include "scframework/iso7816/securitybuilders.h"
#include "scframework/pace/msesetpace.h"
#include "scframework/pace/pacekdf.h"

namespace scframework::pace {

namespace {

using Bytes = PACE::Bytes;

constexpr std::uint16_t kSwOk = 0x9000;
constexpr std::size_t kTokenLength = 8;
constexpr std::size_t kShortChunk = 220;  // 0xDC
constexpr DWORD kProtocolT1 = 2;

bool answered(const std::unique_ptr<iso7816::ResponseApdu>& response) {
  return response && response->getSw() == kSwOk;
}

std::unique_ptr<iso7816::DynamicAuthenticationTemplate> templateOf(const iso7816::ResponseApdu& response) {
  return iso7816::makeDynamicAuthenticationTemplate(response.getData());
}

// ORs the XOR of every byte pair together instead of stopping at the first mismatch, so for equal
// lengths the time does not tell where the difference is. For 41 against 43 the XOR is 02, and
// that bit stays set to the end. Two empty buffers count as equal.
bool sameBytes(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

void append(Bytes& out, const Bytes& chunk) {
  const std::size_t used = out.size();
  out.resize(used + chunk.size(), true);
  if (!chunk.empty()) std::memcpy(out.data() + used, chunk.data(), chunk.size());
}

}  // namespace

// Call this before the steps and keep the record until they are done: each step reads the mapping,
// cipher suite or parameter id from it anew, so a change in between would mix two protocols.
void PACE::setPaceInfo(PaceInfoRecord record) {
  m_paceInfo = std::move(record);
  m_available = true;
}

std::unique_ptr<iso7816::ResponseApdu> PACE::send(const iso7816::CommandApdu& command) {
  std::unique_ptr<iso7816::ResponseApdu> response;
  if (m_channel.transmit(command, response, false) != 0) return nullptr;
  return response;
}

std::unique_ptr<iso7816::ResponseApdu> PACE::sendGeneralAuthenticate(bool chaining, int tag, const Bytes& value,
                                                                     std::uint64_t ne) {
  iso7816::GeneralAuthenticateCApduBuilder builder;
  builder.setCommandChaining(chaining).setNe(ne);
  // Tag 0 falls to default, where value is sent as the complete command data; step 1 passes 7C 00
  // that way. The first three steps ask for command chaining and the token step does not, which
  // tells the card where the chain ends.
  switch (tag) {
    case 0x81: builder.setChallenge(value.data(), value.size()); break;
    case 0x83: builder.set83(value.data(), value.size()); break;
    case 0x85: builder.setExponentiation(value.data(), value.size()); break;
    default: builder.setRawData(Bytes(value)); break;
  }
  const std::unique_ptr<iso7816::GeneralAuthenticateCApdu> command = builder.build();
  if (!command) return nullptr;
  return send(*command);
}

bool PACE::requestEncryptedNonce(int passwordReference, Bytes& z) {
  Bytes oid = m_paceInfo.oidContent();
  if (!m_available || oid.empty()) return false;
  iso7816::MseSetPaceCApduBuilder mse;
  mse.setMechanism(std::move(oid))
      .setPasswordReference(static_cast<std::uint8_t>(passwordReference))
      .setDomainParameterId(static_cast<std::uint8_t>(m_paceInfo.parameterId));
  // The card must accept protocol, password reference and parameters before it is asked for a
  // nonce, so anything but 9000 ends the step here. z is written only on success.
  if (!answered(send(*mse.build()))) return false;
  const std::unique_ptr<iso7816::ResponseApdu> response =
      sendGeneralAuthenticate(true, 0, Bytes(std::vector<uint8_t>{0x7C, 0x00}), 256);
  if (!answered(response)) return false;
  const auto objects = templateOf(*response);
  const auto nonce = objects ? objects->getObject80() : nullptr;
  if (!nonce || nonce->empty()) return false;
  z = Bytes(*nonce);
  return true;
}

Bytes PACE::decryptNonce(int passwordType, const Bytes& password, const Bytes& z) {
  // Only these two kinds are hashed here. A CAN or PIN goes into the key derivation as it is, and
  // so does an MRZ digest, which a second SHA-1 would spoil.
  const bool hashed = passwordType == kPacePasswordMrz || passwordType == kPacePasswordMrzInfo;
  const Bytes key = hashed ? crypto::createHash(crypto::HASH_SHA1)->digest(password) : password;
  PaceKdf kdf(m_paceInfo.kdfHash(), m_paceInfo.cipherFamily(), m_paceInfo.keyLengthBits());
  std::unique_ptr<crypto::CipherKey> passwordKey = kdf.derivePasswordKey(key);
  if (!passwordKey) return {};
  // The card's nonce is whole blocks of the cipher; anything else has no decryption.
  const auto block = static_cast<std::size_t>(passwordKey->getBlockSize());
  if (z.empty() || block == 0 || z.size() % block != 0) return {};
  std::vector<uint8_t> s = crypto::createSymmetricCipher(std::move(passwordKey), 0)->decrypt(z.data(), z.size());
  Bytes nonce(s);
  core::secureZero(s.data(), s.size());
  return nonce;
}

bool PACE::exchangeMappingData(Bytes& mappingSecret) {
  const std::unique_ptr<Mapping> mapping = createMapping();
  if (!mapping) return false;
  Bytes data;
  const std::unique_ptr<crypto::PublicKey> keyPair = mapping->generateMappingData(data);
  if (data.empty()) return false;
  const std::unique_ptr<iso7816::ResponseApdu> response = sendGeneralAuthenticate(true, 0x81, data, exchangeNe());
  if (!answered(response)) return false;
  auto* generic = dynamic_cast<GenericMapping*>(mapping.get());
  // A key pair together with a generic mapping means a key agreement, which needs the card's
  // value. Otherwise the bytes just sent are themselves the secret, so they are handed on and the
  // content of the response is not read.
  if (!keyPair || generic == nullptr) {
    mappingSecret = std::move(data);
    return true;
  }
  // Without a card value (no 82, or one of two bytes or fewer) the later steps could not succeed.
  const auto objects = templateOf(*response);
  const Bytes cardData = objects ? objects->getBytes82() : Bytes();
  if (cardData.size() <= 2) return false;
  mappingSecret = generic->computeMappingSecret(*keyPair, cardData);
  return !mappingSecret.empty();
}

std::unique_ptr<crypto::DomainParameter> PACE::mapNonce(Bytes s, Bytes mappingSecret) {
  const std::unique_ptr<Mapping> mapping = createMapping();
  if (!mapping) return nullptr;
  return mapping->map(std::move(s), std::move(mappingSecret));
}

std::unique_ptr<crypto::PublicKey> PACE::createEphemeralKeyPair(const crypto::DomainParameter* mapped) {
  const std::unique_ptr<Mapping> mapping = createMapping();
  if (!mapping) return nullptr;
  return mapping->generateKeyPair(mapped);
}

Bytes PACE::exchangeEphemeralKeys(const crypto::PublicKey& keyPair, Bytes& cardPublicKey) {
  const Bytes own(keyPair.getPublicKeyBytes());
  const std::unique_ptr<Mapping> mapping = createMapping();
  if (own.empty() || !mapping) return {};
  const std::unique_ptr<iso7816::ResponseApdu> response = sendGeneralAuthenticate(true, 0x83, own, exchangeNe());
  if (!answered(response)) return {};
  const auto objects = templateOf(*response);
  if (!objects) return {};
  // Stored before the checks below, so the caller's buffer may hold a rejected key when the result
  // is empty. Go by the returned secret; after success this key is what exchangeTokens computes
  // the terminal's token over.
  cardPublicKey = objects->getBytes84();
  // A card that echoes the terminal's key would agree on a secret it never computed.
  if (sameBytes(cardPublicKey, own)) return {};
  // The agreement refuses a key that is no key of the mapped group (a DH value longer than p, an
  // EC point of the wrong length or off the curve).
  const std::unique_ptr<crypto::KeyAgreement> agreement = mapping->createKeyAgreement(&keyPair);
  if (!agreement) return {};
  return agreement->agree(cardPublicKey);
}

std::unique_ptr<crypto::Hash> PACE::deriveMacKey(const Bytes& sharedSecret) {
  PaceKdf kdf(m_paceInfo.kdfHash(), m_paceInfo.cipherFamily(), m_paceInfo.keyLengthBits());
  const Bytes key = kdf.deriveMacKey(sharedSecret);
  // The handler gets one key per call: -1 and an empty buffer mark the half that is not delivered,
  // here the cipher key. deriveEncryptionKey does it the other way round.
  if (m_keyHandler) m_keyHandler(-1, Bytes(), m_paceInfo.macType(), key);
  return crypto::createMac(m_paceInfo.macType(), key);
}

std::unique_ptr<crypto::SymmetricCipher> PACE::deriveEncryptionKey(const Bytes& sharedSecret) {
  PaceKdf kdf(m_paceInfo.kdfHash(), m_paceInfo.cipherFamily(), m_paceInfo.keyLengthBits());
  const Bytes key = kdf.deriveEncKey(sharedSecret);
  const int type = m_paceInfo.cipherKeyType();
  if (m_keyHandler) m_keyHandler(type, key, -1, Bytes());
  std::unique_ptr<crypto::CipherKey> cipherKey = crypto::createCipherKey(type, crypto::CIPHER_MODE_CBC, key);
  if (!cipherKey) return nullptr;
  cipherKey->setIv(Bytes(type == crypto::CIPHER_KEY_TDES112 ? 8 : 16));
  return crypto::createSymmetricCipher(std::move(cipherKey), 0);
}

Bytes PACE::tokenOver(crypto::Hash& mac, const Bytes& publicKey) const {
  std::vector<uint8_t> object;
  const std::unique_ptr<Mapping> mapping = createMapping();
  if (!mapping) return {};
  mapping->encodePublicKey(object, m_paceInfo.oidContentBytes(), publicKey.toVector());
  // One MAC object serves both tokens, so input left from an earlier use must go before the digest
  // starts.
  mac.reset();
  return Bytes(mac.digest(object.data(), object.size()));
}

bool PACE::exchangeTokens(crypto::Hash& mac, const Bytes& cardPublicKey, Bytes& cardToken) {
  Bytes token = tokenOver(mac, cardPublicKey);
  if (token.size() < kTokenLength) return false;
  // Tokens travel as the first 8 MAC bytes; an AES CMAC of 16 bytes loses its second half here.
  token.resize(kTokenLength, true);
  const std::unique_ptr<iso7816::ResponseApdu> response = sendGeneralAuthenticate(false, 0x85, token, 256);
  if (!answered(response)) return false;
  const auto objects = templateOf(*response);
  // A response without a readable template still returns true, with an empty token;
  // verifyCardToken then rejects it for its length.
  cardToken = objects ? objects->getBytes86() : Bytes();
  return true;
}

bool PACE::verifyCardToken(crypto::Hash& mac, const crypto::PublicKey& keyPair, const Bytes& cardToken) {
  Bytes expected = tokenOver(mac, Bytes(keyPair.getPublicKeyBytes()));
  if (cardToken.size() < kTokenLength || expected.size() < kTokenLength) return false;
  expected.resize(kTokenLength, true);
  return sameBytes(Bytes(cardToken.data(), kTokenLength), expected);
}

// ---- EF.CardAccess ----

void PACE::selectApplication(const Bytes& applicationId) {
  if (applicationId.empty()) return;
  iso7816::SelectCApduBuilder select;
  select.selectByName(iso7816::OctetString(applicationId.data(), applicationId.size()));
  if (const auto command = select.build()) (void)send(*command);
}

std::unique_ptr<iso7816::ResponseApdu> PACE::readBinary(std::size_t offset, std::uint64_t ne) {
  if (offset > 0x7FFF) return nullptr;  // beyond what READ BINARY's P1 P2 address without an SFI
  iso7816::ReadBinaryCApduBuilder read;
  read.setOffset(static_cast<int>(offset));
  read.setNe(ne);
  const auto command = read.build();
  if (!command) return nullptr;
  return send(*command);
}

Bytes PACE::readCardAccess(const Bytes& applicationId) { return readCardAccessFile(applicationId, kCardAccessRestarts); }

Bytes PACE::readCardAccessFile(const Bytes& applicationId, int restartsLeft) {
  iso7816::SelectCApduBuilder selectFile;
  selectFile.setSelectionMethod(2).selectByFid(0x011C);
  const auto selectCommand = selectFile.build();
  if (!selectCommand) return {};
  std::unique_ptr<iso7816::ResponseApdu> response = send(*selectCommand);
  if (!response) return {};
  const std::uint16_t first = response->getSw();
  // These two statuses start the selection over. With kCardAccessRestarts at 2 the file is
  // selected at most three times this way before the read gives up.
  if (first == 0x6987 || first == 0x6E00) {
    if (restartsLeft == 0) return {};
    return readCardAccessFile(applicationId, restartsLeft - 1);
  }
  if (first == 0x6A82 && !applicationId.empty()) {
    iso7816::SelectCApduBuilder selectApplet;
    selectApplet.selectByName(iso7816::OctetString(applicationId.data(), applicationId.size()));
    const auto appletCommand = selectApplet.build();
    if (appletCommand && answered(send(*appletCommand))) {
      // The same SELECT is repeated now that the application is current. If the application could
      // not be selected, the 6A82 stays in response and ends the read below.
      response = send(*selectCommand);
      if (!response) return {};
    }
  }
  if (response->getSw() != kSwOk) return {};
  std::size_t knownSize = 0;
  if (response->hasData()) {
    if (const auto fcp = iso7816::parseFcp(response->getData())) knownSize = fcp->getFileSize();
  }

  std::uint64_t chunkSize = kShortChunk;
  // T=1 is first asked for everything in one extended-length read. A card that answers 6700, wrong
  // length, gets the same offset again with the short chunk size, which then holds for the later
  // reads.
  if (m_channel.getProtocol(true) == kProtocolT1) {
    chunkSize = 65536;
    response = readBinary(0, chunkSize);
    if (!response) return {};
    if (response->getSw() == 0x6700) {
      chunkSize = kShortChunk;
      response = readBinary(0, chunkSize);
    }
  } else {
    response = readBinary(0, chunkSize);
  }
  if (!response) return {};

  Bytes content;
  std::size_t previous = 0;
  bool repeated = false;  // a 6Cxx answer is followed once
  // After another status the next read must be answered 9000: true when it was.
  const auto next = [&]() {
    response = readBinary(content.size(), chunkSize);
    return answered(response);
  };
  for (;;) {
    const std::uint16_t sw = response->getSw();
    // The low byte of 6Cxx is the length the card wants: 6C40 repeats the read at the same offset
    // with Ne 64, and 6C00 means 256. A second 6Cxx in a row gives up.
    if ((sw & 0xFF00) == 0x6C00) {
      if (repeated) return {};
      repeated = true;
      response = readBinary(content.size(), (sw & 0xFF) == 0 ? 256 : (sw & 0xFF));
      if (!response) return {};
      continue;
    }
    repeated = false;
    if (sw == kSwOk) {
      if (!response->hasData()) break;
      const Bytes chunk = response->getData();
      if (content.size() + chunk.size() > kCardAccessMaxSize) return {};
      append(content, chunk);
      // A chunk below 220 bytes, or smaller than the one before, marks the end. With short reads a
      // 500-byte file comes as 220, 220 and 60 and stops at the 60; on extended reads 256, 256 and
      // 230 stops at the 230.
      if (chunk.size() < kShortChunk || chunk.size() < previous) break;
      previous = chunk.size();
      // A known size that is reached ends the read without a read past the end.
      if (knownSize != 0 && content.size() >= knownSize) break;
      // The answer to the next chunk goes round the loop: the end of the file (6B00, 6282, a
      // short or empty chunk) ends the read with what came so far.
      response = readBinary(content.size(), chunkSize);
      if (!response) return {};
      continue;
    }
    if (sw == 0x6282) {
      if (response->hasData()) {
        const Bytes chunk = response->getData();
        if (content.size() + chunk.size() > kCardAccessMaxSize) return {};
        append(content, chunk);
      }
      break;
    }
    if (sw == 0x6B00) break;
    // Another status gets one more read at the same offset; unless that one brings 9000, the
    // content gathered so far is dropped.
    if (!next()) return {};
    if (knownSize != 0 && content.size() >= knownSize) break;
  }
  return content;
}

}  // namespace scframework::pace
