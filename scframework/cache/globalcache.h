// The store behind the cache manager: per reader (by its PC/SC name) the card's data objects, its
// type, profile and info, its last-update value, the secure-messaging state, the entering flag and
// the credentials placed in the credential store; beside them the global entry (initialised flag,
// last write time, registry of readers).
//
// The process copy is a working copy: every public operation reloads what it needs from the
// storage of the derived class and writes back what it changed. Results are framework codes,
// never booleans (the cache manager turns them into booleans and logs them).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "scframework/cache/cacherecords.h"

namespace scframework::cache {

constexpr uint32_t kCacheSuccess = 0;
constexpr uint32_t kCacheStoreFailure = 0xA0020000;  // store refused, no such key to update, record too large
constexpr uint32_t kCacheItemAbsent = 0xA0020001;    // absent item, or an empty credential id
constexpr uint32_t kCacheReaderUnknown = 0xA0020002;
constexpr uint32_t kCacheRecordDiffers = 0xA0020003;  // a compare-and-swap found another record

// Milliseconds since 1970-01-01 UTC.
using CacheClock = std::function<int64_t()>;

// The clear values of a reader's secure-messaging session (SmSessionState).
struct SmSessionValues {
  uint8_t active = 0;
  int32_t encKeyKind = 0;
  Bytes encKey;
  int32_t macKeyKind = 0;
  Bytes macKey;
  Bytes sendSequenceCounter;
  Bytes macChainingValue;

  bool operator==(const SmSessionValues&) const = default;
  // The clear bytes wiped.
  void wipe();
};
int64_t systemMilliseconds();

class GlobalCache {
 public:
  // A null clock is the system's.
  explicit GlobalCache(std::vector<std::string> initialReaders, CacheClock clock = {});
  virtual ~GlobalCache();
  GlobalCache(const GlobalCache&) = delete;
  GlobalCache& operator=(const GlobalCache&) = delete;

  virtual bool isValid();
  virtual uint32_t addData(std::string reader, std::string key, Bytes value);
  // addData unless markKey holds a value that is not empty (marked is then true and nothing is
  // stored), both looked at under one hold of the cache mutex. A mark that does not check for its
  // place goes, as a getData of it would drop it.
  uint32_t addDataUnlessMarked(std::string reader, std::string key, const std::string& markKey, Bytes value,
                               bool& marked);
  // An empty value removes the key (as removeData); else replaces an existing key only.
  virtual uint32_t updateData(std::string reader, std::string key, Bytes value);
  virtual uint32_t getData(std::string reader, std::string key, Bytes& value);
  virtual uint32_t removeData(std::string reader, std::string key);
  // Empties the cached content; the reader stays registered, its secure-messaging keys stay.
  virtual uint32_t removeReader(std::string reader);
  virtual uint32_t getAllData(std::string reader, std::unordered_map<std::string, Bytes>& data);
  virtual uint32_t getDataKeys(std::string reader, std::vector<std::string>& keys);
  // Writes (or, with an empty value, deletes) the store entry "<reader>_<id>" and lists the id.
  virtual uint32_t addCredential(std::string reader, std::string id, Bytes value, bool persist);
  // Empties value first; reads the store entry whether or not the id is listed.
  virtual uint32_t getCredential(std::string reader, std::string id, Bytes& value);
  virtual bool isCredentialSet(std::string reader, std::string id);
  virtual uint32_t removeCredential(std::string reader, std::string id);
  virtual uint32_t removeCredentialFromAllReaders(std::string id);
  virtual uint32_t forgetAllReaders();
  virtual uint32_t forgetReader(std::string reader);
  virtual uint32_t addReader(std::string reader);

  // Storage of the derived class, called with the cache mutex held.
  virtual bool loadReader(std::string reader) = 0;
  virtual bool loadGlobal() = 0;
  // False when nothing was written: the encoded record does not fit the storage, the storage
  // refused it, or its lock could not be had.
  virtual bool saveReader(std::string reader) = 0;
  virtual bool saveGlobal() = 0;
  virtual void openReader(std::string reader) = 0;
  virtual void closeReader(std::string reader) = 0;

  uint32_t getCardInfo(std::string reader, int32_t& cardType, int32_t& cardProfile, Bytes& cardInfo);
  uint32_t setCardInfo(std::string reader, int32_t cardType, int32_t cardProfile, Bytes cardInfo);
  uint32_t getEnteringCredential(std::string reader, uint8_t& flag);
  uint32_t setEnteringCredential(std::string reader, uint8_t flag);
  uint32_t getLastUpdate(std::string reader, Bytes& lastUpdate);
  uint32_t setLastUpdate(std::string reader, Bytes lastUpdate);
  // The reader's secure-messaging session as one record, in the clear; a value that does not
  // reveal comes back empty, and so does the whole session where the storage holds no entry (a
  // record that did not decode, was not whole or was left by a holder that ended is taken out).
  // kCacheStoreFailure when the storage could not be read.
  uint32_t getSMSession(std::string reader, SmSessionValues& session);
  // Under one hold: when the stored session is *expected (any for a null expected) it becomes
  // next and is saved; kCacheSuccess only when the save took, kCacheRecordDiffers when another
  // record is stored (it stays). Where the storage holds no entry the stored session is the
  // empty one, and a save writes a fresh entry with next.
  uint32_t replaceSMSession(std::string reader, const SmSessionValues* expected, const SmSessionValues& next);
  int64_t getLastWriteTime();

