/*
 * Watches the PC/SC readers on a separate thread and turns state changes into sink events. start
 * hands the thread a reference to Shared; the thread then runs passes, each of which gets a
 * context, lists the readers and waits for changes until a wait fails or a stop is seen. Between
 * passes the restart flags decide whether a lost session or service ends the watch. stop sets a
 * flag, signals an event and cancels the wait, because the thread may be busy in any of several
 * places. The functions at the end list the readers once, without the thread.
 */
#include "scframework/iso7816/smartcardconnectionnotifier.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "minidriver/settings/filelogger.h"
#include "platform/handles.h"
#include "platform/pcsc/winscard.h"
#include "platform/threads.h"
#include "scframework/core/textutils.h"

namespace scframework::iso7816 {

void ISmartCardConnectionNotifierRef::onEvent(unsigned, std::string, std::string, int) {}

namespace {

constexpr DWORD kFirstWaitMilliseconds = 200;
constexpr DWORD kStopPollMilliseconds = 250;
// stop leaves its loop when the counter reaches 52, before sleeping again, so it sleeps at most 51
// times: 51 x 250 ms = 12.75 s.
constexpr int kStopPolls = 52;

bool isSessionEnd(LONG r) { return r == static_cast<LONG>(ERROR_BROKEN_PIPE) || r == SCARD_E_SYSTEM_CANCELLED; }
bool isServiceGone(LONG r) { return r == SCARD_E_NO_SERVICE || r == SCARD_E_SERVICE_STOPPED; }

// Reader-name fragments of the kinds a user does not see as readers, by kind (bit 1 << kind).
const std::array<const char*, 3> kExcludedReaderFragments = {
    "Microsoft UICC ISO Reader",
    "Windows Hello",
    "Microsoft Virtual Smart Card",
};

// Splits a list of null-terminated names that ends with an empty one. For "A\0B\0\0" and length 5,
// A is read at 0 and B at 2, and the null at 4 ends the loop.
std::vector<std::u16string> splitMultiString(const WCHAR* multi, DWORD length) {
  std::vector<std::u16string> out;
  if (multi == nullptr) return out;
  for (DWORD pos = 0; pos < length && multi[pos] != 0;) {
    std::u16string name(multi + pos);
    pos += static_cast<DWORD>(name.size()) + 1;
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

// Held by the notifier and by the watch thread, each through its own shared_ptr. The sink and the
// logger are only borrowed, which is why the destructor of the notifier clears both.
struct SmartCardConnectionNotifier::Shared {
  ~Shared() {
    if (stopEvent != nullptr) CloseHandle(stopEvent);
    for (auto* c : {&startContext, &waitContext})
      if (SCARDCONTEXT context = c->exchange(0)) SCardReleaseContext(context);
  }

  template <typename... Args>
  void trace(const char16_t* format, Args... args) {
    // The lock makes the notifier's destructor wait for a trace in progress before it clears the
    // logger, so a thread left running cannot write to a logger that is gone.
    std::lock_guard<std::mutex> lock(logMutex);
    if (logger != nullptr) logTrace(logger, format, args...);
  }

  // Reaches the sink only while it is set and no stop has begun; stop waits for a report in
  // progress, so the sink is never used after stop or release.
  void report(unsigned code, std::string reader, std::string card, int count) {
    std::lock_guard<std::recursive_mutex> lock(sinkMutex);
    if (sink == nullptr || stopping) return;
    try {
      sink->onEvent(code, std::move(reader), std::move(card), count);
    } catch (...) {
      // An exception must not end the watch thread (and with it the process).
    }
  }

  void releaseWaitContext() {
    // The exchange gives the handle to one caller only, so stop and the watch thread can both come
    // here without releasing the context twice.
    if (SCARDCONTEXT context = waitContext.exchange(0)) SCardReleaseContext(context);
  }

  bool stopRequested() { return stopping || WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0; }

  // Recursive, so that an onEvent that calls back into stop on the same thread does not block on
  // this lock.
  std::recursive_mutex sinkMutex;
  ISmartCardConnectionNotifierRef* sink = nullptr;
  std::mutex logMutex;
  FileLogger* logger = nullptr;
  std::atomic<bool> stopping{false};
  bool restartOnServiceStop = true;
  bool restartOnSessionEnd = true;
  HANDLE stopEvent = nullptr;  // closed with the last reference
  std::atomic<SCARDCONTEXT> startContext{0};
  std::atomic<SCARDCONTEXT> waitContext{0};
};

// The plug-and-play pseudo-reader and at most nine readers, each with its own copy of the name.
struct SmartCardConnectionNotifier::ReaderTable {
  // SCardGetStatusChangeW gets the states as one array, so names and states share their indexes
  // and must be moved together.
  static constexpr DWORD kMaxEntries = 10;
  std::array<std::u16string, kMaxEntries> names;
  std::array<SCARD_READERSTATEW, kMaxEntries> states{};
  DWORD count = 0;

  void clear() { count = 0; }
  // szReader points into the strings of names, and assigning or moving a string can change its
  // buffer. Call this after each change to names or count, before the states go to the next wait.
  void repoint() {
    for (DWORD i = 0; i < count; ++i) states[i].szReader = names[i].c_str();
  }
  bool contains(const std::u16string& name) const {
    // Starts at 1 because entry 0 is the pseudo-reader, which is never in the list of readers.
    for (DWORD i = 1; i < count; ++i)
      if (names[i] == name) return true;
    return false;
  }
};

namespace {

// A pass's result, and whether it ends the watch whatever the restart flags say.
struct PassEnd {
  LONG result;
  bool final;
};

// Gives the first card name registered for the ATR: the conversion stops at the first null of the
// returned list. Empty without an ATR or when no name is found.
std::string cardNameFor(SCARDCONTEXT context, const SCARD_READERSTATEW& entry) {
  if (entry.cbAtr == 0) return {};
  WCHAR* cards = nullptr;
  DWORD length = SCARD_AUTOALLOCATE;
  std::string name;
  if (SCardListCardsW(context, entry.rgbAtr, nullptr, 0, reinterpret_cast<WCHAR*>(&cards), &length) ==
          SCARD_S_SUCCESS &&
      cards != nullptr)
    name = core::toNarrow(std::u16string(cards));
  // The memory was allocated by the resource manager (SCARD_AUTOALLOCATE), so it goes back through
  // SCardFreeMemory with the same context.
  if (cards != nullptr) SCardFreeMemory(context, cards);
  return name;
}

}  // namespace

SmartCardConnectionNotifier::SmartCardConnectionNotifier(ISmartCardConnectionNotifierRef* sink, FileLogger* logger)
    : m_shared(std::make_shared<Shared>()) {
  m_shared->sink = sink;
  m_shared->logger = logger;
}

SmartCardConnectionNotifier::~SmartCardConnectionNotifier() {
  m_shared->trace(u"~SmartCardConnectionNotifier -->");
  if (m_hThread != nullptr) stop(false);
  m_hStopEvent = nullptr;  // the shared state closes it with its last reference
  {
    // Also needed when no thread was ever started, or when stop gave up on one: from here on
    // report finds no sink.
    std::lock_guard<std::recursive_mutex> lock(m_shared->sinkMutex);
    m_shared->sink = nullptr;
    m_shared->stopping = true;
  }
  // Still set only if the watch thread never took it over.
  if (SCARDCONTEXT context = m_shared->startContext.exchange(0)) SCardReleaseContext(context);
  m_shared->trace(u"<-- ~SmartCardConnectionNotifier");
  {
    std::lock_guard<std::mutex> lock(m_shared->logMutex);
    m_shared->logger = nullptr;
  }
}

void SmartCardConnectionNotifier::setRestartOnServiceStop(bool restart) { m_shared->restartOnServiceStop = restart; }
// The watch thread reads both flags without a lock, so set them before start.
void SmartCardConnectionNotifier::setRestartOnSessionEnd(bool restart) { m_shared->restartOnSessionEnd = restart; }

// Works once per object: after a stop both the stopping flag and the shared stop event remain, and
// a further start gives E_FAIL. A start that failed to create its event or thread can be repeated.
HRESULT SmartCardConnectionNotifier::start() {
  m_shared->trace(u"SmartCardConnectionNotifier::start()");
  if (m_shared->sink == nullptr || m_hThread != nullptr || m_shared->stopEvent != nullptr || m_shared->stopping)
    return E_FAIL;
  SCARDCONTEXT context = 0;
  // A failure here does not fail start: with 0 stored, the first pass establishes a context itself
  // and can wait for the service.
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) context = 0;
  m_shared->startContext = context;
  // Without a stop event the thread could never be stopped: then it does not start.
  m_hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_shared->stopEvent = m_hStopEvent;
  // The thread parameter is a heap copy of the shared_ptr. _ThreadProc takes ownership of it; if
  // no thread was created, it is deleted below.
  auto* reference = m_hStopEvent != nullptr ? new std::shared_ptr<Shared>(m_shared) : nullptr;
  if (reference != nullptr) m_hThread = CreateThread(nullptr, 0, _ThreadProc, reference, 0, nullptr);
  if (m_hThread == nullptr) {
    delete reference;
    if (m_hStopEvent != nullptr) CloseHandle(m_hStopEvent);
    m_hStopEvent = nullptr;
    // Cleared along with the member, or the destructor of Shared would close the handle a second
    // time and a later start would be refused.
    m_shared->stopEvent = nullptr;
    if (SCARDCONTEXT c = m_shared->startContext.exchange(0)) SCardReleaseContext(c);
    return E_FAIL;
  }
  return S_OK;
}

// Returns S_OK even if the thread had to be left running. With no thread it gives E_FAIL, but the
// stopping flag stays set.
HRESULT SmartCardConnectionNotifier::stop(bool force) {
  {
    // Taken so that a report in progress ends before the flag is set.
    std::lock_guard<std::recursive_mutex> lock(m_shared->sinkMutex);
    m_shared->stopping = true;
  }
  m_shared->trace(u"SmartCardConnectionNotifier::stop(%d)", force ? 1 : 0);
  if (m_hThread == nullptr) {
    m_shared->trace(u"SmartCardConnectionNotifier::stop end");
    return E_FAIL;
  }
  // Ends an SCardGetStatusChangeW that is blocked on the context; with no context at the moment
  // there is nothing to cancel.
  auto cancelWait = [this] {
    if (SCARDCONTEXT context = m_shared->waitContext.load()) SCardCancel(context);
  };
  DWORD code = 0;
  if (GetExitCodeThread(m_hThread, &code) && code == STILL_ACTIVE) {
    // The event wakes a thread that is waiting for the service to start, which has no context to
    // cancel; the cancel is for one that waits on the readers.
    SetEvent(m_hStopEvent);
    cancelWait();
    if (force) {
      // As long as one poll at most, and no longer than the thread takes to end.
      WaitForSingleObject(m_hThread, kStopPollMilliseconds);
    } else {
      for (int poll = 1;; ++poll) {
        if (poll == kStopPolls) {
          m_shared->trace(u"SmartCardConnectionNotifier::stop force leave");
          break;
        }
        Sleep(kStopPollMilliseconds);
        // Repeated because a cancel has no effect on a wait that begins after it, and the thread
        // may have been between two waits.
        cancelWait();
        if (!GetExitCodeThread(m_hThread, &code) || code != STILL_ACTIVE) break;
      }
      // Finds 0 when the thread has ended, since it releases the context on its way out; only a
      // thread left behind can still have one.
      m_shared->releaseWaitContext();
    }
  }
  // A thread that is still running is left, never terminated: it holds its own reference to the
  // shared state and, with the stopping flag set, reports nothing more.
  CloseHandle(m_hThread);
  m_hThread = nullptr;
  // Not closed here: a thread left behind may still wait on the event, so the handle belongs to
  // Shared.
  m_hStopEvent = nullptr;
  m_shared->trace(u"SmartCardConnectionNotifier::stop end");
  return S_OK;
}

DWORD SmartCardConnectionNotifier::_ThreadProc(LPVOID parameter) {
  // Declared first, so the thread's reference lasts until after the last trace; its release may be
  // the one that destroys Shared.
  std::unique_ptr<std::shared_ptr<Shared>> reference(static_cast<std::shared_ptr<Shared>*>(parameter));
  Shared& shared = **reference;
  shared.trace(u"SmartCardConnectionNotifier::_ThreadProc waitForSmartCardInsertion");
  LONG result = SCARD_F_INTERNAL_ERROR;
  try {
    result = waitForSmartCardInsertion(shared);
  } catch (...) {
    // The normal path releases the context itself; an exception skips that, and result keeps
    // SCARD_F_INTERNAL_ERROR.
    shared.releaseWaitContext();
  }
  shared.trace(u"SmartCardConnectionNotifier::_ThreadProc end(0x%08X)", result);
  return static_cast<DWORD>(result);
}

// Brings the table in line with the current reader list and reports the differences: first the
// readers that went, which frees entries, then the new ones.
LONG SmartCardConnectionNotifier::getReaderStates(Shared& shared, ReaderTable& table) {
  if (table.count == 0) {
    // The pseudo-reader makes the wait return when readers come or go, without saying which, so
    // the list is read again after each wait.
    table.names[0] = SCARD_READER_NOTIFICATION;
    table.states[0] = SCARD_READERSTATEW{};
    table.count = 1;
    table.repoint();
  }
  const SCARDCONTEXT context = shared.waitContext.load();
  WCHAR* list = nullptr;
  DWORD length = SCARD_AUTOALLOCATE;
  LONG r = SCardListReadersW(context, nullptr, reinterpret_cast<WCHAR*>(&list), &length);
  shared.trace(u"SmartCardConnectionNotifier::getReaderStates::SCardListReaders (Return = 0x%08X)", r);
  std::vector<std::u16string> readers;
  if (r == SCARD_S_SUCCESS) {
    readers = splitMultiString(list, length);
  } else if (r != SCARD_E_NO_READERS_AVAILABLE && !isServiceGone(r)) {
    shared.trace(u"SmartCardConnectionNotifier An error condition was raised (Return = 0x%08X)", r);
    if (list != nullptr) SCardFreeMemory(context, list);
    return r;
  }
  if (list != nullptr) SCardFreeMemory(context, list);

  for (DWORD i = 1; i < table.count;) {
    if (std::find(readers.begin(), readers.end(), table.names[i]) != readers.end()) {
      ++i;
      continue;
    }
    shared.report(kReaderRemoved, core::toNarrow(table.names[i]), std::string(), 0);
    // The last entry fills the gap and i stays. With A, B, C at 1 to 3 and A gone, C moves to 1
    // and is looked at next; count drops from 4 to 3.
    --table.count;
    if (i != table.count) {
      table.names[i] = std::move(table.names[table.count]);
      table.states[i] = table.states[table.count];
    }
    table.repoint();
  }
  for (const auto& name : readers) {
    if (table.contains(name)) continue;
    if (table.count == ReaderTable::kMaxEntries) {
      // The rest waits for a free entry: it is reported when one of the watched readers goes.
      shared.trace(u"SmartCardConnectionNotifier::getReaderStates reader table full");
      break;
    }
    shared.report(kReaderAdded, core::toNarrow(name), std::string(), 0);
    table.names[table.count] = name;
    table.states[table.count] = SCARD_READERSTATEW{};
    // With an unaware state the next wait returns at once with the real one, so a card already in
    // a new reader is reported as inserted.
    table.states[table.count].dwCurrentState = SCARD_STATE_UNAWARE;
    ++table.count;
    table.repoint();
  }
  return SCARD_S_SUCCESS;
}

LONG SmartCardConnectionNotifier::waitForSmartCardInsertion(Shared& shared) {
  shared.trace(u"SmartCardConnectionNotifier::waitForSmartCardInsertion starting");
  ReaderTable table;

  // Anything that needs the table or the context must come before this. The next pass starts with
  // an empty table, so it reports the readers it finds as added again.
  auto endPass = [&](LONG result, bool final) {
    shared.releaseWaitContext();
    table.clear();
    return PassEnd{result, final};
  };

  auto examine = [&] {
    for (DWORD i = 0; i < table.count; ++i) {
      SCARD_READERSTATEW& entry = table.states[i];
      const DWORD e = entry.dwEventState;
      DWORD c = entry.dwCurrentState;
      if ((e & SCARD_STATE_CHANGED) && !(e & SCARD_STATE_MUTE)) {
        if ((e & SCARD_STATE_PRESENT) && !(c & SCARD_STATE_PRESENT)) {
          // The high word counts insertions and removals. Current 0x00050010 and event 0x00060022
          // give 5 and 6: a new card, reported with 6. Equal counts other than 0 mean no card
          // movement since, so nothing is reported; a count of 0 does not prevent the report.
          const DWORD currentCount = c >> 16;
          const DWORD eventCount = e >> 16;
          if (!(currentCount != 0 && eventCount != 0 && currentCount == eventCount))
            shared.report(kCardInserted, core::toNarrow(table.names[i]), cardNameFor(shared.waitContext, entry),
                          static_cast<int>(eventCount));
          c |= SCARD_STATE_PRESENT;
        }
        // Current 0x00060022 and event 0x00070012 report a removal. A reader first seen empty has
        // current 0 and reports none, nor does one that was empty and still is.
        if (!(e & SCARD_STATE_PRESENT) && (c & (SCARD_STATE_EMPTY | SCARD_STATE_PRESENT)) &&
            !(c & SCARD_STATE_MUTE) && !((e & SCARD_STATE_EMPTY) && (c & SCARD_STATE_EMPTY)))
          shared.report(kCardRemoved, core::toNarrow(table.names[i]), std::string(), 0);
      }
    }
    // The next wait returns only for states that differ from these; without the copy it would
    // return at once with the same change.
    for (DWORD i = 0; i < table.count; ++i) table.states[i].dwCurrentState = table.states[i].dwEventState;
  };

  auto pass = [&]() -> PassEnd {
    // 1. The context.
    LONG r = SCARD_S_SUCCESS;
    // The context from start serves one pass; the exchange leaves 0, so later passes establish
    // their own.
    if (SCARDCONTEXT start = shared.startContext.exchange(0)) {
      shared.releaseWaitContext();
      shared.waitContext = start;
    } else {
      shared.releaseWaitContext();
      SCARDCONTEXT context = 0;
      r = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
      shared.trace(u"SmartCardConnectionNotifier::waitForSmartCardInsertion::SCardEstablishContext 1 (Return = 0x%08X)",
                   r);
      if (r == SCARD_S_SUCCESS) shared.waitContext = context;
      // Without a session or service there is nothing to poll: the thread sleeps until the
      // service's started event or the stop event is signalled.
      if (isSessionEnd(r) || r == SCARD_E_NO_SERVICE) {
        HANDLE started = SCardAccessStartedEvent();
        DWORD w = WAIT_FAILED;
        if (started != nullptr) {
          // The order sets the results below: WAIT_OBJECT_0 is the service, WAIT_OBJECT_0 + 1 the
          // stop. If both are signalled the service wins, and the stop is noticed later.
          HANDLE both[2] = {started, shared.stopEvent};
          w = WaitForMultipleObjects(2, both, FALSE, INFINITE);
          SCardReleaseStartedEvent();
        }
        if (w == WAIT_OBJECT_0 + 1) return endPass(SCARD_E_CANCELLED, true);
        // Also taken when there was no started event, as w is still WAIT_FAILED.
        if (w != WAIT_OBJECT_0) return endPass(SCARD_E_NO_SERVICE, true);
        context = 0;
        r = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
        shared.trace(
            u"SmartCardConnectionNotifier::waitForSmartCardInsertion::SCardEstablishContext 2 (Return = 0x%08X)", r);
        if (r == SCARD_S_SUCCESS) shared.waitContext = context;
      }
    }
    // Not final, so the restart flags decide.
    if (r != SCARD_S_SUCCESS) return endPass(r, false);

    // 2. The readers.
    r = getReaderStates(shared, table);
    if (r != SCARD_S_SUCCESS) return endPass(r, true);

    // 3. The waits.
    DWORD timeout = kFirstWaitMilliseconds;
    for (;;) {
      r = SCardGetStatusChangeW(shared.waitContext, timeout, table.states.data(), table.count);
      shared.trace(timeout == kFirstWaitMilliseconds
                       ? u"SmartCardConnectionNotifier::waitForSmartCardInsertion::SCardGetStatusChange 200 (Return = 0x%08X)"
                       : u"SmartCardConnectionNotifier::waitForSmartCardInsertion::SCardGetStatusChange INFINITE (Return = 0x%08X)",
                   r);
      timeout = INFINITE;
      if (r != SCARD_S_SUCCESS && r != SCARD_E_TIMEOUT) break;
      if (shared.stopping) return endPass(SCARD_E_CANCELLED, true);
      // After a time-out nothing changed: the event states need no examination.
      if (r == SCARD_S_SUCCESS) examine();
      LONG q = getReaderStates(shared, table);
      if (q != SCARD_S_SUCCESS) {
        PassEnd end = endPass(q, true);
        shared.trace(u"SmartCardConnectionNotifier::waitForSmartCardInsertion getReaderStates Error (Return = 0x%08X)",
                     q);
        return end;
      }
      // Catches a stop whose cancel came while the thread was not waiting; the next wait has no
      // time limit.
      if (WaitForSingleObject(shared.stopEvent, 0) == WAIT_OBJECT_0) {
        PassEnd end = endPass(SCARD_E_CANCELLED, true);
        shared.trace(u"SmartCardConnectionNotifier::waitForSmartCardInsertion ending SCARD_E_CANCELLED");
        return end;
      }
    }

    // 5. The wait failed. The current states hold what was last seen of each reader.
    if (isSessionEnd(r) || isServiceGone(r))
      for (DWORD i = 1; i < table.count; ++i)
        if (table.states[i].dwCurrentState & SCARD_STATE_PRESENT)
          shared.report(kCardRemoved, core::toNarrow(table.names[i]), std::string(), 0);
    // The result is unused; the call drops the failed context and clears the table, which the
    // removal reports above still needed.
    endPass(r, false);
    if (isSessionEnd(r)) {
      shared.report(kSystemCancelled, std::string(), std::string(), 0);
    } else if (r == SCARD_E_CANCELLED) {
      // The usual end after a stop: its cancel broke the wait, and this counts as success.
      return PassEnd{SCARD_S_SUCCESS, true};
    } else if (r == SCARD_E_NO_SERVICE) {
      shared.report(kServiceNotRunning, std::string(), std::string(), 0);
    } else if (r == SCARD_E_SERVICE_STOPPED) {
      shared.report(kServiceStopped, std::string(), std::string(), 0);
    }
    return PassEnd{r, false};
  };

  LONG result = SCARD_S_SUCCESS;
  for (;;) {
    // A stop ends the watch between passes too, whatever a restart flag says.
    if (shared.stopRequested()) {
      result = SCARD_E_CANCELLED;
      break;
    }
    const PassEnd end = pass();
    result = end.result;
    if (end.final) break;
    // 6. Whether another pass follows.
    if (isSessionEnd(result)) {
      if (!shared.restartOnSessionEnd) break;
    } else if (result == SCARD_F_INTERNAL_ERROR) {
      // Tried again whatever the flags say; only a stop ends this.
      continue;
    } else if (isServiceGone(result)) {
      if (!shared.restartOnServiceStop) break;
    } else {
      break;
    }
  }
  shared.releaseWaitContext();
  shared.trace(u"SmartCardConnectionNotifier::waitForSmartCardInsertion ending (Return = 0x%08X)", result);
  return result;
}

// Compares in lower case and anywhere in the name, so a prefix or a number after the fragment does
// not matter. Mask 5 (binary 101) tests kinds 0 and 2 and lets kind 1 through; bits above 2 have
// no effect. An empty name is refused.
bool isReaderAllowed(const ExcludedReaderFilter& filter, SCARDCONTEXT, LPCWSTR readerName) {
  if (readerName == nullptr || readerName[0] == 0) return false;
  const std::string name = core::toLower(core::toNarrow(readerName));
  for (std::size_t kind = 0; kind < kExcludedReaderFragments.size(); ++kind) {
    if ((filter.mask() & (1u << kind)) == 0) continue;
    const std::string fragment = core::toLower(kExcludedReaderFragments[kind]);
    if (!fragment.empty() && name.find(fragment) != std::string::npos) return false;
  }
  return true;
}

// Returns the code of the context or list call, so having no readers at all is reported as an
// error code with out empty. A failed query of one reader only leaves that reader out.
DWORD listIncludedReaders(const ExcludedReaderFilter& filter, std::vector<std::string>& out, bool onlyWithCard,
                          bool leaveOutExcluded) {
  out.clear();
  SCARDCONTEXT context = 0;
  LONG r = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
  if (r != SCARD_S_SUCCESS) return static_cast<DWORD>(r);
  WCHAR* list = nullptr;
  DWORD length = SCARD_AUTOALLOCATE;
  r = SCardListReadersW(context, nullptr, reinterpret_cast<WCHAR*>(&list), &length);
  if (r == SCARD_S_SUCCESS) {
    for (const auto& name : splitMultiString(list, length)) {
      if (leaveOutExcluded && !isReaderAllowed(filter, context, name.c_str())) continue;
      if (onlyWithCard) {
        SCARD_READERSTATEW state{};
        state.szReader = name.c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        // From an unaware state this normally returns at once; a reader that does not answer costs
        // up to 500 ms. After a time-out the event state still decides.
        LONG q = SCardGetStatusChangeW(context, 500, &state, 1);
        if ((q != SCARD_S_SUCCESS && q != SCARD_E_TIMEOUT) || !(state.dwEventState & SCARD_STATE_PRESENT)) continue;
      }
      out.push_back(core::toNarrow(name));
    }
  }
  if (list != nullptr) SCardFreeMemory(context, list);
  SCardReleaseContext(context);
  return static_cast<DWORD>(r);
}

}  // namespace scframework::iso7816
