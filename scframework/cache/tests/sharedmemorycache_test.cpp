#include "scframework/cache/sharedmemorycache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "scframework/cache/cachemutexwait.h"
#include "scframework/cache/tests/cachetesting.h"
#include "scframework/core/ipcmutex.h"
#include "platform/filemapping.h"
#include "platform/handles.h"
#include "platform/sync.h"
#include "platform/testing/smallshm.h"
#include "platform/textconv.h"

namespace scframework::cache {
namespace {

// A reader's session record: open when it has a counter.
SmSessionValues storedSession(int32_t encKind, Bytes encKey, int32_t macKind, Bytes macKey, Bytes counter = {},
                          Bytes chaining = {}) {
  SmSessionValues session;
  session.active = counter.empty() ? 0 : 1;
  session.encKeyKind = encKind;
  session.encKey = std::move(encKey);
  session.macKeyKind = macKind;
  session.macKey = std::move(macKey);
  session.sendSequenceCounter = std::move(counter);
  session.macChainingValue = std::move(chaining);
  return session;
}

class SharedMemoryCacheTest : public cachetest::CacheFixture {
 protected:
  static int inChild(const std::function<int()>& body) { return cachetest::inChild(body); }
  // A second handle on a mapping of the cache's session.
  std::unique_ptr<SharedMemorySection> section(const std::string& name, std::size_t size) {
    return std::make_unique<SharedMemorySection>(name, static_cast<DWORD>(session()), size);
  }
  std::unique_ptr<SharedMemorySection> readerSection(const std::string& reader) {
    return section(SharedMemoryCache::readerObjectName("Kelvane_ReaderData_", reader), options().readerSize);
  }
  std::unique_ptr<SharedMemorySection> globalSection() { return section("Kelvane_GlobalData", options().globalSize); }
  static bool allZero(const SharedMemorySection& s) {
    const Bytes bytes = s.read(s.size(), 0);
    return !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
  }
  static void put(SharedMemorySection& s, const Bytes& bytes) { ASSERT_EQ(s.write(bytes.data(), bytes.size()), 0); }
};

TEST_F(SharedMemoryCacheTest, FirstProcessWritesTheGlobalEntryAndAddReaderItsEntry) {
  auto empty = makeCache();
  auto global = globalSection();
  EXPECT_TRUE(allZero(*global)) << "no initial reader: nothing written";
  EXPECT_FALSE(empty->loadGlobal());
  EXPECT_TRUE(empty->global().readerTokens.empty());
  EXPECT_EQ(empty->global().initialised, 0);

  auto cache = makeCache({"Reader A"});
  const GlobalEntry written = decodeRecord<GlobalEntry>(global->read(global->size(), 0));
  EXPECT_EQ(written.initialised, 1);
  EXPECT_EQ(written.lastWriteTime, m_now);
  EXPECT_EQ(written.readerTokens.count("Reader A"), 1u);
  EXPECT_EQ(written.readerTokens.at("Reader A").size(), 8u);
  auto readerA = readerSection("Reader A");
  EXPECT_EQ(decodeRecord<ReaderEntry>(readerA->read(readerA->size(), 0)).valid, 1);

  ASSERT_EQ(cache->addReader("Reader B"), kCacheSuccess);
  auto readerB = readerSection("Reader B");
  const ReaderEntry entry = decodeRecord<ReaderEntry>(readerB->read(readerB->size(), 0));
  EXPECT_EQ(entry.valid, 1);
  EXPECT_EQ(entry.readerName, "Reader B");
  EXPECT_EQ(decodeRecord<GlobalEntry>(global->read(global->size(), 0)).readerTokens.count("Reader B"), 1u);
}

// A save zeroes only what the previous record left, yet nothing of a longer record stays past a
// shorter one, also when another process wrote the longer one.
TEST_F(SharedMemoryCacheTest, AShrinkingRecordLeavesOnlyZerosAfterIt) {
  auto cache = makeCache({"Reader A"});
  ASSERT_EQ(cache->addData("Reader A", "big", Bytes(3000, 0x5A)), kCacheSuccess);
  ASSERT_EQ(inChild([this] {
              auto other = makeCache({"Reader A"});
              return other->addData("Reader A", "bigger", Bytes(4000, 0x6B)) == kCacheSuccess ? 0 : 1;
            }),
            0);
  for (const char* key : {"bigger", "big"}) {
    SCOPED_TRACE(key);
    ASSERT_EQ(cache->removeData("Reader A", key), kCacheSuccess);
    auto raw = readerSection("Reader A");
    const Bytes bytes = raw->read(raw->size(), 0);
    std::size_t used = 0;
    decodeSealedRecord(bytes.data(), bytes.size(), &used);
    ASSERT_GT(used, 0u);
    EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end(), [](uint8_t b) { return b == 0; }));
  }
}

// The sections of the real sizes on a /dev/shm with room for a few megabytes: the cache works,
// and a value for which no memory is left is a store failure that keeps the stored record.
TEST_F(SharedMemoryCacheTest, AFullSharedMemoryIsAStoreFailure) {
  const int code = platform::testing::withSmallShm(3 * 1024 * 1024, [this] {
    SharedMemoryCacheOptions real;
    real.clock = [this] { return m_now; };
    Cache cache({"Reader A", "Reader B"}, session(), real);
    if (!cache.isValid()) return 1;
    if (cache.addData("Reader A", "kept", Bytes(1000, 0x11)) != kCacheSuccess) return 2;
    if (cache.addData("Reader B", "kept", Bytes(1000, 0x22)) != kCacheSuccess) return 3;
    if (cache.addData("Reader A", "large", Bytes(4000000, 0x33)) != kCacheStoreFailure) return 4;
    Bytes value;
    if (cache.getData("Reader A", "kept", value) != kCacheSuccess || value != Bytes(1000, 0x11)) return 5;
    if (cache.getData("Reader A", "large", value) != kCacheItemAbsent) return 6;
    Cache other({"Reader A"}, session(), real);
    if (other.getData("Reader A", "large", value) != kCacheItemAbsent) return 7;
    return other.getData("Reader B", "kept", value) == kCacheSuccess && value == Bytes(1000, 0x22) ? 0 : 8;
  });
  if (code == platform::testing::kNoSmallShm) GTEST_SKIP() << "no mount namespace of our own here";
  EXPECT_EQ(code, 0);
}

