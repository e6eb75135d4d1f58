/*
 * Registers a source for the Application event log and writes entries that carry the caller's SID.
 * Constructing the object opens the source with a default message file, and opening again replaces
 * the earlier handle. The registry values are written before the source is registered, but
 * registration goes ahead without them. Formatted warnings are built in a temporary buffer and
 * take the same path as plain entries, which are refused while no source handle is held.
 */
#include "minidriver/settings/eventlog.h"

#include <cstdarg>
#include <memory>
#include <vector>

#include "platform/eventlog.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/winerror.h"
#include "platform/winprintf.h"

namespace {

constexpr char16_t kApplicationLogKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\";
constexpr std::size_t kKeySize = 520;
// In characters; a longer message file path is cut to this length.
constexpr std::size_t kMessageFileMax = 517;

// The SID of the calling thread's user (the process's when the thread has no token), or empty.
std::vector<BYTE> callerSid() {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    // Only a thread without a token falls back to the process token. After any other error the
    // result stays empty, so the entry does not name the wrong user.
    if (GetLastError() != ERROR_NO_TOKEN || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  }
  std::vector<BYTE> sid;
  DWORD size = 0;
  // The first call passes no buffer and is expected to fail; it serves to learn the size needed.
  if (!GetTokenInformation(token, TokenUser, nullptr, 0, &size) && GetLastError() == ERROR_INSUFFICIENT_BUFFER &&
      size != 0) {
    std::vector<BYTE> buffer(size);
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      // The SID pointer leads into buffer, so the SID is copied out before buffer goes out of
      // scope.
      auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
      DWORD length = GetLengthSid(user->User.Sid);
      sid.resize(length);
      if (length == 0 || !CopySid(length, sid.data(), user->User.Sid)) sid.clear();
    }
  }
  CloseHandle(token);
  return sid;
}

}  // namespace

// The result of open is not kept; isRegistered tells whether it worked. The null check is needed
// because a string cannot be assigned from a null pointer.
EventLog::EventLog(const char16_t* sourceName) {
  if (sourceName != nullptr) m_sourceName = sourceName;
  open(sourceName, nullptr);
}

EventLog::~EventLog() {
  if (m_hEventSource != nullptr) DeregisterEventSource(m_hEventSource);
}

bool EventLog::open(const char16_t* sourceName, const char16_t* messageFile) {
  // Returns before the old handle is released, so a null or empty name leaves an existing
  // registration in place.
  if (sourceName == nullptr || *sourceName == 0) return false;
  if (m_hEventSource != nullptr) {
    DeregisterEventSource(m_hEventSource);
    m_hEventSource = nullptr;
  }
  char16_t keyPath[kKeySize] = {};
  // A negative result skips the registry part only; the source is still registered below.
  if (md_snwprintf(keyPath, kKeySize, u"%s%s", kApplicationLogKey, sourceName) >= 0) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    // Needs administrative rights; elsewhere the values are simply not written.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        &disposition) == ERROR_SUCCESS) {
      std::u16string file;
      if (messageFile != nullptr) {
        file = messageFile;
        if (file.size() > kMessageFileMax) file.resize(kMessageFileMax);
      } else {
        char16_t exe[MAX_PATH + 1] = {};
        GetModuleFileNameW(nullptr, exe, MAX_PATH);
        file = exe;
        // Without a given file the path is built beside the executable: C:\App\app.exe gives
        // C:\App\DLLs\WexoEventMessage.dll.
        std::size_t cut = file.find_last_of(u"\\/");
        if (cut != std::u16string::npos) file.resize(cut);
        file += u"\\DLLs\\WexoEventMessage.dll";
      }
      RegSetValueExW(key, u"EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                     static_cast<DWORD>((file.size() + 1) * sizeof(char16_t)));
      // Error (1), warning (2) and information (4) combined, the three types that report can
      // write.
      const DWORD types = 7;
      RegSetValueExW(key, u"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof(types));
      RegCloseKey(key);
    }
  }
  m_hEventSource = RegisterEventSourceW(nullptr, sourceName);
  return m_hEventSource != nullptr;
}

bool EventLog::report(int type, const char16_t* message) {
  if (m_hEventSource == nullptr || message == nullptr) return false;
  WORD eventType = type == 0 ? EVENTLOG_ERROR_TYPE : type == 1 ? EVENTLOG_WARNING_TYPE : EVENTLOG_INFORMATION_TYPE;
  std::vector<BYTE> sid = callerSid();
  LPCWSTR strings[1] = {message};
  // The message goes in as the single insertion string, with event id 0. Without a SID the entry
  // is written with no user.
  return ReportEventW(m_hEventSource, eventType, 0, 0, sid.empty() ? nullptr : sid.data(), 1, 0, strings, nullptr) !=
         FALSE;
}

bool EventLog::reportWarning(const char16_t* format, ...) {
  if (format == nullptr) return false;
  va_list args;
  va_start(args, format);
  va_list count;
  // Measuring uses up an argument list, so it works on a copy and args stays fresh for the real
  // formatting.
  va_copy(count, args);
  int n = md_vscwprintf(format, count);
  va_end(count);
  if (n < 0) {
    va_end(args);
    return false;
  }
  // The measured length leaves out the terminating zero, hence the extra character.
  std::vector<char16_t> message(static_cast<std::size_t>(n) + 1, 0);
  md_vsnwprintf(message.data(), message.size(), format, args);
  va_end(args);
  bool written = report(1, message.data());
  for (auto& c : message) c = 0;
  return written;
}
