/*
 * Keeps generic credentials as one file each, in folders that belong to the calling account alone,
 * behind the Win32 calls CredWriteA, CredReadA, CredDeleteA and CredFree. Target name and type are
 * hashed into the file name, and the persistence picks the folder. A write checks its arguments,
 * opens the folder step by step, seals the blob with AES-256-GCM over the header and renames the
 * file into place; a read goes the other way and removes files it finds damaged. The folder roots,
 * call counters and scripted failures share one state behind a mutex.
 */
#include "platform/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/memprotect.h"
#include "platform/process.h"
#include "platform/winerror.h"

namespace platform {
namespace {

constexpr char kMagic[4] = {'K', 'C', 'R', '3'};
// One bound for target name, comment and user name: CredWriteA refuses a longer target and cuts
// the other two, and decodeCredentialFile refuses a file that exceeds it.
constexpr std::size_t kMaxText = CRED_MAX_GENERIC_TARGET_NAME_LENGTH;
// 12 bytes is the IV length OpenSSL assumes for GCM, so neither sealing nor opening sets one;
// another size would need that extra control call in both.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Limit for the blob field in a file, which holds nonce, ciphertext and tag and so is 28 bytes
// longer than the caller's blob.
constexpr std::size_t kMaxSealedBlob = CRED_MAX_CREDENTIAL_BLOB_SIZE + kNonceBytes + kTagBytes;
// Passed to atRestKey by CredWriteA and CredReadA alike; the two must keep using the same text.
constexpr char kStorePurpose[] = "kelvane credential store";

// Process-wide settings and test hooks; the functions here hold the mutex while they touch the
// other fields.
struct StoreState {
  std::mutex mutex;
  // Empty means the default, which credentialFolder works out anew at each lookup.
  std::string localMachineRoot;
  std::string sessionsRoot;
  // Indexed by the numeric value of CredentialCall, so a value above 2 would need a larger array.
  unsigned calls[3] = {};
  std::deque<std::pair<CredentialCall, DWORD>> failures;
};

// Allocated once and never freed, so the store still works when called from destructors that run
// at process exit.
StoreState& state() {
  static auto* s = new StoreState;
  return *s;
}

// Takes the variable only when it is an absolute path; unset, empty or relative values give the
// fallback.
std::string environmentOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value == '/' ? std::string(value) : fallback;
}

// With neither XDG_DATA_HOME nor HOME set this gives /root/.local/share/kelvane/credentials. HOME
// is taken as it stands; a relative one leads to a path that openPrivateFolder refuses.
std::string defaultLocalMachineRoot() {
  const char* home = std::getenv("HOME");
  const std::string dataHome = environmentOr("XDG_DATA_HOME", std::string(home != nullptr ? home : "/root") + "/.local/share");
  return dataHome + "/kelvane/credentials";
}

// Without a runtime folder the effective user id goes into the name, as in
// /tmp/kelvane-credentials-1000, so that accounts sharing /tmp do not meet in one folder.
std::string defaultSessionsRoot() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') return std::string(runtime) + "/kelvane-credentials";
  return "/tmp/kelvane-credentials-" + std::to_string(::geteuid());
}

