/*
 * Turns a suite number or a card's identifier into an object that answers from one of three
 * constant tables. The caller then takes the ephemeral key, the hash and the OtherInfo bytes from
 * that one object, so a key agreement cannot mix suites. The objects hold nothing but their
 * identifier and keep no state between calls. An unknown number or curve gives a null pointer,
 * which the caller has to test.
 */
#include "scframework/opacity/ciphersuite.h"

#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/signer.h"

namespace scframework::opacity {

namespace {

constexpr std::size_t kTruncatedKeyBytes = 16;

// The length goes into a single byte, so an item may have at most 255 bytes.
void appendItem(std::vector<std::uint8_t>& out, const std::uint8_t* bytes, std::size_t length) {
  out.push_back(static_cast<std::uint8_t>(length));
  out.insert(out.end(), bytes, bytes + length);
}

void appendItem(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
  appendItem(out, bytes.data(), bytes.size());
}

}  // namespace

const CipherSuiteTraits kCipherSuite2 = {0x27,           "prime256v1",         crypto::SIG_ECDSA_SHA256,
                                         crypto::HASH_SHA256, crypto::CIPHER_KEY_AES128, crypto::MAC_AES128_CMAC,
                                         16,             16,                   0x09};
const CipherSuiteTraits kCipherSuite6 = {0x2D,           "secp521r1",          crypto::SIG_ECDSA_SHA512,
                                         crypto::HASH_SHA512, crypto::CIPHER_KEY_AES256, crypto::MAC_AES256_CMAC,
                                         32,             32,                   0x0D};
// Key length and nonce length are neighbouring ints, so swapping them would still compile. The
// nonce length also splits the card's answer: with 24, the nonce is bytes 1 to 24, the cryptogram
// 25 to 40, and the certificate starts at 41.
const CipherSuiteTraits kCipherSuite7 = {0x2E,           "secp384r1",          crypto::SIG_ECDSA_SHA384,
                                         crypto::HASH_SHA384, crypto::CIPHER_KEY_AES256, crypto::MAC_AES256_CMAC,
                                         32,             24,                   0x0D};

std::unique_ptr<crypto::ECKey> OpacityCipherSuite::generateEphemeralKey() const {
  const std::optional<crypto::NamedCurve> curve = crypto::namedCurveFromName(curveName());
  if (!curve) return nullptr;
  return crypto::createEcKey(*curve);
}

std::unique_ptr<crypto::Hash> OpacityCipherSuite::createHash() const { return crypto::createHash(hashAlgorithm()); }

// With suite 2 and 8-byte identifiers the result has 5 + 9 + 2 + 17 + 9 + 17 + 2 = 61 bytes. The
// card derives from the same bytes, so a changed order or length gives other session keys and the
// key confirmation fails.
std::vector<std::uint8_t> OpacityCipherSuite::buildOtherInfo(const std::vector<std::uint8_t>& hostId,
                                                             std::uint8_t hostControl, std::uint8_t cardControl,
                                                             const std::vector<std::uint8_t>& hostEphemeralKey,
                                                             const std::vector<std::uint8_t>& cardId,
                                                             const std::vector<std::uint8_t>& cardNonce) const {
  const std::array<std::uint8_t, 4> algorithm = otherInfoAlgorithm();
  // T16(Q_eH): the bytes after the uncompressed point's 04, as many as there are up to 16.
  const std::size_t start = hostEphemeralKey.empty() ? 0 : 1;
  // For an empty key start is 0, which keeps this unsigned subtraction from wrapping round to a
  // huge count.
  const std::size_t available = hostEphemeralKey.size() - start;
  // A shorter key leaves zeros at the end, so the item keeps its 16 bytes.
  std::vector<std::uint8_t> truncated(kTruncatedKeyBytes, 0);
  for (std::size_t i = 0; i < kTruncatedKeyBytes && i < available; ++i) truncated[i] = hostEphemeralKey[start + i];

  std::vector<std::uint8_t> out;
  appendItem(out, algorithm.data(), algorithm.size());
  appendItem(out, hostId);
  appendItem(out, &hostControl, 1);
  appendItem(out, truncated);
  appendItem(out, cardId);
  appendItem(out, cardNonce);
  appendItem(out, &cardControl, 1);
  return out;
}

std::unique_ptr<OpacityCipherSuite> createCipherSuiteFromIdentifier(std::uint8_t identifier) {
  switch (identifier) {
    case 0x27: return std::make_unique<CipherSuite2>();
    case 0x2D: return std::make_unique<CipherSuite6>();
    case 0x2E: return std::make_unique<CipherSuite7>();
    // Null lets the application selection move on to the next algorithm the card lists.
    default: return nullptr;
  }
}

std::unique_ptr<OpacityCipherSuite> createCipherSuite(int number) {
  switch (number) {
    case 2: return std::make_unique<CipherSuite2>();
    case 6: return std::make_unique<CipherSuite6>();
    case 7: return std::make_unique<CipherSuite7>();
    // The range is tested before the cast: 0x127 would otherwise be cut to 0x27 and select suite
    // 2.
    default: return number > 0 && number <= 0xFF ? createCipherSuiteFromIdentifier(static_cast<std::uint8_t>(number))
                                                 : nullptr;
  }
}

}  // namespace scframework::opacity
