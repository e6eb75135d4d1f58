/*
 * Issues and checks short-lived tokens that stand in for a PIN. makeSessionPin packs the creation
 * time, card id, credential id and an optional fingerprint template into one buffer and enciphers
 * it; verifySessionPin deciphers the token, compares those fields and gives the template back.
 * Both build the cipher anew from the key file on each call. The replaceable clock is the one
 * piece of shared state, and a mutex guards it.
 */
#include "minidriver/entry/sessionpin.h"

#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "minidriver/cache/hostmodes.h"
#include "minidriver/settings/packedpin.h"
#include "platform/winerror.h"
#include "scframework/core/registryutils.h"
#include "scframework/framework-crypto/cipherkey.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/symmetriccipher.h"

namespace kelvane::minidriver {
namespace {

using scframework::core::IntBuffer;
using scframework::core::ProtectedBuffer;
using scframework::core::secureClear;

// Plain layout: bytes 0 to 7 creation time, 8 to 23 card id, 24 credential id, 25 to 31 zero, then
// the template. Both functions use these offsets, so they must change together.
constexpr std::size_t kHeaderLength = 32;
constexpr std::size_t kCardIdLength = 16;
constexpr std::size_t kMaxTemplateLength = 195;
constexpr int64_t kMaxAgeSeconds = 60;

std::mutex g_clockMutex;
std::function<int64_t()> g_clock;

int64_t now() {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  return g_clock ? g_clock() : static_cast<int64_t>(std::time(nullptr));
}

// Made at or before now and at most the window before it. The bound is taken on now's side, so
// no creation time, however far in the past, makes the age overflow.
bool isFresh(int64_t created, int64_t current) {
  if (created > current) return false;
  // This close to the minimum the subtraction below would overflow, and any earlier creation time
  // is within the window anyway.
  if (current < std::numeric_limits<int64_t>::min() + kMaxAgeSeconds) return true;
  // With current = 1000, times 940 to 1000 pass and 939 is refused.
  return created >= current - kMaxAgeSeconds;
}

// AES-256-CBC with PKCS #7 padding under the provisioned key and IV; null when not provisioned.
std::unique_ptr<scframework::crypto::SymmetricCipher> sessionCipher() {
  IntBuffer<unsigned char> key, iv;
  if (!readCipherKeyFile(sessionPinKeyFile(), key, iv)) return nullptr;
  auto cipherKey = scframework::crypto::createCipherKey(scframework::crypto::CIPHER_KEY_AES256,
                                                        scframework::crypto::CIPHER_MODE_CBC, 1, key);
  key.wipe();
  if (!cipherKey) return nullptr;
  cipherKey->setIv(iv);
  iv.wipe();
  return scframework::crypto::createSymmetricCipher(std::move(cipherKey), 0);
}

}  // namespace

std::string sessionPinKeyFile() {
  return scframework::core::policyFilePath(u"SessionPinKeyFile", kDefaultSessionPinKeyFile);
}

bool sessionPinKeyProvisioned() {
  IntBuffer<unsigned char> key, iv;
  return readCipherKeyFile(sessionPinKeyFile(), key, iv);
}

void setSessionPinClock(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  g_clock = std::move(clock);
}

std::vector<uint8_t> makeSessionPin(uint8_t credentialId, const std::vector<uint8_t>& cardId,
                                    ProtectedBuffer& fingerprintTemplate) {
  const int64_t created = now();
  std::vector<uint8_t> plain(kHeaderLength, 0);
  // Least significant byte first: 0x0102 is stored as 02 01 and six zeros. The unsigned cast keeps
  // the shifts well defined for a negative time.
  for (int i = 0; i < 8; ++i) plain[static_cast<std::size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(created) >> (8 * i));
  std::memcpy(plain.data() + 8, cardId.data(), std::min(cardId.size(), kCardIdLength));
  plain[24] = credentialId;
  if (!fingerprintTemplate.empty()) {
    IntBuffer<unsigned char> clear;
    fingerprintTemplate.getValue(clear);
    const std::size_t kept = std::min(clear.size(), kMaxTemplateLength);
    // Growing before the insert means the template bytes go straight into the buffer that
    // secureClear wipes below, with no reallocation leaving a copy behind.
    plain.reserve(kHeaderLength + kept);
    plain.insert(plain.end(), clear.data(), clear.data() + kept);
    clear.wipe();
    fingerprintTemplate.clear();
  }
  std::vector<uint8_t> token;
  try {
    if (auto cipher = sessionCipher()) token = cipher->encrypt(plain);
  } catch (...) {
    // A cipher failure ends like a missing key, with an empty token, and still reaches the wipe of
    // plain.
    token.clear();
  }
  secureClear(plain);
  return token;
}

DWORD verifySessionPin(uint8_t credentialId, const std::vector<uint8_t>& cardId, const std::vector<uint8_t>& token,
                       ProtectedBuffer& fingerprintTemplate) {
  const int64_t current = now();
  fingerprintTemplate.clear();
  std::unique_ptr<scframework::crypto::SymmetricCipher> cipher;
  try {
    cipher = sessionCipher();
  } catch (...) {
  }
  if (!cipher) return SCARD_E_UNSUPPORTED_FEATURE;
  std::vector<uint8_t> plain;
  bool accepted = false;
  try {
    // CBC output is whole 16-byte blocks, so other lengths leave plain empty and are refused
    // below.
    if (!token.empty() && token.size() % 16 == 0) plain = cipher->decrypt(token);
    if (plain.size() >= kHeaderLength) {
      uint64_t raw = 0;
      for (int i = 7; i >= 0; --i) raw = (raw << 8) | plain[static_cast<std::size_t>(i)];
      const int64_t created = static_cast<int64_t>(raw);
      // The Local Security Authority accepts a token of any age.
      const bool fresh = isLsassProcess() || isFresh(created, current);
      accepted = fresh && plain[24] == credentialId && cardId.size() == kCardIdLength &&
                 std::memcmp(plain.data() + 8, cardId.data(), kCardIdLength) == 0;
      // The template is released only after all the checks have passed.
      if (accepted && plain.size() > kHeaderLength)
        fingerprintTemplate = ProtectedBuffer(plain.data() + kHeaderLength, plain.size() - kHeaderLength);
    }
  } catch (...) {
    accepted = false;  // bad padding
  }
  secureClear(plain);
  if (!accepted) {
    fingerprintTemplate.clear();
    return SCARD_W_WRONG_CHV;
  }
  return SCARD_S_SUCCESS;
}

}  // namespace kelvane::minidriver