// Counts the call and takes its scripted failure, if any (0: none).
DWORD enterCall(CredentialCall call) {
  // The public calls come here before they look at their arguments, so calls that are then refused
  // count too.
  StoreState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.calls[static_cast<int>(call)];
  // Takes the oldest entry for this call and leaves those of other calls in place: with (Write,
  // 5), (Read, 2) queued, a Read gets 2 and the Write entry still waits.
  for (auto it = s.failures.begin(); it != s.failures.end(); ++it)
    if (it->first == call) {
      const DWORD error = it->second;
      s.failures.erase(it);
      return error;
    }
  return 0;
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A store folder held open (as a path: a folder on the way may be one the caller may only pass
// through), so that what is read, written, renamed or removed in it happens in the folder that
// was checked, whatever is done to its path meanwhile.
class PrivateFolder {
 public:
  // The descriptor has a single owner: declaring the moves rules out copies, which would close it
  // twice. An empty holder has -1.
  PrivateFolder() = default;
  explicit PrivateFolder(int fd) : m_fd(fd) {}
  ~PrivateFolder() {
    if (m_fd >= 0) ::close(m_fd);
  }
  PrivateFolder(PrivateFolder&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  // Swapping hands the old descriptor to the source. In the walk of openPrivateFolder the source
  // is a temporary, so the parent folder is closed at the end of that statement, after the child
  // was opened through it.
  PrivateFolder& operator=(PrivateFolder&& other) noexcept {
    std::swap(m_fd, other.m_fd);
    return *this;
  }
  explicit operator bool() const { return m_fd >= 0; }
  // Lent for the *at calls; the holder still closes it, so it must outlive their use.
  int fd() const { return m_fd; }

 private:
  int m_fd = -1;
};

// A folder on the way to a store folder: a folder (not a link, as it is opened without following
// one) of root or of the caller, that no other account may change; a folder that others may write
// in only when it is root's and sticky (as /tmp), so that what another account makes in it is
// refused by the check of the next folder.
bool isSafeFolder(const struct stat& st) {
  // The effective id is compared because it is the one the kernel uses for file access and for the
  // owner of new files.
  if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid())) return false;
  // 022 are the write bits of group and others. A root folder of mode 0755 passes by the first
  // half; /tmp with 1777 fails that and passes by the second, being root's and sticky.
  return (st.st_mode & 022) == 0 || (st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0);
}

// Opens the store folder at the absolute path through every folder on the way, each one checked
// before the next is looked up in it; with create, a missing one is made 0700 first. The store
// folder itself must be the caller's alone (owner, no group or other rights). An empty holder
// when any of them is missing, a link, another account's or open to others.
PrivateFolder openPrivateFolder(const std::string& path, bool create) {
  // A relative path would depend on the current directory, which the walk from the root never
  // checks.
  if (path.empty() || path[0] != '/') return {};
  PrivateFolder folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::size_t start = 1;
  // Declared outside the loop because the stricter test after it needs the details of the last
  // folder opened.
  struct stat st {};
  while (folder) {
    // Checks the opened descriptor, not the path, so the answer holds for the very folder in which
    // the next name is looked up.
    if (::fstat(folder.fd(), &st) != 0 || !isSafeFolder(st)) return {};
    while (start < path.size() && path[start] == '/') ++start;
    // Repeated and trailing slashes are skipped: "/a//b/" yields "a", then "b", then start reaches
    // 6, the length, and the loop ends with st describing b.
    if (start >= path.size()) break;
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string name = path.substr(start, end - start);
    start = end;
    // ".." would step out of the chain of folders checked so far; both names are refused rather
    // than resolved.
    if (name == "." || name == "..") return {};
    // With O_NOFOLLOW and O_DIRECTORY together a symbolic link in this place fails to open instead
    // of leading elsewhere.
    int next = ::openat(folder.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // EEXIST means another process made the folder in between. It is opened like any other, and
    // the next pass checks its owner and mode, so losing that race does no harm.
    if (next < 0 && errno == ENOENT && create && (::mkdirat(folder.fd(), name.c_str(), 0700) == 0 || errno == EEXIST))
      next = ::openat(folder.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A failed open stores -1, which ends the loop and is caught by the test below.
    folder = PrivateFolder(next);
  }
  // Stricter than for the folders on the way: root's ownership is not enough unless the caller is
  // root, and even read rights for others (0755) are refused.
  if (!folder || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return {};
  return folder;
}

// Makes every missing folder of the path 0700, checking each one on the way.
PrivateFolder makePrivateFolder(const std::string& path) { return openPrivateFolder(path, true); }

// Least significant byte first whatever the host's order: 0x12345678 becomes 78 56 34 12.
// Reader::number is the counterpart.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A length of four bytes and then the bytes, with no terminator: "ab" becomes 02 00 00 00 61 62.
template <class Range>
void putField(std::vector<uint8_t>& out, const Range& bytes) {
  putU32(out, static_cast<uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Cursor over bytes it does not own. Each read compares with m_left before touching the data, so
// truncated input gives false; after a false the position may already have moved, and decoding
// must stop.
class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : m_data(data), m_left(size) {}
  bool u32(uint32_t& v) {
    uint64_t wide = 0;
    if (!number(4, wide)) return false;
    v = static_cast<uint32_t>(wide);
    return true;
  }
  bool u64(uint64_t& v) { return number(8, v); }
  template <class Out>
  bool field(Out& out, std::size_t limit) {
    uint32_t length = 0;
    if (!u32(length) || length > limit || length > m_left) return false;
    out.assign(m_data, m_data + length);
    skip(length);
    return true;
  }
  bool bytes(const char* expected, std::size_t n) {
    if (m_left < n || std::memcmp(m_data, expected, n) != 0) return false;
    skip(n);
    return true;
  }
  // Lets the decoder refuse a file with bytes after its last field.
  bool atEnd() const { return m_left == 0; }

 private:
  bool number(int width, uint64_t& v) {
    if (m_left < static_cast<std::size_t>(width)) return false;
    v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(m_data[i]) << (8 * i);
    skip(static_cast<std::size_t>(width));
    return true;
  }
  // Callers have already checked that n bytes are left; otherwise m_left would wrap around.
  void skip(std::size_t n) {
    m_data += n;
    m_left -= n;
  }
  const uint8_t* m_data;
  std::size_t m_left;
};

// Gives 64 lowercase hex digits, so a target name with slashes or of great length still makes a
// valid file name.
std::string hexDigest(const std::string& text) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Reads a private regular file of the folder whole; nullopt when it is missing or refused.
std::optional<std::vector<uint8_t>> readPrivateFile(const PrivateFolder& folder, const std::string& name) {
  // The last component may not be a link either, and the checks below are made on the opened file,
  // so they hold for what is read.
  const int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::vector<uint8_t>> result;
  // The size is bounded before the buffer is allocated. The largest valid file has 40 bytes of
  // fixed fields and lengths, 28 of nonce and tag, three texts and the blob; the fourth kMaxText
  // is slack.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
      st.st_size <= static_cast<off_t>(4 * kMaxText + CRED_MAX_CREDENTIAL_BLOB_SIZE + 64)) {
    std::vector<uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file got shorter since fstat; done then stays below the size and the part
      // read is wiped, not returned.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done == bytes.size()) result = std::move(bytes);
    else OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  ::close(fd);
  return result;
}

// Writes next to the file in the folder and renames it into place.
bool writePrivateFile(const PrivateFolder& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
  static std::atomic<unsigned> s_serial{0};
  // Process id and serial keep concurrent writers, in this process and in others, from sharing a
  // temporary file.
  const std::string temp = ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++s_serial);
  const int fd = ::openat(folder.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The umask may have taken bits from the mode given to openat; fchmod sets exactly 0600. A short
  // write counts as failure, and the data is synced before the rename so that the final name does
  // not point to contents not yet on disk.
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  ok = ok && ::renameat(folder.fd(), temp.c_str(), folder.fd(), name.c_str()) == 0;
  // Whatever step failed, the temporary file goes and an earlier file under the final name is
  // untouched.
  if (!ok) ::unlinkat(folder.fd(), temp.c_str(), 0);
  return ok;
}

// The checked folder of a persistence kind when it exists; empty without one.
PrivateFolder existingFolder(DWORD persist) {
  const std::string path = credentialFolder(persist);
  return path.empty() ? PrivateFolder() : openPrivateFolder(path, false);
}

// Counts 100 ns steps from 1601, as FILETIME does: one second after the Unix epoch is
// 116444736010000000.
uint64_t nowFileTime() {
  using namespace std::chrono;
  constexpr uint64_t kEpochDifference = 116444736000000000ull;  // 1601 to 1970 in 100 ns
  return kEpochDifference +
         static_cast<uint64_t>(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100);
}

// Sits in front of the record that CredReadA returns and tells CredFree how many bytes to wipe.
struct ReadBlock {
  std::size_t size;
  std::size_t pad;
};
// 16 bytes keep the CREDENTIALA behind it at the alignment calloc gives on 64-bit platforms;
// without the pad it would be 8.
static_assert(sizeof(ReadBlock) == 16);

}  // namespace

// Used twice: as the start of the file and as the associated data of the cipher. A change in
// fields or order therefore has to be matched in decodeCredentialFile, and it makes blobs sealed
// before it fail to open.
std::vector<uint8_t> credentialFileHeader(const StoredCredential& c) {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  putU32(out, c.type);
  putU32(out, c.persist);
  putU32(out, c.flags);
  putU64(out, c.lastWritten);
  putField(out, c.targetName);
  putField(out, c.comment);
  putField(out, c.userName);
  return out;
}

// Expects c.blob to be sealed already; it is written as it is.
std::vector<uint8_t> encodeCredentialFile(const StoredCredential& c) {
  std::vector<uint8_t> out = credentialFileHeader(c);
  putField(out, c.blob);
  return out;
}

// All or nothing: a wrong magic, a field over its limit, a missing or surplus byte or an empty
// target name gives nullopt. The blob comes back still sealed, and the header is not proven
// genuine until openCredentialBlob succeeds.
std::optional<StoredCredential> decodeCredentialFile(const uint8_t* data, std::size_t size) {
  if (data == nullptr) return std::nullopt;
  Reader in(data, size);
  StoredCredential c;
  if (!in.bytes(kMagic, 4) || !in.u32(c.type) || !in.u32(c.persist) || !in.u32(c.flags) || !in.u64(c.lastWritten) ||
      !in.field(c.targetName, kMaxText) || !in.field(c.comment, kMaxText) || !in.field(c.userName, kMaxText) ||
      !in.field(c.blob, kMaxSealedBlob) || !in.atEnd() || c.targetName.empty())
    return std::nullopt;
  return c;
}

// Returns nonce, ciphertext and tag in one run: a blob of 5 bytes gives 12 + 5 + 16 = 33. The
// header's own blob field is not looked at, but its other fields must be final, since opening
// needs exactly the same ones.
std::optional<std::vector<uint8_t>> sealCredentialBlob(const StoredCredential& header, const std::vector<uint8_t>& blob,
                                                       const unsigned char (&key)[kAtRestKeyBytes]) {
  if (blob.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) return std::nullopt;
  const std::vector<uint8_t> associated = credentialFileHeader(header);
  std::vector<uint8_t> sealed(kNonceBytes + blob.size() + kTagBytes);
  // GCM must not see the same nonce twice under one key, so each sealing draws a fresh one and
  // gives up when the generator fails.
  if (RAND_bytes(sealed.data(), static_cast<int>(kNonceBytes)) != 1) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The update with a NULL output feeds the associated data and has to come before the plaintext;
  // the tag can be fetched only after the final step.
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, sealed.data()) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &n, associated.data(), static_cast<int>(associated.size())) == 1 &&
            EVP_EncryptUpdate(ctx, sealed.data() + kNonceBytes, &n, blob.data(), static_cast<int>(blob.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, sealed.data() + kNonceBytes + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                                sealed.data() + kNonceBytes + blob.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return sealed;
}

// Undoes sealCredentialBlob, rebuilding the associated data from the decoded header: a changed
// target, user name, date or persistence fails just as a changed blob or another key does.
std::optional<std::vector<uint8_t>> openCredentialBlob(const StoredCredential& file,
                                                       const unsigned char (&key)[kAtRestKeyBytes]) {
  const std::vector<uint8_t>& sealed = file.blob;
  // The lower bound keeps the subtraction below from wrapping; exactly 28 bytes stand for an empty
  // blob.
  if (sealed.size() < kNonceBytes + kTagBytes || sealed.size() > kMaxSealedBlob) return std::nullopt;
  const std::vector<uint8_t> associated = credentialFileHeader(file);
  const std::size_t length = sealed.size() - kNonceBytes - kTagBytes;
  std::vector<uint8_t> blob(length);
  // A copy, because the control call takes a pointer to non-const data.
  std::vector<uint8_t> tag(sealed.end() - kTagBytes, sealed.end());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The tag is compared in the final step. Until that succeeds, what the update wrote to blob is
  // unverified, which is why a failure wipes it.
  bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, sealed.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, associated.data(), static_cast<int>(associated.size())) == 1 &&
            EVP_DecryptUpdate(ctx, blob.data(), &n, sealed.data() + kNonceBytes, static_cast<int>(length)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, blob.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    OPENSSL_cleanse(blob.data(), blob.size());
    return std::nullopt;
  }
  return blob;
}

// Replaces both roots at once; an empty string restores that default. Other values must be
// absolute, or openPrivateFolder refuses them.
void setCredentialStoreRoots(const std::string& localMachineRoot, const std::string& sessionsRoot) {
  StoreState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.localMachineRoot = localMachineRoot;
  s.sessionsRoot = sessionsRoot;
}

// Session credentials get a subfolder per logon session, such as <sessions root>/7, and an empty
// result when the process has none. Local-machine and enterprise persistence share the other root.
std::string credentialFolder(DWORD persist) {
  std::string localMachine, sessions;
  {
    // The block ends the lock before processFacts is called, so no foreign code runs under the
    // mutex.
    StoreState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    localMachine = s.localMachineRoot.empty() ? defaultLocalMachineRoot() : s.localMachineRoot;
    sessions = s.sessionsRoot.empty() ? defaultSessionsRoot() : s.sessionsRoot;
  }
  if (persist == CRED_PERSIST_SESSION) {
    const std::optional<uint64_t> logon = processFacts().logonSessionId;
    return logon ? sessions + "/" + std::to_string(*logon) : std::string();
  }
  return localMachine;
}

// The type goes first, as in "1:name": digits up to the first colon, so two different pairs cannot
// give the same text to hash.
std::string credentialFileName(const std::string& targetName, DWORD type) {
  return hexDigest(std::to_string(type) + ":" + targetName);
}

unsigned credentialCallCount(CredentialCall call) {
  StoreState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.calls[static_cast<int>(call)];
}

// Each entry fails one call; two failures in a row take two entries. An error of 0 is used up
// without failing the call.
void scriptCredentialFailure(CredentialCall call, DWORD error) {
  StoreState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failures.emplace_back(call, error);
}

// Drops the failures not yet taken; the call counters keep their values.
void clearCredentialFailures() {
  StoreState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failures.clear();
}

}  // namespace platform

using platform::CredentialCall;

// Nothing touches the disk until the arguments have passed, and the entry in the other folder is
// removed only after the new file is in place, so a failed write leaves the earlier credential as
// it was.
BOOL CredWriteA(const CREDENTIALA* credential, DWORD flags) {
  if (const DWORD error = platform::enterCall(CredentialCall::Write)) return platform::fail(error);
  if (credential == nullptr || credential->TargetName == nullptr || *credential->TargetName == 0 ||
      std::strlen(credential->TargetName) > platform::kMaxText ||
      credential->CredentialBlobSize > CRED_MAX_CREDENTIAL_BLOB_SIZE ||
      (credential->CredentialBlob == nullptr && credential->CredentialBlobSize != 0))
    return platform::fail(ERROR_INVALID_PARAMETER);
  if (flags != 0 || credential->Flags != 0) return platform::fail(ERROR_INVALID_FLAGS);
  if (credential->Type != CRED_TYPE_GENERIC || credential->AttributeCount != 0) return platform::fail(ERROR_NOT_SUPPORTED);
  const DWORD persist = credential->Persist;
  if (persist != CRED_PERSIST_SESSION && persist != CRED_PERSIST_LOCAL_MACHINE && persist != CRED_PERSIST_ENTERPRISE)
    return platform::fail(ERROR_INVALID_PARAMETER);
  const std::string path = platform::credentialFolder(persist);
  if (path.empty()) return platform::fail(ERROR_NO_SUCH_LOGON_SESSION);
  // Every folder on the way is checked before anything is written there (fail closed).
  const platform::PrivateFolder folder = platform::makePrivateFolder(path);
  if (!folder) return platform::fail(ERROR_ACCESS_DENIED);

  // These fields are all set before sealing, because the header built from them is authenticated
  // together with the blob.
  platform::StoredCredential stored;
  stored.type = credential->Type;
  stored.persist = persist;
  stored.lastWritten = platform::nowFileTime();
  stored.targetName = credential->TargetName;
  // Overlong texts are cut to kMaxText rather than refused, which keeps the file within what
  // decodeCredentialFile accepts.
  if (credential->Comment != nullptr) stored.comment.assign(credential->Comment, strnlen(credential->Comment, platform::kMaxText));
  if (credential->UserName != nullptr) stored.userName.assign(credential->UserName, strnlen(credential->UserName, platform::kMaxText));
  // The blob is kept enciphered with the account's at-rest key, bound to its target; without a
  // key nothing is written (never the clear blob).
  unsigned char key[platform::kAtRestKeyBytes];
  if (!platform::atRestKey(platform::kStorePurpose, key)) return platform::fail(ERROR_ACCESS_DENIED);
  std::vector<uint8_t> clear(credential->CredentialBlob, credential->CredentialBlob + credential->CredentialBlobSize);
  std::optional<std::vector<uint8_t>> sealed = platform::sealCredentialBlob(stored, clear, key);
  // Key and clear copy are wiped before the result is looked at, so the failure path leaves
  // neither behind.
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(clear.data(), clear.size());
  if (!sealed) return platform::fail(static_cast<DWORD>(NTE_FAIL));
  stored.blob = std::move(*sealed);
  std::vector<uint8_t> bytes = platform::encodeCredentialFile(stored);
  const std::string name = platform::credentialFileName(stored.targetName, stored.type);
  const bool written = platform::writePrivateFile(folder, name, bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!written) return platform::fail(ERROR_ACCESS_DENIED);
  // One credential per target and type: the entry of the other persistence goes, from its folder
  // when that checks (one that does not holds no entry of this account's).
  const DWORD other = persist == CRED_PERSIST_SESSION ? CRED_PERSIST_LOCAL_MACHINE : CRED_PERSIST_SESSION;
  if (const platform::PrivateFolder otherFolder = platform::existingFolder(other))
    ::unlinkat(otherFolder.fd(), name.c_str(), 0);
  return TRUE;
}

// Looks in the session folder first, then in the local-machine one, and takes the first file that
// decodes, belongs there and opens with the key. The result is a single allocation for CredFree.
BOOL CredReadA(LPCSTR targetName, DWORD type, DWORD flags, PCREDENTIALA* credential) {
  if (const DWORD error = platform::enterCall(CredentialCall::Read)) return platform::fail(error);
  if (targetName == nullptr || *targetName == 0 || credential == nullptr) return platform::fail(ERROR_INVALID_PARAMETER);
  if (flags != 0) return platform::fail(ERROR_INVALID_FLAGS);
  if (type != CRED_TYPE_GENERIC) return platform::fail(ERROR_NOT_FOUND);
  std::optional<platform::StoredCredential> found;
  unsigned char key[platform::kAtRestKeyBytes];
  // A missing key does not end the call: a misplaced file can still be recognised by its header,
  // though no blob can be opened.
  const bool keyed = platform::atRestKey(platform::kStorePurpose, key) != FALSE;
  const std::string name = platform::credentialFileName(targetName, type);
  for (DWORD persist : {CRED_PERSIST_SESSION, CRED_PERSIST_LOCAL_MACHINE}) {
    const platform::PrivateFolder folder = platform::existingFolder(persist);
    if (!folder) continue;
    std::optional<std::vector<uint8_t>> bytes = platform::readPrivateFile(folder, name);
    if (!bytes) continue;
    found = platform::decodeCredentialFile(bytes->data(), bytes->size());
    OPENSSL_cleanse(bytes->data(), bytes->size());
    // Compares only session against not session, so an enterprise credential counts as being at
    // home in the local-machine folder.
    const bool inItsFolder = found && (found->persist == CRED_PERSIST_SESSION) == (persist == CRED_PERSIST_SESSION);
    const bool another = found && (found->targetName != targetName || found->type != type);
    // A file of another credential under that credential's own name (a digest collision) is
    // that credential's: not this one, and left.
    if (another && inItsFolder && platform::credentialFileName(found->targetName, found->type) == name) {
      found.reset();
      continue;
    }
    // One whose header names another file or folder (changed, or moved here) is damaged, whatever
    // the key: absent, and removed.
    const bool misplaced = another || (found && !inItsFolder);
    std::optional<std::vector<uint8_t>> blob;
    // The stored name, type and folder are checked first; a misplaced file is not deciphered even
    // if its tag would match.
    if (found && !misplaced && keyed) blob = platform::openCredentialBlob(*found, key);
    if (found) OPENSSL_cleanse(found->blob.data(), found->blob.size());
    if (blob) {
      found->blob = std::move(*blob);
      break;
    }
    // Damaged, of another format or of a key that is gone (an earlier boot): absent, and removed.
    // Without a key of its own the process cannot tell, and leaves the file.
    found.reset();
    // The loop then goes on, so a damaged session file does not hide a good one in the other
    // folder.
    if (keyed || misplaced) ::unlinkat(folder.fd(), name.c_str(), 0);
  }
  OPENSSL_cleanse(key, sizeof key);
  if (!found) return platform::fail(ERROR_NOT_FOUND);

  // The 3 are the terminators. Target "ab", no comment and user "x" take 2 + 0 + 1 + 3 = 6 bytes,
  // written below as 3, 1 and 2.
  const std::size_t texts = found->targetName.size() + found->comment.size() + found->userName.size() + 3;
  const std::size_t total = sizeof(platform::ReadBlock) + sizeof(CREDENTIALA) + found->blob.size() + texts;
  // Zero-filled, so record fields not set below, such as the attributes, read as zero or NULL.
  auto* base = static_cast<uint8_t*>(std::calloc(1, total));
  if (base == nullptr) {
    OPENSSL_cleanse(found->blob.data(), found->blob.size());
    return platform::fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  reinterpret_cast<platform::ReadBlock*>(base)->size = total;
  auto* record = reinterpret_cast<CREDENTIALA*>(base + sizeof(platform::ReadBlock));
  // The space behind the record is filled in order: blob, target name, comment, user name. The
  // advances of next must add up to what total allowed for.
  uint8_t* next = reinterpret_cast<uint8_t*>(record + 1);
  auto copyText = [&next](const std::string& text) {
    char* out = reinterpret_cast<char*>(next);
    std::memcpy(out, text.c_str(), text.size() + 1);
    next += text.size() + 1;
    return out;
  };
  record->Type = found->type;
  record->Flags = found->flags;
  record->Persist = found->persist;
  // Low half first, the order of FILETIME's members.
  record->LastWritten = {static_cast<DWORD>(found->lastWritten), static_cast<DWORD>(found->lastWritten >> 32)};
  record->CredentialBlobSize = static_cast<DWORD>(found->blob.size());
  record->CredentialBlob = found->blob.empty() ? nullptr : next;
  if (!found->blob.empty()) std::memcpy(next, found->blob.data(), found->blob.size());
  next += found->blob.size();
  OPENSSL_cleanse(found->blob.data(), found->blob.size());
  record->TargetName = copyText(found->targetName);
  // An empty text is given as NULL but still uses up its terminator byte, in step with the sum
  // above.
  record->Comment = found->comment.empty() ? (next++, nullptr) : copyText(found->comment);
  record->UserName = found->userName.empty() ? (next++, nullptr) : copyText(found->userName);
  *credential = record;
  return TRUE;
}

// Goes by file name alone, without reading the file or needing the key. Both folders are tried
// even after a hit, and one removal is enough for success.
BOOL CredDeleteA(LPCSTR targetName, DWORD type, DWORD flags) {
  if (const DWORD error = platform::enterCall(CredentialCall::Delete)) return platform::fail(error);
  if (targetName == nullptr || *targetName == 0) return platform::fail(ERROR_INVALID_PARAMETER);
  if (flags != 0) return platform::fail(ERROR_INVALID_FLAGS);
  bool removed = false;
  const std::string name = platform::credentialFileName(targetName, type);
  for (DWORD persist : {CRED_PERSIST_SESSION, CRED_PERSIST_LOCAL_MACHINE}) {
    const platform::PrivateFolder folder = platform::existingFolder(persist);
    if (folder && ::unlinkat(folder.fd(), name.c_str(), 0) == 0) removed = true;
  }
  return removed ? TRUE : platform::fail(ERROR_NOT_FOUND);
}

// Takes only the pointer CredReadA returned, as it steps back to the ReadBlock in front of it; the
// texts and blob lie in the same block and must not be freed on their own.
void CredFree(void* buffer) {
  if (buffer == nullptr) return;
  uint8_t* base = static_cast<uint8_t*>(buffer) - sizeof(platform::ReadBlock);
  // The size is read before the wipe begins, which then clears the header that held it too.
  OPENSSL_cleanse(base, reinterpret_cast<platform::ReadBlock*>(base)->size);
  std::free(base);
}
