/*
 * Keeps the process copy of the single sign-on entry in step with one global section. Load and
 * save each take the named mutex, decode or encode the whole entry and let the mutex go;
 * holdStorage and releaseStorage put one longer hold around them. Without a valid section and
 * mutex both leave the copy as it is.
 */
#include "scframework/cache/sharedmemorycachesso.h"

#include <exception>

#include "scframework/cache/cachemutexwait.h"

namespace scframework::cache {

SharedMemoryCacheSso::SharedMemoryCacheSso(bool openOnly, FileLogger* logger, SsoCacheOptions options)
    : m_options(std::move(options)) {
  m_section = std::make_unique<SharedMemorySection>(openOnly, m_options.sectionName, m_options.size, logger);
  if (m_section->isValid())
    m_namedMutex = std::make_unique<core::IPCMutex>(openOnly, m_options.mutexName, logger, core::IpcAccess::OwnAccount);
  if (!m_section->isValid() || !m_namedMutex || !m_namedMutex->isValid()) {
    m_namedMutex.reset();
    m_section.reset();
    return;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!load()) {
    m_entry.initialised = 1;
    m_entry.created = m_options.clock ? m_options.clock() : systemMilliseconds();
  }
}

SharedMemoryCacheSso::~SharedMemoryCacheSso() {
  m_namedMutex.reset();
  if (m_section) m_section->close();
  m_section.reset();
}

bool SharedMemoryCacheSso::isValid() {
  return m_section && m_namedMutex && m_section->isValid() && m_namedMutex->isValid();
}

void SharedMemoryCacheSso::holdStorage() {
  if (!isValid()) return;
  m_hold = lockCacheMutex(*m_namedMutex, m_options.waitMs) ? HoldState::Held : HoldState::Failed;
}

void SharedMemoryCacheSso::releaseStorage() {
  if (m_hold == HoldState::Held) m_namedMutex->unlock();
  m_hold = HoldState::None;
}

bool SharedMemoryCacheSso::lockNamed() {
  // A hold whose wait failed makes loads and saves inside it give up at once, instead of waiting
  // waitMs again.
  return isValid() && m_hold != HoldState::Failed && lockCacheMutex(*m_namedMutex, m_options.waitMs);
}

bool SharedMemoryCacheSso::load() {
  if (!lockNamed()) return false;
  bool loaded = false;
  const uint8_t* view = m_section->view();
  try {
    // Decoded into a local first, so a throw leaves m_entry untouched. A section of zeros decodes
    // with initialised 0: it replaces the copy, yet load returns false.
    SsoEntry entry = view != nullptr ? decodeRecord<SsoEntry>(view, m_section->readable()) : decodeRecord<SsoEntry>(Bytes{});
    m_entry = std::move(entry);
    loaded = m_entry.initialised != 0;
  } catch (const std::exception&) {
    // Outside input that does not parse: dropped, and the set starts over.
    m_section->zero();
  }
  m_namedMutex->unlock();
  return loaded;
}

bool SharedMemoryCacheSso::save() {
  // Without the lock nothing is written, and the answer is still true: false means only that the
  // write was refused.
  if (!lockNamed()) return true;
  const Bytes bytes = encodeRecord(m_entry);
  bool fits = true;
  if (!bytes.empty()) fits = m_section->write(bytes.data(), bytes.size()) == SharedMemorySection::kSuccess;
  m_namedMutex->unlock();
  return fits;
}

}  // namespace scframework::cache
