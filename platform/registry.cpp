// The registry over a .reg text file (or an in-memory tree for tests).
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/textconv.h"
#include "platform/winerror.h"

namespace platform {
namespace {

// The path used when MD_REGISTRY_FILE is unset or empty; registryStore picks between the two when
// it first builds the store.
constexpr const char* kDefaultRegistryFile = "/etc/kelvane/registry.reg";
// The root key that file paths start with. It is not a node of the tree: "[HKEY_LOCAL_MACHINE\A]"
// becomes the sub-key "A" of the root RegistryKey.
constexpr const char* kRootName = "HKEY_LOCAL_MACHINE";
constexpr const char* kFileHeader = "Windows Registry Editor Version 5.00";
// The bits that choose a 32-bit or 64-bit view. There is one tree here, so opening and creating
// strip them from the access kept with a handle.
constexpr REGSAM kViewFlags = KEY_WOW64_64KEY | KEY_WOW64_32KEY;

// Folds ASCII letters only: 'a' (97) becomes 'A' (65), while a letter such as 'é' keeps its code.
// RegistryNameLess builds its order on this, so a change here changes which names count as the
// same key or value.
char16_t foldCase(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool sameName(const std::string& a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Deep copy: the sub-keys are held by unique_ptr, so each level is cloned by recursion. FileStore
// hands such a copy to a writer, which keeps the cached tree intact until the new file is in
// place.
std::unique_ptr<RegistryKey> cloneKey(const RegistryKey& key) {
  auto copy = std::make_unique<RegistryKey>();
  copy->values = key.values;
  for (const auto& [name, sub] : key.subKeys) copy->subKeys.emplace(name, cloneKey(*sub));
  return copy;
}

// ---- .reg text ----

std::string rtrim(const std::string& s) {
  std::size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r')) --end;
  return s.substr(0, end);
}

std::string ltrim(const std::string& s) {
  std::size_t start = 0;
  while (start < s.size() && (s[start] == ' ' || s[start] == '\t')) ++start;
  return s.substr(start);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads hex digits from left to right, four bits each: "1f" gives 1, then 1 * 16 + 15 = 31. The
// digit limit keeps the shift from losing high bits, since eight digits fill 32 bits. Empty text
// fails, and out is set only on success.
bool parseHexNumber(const std::string& text, std::size_t maxDigits, DWORD& out) {
  if (text.empty() || text.size() > maxDigits) return false;
  DWORD value = 0;
  for (char c : text) {
    int d = hexDigit(c);
    if (d < 0) return false;
    value = (value << 4) | static_cast<DWORD>(d);
  }
  out = value;
  return true;
}

// A quoted text starting at text[pos] == '"'; pos ends after the closing quote.
bool parseQuoted(const std::string& text, std::size_t& pos, std::string& out) {
  if (pos >= text.size() || text[pos] != '"') return false;
  out.clear();
  for (++pos; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    // A backslash may only escape a backslash or a quote, the two characters that quote() escapes.
    // Other sequences, and a backslash at the end of the text, make the line invalid instead of
    // being guessed at.
    if (c == '\\') {
      if (pos + 1 >= text.size()) return false;
      char next = text[++pos];
      if (next != '\\' && next != '"') return false;
      out += next;
    } else {
      out += c;
    }
  }
  return false;
}

// Low byte first, whatever the byte order of the host: 0x0041 becomes 41 00. isPlainText puts the
// units together again in the same order.
std::vector<BYTE> utf16leBytes(const std::u16string& text) {
  std::vector<BYTE> bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  return bytes;
}

// Turns the text after '=' into type and bytes, choosing the form by its prefix: a quoted string,
// dword:, hex: or hex(type):. On failure value may already be partly filled, so a caller must drop
// it, as parseRegText does by rejecting the whole text.
bool parseValueData(const std::string& data, RegistryValue& value) {
  if (!data.empty() && data[0] == '"') {
    std::size_t pos = 0;
    std::string text;
    // The closing quote must be the last character; text after it makes the value invalid.
    if (!parseQuoted(data, pos, text) || pos != data.size()) return false;
    std::u16string wide = utf8ToUtf16(text);
    // The terminating null is part of the stored data, so "A" becomes the four bytes 41 00 00 00.
    // isPlainText relies on it when the value is written back.
    wide.push_back(0);
    value.type = REG_SZ;
    value.data = utf16leBytes(wide);
    return true;
  }
  if (data.rfind("dword:", 0) == 0) {
    DWORD number = 0;
    if (!parseHexNumber(data.substr(6), 8, number)) return false;
    value.type = REG_DWORD;
    // Stored little-endian: dword:0000012c is 300 and becomes 2c 01 00 00.
    value.data = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8), static_cast<BYTE>(number >> 16),
                  static_cast<BYTE>(number >> 24)};
    return true;
  }
  std::size_t colon;
  if (data.rfind("hex:", 0) == 0) {
    value.type = REG_BINARY;
    colon = 3;
  } else if (data.rfind("hex(", 0) == 0) {
    std::size_t close = data.find(')');
    if (close == std::string::npos || close + 1 >= data.size() || data[close + 1] != ':') return false;
    // The type is the hex number between the brackets. In "hex(7):41,00" the bracket closes at
    // index 5, so one digit is read from index 4, and the colon is at index 6.
    if (!parseHexNumber(data.substr(4, close - 4), 8, value.type)) return false;
    colon = close + 1;
  } else {
    return false;
  }
  value.data.clear();
  std::string bytes = data.substr(colon + 1);
  // A bare "hex:" or "hex(n):" is a valid value with no bytes. It has to be caught here, because
  // the loop below rejects an empty token.
  if (bytes.empty()) return true;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = bytes.find(',', start);
    std::string token = rtrim(ltrim(bytes.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    DWORD byte = 0;
    // One or two digits per byte, with blanks around them allowed. An empty token fails, so
    // "01,,02" and a trailing comma are errors.
    if (!parseHexNumber(token, 2, byte)) return false;
    value.data.push_back(static_cast<BYTE>(byte));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

std::string quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// REG_SZ data that a quoted text reproduces byte for byte.
bool isPlainText(const RegistryValue& value, std::u16string& text) {
  // At least the terminating null must be there: two zero bytes are the empty string. Data with an
  // odd length or without the null cannot use the quoted form, since reading that back would add
  // bytes; formatValue writes it as hex(1): instead.
  if (value.type != REG_SZ || value.data.size() < 2 || value.data.size() % 2 != 0) return false;
  text.clear();
  for (std::size_t i = 0; i < value.data.size(); i += 2)
    text.push_back(static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8)));
  if (text.back() != 0) return false;
  text.pop_back();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    // Control characters, embedded nulls among them, would break the line format or change on the
    // way back, so they force the hex form.
    if (c < 0x20 || c == 0x7F) return false;
    // Surrogates must come as a high unit followed by a low one; the index then skips the pair. A
    // lone surrogate has no valid UTF-8 form and could not be restored from quoted text.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// Picks the most readable form that parseValueData turns back into the same type and bytes: quoted
// text, then dword, then hex. The empty name is the key's default value and is written as "@".
std::string formatValue(const std::u16string& name, const RegistryValue& value) {
  std::string line = name.empty() ? "@" : quote(utf16ToUtf8(name));
  line += '=';
  std::u16string text;
  if (isPlainText(value, text)) return line + quote(utf16ToUtf8(text)) + "\n";
  // A REG_DWORD whose data is not four bytes long falls through to hex(4):, which keeps its real
  // length.
  if (value.type == REG_DWORD && value.data.size() == 4) {
    DWORD number = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) | (static_cast<DWORD>(value.data[3]) << 24);
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "dword:%08x", number);
    return line + buffer + "\n";
  }
  char prefix[24];
  if (value.type == REG_BINARY) std::snprintf(prefix, sizeof(prefix), "hex:");
  else std::snprintf(prefix, sizeof(prefix), "hex(%x):", value.type);
  line += prefix;
  for (std::size_t i = 0; i < value.data.size(); ++i) {
    char byte[4];
    std::snprintf(byte, sizeof(byte), "%02x", value.data[i]);
    line += byte;
    if (i + 1 < value.data.size()) {
      line += ',';
      // Breaks the line after each 24th byte, but only when more bytes follow: 24 bytes stay on
      // one line, 25 leave the last one on a second. The comma comes before the backslash, so
      // parseRegText can join the pieces without adding anything.
      if ((i + 1) % 24 == 0) line += "\\\n  ";
    }
  }
  return line + "\n";
}

// Writes a key's values before its sub-keys, because a value line belongs to the last key line
// above it. Sub-keys get their key line even when they hold nothing; otherwise an empty key would
// vanish when the file is read again.
void formatKey(const std::string& path, const RegistryKey& key, bool writeHeader, std::string& out) {
  if (writeHeader) {
    out += "\n[" + path + "]\n";
    for (const auto& [name, value] : key.values) out += formatValue(name, value);
  }
  for (const auto& [name, sub] : key.subKeys) formatKey(path + "\\" + utf16ToUtf8(name), *sub, true, out);
}

// Names, unlike data, have no hex form in the file. A line feed in a name would end its line and
// make the text unreadable for the parser, so the create and set calls refuse such names before
// they reach a store.
bool hasControlCharacters(const std::u16string& name) {
  for (char16_t c : name)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// ---- stores ----

// Generations come from one counter, so that no two stores hand out the same number.
std::uint64_t nextGeneration() {
  // Starts at 1 and rises across all stores of the process. A caller that remembers a number also
  // notices when setRegistryStore has swapped the store.
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

// Keeps the tree in memory only. Readers and writers run with m_mutex held, so a callback must not
// call the same store again: the mutex is not recursive.
class MemoryStore : public RegistryStore {
 public:
  LONG read(const std::function<LONG(const RegistryKey&)>& reader) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return reader(m_root);
  }
  LONG write(const std::function<LONG(RegistryKey&)>& writer) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A failed writer changes nothing, but a new number costs only a re-read.
    m_generation = nextGeneration();
    // The writer works on the live tree and nothing is rolled back. It must therefore finish its
    // checks before its first change, as the Reg functions below do.
    return writer(m_root);
  }
  std::uint64_t generation() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_generation;
  }

 private:
  std::mutex m_mutex;
  RegistryKey m_root;
  std::uint64_t m_generation = nextGeneration();
};

// Identifies one state of the file without reading it. A save by FileStore renames a new file into
// place, which normally changes the inode as well as the time.
struct FileSignature {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtimeNs = 0;
  bool operator==(const FileSignature&) const = default;
};

FileSignature signatureOf(const struct stat& st) {
  // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005.
  return {st.st_dev, st.st_ino, st.st_size, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

std::function<void(const std::string&)>& reportSink() {
  // Allocated once and never freed, so a report made while static objects are being destroyed
  // still finds it. The mutex below, the store holder and the handle table are kept the same way.
  static auto* sink = new std::function<void(const std::string&)>;
  return *sink;
}
std::mutex& reportMutex() {
  static auto* m = new std::mutex;
  return *m;
}

void report(const std::string& message) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard<std::mutex> lock(reportMutex());
    // The sink is copied and called after the lock is released, so it may itself call
    // setRegistryReportSink. It must not read the registry, though: FileStore reports while
    // holding its own mutex, and a read of that store would deadlock.
    sink = reportSink();
  }
  if (sink) sink(message);
  else syslog(LOG_WARNING, "%s", message.c_str());
}

// Maps the errors of opening the folder and of writing the new file to Windows codes. Errors
// without a counterpart here, such as ENOSPC, become ERROR_CANTWRITE.
LONG errorFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_CANTWRITE;
  }
}

