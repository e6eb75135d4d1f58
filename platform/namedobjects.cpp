#include "platform/namedobjects.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/process.h"
#include "platform/textconv.h"
#include "platform/winerror.h"

namespace platform::named {

// The body starts at this offset: a multiple of every page size, so that views can map it.
constexpr std::size_t kHeaderSize = 65536;
constexpr uint32_t kReady = 0x4D445258;

struct SegmentHeader {
  std::atomic<uint32_t> ready;  // set once the creator has initialised header and body
  uint32_t kind;
  uint64_t bodySize;
  pthread_mutex_t meta;         // guards holders and dead
  struct Holder {
    int32_t pid;
    uint32_t handles;
  } holders[64];                // open handles per process; a process that ended holds none
  uint32_t dead;                // the name was unlinked; openers must start afresh
  // 0: the body was committed at creation. 1: it was only reserved, and `committed` bytes of it
  // from its start are committed (commits beyond them do not move the mark).
  uint32_t reserved;
  std::atomic<uint64_t> committed;
};
static_assert(sizeof(SegmentHeader) <= kHeaderSize);

namespace {

using Clock = std::chrono::steady_clock;

// The header is writable by every account a segment is open to: no wait on it is unbounded.
constexpr std::chrono::milliseconds kBookkeepingWait{2000};

// Takes the bookkeeping lock by the deadline; a holder that died leaves it to the next one.
bool lockMeta(SegmentHeader* header, Clock::time_point deadline) {
  const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  until.tv_sec += static_cast<time_t>(ns / 1000000000);
  until.tv_nsec += static_cast<long>(ns % 1000000000);
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  const int rc = pthread_mutex_clocklock(&header->meta, CLOCK_MONOTONIC, &until);
  if (rc == EOWNERDEAD) pthread_mutex_consistent(&header->meta);
  return rc == 0 || rc == EOWNERDEAD;
}

// Under meta: forgets processes that have ended (their handles closed with them).
void pruneHolders(SegmentHeader* header) {
  const pid_t self = getpid();
  for (auto& h : header->holders)
    if (h.pid != 0 && h.pid != self && kill(h.pid, 0) != 0 && errno == ESRCH) h = {0, 0};
}

bool anyHolder(const SegmentHeader* header) {
  for (const auto& h : header->holders)
    if (h.pid != 0) return true;
  return false;
}

// Under meta: counts one more handle of this process; false when the table is full.
bool addHolder(SegmentHeader* header) {
  const pid_t self = getpid();
  for (auto& h : header->holders)
    if (h.pid == self) {
      ++h.handles;
      return true;
    }
  for (auto& h : header->holders)
    if (h.pid == 0) {
      h = {self, 1};
      return true;
    }
  return false;
}

void removeHolder(SegmentHeader* header) {
  const pid_t self = getpid();
  for (auto& h : header->holders)
    if (h.pid == self && --h.handles == 0) h = {0, 0};
}

// "Local\" is the namespace of the caller's own session: the same objects as "Session\<id>\".
std::string namespacedName(const std::u16string& name) {
  std::string text = platform::utf16ToUtf8(name);
  constexpr char kLocal[] = "Local\\";
  const std::optional<DWORD> session = platform::processFacts().processSessionId;
  if (session && text.compare(0, sizeof kLocal - 1, kLocal) == 0)
    text = "Session\\" + std::to_string(*session) + "\\" + text.substr(sizeof kLocal - 1);
  return text;
}

// Segment name: "/md.obj." and the object name with every byte outside [A-Za-z0-9._-] as %XX.
bool segmentName(const std::u16string& name, std::string& out) {
  static const char hex[] = "0123456789ABCDEF";
  out = "/md.obj.";
  for (unsigned char c : namespacedName(name)) {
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

SegmentHeader* mapHeader(int fd) {
  void* p = mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<SegmentHeader*>(p);
}

enum class Attach { Attached, Retry, WrongKind, TimedOut };

// Takes a handle count on an existing segment; Retry when it is not ready yet or being torn down.
// A segment whose every holder has ended is gone, as an object is once its last handle closes:
// the first opener after them unlinks it and starts afresh.
Attach attach(int fd, const std::string& segment, Kind kind, Clock::time_point deadline, SegmentHeader*& out) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < kHeaderSize) return Attach::Retry;
  SegmentHeader* header = mapHeader(fd);
  if (header == nullptr) return Attach::Retry;
  while (header->ready.load(std::memory_order_acquire) != kReady && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  if (header->ready.load(std::memory_order_acquire) != kReady) {
    munmap(header, kHeaderSize);
    return Attach::TimedOut;
  }
  // The header is outside input: a body smaller than the file holds is not this layer's.
  if (header->kind != static_cast<uint32_t>(kind) ||
      header->bodySize > static_cast<uint64_t>(st.st_size) - kHeaderSize) {
    munmap(header, kHeaderSize);
    return Attach::WrongKind;
  }
  if (!lockMeta(header, deadline)) {
    munmap(header, kHeaderSize);
    return Attach::TimedOut;
  }
  pruneHolders(header);
  if (header->dead == 0 && !anyHolder(header)) {
    header->dead = 1;
    shm_unlink(segment.c_str());
  }
  const bool alive = header->dead == 0 && addHolder(header);
  pthread_mutex_unlock(&header->meta);
  if (!alive) {
    munmap(header, kHeaderSize);
    return Attach::Retry;
  }
  out = header;
  return Attach::Attached;
}

Result failure(DWORD error) {
  Result result;
  result.error = error;
  return result;
}

// Creates the segment exclusively; EEXIST in `error` (as errno) when another process was first.
Result create(const std::string& segment, const Request& request, int& errnoOut) {
  const mode_t mode = request.allUsers ? 0666 : 0600;
  int fd = shm_open(segment.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    errnoOut = errno;
    return failure(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
  }
  auto discard = [&](DWORD error) {
    close(fd);
    shm_unlink(segment.c_str());
    return failure(error);
  };
  fchmod(fd, mode);  // not narrowed by the umask
  const off_t total = static_cast<off_t>(kHeaderSize + request.bodySize);
  if (ftruncate(fd, total) != 0) return discard(ERROR_NOT_ENOUGH_MEMORY);
  // Unless only reserved, the body is committed now, as Windows commits a section at creation:
  // touching it later cannot fail for want of memory.
  if (!request.reserve && request.bodySize != 0 &&
      posix_fallocate(fd, kHeaderSize, static_cast<off_t>(request.bodySize)) != 0)
    return discard(ERROR_NOT_ENOUGH_MEMORY);
  SegmentHeader* header = mapHeader(fd);
  if (header == nullptr) return discard(ERROR_NOT_ENOUGH_MEMORY);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&header->meta, &attr);
  pthread_mutexattr_destroy(&attr);
  header->kind = static_cast<uint32_t>(request.kind);
  header->bodySize = request.bodySize;
  header->dead = 0;
  header->reserved = request.reserve ? 1 : 0;
  header->committed.store(0, std::memory_order_relaxed);
  addHolder(header);
  Result result;
  result.segment = std::make_shared<Segment>(fd, header, segment);
  if (request.initialise && !request.initialise(*result.segment)) {
    result.segment.reset();  // unlinks it: this process is its only holder
    return failure(ERROR_NOT_ENOUGH_MEMORY);
  }
  header->ready.store(kReady, std::memory_order_release);
  return result;
}

}  // namespace

Segment::Segment(int fd, SegmentHeader* header, std::string name)
    : m_fd(fd), m_header(header), m_name(std::move(name)) {}

Segment::~Segment() {
  // When the bookkeeping lock cannot be had in time, this process's count stays: the segment
  // then outlives it until an opener finds every holder gone.
  if (lockMeta(m_header, Clock::now() + kBookkeepingWait)) {
    removeHolder(m_header);
    pruneHolders(m_header);
    if (!anyHolder(m_header)) {
      m_header->dead = 1;
      shm_unlink(m_name.c_str());
    }
    pthread_mutex_unlock(&m_header->meta);
  }
  munmap(m_header, kHeaderSize);
  close(m_fd);
}

uint64_t Segment::bodySize() const { return m_header->bodySize; }

uint64_t Segment::committedBody() const {
  if (m_header->reserved == 0) return m_header->bodySize;
  return std::min(m_header->committed.load(std::memory_order_acquire), m_header->bodySize);
}

bool Segment::commitBody(uint64_t offset, uint64_t length) {
  if (offset > m_header->bodySize || length > m_header->bodySize - offset) {
    errno = EINVAL;
    return false;
  }
  const uint64_t end = offset + length;
  uint64_t mark = committedBody();
  if (end <= mark) return true;
  // Only what lies past the committed start is allocated; tmpfs gives back what a failed
  // call had allocated, so the body is then as it was.
  const uint64_t from = std::max(offset, mark);
  const int rc = posix_fallocate(m_fd, static_cast<off_t>(kHeaderSize + from), static_cast<off_t>(end - from));
  if (rc != 0) {
    errno = rc;
    return false;
  }
  if (m_header->reserved == 0 || offset > mark) return true;
  // Several processes may commit at once: the mark only grows.
  while (mark < end && !m_header->committed.compare_exchange_weak(mark, end, std::memory_order_release)) {
  }
  return true;
}

void* Segment::mapBody(uint64_t offset, std::size_t length, bool writable) const {
  if (length == 0 || offset > m_header->bodySize || length > m_header->bodySize - offset) return nullptr;
  void* p = mmap(nullptr, length, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, m_fd,
                 static_cast<off_t>(kHeaderSize + offset));
  return p == MAP_FAILED ? nullptr : p;
}

void Segment::unmapBody(void* address, std::size_t length) { munmap(address, length); }

Result openOrCreate(const std::u16string& name, const Request& request) {
  std::string segment;
  if (!segmentName(name, segment)) return failure(ERROR_FILENAME_EXCED_RANGE);
  const Clock::time_point deadline = Clock::now() + kBookkeepingWait;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt != 0 && Clock::now() >= deadline) return failure(ERROR_TIMEOUT);
    int fd = shm_open(segment.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0) {
      // Another account's object is refused by its owner alone: its header and body are that
      // account's to keep busy, so nothing in it is waited for.
      struct stat st{};
      if (request.ownAccountOnly && (fstat(fd, &st) != 0 || st.st_uid != ::geteuid())) {
        close(fd);
        return failure(ERROR_ACCESS_DENIED);
      }
      SegmentHeader* header = nullptr;
      const Attach attached = attach(fd, segment, request.kind, deadline, header);
      if (attached == Attach::Retry) {
        close(fd);
        continue;
      }
      if (attached != Attach::Attached) {
        close(fd);
        return failure(attached == Attach::TimedOut ? ERROR_TIMEOUT : ERROR_INVALID_HANDLE);
      }
      Result result;
      result.segment = std::make_shared<Segment>(fd, header, segment);
      result.existed = true;
      return result;
    }
    if (errno == EACCES) return failure(ERROR_ACCESS_DENIED);
    if (!request.create) return failure(ERROR_FILE_NOT_FOUND);
    int createErrno = 0;
    Result created = create(segment, request, createErrno);
    if (created.segment != nullptr || createErrno != EEXIST) return created;
  }
  return failure(ERROR_INVALID_HANDLE);
}

bool holdBookkeeping(const std::u16string& name) {
  std::string segment;
  if (!segmentName(name, segment)) return false;
  const int fd = shm_open(segment.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return false;
  SegmentHeader* header = mapHeader(fd);
  close(fd);
  if (header == nullptr) return false;
  if (lockMeta(header, Clock::now() + kBookkeepingWait)) return true;  // kept mapped and held
  munmap(header, kHeaderSize);
  return false;
}

}  // namespace platform::named
