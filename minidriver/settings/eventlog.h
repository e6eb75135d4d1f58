// Entries in the Application event log under the minidriver's event source.
#pragma once

#include <string>

#include "platform/wintypes.h"

class EventLog {
 public:
  explicit EventLog(const char16_t* sourceName);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  bool open(const char16_t* sourceName, const char16_t* messageFile);
  // type 0 error, 1 warning, anything else information.
  bool report(int type, const char16_t* message);
  bool reportWarning(const char16_t* format, ...);

  bool isRegistered() const { return m_hEventSource != nullptr; }

 private:
  HANDLE m_hEventSource = nullptr;
  std::u16string m_sourceName;
};
