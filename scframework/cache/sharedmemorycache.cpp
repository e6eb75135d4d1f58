#include "scframework/cache/sharedmemorycache.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "scframework/cache/cachemutexwait.h"
#include "scframework/core/textutils.h"

namespace scframework::cache {
namespace {

constexpr char kGlobalName[] = "Kelvane_GlobalData";
constexpr char kGlobalMutexName[] = "Kelvane_GlobalData_Mutex";
constexpr char kReaderSectionBase[] = "Kelvane_ReaderData_";
constexpr char kReaderMutexBase[] = "Kelvane_Reader_Mutex_";

}  // namespace

// The named mutex for one load or save: already held by the operation's hold, refused when the
// hold failed, else waited for here.
class SharedMemoryCache::NamedLock {
 public:
  NamedLock(core::IPCMutex* mutex, Hold hold, DWORD waitMs) {
    if (hold == Hold::Held) {
      m_ok = true;
    } else if (hold == Hold::None && mutex != nullptr && lockCacheMutex(*mutex, waitMs)) {
      m_ok = true;
      m_owned = mutex;
      m_abandoned = mutex->lastLockAbandoned();
    }
  }
  // Waited for here and found abandoned.
  bool abandoned() const { return m_abandoned; }
  ~NamedLock() {
    if (m_owned != nullptr) m_owned->unlock();
  }
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  explicit operator bool() const { return m_ok; }

 private:
  bool m_ok = false;
  bool m_abandoned = false;
  core::IPCMutex* m_owned = nullptr;
};

std::string SharedMemoryCache::readerObjectName(const std::string& base, const std::string& reader) {
  std::string name = core::formatString(std::string("%s%s"), base.c_str(), reader.c_str());
  if (reader.find(' ') == std::string::npos) return name;
  // OpenSSL's own SHA-256 routines, not a fetched digest: this runs at every attach, and the
  // first fetch of the process sets up OpenSSL's algorithm tables (more than the load of
  // libcrypto itself).
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, reader.data(), reader.size());
  SHA256_Final(digest, &context);
  return name + "_" + core::bytesToHex(digest, 4, false);
}

SharedMemoryCache::ObjectNames SharedMemoryCache::globalObjectNames(int32_t sessionId) {
  const auto session = static_cast<DWORD>(sessionId);
  return {core::sessionObjectName(kGlobalName, session), core::sessionObjectName(kGlobalMutexName, session)};
}

SharedMemoryCache::ObjectNames SharedMemoryCache::readerObjectNames(const std::string& reader, int32_t sessionId) {
  const auto session = static_cast<DWORD>(sessionId);
  return {core::sessionObjectName(readerObjectName(kReaderSectionBase, reader), session),
          core::sessionObjectName(readerObjectName(kReaderMutexBase, reader), session)};
}

SharedMemoryCache::SharedMemoryCache(std::vector<std::string> initialReaders, int32_t sessionId,
                                     SharedMemoryCacheOptions options)
    : GlobalCache(std::move(initialReaders), options.clock),
      m_sessionId(static_cast<DWORD>(sessionId)),
      m_options(std::move(options)) {
  m_globalSection = std::make_unique<SharedMemorySection>(kGlobalName, m_sessionId, m_options.globalSize);
  m_globalMutex = std::make_unique<core::IPCMutex>(kGlobalMutexName, m_sessionId, core::IpcAccess::OwnAccount);
  {
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    // From the load to the write under one hold: a process starting at the same time cannot
    // lose this one's registrations, nor this one its.
    holdGlobalStorage();
    struct Release {
      SharedMemoryCache& cache;
      ~Release() { cache.releaseGlobalStorage(); }
    } release{*this};
    loadGlobal();
    GlobalEntry& global = changeGlobal();
    global.initialised = 1;
    global.lastWriteTime = now();
    bool registered = false;
    for (const std::string& reader : m_initialReaders)
      if (global.readerTokens.find(reader) == global.readerTokens.end()) {
        global.readerTokens.emplace(reader, randomToken());
        registered = true;
      }
    if (registered) saveGlobal();
  }
  std::vector<std::string> readers;
  for (const auto& token : m_global.readerTokens) readers.push_back(token.first);
  for (const std::string& reader : readers) {
    openReader(reader);
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    holdReaderStorage(reader);
    struct Release {
      SharedMemoryCache& cache;
      const std::string& reader;
      ~Release() { cache.releaseReaderStorage(reader); }
    } release{*this, reader};
    if (!loadReader(reader)) createReaderEntry(reader);
  }
}

SharedMemoryCache::~SharedMemoryCache() {
  m_readerMutexes.clear();
  m_readerSections.clear();
  m_globalMutex.reset();
  if (m_globalSection) m_globalSection->close();
  m_globalSection.reset();
}

