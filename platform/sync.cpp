#include "platform/sync.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/namedobjects.h"
#include "platform/process.h"
#include "platform/winerror.h"

namespace {

// A Windows mutex in memory that its processes share: a robust, error-checking pthread mutex
// (so the owner is known and a thread that ends while owning it leaves it abandoned) with the
// owner's recursion. Only the owner writes the fields after the mutex.
struct MutexBody {
  pthread_mutex_t mutex;
  int32_t ownerPid;     // of the owner, 0 when free
  int32_t ownerTid;
  uint32_t recursion;   // acquisitions beyond the first
  uint32_t abandoned;   // its owner closed its last handle without releasing it
};

void initBody(MutexBody* body, bool shared) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  if (shared) pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&body->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  body->ownerPid = 0;
  body->ownerTid = 0;
  body->recursion = 0;
  body->abandoned = 0;
}

int32_t load(const int32_t& field) { return __atomic_load_n(&field, __ATOMIC_ACQUIRE); }

// The caller's process and thread ids as a mutex's owner fields name them: asked of the system
// once per thread (each is a system call, and every wait and release compares them), and again
// in the child of a fork, which has ids of its own.
struct OwnerIds {
  int32_t pid = 0;
  int32_t tid = 0;
  unsigned forks = ~0u;  // the fork generation these ids are of
};

const OwnerIds& callerIds() {
  thread_local OwnerIds ids;
  const unsigned forks = platform::forkGeneration();
  if (ids.forks != forks) {
    ids.pid = static_cast<int32_t>(getpid());
    ids.tid = static_cast<int32_t>(gettid());
    ids.forks = forks;
  }
  return ids;
}

void store(int32_t& field, int32_t value) { __atomic_store_n(&field, value, __ATOMIC_RELEASE); }

// The body as this process maps it, once for all its handles: a robust mutex must be released
// at the address it was taken at. Gone with the last handle (and the last waiter).
class SharedBody {
 public:
  SharedBody(std::shared_ptr<platform::named::Segment> segment, MutexBody* body)
      : m_segment(std::move(segment)), m_body(body) {}
  ~SharedBody() {
    // Closing the last handle while this thread owns the mutex abandons it, as on Windows; one
    // that another thread of this process owns stays mapped, so that thread's end abandons it.
    if (ownedByCaller()) {
      m_body->abandoned = 1;
      giveUp();
    } else if (load(m_body->ownerPid) == callerIds().pid && load(m_body->ownerTid) != 0) {
      new std::shared_ptr<platform::named::Segment>(std::move(m_segment));  // kept on purpose
      return;
    }
    if (m_segment == nullptr) {
      pthread_mutex_destroy(&m_body->mutex);
      delete m_body;
    } else {
      platform::named::Segment::unmapBody(m_body, sizeof(MutexBody));
    }
  }
  SharedBody(const SharedBody&) = delete;
  SharedBody& operator=(const SharedBody&) = delete;

  const std::shared_ptr<platform::named::Segment>& segment() const { return m_segment; }

  DWORD wait(DWORD milliseconds) {
    int rc;
    if (milliseconds == INFINITE) {
      rc = pthread_mutex_lock(&m_body->mutex);
    } else {
      timespec deadline{};
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += milliseconds / 1000;
      deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
      if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
      }
      rc = pthread_mutex_clocklock(&m_body->mutex, CLOCK_MONOTONIC, &deadline);
    }
    if (rc == EDEADLK) {  // the owner again
      ++m_body->recursion;
      return WAIT_OBJECT_0;
    }
    if (rc == ETIMEDOUT) return WAIT_TIMEOUT;
    bool abandoned = false;
    if (rc == EOWNERDEAD) {
      pthread_mutex_consistent(&m_body->mutex);
      abandoned = true;
    } else if (rc != 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    takeOwnership();
    if (m_body->abandoned != 0) {
      m_body->abandoned = 0;
      abandoned = true;
    }
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
  }

  BOOL release() {
    if (!ownedByCaller()) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    if (m_body->recursion > 0) {
      --m_body->recursion;
      return TRUE;
    }
    giveUp();
    return TRUE;
  }