TEST_F(SharedMemoryCacheTest, ForkedProcessesShareDataKeysAndCredentials) {
  auto cache = makeCache({"Reader A"});
  ASSERT_EQ(cache->addData("Reader A", "VIRTUAL_CONTAINER_MAP", {1, 2, 3}), kCacheSuccess);
  // A later process, also one that knows no reader yet, loads every registered reader.
  EXPECT_EQ(inChild([this] {
              for (std::vector<std::string> readers : {std::vector<std::string>{"Reader A"}, std::vector<std::string>{}}) {
                auto later = makeCache(readers);
                Bytes out;
                if (later->getData("Reader A", "VIRTUAL_CONTAINER_MAP", out) != kCacheSuccess || out != Bytes({1, 2, 3}))
                  return 1;
              }
              auto later = makeCache();
              if (later->replaceSMSession("Reader A", nullptr, storedSession(3, Bytes(16, 4), 5, Bytes(16, 6))) !=
                  kCacheSuccess)
                return 2;
              if (later->addCredential("Reader A", "PIN", {9, 9}, false) != kCacheSuccess) return 3;
              return later->removeData("Reader A", "VIRTUAL_CONTAINER_MAP") == kCacheSuccess ? 0 : 4;
            }),
            0);
  SmSessionValues stored;
  Bytes out;
  ASSERT_EQ(cache->getSMSession("Reader A", stored), kCacheSuccess);
  EXPECT_EQ(stored.encKeyKind, 3);
  EXPECT_EQ(stored.macKey, Bytes(16, 6));
  EXPECT_TRUE(cache->isCredentialSet("Reader A", "PIN"));
  EXPECT_EQ(cache->getCredential("Reader A", "PIN", out), kCacheSuccess);
  EXPECT_EQ(out, Bytes({9, 9}));
  EXPECT_EQ(cache->getData("Reader A", "VIRTUAL_CONTAINER_MAP", out), kCacheItemAbsent);
  // A credential another process removed does not come back with this one's next save.
  EXPECT_EQ(inChild([this] { return makeCache()->removeCredential("Reader A", "PIN") == kCacheSuccess ? 0 : 1; }), 0);
  ASSERT_EQ(cache->addData("Reader A", "K", {1}), kCacheSuccess);
  EXPECT_EQ(cache->entry("Reader A").credentials.count("PIN"), 0u);
}

