// The OPACITY cipher suites of NIST SP 800-73-4: the curve of the key agreement, the hash of the
// key derivation, the session cipher and MAC, key and nonce lengths, the card-certificate
// signature mechanism and the algorithm identifier inside the derivation's OtherInfo.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace scframework::crypto {
class ECKey;
class Hash;
}  // namespace scframework::crypto

namespace scframework::opacity {

class OpacityCipherSuite {
 public:
  explicit OpacityCipherSuite(std::uint8_t suiteId) : m_suiteId(suiteId) {}
  virtual ~OpacityCipherSuite() = default;

  std::uint8_t suiteId() const { return m_suiteId; }

  virtual int signatureMechanism() const = 0;  // signer mechanism of the card certificate
  virtual int hashAlgorithm() const = 0;       // createHash identifier
  virtual int cipherKeyType() const = 0;       // createCipherKey type
  virtual int macAlgorithm() const = 0;        // createMac identifier
  virtual int keyLength() const = 0;           // session key bytes
  virtual int nonceLength() const = 0;         // bytes of the card nonce N_ICC
  // A new key pair on the suite's curve; none when the curve is not in the named-curve table.
  virtual std::unique_ptr<crypto::ECKey> generateEphemeralKey() const;
  virtual std::unique_ptr<crypto::Hash> createHash() const;
  // len ‖ algorithm identifier, 08 ‖ ID_sH, 01 ‖ CB_H, 10 ‖ T16(Q_eH), 08 ‖ ID_sICC,
  // len ‖ N_ICC, 01 ‖ CB_ICC; T16(Q_eH) is bytes 1 to 16 of the uncompressed point.
  virtual std::vector<std::uint8_t> buildOtherInfo(const std::vector<std::uint8_t>& hostId, std::uint8_t hostControl,
                                                   std::uint8_t cardControl,
                                                   const std::vector<std::uint8_t>& hostEphemeralKey,
                                                   const std::vector<std::uint8_t>& cardId,
                                                   const std::vector<std::uint8_t>& cardNonce) const;

 protected:
  virtual std::string curveName() const = 0;
  virtual std::array<std::uint8_t, 4> otherInfoAlgorithm() const = 0;

 private:
  std::uint8_t m_suiteId;
};

// What sets one suite apart from another.
struct CipherSuiteTraits {
  std::uint8_t id;
  const char* curve;
  int signatureMechanism;
  int hashAlgorithm;
  int cipherKeyType;
  int macAlgorithm;
  int keyLength;
  int nonceLength;
  std::uint8_t otherInfoAlgorithm;  // repeated four times
};

template <const CipherSuiteTraits& T>
class TabledCipherSuite : public OpacityCipherSuite {
 public:
  TabledCipherSuite() : OpacityCipherSuite(T.id) {}
  int signatureMechanism() const override { return T.signatureMechanism; }
  int hashAlgorithm() const override { return T.hashAlgorithm; }
  int cipherKeyType() const override { return T.cipherKeyType; }
  int macAlgorithm() const override { return T.macAlgorithm; }
  int keyLength() const override { return T.keyLength; }
  int nonceLength() const override { return T.nonceLength; }

 protected:
  std::string curveName() const override { return T.curve; }
  std::array<std::uint8_t, 4> otherInfoAlgorithm() const override {
    return {T.otherInfoAlgorithm, T.otherInfoAlgorithm, T.otherInfoAlgorithm, T.otherInfoAlgorithm};
  }
};

extern const CipherSuiteTraits kCipherSuite2;  // 0x27: P-256, SHA-256, AES-128
extern const CipherSuiteTraits kCipherSuite6;  // 0x2D: P-521, SHA-512, AES-256
extern const CipherSuiteTraits kCipherSuite7;  // 0x2E: P-384, SHA-384, AES-256

class CipherSuite2 : public TabledCipherSuite<kCipherSuite2> {};
class CipherSuite6 : public TabledCipherSuite<kCipherSuite6> {};
class CipherSuite7 : public TabledCipherSuite<kCipherSuite7> {};

// A configured suite number: 2 or 0x27, 6 or 0x2D, 7 or 0x2E; none for any other.
std::unique_ptr<OpacityCipherSuite> createCipherSuite(int number);
// The identifier a card announces: 0x27, 0x2D or 0x2E; none for any other.
std::unique_ptr<OpacityCipherSuite> createCipherSuiteFromIdentifier(std::uint8_t identifier);

}  // namespace scframework::opacity