// Keeps a parsed copy of the file and checks it against the file on each access through refresh.
// Changes go through a copy of the tree and a temporary file that replaces the old one by rename,
// so the cached tree is replaced only after the file is. m_mutex guards the members between
// threads; a lock on the folder orders writers of different processes.
class FileStore : public RegistryStore {
 public:
  explicit FileStore(std::string path) : m_path(std::move(path)) {}

  LONG read(const std::function<LONG(const RegistryKey&)>& reader) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    refresh();
    return reader(m_root);
  }

  std::uint64_t generation() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    refresh();
    return m_generation;
  }

  LONG write(const std::function<LONG(RegistryKey&)>& writer) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The folder is what comes before the last slash: "a/b.reg" gives "a", a bare file name gives
    // ".", and "/b.reg" gives an empty string, which the next line turns into "/". The folder must
    // already exist.
    std::string folder = m_path.find('/') == std::string::npos ? "." : m_path.substr(0, m_path.rfind('/'));
    if (folder.empty()) folder = "/";
    int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return errorFromErrno(errno);
    // The folder lock serialises writers of all processes; readers see either file, whole.
    flock(dirFd, LOCK_EX);
    LONG result = writeLocked(writer, dirFd);
    flock(dirFd, LOCK_UN);
    close(dirFd);
    return result;
  }

 private:
  enum class State { Missing, Loaded, Damaged, Unreadable };

  // Records the outcome of a load and gives it a new generation. For Loaded the caller must have
  // set m_root already; the two failure states empty it here, so that reads never see a tree from
  // an earlier file.
  void setState(State state, const FileSignature& signature, const std::string& problem) {
    m_generation = nextGeneration();
    m_state = state;
    m_signature = signature;
    m_loaded = true;
    if (state == State::Damaged || state == State::Unreadable) {
      m_root = RegistryKey{};
      // One report per signature. Reads that keep finding the same bad file stay quiet, while a
      // file that has changed and is still bad is reported again. Failures before a signature is
      // known share the default one.
      if (!(m_reported && m_reportedSignature == signature)) {
        m_reported = true;
        m_reportedSignature = signature;
        report("registry file " + m_path + (state == State::Damaged ? " is damaged (" : " cannot be read (") + problem +
               "); it is read as empty");
      }
    }
  }

  void refresh() {
    // An unchanged file costs one stat; the file is opened only to be read.
    struct stat current{};
    // A damaged file takes this shortcut too, so it is not parsed again until it changes. Missing
    // is left out, as it has no signature to compare.
    if (m_loaded && m_state != State::Missing && stat(m_path.c_str(), &current) == 0 && S_ISREG(current.st_mode) &&
        signatureOf(current) == m_signature)
      return;
    int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A missing file is an empty registry, not an error: reads find no keys, and the first write
      // creates the file. The generation changes only on entering this state or after a forced
      // reload, so repeated reads of a missing file keep their number.
      if (errno == ENOENT) {
        if (!m_loaded || m_state != State::Missing) m_generation = nextGeneration();
        m_root = RegistryKey{};
        m_state = State::Missing;
        m_loaded = true;
        m_signature = FileSignature{};
      } else {
        setState(State::Unreadable, FileSignature{}, std::strerror(errno));
      }
      return;
    }
    struct stat st{};
    // Taken from the open descriptor and not from the path: the path may name a new file by now,
    // and the signature must belong to the bytes read below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      setState(State::Unreadable, FileSignature{}, "not a regular file");
      return;
    }
    const FileSignature signature = signatureOf(st);
    if (m_loaded && m_state != State::Missing && signature == m_signature) {
      close(fd);
      return;
    }
    std::string text;
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<std::size_t>(n));
    int readError = n < 0 ? errno : 0;
    close(fd);
    if (readError != 0) {
      setState(State::Unreadable, signature, std::strerror(readError));
      return;
    }
    RegistryKey root;
    std::string reason;
    // Parsed into a local tree, so m_root is never left half filled.
    if (!parseRegText(text, root, &reason)) {
      setState(State::Damaged, signature, reason);
      return;
    }
    m_root = std::move(root);
    setState(State::Loaded, signature, {});
  }

  // Runs with m_mutex held and the folder lock requested by write. It reloads, lets the writer
  // change a clone, and replaces the file only if the clone differs. The whole file is generated
  // anew from the tree, so comment lines in it do not survive a change.
  LONG writeLocked(const std::function<LONG(RegistryKey&)>& writer, int dirFd) {
    // The reload makes the writer work on the newest content, so keys set by another process are
    // not overwritten. It also renews the generation, even when the writer then changes nothing.
    m_loaded = false;  // another process may have written since
    refresh();
    // A bad file reads as empty, so writing on top of that would replace its content with little
    // more than the new key. The write is refused, and the file stays as it is for repair.
    if (m_state == State::Damaged) return ERROR_REGISTRY_CORRUPT;
    if (m_state == State::Unreadable) return ERROR_ACCESS_DENIED;
    auto work = cloneKey(m_root);
    LONG result = writer(*work);
    // An error discards the clone with everything the writer did to it. An unchanged tree, such as
    // a value set to what it already was, costs no file write.
    if (result != ERROR_SUCCESS || *work == m_root) return result;

    std::string text = formatRegText(*work);
    // The temporary file lies in the same folder, because rename replaces a file atomically only
    // within one file system.
    std::string temp = m_path + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) return errorFromErrno(errno);
    struct stat st{};
    // mkstemp creates the file with mode 0600. Without the copied mode, other accounts could lose
    // read access after the first save; a new registry file gets 0644.
    mode_t mode = (stat(m_path.c_str(), &st) == 0) ? (st.st_mode & 07777) : 0644;
    bool ok = fchmod(fd, mode) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      // write may be interrupted or take only part of the text; done counts what has been written,
      // and the loop goes on from there.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += static_cast<std::size_t>(n);
    }
    // errno is saved before close and unlink, either of which may overwrite it.
    int error = ok ? 0 : errno;
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // pointing at an empty or partial file.
    if (ok && fsync(fd) != 0) {
      ok = false;
      error = errno;
    }
    close(fd);
    if (ok && rename(temp.c_str(), m_path.c_str()) != 0) {
      ok = false;
      error = errno;
    }
    if (!ok) {
      unlink(temp.c_str());
      return errorFromErrno(error);
    }
    // Flushes the folder entry, so that the rename itself survives a crash.
    fsync(dirFd);
    m_root = std::move(*work);
    // Rereading the file sets m_signature for the new inode and gives the change its generation.
    m_loaded = false;  // the next read takes the new file's signature
    refresh();
    return ERROR_SUCCESS;
  }

  std::string m_path;
  std::mutex m_mutex;
  RegistryKey m_root;
  State m_state = State::Missing;
  FileSignature m_signature;
  bool m_loaded = false;
  bool m_reported = false;
  FileSignature m_reportedSignature;
  std::uint64_t m_generation = nextGeneration();
};

