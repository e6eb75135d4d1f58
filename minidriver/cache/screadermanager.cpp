/*
 * Keeps the list of reader names and turns a card monitor's events into calls of the registered
 * handlers. The monitor enters through onEvent, and onSmartCardEvent translates the number,
 * updates the list where needed and then calls notify. The mutex covers the list alone. The
 * monitor pointer and its started flag have no lock, so calls that start, stop or query monitoring
 * must not overlap.
 */
#include "minidriver/cache/screadermanager.h"

#include <algorithm>

#include "minidriver/settings/filelogger.h"
#include "platform/winerror.h"
#include "scframework/core/textutils.h"

namespace kelvane::minidriver {

using scframework::core::toWide;
using scframework::iso7816::SmartCardConnectionNotifier;

namespace {
// The monitor never sends it itself; a sink may still see it.
constexpr unsigned kThreadFinished = 3;
}  // namespace

// Readers present at construction enter the list without an event. If the listing fails, the list
// simply starts empty.
ScReaderManager::ScReaderManager(FileLogger* logger) : m_logger(logger) { refreshReaders(); }

// Members are destroyed in reverse order, so m_monitor would go last, after the handlers and the
// mutex its thread uses. The explicit stop prevents that.
ScReaderManager::~ScReaderManager() { stopMonitoring(false); }

void ScReaderManager::addEventHandler(ScEventHandler handler) { m_handlers.push_back(std::move(handler)); }

// Returns a copy made under the lock, so the caller can walk it while the monitor's thread changes
// the list.
std::vector<std::string> ScReaderManager::getReaders() {
  std::lock_guard<std::mutex> lock(m_listMutex);
  return m_readers;
}

bool ScReaderManager::refreshReaders() {
  std::lock_guard<std::mutex> lock(m_listMutex);
  // Cleared before the listing, so a failure returns false with an empty list instead of the old
  // names.
  m_readers.clear();
  std::vector<std::string> listed;
  if (scframework::iso7816::listIncludedReaders(scframework::iso7816::ExcludedReaderFilter(), listed, false, true) !=
      0)
    return false;
  // Keeps the listed order and drops repeats: A, B, A becomes A, B.
  for (const std::string& reader : listed)
    if (std::find(m_readers.begin(), m_readers.end(), reader) == m_readers.end()) m_readers.push_back(reader);
  return true;
}

bool ScReaderManager::isMonitoring() const { return m_monitor != nullptr && m_started; }

HRESULT ScReaderManager::startMonitoring(bool restartOnSessionEnd, bool restartOnServiceStop) {
  // The replaced monitor stops (ordinary stop) before the new one starts.
  m_monitor.reset();
  m_started = false;
  m_monitor = std::make_unique<SmartCardConnectionNotifier>(this, m_logger);
  m_monitor->setRestartOnServiceStop(restartOnServiceStop);
  m_monitor->setRestartOnSessionEnd(restartOnSessionEnd);
  const HRESULT result = m_monitor->start();
  // Any result other than S_OK counts as not monitoring, though the monitor object stays until the
  // next start or stop.
  m_started = result == S_OK;
  return result;
}

// Does nothing without a monitor, so the destructor may follow an explicit stop.
void ScReaderManager::stopMonitoring(bool forced) {
  if (!m_monitor) return;
  m_monitor->stop(forced);
  m_monitor.reset();
  m_started = false;
}

void ScReaderManager::onEvent(unsigned eventCode, std::string readerName, std::string cardName, int) {
  onSmartCardEvent(eventCode, readerName, cardName);
}

void ScReaderManager::onSmartCardEvent(unsigned type, const std::string& reader, const std::string& card) {
  namespace iso = scframework::iso7816;
  switch (type) {
    case iso::kCardInserted:
      logInfo(m_logger, u"\tSmartcard '%s' inserted on reader '%s'\n", toWide(card).c_str(), toWide(reader).c_str());
      // The list changes before the handlers run, so a handler that calls getReaders already finds
      // this reader. A name already known is not added twice.
      addReader(reader);
      notify(reader, kScCardInserted);
      break;
    case iso::kCardRemoved:
      logInfo(m_logger, u"\tSmartcard '%s' removed on reader '%s'\n", toWide(card).c_str(), toWide(reader).c_str());
      // Only the card left, so the reader stays in the list.
      notify(reader, kScCardRemoved);
      break;
    // Falls through on purpose: two log lines, but one kScSessionFinished, with an empty name
    // because no single reader is concerned.
    case kThreadFinished:
      logInfo(m_logger, u"\tSmartcard thread finished\n");
      [[fallthrough]];
    case iso::kSystemCancelled:
      logInfo(m_logger, u"\tSmartcard Session finished\n");
      notify(std::string(), kScSessionFinished);
      break;
    case iso::kReaderAdded:
      logInfo(m_logger, u"\tReader '%s' connected to system\n", toWide(reader).c_str());
      addReader(reader);
      notify(reader, kScReaderAdded);
      break;
    case iso::kReaderRemoved:
      logInfo(m_logger, u"\tReader '%s' removed to system\n", toWide(reader).c_str());
      removeReader(reader);
      notify(reader, kScReaderRemoved);
      break;
    // The handlers hear nothing of a stopped service, and the reader list stays as it was.
    case iso::kServiceStopped:
    case iso::kServiceNotRunning:
      logInfo(m_logger, u"\tSmartcard service stopped\n");
      break;
    default:
      break;
  }
}

void ScReaderManager::addReader(const std::string& reader) {
  std::lock_guard<std::mutex> lock(m_listMutex);
  if (std::find(m_readers.begin(), m_readers.end(), reader) == m_readers.end()) m_readers.push_back(reader);
}

void ScReaderManager::removeReader(const std::string& reader) {
  std::lock_guard<std::mutex> lock(m_listMutex);
  m_readers.erase(std::remove(m_readers.begin(), m_readers.end(), reader), m_readers.end());
}

// Handlers run one after another in the order they were added, on the calling thread, so a slow
// one delays the rest.
void ScReaderManager::notify(const std::string& reader, ScEvent event) {
  for (const ScEventHandler& handler : m_handlers) handler(reader, event);
}

}  // namespace kelvane::minidriver
