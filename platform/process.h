// Process, module, session and desktop facts with Windows names.
//
// Modules are ELF objects: a module handle is the object's load base (from dladdr), its file name
// the object's path. Sessions, tokens and desktop state have no Linux counterpart; they come from a
// process-facts object read once from the system:
//   process session   the login session (/proc/self/sessionid), or where that is unset the
//                     process id of the session leader (getsid), 1 where that leader lies
//                     outside the process's PID namespace
//   logon session     the same number: the session of the credential store's session entries
//   thread token      none: threads impersonate nobody
//   executable        /proc/self/exe
// Nothing of it comes from the environment. Tests replace the object with setProcessFacts, which
// the libraries do not export.
#pragma once

#include <optional>
#include <string>

#include "platform/wintypes.h"

namespace platform {

struct ProcessFacts {
  std::optional<DWORD> processSessionId = 1;   // nullopt: ProcessIdToSessionId fails
  std::optional<uint64_t> logonSessionId = 1;  // the credential store's session; nullopt: none
  std::optional<DWORD> threadTokenSessionId;   // nullopt: the thread has no token
  std::optional<uint32_t> threadTokenUid;      // the impersonated account (default: the process's)
  bool tokenSessionReadable = true;            // false: GetTokenInformation fails
  std::optional<std::string> exePath;          // nullopt: the real executable
  bool hasWindowStation = true;
  bool windowStationVisible = true;
  bool defaultDesktopOpenable = true;
  bool inputDesktopSwitchable = true;          // false: another desktop holds the input
  DWORD osMajor = 10, osMinor = 0, osServicePack = 0;
};

ProcessFacts processFacts();
void setProcessFacts(const ProcessFacts& facts);
void resetProcessFacts();  // back to the system's facts

// The facts hold one thread-token session for every thread. A thread that impersonates someone
// (an LSA thread working for a user of another session) has a token of its own: the session, or
// nullopt for a thread without a token, in place of the facts' for the calling thread only,
// until cleared. Nothing sets it in the libraries: no Linux thread impersonates.
void setThreadTokenSession(std::optional<DWORD> session);
void clearThreadTokenSession();

class ScopedThreadToken {
 public:
  explicit ScopedThreadToken(std::optional<DWORD> session) { setThreadTokenSession(session); }
  ~ScopedThreadToken() { clearThreadTokenSession(); }
  ScopedThreadToken(const ScopedThreadToken&) = delete;
  ScopedThreadToken& operator=(const ScopedThreadToken&) = delete;
};

// Module handle of the object that contains the address.
HMODULE moduleFromAddress(const void* address);

// How many forked children this process descends from: what is kept per process or per thread
// and names the process (its ids, random bytes drawn ahead) is renewed when this changes. When
// the fork handler could not be registered, every call gives a new value.
unsigned forkGeneration();

// The canonical path (realpath) of the loaded object at base that the dynamic loader knows by
// loaderName (dladdr's dli_fname); loaderName itself when it cannot be resolved. An absolute
// name is resolved once per object: the file of a loaded object is the one it was loaded from.
std::string loadedObjectPath(const void* base, const char* loaderName);

}  // namespace platform

#define TOKEN_QUERY 0x0008
#define THREAD_QUERY_INFORMATION 0x0040

enum TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenSessionId = 12 };

HMODULE GetModuleHandleW(LPCWSTR moduleName);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
void* GetProcAddress(HMODULE module, LPCSTR procName);
// dlopen with immediate and local binding: the library's symbols are not added to the global
// scope, so they cannot shadow or be shadowed by the loading library's exports. The handle is
// the library's load base, as GetModuleHandleW gives it; each load counts a reference.
HMODULE LoadLibraryW(LPCWSTR fileName);
// The same for a narrow path ("\" separates folders); a path that a verified load came from
// (platform/verifiedload.h) answers that load again, never a fresh one.
HMODULE LoadLibraryA(LPCSTR fileName);
// Drops one reference of LoadLibraryW; the library is unloaded with its last one.
BOOL FreeLibrary(HMODULE module);
BOOL DisableThreadLibraryCalls(HMODULE module);

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);
BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, HANDLE* token);
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info, DWORD length,
                         DWORD* returnLength);

// Window station and desktop.
using HWINSTA = HANDLE;
using HDESK = HANDLE;
#define UOI_FLAGS 1
#define WSF_VISIBLE 0x0001L
#define DESKTOP_SWITCHDESKTOP 0x0100L
struct USEROBJECTFLAGS {
  BOOL fInherit;
  BOOL fReserved;
  DWORD dwFlags;
};
HWINSTA GetProcessWindowStation();
BOOL GetUserObjectInformationW(HANDLE object, int index, void* info, DWORD length, DWORD* needed);
HDESK GetThreadDesktop(DWORD threadId);
HDESK OpenDesktopW(LPCWSTR desktop, DWORD flags, BOOL inherit, DWORD desiredAccess);
BOOL SwitchDesktop(HDESK desktop);
BOOL CloseDesktop(HDESK desktop);

// Version check, as the version helpers do it.
BOOL IsWindowsVersionOrGreater(WORD major, WORD minor, WORD servicePackMajor);

// Folders.
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_PROGRAMS 0x0002
#define CSIDL_STARTMENU 0x000b
#define CSIDL_STARTUP 0x0007
#define CSIDL_APPDATA 0x001a
#define CSIDL_COMMON_APPDATA 0x0023
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer);
UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);
UINT GetSystemDirectoryA(LPSTR buffer, UINT size);
DWORD GetTempPathA(DWORD size, LPSTR buffer);
BOOL SHGetSpecialFolderPathA(HWND owner, LPSTR path, int csidl, BOOL create);

// Environment.
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
