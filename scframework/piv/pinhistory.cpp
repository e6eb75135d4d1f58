/*
 * Signs, checks, rebuilds and resets the stored PIN history, and codes the small card flag object
 * as CBOR. historySigningKey loads the key that signing and checking take as a parameter; no state
 * is kept here between calls. Checking goes from the signed envelope to its payload and then to
 * the JSON entries, and hashes the given PIN again under each compared entry's own salt. Building
 * reads the old entries, puts the new one in front and signs the resulting text. JSON exceptions
 * do not leave these functions while they read or build: the caller sees false, an empty object or
 * empty bytes.
 */
#include "scframework/piv/pinhistory.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <ctime>
#include <exception>

#include "minidriver/settings/eventlog.h"
#include "minidriver/settings/filelogger.h"
#include "platform/files.h"
#include "scframework/core/registryutils.h"
#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-crypto/passwordhash.h"
#include "scframework/piv/cosesign1.h"

namespace scframework::piv {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxKeyFileSize = 16 * 1024;
constexpr std::size_t kMaxCsdFlagSize = 256;
// Stored entries are split at this offset: another value would make every existing entry compare
// under the wrong salt.
constexpr std::size_t kSaltLength = 16;
constexpr std::size_t kPinHashLength = 32;
// Must equal the number of characters in kSaltAlphabet, because the remainder by this size is the
// index into it.
constexpr std::size_t kSaltAlphabetSize = 49;
// The list is empty here, while buildPinHistory without a PIN writes null; checkPinHistory accepts
// both and finds no match.
constexpr const char* kResetDocument = R"({"phd":{"lu":"","ph":[]}})";

void reportMissingKey() {
  static const char16_t kMessage[] =
      u"The PIN history signing key could not be read; the PIN history is neither checked nor written.";
  logInfo(g_logger, u"%s", kMessage);
  EventLog eventLog(u"Kelvane");
  eventLog.reportWarning(u"%s", kMessage);
}

// Refuses to prompt for a pass phrase: an enciphered key file is not a provisioned key.
int noPassphrase(char*, int, int, void*) { return -1; }

std::unique_ptr<crypto::ECKey> keyFromPem(const core::IntBuffer<unsigned char>& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return nullptr;
  crypto::EvpPkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, &noPassphrase, nullptr));
  // A failed parse leaves entries in OpenSSL's error queue of this thread, where a later,
  // unrelated call could take them for its own.
  ERR_clear_error();
  if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_EC) return nullptr;
  char group[32] = {};
  std::size_t groupLength = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &groupLength) != 1 ||
      std::strcmp(group, "secp384r1") != 0)
    return nullptr;
  // Starts as null so that OpenSSL allocates the number; it then belongs to this function, and
  // BN_clear_free wipes it before release.
  BIGNUM* scalar = nullptr;
  if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1) return nullptr;
  // BN_bn2bin writes big-endian without leading zeros: a P-384 scalar whose top byte is zero fills
  // 47 bytes here, not 48.
  core::IntBuffer<unsigned char> scalarBytes(static_cast<std::size_t>(BN_num_bytes(scalar)));
  BN_bn2bin(scalar, scalarBytes.data());
  BN_clear_free(scalar);
  const std::optional<crypto::NamedCurve> curve = crypto::namedCurveFromName("secp384r1");
  if (!curve) return nullptr;
  std::unique_ptr<crypto::ECKey> key = crypto::createEcPrivateKey(*curve, scalarBytes);
  if (!key || key->isNull()) return nullptr;
  return key;
}

// The salt's characters are used as bytes, without decoding. An empty result means that the
// derivation gave nothing, which checkPinHistory treats as no match.
std::string hashPin(const core::IntBuffer<unsigned char>& pin, const std::string& salt) {
  // derive takes the copy over and zeroes it right after the derivation.
  const core::IntBuffer<unsigned char> derived = crypto::createPasswordHash(1)->derive(
      std::string(reinterpret_cast<const char*>(pin.data()), pin.size()),
      std::vector<std::uint8_t>(salt.begin(), salt.end()), kPinHashLength, kPinHashIterations);
  if (derived.empty()) return {};
  // The letter case matters, since checkPinHistory compares these digits as text with the stored
  // ones.
  return core::bytesToHex(derived.data(), derived.size(), true);
}