TEST_F(SharedMemoryCacheTest, RecordsThatDoNotLoad) {
  auto cache = makeCache({"Reader A"});
  ASSERT_EQ(cache->addData("Reader A", "K", {1}), kCacheSuccess);
  const ReaderEntry before = cache->entry("Reader A");
  auto reader = readerSection("Reader A");
  auto global = globalSection();

  // valid 0: nothing to load, the process entry stays.
  ReaderEntry invalid = before;
  invalid.valid = 0;
  invalid.dataObjects.clear();
  put(*reader, sealedRecord(invalid));
  EXPECT_FALSE(cache->loadReader("Reader A"));
  EXPECT_EQ(cache->entry("Reader A"), before);

  // A first length beyond the mapping: zeroed, and no other mapping is touched.
  const Bytes globalBefore = global->read(global->size(), 0);
  Bytes longName = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  put(*reader, longName);
  EXPECT_FALSE(cache->loadReader("Reader A"));
  EXPECT_TRUE(allZero(*reader));
  EXPECT_EQ(cache->entry("Reader A"), before);
  EXPECT_EQ(global->read(global->size(), 0), globalBefore);
  // The next save writes a fresh entry: nothing of the process copy comes back.
  ASSERT_EQ(cache->setLastUpdate("Reader A", {5}), kCacheSuccess);
  const ReaderEntry saved = decodeRecord<ReaderEntry>(reader->read(reader->size(), 0));
  EXPECT_EQ(saved.dataObjects.count("K"), 0u);
  EXPECT_EQ(saved.lastUpdate, Bytes({5}));

  const Bytes readerBefore = reader->read(reader->size(), 0);
  put(*global, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
  EXPECT_FALSE(cache->loadGlobal());
  EXPECT_TRUE(allZero(*global));
  EXPECT_EQ(reader->read(reader->size(), 0), readerBefore);
  EXPECT_EQ(cache->global().readerTokens.count("Reader A"), 1u) << "the process copy stays";

  // A reader this process has not opened loads nothing.
  EXPECT_TRUE(cache->loadReader("Never Opened"));
  Bytes out;
  EXPECT_EQ(cache->getData("Never Opened", "K", out), kCacheReaderUnknown);
}

// A process whose copy of the reader is older (its session at counter 05) than the stored record
// (counter 09, written by another process) never writes that copy back, whatever the storage
// holds when it next writes: the newer record, a record that does not decode (as a writer killed
// in its write leaves it), the zeros of a process that found it so, a record marked not valid, or
// a record it cannot have the mutex for. A process taking the session over then finds the newer
// state, or none at all; never counter 05.
TEST_F(SharedMemoryCacheTest, AnOlderCopyIsNeverWrittenBack) {
  const Bytes key5(16, 0x55), mac5(16, 0x56), chain5(16, 0x57);
  const Bytes key9(16, 0x99), mac9(16, 0x9A), chain9(16, 0x9B);
  const Bytes counter5 = {0, 0, 0, 5}, counter9 = {0, 0, 0, 9};
  enum class After { Newer, Nothing, Untouched };
  const struct {
    const char* row;
    After after;
    // Leaves the stored record of the reader as the row has it; the mutex named is held by
    // another process through the operation when `held` is set.
    std::function<void(SharedMemorySection&)> leave;
    bool held;
  } storages[] = {
      {"the newer record", After::Newer, [](SharedMemorySection&) {}, false},
      {"a record that does not decode", After::Nothing,
       [](SharedMemorySection& s) {
         Bytes bytes = s.read(s.size(), 0);
         std::size_t used = 0;
         decodeRecord<ReaderEntry>(bytes.data(), bytes.size(), &used);
         // The record ends with the listed PIN: its bytes' 64-bit length, then its clear length.
         std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(used - 12),
                   bytes.begin() + static_cast<std::ptrdiff_t>(used - 4), 0xFF);
         ASSERT_ANY_THROW(decodeRecord<ReaderEntry>(bytes.data(), bytes.size()));
         put(s, bytes);
       },
       false},
      {"zeros", After::Nothing, [](SharedMemorySection& s) { ASSERT_EQ(s.zero(), 0); }, false},
      {"a record marked not valid", After::Nothing,
       [](SharedMemorySection& s) {
         ReaderEntry entry = decodeRecord<ReaderEntry>(s.read(s.size(), 0));
         entry.valid = 0;
         put(s, sealedRecord(entry));
       },
       false},
      {"the newer record, its mutex held by another process", After::Untouched, [](SharedMemorySection&) {}, true},
  };
  const struct {
    const char* row;
    std::function<uint32_t(Cache&, const std::string&)> run;
    bool saves;    // its change reaches the storage
    bool forgets;  // it empties the session's keys and counter
    bool writesSession = false;  // it puts a session of its own (keys 33) in place of the stored one
  } operations[] = {
      {"addData", [](Cache& c, const std::string& r) { return c.addData(r, "NEW", {2}); }, true, false},
      {"replaceSMSession",
       [&](Cache& c, const std::string& r) {
         return c.replaceSMSession(r, nullptr, storedSession(3, Bytes(16, 0x33), 4, Bytes(16, 0x44), counter9, chain9));
       },
       true, false, true},
      {"setLastUpdate", [](Cache& c, const std::string& r) { return c.setLastUpdate(r, {7}); }, true, false},
      {"setEnteringCredential", [](Cache& c, const std::string& r) { return c.setEnteringCredential(r, 1); }, true,
       false},
      {"removeCredentialFromAllReaders", [](Cache& c, const std::string&) { return c.removeCredentialFromAllReaders("PIN"); },
       false, false},
      {"addReader", [](Cache& c, const std::string& r) { return c.addReader(r); }, false, false},
      {"forgetReader", [](Cache& c, const std::string& r) { return c.forgetReader(r); }, false, true},
  };
  SharedMemoryCacheOptions impatient = options();
  impatient.waitMs = 100;
  int index = 0;
  for (const auto& storage : storages)
    for (const auto& operation : operations) {
      SCOPED_TRACE(std::string(storage.row) + ", then " + operation.row);
      const std::string reader = "Older Copy " + std::to_string(index++);
      auto section = readerSection(reader);  // keeps the mapping while the caches come and go
      Cache cache({reader}, session(), impatient);
      ASSERT_EQ(cache.addData(reader, "OLD", {1}), kCacheSuccess);
      ASSERT_EQ(cache.addCredential(reader, "PIN", {1, 2}, false), kCacheSuccess);
      ASSERT_EQ(cache.replaceSMSession(reader, nullptr, storedSession(1, key5, 2, mac5, counter5, chain5)), kCacheSuccess);
      ASSERT_EQ(inChild([&] {
                  Cache other({reader}, session(), impatient);
                  return other.replaceSMSession(reader, nullptr, storedSession(1, key9, 2, mac9, counter9, chain9)) ==
                                 kCacheSuccess
                             ? 0
                             : 1;
                }),
                0);
      storage.leave(*section);
      if (HasFatalFailure()) return;
      std::unique_ptr<cachetest::HeldElsewhere> holder;
      if (storage.held) {
        holder = std::make_unique<cachetest::HeldElsewhere>([&] {
          return std::make_unique<core::IPCMutex>(SharedMemoryCache::readerObjectName("Kelvane_Reader_Mutex_", reader),
                                                  static_cast<DWORD>(session()));
        });
        ASSERT_TRUE(holder->held());
      }
      const uint32_t result = operation.run(cache, reader);
      if (storage.held && operation.saves) EXPECT_EQ(result, kCacheStoreFailure) << "nothing may be saved";
      else EXPECT_TRUE(result == kCacheSuccess || result == kCacheItemAbsent) << result;
      holder.reset();

      const Bytes stored = section->read(section->size(), 0);
      if (storage.after == After::Nothing) {
        const ReaderEntry entry = decodeRecord<ReaderEntry>(stored);
        if (entry.valid != 0) {
          EXPECT_EQ(entry.dataObjects.count("OLD"), 0u) << "nothing of the older copy is stored";
          EXPECT_EQ(entry.credentials.count("PIN"), 0u);
        }
      }
      // A process taking the session over: the newer state, or none.
      struct Session {
        uint32_t result = kCacheSuccess;
        uint8_t active = 0;
        Bytes counter, chaining, encKey, macKey;
      };
      const auto takeOver = [&](Session& got) {
        Cache later({reader}, session(), impatient);
        SmSessionValues stored;
        got.result = later.getSMSession(reader, stored);
        got.active = stored.active;
        got.counter = stored.sendSequenceCounter;
        got.chaining = stored.macChainingValue;
        got.encKey = stored.encKey;
        got.macKey = stored.macKey;
      };
      const bool newer = storage.after != After::Nothing;
      EXPECT_EQ(inChild([&] {
                  Session got;
                  takeOver(got);
                  if (got.encKey == key5 || got.counter == counter5 || got.chaining == chain5) return 1;
                  // Over a storage that held no entry, a session put there is the new entry's own.
                  if (!newer && operation.writesSession && got.result == kCacheSuccess && got.active == 1)
                    return got.encKey == Bytes(16, 0x33) && got.counter == counter9 ? 0 : 6;
                  if (!newer) return got.result != kCacheSuccess || (got.active == 0 && got.counter.empty()) ? 0 : 2;
                  const bool forgotten = operation.forgets && storage.after == After::Newer;
                  if (got.result != kCacheSuccess || got.chaining != chain9) return 3;
                  if (forgotten) return got.active == 0 && got.counter.empty() && got.encKey.empty() ? 0 : 4;
                  return got.active == 1 && got.counter == counter9 ? 0 : 5;
                }),
                0);
    }
}

