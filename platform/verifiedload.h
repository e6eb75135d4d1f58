// Loading a library from bytes that were checked: the file is read whole once, the caller checks
// the bytes, and those same bytes are what runs (copied into a sealed memory file and loaded from
// there), never the file again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace platform {

// A library file opened for checking: not through a link at its final name, a regular file, read
// whole (exactly its size). The bytes are wiped and the file closed when the object goes.
class LibraryFile {
 public:
  // Null when the path cannot be opened, is no regular file, or reads short.
  static std::unique_ptr<LibraryFile> open(const std::string& path);
  ~LibraryFile();
  LibraryFile(const LibraryFile&) = delete;
  LibraryFile& operator=(const LibraryFile&) = delete;

  const std::string& path() const { return m_path; }
  const std::vector<unsigned char>& bytes() const { return m_bytes; }

 private:
  LibraryFile(std::string path, int fd, std::vector<unsigned char> bytes)
      : m_path(std::move(path)), m_fd(fd), m_bytes(std::move(bytes)) {}
  std::string m_path;
  int m_fd;
  std::vector<unsigned char> m_bytes;
};

// Loads the bytes read from the file as a library with local binding. The handle counts
// references as LoadLibraryW's does (FreeLibrary drops one); GetProcAddress resolves on this very
// object, and LoadLibraryA of the file's path answers it again (one more reference) while it is
// loaded. Null when the bytes do not load.
HMODULE loadVerifiedLibrary(const LibraryFile& file);

// For GetProcAddress and FreeLibrary: true when the module is a verified load (then the answer
// is in the out argument).
bool verifiedLibrarySymbol(HMODULE module, const char* name, void*& symbol);
bool releaseVerifiedLibrary(HMODULE module, BOOL& released);
// The verified load of the path, with one more reference; null when there is none.
HMODULE referenceVerifiedLibrary(const std::string& path);

}  // namespace platform
