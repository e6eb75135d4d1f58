/*
 * Answers questions about the running process and its surroundings through thin wrappers over
 * Windows calls. Module and process paths come from one helper, and the folder and file name forms
 * are cut out of its result as text. Folder lookups choose a source by number: a direct system
 * call, a registry value or a shell folder. The session and desktop queries turn a failed call
 * into a fixed answer instead of reporting an error.
 */
#include "scframework/core/systeminfo.h"

#include <ctime>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/winerror.h"
#include "scframework/core/textutils.h"

namespace scframework::core {
namespace {

// A null module means the executable of the process, which the process getters rely on. A failed
// call gives an empty string.
std::string pathOfModule(HMODULE module) {
  char16_t path[MAX_PATH + 1] = {};
  DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  if (n == 0) return {};
  return toNarrow(std::u16string(path, n < MAX_PATH ? n : MAX_PATH));
}

std::string readWindowsCurrentVersionValue(const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return {};
  char16_t buffer[MAX_PATH] = {};
  // One character is held back from the size, so the zeroed last element still ends the text when
  // the value is stored without a NUL.
  DWORD size = sizeof(buffer) - sizeof(char16_t);
  DWORD type = 0;
  RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return toNarrow(std::u16string(buffer));
}

}  // namespace

std::string folderOfPath(const std::string& path) {
  std::size_t pos = path.find_last_of("\\/");
  return pos == std::string::npos ? path : path.substr(0, pos);
}

std::string fileNameOfPath(const std::string& path) {
  // The colon counts as a separator too, so "C:tool.exe" gives "tool.exe". A path that ends in a
  // separator gives an empty name.
  std::size_t pos = path.find_last_of("\\/:");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string getModuleFileName(HMODULE module) { return pathOfModule(module); }
std::string getModuleFolder(HMODULE module) { return folderOfPath(pathOfModule(module)); }
std::string getProcessFileName() { return pathOfModule(nullptr); }
std::string getProcessExeName() { return fileNameOfPath(getProcessFileName()); }
std::string getProcessFolder() { return folderOfPath(getProcessFileName()); }

std::string getSystemFolder(int kind) {
  // The buffer starts zeroed, so a call that fails without writing yields an empty string.
  char buffer[MAX_PATH + 1] = {};
  switch (kind) {
    case 0:
      // The argument order differs between these calls: the current and temporary folder calls
      // take the size first, the Windows and system folder calls the buffer first.
      GetCurrentDirectoryA(MAX_PATH, buffer);
      return buffer;
    case 1:
      GetWindowsDirectoryA(buffer, MAX_PATH);
      return buffer;
    case 2:
      GetSystemDirectoryA(buffer, MAX_PATH);
      return buffer;
    case 3:
      // Unlike the Windows and system folders, this path ends with a backslash.
      GetTempPathA(MAX_PATH, buffer);
      return buffer;
    case 4:
      return readWindowsCurrentVersionValue(u"ProgramFilesDir");
    case 5:
      return readWindowsCurrentVersionValue(u"CommonFilesDir");
    case 6:
      return getSpecialFolderPath(CSIDL_PROGRAMS);
    case 7:
      return getSpecialFolderPath(CSIDL_STARTMENU);
    case 8:
      return getSpecialFolderPath(CSIDL_STARTUP);
    case 9:
      return getSpecialFolderPath(CSIDL_DESKTOPDIRECTORY);
    case 10:
      return getSpecialFolderPath(CSIDL_APPDATA);
    case 11:
      return getSpecialFolderPath(CSIDL_COMMON_APPDATA);
    default:
      return {};
  }
}

std::string getSpecialFolderPath(int csidl) {
  char buffer[MAX_PATH + 1] = {};
  // FALSE asks the shell not to create a folder that is missing.
  if (!SHGetSpecialFolderPathA(nullptr, buffer, csidl, FALSE)) return {};
  return buffer;
}

bool isDirectory(const std::string& path) {
  std::string p = path;
  // One trailing separator is dropped before the lookup, so "C:\data\" is looked up as "C:\data".
  if (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  bool directory = false;
  return md_stat(p.c_str(), &directory) == 0 && directory;
}

// A folder passes this test as well; isDirectory tells the two apart.
bool fileExists(const std::string& path) { return md_stat(path.c_str(), nullptr) == 0; }

void* getProcedureAddress(HMODULE module, const char* name) { return GetProcAddress(module, name); }

std::string currentDateText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d", &local);
  return buffer;
}

DWORD getProcessSessionId() {
  DWORD session = 0;
  // Zero is a real session number, so failure is reported as 0xFFFFFFFF.
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return 0xFFFFFFFFu;
  return session;
}

DWORD getThreadSessionId() {
  HANDLE token = nullptr;
  // A thread has a token of its own only while it impersonates, so an ordinary thread ends up with
  // 0xFFFFFFFF. The second attempt makes the access check against the process instead of the
  // impersonated user, who may lack the right to open the token.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token) &&
      !OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
    return 0xFFFFFFFFu;
  DWORD session = 0;
  DWORD size = 0;
  BOOL ok = GetTokenInformation(token, TokenSessionId, &session, sizeof(session), &size);
  CloseHandle(token);
  return ok ? session : 0xFFFFFFFFu;
}

bool isSessionZero() {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return session == 0;
}

bool isInteractiveWindowStation() {
  HWINSTA station = GetProcessWindowStation();
  // When the station or its flags can't be read, the answer is interactive.
  if (station == nullptr) return true;
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (!GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof(flags), &needed)) return true;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

bool isSecureDesktopActive() {
  HDESK current = GetThreadDesktop(GetCurrentThreadId());
  HDESK defaultDesktop = OpenDesktopW(u"Default", 0, FALSE, DESKTOP_SWITCHDESKTOP);
  if (defaultDesktop == nullptr) return false;
  // Switching to the user's desktop is refused while a secure desktop has the input, and that
  // refusal is the signal.
  if (!SwitchDesktop(defaultDesktop)) {
    CloseDesktop(defaultDesktop);
    return true;
  }
  // The probe really switched the input desktop, so the thread's own desktop is put back.
  SwitchDesktop(current);
  CloseDesktop(defaultDesktop);
  return false;
}

bool isWindowsVersionOrGreater(WORD major, WORD minor, WORD servicePackMajor) {
  return IsWindowsVersionOrGreater(major, minor, servicePackMajor) != FALSE;
}

// Windows 8 is version 6.2.
bool isWindows8OrGreater() { return isWindowsVersionOrGreater(6, 2, 0); }

}  // namespace scframework::core