struct StoreHolder {
  std::mutex mutex;
  std::shared_ptr<RegistryStore> store;
};

StoreHolder& storeHolder() {
  static auto* holder = new StoreHolder;
  return *holder;
}

// ---- handles ----

struct OpenKey {
  std::vector<std::u16string> path;
  REGSAM access = 0;
};

struct HandleTable {
  std::mutex mutex;
  std::map<ULONG_PTR, OpenKey> keys;
  // Handle values rise in steps of four and a closed one is not handed out again, so a stale
  // handle fails the lookup instead of reaching another key.
  ULONG_PTR next = 0x10000;
};

HandleTable& handleTable() {
  static auto* table = new HandleTable;
  return *table;
}

// Copies the entry out under the table lock, so the caller can go on to the store without holding
// it. The predefined root needs no entry: it has the empty path and full access, and RegCloseKey
// leaves it open.
bool resolveHandle(HKEY key, OpenKey& out) {
  if (key == HKEY_LOCAL_MACHINE) {
    out = OpenKey{{}, KEY_ALL_ACCESS};
    return true;
  }
  auto& table = handleTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.keys.find(reinterpret_cast<ULONG_PTR>(key));
  if (it == table.keys.end()) return false;
  out = it->second;
  return true;
}

HKEY registerKey(OpenKey key) {
  auto& table = handleTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  ULONG_PTR value = table.next;
  table.next += 4;
  table.keys.emplace(value, std::move(key));
  return reinterpret_cast<HKEY>(value);
}

