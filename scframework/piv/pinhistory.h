// The signed PIN history (data object D1) and the card flag object (D2). The history is the JSON
// document {"phd":{"lu":<time>,"ph":[<entry>...]}} in a COSE_Sign1 envelope; an entry is a
// 16-character salt and the 64 upper-case hex digits of PBKDF2-HMAC-SHA-256 (600000 iterations)
// of the PIN under it, the most recently retired PIN first. Nothing here talks to the card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scframework/core/intbuffer.h"
#include "scframework/framework-crypto/eckey.h"

namespace scframework::piv {

inline constexpr const char* kPinHistoryKeyId = "Rbl_HYV4";
inline constexpr const char* kDefaultPinHistoryKeyFile = "/etc/kelvane/pin-history.pem";
inline constexpr const char* kSaltAlphabet = "123456789BCDFGHJKLMNPQRSTVWXZbcdfghjklmnpqrstvwxz";
inline constexpr int32_t kPinHashIterations = 600000;

// The file named by the policy value "PinHistoryKeyFile", else kDefaultPinHistoryKeyFile.
std::string pinHistoryKeyFile();

// The P-384 signing key from the PEM file of pinHistoryKeyFile, which must be a regular file (no
// link) of the process user or root without group or other bits. Null when it cannot be read;
// that is reported as a warning, and the caller then leaves the history alone: without the key
// no stored history can be told from a corrupt one.
std::unique_ptr<crypto::ECKey> historySigningKey();

// coseSign1Verify with the history key.
bool verifyHistoryPayload(const crypto::ECKey& key, const std::vector<std::uint8_t>& message,
                          std::vector<std::uint8_t>& payload);

// Salt characters drawn uniformly from kSaltAlphabet; length 0 gives 32.
std::string makeSaltText(std::size_t length);
// Appends one character for each byte below 245 (5 x 49, so every character is equally likely)
// until text holds length characters; other bytes are dropped. The mapping of makeSaltText.
void appendSaltCharacters(const core::IntBuffer<unsigned char>& randomBytes, std::size_t length, std::string& text);

// The history entries ("phd" / "ph"; null when absent); an empty object when the message does not
// verify or does not parse.
nlohmann::json readPinHistory(const crypto::ECKey& key, const std::vector<std::uint8_t>& message);

// False when the history is corrupt (not signed by the key, not the expected JSON). Otherwise
// found is the number of entries when the PIN matches one of the first depth entries, else 0.
// A null or empty PIN is never compared.
bool checkPinHistory(const crypto::ECKey& key, const std::vector<std::uint8_t>& message,
                     const core::IntBuffer<unsigned char>* pin, std::uint32_t depth, std::uint32_t& found);

// The new signed history: the PIN's entry first, then the newest depth - 1 old entries. Without a
// PIN (null or empty) "ph" is null and only "lu" is renewed. Empty bytes when signing fails.
std::vector<std::uint8_t> buildPinHistory(const crypto::ECKey& key, const std::vector<std::uint8_t>& oldMessage,
                                          const core::IntBuffer<unsigned char>* pin, std::uint32_t depth);

// {"phd":{"lu":"","ph":[]}} signed with the key: what replaces a corrupt history.
std::vector<std::uint8_t> resetPinHistory(const crypto::ECKey& key);

// The card flag object {"csd":{"nc":flag}} as CBOR; reading is strict (one item, no tags) and
// refuses inputs over 256 bytes.
bool readCsdFlag(const std::vector<std::uint8_t>& bytes, bool& flag);
std::vector<std::uint8_t> writeCsdFlag(bool flag);

}  // namespace scframework::piv
