// The readers a cache manager serves, and the reader monitor that watches them: the monitor's
// reader and card events reach the registered handlers as ScEvent values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wintypes.h"
#include "scframework/iso7816/smartcardconnectionnotifier.h"

class FileLogger;

namespace kelvane::minidriver {

// What the handlers get (not the monitor's event numbers).
enum ScEvent : uint32_t {
  kScCardInserted = 0,
  kScReaderAdded = 2,
  kScReaderRemoved = 3,
  kScCardRemoved = 4,
  kScSessionFinished = 6,
};

using ScEventHandler = std::function<void(const std::string& reader, ScEvent event)>;

class ScReaderManager : public scframework::iso7816::ISmartCardConnectionNotifierRef {
 public:
  explicit ScReaderManager(FileLogger* logger);
  // Stops a running monitor (ordinary stop) before anything else goes.
  ~ScReaderManager() override;
  ScReaderManager(const ScReaderManager&) = delete;
  ScReaderManager& operator=(const ScReaderManager&) = delete;

  // Before monitoring starts only: the monitor's thread reads the list without a lock.
  void addEventHandler(ScEventHandler handler);
  std::vector<std::string> getReaders();
  bool refreshReaders();
  bool isMonitoring() const;
  HRESULT startMonitoring(bool restartOnSessionEnd, bool restartOnServiceStop);
  void stopMonitoring(bool forced);

  // On the monitor's thread; the handlers are called without the list lock.
  void onSmartCardEvent(unsigned type, const std::string& reader, const std::string& card);
  void onEvent(unsigned eventCode, std::string readerName, std::string cardName, int eventCount) override;

 private:
  void addReader(const std::string& reader);
  void removeReader(const std::string& reader);
  void notify(const std::string& reader, ScEvent event);

  std::unique_ptr<scframework::iso7816::SmartCardConnectionNotifier> m_monitor;
  bool m_started = false;
  FileLogger* m_logger;
  std::vector<std::string> m_readers;
  std::mutex m_listMutex;
  std::vector<ScEventHandler> m_handlers;
};

}  // namespace kelvane::minidriver
