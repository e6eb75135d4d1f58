// A named mapping of the paging file with one view of fixed size, through which the caches share
// their records between processes. It knows nothing of the records inside; it has no lock (its
// owners take a named mutex of the same namespace).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/security.h"
#include "platform/wintypes.h"

class FileLogger;

namespace scframework::cache {

class SharedMemorySection {
 public:
  // Results of createOrOpen, write and zero.
  enum Result : int {
    kSuccess = 0,         // created, written, zeroed
    kAlreadyExisted = 1,  // created, but it existed: opened
    kCreateFailed = 2,
    kOpenFailed = 3,
    kMapFailed = 4,
    kNoView = 5,
    kNoBytes = 6,         // no bytes, length 0, or more bytes than the section holds
    kNoMemory = 7,        // the system had no memory for the bytes: nothing written
  };

  // Session form: "Local\<name>" for session id 0xFFFFFFFF, else "Session\<id>\<name>"; created or
  // opened at once.
  SharedMemorySection(const std::string& name, DWORD sessionId, std::size_t size);
  // Global form: "Global\<name>"; created (opened when it exists) unless openOnly, then only opened.
  SharedMemorySection(bool openOnly, const std::string& name, std::size_t size, FileLogger* logger);
  virtual ~SharedMemorySection();
  SharedMemorySection(const SharedMemorySection&) = delete;
  SharedMemorySection& operator=(const SharedMemorySection&) = delete;

  // Creates (or opens an existing one) when create, else opens; then maps the whole section. A
  // mapping held before is let go first. With a logger, a creation traces its handle and error.
  int createOrOpen(bool create, FileLogger* logger);
  bool isValid() const;
  // The mapped bytes, or null without a view: records are decoded in place rather than copied
  // (the owners hold the section's named mutex while they read). Only the first readable() of
  // them may be read: the section's memory is committed as it is written, and the rest is zero.
  const uint8_t* view() const { return m_pView; }
  // The bytes from the start of the view that hold what was written (at least its first page).
  std::size_t readable() const;
  // A copy of length bytes from offset; empty for length 0, without a view, or beyond the view.
  std::vector<uint8_t> read(std::size_t length, std::size_t offset) const;
  // Zeroes the whole view and copies the bytes to its start. Bytes longer than the view are
  // refused (kNoBytes), and so are bytes for which the system has no memory left (kNoMemory):
  // the view is then left as it was.
  int write(const uint8_t* bytes, std::size_t length);
  // As write, for a view whose bytes past previousLength are zero (its owner read a record of
  // that length under its lock, and every write keeps what follows a record zero): only the
  // previous record's tail is zeroed, not the whole view.
  int writeOver(const uint8_t* bytes, std::size_t length, std::size_t previousLength);
  int zero();
  // Unmaps the view, closes the mapping, frees the descriptor and empties the name.
  void close();

  // What the last createOrOpen gave (the constructor's, unless called again).
  int result() const { return m_result; }
  const std::string& name() const { return m_name; }
  std::size_t size() const { return m_size; }
  // The descriptor made for the section (see createOrOpen); null before the first creation.
  PSECURITY_DESCRIPTOR securityDescriptor() const { return m_securityDescriptor; }

 private:
  int mapSection(bool create, FileLogger* logger);
  // Commits the first length bytes of the view.
  bool commit(std::size_t length);
  void releaseMapping();

  std::string m_name;
  uint8_t* m_pView = nullptr;
  std::size_t m_size;
  HANDLE m_hMapping = nullptr;
  PSECURITY_DESCRIPTOR m_securityDescriptor = nullptr;
  int m_result = kOpenFailed;
};

}  // namespace scframework::cache