// Two sessions of a reader, each as the record API keeps it.
SmSessionValues sessionOf(uint8_t keys, uint8_t counter) {
  SmSessionValues session;
  session.active = 1;
  session.encKeyKind = 3;
  session.encKey = Bytes(16, keys);
  session.macKeyKind = 15;
  session.macKey = Bytes(32, static_cast<uint8_t>(keys + 1));
  session.sendSequenceCounter = Bytes(16, 0);
  session.sendSequenceCounter.back() = counter;
  session.macChainingValue = Bytes(16, static_cast<uint8_t>(counter + 0x40));
  return session;
}

// A writer stopped inside its copy of one session's record over another session's, forwards or
// backwards, at every byte from the first that differs: a process that takes the session over
// finds either record as it was written, whole, or no session; never one session's keys with the
// other's counter or chaining value. What it left is taken out, and the next session put there
// is shared again. Likewise when the writer ended holding the reader's mutex (at each boundary of
// the session's fields, and once after a whole record: what a holder that ended was writing is
// taken out, whole or not), and for the bare record of an earlier form.
TEST_F(SharedMemoryCacheTest, ATornSessionRecordIsNeverContinued) {
  const std::string reader = "Torn Reader";
  auto cache = makeCache({reader});
  auto section = readerSection(reader);
  const SmSessionValues older = sessionOf(0xA0, 9), newer = sessionOf(0xB0, 2), later = sessionOf(0xC0, 1);
  ASSERT_EQ(cache->addData(reader, "VIRTUAL_FILE_SYSTEM", Bytes(40, 0x11)), kCacheSuccess);
  const auto record = [&] {
    Bytes bytes = section->read(section->size(), 0);
    std::size_t used = 0;
    decodeSealedRecord(bytes.data(), bytes.size(), &used);
    bytes.resize(used);
    return bytes;
  };
  ASSERT_EQ(cache->replaceSMSession(reader, nullptr, older), kCacheSuccess);
  const Bytes before = record();
  ASSERT_EQ(cache->replaceSMSession(reader, &older, newer), kCacheSuccess);
  const Bytes written = record();
  ASSERT_EQ(written.size(), before.size());
  const std::size_t first = static_cast<std::size_t>(
      std::mismatch(before.begin(), before.end(), written.begin()).first - before.begin());

  // What a process that never held the session takes over, and what the section holds after.
  const auto takeOver = [&](const char* what) {
    SmSessionValues got;
    Cache taker({reader}, session(), options());
    EXPECT_EQ(taker.getSMSession(reader, got), kCacheSuccess) << what;
    return got;
  };
  const auto leave = [&](const Bytes& bytes) { section->write(bytes.data(), bytes.size()); };
  // Zeros, or a record without a session (the taker's start-up writes a fresh entry).
  const auto noSessionStored = [&] {
    if (allZero(*section)) return true;
    const Bytes bytes = section->read(section->size(), 0);
    return decodeSealedRecord(bytes.data(), bytes.size()).sm == SmSessionState();
  };
  const auto torn = [&](std::size_t at, bool backwards) { return cachetest::tornCopy(before, written, at, backwards); };
  for (const bool backwards : {false, true}) {
    int wrong = 0;
    for (std::size_t at = first; at <= written.size(); ++at) {
      const Bytes bytes = torn(at, backwards);
      leave(bytes);
      const SmSessionValues got = takeOver("torn");
      const bool right = bytes == written  ? got == newer
                         : bytes == before ? got == older
                                           : got == SmSessionValues() && noSessionStored();
      if (!right && wrong++ == 0) ADD_FAILURE() << (backwards ? "backwards" : "forwards") << ", stopped at byte " << at;
    }
    EXPECT_EQ(wrong, 0) << (backwards ? "backwards" : "forwards");
  }

  // The boundaries of the session's fields.
  const std::vector<std::size_t> boundaries = cachetest::sessionFieldOffsets(cache->entry(reader));
  // The writer ends holding the reader's mutex, its copy stopped there.
  const auto endHolding = [&](const Bytes& bytes) {
    return inChild([&] {
      core::IPCMutex mutex(SharedMemoryCache::readerObjectName("Kelvane_Reader_Mutex_", reader),
                           static_cast<DWORD>(session()), core::IpcAccess::OwnAccount);
      if (!mutex.lock(1000)) return 1;
      leave(bytes);
      _exit(0);
    });
  };
  for (const bool backwards : {false, true})
    for (const std::size_t boundary : boundaries) {
      SCOPED_TRACE(std::string(backwards ? "backwards" : "forwards") + ", ended holding at byte " +
                   std::to_string(boundary));
      leave(before);
      ASSERT_EQ(endHolding(torn(boundary, backwards)), 0);
      EXPECT_EQ(takeOver("ended holding"), SmSessionValues());
      EXPECT_TRUE(noSessionStored());
    }
  leave(before);
  ASSERT_EQ(endHolding(written), 0);
  EXPECT_EQ(takeOver("whole, then ended holding"), SmSessionValues());
  EXPECT_TRUE(noSessionStored());

  // An earlier form: the record without its seal.
  ReaderEntry bare = decodeSealedRecord(written.data(), written.size());
  leave(encodeRecord(bare));
  EXPECT_EQ(takeOver("bare record"), SmSessionValues());

  // A process that was running takes the torn record out in its load: it finds no session, a
  // record it expected is not there, and the next session it puts there is shared again.
  leave(torn(boundaries[5], true));
  SmSessionValues got = older;
  EXPECT_EQ(cache->getSMSession(reader, got), kCacheSuccess);
  EXPECT_EQ(got, SmSessionValues());
  EXPECT_TRUE(allZero(*section));
  EXPECT_EQ(cache->replaceSMSession(reader, &newer, later), kCacheRecordDiffers);
  ASSERT_EQ(cache->replaceSMSession(reader, nullptr, later), kCacheSuccess);
  EXPECT_EQ(takeOver("the next session"), later);
}

