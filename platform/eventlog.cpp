/*
 * Sends event log entries to syslog or to an installed sink, and builds, checks and prints the
 * SIDs that name an entry's user. A handle from RegisterEventSourceW carries just the source name;
 * ReportEventW joins it with its arguments into one EventRecord and picks the destination at that
 * moment. The sink and the refusal flag are process-wide and share one mutex.
 */
#include "platform/eventlog.h"

#include <syslog.h>

#include <cstring>
#include <mutex>

#include "platform/handles.h"
#include "platform/textconv.h"
#include "platform/winerror.h"

namespace platform {
namespace {

class EventSource : public KernelObject {
 public:
  explicit EventSource(std::u16string name) : m_name(std::move(name)) {}
  std::u16string m_name;
};

struct EventState {
  std::mutex mutex;
  std::function<void(const EventRecord&)> sink;
  bool refused = false;
};

// Allocated once and not destroyed, so an entry can still be reported while static objects are
// torn down.
EventState& eventState() {
  static auto* s = new EventState;
  return *s;
}

// Binary layout as Windows keeps SIDs: revision, count, 6-byte authority, 32-bit sub-authorities.
constexpr BYTE kRevision = 1;

}  // namespace

void setEventSink(std::function<void(const EventRecord&)> sink) {
  std::lock_guard<std::mutex> lock(eventState().mutex);
  eventState().sink = std::move(sink);
}

// The flag refuses every source name; handles registered earlier keep reporting.
void setEventSourceRefused(bool refused) {
  std::lock_guard<std::mutex> lock(eventState().mutex);
  eventState().refused = refused;
}

DWORD makeAccountSid(uint32_t uid, void* buffer, DWORD size) {
  const DWORD length = 8 + 2 * 4;
  if (buffer == nullptr || size < length) return 0;
  BYTE* b = static_cast<BYTE*>(buffer);
  b[0] = kRevision;
  b[1] = 2;
  // The authority is six bytes, highest first, so 22 sits in the last one; the sub-authorities
  // follow in the machine's own byte order. For uid 1000 sidToText reads the result back as
  // S-1-22-1-1000.
  std::memset(b + 2, 0, 5);
  b[7] = 22;
  const DWORD sub[2] = {1, uid};
  std::memcpy(b + 8, sub, sizeof(sub));
  return length;
}

std::string sidToText(PSID sid) {
  if (!IsValidSid(sid)) return {};
  const BYTE* b = static_cast<const BYTE*>(sid);
  unsigned long long authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | b[i];
  std::string text = "S-1-" + std::to_string(authority);
  for (BYTE i = 0; i < b[1]; ++i) {
    DWORD sub;
    // Copied rather than read through a DWORD pointer, since the caller's buffer need not be
    // aligned.
    std::memcpy(&sub, b + 8 + 4 * i, sizeof(sub));
    text += "-" + std::to_string(sub);
  }
  return text;
}

}  // namespace platform

HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName) {
  if (serverName != nullptr || sourceName == nullptr || *sourceName == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(platform::eventState().mutex);
    if (platform::eventState().refused) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
  }
  return platform::registerHandle(new platform::EventSource(sourceName));
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  if (platform::objectAs<platform::EventSource>(eventLog) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(eventLog);
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings, DWORD,
                  LPCWSTR* strings, void*) {
  auto* source = platform::objectAs<platform::EventSource>(eventLog);
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  platform::EventRecord record{source->m_name, type, category, eventId, platform::sidToText(userSid), {}};
  for (WORD i = 0; i < numStrings && strings != nullptr; ++i)
    record.strings.emplace_back(strings[i] != nullptr ? strings[i] : u"");
  // The sink is copied under the lock and called after its release, so a sink that itself calls
  // setEventSink does not deadlock on the mutex.
  std::function<void(const platform::EventRecord&)> sink;
  {
    std::lock_guard<std::mutex> lock(platform::eventState().mutex);
    sink = platform::eventState().sink;
  }
  if (sink) {
    sink(record);
    return TRUE;
  }
  int priority = type == EVENTLOG_ERROR_TYPE ? LOG_ERR : type == EVENTLOG_WARNING_TYPE ? LOG_WARNING : LOG_INFO;
  std::string text;
  // The space depends on the text gathered so far: "a" and "b" give "a b", while leading empty
  // strings add nothing.
  for (const auto& s : record.strings) text += (text.empty() ? "" : " ") + platform::utf16ToUtf8(s);
  syslog(LOG_USER | priority, "%s: %s%s%s", platform::utf16ToUtf8(record.source).c_str(), text.c_str(),
         record.userSid.empty() ? "" : " user=", record.userSid.c_str());
  return TRUE;
}

DWORD GetLengthSid(PSID sid) {
  if (!IsValidSid(sid)) return 0;
  return 8 + 4 * static_cast<const BYTE*>(sid)[1];
}

BOOL CopySid(DWORD destinationLength, PSID destination, PSID source) {
  DWORD length = GetLengthSid(source);
  if (length == 0 || destination == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (destinationLength < length) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(destination, source, length);
  return TRUE;
}

// Looks at the first two bytes alone, so the caller must make sure the buffer holds the length
// they announce: at most 8 + 4 * 15 = 68 bytes.
BOOL IsValidSid(PSID sid) {
  const BYTE* b = static_cast<const BYTE*>(sid);
  return b != nullptr && b[0] == platform::kRevision && b[1] <= 15 ? TRUE : FALSE;
}
