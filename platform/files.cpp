/*
 * Opens and inspects files for callers that pass Windows style paths, turning backslashes into
 * slashes before each system call that takes a path. The openers refuse a symbolic link as the
 * last path component, then judge the file by fstat on the descriptor they hold, so that the file
 * checked is the file used. The wide-character overloads convert to UTF-8 and defer to the narrow
 * ones.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/textconv.h"

namespace platform {

std::string nativePath(const std::string& path) {
  std::string out = path;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string nativePath(const std::u16string& path) { return nativePath(utf16ToUtf8(path)); }

bool readOwnerOnlyFile(const std::string& path, unsigned char* buffer, std::size_t capacity, std::size_t& length) {
  length = 0;
  const int fd = open(nativePath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  // The mask 077 covers all group and other bits: mode 0600 gives 0 and passes, 0640 gives 040 and
  // is refused.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
            (st.st_uid == geteuid() || st.st_uid == 0) && static_cast<std::size_t>(st.st_size) <= capacity;
  while (ok && length < capacity) {
    const ssize_t n = read(fd, buffer + length, capacity - length);
    if (n < 0) ok = false;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  // A file that grew past its checked size is refused as well.
  unsigned char extra = 0;
  // The loop also stops at a full buffer, so one more read must report end of file; a file of
  // exactly capacity bytes passes.
  if (ok && length == capacity && read(fd, &extra, 1) != 0) ok = false;
  close(fd);
  if (!ok) {
    // Volatile keeps the compiler from dropping these stores as dead.
    volatile unsigned char* wipe = buffer;
    for (std::size_t i = 0; i < length; ++i) wipe[i] = 0;
    length = 0;
  }
  return ok;
}

}  // namespace platform

FILE* md_fsopen(const char* fileName, const char* mode, int) {
  if (fileName == nullptr || mode == nullptr || *mode == 0) return nullptr;
  int flags = O_NOFOLLOW | O_CLOEXEC;
  bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      flags |= plus ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      return nullptr;
  }
  std::string path = platform::nativePath(std::string(fileName));
  int fd = open(path.c_str(), flags, S_IRUSR | S_IWUSR);
  if (fd < 0) return nullptr;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  std::string cmode;
  // Text and binary do not differ on Linux, so "rb+" becomes "r+". fdopen does not truncate;
  // O_TRUNC above did that for "w".
  for (const char* m = mode; *m; ++m)
    if (*m != 't' && *m != 'b') cmode += *m;
  FILE* file = fdopen(fd, cmode.c_str());
  if (file == nullptr) close(fd);
  return file;
}

FILE* md_wfsopen(const char16_t* fileName, const char16_t* mode, int shareFlag) {
  if (fileName == nullptr || mode == nullptr) return nullptr;
  return md_fsopen(platform::utf16ToUtf8(fileName).c_str(), platform::utf16ToUtf8(mode).c_str(), shareFlag);
}

bool md_isPrivateFile(FILE* file) {
  if (file == nullptr) return false;
  struct stat st{};
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  // Execute bits are not tested: 0711 passes here, though readOwnerOnlyFile would refuse it.
  return (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) == 0;
}

int md_stat(const char* path, bool* isDirectory) {
  if (path == nullptr) return -1;
  struct stat st{};
  // stat follows links, so a dangling link counts as not existing.
  if (stat(platform::nativePath(std::string(path)).c_str(), &st) != 0) return -1;
  if (isDirectory != nullptr) *isDirectory = S_ISDIR(st.st_mode);
  return 0;
}
