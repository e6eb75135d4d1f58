#include "platform/sync.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>
#include <thread>

#include "platform/textconv.h"
#include "platform/winerror.h"

namespace {

struct SharedMutex {
  std::atomic<uint32_t> ready;  // set once the creator has initialised the mutexes
  pthread_mutex_t meta;         // guards holders and dead
  struct Holder {
    int32_t pid;
    uint32_t handles;
  } holders[64];                // open handles per process; a process that ended holds none
  uint32_t dead;                // the name was unlinked; openers must start afresh
  pthread_mutex_t mutex;
};

// Under meta: forgets processes that have ended (their handles closed with them).
void pruneHolders(SharedMutex* shared) {
  for (auto& h : shared->holders)
    if (h.pid != 0 && h.pid != getpid() && kill(h.pid, 0) != 0 && errno == ESRCH) h = {0, 0};
}

bool anyHolder(const SharedMutex* shared) {
  for (const auto& h : shared->holders)
    if (h.pid != 0) return true;
  return false;
}

// Under meta: counts one more handle of this process; false when the table is full.
bool addHolder(SharedMutex* shared) {
  for (auto& h : shared->holders)
    if (h.pid == getpid()) {
      ++h.handles;
      return true;
    }
  for (auto& h : shared->holders)
    if (h.pid == 0) {
      h = {getpid(), 1};
      return true;
    }
  return false;
}

void removeHolder(SharedMutex* shared) {
  for (auto& h : shared->holders)
    if (h.pid == getpid() && --h.handles == 0) h = {0, 0};
}

constexpr uint32_t kReady = 0x4D445258;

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

// Segment name: "/md.mutex." and the object name with every byte outside [A-Za-z0-9._-] as %XX.
bool segmentName(const std::u16string& name, std::string& out) {
  static const char hex[] = "0123456789ABCDEF";
  out = "/md.mutex.";
  for (unsigned char c : platform::utf16ToUtf8(name)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out.size() < 250;
}

class Mutex : public platform::KernelObject {
 public:
  Mutex(SharedMutex* shared, std::string segment) : m_shared(shared), m_segment(std::move(segment)) {}
  ~Mutex() override {
    if (m_segment.empty()) {
      pthread_mutex_destroy(&m_shared->mutex);
      delete m_shared;
      return;
    }
    lockRobust(&m_shared->meta, nullptr, nullptr);
    removeHolder(m_shared);
    pruneHolders(m_shared);
    if (!anyHolder(m_shared)) {
      m_shared->dead = 1;
      shm_unlink(m_segment.c_str());
    }
    pthread_mutex_unlock(&m_shared->meta);
    munmap(m_shared, sizeof(SharedMutex));
  }

  DWORD wait(DWORD milliseconds) override {
    bool abandoned = false;
    int rc;
    if (milliseconds == INFINITE) {
      rc = lockRobust(&m_shared->mutex, nullptr, &abandoned);
    } else {
      timespec deadline{};
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += milliseconds / 1000;
      deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
      if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
      }
      rc = lockRobust(&m_shared->mutex, &deadline, &abandoned);
    }
    if (rc == ETIMEDOUT) return WAIT_TIMEOUT;
    if (rc != 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
  }

  BOOL release() {
    if (pthread_mutex_unlock(&m_shared->mutex) != 0) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    return TRUE;
  }

 private:
  SharedMutex* m_shared;
  std::string m_segment;  // empty for an unnamed mutex
};

// Maps an existing segment and takes a handle count on it; null when it is gone or not ready.
SharedMutex* attach(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < sizeof(SharedMutex)) return nullptr;
  void* p = mmap(nullptr, sizeof(SharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* shared = static_cast<SharedMutex*>(p);
  for (int i = 0; i < 2000 && shared->ready.load(std::memory_order_acquire) != kReady; ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  if (shared->ready.load(std::memory_order_acquire) != kReady) {
    munmap(p, sizeof(SharedMutex));
    return nullptr;
  }
  lockRobust(&shared->meta, nullptr, nullptr);
  pruneHolders(shared);
  bool alive = shared->dead == 0 && addHolder(shared);
  pthread_mutex_unlock(&shared->meta);
  if (!alive) {
    munmap(p, sizeof(SharedMutex));
    return nullptr;
  }
  return shared;
}

HANDLE openOrCreate(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name, bool create) {
  std::string segment;
  if (!segmentName(name, segment)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  const mode_t mode =
      attributes != nullptr && platform::grantsAllUsers(attributes->lpSecurityDescriptor) ? 0666 : 0600;
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = shm_open(segment.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0) {
      SharedMutex* shared = attach(fd);
      close(fd);
      if (shared == nullptr) continue;  // being torn down: try again
      HANDLE handle = platform::registerHandle(new Mutex(shared, segment));
      if (create && initialOwner) WaitForSingleObject(handle, INFINITE);
      SetLastError(create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
      return handle;
    }
    if (errno == EACCES) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    if (!create) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    fd = shm_open(segment.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
      return nullptr;
    }
    fchmod(fd, mode);  // not narrowed by the umask
    if (ftruncate(fd, sizeof(SharedMutex)) != 0) {
      close(fd);
      shm_unlink(segment.c_str());
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    void* p = mmap(nullptr, sizeof(SharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
      shm_unlink(segment.c_str());
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    auto* shared = static_cast<SharedMutex*>(p);
    initRobust(&shared->meta, false, true);
    initRobust(&shared->mutex, true, true);
    addHolder(shared);
    shared->dead = 0;
    shared->ready.store(kReady, std::memory_order_release);
    HANDLE handle = platform::registerHandle(new Mutex(shared, segment));
    if (initialOwner) WaitForSingleObject(handle, INFINITE);
    SetLastError(ERROR_SUCCESS);
    return handle;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

}  // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
  if (name == nullptr || *name == 0) {
    auto* local = new SharedMutex{};
    initRobust(&local->mutex, true, false);
    local->ready = kReady;
    HANDLE handle = platform::registerHandle(new Mutex(local, std::string()));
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
