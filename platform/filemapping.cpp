/*
 * Implements named shared memory sections, views of them and the commitment of their pages over
 * the segments of platform::named. Creating or opening wraps a segment in a Section behind a
 * handle; MapViewOfFile maps part of it and records the view under its base address, by which
 * UnmapViewOfFile, VirtualAlloc and committedViewBytes find it again. Section and view each hold
 * the segment through a shared pointer, so either may end first. Creating, opening, mapping,
 * unmapping and committing first consult a process-wide script of failures, which can make a
 * chosen call fail.
 */
#include "platform/filemapping.h"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/namedobjects.h"
#include "platform/textconv.h"
#include "platform/winerror.h"

namespace {

constexpr uint64_t kAllocationGranularity = 65536;

struct Faults {
  std::mutex mutex;
  std::deque<std::pair<platform::MappingCall, DWORD>> script;
};

Faults& faults() {
  static auto* f = new Faults;  // never destroyed: calls may come from static destructors
  return *f;
}

// True, with the error set, when a failure of this call is scripted.
bool scriptedFailure(platform::MappingCall call) {
  auto& f = faults();
  std::lock_guard<std::mutex> lock(f.mutex);
  // Takes the oldest entry for this call, even behind entries for other calls, and removes it, so
  // each entry fails one call and the others keep their order.
  for (auto it = f.script.begin(); it != f.script.end(); ++it)
    if (it->first == call) {
      SetLastError(it->second);
      f.script.erase(it);
      return true;
    }
  return false;
}

class Section : public platform::KernelObject {
 public:
  Section(std::shared_ptr<platform::named::Segment> segment, bool writable)
      : m_segment(std::move(segment)), m_writable(writable) {}
  const std::shared_ptr<platform::named::Segment>& segment() const { return m_segment; }
  bool writable() const { return m_writable; }