// A load keeps the process copy only while the section holds all of the record this process
// last read or wrote: a record of the same length that another process changed in one byte,
// also its last one, is read again.
TEST_F(SharedMemoryCacheTest, ARecordChangedElsewhereIsReadAgainUpToItsLastByte) {
  auto cache = makeCache({"Reader A"});
  auto reader = readerSection("Reader A");
  const struct {
    const char* row;
    std::function<std::size_t(std::size_t used)> offset;
    std::function<bool(const ReaderEntry&)> seen;
  } rows[] = {
      // valid (4), the name's length (8) and "Reader A", then the card type.
      {"the card type", [](std::size_t) { return std::size_t{20}; },
       [](const ReaderEntry& e) { return e.cardType == 7; }},
      // The credentials come last: the record ends with the listed PIN's clear length.
      {"the record's last byte", [](std::size_t used) { return used - 1; },
       [](const ReaderEntry& e) { return e.credentials.count("PIN") == 1 && e.credentials.at("PIN").length == 0x07000004; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    ASSERT_EQ(cache->setCardInfo("Reader A", 0, 0, {}), kCacheSuccess);
    ASSERT_EQ(cache->addCredential("Reader A", "PIN", {1, 2, 3, 4}, false), kCacheSuccess);
    std::vector<std::string> keys;
    ASSERT_EQ(cache->getDataKeys("Reader A", keys), kCacheSuccess);  // read back as written
    Bytes bytes = reader->read(reader->size(), 0);
    std::size_t used = 0;
    decodeRecord<ReaderEntry>(bytes.data(), bytes.size(), &used);
    bytes.resize(used);
    const std::size_t at = row.offset(used);
    ASSERT_LT(at, used);
    ASSERT_EQ(bytes[at], 0);
    bytes[at] = 7;
    bytes = sealRecordBytes(bytes);  // as the other process writes it
    ASSERT_EQ(inChild([&] {
                auto section = readerSection("Reader A");
                return section->write(bytes.data(), bytes.size()) == 0 ? 0 : 1;
              }),
              0);
    ASSERT_FALSE(row.seen(cache->entry("Reader A")));
    ASSERT_EQ(cache->getDataKeys("Reader A", keys), kCacheSuccess);
    EXPECT_TRUE(row.seen(cache->entry("Reader A")));
  }
}

// The same for the global entry; and a process copy changed without a save (a start-up that
// registered no reader) is not kept in place of the stored record either.
TEST_F(SharedMemoryCacheTest, AGlobalRecordChangedElsewhereOrHereIsReadAgain) {
  auto cache = makeCache({"Reader A"});
  auto global = globalSection();
  Bytes bytes = global->read(global->size(), 0);
  std::size_t used = 0;
  const GlobalEntry stored = decodeRecord<GlobalEntry>(bytes.data(), bytes.size(), &used);
  ASSERT_EQ(stored.readerTokens.size(), 1u);
  bytes.resize(used);
  bytes.back() ^= 0xFF;  // the last byte of the reader's token
  ASSERT_EQ(inChild([&] { return globalSection()->write(bytes.data(), bytes.size()) == 0 ? 0 : 1; }), 0);
  EXPECT_TRUE(cache->loadGlobal());
  EXPECT_EQ(cache->global().readerTokens.at("Reader A").back(), stored.readerTokens.at("Reader A").back() ^ 0xFF);

  m_now += 1000;
  auto later = makeCache();
  EXPECT_EQ(later->getLastWriteTime(), m_now) << "the start-up's own copy";
  std::vector<std::string> keys;
  ASSERT_EQ(later->getDataKeys("Reader A", keys), kCacheSuccess);
  EXPECT_EQ(later->getLastWriteTime(), stored.lastWriteTime) << "read again from the section";

  // removeCredentialFromAllReaders renews the token in the process copy and does not save it.
  ASSERT_EQ(later->addCredential("Reader A", "PIN", {1}, false), kCacheSuccess);
  const GlobalEntry saved = later->global();
  m_now += 1000;
  ASSERT_EQ(later->removeCredentialFromAllReaders("PIN"), kCacheSuccess);
  EXPECT_EQ(later->getLastWriteTime(), m_now) << "the process copy";
  ASSERT_EQ(later->getDataKeys("Reader A", keys), kCacheSuccess);
  EXPECT_EQ(later->getLastWriteTime(), saved.lastWriteTime) << "read again from the section";
  EXPECT_EQ(later->global().readerTokens.at("Reader A"), saved.readerTokens.at("Reader A"));
}

// A forked child draws reader tokens of its own: the parent's next token after the child's save
// is not the one the child wrote.
TEST_F(SharedMemoryCacheTest, AForkedChildsTokensAreNotItsParents) {
  auto cache = makeCache({"Reader A"});
  ASSERT_EQ(cache->addData("Reader A", "K", {1}), kCacheSuccess);
  const Bytes before = cache->global().readerTokens.at("Reader A");
  ASSERT_EQ(inChild([&] { return cache->addData("Reader A", "C", {2}) == kCacheSuccess ? 0 : 1; }), 0);
  ASSERT_TRUE(cache->loadGlobal());
  const Bytes childs = cache->global().readerTokens.at("Reader A");
  ASSERT_NE(childs, before) << "the child's save renewed the token";
  ASSERT_EQ(cache->addData("Reader A", "P", {3}), kCacheSuccess);
  const Bytes parents = cache->global().readerTokens.at("Reader A");
  EXPECT_NE(parents, childs);
  EXPECT_NE(parents, before);
}

TEST_F(SharedMemoryCacheTest, SessionsAndNames) {
  // Session N and -1 in session N are one namespace; another session is another.
  auto numbered = makeCache({"Reader A"}, session());
  auto local = makeCache({"Reader A"}, -1);
  // Outside the range of the pid-based sessions, so no parallel test process owns it.
  auto other = makeCache({"Reader A"}, session() + 2000000);
  ASSERT_EQ(numbered->addData("Reader A", "K", {1}), kCacheSuccess);
  Bytes out;
  EXPECT_EQ(local->getData("Reader A", "K", out), kCacheSuccess);
  EXPECT_EQ(out, Bytes({1}));
  EXPECT_EQ(other->getData("Reader A", "K", out), kCacheItemAbsent);

  // A blank and an underscore no longer share a mapping.
  EXPECT_EQ(SharedMemoryCache::readerObjectName("Kelvane_ReaderData_", "Smart_Reader_0"),
            "Kelvane_ReaderData_Smart_Reader_0");
  const std::string blank = SharedMemoryCache::readerObjectName("Kelvane_ReaderData_", "Smart Reader 0");
  EXPECT_EQ(blank, "Kelvane_ReaderData_Smart Reader 0_3d98a04c") << "SHA-256 of the name: every build agrees";
  ASSERT_EQ(numbered->addReader("Smart Reader 0"), kCacheSuccess);
  ASSERT_EQ(numbered->addReader("Smart_Reader_0"), kCacheSuccess);
  ASSERT_EQ(numbered->addData("Smart Reader 0", "K", {2}), kCacheSuccess);
  EXPECT_EQ(numbered->getData("Smart_Reader_0", "K", out), kCacheItemAbsent);

  // The kernel names the cache gives its objects are those of the objects it made.
  EXPECT_EQ(SharedMemoryCache::readerObjectNames("Smart Reader 0", -1).mutex,
            "Local\\Kelvane_Reader_Mutex_Smart_Reader_0_3d98a04c");
  EXPECT_EQ(SharedMemoryCache::globalObjectNames(7).section, "Session\\7\\Kelvane_GlobalData");
  for (const auto& names : {SharedMemoryCache::globalObjectNames(session()),
                            SharedMemoryCache::readerObjectNames("Smart Reader 0", session())}) {
    SCOPED_TRACE(names.section);
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, platform::utf8ToUtf16(names.section).c_str());
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, platform::utf8ToUtf16(names.mutex).c_str());
    EXPECT_NE(mapping, nullptr);
    EXPECT_NE(mutex, nullptr);
    for (HANDLE handle : {mapping, mutex})
      if (handle != nullptr) CloseHandle(handle);
  }
}