// Empty parts are dropped, so "\A\\B\" gives A and B. A null or empty path gives no parts and so
// means the base key itself. The file parser is stricter and rejects empty key names.
std::vector<std::u16string> splitPath(const char16_t* subKey) {
  std::vector<std::u16string> parts;
  if (subKey == nullptr) return parts;
  std::u16string current;
  for (const char16_t* p = subKey; *p; ++p) {
    if (*p == u'\\') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current += *p;
    }
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

// Follows the path one level at a time, ignoring ASCII case through the map's order; an empty path
// gives the root passed in. The pointer is valid only inside the store callback, since a later
// refresh may free the tree.
const RegistryKey* findKey(const RegistryKey& root, const std::vector<std::u16string>& path) {
  const RegistryKey* key = &root;
  for (const auto& part : path) {
    auto it = key->subKeys.find(part);
    if (it == key->subKeys.end()) return nullptr;
    key = it->second.get();
  }
  return key;
}

RegistryKey* findKey(RegistryKey& root, const std::vector<std::u16string>& path) {
  // The cast is sound because the root came in as non-const; the const version only does the
  // search.
  return const_cast<RegistryKey*>(findKey(static_cast<const RegistryKey&>(root), path));
}

// A null name and an empty one both mean the key's default value, the "@" line of the file.
std::u16string valueNameOf(LPCWSTR name) { return name != nullptr ? std::u16string(name) : std::u16string(); }

}  // namespace

