#include "platform/sync.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "platform/namedobjects.h"
#include "platform/winerror.h"

namespace {

void initRobust(pthread_mutex_t* m, bool recursive, bool shared) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  if (shared) pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}

int lockRobust(pthread_mutex_t* m, const timespec* deadline, bool* abandoned) {
  int rc = deadline ? pthread_mutex_clocklock(m, CLOCK_MONOTONIC, deadline) : pthread_mutex_lock(m);
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(m);
    if (abandoned != nullptr) *abandoned = true;
    rc = 0;
  }
  return rc;
}

class Mutex : public platform::KernelObject {
 public:
  // An unnamed mutex of this process.
  Mutex() : m_mutex(new pthread_mutex_t) { initRobust(m_mutex, true, false); }
  // A named one: the body of its segment, mapped for this handle.
  Mutex(std::shared_ptr<platform::named::Segment> segment, pthread_mutex_t* mutex)
      : m_segment(std::move(segment)), m_mutex(mutex) {}
  ~Mutex() override {
    if (m_segment == nullptr) {
      pthread_mutex_destroy(m_mutex);
      delete m_mutex;
      return;
    }
    platform::named::Segment::unmapBody(m_mutex, sizeof(pthread_mutex_t));
  }

  DWORD wait(DWORD milliseconds) override {
    bool abandoned = false;
    int rc;
    if (milliseconds == INFINITE) {
      rc = lockRobust(m_mutex, nullptr, &abandoned);
    } else {
      timespec deadline{};
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += milliseconds / 1000;
      deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
      if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
      }
      rc = lockRobust(m_mutex, &deadline, &abandoned);
    }
    if (rc == ETIMEDOUT) return WAIT_TIMEOUT;
    if (rc != 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
  }

  BOOL release() {
    if (pthread_mutex_unlock(m_mutex) != 0) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    return TRUE;
  }

 private:
  std::shared_ptr<platform::named::Segment> m_segment;  // null for an unnamed mutex
  pthread_mutex_t* m_mutex;
};

pthread_mutex_t* mapMutex(platform::named::Segment& segment) {
  return static_cast<pthread_mutex_t*>(segment.mapBody(0, sizeof(pthread_mutex_t), true));
}

HANDLE openOrCreate(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name, bool create) {
  platform::named::Request request(platform::named::Kind::Mutex);
  request.create = create;
  request.allUsers = attributes != nullptr && platform::grantsAllUsers(attributes->lpSecurityDescriptor);
  request.bodySize = sizeof(pthread_mutex_t);
  request.initialise = [](platform::named::Segment& segment) {
    pthread_mutex_t* mutex = mapMutex(segment);
    if (mutex == nullptr) return false;
    initRobust(mutex, true, true);
    platform::named::Segment::unmapBody(mutex, sizeof(pthread_mutex_t));
    return true;
  };
  platform::named::Result opened = platform::named::openOrCreate(name, request);
  pthread_mutex_t* mutex = opened.segment != nullptr ? mapMutex(*opened.segment) : nullptr;
  if (mutex == nullptr) {
    SetLastError(opened.segment != nullptr ? ERROR_NOT_ENOUGH_MEMORY : opened.error);
    return nullptr;
  }
  HANDLE handle = platform::registerHandle(new Mutex(std::move(opened.segment), mutex));
  if (initialOwner) WaitForSingleObject(handle, INFINITE);
  SetLastError(create && opened.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

}  // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
  if (name == nullptr || *name == 0) {
    HANDLE handle = platform::registerHandle(new Mutex());
    if (initialOwner) WaitForSingleObject(handle, INFINITE);
    SetLastError(ERROR_SUCCESS);
    return handle;
  }
  return openOrCreate(attributes, initialOwner, name, true);
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return openOrCreate(nullptr, FALSE, name, false);
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto* m = platform::objectAs<Mutex>(mutex);
  if (m == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return m->release();
}

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::m_abStorage));
static_assert(alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION));

static pthread_mutex_t* nativeMutex(LPCRITICAL_SECTION section) {
  return reinterpret_cast<pthread_mutex_t*>(section->m_abStorage);
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(nativeMutex(section), &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void EnterCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_lock(nativeMutex(section)); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  return pthread_mutex_trylock(nativeMutex(section)) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(nativeMutex(section)); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(nativeMutex(section)); }