TEST_F(SharedMemoryCacheTest, OneOperationHoldsOneNamedMutexFromLoadToSave) {
  auto cache = makeCache({"Reader A"});
  const std::string readerMutex = SharedMemoryCache::readerObjectName("Kelvane_Reader_Mutex_", "Reader A");
  // Another thread tries the mutexes while the operation works: the protection of the value runs
  // between the reader's load and save, the clock between the global's.
  const auto takes = [this](const std::string& name) {
    bool taken = false;
    std::thread([&] {
      core::IPCMutex mutex(name, static_cast<DWORD>(session()));
      taken = mutex.lock(50);
      if (taken) mutex.unlock();
    }).join();
    return taken;
  };
  int protections = 0, clocks = 0;
  m_protection.onCall = [&] {
    ++protections;
    EXPECT_FALSE(takes(readerMutex)) << "the reader's mutex is held";
    EXPECT_TRUE(takes("Kelvane_GlobalData_Mutex")) << "never both";
  };
  auto clocked = std::make_unique<Cache>(std::vector<std::string>{"Reader A"}, session(), [&] {
    SharedMemoryCacheOptions o = options();
    o.clock = [&] {
      ++clocks;
      EXPECT_FALSE(takes("Kelvane_GlobalData_Mutex")) << "the global mutex is held";
      EXPECT_TRUE(takes(readerMutex)) << "never both";
      return m_now;
    };
    return o;
  }());
  ASSERT_EQ(clocked->addData("Reader A", "K", {1}), kCacheSuccess);
  m_protection.onCall = nullptr;
  EXPECT_GT(protections, 0);
  EXPECT_GT(clocks, 1);

  // A mutex another process holds makes the wait fail: the load and the save are skipped.
  auto holder = std::make_unique<cachetest::HeldElsewhere>(
      [&] { return std::make_unique<core::IPCMutex>(readerMutex, static_cast<DWORD>(session())); });
  ASSERT_TRUE(holder->held());
  SharedMemoryCacheOptions impatientOptions = options();
  impatientOptions.waitMs = 20;
  auto impatient = std::make_unique<Cache>(std::vector<std::string>{}, session(), impatientOptions);
  EXPECT_FALSE(impatient->loadReader("Reader A"));
  EXPECT_TRUE(impatient->entry("Reader A").dataObjects.empty()) << "nothing was loaded";
  Bytes out;
  EXPECT_EQ(impatient->getData("Reader A", "K", out), kCacheItemAbsent);
  holder.reset();
  EXPECT_EQ(cache->getData("Reader A", "K", out), kCacheSuccess) << "the skipped saves wrote nothing";
}

