// SCardAccessStartedEvent: pcscd signals nothing when it starts, so a watcher thread asks the
// backend every 250 ms while the event is taken and the service is not running.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/pcsc/backend.h"
#include "platform/pcsc/winscard.h"
#include "platform/threads.h"

namespace {

struct Watcher {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;
};

struct StartedEvent {
  std::mutex mutex;
  HANDLE event = nullptr;
  int users = 0;
  std::shared_ptr<Watcher> watcher;  // while one runs or has not been joined
};

StartedEvent& started() {
  static auto* s = new StartedEvent;  // never destroyed: a watcher may be running at exit
  return *s;
}

void watch(HANDLE event, std::shared_ptr<Watcher> watcher) {
  for (;;) {
    if (platform::pcsc::scardBackend().serviceRunning()) {
      SetEvent(event);
      return;
    }
    std::unique_lock<std::mutex> lock(watcher->mutex);
    if (watcher->wake.wait_for(lock, std::chrono::milliseconds(250), [&] { return watcher->stop; })) return;
  }
}

// Ends and joins a watcher; called without the StartedEvent lock.
void endWatcher(const std::shared_ptr<Watcher>& watcher) {
  if (!watcher) return;
  {
    std::lock_guard<std::mutex> lock(watcher->mutex);
    watcher->stop = true;
  }
  watcher->wake.notify_all();
  if (watcher->thread.joinable()) watcher->thread.join();
}

}  // namespace

HANDLE SCardAccessStartedEvent() {
  StartedEvent& s = started();
  std::shared_ptr<Watcher> finished;
  HANDLE event = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.event == nullptr) s.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (s.event == nullptr) return nullptr;
    ++s.users;
    event = s.event;
    if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0 && platform::pcsc::scardBackend().serviceRunning())
      return event;
    if (!s.watcher || WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
      // The service stopped since the event was set, or no watcher runs: start one.
      ResetEvent(event);
      finished = std::move(s.watcher);
      auto watcher = std::make_shared<Watcher>();
      try {
        watcher->thread = std::thread(watch, event, watcher);
      } catch (const std::exception&) {
        --s.users;
        return nullptr;  // no watcher, no event that could ever be signalled
      }
      s.watcher = watcher;
    }
  }
  endWatcher(finished);
  return event;
}

void SCardReleaseStartedEvent() {
  StartedEvent& s = started();
  std::shared_ptr<Watcher> finished;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.users == 0) return;
    if (--s.users == 0) finished = std::move(s.watcher);
  }
  endWatcher(finished);
}