// The order of the key and value maps: the first differing folded unit decides, otherwise the
// shorter name comes first. "Run" and "RUN" are thus one entry, and "Run" comes before "Run2".
bool RegistryNameLess::operator()(const std::u16string& a, const std::u16string& b) const {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    char16_t x = foldCase(a[i]), y = foldCase(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Walks both trees side by side, which works because their maps share one order. Names are
// compared exactly, so a difference in case alone makes the trees unequal although lookups treat
// the names as the same. FileStore uses this to decide whether a save is needed.
bool RegistryKey::operator==(const RegistryKey& other) const {
  if (values.size() != other.values.size() || subKeys.size() != other.subKeys.size()) return false;
  auto v = other.values.begin();
  for (const auto& [name, value] : values) {
    if (name != v->first || !(value == v->second)) return false;
    ++v;
  }
  auto k = other.subKeys.begin();
  for (const auto& [name, sub] : subKeys) {
    if (name != k->first || !(*sub == *k->second)) return false;
    ++k;
  }
  return true;
}

// Decodes the text to UTF-8, splits it into lines and builds the tree in a local variable that is
// moved to root only at the end. On failure root is empty, and reason, if given, holds the first
// bad line counted from 1.
bool parseRegText(const std::string& input, RegistryKey& root, std::string* reason) {
  root = RegistryKey{};
  std::string text;
  if (input.size() >= 2 && static_cast<unsigned char>(input[0]) == 0xFF && static_cast<unsigned char>(input[1]) == 0xFE) {
    // UTF-16LE, as the Windows editor exports it.
    std::u16string wide;
    // Starts after the two-byte mark and reads whole units only; an odd byte at the end is
    // ignored.
    for (std::size_t i = 2; i + 1 < input.size(); i += 2)
      wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(input[i]) |
                                           (static_cast<unsigned char>(input[i + 1]) << 8)));
    text = utf16ToUtf8(wide);
  } else if (input.rfind("\xEF\xBB\xBF", 0) == 0) {
    text = input.substr(3);
  } else {
    text = input;
  }

  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }

  RegistryKey parsed;
  RegistryKey* current = nullptr;
  bool seenContent = false;
  auto fail = [&](std::size_t line, const char* what) {
    if (reason != nullptr) *reason = "line " + std::to_string(line + 1) + ": " + what;
    return false;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = rtrim(lines[i]);
    std::size_t lineIndex = i;
    if (line.empty() || line[0] == ';') continue;
    if (!seenContent) {
      seenContent = true;
      // The header is optional and accepted only as the first line that is neither blank nor a
      // comment. Further down, the same text would be parsed as a value and fail.
      if (line == kFileHeader || line == "REGEDIT4") continue;
    }
    if (line[0] == '[') {
      if (line.size() < 2 || line.back() != ']') return fail(lineIndex, "bad key line");
      // Split after the conversion: only a real backslash separates key names.
      const std::u16string path = utf8ToUtf16(line.substr(1, line.size() - 2));
      std::vector<std::u16string> parts;
      std::size_t s = 0;
      while (true) {
        std::size_t slash = path.find(u'\\', s);
        parts.push_back(path.substr(s, slash == std::u16string::npos ? std::u16string::npos : slash - s));
        if (slash == std::u16string::npos) break;
        s = slash + 1;
      }
      if (!sameName(utf16ToUtf8(parts[0]), kRootName)) return fail(lineIndex, "key outside HKEY_LOCAL_MACHINE");
      current = &parsed;
      for (std::size_t p = 1; p < parts.size(); ++p) {
        if (parts[p].empty()) return fail(lineIndex, "empty key name");
        const std::u16string& name = parts[p];
        // A key that appears twice is merged into one node, and parents that have no line of their
        // own are created on the way.
        auto& slot = current->subKeys[name];
        if (!slot) slot = std::make_unique<RegistryKey>();
        current = slot.get();
      }
      continue;
    }
    if (current == nullptr) return fail(lineIndex, "value before any key");
    std::string name;
    std::size_t pos = 0;
    if (line[0] == '@') {
      pos = 1;
    } else if (!parseQuoted(line, pos, name)) {
      return fail(lineIndex, "bad value name");
    }
    if (pos >= line.size() || line[pos] != '=') return fail(lineIndex, "missing '='");
    std::string data = line.substr(pos + 1);
    if (data.rfind("hex", 0) == 0) {
      // Only hex data continues on further lines: "hex:01,\" followed by "  02" becomes
      // "hex:01,02". i moves on with the lines consumed, while lineIndex stays on the first, so
      // that errors name the line where the value starts.
      while (!data.empty() && data.back() == '\\' && i + 1 < lines.size()) {
        data.pop_back();
        data += ltrim(rtrim(lines[++i]));
      }
    }
    RegistryValue value;
    if (!parseValueData(data, value)) return fail(lineIndex, "bad value data");
    // A later line for the same name replaces the data, but the map keeps the spelling that came
    // first.
    current->values[utf8ToUtf16(name)] = std::move(value);
  }
  root = std::move(parsed);
  return true;
}

