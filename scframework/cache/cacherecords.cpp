#include "scframework/cache/cacherecords.h"

#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <limits>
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

ProtectedValue ProtectedValue::protect(const Bytes& clear) {
  if (clear.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("value too long to protect");
  ProtectedValue value;
  value.bytes = core::protectMemory(clear.data(), clear.size(), CRYPTPROTECTMEMORY_CROSS_PROCESS);
  value.length = static_cast<int32_t>(clear.size());
  return value;
}

Bytes ProtectedValue::reveal() const {
  if (bytes.empty() || length <= 0) return {};
  const core::IntBuffer<unsigned char> clear = core::unprotectMemory(bytes, CRYPTPROTECTMEMORY_CROSS_PROCESS);
  const std::size_t keep = std::min(clear.size(), static_cast<std::size_t>(length));
  return Bytes(clear.data(), clear.data() + keep);
}

}  // namespace scframework::cache