bool SharedMemoryCache::isValid() {
  return m_globalSection && m_globalMutex && m_globalSection->isValid() && m_globalMutex->isValid();
}

namespace {

// How each record lies in its section: the global entry as encoded, a reader's entry sealed.
Bytes sectionBytes(const GlobalEntry& entry) { return encodeRecord(entry); }
Bytes sectionBytes(const ReaderEntry& entry) { return sealedRecord(entry); }
void fromSection(const uint8_t* data, std::size_t size, GlobalEntry& entry, std::size_t* extent) {
  entry = decodeRecord<GlobalEntry>(data, size, extent);
}
void fromSection(const uint8_t* data, std::size_t size, ReaderEntry& entry, std::size_t* extent) {
  entry = decodeSealedRecord(data, size, extent);
}

}  // namespace

template <class Record>
bool SharedMemoryCache::readRecord(SharedMemorySection* section, Record& record, bool& answer,
                                   std::size_t* extent) {
  answer = true;
  if (section == nullptr) return false;
  // In place: a copy of the whole section on every load was most of a warm acquisition's time.
  const uint8_t* view = section->view();
  if (view == nullptr || section->size() == 0) return false;
  try {
    // Past the written bytes the section is zero, and those pages are not read.
    fromSection(view, section->readable(), record, extent);
    return true;
  } catch (const std::exception&) {
    // Outside input that does not parse, or a reader's record that is not whole: dropped, and
    // the content is made again.
    section->zero();
    if (extent != nullptr) *extent = 0;
    answer = false;
    return false;
  }
}

template <class Record>
bool SharedMemoryCache::writeRecord(SharedMemorySection* section, const Record& record, std::size_t* extent,
                                   Bytes* written) {
  if (written != nullptr) written->clear();
  if (section == nullptr) return true;
  Bytes bytes = sectionBytes(record);
  if (bytes.size() > section->size()) return false;
  // A record for which the system has no memory left is not stored: the section keeps the
  // previous one.
  if (extent != nullptr) {
    if (section->writeOver(bytes.data(), bytes.size(), *extent) == SharedMemorySection::kNoMemory) return false;
    *extent = bytes.size();
  } else if (section->write(bytes.data(), bytes.size()) == SharedMemorySection::kNoMemory) {
    return false;
  }
  if (written != nullptr) *written = std::move(bytes);
  return true;
}

namespace {

// Whether the section starts with all of the bytes: then it holds the record they are (a record
// is read from its start and takes exactly its own bytes).
bool startsWith(const SharedMemorySection& section, const Bytes& bytes) {
  const uint8_t* view = section.view();
  return view != nullptr && !bytes.empty() && bytes.size() <= section.readable() &&
         std::memcmp(view, bytes.data(), bytes.size()) == 0;
}

}  // namespace

bool SharedMemoryCache::loadGlobal() {
  NamedLock lock(m_globalMutex.get(), m_globalHold, m_options.waitMs);
  if (!lock) return false;
  if (m_globalSection && startsWith(*m_globalSection, m_globalRecord)) return m_global.initialised != 0;
  m_globalRecord.clear();
  GlobalEntry entry;
  bool answer = true;
  std::size_t extent = 0;
  if (!readRecord(m_globalSection.get(), entry, answer, &extent)) return answer;
  m_global = std::move(entry);
  const uint8_t* view = m_globalSection->view();
  m_globalRecord.assign(view, view + extent);
  return m_global.initialised != 0;
}

bool SharedMemoryCache::saveGlobal() {
  m_globalRecord.clear();
  NamedLock lock(m_globalMutex.get(), m_globalHold, m_options.waitMs);
  if (!lock) return true;
  return writeRecord(m_globalSection.get(), m_global, nullptr, &m_globalRecord);
}

void SharedMemoryCache::globalCopyChanging() { m_globalRecord.clear(); }

void SharedMemoryCache::openReader(std::string reader) {
  std::lock_guard<std::mutex> lock(m_storageMutex);
  if (m_readerSections.find(reader) != m_readerSections.end()) return;
  m_readerSections.emplace(reader, std::make_unique<SharedMemorySection>(readerObjectName(kReaderSectionBase, reader),
                                                                         m_sessionId, m_options.readerSize));
  if (m_readerMutexes.find(reader) == m_readerMutexes.end())
    m_readerMutexes.emplace(reader,
                            std::make_unique<core::IPCMutex>(readerObjectName(kReaderMutexBase, reader), m_sessionId,
                                                             core::IpcAccess::OwnAccount));
}

