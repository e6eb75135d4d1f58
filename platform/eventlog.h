// The event log: entries go to syslog under the source name; tests capture them instead.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/wintypes.h"

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004

struct SID;
using PSID = void*;

HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName);
BOOL DeregisterEventSource(HANDLE eventLog);
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, void* rawData);

// SIDs: a Linux account is the SID "S-1-22-1-<uid>".
DWORD GetLengthSid(PSID sid);
BOOL CopySid(DWORD destinationLength, PSID destination, PSID source);
BOOL IsValidSid(PSID sid);

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};

namespace platform {

struct EventRecord {
  std::u16string source;
  WORD type;
  WORD category;
  DWORD eventId;
  std::string userSid;  // "S-1-22-1-1000", or empty without a user
  std::vector<std::u16string> strings;
};

// With a sink installed, entries go to it and not to syslog; null restores syslog.
void setEventSink(std::function<void(const EventRecord&)> sink);
// A source name that RegisterEventSourceW refuses, for tests of an unregistered source.
void setEventSourceRefused(bool refused);

// The SID text of a SID built by this layer.
std::string sidToText(PSID sid);
// Writes the SID of a Linux account into buffer (at least 16 bytes); returns its length.
DWORD makeAccountSid(uint32_t uid, void* buffer, DWORD size);

}  // namespace platform
