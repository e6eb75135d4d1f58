/*
 * Builds the names of shared kernel objects and wraps a named mutex around one of them. Both
 * constructors settle the name and then call open(), which tries an existing mutex before it
 * creates one. Construction reports no failure: the handle stays null, and isValid(), lock() and
 * unlock() then return false. The destructor closes the handle without releasing a held mutex, so
 * a successful lock() needs its unlock() first.
 */
#include "scframework/core/ipcmutex.h"

#include <algorithm>

#include "minidriver/settings/filelogger.h"
#include "platform/handles.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "platform/winerror.h"
#include "scframework/core/textutils.h"

namespace scframework::core {
namespace {

// Full access for the local system and the administrators, synchronise for every logged-on
// account; low-integrity label with no-write-up.
constexpr char16_t kMutexSecurity[] = u"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100000;;;AU)S:(ML;;NW;;;LW)";

std::string withUnderscores(std::string name) {
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

}  // namespace

// Blanks are replaced after the prefix is added, over the whole name: "Card Lock" in session 2
// gives "Session\2\Card_Lock".
std::string sessionObjectName(const std::string& name, DWORD sessionId) {
  return withUnderscores(sessionId == 0xFFFFFFFFu ? "Local\\" + name
                                                   : formatString(std::string("Session\\%u\\%s"), sessionId, name.c_str()));
}

std::string globalObjectName(const std::string& name) { return withUnderscores("Global\\" + name); }

IPCMutex::IPCMutex(const std::string& name, DWORD sessionId, IpcAccess access)
    : m_name(sessionObjectName(name, sessionId)), m_access(access) {
  open(true, nullptr);
}

IPCMutex::IPCMutex(bool openOnly, const std::string& name, FileLogger* logger, IpcAccess access)
    : m_name(globalObjectName(name)), m_access(access) {
  open(!openOnly, logger);
}

IPCMutex::~IPCMutex() {
  if (m_hMutex != nullptr) CloseHandle(m_hMutex);
}

void IPCMutex::open(bool create, FileLogger* logger) {
  const std::u16string wideName = toWide(m_name);
  if (m_access == IpcAccess::OwnAccount) {
    // The own account's mutex gets the default, owner-only security, as its section does; a name
    // that another account made first is refused at once, root's processes included.
    m_hMutex = platform::openOwnAccountMutex(wideName.c_str());
    // Only a missing name leads to creation; another failure, such as access denied, leaves the
    // handle null instead of trying to make a mutex under a taken name.
    if (m_hMutex == nullptr && create && GetLastError() == ERROR_FILE_NOT_FOUND) {
      SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      m_hMutex = platform::createOwnAccountMutex(&attributes, wideName.c_str());
      if (logger != nullptr) logTrace(logger, u"CreateMutex return 0x%p (Error : 0x%08X)", m_hMutex, GetLastError());
    }
    if (m_hMutex == nullptr && GetLastError() == ERROR_ACCESS_DENIED && logger != nullptr)
      logTrace(logger, u"Mutex %hs belongs to another account", m_name.c_str());
    return;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Without the descriptor nothing is opened or created, so this path does not fall back to
  // default security.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kMutexSecurity, SDDL_REVISION_1, &descriptor, nullptr))
    return;
  // Asks for SYNCHRONIZE alone, the one right the descriptor grants every logged-on account.
  m_hMutex = OpenMutexW(SYNCHRONIZE, FALSE, wideName.c_str());
  if (m_hMutex == nullptr && create) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, TRUE};
    m_hMutex = CreateMutexW(&attributes, FALSE, wideName.c_str());
    if (logger != nullptr) logTrace(logger, u"CreateMutex return 0x%p (Error : 0x%08X)", m_hMutex, GetLastError());
  }
  // Freed only now because attributes points to it during creation.
  LocalFree(descriptor);
}

bool IPCMutex::isValid() const {
  DWORD flags = 0;
  return m_hMutex != nullptr && GetHandleInformation(m_hMutex, &flags);
}

// A timeout or failed wait leaves m_abandoned as the last successful lock set it.
bool IPCMutex::lock(DWORD timeoutMs) {
  if (m_hMutex == nullptr) return false;
  DWORD result = WaitForSingleObject(m_hMutex, timeoutMs);
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) return false;
  m_abandoned = result == WAIT_ABANDONED;
  return true;
}

bool IPCMutex::unlock() { return m_hMutex != nullptr && ReleaseMutex(m_hMutex); }

}  // namespace scframework::core