bool SharedMemoryCache::loadReader(std::string reader) {
  std::lock_guard<std::mutex> storage(m_storageMutex);
  auto section = m_readerSections.find(reader);
  auto mutex = m_readerMutexes.find(reader);
  if (section == m_readerSections.end() || mutex == m_readerMutexes.end()) return true;
  NamedLock lock(mutex->second.get(), holdOf(reader), m_options.waitMs);
  if (!lock) return false;
  if (lock.abandoned() || m_abandonedHolds.erase(reader) != 0) {
    // Its last holder ended inside its hold: what it was writing, whole or not, is taken out.
    m_readerRecords.erase(reader);
    section->second->zero();
    if (holdOf(reader) == Hold::Held) m_readerExtents[reader] = 0;
    return false;
  }
  // The record's length counts only inside the operation's hold: then no other process can
  // write between this load and the save.
  auto known = m_readerRecords.find(reader);
  auto copy = m_readers.find(reader);
  if (known != m_readerRecords.end() && copy != m_readers.end() && startsWith(*section->second, known->second)) {
    if (holdOf(reader) == Hold::Held) m_readerExtents[reader] = known->second.size();
    return copy->second.valid != 0 && !copy->second.readerName.empty();
  }
  if (known != m_readerRecords.end()) m_readerRecords.erase(known);
  ReaderEntry entry;
  bool answer = true;
  std::size_t extent = section->second->size();
  const bool read = readRecord(section->second.get(), entry, answer, &extent);
  if (holdOf(reader) == Hold::Held) m_readerExtents[reader] = extent;
  if (!read) return answer;
  if (entry.valid == 0 || entry.readerName.empty()) return false;
  m_readers[reader] = std::move(entry);
  const uint8_t* view = section->second->view();
  m_readerRecords[reader].assign(view, view + extent);
  return true;
}

bool SharedMemoryCache::saveReader(std::string reader) {
  auto section = m_readerSections.find(reader);
  auto mutex = m_readerMutexes.find(reader);
  auto entry = m_readers.find(reader);
  if (section == m_readerSections.end() || mutex == m_readerMutexes.end() || entry == m_readers.end()) return true;
  // Whatever happens, the section no longer holds what the last load read: the copy changed.
  m_readerRecords.erase(reader);
  NamedLock lock(mutex->second.get(), holdOf(reader), m_options.waitMs);
  if (!lock) return false;
  auto extent = m_readerExtents.find(reader);
  const bool known = holdOf(reader) == Hold::Held && extent != m_readerExtents.end();
  Bytes written;
  const bool stored = writeRecord(section->second.get(), entry->second, known ? &extent->second : nullptr, &written);
  if (!written.empty()) m_readerRecords[reader] = std::move(written);
  return stored;
}

void SharedMemoryCache::readerCopyChanging(const std::string& reader) { m_readerRecords.erase(reader); }

void SharedMemoryCache::closeReader(std::string reader) {
  std::lock_guard<std::mutex> lock(m_storageMutex);
  m_readerRecords.erase(reader);
  m_readerMutexes.erase(reader);
  auto section = m_readerSections.find(reader);
  if (section == m_readerSections.end()) return;
  section->second->close();
  m_readerSections.erase(section);
}

core::IPCMutex* SharedMemoryCache::readerMutex(const std::string& reader) {
  std::lock_guard<std::mutex> lock(m_storageMutex);
  auto mutex = m_readerMutexes.find(reader);
  return mutex == m_readerMutexes.end() ? nullptr : mutex->second.get();
}

SharedMemoryCache::Hold SharedMemoryCache::holdOf(const std::string& reader) const {
  auto hold = m_readerHolds.find(reader);
  return hold == m_readerHolds.end() ? Hold::None : hold->second;
}

bool SharedMemoryCache::holdReaderStorage(const std::string& reader) {
  core::IPCMutex* mutex = readerMutex(reader);
  if (mutex == nullptr) return true;  // no storage: its loads and saves have nothing to do
  const Hold hold = lockCacheMutex(*mutex, m_options.waitMs) ? Hold::Held : Hold::Failed;
  m_readerHolds[reader] = hold;
  if (hold == Hold::Held && mutex->lastLockAbandoned()) m_abandonedHolds.insert(reader);
  return hold == Hold::Held;
}

void SharedMemoryCache::releaseReaderStorage(const std::string& reader) {
  auto hold = m_readerHolds.find(reader);
  if (hold == m_readerHolds.end()) return;
  if (hold->second == Hold::Held) {
    if (core::IPCMutex* mutex = readerMutex(reader)) mutex->unlock();
  }
  m_readerHolds.erase(hold);
  m_readerExtents.erase(reader);
  m_abandonedHolds.erase(reader);
}

void SharedMemoryCache::holdGlobalStorage() {
  m_globalHold = m_globalMutex && lockCacheMutex(*m_globalMutex, m_options.waitMs) ? Hold::Held : Hold::Failed;
}

void SharedMemoryCache::releaseGlobalStorage() {
  if (m_globalHold == Hold::Held) m_globalMutex->unlock();
  m_globalHold = Hold::None;
}

}  // namespace scframework::cache