// A value moved within the reader's record (to another key, or to another reader's record), or
// kept under another key, reads as absent and is dropped: the caller reads it from the card.
TEST_F(SharedMemoryCacheTest, AValueMovedOrOfAnotherKeyReadsAsAbsent) {
  auto cache = makeCache({"Reader A", "Reader B"});
  ASSERT_EQ(cache->addData("Reader A", "!PUBLIC_KEY!9A", {0x9A}), kCacheSuccess);
  ASSERT_EQ(cache->addData("Reader A", "!PUBLIC_KEY!9C", {0x9C}), kCacheSuccess);
  ASSERT_EQ(cache->replaceSMSession("Reader A", nullptr, storedSession(1, Bytes(16, 0xE0), 2, Bytes(16, 0x3A))),
            kCacheSuccess);
  auto sectionA = readerSection("Reader A");
  auto sectionB = readerSection("Reader B");
  ReaderEntry entry = decodeRecord<ReaderEntry>(sectionA->read(sectionA->size(), 0));
  std::swap(entry.dataObjects.at("!PUBLIC_KEY!9A"), entry.dataObjects.at("!PUBLIC_KEY!9C"));
  std::swap(entry.sm.encKey, entry.sm.macKey);
  put(*sectionA, sealedRecord(entry));
  ReaderEntry other = decodeRecord<ReaderEntry>(sectionB->read(sectionB->size(), 0));
  other.dataObjects["!PUBLIC_KEY!9A"] = entry.dataObjects.at("!PUBLIC_KEY!9C");
  put(*sectionB, sealedRecord(other));

  Bytes out = {0xEE};
  EXPECT_EQ(cache->getData("Reader A", "!PUBLIC_KEY!9A", out), kCacheItemAbsent);
  EXPECT_EQ(cache->getData("Reader A", "!PUBLIC_KEY!9C", out), kCacheItemAbsent);
  EXPECT_EQ(cache->getData("Reader B", "!PUBLIC_KEY!9A", out), kCacheItemAbsent);
  EXPECT_EQ(out, Bytes{0xEE});
  EXPECT_EQ(decodeRecord<ReaderEntry>(sectionA->read(sectionA->size(), 0)).dataObjects.size(), 0u) << "dropped";
  SmSessionValues stored;
  ASSERT_EQ(cache->getSMSession("Reader A", stored), kCacheSuccess);
  EXPECT_TRUE(stored.encKey.empty() && stored.macKey.empty()) << "swapped keys are no keys";

  ASSERT_EQ(cache->addData("Reader A", "K", {1, 2, 3}), kCacheSuccess);
  m_protection.pattern = 0x3C;
  EXPECT_EQ(cache->getData("Reader A", "K", out), kCacheItemAbsent) << "under another key";
  m_protection.pattern = 0xA5;
}

// A mark moved from another key does not check: it is no mark, it goes, and the value is stored.
TEST_F(SharedMemoryCacheTest, AMarkThatDoesNotCheckIsNoneAndGoes) {
  auto cache = makeCache({"Reader A"});
  ASSERT_EQ(cache->addData("Reader A", "OTHER", {1}), kCacheSuccess);
  auto section = readerSection("Reader A");
  ReaderEntry entry = decodeRecord<ReaderEntry>(section->read(section->size(), 0));
  entry.dataObjects["MARK"] = entry.dataObjects.at("OTHER");
  put(*section, sealedRecord(entry));

  bool marked = true;
  ASSERT_EQ(cache->addDataUnlessMarked("Reader A", "DO", "MARK", {1, 2, 3}, marked), kCacheSuccess);
  EXPECT_FALSE(marked);
  const ReaderEntry stored = decodeRecord<ReaderEntry>(section->read(section->size(), 0));
  EXPECT_EQ(stored.dataObjects.count("MARK"), 0u);
  Bytes out;
  EXPECT_EQ(cache->getData("Reader A", "DO", out), kCacheSuccess);
  EXPECT_EQ(out, Bytes({1, 2, 3}));
}

