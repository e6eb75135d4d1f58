// The reader monitor: watches every PC/SC reader on a thread of its own and reports card and
// reader changes to a sink; and the list of readers a user would recognise.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/wintypes.h"

class FileLogger;

namespace scframework::iso7816 {

// Event codes of ISmartCardConnectionNotifierRef::onEvent.
enum : unsigned {
  kCardInserted = 0,
  kCardRemoved = 2,
  kReaderAdded = 4,
  kReaderRemoved = 5,
  kServiceStopped = 6,
  kServiceNotRunning = 7,
  kSystemCancelled = 8,
};

class ISmartCardConnectionNotifierRef {
 public:
  virtual ~ISmartCardConnectionNotifierRef() = default;
  // Runs on the watch thread: the sink takes its own locks.
  virtual void onEvent(unsigned eventCode, std::string readerName, std::string cardName, int eventCount);
};

class SmartCardConnectionNotifier {
 public:
  SmartCardConnectionNotifier(ISmartCardConnectionNotifierRef* sink, FileLogger* logger);
  virtual ~SmartCardConnectionNotifier();
  SmartCardConnectionNotifier(const SmartCardConnectionNotifier&) = delete;
  SmartCardConnectionNotifier& operator=(const SmartCardConnectionNotifier&) = delete;

  void setRestartOnServiceStop(bool restart);
  void setRestartOnSessionEnd(bool restart);
  HRESULT start();
  // After stop returns the sink is never called again, even by a thread that was left running.
  // stop waits for an onEvent in progress: do not call it holding a lock that onEvent takes.
  HRESULT stop(bool force);

  // What the watch thread works on; it outlives the notifier while a left thread still runs.
  struct Shared;

 private:
  static DWORD _ThreadProc(LPVOID parameter);
  static LONG waitForSmartCardInsertion(Shared& shared);
  struct ReaderTable;
  static LONG getReaderStates(Shared& shared, ReaderTable& table);

  HANDLE m_hThread = nullptr;
  HANDLE m_hStopEvent = nullptr;
  std::shared_ptr<Shared> m_shared;
};

// Kinds of readers that a user would not recognise as readers: bit (1 << kind) of the mask.
class ExcludedReaderFilter {
 public:
  ExcludedReaderFilter() : m_mask(7) {}
  // The mask can come from the settings.
  explicit ExcludedReaderFilter(DWORD mask) : m_mask(mask) {}
  DWORD mask() const { return m_mask; }

 private:
  DWORD m_mask;
};

DWORD listIncludedReaders(const ExcludedReaderFilter& filter, std::vector<std::string>& out, bool onlyWithCard,
                          bool leaveOutExcluded);
bool isReaderAllowed(const ExcludedReaderFilter& filter, SCARDCONTEXT context, LPCWSTR readerName);

}  // namespace scframework::iso7816
