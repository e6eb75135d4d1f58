// The records the caches keep in named shared memory: the external format between all processes
// that load the minidriver. Each is cereal's binary encoding of its fields in a fixed order:
// little-endian numbers of fixed width, 64-bit lengths and counts, no names, tags or padding.
// A hash map is its count, then key and value of each element in the writer's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace scframework::cache {

using Bytes = std::vector<uint8_t>;

// A value kept enciphered for the processes of the account (CryptProtectMemory, cross-process):
// the clear bytes zero-padded to a multiple of 16, then enciphered, then a check of 16 bytes (the
// first half of an HMAC-SHA-256, under a key derived from the account's cross-process key, over
// the value's binding, its clear length and the enciphered bytes); an empty value stays empty.
// The binding names what the value is: its record and its name there (valueBinding), so that a
// value moved to another place, or kept under another key, does not check and reads as absent.
// Encoded as `bytes` (a byte string), then `length` (int32), the bytes as they are held.
struct ProtectedValue {
  static constexpr std::size_t kCheckBytes = 16;

  Bytes bytes;
  int32_t length = 0;  // the clear length

  // Throws when the protection fails (the clear bytes are wiped) or the value is too long.
  static ProtectedValue protect(const Bytes& clear, const std::string& binding);
  // The clear value. Throws when the bytes do not check for this binding under the caller's key,
  // when they are not whole blocks and a check, when the length does not fit them, or without a
  // key; nothing is deciphered before the check holds.
  Bytes reveal(const std::string& binding) const;

  bool operator==(const ProtectedValue&) const = default;
};

// The binding of a value: its record's kind and name, then the value's name there, each part
// counted, so that no two lists of parts give one binding.
std::string valueBinding(std::initializer_list<std::string_view> parts);

// The secure-messaging state of the card in a reader.
struct SmSessionState {
  uint8_t active = 0;
  int32_t encKeyKind = 0;
  int32_t macKeyKind = 0;
  ProtectedValue encKey;
  ProtectedValue macKey;
  ProtectedValue sendSequenceCounter;
  ProtectedValue macChainingValue;

  bool operator==(const SmSessionState&) const = default;
};

// At offset 0 of "Kelvane_GlobalData".
struct GlobalEntry {
  int32_t initialised = 0;
  int64_t lastWriteTime = 0;  // milliseconds since 1970-01-01 UTC
  std::unordered_map<std::string, Bytes> readerTokens;

  bool operator==(const GlobalEntry&) const = default;
};

// At offset 0 of "Kelvane_ReaderData_<reader>". Encoded with each secure-messaging key kind right
// before its key (active, encKeyKind, encKey, macKeyKind, macKey, counter, chaining value).
struct ReaderEntry {
  int32_t valid = 0;
  std::string readerName;
  int32_t cardType = 0;
  int32_t cardProfile = 0;
  Bytes cardInfo;
  SmSessionState sm;
  uint8_t enteringCredential = 0;
  Bytes lastUpdate;
  std::unordered_map<std::string, ProtectedValue> dataObjects;
  std::unordered_map<std::string, ProtectedValue> credentials;  // `bytes` empty, `length` only

  bool operator==(const ReaderEntry&) const = default;
};

// At offset 0 of the single sign-on mapping.
struct SsoEntry {
  int32_t initialised = 0;
  int64_t created = 0;  // milliseconds since 1970-01-01 UTC
  std::unordered_map<std::string, ProtectedValue> ssoCredentials;

  bool operator==(const SsoEntry&) const = default;
};

Bytes encodeRecord(const GlobalEntry& entry);
Bytes encodeRecord(const ReaderEntry& entry);
Bytes encodeRecord(const SsoEntry& entry);

// Reads a record from the start of the bytes; the bytes after it are not looked at. Every length
// and count is checked against the bytes left before anything is allocated for it; a record that
// does not fit throws cereal::Exception. A key listed twice in a map keeps its first value.
// consumed, when given, receives the number of bytes the record took.
template <class Record>
Record decodeRecord(const uint8_t* data, std::size_t size, std::size_t* consumed = nullptr);
template <class Record>
Record decodeRecord(const Bytes& bytes) {
  return decodeRecord<Record>(bytes.data(), bytes.size());
}

// A reader's entry as its section holds it: the record's bytes, then their seal, the SHA-256 of a
// tag of this form and of those bytes. Only the seal tells that the bytes are one record, whole:
// a copy of one record over another that stopped anywhere (forwards or backwards), a record of
// another form (the bare record, without a seal) or one that an outside writer changed does not
// carry the seal of its bytes. The record itself is encoded as encodeRecord encodes it.
constexpr std::size_t kRecordSealBytes = 32;
Bytes sealedRecord(const ReaderEntry& entry);
// The bytes of an encoded reader's entry with their seal after them.
Bytes sealRecordBytes(Bytes record);
// A reader's entry from the start of the bytes, read as decodeRecord reads it, and only when its
// seal follows it; throws cereal::Exception when the record does not decode or the seal after it
// is missing or not its own. consumed, when given, receives the bytes of record and seal.
ReaderEntry decodeSealedRecord(const uint8_t* data, std::size_t size, std::size_t* consumed = nullptr);

extern template GlobalEntry decodeRecord<GlobalEntry>(const uint8_t*, std::size_t, std::size_t*);
extern template ReaderEntry decodeRecord<ReaderEntry>(const uint8_t*, std::size_t, std::size_t*);
extern template SsoEntry decodeRecord<SsoEntry>(const uint8_t*, std::size_t, std::size_t*);

}  // namespace scframework::cache