 private:
  std::shared_ptr<platform::named::Segment> m_segment;
  bool m_writable;  // the handle's access allows writable views
};

// Every view keeps its segment, so a mapping lives on while a view of it exists.
struct View {
  std::shared_ptr<platform::named::Segment> segment;
  uint64_t offset;  // in the section
  std::size_t length;
  bool writable;
};

// Ordered by base address, which VirtualAlloc relies on to find the view around an inner address.
struct Views {
  std::mutex mutex;
  std::map<const void*, View> views;
};

Views& views() {
  static auto* v = new Views;
  return *v;
}

HANDLE registerSection(platform::named::Result opened, bool writable) {
  if (opened.segment == nullptr) {
    SetLastError(opened.error);
    return nullptr;
  }
  HANDLE handle = platform::registerHandle(new Section(std::move(opened.segment), writable));
  // Set after the handle is registered, so this is the value the caller reads.
  // ERROR_ALREADY_EXISTS comes with a valid handle and is not a failure.
  SetLastError(opened.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE createMapping(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                     DWORD maximumSizeLow, LPCWSTR name, bool ownAccountOnly) {
  if (scriptedFailure(platform::MappingCall::CreateFileMapping)) return nullptr;
  // Only named sections without a file behind them are supported, so a real file handle or a
  // missing name is refused.
  if (file != INVALID_HANDLE_VALUE || name == nullptr || *name == 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  const uint64_t size = (static_cast<uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
  if ((protect != PAGE_READWRITE && protect != (PAGE_READWRITE | SEC_RESERVE)) || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  platform::named::Request request(platform::named::Kind::Section);
  request.create = true;
  request.allUsers = attributes != nullptr && platform::grantsAllUsers(attributes->lpSecurityDescriptor);
  request.ownAccountOnly = ownAccountOnly;
  request.bodySize = size;
  request.reserve = (protect & SEC_RESERVE) != 0;
  return registerSection(platform::named::openOrCreate(name, request), true);
}

HANDLE openMapping(DWORD desiredAccess, LPCWSTR name, bool ownAccountOnly) {
  if (scriptedFailure(platform::MappingCall::OpenFileMapping)) return nullptr;
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  platform::named::Request request(platform::named::Kind::Section);
  request.ownAccountOnly = ownAccountOnly;
  HANDLE handle = registerSection(platform::named::openOrCreate(name, request), (desiredAccess & FILE_MAP_WRITE) != 0);
  // registerSection has just set ERROR_ALREADY_EXISTS if the section was there before, which
  // matters to a creator; an opener gets ERROR_SUCCESS.
  if (handle != nullptr) SetLastError(ERROR_SUCCESS);
  return handle;
}

}  // namespace

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name) {
  return createMapping(file, attributes, protect, maximumSizeHigh, maximumSizeLow, name, false);
}

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name) {
  const std::u16string wide = name != nullptr ? platform::utf8ToUtf16(name) : std::u16string();
  return CreateFileMappingW(file, attributes, protect, maximumSizeHigh, maximumSizeLow,
                            name != nullptr ? wide.c_str() : nullptr);
}

HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL, LPCWSTR name) { return openMapping(desiredAccess, name, false); }

HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name) {
  const std::u16string wide = name != nullptr ? platform::utf8ToUtf16(name) : std::u16string();
  return OpenFileMappingW(desiredAccess, inheritHandle, name != nullptr ? wide.c_str() : nullptr);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
  if (scriptedFailure(platform::MappingCall::MapViewOfFile)) return nullptr;
  // The shared reference keeps the Section alive if another thread closes the handle meanwhile.
  std::shared_ptr<platform::KernelObject> object = platform::referenceFromHandle(mapping);
  auto* section = dynamic_cast<Section*>(object.get());
  if (section == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
  if (offset % kAllocationGranularity != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  const bool writable = (desiredAccess & FILE_MAP_WRITE) != 0;
  const uint64_t size = section->segment()->bodySize();
  // Zero bytes asks for the rest of the section: at offset 65536 of 200000 bytes the view gets
  // 134464. An offset at or past the end is left to the next check.
  if (bytes == 0 && offset < size) bytes = static_cast<SIZE_T>(size - offset);
  // Testing offset >= size first keeps size - offset from wrapping, and comparing bytes with that
  // difference avoids an overflow of offset + bytes.
  if ((writable && !section->writable()) || offset >= size || bytes > size - offset) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  void* address = section->segment()->mapBody(offset, bytes, writable);
  if (address == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto& v = views();
  std::lock_guard<std::mutex> lock(v.mutex);
  v.views[address] = View{section->segment(), offset, bytes, writable};
  return address;
}

BOOL UnmapViewOfFile(LPCVOID address) {
  if (scriptedFailure(platform::MappingCall::UnmapViewOfFile)) return FALSE;
  View view;
  {
    auto& v = views();
    std::lock_guard<std::mutex> lock(v.mutex);
    auto it = v.views.find(address);
    if (it == v.views.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    view = std::move(it->second);
    // The entry goes before the memory is unmapped: afterwards the same address may be given to
    // another thread's new view, whose entry would then be erased instead.
    v.views.erase(it);
  }
  platform::named::Segment::unmapBody(const_cast<void*>(address), view.length);
  return TRUE;  // the segment's hold ends with the last reference, outside the lock
}

// Commits pages of a section through a writable view of it. It does not allocate fresh memory, so
// a null address is refused.
LPVOID VirtualAlloc(LPVOID address, SIZE_T bytes, DWORD allocationType, DWORD protect) {
  if (scriptedFailure(platform::MappingCall::VirtualAlloc)) return nullptr;
  if (allocationType != MEM_COMMIT || protect != PAGE_READWRITE || address == nullptr || bytes == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<platform::named::Segment> segment;
  uint64_t from = 0;
  {
    auto& v = views();
    std::lock_guard<std::mutex> lock(v.mutex);
    // upper_bound gives the first view that starts above the address, so the one before it is the
    // only view that can contain it.
    auto it = v.views.upper_bound(address);
    if (it == v.views.begin()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return nullptr;
    }
    --it;
    const auto* base = static_cast<const uint8_t*>(it->first);
    const auto* at = static_cast<const uint8_t*>(address);
    const std::size_t inView = static_cast<std::size_t>(at - base);
    if (!it->second.writable || inView >= it->second.length || bytes > it->second.length - inView) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return nullptr;
    }
    // The copied reference keeps the segment alive for the commit below, which runs without the
    // lock, even if the view is unmapped meanwhile.
    segment = it->second.segment;
    from = it->second.offset + inView;
  }
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // Whole pages of the section are committed, cut off at its end. With 4096-byte pages, from 5000
  // and 100 bytes give start 4096 and end 8192, and the returned address lies 904 bytes below the
  // one given.
  const uint64_t start = from - from % page;
  const uint64_t end = std::min<uint64_t>(segment->bodySize(), (from + bytes + page - 1) / page * page);
  if (!segment->commitBody(start, end - start)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return static_cast<uint8_t*>(address) - (from - start);
}

namespace platform {

SIZE_T committedViewBytes(LPCVOID view) {
  auto& v = views();
  std::lock_guard<std::mutex> lock(v.mutex);
  auto it = v.views.find(view);
  if (it == v.views.end()) return 0;
  // The committed size is taken as a count from the section's start, not the view's. With 100000
  // bytes committed, a view of 65536 bytes at offset 65536 has 34464.
  const uint64_t committed = it->second.segment->committedBody();
  if (committed <= it->second.offset) return 0;
  return static_cast<SIZE_T>(std::min<uint64_t>(committed - it->second.offset, it->second.length));
}

HANDLE createOwnAccountFileMapping(LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                                   DWORD maximumSizeLow, LPCWSTR name) {
  return createMapping(INVALID_HANDLE_VALUE, attributes, protect, maximumSizeHigh, maximumSizeLow, name, true);
}

HANDLE openOwnAccountFileMapping(DWORD desiredAccess, LPCWSTR name) { return openMapping(desiredAccess, name, true); }

// Entries add up: two for the same call fail its next two uses, before their arguments are
// checked.
void scriptMappingFailure(MappingCall call, DWORD error) {
  auto& f = faults();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.script.emplace_back(call, error);
}

void clearMappingFailures() {
  auto& f = faults();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.script.clear();
}

}  // namespace platform
