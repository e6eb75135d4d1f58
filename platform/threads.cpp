#include "platform/threads.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/winerror.h"

namespace {

// Every event and thread of the process shares one lock and one condition: a waiter on several
// objects then needs nothing more than a look at each object under the lock.
// Never destroyed (threads may signal during process exit), and kept in the library's own
// storage: nothing of them stays behind on the heap when a host unloads the library.
template <typename T>
union Lasting {
  T value;
  Lasting() : value() {}
  ~Lasting() {}
};

std::mutex& waitMutex() {
  static Lasting<std::mutex> m;
  return m.value;
}
std::condition_variable& waitCondition() {
  static Lasting<std::condition_variable> c;
  return c.value;
}

class Waitable : public platform::KernelObject {
 public:
  // Under waitMutex().
  virtual bool signaled() const = 0;
  // Under waitMutex(): a satisfied wait takes an auto-reset event's signal.
  virtual void consume() {}
  // Outside waitMutex(), after a wait that this object satisfied.
  virtual void settle() {}
  DWORD wait(DWORD milliseconds) override;
};

class Event final : public Waitable {
 public:
  Event(bool manualReset, bool initialState) : m_manualReset(manualReset), m_signaled(initialState) {}
  bool signaled() const override { return m_signaled; }
  void consume() override {
    if (!m_manualReset) m_signaled = false;
  }
  void set(bool on) {
    {
      std::lock_guard<std::mutex> lock(waitMutex());
      m_signaled = on;
    }
    if (on) waitCondition().notify_all();
  }

 private:
  bool m_manualReset;
  bool m_signaled;
};

// What a thread and its handle share: the handle may be closed while the thread runs.
struct ThreadState {
  bool ended = false;  // under waitMutex()
  DWORD exitCode = STILL_ACTIVE;
};

// The handle keeps the thread joinable: a wait that sees the end also waits for the thread's last
// instructions (its stack unwinding and thread-local destructors), as a Windows thread handle is
// signalled only once the thread is gone. The code of a library may then be unloaded safely.
class Thread final : public Waitable {
 public:
  explicit Thread(std::shared_ptr<ThreadState> state) : m_state(std::move(state)) {}
  ~Thread() override {
    bool ended = false;
    {
      std::lock_guard<std::mutex> lock(waitMutex());
      ended = m_state->ended;
    }
    if (ended) {
      joinEnded();
    } else {
      std::lock_guard<std::mutex> lock(m_joinMutex);
      if (m_thread) m_thread->detach();  // the handle goes, the thread runs on
      m_thread.reset();
    }
  }
  void adopt(std::unique_ptr<platform::SystemThread> thread) { m_thread = std::move(thread); }
  bool signaled() const override { return m_state->ended; }
  void settle() override { joinEnded(); }
  // A wait on the thread alone is a join: the waiter sleeps until the thread is gone and is woken
  // once. A second waiter, or the thread itself, waits for the reported end instead.
  DWORD wait(DWORD milliseconds) override {
    std::unique_lock<std::mutex> lock(m_joinMutex, std::try_to_lock);
    if (lock.owns_lock() && m_thread && !m_thread->isCaller()) {
      const int r = m_thread->join(milliseconds);
      if (r == 0) {
        m_thread.reset();
        return WAIT_OBJECT_0;
      }
      if (r == ETIMEDOUT) return WAIT_TIMEOUT;
    }
    if (lock.owns_lock()) lock.unlock();
    return Waitable::wait(milliseconds);
  }
  DWORD exitCode() const {
    std::lock_guard<std::mutex> lock(waitMutex());
    return m_state->ended ? m_state->exitCode : STILL_ACTIVE;
  }

 private:
  // Only after the thread has reported its end: what is left of it takes no lock.
  void joinEnded() {
    std::lock_guard<std::mutex> lock(m_joinMutex);
    if (!m_thread) return;
    if (m_thread->isCaller()) {
      m_thread->detach();
    } else {
      m_thread->join(INFINITE);
    }
    m_thread.reset();
  }

  std::shared_ptr<ThreadState> m_state;
  std::mutex m_joinMutex;
  std::unique_ptr<platform::SystemThread> m_thread;  // under m_joinMutex; null once joined or detached
};

// A POSIX thread of its own for each CreateThread.
class PosixThread final : public platform::SystemThread {
 public:
  explicit PosixThread(pthread_t thread) : m_thread(thread) {}
  ~PosixThread() override {
    if (m_joinable) pthread_detach(m_thread);
  }
  int join(DWORD milliseconds) override {
    int r = 0;
    if (milliseconds == INFINITE) {
      r = pthread_join(m_thread, nullptr);
    } else {
      timespec deadline{};
      clock_gettime(CLOCK_REALTIME, &deadline);
      deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
      deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
      if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
      }
      r = pthread_timedjoin_np(m_thread, nullptr, &deadline);
    }
    if (r == 0) m_joinable = false;
    return r;
  }
  void detach() override {
    if (m_joinable) pthread_detach(m_thread);
    m_joinable = false;
  }
  bool isCaller() const override { return pthread_equal(m_thread, pthread_self()) != 0; }

 private:
  pthread_t m_thread;
  bool m_joinable = true;
};

std::atomic<platform::SystemThreadStart> g_systemThreadStart{nullptr};