 protected:
  // Holds of a storage's cross-process lock from the load to the save of one operation, so that
  // two processes cannot overwrite each other's record. A hold that cannot be had makes the
  // loads and saves inside it skip; holdReaderStorage then answers false (true when held, or when
  // the reader has no storage to hold). Never a reader's and the global hold together.
  virtual bool holdReaderStorage(const std::string& reader) {
    (void)reader;
    return true;
  }
  virtual void releaseReaderStorage(const std::string& reader) { (void)reader; }
  virtual void holdGlobalStorage() {}
  virtual void releaseGlobalStorage() {}
  // The process copy of the reader's entry (of the global entry) is about to change: what the
  // storage holds no longer stands for it until it is saved again. Called only from changeEntry
  // and changeGlobal.
  virtual void readerCopyChanging(const std::string& reader) { (void)reader; }
  virtual void globalCopyChanging() {}
  // The one way to a changeable process copy: every change of a reader's entry or of the global
  // entry passes here, so a change that is not saved is never taken for the stored record.
  ReaderEntry& changeEntry(const std::string& reader, ReaderEntry& entry) {
    readerCopyChanging(reader);
    return entry;
  }
  GlobalEntry& changeGlobal() {
    globalCopyChanging();
    return m_global;
  }

  // Renews the reader's token when it is registered and sets lastWriteTime to now (in the process
  // copy).
  void touchReader(const std::string& reader);
  // After a load that found no entry of the reader in the storage: a fresh entry in place of
  // the process copy (an older copy is never written back), then saveReader.
  void createReaderEntry(const std::string& reader);
  static ReaderEntry freshEntry(const std::string& reader);
  Bytes randomToken() const;
  int64_t now() const { return m_clock(); }

  std::mutex m_cacheMutex;
  // Read directly; changed only through changeGlobal and changeEntry (the loads replace them).
  GlobalEntry m_global;
  std::unordered_map<std::string, ReaderEntry> m_readers;
  std::vector<std::string> m_initialReaders;
 private:
  class ReaderHold;
  class GlobalHold;
  // A body's view of the reader's entry: read through * and ->, changed only through change(),
  // which hands out the entry through changeEntry.
  class ReaderCopy {
   public:
    ReaderCopy(GlobalCache& cache, const std::string& reader, ReaderEntry& entry, bool held, bool loaded)
        : m_cache(cache), m_reader(reader), m_entry(entry), m_held(held), m_loaded(loaded) {}
    const ReaderEntry& operator*() const { return m_entry; }
    const ReaderEntry* operator->() const { return &m_entry; }
    ReaderEntry& change() { return m_cache.changeEntry(m_reader, m_entry); }
    // Whether the frame's load read an entry from the storage (or the reader has none to read):
    // false when the storage held none, or could not be read, and the body sees an empty entry.
    bool loaded() const { return m_loaded; }
    // Whether the storage's hold was had: the entry is then what the storage holds, a fresh one
    // where it holds none (nothing written, or a record that was taken out).
    bool held() const { return m_held; }

   private:
    GlobalCache& m_cache;
    const std::string& m_reader;
    ReaderEntry& m_entry;
    bool m_held;
    bool m_loaded;
  };
  // The operation frame: loads, runs body on the reader's entry (0xA0020002 without one), and
  // when body asks for it the saving tail (`Save::Full`) or saveReader alone (`Save::Reader`). A
  // body that changed the entry and does not save leaves it to the next load to read the
  // storage's record again. A body never starts from a process copy that the load did not
  // confirm: when the storage holds no entry (none written, or a record that did not decode and
  // was dropped) it starts from a fresh one, which its save then writes; when the storage's hold
  // could not be had it works on an empty entry of its own and nothing is saved (an operation
  // that would save fails with 0xA0020000).
  enum class Save { None, Reader, Full };
  uint32_t withReader(const std::string& reader, const std::function<uint32_t(ReaderCopy&, Save&)>& body);
  // Loads the reader inside its hold: true when the process copy now is the stored entry (or the
  // reader has no storage). When the storage holds no entry the copy becomes a fresh one; without
  // the hold nothing is read and the copy stays. Both answer false.
  bool loadInHold(const ReaderHold& hold, const std::string& reader);
  // The saving tail outside the reader's hold: touchReader and saveGlobal under the global hold.
  void touchAndSaveGlobal(const std::string& reader);
  // Empties what removeReader empties (deleting the store credentials, keeping the PIN marks of
  // the data objects); forget also the keys and the marks.
  static void emptyEntry(const std::string& reader, ReaderEntry& entry, bool forget);
  static std::string credentialTarget(const std::string& reader, const std::string& id);

  CacheClock m_clock;
};

}  // namespace scframework::cache
