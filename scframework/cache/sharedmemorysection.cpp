#include "scframework/cache/sharedmemorysection.h"

#include <algorithm>
#include <cstring>

#include "minidriver/settings/filelogger.h"
#include "platform/filemapping.h"
#include "platform/handles.h"
#include "platform/textconv.h"
#include "platform/winerror.h"
#include "scframework/core/ipcmutex.h"

namespace scframework::cache {
namespace {

// Full access for the local system, the administrators, the local and network services and the
// interactive users; low-integrity label with no-write-up, so every integrity level may open it.
constexpr char kSectionSecurity[] =
    "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;LS)(A;;GA;;;NS)(A;;GA;;;IU)S:(ML;;NW;;;LW)";

// Committed when the view is mapped: a record that decodes from a section of zeros reads less.
constexpr std::size_t kFirstCommit = 4096;

}  // namespace

SharedMemorySection::SharedMemorySection(const std::string& name, DWORD sessionId, std::size_t size)
    : m_name(core::sessionObjectName(name, sessionId)), m_size(size) {
  createOrOpen(true, nullptr);
}

SharedMemorySection::SharedMemorySection(bool openOnly, const std::string& name, std::size_t size, FileLogger* logger)
    : m_name(core::globalObjectName(name)), m_size(size) {
  createOrOpen(!openOnly, logger);
}

SharedMemorySection::~SharedMemorySection() { close(); }

int SharedMemorySection::createOrOpen(bool create, FileLogger* logger) {
  m_result = mapSection(create, logger);
  return m_result;
}

int SharedMemorySection::mapSection(bool create, FileLogger* logger) {
  releaseMapping();
  const std::u16string wideName = platform::utf8ToUtf16(m_name);
  DWORD error = ERROR_SUCCESS;
  if (create) {
    if (m_securityDescriptor == nullptr)
      ConvertStringSecurityDescriptorToSecurityDescriptorA(kSectionSecurity, SDDL_REVISION_1, &m_securityDescriptor,
                                                           nullptr);
    // The descriptor lets every interactive user in, and this layer opens an object to every
    // account of the machine when its descriptor says so: any account could then read and
    // rewrite the cached records of the others. The section is made with the default,
    // owner-only security instead, so processes of other accounts do not share the caches; the
    // named mutexes beside it are the own account's as well.
    // A name that another account made first is no section of this account's: it is refused at
    // once (root's processes included), and the cache goes on without it.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Reserved, not committed: a reader's section holds 10 MB of which a record uses a few
    // pages, and committing the whole of it made and tore down 10 MB in every process that
    // was the section's first or last. Every write commits the pages it needs first.
    m_hMapping = platform::createOwnAccountFileMapping(&attributes, PAGE_READWRITE | SEC_RESERVE,
                                                       static_cast<DWORD>(static_cast<uint64_t>(m_size) >> 32),
                                                       static_cast<DWORD>(m_size), wideName.c_str());
    error = GetLastError();
    if (logger != nullptr) logTrace(logger, u"CreateFileMapping return 0x%p (Error : 0x%08X)", m_hMapping, error);
    if (m_hMapping == nullptr) return kCreateFailed;
  } else {
    m_hMapping = platform::openOwnAccountFileMapping(FILE_MAP_ALL_ACCESS, wideName.c_str());
    if (m_hMapping == nullptr) return kOpenFailed;
  }
  m_pView = static_cast<uint8_t*>(MapViewOfFile(m_hMapping, FILE_MAP_ALL_ACCESS, 0, 0, m_size));
  if (m_pView == nullptr) return kMapFailed;
  if (!commit(std::min(m_size, kFirstCommit))) {
    releaseMapping();
    return kMapFailed;
  }
  return error == ERROR_ALREADY_EXISTS ? kAlreadyExisted : kSuccess;
}

bool SharedMemorySection::isValid() const {
  DWORD flags = 0;
  return m_hMapping != nullptr && m_pView != nullptr && GetHandleInformation(m_hMapping, &flags);
}

bool SharedMemorySection::commit(std::size_t length) {
  return length == 0 || VirtualAlloc(m_pView, length, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

std::size_t SharedMemorySection::readable() const {
  if (m_pView == nullptr) return 0;
  return std::min<std::size_t>(platform::committedViewBytes(m_pView), m_size);
}

std::vector<uint8_t> SharedMemorySection::read(std::size_t length, std::size_t offset) const {
  if (m_pView == nullptr || length == 0 || offset > m_size || length > m_size - offset) return {};
  // What lies past the written bytes is zero, and is not read through the view.
  std::vector<uint8_t> bytes(length);
  const std::size_t held = readable();
  if (offset < held) std::memcpy(bytes.data(), m_pView + offset, std::min(length, held - offset));
  return bytes;
}

int SharedMemorySection::writeOver(const uint8_t* bytes, std::size_t length, std::size_t previousLength) {
  if (m_pView == nullptr) return kNoView;
  if (bytes == nullptr || length == 0 || length > m_size) return kNoBytes;
  if (!commit(length)) return kNoMemory;
  std::memcpy(m_pView, bytes, length);
  const std::size_t tail = std::min(previousLength, readable());
  if (tail > length) std::memset(m_pView + length, 0, tail - length);
  return kSuccess;
}

int SharedMemorySection::write(const uint8_t* bytes, std::size_t length) {
  if (m_pView == nullptr) return kNoView;
  if (bytes == nullptr || length == 0 || length > m_size) return kNoBytes;
  if (!commit(length)) return kNoMemory;
  std::memcpy(m_pView, bytes, length);
  const std::size_t held = readable();
  if (held > length) std::memset(m_pView + length, 0, held - length);
  return kSuccess;
}

int SharedMemorySection::zero() {
  if (m_pView == nullptr) return kNoView;
  std::memset(m_pView, 0, readable());  // the rest was never written
  return kSuccess;
}

void SharedMemorySection::releaseMapping() {
  if (m_pView != nullptr) UnmapViewOfFile(m_pView);
  m_pView = nullptr;
  if (m_hMapping != nullptr) CloseHandle(m_hMapping);
  m_hMapping = nullptr;
}

void SharedMemorySection::close() {
  releaseMapping();
  if (m_securityDescriptor != nullptr) LocalFree(m_securityDescriptor);
  m_securityDescriptor = nullptr;
  m_name.clear();
}

}  // namespace scframework::cache
