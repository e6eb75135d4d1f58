#include "scframework/cache/cacherecords.h"

#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "platform/memprotect.h"
#include "scframework/core/protectedbuffer.h"
#include "scframework/core/recordarchive.h"

namespace scframework::cache {

// The field order of each record is its encoding: change nothing here without every process.
template <class Archive>
void serialize(Archive& ar, ProtectedValue& value) {
  ar(value.bytes, value.length);
}

template <class Archive>
void serialize(Archive& ar, GlobalEntry& entry) {
  ar(entry.initialised, entry.lastWriteTime, entry.readerTokens);
}

template <class Archive>
void serialize(Archive& ar, ReaderEntry& entry) {
  ar(entry.valid, entry.readerName, entry.cardType, entry.cardProfile, entry.cardInfo);
  ar(entry.sm.active, entry.sm.encKeyKind, entry.sm.encKey, entry.sm.macKeyKind, entry.sm.macKey,
     entry.sm.sendSequenceCounter, entry.sm.macChainingValue);
  ar(entry.enteringCredential, entry.lastUpdate, entry.dataObjects, entry.credentials);
}

template <class Archive>
void serialize(Archive& ar, SsoEntry& entry) {
  ar(entry.initialised, entry.created, entry.ssoCredentials);
}

Bytes encodeRecord(const GlobalEntry& entry) { return core::saveRecord(entry); }
Bytes encodeRecord(const ReaderEntry& entry) { return core::saveRecord(entry); }
Bytes encodeRecord(const SsoEntry& entry) { return core::saveRecord(entry); }

template <class Record>
Record decodeRecord(const uint8_t* data, std::size_t size, std::size_t* consumed) {
  Record record;
  const std::size_t used = core::loadRecord(data, size, record);
  if (consumed != nullptr) *consumed = used;
  return record;
}

template GlobalEntry decodeRecord<GlobalEntry>(const uint8_t*, std::size_t, std::size_t*);
template ReaderEntry decodeRecord<ReaderEntry>(const uint8_t*, std::size_t, std::size_t*);
template SsoEntry decodeRecord<SsoEntry>(const uint8_t*, std::size_t, std::size_t*);

namespace {

// Names the form: a record sealed under another tag is not of this form.
constexpr char kSealTag[] = "kelvane reader record, sealed, 1";

std::array<uint8_t, kRecordSealBytes> recordSeal(const uint8_t* record, std::size_t size) {
  // OpenSSL's own SHA-256 routines, not a fetched digest (as the section names): every load and
  // save of a reader seals or checks.
  std::array<uint8_t, kRecordSealBytes> seal{};
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, kSealTag, sizeof kSealTag);
  SHA256_Update(&context, record, size);
  SHA256_Final(seal.data(), &context);
  return seal;
}

}  // namespace

Bytes sealRecordBytes(Bytes record) {
  const auto seal = recordSeal(record.data(), record.size());
  record.insert(record.end(), seal.begin(), seal.end());
  return record;
}

Bytes sealedRecord(const ReaderEntry& entry) { return sealRecordBytes(encodeRecord(entry)); }

ReaderEntry decodeSealedRecord(const uint8_t* data, std::size_t size, std::size_t* consumed) {
  std::size_t used = 0;
  ReaderEntry entry = decodeRecord<ReaderEntry>(data, size, &used);
  if (size - used < kRecordSealBytes) throw cereal::Exception("The record has no seal");
  const auto seal = recordSeal(data, used);
  if (CRYPTO_memcmp(seal.data(), data + used, seal.size()) != 0)
    throw cereal::Exception("The record is not the one its seal is of");
  if (consumed != nullptr) *consumed = used + kRecordSealBytes;
  return entry;
}

