/*
 * Plays the smart-card stack's side towards a minidriver library. A constructor obtains
 * CardAcquireContext, connect() opens the PC/SC handles and fills m_cardData, acquireContext()
 * hands that structure to the library, and the later calls go through the function pointers found
 * in it. Each step relies on members set by the one before, and the destructor undoes them in
 * reverse. The free functions poll PC/SC for a card's arrival or removal, or run a host program as
 * a child process and return its exit code.
 */
#include "tests/host/mdhost/libraryhost.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/pcsc/winscard.h"
#include "tests/host/hostcarddata.h"

namespace kelvane::testing {

namespace {

// An ISO 7816-3 ATR has at most 33 bytes, so a buffer of this size holds any of them.
constexpr DWORD kMaxAtr = 36;

// Stops at the first empty name or at the end of the text. For "A\0BC\0\0" it takes "A" at 0,
// moves to 2, takes "BC", moves to 5 and finds the closing null there.
std::vector<std::u16string> splitMultiString(const std::u16string& multi) {
  std::vector<std::u16string> names;
  for (std::size_t at = 0; at < multi.size() && multi[at] != 0;) {
    const std::size_t end = multi.find(u'\0', at);
    names.push_back(multi.substr(at, end - at));
    // An unterminated last name was already taken whole by substr; without the break, npos + 1
    // would wrap to 0 and start over.
    if (end == std::u16string::npos) break;
    at = end + 1;
  }
  return names;
}

}  // namespace

std::vector<std::u16string> listReaders() {
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return {};
  std::vector<std::u16string> readers;
  DWORD chars = 0;
  // The call without a buffer reports the length in characters, terminators included; the second
  // fills a buffer of that length.
  if (SCardListReadersW(context, nullptr, nullptr, &chars) == SCARD_S_SUCCESS && chars != 0) {
    std::u16string multi(chars, u'\0');
    if (SCardListReadersW(context, nullptr, multi.data(), &chars) == SCARD_S_SUCCESS) readers = splitMultiString(multi);
  }
  SCardReleaseContext(context);
  return readers;
}

LibraryHost::LibraryHost(const std::string& libraryPath) : m_allocator(new HostAllocator) {
  m_library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_library == nullptr) {
    // dlerror clears its message when read, so it is called once and the pointer kept.
    const char* why = dlerror();
    m_error = why != nullptr ? why : "dlopen failed";
    return;
  }
  m_pfnAcquire = reinterpret_cast<PFN_CARD_ACQUIRE_CONTEXT>(dlsym(m_library, "CardAcquireContext"));
  if (m_pfnAcquire == nullptr) m_error = "no CardAcquireContext in " + libraryPath;
}

LibraryHost::LibraryHost(PFN_CARD_ACQUIRE_CONTEXT acquire) : m_pfnAcquire(acquire), m_allocator(new HostAllocator) {}

LibraryHost::~LibraryHost() {
  // Comes first because it runs library code that may still use the card handle; the allocator, a
  // member, outlives this whole body. A non-null pvVendorSpecific is taken as the sign of a
  // context still held.
  if (m_cardData.pvVendorSpecific != nullptr) deleteContext();
  if (m_hCard != 0) SCardDisconnect(m_hCard, SCARD_LEAVE_CARD);
  if (m_hContext != 0) SCardReleaseContext(m_hContext);
  if (m_library != nullptr) dlclose(m_library);
}

// A failure returns at once and leaves the handles opened so far in the members, where the
// destructor releases them.
LONG LibraryHost::connect(const std::u16string& reader) {
  LONG result = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_hContext);
  if (result != SCARD_S_SUCCESS) {
    m_error = "SCardEstablishContext failed";
    return result;
  }
  DWORD protocol = 0;
  result = SCardConnectW(m_hContext, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_hCard,
                         &protocol);
  if (result != SCARD_S_SUCCESS) {
    m_error = "SCardConnect failed";
    return result;
  }
  BYTE atr[kMaxAtr] = {};
  // Goes in as the buffer's capacity and comes back as the ATR's real length.
  DWORD atrLength = kMaxAtr;
  DWORD state = 0;
  result = SCardStatusW(m_hCard, nullptr, nullptr, &state, &protocol, atr, &atrLength);
  if (result != SCARD_S_SUCCESS) {
    m_error = "SCardStatus failed";
    return result;
  }
  m_atr.assign(atr, atr + atrLength);
  DWORD chars = 0;
  std::u16string names;
  result = SCardListCardsW(m_hContext, m_atr.data(), nullptr, 0, nullptr, &chars);
  if (result == SCARD_S_SUCCESS && chars != 0) {
    names.assign(chars, u'\0');
    result = SCardListCardsW(m_hContext, m_atr.data(), nullptr, 0, names.data(), &chars);
  }
  const std::vector<std::u16string> cards = splitMultiString(names);
  // A lookup that succeeds but yields no name must not look like success, so it becomes
  // SCARD_E_UNKNOWN_CARD; a real error code is passed on.
  if (result != SCARD_S_SUCCESS || cards.empty()) {
    m_error = "the card database has no card for the ATR";
    return result != SCARD_S_SUCCESS ? result : SCARD_E_UNKNOWN_CARD;
  }
  m_cardName = cards.front();
  m_cardData = makeCardData(m_hContext, m_hCard);
  // Each host's blocks come from and go back to its own allocator, also beside other hosts.
  m_allocator->ownCallbacks(m_cardData);
  // CARD_DATA receives pointers into m_atr and m_cardName, so neither may be changed or resized
  // while the library uses the structure.
  m_cardData.pbAtr = m_atr.data();
  m_cardData.cbAtr = static_cast<DWORD>(m_atr.size());
  m_cardData.pwszCardName = m_cardName.data();
  return SCARD_S_SUCCESS;
}

