// The single sign-on set of the machine in one section of the global namespace, guarded across
// processes by a named mutex of the same namespace. The section is owner-only (see
// SharedMemorySection); a process that cannot open or create it keeps its credentials to itself.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/wintypes.h"
#include "scframework/cache/globalcachesso.h"
#include "scframework/cache/sharedmemorysection.h"
#include "scframework/core/ipcmutex.h"

class FileLogger;

namespace scframework::cache {

struct SsoCacheOptions {
  std::string sectionName = "Kelvane_GlobalSSOData";
  std::string mutexName = "Kelvane_GlobalSSOData_Mutex";
  std::size_t size = 100000;
  DWORD waitMs = 10000;  // every wait for the named mutex; a failed wait skips that load or save
  CacheClock clock;      // null: the system's
};

class SharedMemoryCacheSso : public GlobalCacheSso {
 public:
  // openOnly: the section and the mutex are used only when they exist, never created.
  SharedMemoryCacheSso(bool openOnly, FileLogger* logger, SsoCacheOptions options = {});
  ~SharedMemoryCacheSso() override;

  bool isValid() override;
  // False without a valid section, when the wait fails, when nothing initialised is there, and
  // when the bytes do not decode (the section is then zeroed, the process copy kept).
  bool load() override;
  bool save() override;

 protected:
  void holdStorage() override;
  void releaseStorage() override;

 private:
  enum class HoldState { None, Held, Failed };
  // The named mutex for one load or save (recursive inside the operation's hold).
  bool lockNamed();

  SsoCacheOptions m_options;
  std::unique_ptr<SharedMemorySection> m_section;
  std::unique_ptr<core::IPCMutex> m_namedMutex;
  HoldState m_hold = HoldState::None;
};

}  // namespace scframework::cache