// A process of the account that keeps a mutex and does not let go costs one wait's bound: later
// loads and saves, of this cache and of caches made after it, only try the mutex until they get it.
TEST_F(SharedMemoryCacheTest, AHolderThatDoesNotLetGoCostsOneWaitNotOnePerLoadAndSave) {
  auto first = makeCache({"Reader A"});
  ASSERT_EQ(first->addData("Reader A", "K", {1}), kCacheSuccess);
  auto holder = std::make_unique<cachetest::HeldElsewhere>(
      [&] { return std::make_unique<core::IPCMutex>("Kelvane_GlobalData_Mutex", static_cast<DWORD>(session())); });
  ASSERT_TRUE(holder->held());
  SharedMemoryCacheOptions impatient = options();
  impatient.waitMs = 50;
  const unsigned before = cacheMutexWaitsRunOut();
  Bytes out;
  for (int call = 0; call < 3; ++call) {
    Cache cache({"Reader A"}, session(), impatient);
    EXPECT_EQ(cache.addData("Reader A", "L", {2}), kCacheSuccess);
    EXPECT_EQ(cache.getData("Reader A", "K", out), kCacheSuccess) << "the reader's mutex is free";
    EXPECT_EQ(cache.removeData("Reader A", "L"), kCacheSuccess);
  }
  EXPECT_EQ(cacheMutexWaitsRunOut() - before, 1u) << "only the first wait ran out";
  holder.reset();
  Cache after({"Reader A"}, session(), impatient);
  ASSERT_EQ(after.addData("Reader A", "M", {3}), kCacheSuccess);
  EXPECT_EQ(first->getData("Reader A", "M", out), kCacheSuccess) << "shared again once the mutex was had";
  EXPECT_EQ(cacheMutexWaitsRunOut() - before, 1u);
}

TEST_F(SharedMemoryCacheTest, ACallsCacheWaitsTakeItsBudgetInAll) {
  EXPECT_EQ(budgetedCacheWait(10000), 10000u) << "no budget on this thread";
  {
    CacheWaitBudget spent(0);
    EXPECT_EQ(budgetedCacheWait(10000), 0u);
    CacheWaitBudget inner(60000);
    EXPECT_EQ(budgetedCacheWait(10000), 0u) << "the outermost budget counts";
  }
  EXPECT_EQ(budgetedCacheWait(10000), 10000u) << "the budget ended with its call";

  auto first = makeCache({"Reader A"});
  ASSERT_EQ(first->addData("Reader A", "K", {1}), kCacheSuccess);
  auto holder = std::make_unique<cachetest::HeldElsewhere>(
      [&] { return std::make_unique<core::IPCMutex>("Kelvane_GlobalData_Mutex", static_cast<DWORD>(session())); });
  ASSERT_TRUE(holder->held());
  const unsigned before = cacheMutexWaitsRunOut();
  {
    // A call whose budget is spent waits no more for the held mutex (10 s each otherwise), and a
    // wait the budget cut short does not mark the mutex as held.
    CacheWaitBudget spent(0);
    Cache cache({"Reader A"}, session(), options());
    EXPECT_EQ(cache.addData("Reader A", "L", {2}), kCacheSuccess);
    EXPECT_EQ(cacheMutexWaitsRunOut(), before);
  }
  SharedMemoryCacheOptions impatient = options();
  impatient.waitMs = 50;
  Cache cache({"Reader A"}, session(), impatient);
  EXPECT_EQ(cache.addData("Reader A", "M", {3}), kCacheSuccess);
  EXPECT_EQ(cacheMutexWaitsRunOut() - before, 1u) << "a whole bound run out marks it";
}

// Only waiting takes from a call's budget: time the call spends elsewhere leaves it whole, and
// waits that together pass it are cut to what is left (a cut wait does not mark its mutex).
TEST_F(SharedMemoryCacheTest, OnlyTheCallsWaitsTakeFromItsBudget) {
  const auto held = [&](const char* name) {
    return std::make_unique<cachetest::HeldElsewhere>(
        [&, name] { return std::make_unique<core::IPCMutex>(name, static_cast<DWORD>(session())); });
  };
  auto holdsA = held("Kelvane_BudgetRow_A");
  auto holdsB = held("Kelvane_BudgetRow_B");
  ASSERT_TRUE(holdsA->held() && holdsB->held());
  core::IPCMutex a("Kelvane_BudgetRow_A", static_cast<DWORD>(session()));
  core::IPCMutex b("Kelvane_BudgetRow_B", static_cast<DWORD>(session()));
  core::IPCMutex free("Kelvane_BudgetRow_Free", static_cast<DWORD>(session()));
  const unsigned before = cacheMutexWaitsRunOut();
  {
    CacheWaitBudget budget(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the call's own work
    EXPECT_EQ(budgetedCacheWait(1000), 100u) << "time outside the waits leaves the budget whole";
    ASSERT_TRUE(lockCacheMutex(free, 60));
    free.unlock();
    EXPECT_EQ(lastCacheMutexWait(), 60u);

    EXPECT_FALSE(lockCacheMutex(a, 60));
    EXPECT_EQ(lastCacheMutexWait(), 60u) << "the first wait for a held mutex gets its whole bound";
    EXPECT_LE(budgetedCacheWait(1000), 40u) << "and takes what it lasted from the budget";
    EXPECT_FALSE(lockCacheMutex(b, 60));
    EXPECT_LE(lastCacheMutexWait(), 40u) << "the next one is cut to what is left";
    EXPECT_FALSE(lockCacheMutex(b, 60));
    EXPECT_EQ(lastCacheMutexWait(), 0u) << "the budget is spent: a try";
  }
  EXPECT_EQ(cacheMutexWaitsRunOut() - before, 1u) << "only the whole wait marked its mutex";
  EXPECT_FALSE(lockCacheMutex(b, 20));
  EXPECT_EQ(lastCacheMutexWait(), 20u) << "the cut waits did not mark it";
  // Let go, both are got again, which takes their marks away.
  holdsA.reset();
  holdsB.reset();
  for (core::IPCMutex* mutex : {&a, &b}) {
    EXPECT_TRUE(lockCacheMutex(*mutex, 1000));
    mutex->unlock();
  }
}

}  // namespace
}  // namespace scframework::cache