bool hasBytes(const core::IntBuffer<unsigned char>* pin) { return pin != nullptr && !pin->empty(); }

// "phd" / "ph" of a parsed document; throws for a document whose top level or "phd" is neither an
// object nor null.
json entriesOf(const json& document) {
  if (document.is_null()) return nullptr;
  if (!document.is_object()) throw std::invalid_argument("history is not an object");
  const auto phd = document.find("phd");
  if (phd == document.end() || phd->is_null()) return nullptr;
  if (!phd->is_object()) throw std::invalid_argument("phd is not an object");
  const auto ph = phd->find("ph");
  return ph == phd->end() ? json(nullptr) : *ph;
}

json parsePayload(const std::vector<std::uint8_t>& payload) {
  // No callback, exceptions on malformed text, no comments allowed; the callers catch the
  // exception and turn it into their own result.
  return json::parse(payload.begin(), payload.end(), nullptr, true, false);
}

std::string currentTime() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32] = {};
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// An empty array passes. The null or empty object that readPinHistory may return does not, so
// buildPinHistory then carries no old entries over.
bool isListOfTexts(const json& entries) {
  if (!entries.is_array()) return false;
  for (const json& entry : entries)
    if (!entry.is_string()) return false;
  return true;
}

std::vector<std::uint8_t> signDocument(const crypto::ECKey& key, const json& document) {
  // The compact dump is the exact text that gets signed. The strict handler throws on invalid
  // UTF-8 instead of replacing it, and buildPinHistory answers that with empty bytes.
  const std::string text = document.dump(-1, ' ', false, json::error_handler_t::strict);
  return coseSign1Sign(kPinHistoryKeyId, key, text);
}

}  // namespace

std::string pinHistoryKeyFile() { return core::policyFilePath(u"PinHistoryKeyFile", kDefaultPinHistoryKeyFile); }

// Nothing is cached: each call reads the file again, and each failing call reports its own
// warning.
std::unique_ptr<crypto::ECKey> historySigningKey() {
  std::unique_ptr<crypto::ECKey> key;
  try {
    core::IntBuffer<unsigned char> pem(kMaxKeyFileSize);
    std::size_t length = 0;
    if (platform::readOwnerOnlyFile(pinHistoryKeyFile(), pem.data(), pem.size(), length)) {
      pem.resize(length, true);
      key = keyFromPem(pem);
    }
  } catch (const std::exception&) {
    key.reset();
  }
  if (!key) reportMissingKey();
  return key;
}

bool verifyHistoryPayload(const crypto::ECKey& key, const std::vector<std::uint8_t>& message,
                          std::vector<std::uint8_t>& payload) {
  return coseSign1Verify(key, message, payload);
}

void appendSaltCharacters(const core::IntBuffer<unsigned char>& randomBytes, std::size_t length, std::string& text) {
  constexpr unsigned kLimit = 5 * kSaltAlphabetSize;  // 245: the largest multiple of 49 up to 256
  for (unsigned char byte : randomBytes) {
    if (text.size() >= length) return;
    // Byte 244 gives index 48, the last character. Bytes 245 to 255 would map to the first 11
    // characters once more and favour them, so they are dropped.
    if (byte < kLimit) text.push_back(kSaltAlphabet[byte % kSaltAlphabetSize]);
  }
}

// Each round asks for the missing characters plus 8 spare bytes: a 16-character salt starts with
// 24 bytes. The loop repeats only if too many of them were refused.
std::string makeSaltText(std::size_t length) {
  if (length == 0) length = 32;
  std::string text;
  text.reserve(length);
  while (text.size() < length) {
    // 1 in 256 * 11 bytes is refused: a few spare bytes nearly always finish in one round.
    const std::size_t wanted = length - text.size() + 8;
    appendSaltCharacters(crypto::generateRandomBytes(static_cast<int32_t>(wanted)), length, text);
  }
  return text;
}

// Null means a verified document without entries; the empty object means that no valid document
// could be read.
json readPinHistory(const crypto::ECKey& key, const std::vector<std::uint8_t>& message) {
  std::vector<std::uint8_t> payload;
  if (message.empty() || !verifyHistoryPayload(key, message, payload) || payload.empty()) return json::object();
  try {
    return entriesOf(parsePayload(payload));
  } catch (const std::exception&) {
    return json::object();
  }
}

