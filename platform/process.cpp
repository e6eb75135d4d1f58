/*
 * Answers Windows calls about the process, its modules, tokens, desktops and folders from Linux
 * sources. Session, version and desktop answers come from one locked set of facts, filled from the
 * system at first use and replaceable at run time; a thread can override its own token session.
 * The handle of an ordinary library is its load base, so a call that needs the loader goes from
 * the base to the path and from there to a dlopen handle. Resolved paths are kept until the object
 * is unloaded. LoadLibraryW takes a loader reference that FreeLibrary gives back.
 */
#include "platform/process.h"

#include <dlfcn.h>
#include <link.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/dllmain.h"
#include "platform/eventlog.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/power.h"
#include "platform/textconv.h"
#include "platform/verifiedload.h"
#include "platform/winerror.h"

namespace platform {

// OpenSSL heeds this option only in the initialisation that comes first, so the call has to
// precede other use of the library. Its clean-up is then not registered with atexit, and code that
// runs during exit can still use it.
void keepCryptoUntilExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

namespace {

// The login session of the audit subsystem; where the process has none (unset), the session its
// session leader heads (1 where the leader is not visible). Nothing here can be set from the process's environment.
std::optional<DWORD> systemProcessSession() {
  // The largest 32-bit value, which the kernel reports for a process without an audit session. A
  // real number such as 3 is returned at once; an unreadable file leads to the session leader as
  // well.
  constexpr unsigned long kUnsetSession = 4294967295ul;
  if (std::FILE* file = std::fopen("/proc/self/sessionid", "r")) {
    unsigned long session = kUnsetSession;
    const bool read = std::fscanf(file, "%lu", &session) == 1;
    std::fclose(file);
    if (read && session != kUnsetSession) return static_cast<DWORD>(session);
  }
  const pid_t leader = getsid(0);
  if (leader < 0) return std::nullopt;
  // 0: the leader lies outside this PID namespace (a container). That is a user session we
  // cannot name, not session 0 of the services: every such process shares session 1.
  if (leader == 0) return 1;
  return static_cast<DWORD>(leader);
}

// What the system says: the executable of /proc/self/exe, the process session above, and no
// thread token (a Linux thread impersonates nobody).
ProcessFacts factsFromSystem() {
  ProcessFacts facts;
  facts.processSessionId = systemProcessSession();
  facts.logonSessionId = facts.processSessionId;
  facts.threadTokenSessionId = std::nullopt;
  // Left empty on purpose: modulePath then reads /proc/self/exe itself, and a value here takes
  // precedence over that.
  facts.exePath = std::nullopt;
  return facts;
}

// The system is asked when the holder is first used, and again only by resetProcessFacts; in
// between, changes of the real session are not noticed.
struct FactsHolder {
  std::mutex mutex;
  ProcessFacts facts = factsFromSystem();
};

// The token session of the calling thread, where it impersonates (or stopped impersonating).
thread_local std::optional<std::optional<DWORD>> t_threadTokenSession;

// "USER32.DLL": always loaded on Windows; here the layer answers for the few functions of it
// that are looked up by name.
const char g_user32Module = 0;

// Only A to Z are folded, so the result does not depend on the locale. "User32.DLL" and "USER32"
// match; a name with a folder in front does not.
bool isUser32(LPCWSTR name) {
  std::string narrow = utf16ToUtf8(name);
  for (char& c : narrow)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return narrow == "user32.dll" || narrow == "user32";
}

// The address of a private byte serves as the handle: unique, not null, compared but never read.
// It is not the base of a loaded object, so modulePath gives no path for it.
HMODULE user32Module() { return reinterpret_cast<HMODULE>(const_cast<char*>(&g_user32Module)); }

FactsHolder& holder() {
  // Never destroyed, so that static destructors can still ask for the facts.
  static auto* h = new FactsHolder;
  return *h;
}

std::string realExePath() {
  char buffer[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
  // readlink writes no terminating NUL, so the length has to come from its result; a failure gives
  // an empty string.
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Tokens carry the session they were read for.
class Token : public KernelObject {
 public:
  // An empty session makes a token whose session cannot be read: GetTokenInformation answers
  // ERROR_ACCESS_DENIED for it but still gives the user.
  Token(std::optional<DWORD> session, uint32_t uid) : m_session(session), m_uid(uid) {}
  std::optional<DWORD> m_session;
  uint32_t m_uid;
};

// Window stations and desktops are pseudo objects.
class DesktopObject : public KernelObject {};

// The size counts characters with the terminator. A path of 10 characters returns 10 with a size
// of 11; with a size of 10 it is cut to 9 and also returns 10, so a result equal to the size means
// truncation.
template <typename CharT>
DWORD copyPath(const std::string& path, CharT* out, DWORD size) {
  if (out == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::basic_string<CharT> text;
  if constexpr (sizeof(CharT) == 2) text = utf8ToUtf16(path);
  else text = path;
  if (text.size() >= size) {
    // Truncated and terminated, as Windows does; the result is the buffer size.
    std::memcpy(out, text.data(), (size - 1) * sizeof(CharT));
    out[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(out, text.data(), text.size() * sizeof(CharT));
  out[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

// A null module means the program itself. An empty result means that the handle names no loaded
// object, which the callers turn into an error.
std::string modulePath(HMODULE module) {
  if (module == nullptr) {
    auto facts = processFacts();
    return facts.exePath ? *facts.exePath : realExePath();
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(module), &info) == 0 || info.dli_fname == nullptr) return {};
  // dladdr accepts an address anywhere inside an object, but a handle has to be the base itself.
  if (info.dli_fbase != reinterpret_cast<void*>(module)) return {};
  if (info.dli_fname[0] == 0 || std::strchr(info.dli_fname, '/') == nullptr) return realExePath();  // the main program
  return loadedObjectPath(info.dli_fbase, info.dli_fname);
}

// Unlike copyPath it writes nothing when the text does not fit, and returns the size needed with
// the terminator. "/tmp/" returns 6 for a size of 5, and 5 for a size of 6, so success is a result
// below the size. A null buffer gives 0.
DWORD copyNarrow(const std::string& text, LPSTR buffer, DWORD size) {
  if (buffer == nullptr) return 0;
  if (text.size() + 1 > size) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "/root";
}

}  // namespace

// Returns a copy, so a caller sees one consistent set and holds no lock while using it.
ProcessFacts processFacts() {
  auto& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.facts;
}

void setProcessFacts(const ProcessFacts& facts) {
  auto& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.facts = facts;
}

// Discards what setProcessFacts stored; the overrides that threads hold for themselves stay.
void resetProcessFacts() { setProcessFacts(factsFromSystem()); }

// An empty session is not the same as clearing: it is stored as an override saying that this
// thread has no token, while clearThreadTokenSession brings the shared facts back into force.
void setThreadTokenSession(std::optional<DWORD> session) { t_threadTokenSession = session; }
void clearThreadTokenSession() { t_threadTokenSession.reset(); }

namespace {

// The canonical paths of loaded objects, by their base and the name the loader knows them by.
struct ResolvedPaths {
  struct Resolved {
    const void* base;
    std::string loaderName;
    std::string path;
  };
  std::mutex mutex;
  std::vector<Resolved> resolved;
};

ResolvedPaths& resolvedPaths() {
  static auto* paths = new ResolvedPaths;  // never destroyed: modules are named from static destructors
  return *paths;
}

// After an unload: an object no longer mapped at base loses its kept paths, so that another
// object loaded there later is resolved afresh.
void forgetUnloadedObject(const void* base) {
  Dl_info info{};
  // Other references still hold the object, so its entries remain right.
  if (dladdr(base, &info) != 0 && info.dli_fbase == base) return;
  ResolvedPaths& paths = resolvedPaths();
  std::lock_guard<std::mutex> lock(paths.mutex);
  std::erase_if(paths.resolved, [base](const ResolvedPaths::Resolved& r) { return r.base == base; });
}

}  // namespace

// The lock is released while realpath asks the file system. Two threads that miss together may
// both add the same entry; the first is then used, and forgetUnloadedObject erases both. Once
// kept, a path stays the answer even if the file is renamed while loaded.
std::string loadedObjectPath(const void* base, const char* loaderName) {
  ResolvedPaths& paths = resolvedPaths();
  {
    std::lock_guard<std::mutex> lock(paths.mutex);
    for (const ResolvedPaths::Resolved& r : paths.resolved)
      if (r.base == base && r.loaderName == loaderName) return r.path;
  }
  char buffer[PATH_MAX];
  if (realpath(loaderName, buffer) == nullptr) return loaderName;  // not kept: asked again next time
  // A relative name follows the current folder: resolved at every call.
  if (loaderName[0] != '/') return buffer;
  std::lock_guard<std::mutex> lock(paths.mutex);
  paths.resolved.push_back(ResolvedPaths::Resolved{base, loaderName, buffer});
  return buffer;
}

// The handler runs in the child of a fork, so a number different from one remembered earlier tells
// a caller that it now runs in a forked copy. The parent's number does not change.
unsigned forkGeneration() {
  static std::atomic<unsigned> generation{0};
  static const bool counted = pthread_atfork(nullptr, nullptr, [] { generation.fetch_add(1); }) == 0;
  // Without the handler a fork cannot be noticed, so every call gives a new number (1, then 2) and
  // a comparison with an earlier one always shows a change.
  if (!counted) return generation.fetch_add(1) + 1;
  return generation.load(std::memory_order_relaxed);
}

HMODULE moduleFromAddress(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) return nullptr;
  return static_cast<HMODULE>(info.dli_fbase);
}

}  // namespace platform

namespace {

// Whether an object of the process has this file name (in any folder) or this DT_SONAME: only
// then can a load that loads nothing find it. dlopen alone would look for the name in every
// folder of the search path first, a hundred calls for a name that nothing here has.
bool loadedUnderName(const std::string& name) {
  struct Search {
    const std::string& name;
    bool found;
  } search{name, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto& s = *static_cast<Search*>(data);
        const char* path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        const char* slash = std::strrchr(path, '/');
        // Only the last part of the path counts: "/usr/lib/libx.so.1" is found as "libx.so.1".
        if (s.name == (slash != nullptr ? slash + 1 : path)) s.found = true;
        for (int i = 0; i < info->dlpi_phnum && !s.found; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
          const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          ElfW(Addr) strtab = 0;
          const ElfW(Xword)* soname = nullptr;
          // DT_SONAME holds an offset into the string table, and the two entries may come in
          // either order, so both are collected before the name is formed.
          for (; dyn->d_tag != DT_NULL; ++dyn) {
            if (dyn->d_tag == DT_STRTAB) strtab = dyn->d_un.d_ptr;
            if (dyn->d_tag == DT_SONAME) soname = &dyn->d_un.d_val;
          }
          // The loader has made the table's address absolute, except in objects it did not
          // relocate (the vDSO).
          if (strtab != 0 && strtab < info->dlpi_addr) strtab += info->dlpi_addr;
          if (strtab != 0 && soname != nullptr && s.name == reinterpret_cast<const char*>(strtab + *soname))
            s.found = true;
        }
        // A non-zero result ends the walk over the loaded objects.
        return s.found ? 1 : 0;
      },
      &search);
  return search.found;
}

}  // namespace

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (moduleName == nullptr) return platform::moduleFromAddress(reinterpret_cast<const void*>(&GetModuleHandleW)) ;
  if (platform::isUser32(moduleName)) return platform::user32Module();
  const std::string name = platform::utf16ToUtf8(moduleName);
  // A name with a slash is opened as a path without a search, so it goes straight to dlopen.
  if (name.find('/') == std::string::npos && !loadedUnderName(name)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // RTLD_NOLOAD finds only what is already loaded but still adds a reference. The dlclose below
  // gives it back, so the caller receives a handle that it must not free.
  void* handle = dlopen(name.c_str(), RTLD_NOLOAD | RTLD_LAZY);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  HMODULE module = nullptr;
  // The dlopen handle is not a load base, so the base is taken from the address of an exported
  // function. Where CardAcquireContext is not found, the result is null.
  if (void* sym = dlsym(handle, "CardAcquireContext")) module = platform::moduleFromAddress(sym);
  dlclose(handle);
  return module;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  std::string path = platform::modulePath(module);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return platform::copyPath(path, fileName, size);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  std::string path = platform::modulePath(module);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return platform::copyPath(path, fileName, size);
}

void* GetProcAddress(HMODULE module, LPCSTR procName) {
  if (module == nullptr || procName == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (module == platform::user32Module()) {
    // The pseudo module has no object behind it, so it must be handled before any look-up through
    // the loader. Its handle stays valid while the functions are switched to missing; only the
    // names are then not found.
    void* function = platform::user32Function(procName);
    if (function == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
    return function;
  }
  // A true result settles the call even when the symbol is null; only false leads on to the
  // loader.
  if (void* verified = nullptr; platform::verifiedLibrarySymbol(module, procName, verified)) {
    if (verified == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
    return verified;
  }
  std::string path = platform::modulePath(module);
  void* handle = dlopen(path.c_str(), RTLD_NOLOAD | RTLD_LAZY);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* sym = dlsym(handle, procName);
  // The reference taken at loading still keeps the object mapped, so the address outlives this
  // temporary one.
  dlclose(handle);
  if (sym == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return sym;
}

HMODULE LoadLibraryW(LPCWSTR fileName) {
  if (fileName == nullptr || *fileName == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // RTLD_NOW binds every symbol at once, so an unresolved function makes the load fail here and
  // not at its first call.
  void* handle = dlopen(platform::utf16ToUtf8(fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The load base of the object, found through its dynamic section.
  link_map* map = nullptr;
  Dl_info info{};
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_ld == nullptr ||
      dladdr(map->l_ld, &info) == 0 || info.dli_fbase == nullptr) {
    // Without a base there is no handle to return, and the caller could never release this
    // reference.
    dlclose(handle);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return static_cast<HMODULE>(info.dli_fbase);
}

HMODULE LoadLibraryA(LPCSTR fileName) {
  if (fileName == nullptr || *fileName == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // This comes before any change to the name: a library found here gains a reference there and
  // does not reach dlopen below.
  if (HMODULE verified = platform::referenceVerifiedLibrary(fileName)) return verified;
  return LoadLibraryW(platform::utf8ToUtf16(platform::nativePath(std::string(fileName))).c_str());
}

BOOL FreeLibrary(HMODULE module) {
  // When the module is taken here, the value left in released is the final answer and the loader's
  // count is not touched by this function.
  if (BOOL released = FALSE; module != nullptr && platform::releaseVerifiedLibrary(module, released)) return released;
  const std::string path = module != nullptr ? platform::modulePath(module) : std::string();
  // The look-up adds a reference of its own: a library loaded once goes from 1 to 2 here, and the
  // two closes below bring it to 0.
  void* handle = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOLOAD | RTLD_LAZY);
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The look-up's own reference, then the caller's.
  dlclose(handle);
  const bool closed = dlclose(handle) == 0;
  // Has to follow both closes, because it asks whether the object is still mapped at this base.
  platform::forgetUnloadedObject(module);
  return closed ? TRUE : FALSE;
}

BOOL DisableThreadLibraryCalls(HMODULE module) {
  // ELF objects get no thread notifications in the first place.
  return module != nullptr ? TRUE : FALSE;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
// The kernel's number fits a DWORD, unlike the pointer-sized pthread_self; on the main thread it
// equals the process id.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

// The pseudo handles -1 and -2 are constants that need no closing; OpenProcessToken and
// OpenThreadToken compare against them and accept no other handle.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }

BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
  if (sessionId == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto facts = platform::processFacts();
  // Only the calling process is answered for, and an unknown session is refused with the same
  // error.
  if (processId != GetCurrentProcessId() || !facts.processSessionId) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *sessionId = *facts.processSessionId;
  return TRUE;
}

BOOL OpenThreadToken(HANDLE thread, DWORD, BOOL, HANDLE* token) {
  if (token == nullptr || thread != GetCurrentThread()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto facts = platform::processFacts();
  // The thread's override wins even when it is empty: the call then ends in ERROR_NO_TOKEN
  // although the shared facts may name a session. Only the local copy is changed.
  if (platform::t_threadTokenSession) facts.threadTokenSessionId = *platform::t_threadTokenSession;
  if (!facts.threadTokenSessionId) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  *token = platform::registerHandle(
      new platform::Token(facts.tokenSessionReadable ? facts.threadTokenSessionId : std::nullopt,
                          facts.threadTokenUid ? *facts.threadTokenUid : static_cast<uint32_t>(getuid())));
  return TRUE;
}

BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
  if (token == nullptr || process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The thread's override is not consulted, so this token shows the process even while the thread
  // has a token session of its own.
  auto facts = platform::processFacts();
  *token = platform::registerHandle(
      new platform::Token(facts.tokenSessionReadable ? facts.processSessionId : std::nullopt,
                          static_cast<uint32_t>(getuid())));
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info, DWORD length,
                         DWORD* returnLength) {
  auto* t = platform::objectAs<platform::Token>(token);
  if (t == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (infoClass == TokenUser) {
    // The record, then the SID it points to.
    const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_USER) + 16);
    // Set before the size is checked, so that a first call with a null buffer learns how much to
    // allocate.
    if (returnLength != nullptr) *returnLength = needed;
    if (info == nullptr || length < needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    auto* user = static_cast<TOKEN_USER*>(info);
    // The SID lies in the caller's buffer right behind the record, in the 16 bytes added to the
    // needed size. The pointer in the record is therefore good only as long as that buffer.
    void* sid = static_cast<BYTE*>(info) + sizeof(TOKEN_USER);
    platform::makeAccountSid(t->m_uid, sid, 16);
    user->User.Sid = sid;
    user->User.Attributes = 0;
    return TRUE;
  }
  if (infoClass != TokenSessionId) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (returnLength != nullptr) *returnLength = sizeof(DWORD);
  if (info == nullptr || length < sizeof(DWORD)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (!t->m_session) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD session = *t->m_session;
  // Copied bytewise, since the caller's buffer need not be aligned for a DWORD.
  std::memcpy(info, &session, sizeof(session));
  return TRUE;
}

HWINSTA GetProcessWindowStation() {
  // One object for the whole process: GetUserObjectInformationW recognises the station by
  // comparing handles. The facts decide at each call whether it is shown.
  static HWINSTA station = platform::registerHandle(new platform::DesktopObject);
  return platform::processFacts().hasWindowStation ? station : nullptr;
}

BOOL GetUserObjectInformationW(HANDLE object, int index, void* info, DWORD length, DWORD* needed) {
  // The null test matters: in a process without a window station GetProcessWindowStation returns
  // null too, and a null object would otherwise match it.
  if (object == nullptr || object != GetProcessWindowStation() || index != UOI_FLAGS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (needed != nullptr) *needed = sizeof(USEROBJECTFLAGS);
  if (info == nullptr || length < sizeof(USEROBJECTFLAGS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  USEROBJECTFLAGS flags{};
  flags.dwFlags = platform::processFacts().windowStationVisible ? WSF_VISIBLE : 0;
  std::memcpy(info, &flags, sizeof(flags));
  return TRUE;
}

HDESK GetThreadDesktop(DWORD) {
  // All threads share this desktop, whatever id is passed; SwitchDesktop and CloseDesktop
  // recognise it by its handle.
  static HDESK desktop = platform::registerHandle(new platform::DesktopObject);
  return desktop;
}

HDESK OpenDesktopW(LPCWSTR desktop, DWORD, BOOL, DWORD) {
  if (desktop == nullptr || !platform::processFacts().defaultDesktopOpenable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // The name only has to be non-null. Each call makes a new object, which the caller gives back
  // with CloseDesktop.
  return platform::registerHandle(new platform::DesktopObject);
}

BOOL SwitchDesktop(HDESK desktop) {
  if (platform::objectAs<platform::DesktopObject>(desktop) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The shared desktop counts as the one already shown, so this succeeds whatever the facts say.
  // For another desktop the call only reports whether a switch would be allowed.
  if (desktop == GetThreadDesktop(0)) return TRUE;
  if (!platform::processFacts().inputDesktopSwitchable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

BOOL CloseDesktop(HDESK desktop) {
  // The shared handle is kept open, because GetThreadDesktop goes on returning it.
  if (desktop == GetThreadDesktop(0)) return TRUE;
  return CloseHandle(desktop);
}

BOOL IsWindowsVersionOrGreater(WORD major, WORD minor, WORD servicePackMajor) {
  auto f = platform::processFacts();
  // The first part that differs decides: version 10.0 passes a test for 6.3 by its major number
  // alone, and 6.1 without a service pack fails one for 6.1 with service pack 1.
  if (f.osMajor != major) return f.osMajor > major ? TRUE : FALSE;
  if (f.osMinor != minor) return f.osMinor > minor ? TRUE : FALSE;
  return f.osServicePack >= servicePackMajor ? TRUE : FALSE;
}

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return 0;
  return platform::copyNarrow(cwd, buffer, size);
}

UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) {
  const char* dir = std::getenv("MD_WINDOWS_DIR");
  return platform::copyNarrow(dir != nullptr ? dir : "/etc", buffer, size);
}

UINT GetSystemDirectoryA(LPSTR buffer, UINT size) {
  const char* dir = std::getenv("MD_SYSTEM_DIR");
  return platform::copyNarrow(dir != nullptr ? dir : "/usr/lib", buffer, size);
}

DWORD GetTempPathA(DWORD size, LPSTR buffer) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = dir != nullptr && *dir != 0 ? dir : "/tmp";
  // The result ends in a slash, as on Windows, so a file name can be appended directly: "/tmp"
  // becomes "/tmp/". An empty TMPDIR was replaced above, so back() has a character to look at.
  if (path.back() != '/') path += '/';
  return platform::copyNarrow(path, buffer, size);
}

BOOL SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL) {
  if (path == nullptr) return FALSE;
  std::string folder;
  switch (csidl) {
    case CSIDL_APPDATA: {
      const char* xdg = std::getenv("XDG_CONFIG_HOME");
      folder = xdg != nullptr && *xdg != 0 ? xdg : platform::homeFolder() + "/.config";
      break;
    }
    case CSIDL_COMMON_APPDATA: {
      const char* common = std::getenv("MD_COMMON_APPDATA");
      folder = common != nullptr && *common != 0 ? common : "/var/lib";
      break;
    }
    case CSIDL_DESKTOPDIRECTORY:
      folder = platform::homeFolder() + "/Desktop";
      break;
    default:
      // Start menu, programs and start-up folders have no Linux counterpart.
      return FALSE;
  }
  // The caller passes no size, so its buffer is taken to hold MAX_PATH characters; a longest
  // folder of MAX_PATH - 1 leaves room for the NUL.
  if (folder.size() >= MAX_PATH) return FALSE;
  std::memcpy(path, folder.c_str(), folder.size() + 1);
  return TRUE;
}

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  // A variable set to an empty text also gives 0 but leaves the last error untouched, so only the
  // error tells it from one that is not set.
  if (value == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  return platform::copyNarrow(value, buffer, size);
}
