// A named mutex shared by every process that loads the library, in the local, session or global
// namespace, open to all integrity levels and, unless it is made for the own account only, to
// all accounts of the machine.
#pragma once

#include <string>

#include "platform/wintypes.h"

class FileLogger;

namespace scframework::core {

// Names of the kernel objects the processes of the minidriver share, every blank replaced by "_":
// "Local\<name>" for session id 0xFFFFFFFF (the caller's own session), else "Session\<id>\<name>".
std::string sessionObjectName(const std::string& name, DWORD sessionId);
// "Global\<name>": the machine-wide namespace.
std::string globalObjectName(const std::string& name);

// Who may open the mutex: every account, or the creator's own (the mutex of an owner-only section,
// whose holder must not be another account; a name another account made first is refused).
enum class IpcAccess { AllAccounts, OwnAccount };

class IPCMutex {
 public:
  // "Local\<name>" for session id 0xFFFFFFFF, else "Session\<id>\<name>"; created when missing.
  IPCMutex(const std::string& name, DWORD sessionId, IpcAccess access = IpcAccess::AllAccounts);
  // "Global\<name>"; created when missing unless openOnly.
  IPCMutex(bool openOnly, const std::string& name, FileLogger* logger, IpcAccess access = IpcAccess::AllAccounts);
  virtual ~IPCMutex();
  IPCMutex(const IPCMutex&) = delete;
  IPCMutex& operator=(const IPCMutex&) = delete;

  bool isValid() const;
  // True when the wait gives the caller the mutex (an abandoned mutex included: the caller owns it).
  bool lock(DWORD timeoutMs);
  // Whether the last lock that gave the caller the mutex found it abandoned: its holder ended
  // inside its hold, so what it guards may be half written.
  bool lastLockAbandoned() const { return m_abandoned; }
  bool unlock();
  const std::string& name() const { return m_name; }

 private:
  void open(bool create, FileLogger* logger);

  std::string m_name;
  IpcAccess m_access;
  HANDLE m_hMutex = nullptr;
  bool m_abandoned = false;
};

}  // namespace scframework::core
