// Named kernel objects (mutexes, file mappings) over POSIX shared memory, inside the layer.
//
// Every named object is one segment "/md.obj." followed by its escaped name, so mutexes and file
// mappings share one namespace, as on Windows. The segment starts with a header page: the kind of
// object, the size of its body and a table of the processes holding handles to it, each with its
// count. A process that has ended holds nothing; the last handle to close unlinks the segment, so
// the name and the content are gone with it, as a Windows object is. The body follows the header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/wintypes.h"

namespace platform::named {

enum class Kind : uint32_t { Mutex = 1, Section = 2 };

struct SegmentHeader;

// One handle's hold on a segment: counted in the segment while this object lives.
class Segment {
 public:
  Segment(int fd, SegmentHeader* header, std::string name);
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  uint64_t bodySize() const;
  // The bytes of the body from its start whose memory is committed: all of them unless the
  // creator only reserved the body. Reading past them in a mapping is unsafe (on a full
  // /dev/shm even a read of a page that holds nothing yet raises SIGBUS).
  uint64_t committedBody() const;
  // Commits the memory of `length` bytes of the body from `offset`, in every process's mappings;
  // false (errno set) when the system has none left, and the body then stays as it was.
  bool commitBody(uint64_t offset, uint64_t length);
  // The segment's name: the same for every handle of the process to one object.
  const std::string& name() const { return m_name; }
  // Maps `length` bytes of the body from `offset` (a multiple of the page size); null on failure.
  void* mapBody(uint64_t offset, std::size_t length, bool writable) const;
  static void unmapBody(void* address, std::size_t length);

 private:
  int m_fd;
  SegmentHeader* m_header;
  std::string m_name;
};

struct Request {
  explicit Request(Kind objectKind) : kind(objectKind) {}
  Kind kind;
  bool create = false;       // create the object when it does not exist
  bool allUsers = false;     // a new segment is open to every account, else to its owner only
  // Only an object the caller's account made will do (root is no exception): an existing one of
  // another owner is refused with ERROR_ACCESS_DENIED before anything in it is waited for.
  bool ownAccountOnly = false;
  uint64_t bodySize = 0;     // of a new object
  // A new body is only reserved: its memory is committed by Segment::commitBody as it is used,
  // instead of all at creation.
  bool reserve = false;
  // Fills the body of a new object before any other process can use it; false fails the creation.
  std::function<bool(Segment&)> initialise;
};

struct Result {
  std::shared_ptr<Segment> segment;  // null on failure
  bool existed = false;              // an existing object was opened
  DWORD error = 0;                   // the Windows error of a failure
};

// Opens the named object or, when asked, creates it. An object of that name but another kind
// fails with ERROR_INVALID_HANDLE. The segment's bookkeeping is shared with every account the
// object is open to, so the whole call waits at most about two seconds for it: an object that
// another process keeps busy (or never finishes making) fails with ERROR_TIMEOUT.
Result openOrCreate(const std::u16string& name, const Request& request);

// Tests: takes the bookkeeping lock of an existing named object and keeps it, as any process
// that may open the object could; a process that ends gives it up. False when it cannot be had.
bool holdBookkeeping(const std::u16string& name);

}  // namespace platform::named
