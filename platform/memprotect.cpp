#include "platform/memprotect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/accountkey.h"
#include "platform/winerror.h"

namespace platform {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kIvBytes = 16;
constexpr std::size_t kBootIdBytes = 36;  // /proc/sys/kernel/random/boot_id without newline
constexpr std::size_t kKeyFileBytes = kKeyBytes + kIvBytes + kBootIdBytes;
constexpr const char* kDefaultKeyFile = "/run/kelvane/memprotect.key";

struct KeyMaterial {
  unsigned char bytes[kKeyBytes + kIvBytes] = {};
  bool valid = false;
  void clear() {
    OPENSSL_cleanse(bytes, sizeof bytes);
    valid = false;
  }
  ~KeyMaterial() { clear(); }
};

std::mutex g_keyMutex;
KeyMaterial g_processKey;
KeyMaterial g_bootKey;
std::string g_keyFile = kDefaultKeyFile;
std::atomic<MemoryProtection*> g_backend{nullptr};

bool readBootId(char (&id)[kBootIdBytes]) {
  const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, id, kBootIdBytes);
  ::close(fd);
  return n == static_cast<ssize_t>(kBootIdBytes);
}

bool readFully(int fd, unsigned char* out, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::read(fd, out + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

enum class KeyFile { Loaded, Missing, Stale, Refused };

// Reads the boot key when the file is root's alone and belongs to this boot.
KeyFile loadBootKey(const std::string& path, const char (&bootId)[kBootIdBytes], KeyMaterial& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? KeyFile::Missing : KeyFile::Refused;
  struct stat st {};
  unsigned char content[kKeyFileBytes] = {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                  (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(kKeyFileBytes) &&
                  readFully(fd, content, kKeyFileBytes);
  ::close(fd);
  KeyFile result = KeyFile::Refused;
  if (ok && std::memcmp(content + kKeyBytes + kIvBytes, bootId, kBootIdBytes) != 0) {
    result = KeyFile::Stale;
  } else if (ok) {
    std::memcpy(key.bytes, content, kKeyBytes + kIvBytes);
    key.valid = true;
    result = KeyFile::Loaded;
  }
  OPENSSL_cleanse(content, sizeof content);
  return result;
}

// Root only: writes a fresh key for this boot next to the file and renames it into place.
bool createBootKey(const std::string& path, const char (&bootId)[kBootIdBytes]) {
  if (::geteuid() != 0) return false;
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash != 0) {
    const std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  unsigned char content[kKeyFileBytes] = {};
  if (RAND_bytes(content, kKeyBytes + kIvBytes) != 1) return false;
  std::memcpy(content + kKeyBytes + kIvBytes, bootId, kBootIdBytes);
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
  bool ok = false;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ok = ::write(fd, content, kKeyFileBytes) == static_cast<ssize_t>(kKeyFileBytes) && ::fsync(fd) == 0;
    ::close(fd);
    // A key of this boot that another process put in place first stands (its values may be
    // protected already); only one of an earlier boot is replaced.
    if (ok && ::link(temp.c_str(), path.c_str()) != 0) {
      KeyMaterial probe;
      const KeyFile existing = errno == EEXIST ? loadBootKey(path, bootId, probe) : KeyFile::Refused;
      ok = existing == KeyFile::Loaded || (existing == KeyFile::Stale && ::rename(temp.c_str(), path.c_str()) == 0);
    }
    ::unlink(temp.c_str());
  }
  OPENSSL_cleanse(content, sizeof content);
  return ok;
}

// Fills `key` for the mode; false when no key can be had (the call then fails closed).
bool keyFor(DWORD flags, KeyMaterial& key, DWORD& error) {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  if (flags == CRYPTPROTECTMEMORY_SAME_PROCESS) {
    if (!g_processKey.valid) {
      if (RAND_bytes(g_processKey.bytes, sizeof g_processKey.bytes) != 1) {
        g_processKey.clear();
        error = static_cast<DWORD>(NTE_FAIL);
        return false;
      }
      g_processKey.valid = true;
    }
    std::memcpy(key.bytes, g_processKey.bytes, sizeof key.bytes);
    key.valid = true;
    return true;
  }
  // Cross process, another account than root: its own key (accountkey.h).
  if (::geteuid() != 0) {
    unsigned char account[kAccountKeyBytes];
    static_assert(kAccountKeyBytes == sizeof key.bytes);
    if (!accountKey(account, error)) return false;
    std::memcpy(key.bytes, account, sizeof key.bytes);
    OPENSSL_cleanse(account, sizeof account);
    key.valid = true;
    return true;
  }
  // Root: the machine key of this boot, read once per process (a process lives in one boot).
  if (!g_bootKey.valid) {
    char bootId[kBootIdBytes];
    if (!readBootId(bootId)) {
      error = ERROR_NOT_SUPPORTED;
      return false;
    }
    // A file that is not root's alone (or is a link) is left as it is and refused: it may have
    // been tampered with. Only a missing file or one of an earlier boot is replaced, by root.
    KeyFile state = loadBootKey(g_keyFile, bootId, g_bootKey);
    if ((state == KeyFile::Missing || state == KeyFile::Stale) && createBootKey(g_keyFile, bootId))
      state = loadBootKey(g_keyFile, bootId, g_bootKey);
    if (state != KeyFile::Loaded) {
      g_bootKey.clear();
      error = ERROR_ACCESS_DENIED;
      return false;
    }
  }
  std::memcpy(key.bytes, g_bootKey.bytes, sizeof key.bytes);
  key.valid = true;
  return true;
}

BOOL checkArguments(void* data, DWORD length, DWORD flags) {
  if ((length % CRYPTPROTECTMEMORY_BLOCK_SIZE) != 0 || (data == nullptr && length != 0) ||
      (flags != CRYPTPROTECTMEMORY_SAME_PROCESS && flags != CRYPTPROTECTMEMORY_CROSS_PROCESS &&
       flags != CRYPTPROTECTMEMORY_SAME_LOGON)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (flags == CRYPTPROTECTMEMORY_SAME_LOGON) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  return TRUE;
}

// The provider's AES-256-CBC, fetched once per process rather than by every initialisation.
const EVP_CIPHER* aes256Cbc() {
  static const EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return fetched != nullptr ? fetched : EVP_aes_256_cbc();
}

// AES-256-CBC without padding, in place.
BOOL transform(void* data, DWORD length, DWORD flags, bool encrypt) {
  if (!checkArguments(data, length, flags)) return FALSE;
  if (length == 0) return TRUE;
  KeyMaterial key;
  DWORD error = 0;
  if (!keyFor(flags, key, error)) {
    SetLastError(error);
    return FALSE;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = ctx != nullptr &&
            EVP_CipherInit_ex(ctx, aes256Cbc(), nullptr, key.bytes, key.bytes + kKeyBytes,
                              encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  auto* bytes = static_cast<unsigned char*>(data);
  int written = 0;
  ok = ok && EVP_CipherUpdate(ctx, bytes, &written, bytes, static_cast<int>(length)) == 1 &&
       written == static_cast<int>(length);
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    SetLastError(static_cast<DWORD>(NTE_FAIL));
    return FALSE;
  }
  return TRUE;
}

// The keys derived for each purpose, with the cross-process key each came from: the same key
// gives the same derivation, which is made once.
struct Derived {
  std::string purpose;
  unsigned char source[kKeyBytes];
  unsigned char key[kAtRestKeyBytes];
};
std::mutex g_derivedMutex;
std::vector<Derived>* g_derived = new std::vector<Derived>;  // never destroyed: used from static destructors

// HKDF-SHA-256 over the cross-process key, the purpose as its information: the at-rest cipher
// never uses the memory protection's own key.
BOOL deriveAtRestKey(const char* purpose, unsigned char (&out)[kAtRestKeyBytes]) {
  KeyMaterial key;
  DWORD error = 0;
  if (!keyFor(CRYPTPROTECTMEMORY_CROSS_PROCESS, key, error)) {
    SetLastError(error);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(g_derivedMutex);
  for (const Derived& known : *g_derived)
    if (known.purpose == purpose && CRYPTO_memcmp(known.source, key.bytes, kKeyBytes) == 0) {
      std::memcpy(out, known.key, kAtRestKeyBytes);
      return TRUE;
    }
  // The provider's HKDF, fetched once per process rather than by every derivation.
  static EVP_KDF* const hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = hkdf != nullptr ? EVP_KDF_CTX_new(hkdf) : nullptr;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.bytes, kKeyBytes),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(purpose), std::strlen(purpose)),
      OSSL_PARAM_construct_end()};
  const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out, kAtRestKeyBytes, params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) {
    OPENSSL_cleanse(out, kAtRestKeyBytes);
    SetLastError(static_cast<DWORD>(NTE_FAIL));
    return FALSE;
  }
  // One derivation per purpose is kept: the one of the current key.
  auto kept = std::find_if(g_derived->begin(), g_derived->end(), [&](const Derived& d) { return d.purpose == purpose; });
  if (kept == g_derived->end()) kept = g_derived->insert(g_derived->end(), Derived{purpose, {}, {}});
  std::memcpy(kept->source, key.bytes, kKeyBytes);
  std::memcpy(kept->key, out, kAtRestKeyBytes);
  return TRUE;
}

class AesMemoryProtection : public MemoryProtection {
 public:
  BOOL protect(void* data, DWORD length, DWORD flags) override { return transform(data, length, flags, true); }
  BOOL unprotect(void* data, DWORD length, DWORD flags) override {
    return transform(data, length, flags, false);
  }
  BOOL atRestKey(const char* purpose, unsigned char (&key)[kAtRestKeyBytes]) override {
    return deriveAtRestKey(purpose, key);
  }
};

}  // namespace

MemoryProtection& defaultMemoryProtection() {
  static AesMemoryProtection backend;
  return backend;
}

MemoryProtection* setMemoryProtection(MemoryProtection* backend) { return g_backend.exchange(backend); }

namespace {
std::atomic<WritePointerCheck> g_writePointerCheck{nullptr};
}  // namespace

WritePointerCheck setWritePointerCheck(WritePointerCheck check) { return g_writePointerCheck.exchange(check); }

void setCrossProcessKeyFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  g_keyFile = path.empty() ? kDefaultKeyFile : path;
  g_bootKey.clear();
}

}  // namespace platform

namespace {
platform::MemoryProtection& backend() {
  platform::MemoryProtection* installed = platform::g_backend.load();
  return installed != nullptr ? *installed : platform::defaultMemoryProtection();
}
}  // namespace

BOOL platform::atRestKey(const char* purpose, unsigned char (&key)[kAtRestKeyBytes]) {
  return backend().atRestKey(purpose, key);
}

BOOL CryptProtectMemory(LPVOID pDataIn, DWORD cbDataIn, DWORD dwFlags) {
  return backend().protect(pDataIn, cbDataIn, dwFlags);
}

BOOL CryptUnprotectMemory(LPVOID pDataIn, DWORD cbDataIn, DWORD dwFlags) {
  return backend().unprotect(pDataIn, cbDataIn, dwFlags);
}

BOOL IsBadWritePtr(LPVOID lp, UINT_PTR ucb) {
  if (platform::WritePointerCheck check = platform::g_writePointerCheck.load()) return check(lp, ucb);
  return lp == nullptr && ucb != 0 ? TRUE : FALSE;
}
