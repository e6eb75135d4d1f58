// The card-facing steps of one PACE establishment: MSE:Set AT, the four GENERAL AUTHENTICATE
// exchanges (encrypted nonce, mapping data, ephemeral keys, tokens), the nonce decryption, the
// session keys and the check of the card's token; and the reading of EF.CardAccess. The caller
// drives the steps in order and decides what a failed step means.
#pragma once

#include <cstdint>
#include <memory>

#include "scframework/core/intbuffer.h"
#include "scframework/framework-crypto/dhkey.h"
#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/iso7816/apdustack.h"
#include "scframework/iso7816/smcallbacks.h"
#include "scframework/pace/mapping.h"
#include "scframework/pace/paceinforecord.h"

namespace scframework::crypto {
class Hash;
class SymmetricCipher;
}  // namespace scframework::crypto

namespace scframework::pace {

// The password kinds of a PACE establishment. MRZ and MRZ_INFO are hashed with SHA-1 before the
// key derivation; MRZ_DIGEST is that hash given ready.
enum PacePasswordType : int {
  kPacePasswordMrz = 1,
  kPacePasswordCan = 2,
  kPacePasswordPin = 3,
  kPacePasswordPuk = 4,
  kPacePasswordMrzInfo = 5,
  kPacePasswordMrzDigest = 6,
};

// Bounds that keep a card from looping the reader of EF.CardAccess or filling memory with it.
inline constexpr int kCardAccessRestarts = 2;
inline constexpr std::size_t kCardAccessMaxSize = 64 * 1024;

class PACE {
 public:
  using Bytes = core::IntBuffer<unsigned char>;

  // The channel is borrowed; every command goes out on it with the transaction hint false, and
  // counts as answered only with result 0, a response and 9000.
  explicit PACE(iso7816::ApduStack& channel) : m_channel(channel) {}
  virtual ~PACE() = default;
  PACE(const PACE&) = delete;
  PACE& operator=(const PACE&) = delete;

  void setPaceInfo(PaceInfoRecord record);
  const PaceInfoRecord& getPaceInfo() const { return m_paceInfo; }
  // True from the first setPaceInfo on.
  bool isAvailable() const { return m_available; }
  // Receives each session key as it is derived.
  void setKeyHandler(iso7816::SmKeyHandler handler) { m_keyHandler = std::move(handler); }

  // MSE:Set AT (80 the protocol, 83 the password reference, 84 the parameter id) and step 1.
  bool requestEncryptedNonce(int passwordReference, Bytes& z);
  // s = D(K_pi, z); K_pi from the password (SHA-1 first for MRZ and MRZ_INFO). Empty when z is
  // not whole cipher blocks or no key could be derived.
  Bytes decryptNonce(int passwordType, const Bytes& password, const Bytes& z);
  // Step 2. Generic: the mapping secret of the terminal's mapping key and the card's 82, which must
  // be a value of the static group. Integrated: the secret is the terminal's nonce t.
  bool exchangeMappingData(Bytes& mappingSecret);
  std::unique_ptr<crypto::DomainParameter> mapNonce(Bytes s, Bytes mappingSecret);
  std::unique_ptr<crypto::PublicKey> createEphemeralKeyPair(const crypto::DomainParameter* mapped);
  // Step 3. The shared secret; empty when the step fails, the card's key is no key of the mapped
  // group or equals the terminal's own.
  Bytes exchangeEphemeralKeys(const crypto::PublicKey& keyPair, Bytes& cardPublicKey);
  // K_mac and K_enc (counters 2 and 1), each handed to the key setter as it is made.
  std::unique_ptr<crypto::Hash> deriveMacKey(const Bytes& sharedSecret);
  std::unique_ptr<crypto::SymmetricCipher> deriveEncryptionKey(const Bytes& sharedSecret);
  // Step 4: the terminal's token over the card's key; the card's token from 86.
  bool exchangeTokens(crypto::Hash& mac, const Bytes& cardPublicKey, Bytes& cardToken);
  // The first 8 bytes of the card's token against the MAC over the terminal's key.
  bool verifyCardToken(crypto::Hash& mac, const crypto::PublicKey& keyPair, const Bytes& cardToken);

  // EF.CardAccess (011C) under the current DF, the application selected by name first when the
  // file is not found there. The end of the file (6B00, 6282, a short chunk) ends the read with
  // what came before it; empty when nothing came at offset 0 or a read failed.
  Bytes readCardAccess(const Bytes& applicationId);
  // SELECT by name without response data; the answer is not looked at.
  void selectApplication(const Bytes& applicationId);

 private:
  std::unique_ptr<iso7816::ResponseApdu> send(const iso7816::CommandApdu& command);
  std::unique_ptr<iso7816::ResponseApdu> sendGeneralAuthenticate(bool chaining, int tag, const Bytes& value,
                                                                 std::uint64_t ne);
  std::unique_ptr<Mapping> createMapping() const { return newMapping(m_paceInfo); }
  std::uint64_t exchangeNe() const { return m_paceInfo.usesExtendedLength() ? 65536 : 256; }
  Bytes tokenOver(crypto::Hash& mac, const Bytes& publicKey) const;
  Bytes readCardAccessFile(const Bytes& applicationId, int restartsLeft);
  std::unique_ptr<iso7816::ResponseApdu> readBinary(std::size_t offset, std::uint64_t ne);

  iso7816::ApduStack& m_channel;
  PaceInfoRecord m_paceInfo;
  bool m_available = false;
  iso7816::SmKeyHandler m_keyHandler;
};

}  // namespace scframework::pace