DWORD waitFor(const std::vector<std::shared_ptr<Waitable>>& objects, bool all, DWORD milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock<std::mutex> lock(waitMutex());
  bool timedOut = false;
  for (;;) {
    if (all) {
      bool every = true;
      for (const auto& o : objects) every = every && o->signaled();
      if (every) {
        for (const auto& o : objects) o->consume();
        return WAIT_OBJECT_0;
      }
    } else {
      for (std::size_t i = 0; i < objects.size(); ++i)
        if (objects[i]->signaled()) {
          objects[i]->consume();
          return WAIT_OBJECT_0 + static_cast<DWORD>(i);
        }
    }
    if (timedOut) return WAIT_TIMEOUT;
    if (milliseconds == INFINITE)
      waitCondition().wait(lock);
    else if (waitCondition().wait_until(lock, deadline) == std::cv_status::timeout)
      timedOut = true;  // one more look, so that a signal that came with the time-out counts
  }
}

// The wait, then what the satisfying objects still owe (a thread's last instructions).
DWORD waitAndSettle(const std::vector<std::shared_ptr<Waitable>>& objects, bool all, DWORD milliseconds) {
  const DWORD result = waitFor(objects, all, milliseconds);
  if (result == WAIT_OBJECT_0 && all) {
    for (const auto& o : objects) o->settle();
  } else if (result - WAIT_OBJECT_0 < objects.size()) {  // WAIT_OBJECT_0 is 0
    objects[result - WAIT_OBJECT_0]->settle();
  }
  return result;
}

DWORD Waitable::wait(DWORD milliseconds) {
  // The handle table holds this object; the caller (WaitForSingleObject) holds a reference.
  std::vector<std::shared_ptr<Waitable>> self{std::shared_ptr<Waitable>(std::shared_ptr<Waitable>{}, this)};
  return waitAndSettle(self, false, milliseconds);
}

template <typename T>
std::shared_ptr<T> referenceAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(platform::referenceFromHandle(handle));
}

// The id a new thread reports to a CreateThread that asked for it.
struct IdReport {
  std::mutex mutex;
  std::condition_variable known;
  DWORD id = 0;
};

struct ThreadStart {
  LPTHREAD_START_ROUTINE start;
  LPVOID parameter;
  std::shared_ptr<ThreadState> state;
  std::shared_ptr<IdReport> report;
};

void* runThread(void* begin) {
  std::unique_ptr<ThreadStart> own(static_cast<ThreadStart*>(begin));
  if (own->report) {
    {
      // Notified under the lock: CreateThread cannot miss the notification.
      std::lock_guard<std::mutex> lock(own->report->mutex);
      own->report->id = GetCurrentThreadId();
      own->report->known.notify_one();
    }
    own->report.reset();
  }
  const DWORD code = own->start(own->parameter);
  {
    std::lock_guard<std::mutex> lock(waitMutex());
    own->state->exitCode = code;
    own->state->ended = true;
  }
  waitCondition().notify_all();
  return nullptr;
}

}  // namespace

std::unique_ptr<platform::SystemThread> platform::startPosixThread(void* (*routine)(void*), void* argument) {
  pthread_t thread{};
  if (pthread_create(&thread, nullptr, routine, argument) != 0) return nullptr;
  return std::make_unique<PosixThread>(thread);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  if (name != nullptr && name[0] != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);  // no named events across processes here
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return platform::registerHandle(new Event(manualReset != FALSE, initialState != FALSE));
}

BOOL SetEvent(HANDLE event) {
  auto e = referenceAs<Event>(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->set(true);
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto e = referenceAs<Event>(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->set(false);
  return TRUE;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
  if (start == nullptr || creationFlags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto state = std::make_shared<ThreadState>();
  auto begin = std::make_unique<ThreadStart>(ThreadStart{start, parameter, state, nullptr});
  // The new thread reports its id; CreateThread waits for it only when the caller asks for it.
  if (threadId != nullptr) begin->report = std::make_shared<IdReport>();
  const std::shared_ptr<IdReport> report = begin->report;
  auto handleObject = std::make_unique<Thread>(state);
  const platform::SystemThreadStart installed = g_systemThreadStart.load();
  std::unique_ptr<platform::SystemThread> thread =
      installed != nullptr ? installed(runThread, begin.get()) : platform::startPosixThread(runThread, begin.get());
  if (!thread) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  begin.release();  // the thread owns its start record
  handleObject->adopt(std::move(thread));
  if (report) {
    std::unique_lock<std::mutex> lock(report->mutex);
    report->known.wait(lock, [&] { return report->id != 0; });
    *threadId = report->id;
  }
  return platform::registerHandle(handleObject.release());
}

void platform::setSystemThreadStart(SystemThreadStart start) { g_systemThreadStart.store(start); }

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  auto t = referenceAs<Thread>(thread);
  if (!t || exitCode == nullptr) {
    SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exitCode = t->exitCode();
  return TRUE;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD GetTickCount() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const std::uint64_t milliseconds =
      static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<DWORD>(milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Waitable>> objects;
  for (DWORD i = 0; i < count; ++i) {
    auto object = platform::referenceFromHandle(handles[i]);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    auto waitable = std::dynamic_pointer_cast<Waitable>(object);
    if (!waitable) {
      SetLastError(ERROR_NOT_SUPPORTED);  // mutexes and sections cannot join a multiple wait here
      return WAIT_FAILED;
    }
    objects.push_back(std::move(waitable));
  }
  return waitAndSettle(objects, waitAll != FALSE, milliseconds);
}
