#include "platform/accountkey.h"

#include <fcntl.h>
#include <linux/keyctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/winerror.h"

namespace platform {
namespace {

constexpr char kKeyDescription[] = "kelvane:memprotect";
constexpr char kKeyFileName[] = "kelvane-memprotect.key";
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kRamfsMagic = 0x858458f6;
// Read-only once made: the possessor may view, read, search, link and set attributes, the
// account's other processes view, read and search; nobody writes (so add_key cannot replace it).
// (The kernel's permission bits: possessor in the top byte, user in the next; view 01, read 02,
// write 04, search 08, link 10, set attributes 20.)
constexpr unsigned long kReadOnly = 0x3B000000ul | 0x000B0000ul;
constexpr unsigned long kPossessorWrite = 0x04000000ul;

std::atomic<bool> g_keyringAllowed{true};

struct Cached {
  std::mutex mutex;
  bool valid = false;
  uid_t uid = 0;
  unsigned char key[kAccountKeyBytes] = {};
};

Cached& cached() {
  static auto* c = new Cached;  // never destroyed: protection may run from static destructors
  return *c;
}

struct Wiped {
  unsigned char bytes[kAccountKeyBytes] = {};
  ~Wiped() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

enum class Found { Key, None, Unusable, Refused };

long keyctl(int operation, unsigned long a, unsigned long b, unsigned long c, unsigned long d) {
  return ::syscall(SYS_keyctl, operation, a, b, c, d);
}

// Reads the key of that serial; a key of any other length is no key of ours.
Found readKeyring(long serial, unsigned char (&out)[kAccountKeyBytes]) {
  unsigned char buffer[kAccountKeyBytes + 1];
  const long n = keyctl(KEYCTL_READ, static_cast<unsigned long>(serial), reinterpret_cast<unsigned long>(buffer),
                        sizeof buffer, 0);
  Found found = Found::Refused;
  if (n == static_cast<long>(kAccountKeyBytes)) {
    std::memcpy(out, buffer, kAccountKeyBytes);
    found = Found::Key;
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return found;
}

long searchKeyring() {
  return keyctl(KEYCTL_SEARCH, static_cast<unsigned long>(KEY_SPEC_USER_KEYRING),
                reinterpret_cast<unsigned long>("user"), reinterpret_cast<unsigned long>(kKeyDescription), 0);
}

// The keyring's key; with `add`, one of those bytes is made when there is none. Unusable when the
// system allows no keyring to this process.
Found keyringKey(const unsigned char* add, unsigned char (&out)[kAccountKeyBytes]) {
  if (!g_keyringAllowed.load()) return Found::Unusable;
  long serial = searchKeyring();
  if (serial < 0 && errno != ENOKEY) return Found::Unusable;
  if (serial < 0) {
    if (add == nullptr) return Found::None;
    serial = ::syscall(SYS_add_key, "user", kKeyDescription, add, kAccountKeyBytes, KEY_SPEC_USER_KEYRING);
    // EACCES: another process made it first and already made it read-only.
    if (serial < 0 && errno == EACCES) serial = searchKeyring();
    if (serial < 0) return Found::Unusable;
  }
  // Fixed before it is read: a process that raced to add its own value replaced it before this.
  keyctl(KEYCTL_SETPERM, static_cast<unsigned long>(serial), kReadOnly, 0, 0);
  return readKeyring(serial, out);
}

// Makes the keyring hold this key: added when it has none, and one that differs (left there by a
// process that had no runtime folder, or by an earlier login whose folder is gone) is replaced,
// so that the processes that reach the keyring alone take the key of the others.
void keepInKeyring(const unsigned char (&key)[kAccountKeyBytes]) {
  Wiped there;
  if (keyringKey(key, there.bytes) != Found::Key || std::memcmp(there.bytes, key, kAccountKeyBytes) == 0) return;
  const long serial = searchKeyring();
  if (serial < 0) return;
  const auto id = static_cast<unsigned long>(serial);
  if (keyctl(KEYCTL_SETPERM, id, kReadOnly | kPossessorWrite, 0, 0) == 0)
    keyctl(KEYCTL_UPDATE, id, reinterpret_cast<unsigned long>(key), kAccountKeyBytes, 0);
  keyctl(KEYCTL_SETPERM, id, kReadOnly, 0, 0);
}

// The account's runtime folder when it is its own and on tmpfs; empty otherwise.
std::string runtimeFolder() {
  std::vector<std::string> candidates;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') candidates.emplace_back(runtime);
  candidates.push_back("/run/user/" + std::to_string(::geteuid()));
  for (const std::string& folder : candidates) {
    struct stat st {};
    struct statfs fs {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0 && ::statfs(folder.c_str(), &fs) == 0 &&
        (static_cast<long>(fs.f_type) == kTmpfsMagic || static_cast<long>(fs.f_type) == kRamfsMagic))
      return folder;
  }
  return {};
}

Found readKeyFile(const std::string& path, unsigned char (&out)[kAccountKeyBytes]) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? Found::None : Found::Refused;
  struct stat st {};
  Wiped content;
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
      st.st_size == static_cast<off_t>(kAccountKeyBytes))
    n = ::read(fd, content.bytes, kAccountKeyBytes);
  ::close(fd);
  if (n != static_cast<ssize_t>(kAccountKeyBytes)) return Found::Refused;
  std::memcpy(out, content.bytes, kAccountKeyBytes);
  return Found::Key;
}

// Writes the key beside the file and links it into place: when another process was first, its
// key stands and is read.
Found createKeyFile(const std::string& folder, const std::string& path, const unsigned char (&key)[kAccountKeyBytes],
                    unsigned char (&out)[kAccountKeyBytes]) {
  unsigned char tag[8];
  if (RAND_bytes(tag, sizeof tag) != 1) return Found::Refused;
  std::string temp = folder + "/.kelvane-memprotect.";
  for (unsigned char b : tag) temp += "0123456789abcdef"[b & 15];
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Found::Refused;
  const bool written =
      ::fchmod(fd, 0600) == 0 && ::write(fd, key, kAccountKeyBytes) == static_cast<ssize_t>(kAccountKeyBytes);
  ::close(fd);
  const bool linked = written && ::link(temp.c_str(), path.c_str()) == 0;
  ::unlink(temp.c_str());
  if (!written) return Found::Refused;
  if (!linked) return readKeyFile(path, out);
  std::memcpy(out, key, kAccountKeyBytes);
  return Found::Key;
}

// One key for the account, whichever storage each of its processes reaches. The runtime folder's
// file comes first: every process that has the folder reads it, keyring or not. When it has no
// key yet, the keyring's (made by a process without the folder) is put there, else a fresh one;
// the keyring is then made to hold the file's key too, for the processes that reach the keyring
// alone. Without a runtime folder the keyring holds the key alone.
Found lookUp(unsigned char (&out)[kAccountKeyBytes]) {
  Wiped candidate;
  const std::string folder = runtimeFolder();
  if (folder.empty()) {
    if (RAND_bytes(candidate.bytes, sizeof candidate.bytes) != 1) return Found::Refused;
    return keyringKey(candidate.bytes, out);
  }
  const std::string path = folder + "/" + kKeyFileName;
  Found inFile = readKeyFile(path, out);
  if (inFile == Found::None) {
    if (keyringKey(nullptr, candidate.bytes) != Found::Key && RAND_bytes(candidate.bytes, sizeof candidate.bytes) != 1)
      return Found::Refused;
    inFile = createKeyFile(folder, path, candidate.bytes, out);
  }
  if (inFile == Found::Key) keepInKeyring(out);
  return inFile;
}

}  // namespace

bool accountKey(unsigned char (&key)[kAccountKeyBytes], DWORD& error) {
  Cached& c = cached();
  std::lock_guard<std::mutex> lock(c.mutex);
  const uid_t self = ::geteuid();
  if (!c.valid || c.uid != self) {
    c.valid = false;
    const Found found = lookUp(c.key);
    if (found != Found::Key) {
      OPENSSL_cleanse(c.key, sizeof c.key);
      // No memory-backed storage of the account (or a key there that is not one): fail closed.
      error = ERROR_ACCESS_DENIED;
      return false;
    }
    c.valid = true;
    c.uid = self;
  }
  std::memcpy(key, c.key, kAccountKeyBytes);
  return true;
}

void setAccountKeyringAllowed(bool allowed) {
  g_keyringAllowed.store(allowed);
  Cached& c = cached();
  std::lock_guard<std::mutex> lock(c.mutex);
  OPENSSL_cleanse(c.key, sizeof c.key);
  c.valid = false;
}

}  // namespace platform
