// The global cache over named shared memory, shared by every process of one session that loads
// the minidriver: one mapping holds the global entry, one mapping per reader its reader entry,
// each guarded by a named mutex of the same namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/wintypes.h"
#include "scframework/cache/globalcache.h"
#include "scframework/cache/sharedmemorysection.h"
#include "scframework/core/ipcmutex.h"

namespace scframework::cache {

struct SharedMemoryCacheOptions {
  std::size_t globalSize = 100000;     // "Kelvane_GlobalData"
  std::size_t readerSize = 10000000;   // "Kelvane_ReaderData_<reader>"
  DWORD waitMs = 10000;                // every wait for a named mutex; a failed wait skips that load or save
  CacheClock clock;                    // null: the system's
};

class SharedMemoryCache : public GlobalCache {
 public:
  // Session id -1: the caller's own session ("Local\"), else "Session\<id>\".
  SharedMemoryCache(std::vector<std::string> initialReaders, int32_t sessionId, SharedMemoryCacheOptions options = {});
  ~SharedMemoryCache() override;

  bool isValid() override;
  bool loadReader(std::string reader) override;
  bool loadGlobal() override;
  bool saveReader(std::string reader) override;
  bool saveGlobal() override;
  void openReader(std::string reader) override;
  void closeReader(std::string reader) override;

  // The base followed by the reader name; when the name has blanks (which object names turn into
  // "_"), also "_" and eight hexadecimal digits of the SHA-256 of the exact name, so that names
  // differing only by a blank and an underscore do not share objects.
  static std::string readerObjectName(const std::string& base, const std::string& reader);
  // The kernel names of the cache's objects in a session (-1: the caller's own), as its sections
  // and mutexes take them: the global section and mutex, and a reader's section and mutex.
  struct ObjectNames {
    std::string section;
    std::string mutex;
  };
  static ObjectNames globalObjectNames(int32_t sessionId);
  static ObjectNames readerObjectNames(const std::string& reader, int32_t sessionId);

 protected:
  bool holdReaderStorage(const std::string& reader) override;
  void releaseReaderStorage(const std::string& reader) override;
  void holdGlobalStorage() override;
  void releaseGlobalStorage() override;
  void readerCopyChanging(const std::string& reader) override;
  void globalCopyChanging() override;

 private:
  enum class Hold { None, Held, Failed };
  class NamedLock;
  core::IPCMutex* readerMutex(const std::string& reader);
  Hold holdOf(const std::string& reader) const;
  // Decodes the record at the start of the section (a reader's only with its seal); false when
  // there is none, with the load's answer: true when nothing was read, false when the bytes did
  // not decode (the section is then zeroed).
  // extent, when given, receives the length of the record read (0 when the section was zeroed).
  template <class Record>
  static bool readRecord(SharedMemorySection* section, Record& record, bool& answer, std::size_t* extent);
  // False when the encoded record does not fit the section (nothing is written then). With an
  // extent (the length of the record in the section), only its tail is zeroed, and the extent
  // becomes the new length; without one the whole section is. written, when given, receives the
  // bytes written (emptied when nothing was).
  template <class Record>
  static bool writeRecord(SharedMemorySection* section, const Record& record, std::size_t* extent,
                          Bytes* written = nullptr);

  DWORD m_sessionId;
  SharedMemoryCacheOptions m_options;
  std::mutex m_storageMutex;
  std::unique_ptr<SharedMemorySection> m_globalSection;
  std::unique_ptr<core::IPCMutex> m_globalMutex;
  std::map<std::string, std::unique_ptr<SharedMemorySection>> m_readerSections;
  std::map<std::string, std::unique_ptr<core::IPCMutex>> m_readerMutexes;
  Hold m_globalHold = Hold::None;
  std::map<std::string, Hold> m_readerHolds;
  // The length of each reader's record as read inside the current hold.
  std::map<std::string, std::size_t> m_readerExtents;
  // The readers whose current hold found their mutex abandoned, until the hold's load took out
  // what the section holds.
  std::set<std::string> m_abandonedHolds;
  // The bytes of each reader's record as this process last read or wrote them, kept while its
  // copy in m_readers is the entry they encode (every change of the copy drops them, through
  // changeEntry, and a save keeps the new ones): a load that finds all of these bytes again at
  // the start of the section keeps the copy rather than decoding the same record anew.
  std::map<std::string, Bytes> m_readerRecords;
  Bytes m_globalRecord;  // the same for the global entry
};

}  // namespace scframework::cache
