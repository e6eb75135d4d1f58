/*
 * Gives a test process its own session number, credential folder and memory protection, and undoes
 * this on destruction. These settings belong to the whole process, so two such objects should not
 * be alive in overlapping, unnested lifetimes. Managers made here rely on them and should be
 * destroyed first.
 */
#include "minidriver/cache/testing/processcaches.h"

#include <unistd.h>

#include <string>

#include "platform/credentials.h"
#include "platform/filemapping.h"
#include "platform/winerror.h"
#include "platform/process.h"

namespace kelvane::minidriver::testing {

ProcessCaches::ProcessCaches()
    : m_root(std::filesystem::temp_directory_path() / ("md-process-caches-" + std::to_string(getpid()))),
      m_session(2000000 + static_cast<std::uint32_t>(getpid())) {
  m_previous = platform::setMemoryProtection(&m_protection);
  // Removes what an earlier process with the same id may have left.
  std::filesystem::remove_all(m_root);
  platform::setCredentialStoreRoots((m_root / "machine").string(), (m_root / "sessions").string());
  // Starts from the current facts, so only the session id changes.
  platform::ProcessFacts facts = platform::processFacts();
  facts.processSessionId = m_session;
  platform::setProcessFacts(facts);
}

ProcessCaches::~ProcessCaches() {
  platform::setCredentialStoreRoots("", "");
  platform::resetProcessFacts();
  // The previous protection returns before the member m_protection is destroyed, so no pointer to
  // it stays registered.
  platform::setMemoryProtection(m_previous);
  std::error_code ignored;
  std::filesystem::remove_all(m_root, ignored);
}

CacheManagerOptions ProcessCaches::options() const {
  CacheManagerOptions o;
  o.data.globalSize = 65536;
  o.data.readerSize = 1 << 20;
  o.data.waitMs = 5000;
  // Session 2004321 gives "Kelvane_GlobalSSOData_2004321", and the mutex adds "_Mutex" to that.
  o.sso.sectionName = "Kelvane_GlobalSSOData_" + std::to_string(m_session);
  o.sso.mutexName = o.sso.sectionName + "_Mutex";
  o.sso.size = 65536;
  o.sso.waitMs = 5000;
  return o;
}

std::unique_ptr<CacheManager> ProcessCaches::makeManager(ScReaderManager* readers, bool autoAddReader) const {
  return std::make_unique<CacheManager>(readers, 0, false, autoAddReader, options());
}

void failSectionCommits() {
  for (int i = 0; i < 512; ++i) platform::scriptMappingFailure(platform::MappingCall::VirtualAlloc, ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace kelvane::minidriver::testing
