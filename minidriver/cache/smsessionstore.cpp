/*
 * Translates between a secure-messaging stack's session record and the values the cache manager
 * holds for a reader. The returned store has two callbacks: load fetches and converts, and replace
 * hands over the expected and the new session and maps the result code. Both keep a reference to
 * the manager, which must outlive the store, and their own copy of the reader name.
 */
#include "minidriver/cache/smsessionstore.h"

#include <utility>

namespace kelvane::minidriver {

namespace {

using scframework::cache::SmSessionValues;
using scframework::iso7816::SmBytes;
using scframework::iso7816::SmReplace;
using scframework::iso7816::SmSessionRecord;

SmSessionValues valuesOf(const SmSessionRecord& record, bool withResponseMac) {
  SmSessionValues values;
  values.active = record.open ? 1 : 0;
  values.encKeyKind = record.cipherKind;
  values.encKey = record.cipherKey.toVector();
  values.macKeyKind = record.macKind;
  values.macKey = record.macKey.toVector();
  if (withResponseMac && !record.responseMacKey.empty())
    values.macKey.insert(values.macKey.end(), record.responseMacKey.data(),
                         record.responseMacKey.data() + record.responseMacKey.size());
  values.sendSequenceCounter = record.counter.toVector();
  values.macChainingValue = record.chaining.toVector();
  return values;
}

// Undoes valuesOf. With withResponseMac, a stored key of 32 bytes splits into 16 for each MAC key,
// while 33 bytes leave both empty.
SmSessionRecord recordOf(const SmSessionValues& values, bool withResponseMac) {
  SmSessionRecord record;
  record.open = values.active != 0;
  record.cipherKind = values.encKeyKind;
  record.cipherKey = SmBytes(values.encKey);
  record.macKind = values.macKeyKind;
  if (!withResponseMac) {
    record.macKey = SmBytes(values.macKey);
  } else if (values.macKey.size() % 2 == 0) {
    const std::size_t half = values.macKey.size() / 2;
    record.macKey = SmBytes(values.macKey.data(), half);
    record.responseMacKey = SmBytes(values.macKey.data() + half, half);
  }
  record.counter = SmBytes(values.sendSequenceCounter);
  record.chaining = SmBytes(values.macChainingValue);
  return record;
}

}  // namespace

scframework::iso7816::SmSessionStore smSessionStore(CacheManager& cache, std::string reader, bool withResponseMac) {
  scframework::iso7816::SmSessionStore store;
  // When the read fails, the caller's record stays untouched. The temporary values are wiped on
  // both paths because they hold keys.
  store.load = [&cache, reader, withResponseMac](SmSessionRecord& record) {
    SmSessionValues values;
    const bool read = cache.getSMSession(reader, values);
    if (read) record = recordOf(values, withResponseMac);
    values.wipe();
    return read;
  };
  // A null expected record is passed on as null and not as empty values, so the two cases stay
  // distinct.
  store.replace = [&cache, reader, withResponseMac](const SmSessionRecord* expected, const SmSessionRecord& next) {
    SmSessionValues wanted;
    if (expected != nullptr) wanted = valuesOf(*expected, withResponseMac);
    SmSessionValues values = valuesOf(next, withResponseMac);
    const std::uint32_t result = cache.replaceSMSession(reader, expected != nullptr ? &wanted : nullptr, values);
    wanted.wipe();
    values.wipe();
    // A differing record is reported apart from a failure, so the caller can tell the two. Any
    // other code becomes kFailed.
    if (result == scframework::cache::kCacheSuccess) return SmReplace::kReplaced;
    return result == scframework::cache::kCacheRecordDiffers ? SmReplace::kDiffers : SmReplace::kFailed;
  };
  return store;
}

}  // namespace kelvane::minidriver