namespace {

constexpr char kCheckPurpose[] = "kelvane cache value check";

// The HMAC-SHA-256 context of the value checks, keyed once per key: every check begins from it
// again (EVP_MAC_init without a key keeps the one set) rather than fetching the digest and
// hashing the key anew. The key is compared (in constant time) at every check, so that a new key
// of the account is keyed at its first use.
class KeyedCheck {
 public:
  ~KeyedCheck() {
    EVP_MAC_CTX_free(m_ctx);
    OPENSSL_cleanse(m_key, sizeof m_key);
  }
  // The first ProtectedValue::kCheckBytes of the HMAC into check; false on an OpenSSL error.
  bool compute(const unsigned char (&key)[platform::kAtRestKeyBytes], const std::string& binding,
               const uint8_t (&clearLength)[4], const uint8_t* enciphered, std::size_t size,
               std::array<uint8_t, ProtectedValue::kCheckBytes>& check) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!begin(key)) return false;
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t macLength = 0;
    const bool ok =
        EVP_MAC_update(m_ctx, reinterpret_cast<const unsigned char*>(binding.data()), binding.size()) == 1 &&
        EVP_MAC_update(m_ctx, clearLength, sizeof clearLength) == 1 && EVP_MAC_update(m_ctx, enciphered, size) == 1 &&
        EVP_MAC_final(m_ctx, mac, &macLength, sizeof mac) == 1 && macLength >= check.size();
    if (ok) std::memcpy(check.data(), mac, check.size());
    OPENSSL_cleanse(mac, sizeof mac);
    if (!ok) forget();
    return ok;
  }

 private:
  bool begin(const unsigned char (&key)[platform::kAtRestKeyBytes]) {
    if (m_ctx != nullptr && CRYPTO_memcmp(m_key, key, sizeof m_key) == 0 &&
        EVP_MAC_init(m_ctx, nullptr, 0, nullptr) == 1)
      return true;
    forget();
    // The provider's HMAC, fetched once per process rather than by every key.
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    m_ctx = hmac != nullptr ? EVP_MAC_CTX_new(hmac) : nullptr;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (m_ctx == nullptr || EVP_MAC_init(m_ctx, key, sizeof key, params) != 1) {
      forget();
      return false;
    }
    std::memcpy(m_key, key, sizeof m_key);
    return true;
  }
  void forget() {
    EVP_MAC_CTX_free(m_ctx);
    m_ctx = nullptr;
    OPENSSL_cleanse(m_key, sizeof m_key);
  }

  std::mutex m_mutex;
  EVP_MAC_CTX* m_ctx = nullptr;
  unsigned char m_key[platform::kAtRestKeyBytes] = {};
};

// The check of a value: the first half of HMAC-SHA-256 over binding, clear length and enciphered
// bytes, under the account's key for it. Throws without a key.
std::array<uint8_t, ProtectedValue::kCheckBytes> valueCheck(const std::string& binding, int32_t length,
                                                            const uint8_t* enciphered, std::size_t size) {
  unsigned char key[platform::kAtRestKeyBytes];
  if (!platform::atRestKey(kCheckPurpose, key)) throw std::runtime_error("no key for the value check");
  uint8_t clearLength[4];
  for (int i = 0; i < 4; ++i) clearLength[i] = static_cast<uint8_t>(static_cast<uint32_t>(length) >> (8 * i));
  static KeyedCheck* const keyed = new KeyedCheck;  // never destroyed: checks may run from static destructors
  std::array<uint8_t, ProtectedValue::kCheckBytes> check{};
  const bool ok = keyed->compute(key, binding, clearLength, enciphered, size, check);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) throw std::runtime_error("EVP_MAC_final error");
  return check;
}

}  // namespace

std::string valueBinding(std::initializer_list<std::string_view> parts) {
  std::string binding;
  for (std::string_view part : parts) {
    const auto size = static_cast<uint32_t>(part.size());
    for (int i = 0; i < 4; ++i) binding.push_back(static_cast<char>(size >> (8 * i)));
    binding.append(part);
  }
  return binding;
}

ProtectedValue ProtectedValue::protect(const Bytes& clear, const std::string& binding) {
  if (clear.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) - 32)
    throw std::length_error("value too long to protect");
  ProtectedValue value;
  value.length = static_cast<int32_t>(clear.size());
  if (clear.empty()) return value;
  value.bytes = core::protectMemory(clear.data(), clear.size(), CRYPTPROTECTMEMORY_CROSS_PROCESS);
  const auto check = valueCheck(binding, value.length, value.bytes.data(), value.bytes.size());
  value.bytes.insert(value.bytes.end(), check.begin(), check.end());
  return value;
}

Bytes ProtectedValue::reveal(const std::string& binding) const {
  if (bytes.empty() && length == 0) return {};
  if (bytes.size() < 16 + kCheckBytes || (bytes.size() - kCheckBytes) % 16 != 0)
    throw std::runtime_error("not a protected value");
  const std::size_t enciphered = bytes.size() - kCheckBytes;
  if (length <= static_cast<int32_t>(enciphered) - 16 || length > static_cast<int32_t>(enciphered))
    throw std::runtime_error("the length does not fit the value");
  const auto check = valueCheck(binding, length, bytes.data(), enciphered);
  if (CRYPTO_memcmp(check.data(), bytes.data() + enciphered, check.size()) != 0)
    throw std::runtime_error("the value does not check");
  const Bytes sealed(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(enciphered));
  const core::IntBuffer<unsigned char> clear = core::unprotectMemory(sealed, CRYPTPROTECTMEMORY_CROSS_PROCESS);
  return Bytes(clear.data(), clear.data() + length);
}

}  // namespace scframework::cache