 private:
  void takeOwnership() {
    m_body->recursion = 0;
    const OwnerIds& ids = callerIds();
    store(m_body->ownerTid, ids.tid);
    store(m_body->ownerPid, ids.pid);
  }
  void giveUp() {
    m_body->recursion = 0;
    store(m_body->ownerPid, 0);
    store(m_body->ownerTid, 0);
    pthread_mutex_unlock(&m_body->mutex);
  }
  // The fields name the caller; the mutex confirms it (a thread of the same id that ended
  // leaves the mutex abandoned instead: it is handed on as such).
  bool ownedByCaller() {
    const OwnerIds& ids = callerIds();
    if (load(m_body->ownerPid) != ids.pid || load(m_body->ownerTid) != ids.tid) return false;
    const int rc = pthread_mutex_trylock(&m_body->mutex);
    if (rc == EDEADLK) return true;
    if (rc == 0 || rc == EOWNERDEAD) {
      if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&m_body->mutex);
        m_body->abandoned = 1;
      }
      giveUp();
    }
    return false;
  }

  std::shared_ptr<platform::named::Segment> m_segment;  // null for an unnamed mutex
  MutexBody* m_body;
};

class Mutex : public platform::KernelObject {
 public:
  explicit Mutex(std::shared_ptr<SharedBody> body) : m_body(std::move(body)) {}
  DWORD wait(DWORD milliseconds) override { return m_body->wait(milliseconds); }
  BOOL release() { return m_body->release(); }

 private:
  std::shared_ptr<SharedBody> m_body;
};

// The bodies this process has mapped, by segment name.
struct Bodies {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<SharedBody>> mapped;
};

Bodies& bodies() {
  static auto* b = new Bodies;  // never destroyed: handles may be closed from static destructors
  return *b;
}

std::shared_ptr<SharedBody> bodyOf(std::shared_ptr<platform::named::Segment> segment) {
  auto& b = bodies();
  std::lock_guard<std::mutex> lock(b.mutex);
  std::weak_ptr<SharedBody>& slot = b.mapped[segment->name()];
  if (std::shared_ptr<SharedBody> known = slot.lock()) return known;  // the new hold goes with `segment`
  if (segment->bodySize() < sizeof(MutexBody)) return nullptr;
  auto* body = static_cast<MutexBody*>(segment->mapBody(0, sizeof(MutexBody), true));
  if (body == nullptr) return nullptr;
  auto shared = std::make_shared<SharedBody>(std::move(segment), body);
  slot = shared;
  return shared;
}

HANDLE openOrCreate(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name, bool create,
                    bool ownAccountOnly) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  platform::named::Request request(platform::named::Kind::Mutex);
  request.create = create;
  request.ownAccountOnly = ownAccountOnly;
  request.allUsers = attributes != nullptr && platform::grantsAllUsers(attributes->lpSecurityDescriptor);
  request.bodySize = sizeof(MutexBody);
  request.initialise = [](platform::named::Segment& segment) {
    auto* body = static_cast<MutexBody*>(segment.mapBody(0, sizeof(MutexBody), true));
    if (body == nullptr) return false;
    initBody(body, true);
    platform::named::Segment::unmapBody(body, sizeof(MutexBody));
    return true;
  };
  platform::named::Result opened = platform::named::openOrCreate(name, request);
  const bool found = opened.segment != nullptr;
  std::shared_ptr<SharedBody> body = found ? bodyOf(std::move(opened.segment)) : nullptr;
  if (body == nullptr) {
    SetLastError(found ? ERROR_NOT_ENOUGH_MEMORY : opened.error);
    return nullptr;
  }
  HANDLE handle = platform::registerHandle(new Mutex(std::move(body)));
  if (initialOwner) WaitForSingleObject(handle, INFINITE);
  SetLastError(create && opened.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

}  // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
  if (name == nullptr || *name == 0) {
    auto* body = new MutexBody;
    initBody(body, false);
    HANDLE handle = platform::registerHandle(new Mutex(std::make_shared<SharedBody>(nullptr, body)));
    if (initialOwner) WaitForSingleObject(handle, INFINITE);
    SetLastError(ERROR_SUCCESS);
    return handle;
  }
  return openOrCreate(attributes, initialOwner, name, true, false);
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) { return openOrCreate(nullptr, FALSE, name, false, false); }

HANDLE platform::createOwnAccountMutex(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name) {
  return openOrCreate(attributes, FALSE, name, true, true);
}

HANDLE platform::openOwnAccountMutex(LPCWSTR name) { return openOrCreate(nullptr, FALSE, name, false, true); }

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