// A null PIN returns true before the signature is looked at, so that result says nothing about the
// history. An empty PIN still has the envelope and the JSON checked.
bool checkPinHistory(const crypto::ECKey& key, const std::vector<std::uint8_t>& message,
                     const core::IntBuffer<unsigned char>* pin, std::uint32_t depth, std::uint32_t& found) {
  found = 0;
  if (pin == nullptr) return true;
  std::vector<std::uint8_t> payload;
  if (!verifyHistoryPayload(key, message, payload)) return false;
  try {
    const json entries = entriesOf(parsePayload(payload));
    if (entries.is_null() || (entries.is_object() && entries.empty())) return true;
    if (!entries.is_array()) return false;
    if (pin->empty()) return true;  // nothing to hash: never matches
    for (std::size_t i = 0; i < entries.size() && i < depth; ++i) {
      // Throws for an entry that is not text, which makes the history corrupt. Entries at or
      // beyond depth are not looked at.
      const std::string entry = entries[i].get<std::string>();
      // Too short to hold any hash digits after the salt, so it cannot match.
      if (entry.size() <= kSaltLength) continue;
      std::string hash = hashPin(*pin, entry.substr(0, kSaltLength));
      const bool equal = !hash.empty() && hash == entry.substr(kSaltLength);
      core::secureZero(hash.data(), hash.size());
      if (equal) {
        // The length of the whole list, not the position of the match: a hit on the second of 5
        // entries gives 5, even with depth 3.
        found = static_cast<std::uint32_t>(entries.size());
        return true;
      }
    }
    return true;
  } catch (const std::exception&) {
    found = 0;
    return false;
  }
}

std::vector<std::uint8_t> buildPinHistory(const crypto::ECKey& key, const std::vector<std::uint8_t>& oldMessage,
                                          const core::IntBuffer<unsigned char>* pin, std::uint32_t depth) {
  try {
    json entries = nullptr;
    if (hasBytes(pin)) {
      entries = json::array();
      const json old = readPinHistory(key, oldMessage);
      // A list that is not one of texts was never written here: it is left behind.
      if (isListOfTexts(old)) {
        // With depth 3 and 5 old entries, i runs over 1 and 2 and keeps old[0] and old[1]; the new
        // entry makes three. Depth 0 or 1 leaves the new entry alone.
        for (std::size_t i = 1; i < old.size() + 1 && i < depth; ++i) entries.push_back(old[i - 1]);
      }
      const std::string salt = makeSaltText(kSaltLength);
      std::string hash = hashPin(*pin, salt);
      entries.insert(entries.begin(), salt + hash);
      core::secureZero(hash.data(), hash.size());
    }
    // nlohmann makes an object of a brace list only when each element is a pair starting with a
    // string; dropping a pair of braces would change the document's shape.
    const json document = {{"phd", {{"lu", currentTime()}, {"ph", entries}}}};
    return signDocument(key, document);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::uint8_t> resetPinHistory(const crypto::ECKey& key) {
  return coseSign1Sign(kPinHistoryKeyId, key, kResetDocument);
}

bool readCsdFlag(const std::vector<std::uint8_t>& bytes, bool& flag) {
  // The object is 10 bytes; nlohmann's CBOR reader recurses once per nesting level, so a long
  // input of nested arrays from the card could exhaust the stack.
  if (bytes.size() > kMaxCsdFlagSize) return false;
  try {
    // Strict parsing refuses bytes after the first item. A missing key makes at() throw, and flag
    // keeps its old value whenever false is returned.
    const json document = json::from_cbor(bytes, true, true, json::cbor_tag_handler_t::error);
    const json& value = document.at("csd").at("nc");
    if (!value.is_boolean()) return false;
    flag = value.get<bool>();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::uint8_t> writeCsdFlag(bool flag) {
  // For true this gives A1 63 "csd" A1 62 "nc" F5: 1 + 4 + 1 + 3 + 1 = 10 bytes.
  return json::to_cbor(json{{"csd", {{"nc", flag}}}});
}

}  // namespace scframework::piv