DWORD LibraryHost::acquireContext(DWORD dwFlags) {
  return acquireAsHost(m_pfnAcquire, m_cardData, dwFlags);
}

DWORD LibraryHost::queryCapabilities(CARD_CAPABILITIES& capabilities) {
  if (m_cardData.pfnCardQueryCapabilities == nullptr) return static_cast<DWORD>(SCARD_E_UNEXPECTED);
  // The version is set before the call as part of the request.
  capabilities = CARD_CAPABILITIES{CARD_CAPABILITIES_CURRENT_VERSION, FALSE, FALSE};
  return m_cardData.pfnCardQueryCapabilities(&m_cardData, &capabilities);
}

DWORD LibraryHost::deleteContext() {
  if (m_cardData.pfnCardDeleteContext == nullptr) return static_cast<DWORD>(SCARD_E_UNEXPECTED);
  return m_cardData.pfnCardDeleteContext(&m_cardData);
}

// The deadline is checked only after a failed try, so even a zero timeout gets one attempt. With
// 500 ms and quick failures, tries fall at about 0, 200, 400 and 600 ms, and the last one gives
// up.
std::unique_ptr<LibraryHost> connectWhenPresent(const std::string& libraryPath, const std::u16string& reader,
                                                std::chrono::milliseconds timeout, std::string& error) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto host = std::make_unique<LibraryHost>(libraryPath);
    // A library that does not load is not retried, since waiting for a card would not change that.
    if (!host->loaded()) {
      error = host->error();
      return nullptr;
    }
    if (host->connect(reader) == SCARD_S_SUCCESS) return host;
    if (std::chrono::steady_clock::now() >= deadline) {
      error = host->error();
      return nullptr;
    }
    // Closes the failed try's PC/SC handles and unloads the library before the pause, so the next
    // try starts afresh.
    host.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

bool waitCardAbsent(const std::u16string& reader, std::chrono::milliseconds timeout) {
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  SCARD_READERSTATEW state{};
  state.szReader = reader.c_str();
  // With SCARD_STATE_UNAWARE the first call returns the current state at once, so a reader that is
  // already empty is noticed without any change.
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  bool empty = false;
  while (!empty) {
    // Recomputed on each round so that state changes cannot stretch the timeout; leaving at zero
    // or below also keeps a negative count out of the DWORD cast.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const LONG rc = SCardGetStatusChangeW(context, static_cast<DWORD>(left.count()), &state, 1);
    if (rc != SCARD_S_SUCCESS) break;
    empty = (state.dwEventState & SCARD_STATE_EMPTY) != 0;
    // The reported state becomes the known one, so the next call blocks until something differs
    // from it.
    state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
  }
  SCardReleaseContext(context);
  return empty;
}

namespace {

// Runs the program with the arguments (the program's name first) and waits for it.
int runProgram(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // The pointers refer to the strings in `arguments`, which stay alive until the child has been
  // waited for.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    execv(argv[0], argv.data());
    // Reached only when execv fails; the caller then gets 127. _exit keeps the child from flushing
    // stdio buffers copied from the parent.
    _exit(127);
  }
  int status = 0;
  // A child ended by a signal has no exit code and gives -1.
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

int runHostReader(const std::string& program, const std::string& libraryPath, const std::string& reader) {
  return runProgram({program, "--library", libraryPath, "--reader", reader});
}

int runHostDemo(const std::string& program, const std::string& libraryPath, const std::string& reader,
                const std::string& preset) {
  return runProgram({program, "--library", libraryPath, "--demo", "--reader", reader, "--preset", preset});
}

int runHostPairingCode(const std::string& program, const std::string& reader, const std::string& preset) {
  return runProgram({program, "--pairing-code", "--reader", reader, "--preset", preset});
}

}  // namespace kelvane::testing