std::string formatRegText(const RegistryKey& root) {
  std::string out = std::string(kFileHeader) + "\n";
  // The root gets a key line only when it has values of its own; its sub-keys carry the full path
  // anyway.
  formatKey(kRootName, root, !root.values.empty(), out);
  return out;
}

std::shared_ptr<RegistryStore> makeFileRegistryStore(const std::string& path) {
  return std::make_shared<FileStore>(path);
}

std::shared_ptr<RegistryStore> makeMemoryRegistryStore() { return std::make_shared<MemoryStore>(); }

void setRegistryStore(std::shared_ptr<RegistryStore> store) {
  auto& holder = storeHolder();
  std::lock_guard<std::mutex> lock(holder.mutex);
  // Callers that already hold the former store keep it alive through their shared_ptr. Setting
  // null makes the next registryStore call build the file store again.
  holder.store = std::move(store);
}

std::uint64_t registryGeneration() { return registryStore()->generation(); }

std::shared_ptr<RegistryStore> registryStore() {
  auto& holder = storeHolder();
  std::lock_guard<std::mutex> lock(holder.mutex);
  if (!holder.store) {
    // The environment is read only while no store is set, so changing the variable later has no
    // effect on a store in use.
    const char* path = std::getenv("MD_REGISTRY_FILE");
    holder.store = makeFileRegistryStore(path != nullptr && *path != 0 ? path : kDefaultRegistryFile);
  }
  return holder.store;
}

void setRegistryReportSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(reportMutex());
  reportSink() = std::move(sink);
}

}  // namespace platform

using platform::OpenKey;
using platform::RegistryKey;
using platform::RegistryValue;

// Checks the path inside the store and creates the handle only after the store's lock is released.
// An empty sub-key opens the same key under a second handle, with the access asked for here. That
// access is recorded without being compared with the base handle's.
LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM desired, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  OpenKey base;
  if (!platform::resolveHandle(key, base)) return ERROR_INVALID_HANDLE;
  OpenKey opened{base.path, desired & ~platform::kViewFlags};
  for (auto& part : platform::splitPath(subKey)) opened.path.push_back(std::move(part));
  LONG rc = platform::registryStore()->read([&](const RegistryKey& root) -> LONG {
    // The base is looked up first, to tell a handle whose key has gone from a sub-key that was
    // never there.
    if (platform::findKey(root, base.path) == nullptr) return ERROR_KEY_DELETED;
    return platform::findKey(root, opened.path) != nullptr ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
  if (rc == ERROR_SUCCESS) *result = platform::registerKey(std::move(opened));
  return rc;
}

// Supports the usual two calls: with data null it gives type and size, then the caller passes a
// buffer. Only the predefined root and handles opened with KEY_QUERY_VALUE may read.
LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (reserved != nullptr || (data != nullptr && size == nullptr)) return ERROR_INVALID_PARAMETER;
  OpenKey opened;
  if (!platform::resolveHandle(key, opened)) return ERROR_INVALID_HANDLE;
  if ((opened.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  std::u16string name = platform::valueNameOf(valueName);
  return platform::registryStore()->read([&](const RegistryKey& root) -> LONG {
    const RegistryKey* k = platform::findKey(root, opened.path);
    if (k == nullptr) return ERROR_KEY_DELETED;
    auto it = k->values.find(name);
    if (it == k->values.end()) return ERROR_FILE_NOT_FOUND;
    const RegistryValue& value = it->second;
    DWORD actual = static_cast<DWORD>(value.data.size());
    if (type != nullptr) *type = value.type;
    if (data == nullptr) {
      if (size != nullptr) *size = actual;
      return ERROR_SUCCESS;
    }
    // Nothing is copied into a buffer that is too small, but type and the needed size are set.
    // With 8 bytes stored and room for 4, the caller gets 8 and ERROR_MORE_DATA, and can retry.
    if (*size < actual) {
      *size = actual;
      return ERROR_MORE_DATA;
    }
    if (actual != 0) std::memcpy(data, value.data.data(), actual);
    *size = actual;
    return ERROR_SUCCESS;
  });
}

LONG RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  auto& table = platform::handleTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.keys.erase(reinterpret_cast<ULONG_PTR>(key)) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Opens the key if it exists, otherwise creates it with all missing parents, in one store write,
// so no other writer can slip in between the check and the creation. Unlike RegOpenKeyExW, it
// needs a store that can be written even when the key is already there.
LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM desired, void*, PHKEY result,
                     LPDWORD disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  OpenKey base;
  if (!platform::resolveHandle(key, base)) return ERROR_INVALID_HANDLE;
  auto parts = platform::splitPath(subKey);
  for (const auto& part : parts)
    if (platform::hasControlCharacters(part)) return ERROR_INVALID_PARAMETER;  // the file cannot hold them
  OpenKey opened{base.path, desired & ~platform::kViewFlags};
  for (const auto& part : parts) opened.path.push_back(part);
  DWORD outcome = REG_OPENED_EXISTING_KEY;
  LONG rc = platform::registryStore()->write([&](RegistryKey& root) -> LONG {
    RegistryKey* k = platform::findKey(root, base.path);
    if (k == nullptr) return ERROR_KEY_DELETED;
    if (platform::findKey(*k, parts) != nullptr) return ERROR_SUCCESS;
    // The right to create is needed only when something is really missing, and it is the base
    // handle's right that counts, not the access asked for the new one.
    if ((base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    for (const auto& part : parts) {
      auto& slot = k->subKeys[part];
      if (!slot) slot = std::make_unique<RegistryKey>();
      k = slot.get();
    }
    outcome = REG_CREATED_NEW_KEY;
    return ERROR_SUCCESS;
  });
  // A failed save also ends here, so no handle is given out for a key that did not reach the file.
  if (rc != ERROR_SUCCESS) return rc;
  if (disposition != nullptr) *disposition = outcome;
  *result = platform::registerKey(std::move(opened));
  return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  if (reserved != 0) return ERROR_INVALID_PARAMETER;
  // Null data is accepted with size 0 and stores a value without bytes.
  if (data == nullptr && size != 0) return ERROR_NOACCESS;
  OpenKey opened;
  if (!platform::resolveHandle(key, opened)) return ERROR_INVALID_HANDLE;
  if ((opened.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  std::u16string name = platform::valueNameOf(valueName);
  if (platform::hasControlCharacters(name)) return ERROR_INVALID_PARAMETER;  // the file cannot hold them
  // The bytes are copied before the store is locked and kept as given: no terminating null is
  // added to text and the size is not checked against the type.
  RegistryValue value{type, std::vector<BYTE>(data, data + size)};
  return platform::registryStore()->write([&](RegistryKey& root) -> LONG {
    RegistryKey* k = platform::findKey(root, opened.path);
    if (k == nullptr) return ERROR_KEY_DELETED;
    auto it = k->values.find(name);
    if (it != k->values.end()) it->second = value;  // keeps the name as first written
    else k->values.emplace(name, value);
    return ERROR_SUCCESS;
  });
}

// Removes one key without sub-keys, along with its values. An empty sub-key name is allowed and
// deletes the key that the handle itself stands for; other handles to that key stay in the table
// and report ERROR_KEY_DELETED.
LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  OpenKey base;
  if (!platform::resolveHandle(key, base)) return ERROR_INVALID_HANDLE;
  auto path = base.path;
  for (auto& part : platform::splitPath(subKey)) path.push_back(std::move(part));
  if (path.empty()) return ERROR_ACCESS_DENIED;  // the root stays
  return platform::registryStore()->write([&](RegistryKey& root) -> LONG {
    if (platform::findKey(root, base.path) == nullptr) return ERROR_KEY_DELETED;
    // The parent is needed because its map owns the key. The path is not empty here, so dropping
    // its last part is valid.
    RegistryKey* parent = platform::findKey(root, std::vector<std::u16string>(path.begin(), path.end() - 1));
    if (parent == nullptr) return ERROR_FILE_NOT_FOUND;
    auto it = parent->subKeys.find(path.back());
    if (it == parent->subKeys.end()) return ERROR_FILE_NOT_FOUND;
    if (!it->second->subKeys.empty()) return ERROR_ACCESS_DENIED;  // as RegDeleteKey: sub-keys first
    parent->subKeys.erase(it);
    return ERROR_SUCCESS;
  });
}

// A null name deletes the default value. A value that is not there gives ERROR_FILE_NOT_FOUND, and
// the file is left unwritten.
LONG RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  OpenKey opened;
  if (!platform::resolveHandle(key, opened)) return ERROR_INVALID_HANDLE;
  if ((opened.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  std::u16string name = platform::valueNameOf(valueName);
  return platform::registryStore()->write([&](RegistryKey& root) -> LONG {
    RegistryKey* k = platform::findKey(root, opened.path);
    if (k == nullptr) return ERROR_KEY_DELETED;
    return k->values.erase(name) == 1 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}
