/*
 * Simulates the PC/SC service in memory, with tables of readers, card handles and contexts guarded
 * by one mutex. An SCard operation builds a ScardCall, takes a queued answer if one is waiting,
 * otherwise works out its result from the tables, and ends in record(), which logs the call and
 * passes its result back. The set-up methods edit the same tables, and those that call changed()
 * also wake a blocked getStatusChange, which then evaluates everything again. transmit and control
 * let go of the mutex while a reader's handler runs, so a handler may call back into the backend.
 */
#include "platform/pcsc/scriptedbackend.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace platform::pcsc {

namespace {

// Sent when a reader has no transmit handler. The exchange itself still succeeds, so the caller
// gets these two bytes as an ordinary response and not an error code.
const std::vector<BYTE> kNoInstruction = {0x6D, 0x00};

// Folds only A to Z, so any other character must match exactly. It serves the plug-and-play
// pseudo-reader's name; names of real readers are compared with ==.
bool equalsIgnoreAsciiCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

// The result keeps its default of 0, which is SCARD_S_SUCCESS, so callers of this helper only have
// to set it when something fails or a scripted answer decides it.
ScardCall makeCall(ScardFunction function, SCARDCONTEXT context = 0, SCARDHANDLE card = 0) {
  ScardCall call;
  call.function = function;
  call.context = context;
  call.card = card;
  return call;
}

}  // namespace

const char* scardFunctionName(ScardFunction function) {
  switch (function) {
    case ScardFunction::EstablishContext: return "SCardEstablishContext";
    case ScardFunction::ReleaseContext: return "SCardReleaseContext";
    case ScardFunction::IsValidContext: return "SCardIsValidContext";
    case ScardFunction::ListReaders: return "SCardListReadersW";
    case ScardFunction::Connect: return "SCardConnectW";
    case ScardFunction::Reconnect: return "SCardReconnect";
    case ScardFunction::Disconnect: return "SCardDisconnect";
    case ScardFunction::BeginTransaction: return "SCardBeginTransaction";
    case ScardFunction::EndTransaction: return "SCardEndTransaction";
    case ScardFunction::Status: return "SCardStatusW";
    case ScardFunction::Transmit: return "SCardTransmit";
    case ScardFunction::GetAttrib: return "SCardGetAttrib";
    case ScardFunction::Control: return "SCardControl";
    case ScardFunction::GetStatusChange: return "SCardGetStatusChangeW";
    case ScardFunction::Cancel: return "SCardCancel";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator lacks a name.
  return "?";
}

ScriptedScardBackend::ScriptedScardBackend() = default;

// The returned index is the reader's permanent id. Handles store it too, which works because
// m_readers only grows: unplugging a reader clears a flag and never erases the entry.
std::size_t ScriptedScardBackend::addReader(ScriptedReader reader) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_readers.push_back(Reader{std::move(reader), 0, true});
  m_readerListEvents++;
  changed();
  return m_readers.size() - 1;
}

void ScriptedScardBackend::setTransmitHandler(std::size_t reader, TransmitHandler handler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // at() throws std::out_of_range for an index that addReader did not return. An exchange already
  // under way keeps the handler it copied, so the new one applies from the next transmit.
  m_readers.at(reader).setup.transmit = std::move(handler);
}

void ScriptedScardBackend::refuseAttribute(std::size_t reader, DWORD attribute) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_readers.at(reader).setup.refusedAttributes.insert(attribute);
}

void ScriptedScardBackend::setControlHandler(std::size_t reader, ControlHandler handler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_readers.at(reader).setup.control = std::move(handler);
}

// Goes straight to the handle table: no context is needed, no scripted Connect answer is used up
// and no call is recorded. With no card in the reader the handle gets protocol 0, as a direct
// connection would.
SCARDHANDLE ScriptedScardBackend::connectHandle(std::size_t reader) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const Reader& r = m_readers.at(reader);
  SCARDHANDLE card = m_nextHandle++;
  m_handles[card] = Handle{reader, r.setup.cardPresent ? r.setup.protocol : 0u, false, 0};
  return card;
}

// Like connectHandle, this neither consumes a scripted answer nor records a call.
SCARDCONTEXT ScriptedScardBackend::openContext() {
  std::lock_guard<std::mutex> lock(m_mutex);
  SCARDCONTEXT context = m_nextContext++;
  m_contexts[context] = true;
  return context;
}

void ScriptedScardBackend::invalidate(SCARDHANDLE card) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Erasing a handle that does not exist does nothing. Blocked status waits depend on contexts and
  // readers, not on handles, so nobody needs waking.
  m_handles.erase(card);
}

void ScriptedScardBackend::resetCard(std::size_t reader, SCARDHANDLE by) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Handles are numbered from 0x10001, so the default `by` of 0 matches none and every handle on
  // the reader is marked.
  for (auto& [card, handle] : m_handles)
    if (handle.reader == reader && card != by) handle.resetPending = true;
  // The card stays present through a reset, so this counter is the only thing that makes the reset
  // visible to readStates.
  m_readers.at(reader).events++;
  changed();
}

void ScriptedScardBackend::removeCard(std::size_t reader) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Handles stay in the table. cardCheck looks at cardPresent on each card call, which is how they
  // come to report SCARD_W_REMOVED_CARD.
  m_readers.at(reader).setup.cardPresent = false;
  m_readers.at(reader).events++;
  changed();
}

void ScriptedScardBackend::insertCard(std::size_t reader) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_readers.at(reader).setup.cardPresent = true;
  m_readers.at(reader).events++;
  changed();
}

void ScriptedScardBackend::detachReader(std::size_t reader) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Reader& r = m_readers.at(reader);
  // A second detach must not count as another plug-and-play event. attachReader has the same
  // guard.
  if (!r.attached) return;
  r.attached = false;
  // Has to come before cardPresent is cleared, because the reader's own counter moves only if a
  // card really left with it.
  if (r.setup.cardPresent) r.events++;
  r.setup.cardPresent = false;
  m_readerListEvents++;
  changed();
}

void ScriptedScardBackend::attachReader(std::size_t reader) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Reader& r = m_readers.at(reader);
  if (r.attached) return;
  // The reader comes back empty, since detachReader took its card away; insertCard puts one in
  // again.
  r.attached = true;
  m_readerListEvents++;
  changed();
}

void ScriptedScardBackend::setServiceRunning(bool running) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // No changed() here, because a blocked status wait does not look at this flag.
  m_serviceRunning = running;
}

bool ScriptedScardBackend::serviceRunning() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_serviceRunning;
}

void ScriptedScardBackend::setBlockingStatusChange(bool blocking) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_blocking = blocking;
  // Wakes the waits in progress. If blocking was just switched off, they go round their loop once
  // more and end with SCARD_E_TIMEOUT unless something else ends them first.
  changed();
}

int ScriptedScardBackend::blockedWaits() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  int n = 0;
  // Counts waits, not contexts: two threads waiting on one context add 2. A test can poll this to
  // know that a wait has really begun before it triggers a change.
  for (const auto& [context, count] : m_waiting) n += count;
  return n;
}

// Under m_mutex.
void ScriptedScardBackend::changed() {
  // Waiters compare this number with the one they saw before sleeping. Raising it under the mutex
  // means that a change cannot slip in between a waiter's check and its sleep.
  ++m_generation;
  m_changed.notify_all();
}

void ScriptedScardBackend::script(ScardFunction function, ScardAnswer answer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_script[function].push_back(std::move(answer));
  // Needed for GetStatusChange, where a wait in progress must wake to take the answer. For other
  // functions the waiter finds nothing new and goes back to sleep.
  changed();
}

void ScriptedScardBackend::scriptResult(ScardFunction function, LONG result) {
  ScardAnswer answer;
  answer.result = result;
  // script() locks the mutex itself, and std::mutex is not recursive, so this method must not hold
  // it here. The same goes for scriptReply.
  script(function, std::move(answer));
}

void ScriptedScardBackend::scriptReply(std::vector<BYTE> reply) {
  ScardAnswer answer;
  answer.data = std::move(reply);
  script(ScardFunction::Transmit, std::move(answer));
}

std::size_t ScriptedScardBackend::pendingAnswers() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::size_t n = 0;
  // takeAnswer leaves drained queues in the map; they add 0 to the sum.
  for (const auto& [function, answers] : m_script) n += answers.size();
  return n;
}

void ScriptedScardBackend::setRecording(bool on) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_recording = on;
}

std::vector<ScardCall> ScriptedScardBackend::calls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Returns a copy, so the caller can walk it while other threads go on recording.
  return m_calls;
}

std::vector<ScardCall> ScriptedScardBackend::calls(ScardFunction function) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<ScardCall> out;
  for (const auto& call : m_calls)
    if (call.function == function) out.push_back(call);
  return out;
}

void ScriptedScardBackend::clearCalls() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.clear();
}

int ScriptedScardBackend::transactionDepth(SCARDHANDLE card) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_handles.find(card);
  // An unknown or closed handle reads as depth 0, the same as an open handle without transactions.
  return it == m_handles.end() ? 0 : it->second.transactions;
}

// Callers hold m_mutex.
std::optional<ScardAnswer> ScriptedScardBackend::takeAnswer(ScardFunction function) {
  // An answer is used up by the next call of its function, whichever handle or context that call
  // names. In most operations this happens before the handle is looked at, so a scripted result
  // can hide an invalid handle.
  auto it = m_script.find(function);
  if (it == m_script.end() || it->second.empty()) return std::nullopt;
  ScardAnswer answer = std::move(it->second.front());
  it->second.pop_front();
  return answer;
}

// The order of the tests sets which error wins: an unknown handle, then a missing card, then a
// pending reset. *handle is filled in as soon as the handle is known, even if an error follows,
// and status() relies on that. The pointer must be used under the same lock, before the handle is
// erased.
LONG ScriptedScardBackend::cardCheck(SCARDHANDLE card, Handle** handle) {
  auto it = m_handles.find(card);
  if (it == m_handles.end()) return SCARD_E_INVALID_HANDLE;
  *handle = &it->second;
  if (!m_readers[it->second.reader].setup.cardPresent) return SCARD_W_REMOVED_CARD;
  if (it->second.resetPending) return SCARD_W_RESET_CARD;
  return SCARD_S_SUCCESS;
}

// Called with m_mutex held, as the last step of an operation. It returns the call's result with
// recording on or off, so turning recording off does not alter behaviour.
LONG ScriptedScardBackend::record(ScardCall call) {
  if (!m_recording) return call.result;
  m_calls.push_back(std::move(call));
  return m_calls.back().result;
}

LONG ScriptedScardBackend::establishContext(DWORD, SCARDCONTEXT* context) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ScardCall call = makeCall(ScardFunction::EstablishContext);
  if (auto answer = takeAnswer(call.function)) {
    call.result = answer->result;
  } else {
    *context = m_nextContext++;
    // Only the presence of the key matters: contexts are checked with count() and erase(), and the
    // stored bool is never read.
    m_contexts[*context] = true;
  }
  call.context = *context;
  return record(call);
}

LONG ScriptedScardBackend::releaseContext(SCARDCONTEXT context) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ScardCall call = makeCall(ScardFunction::ReleaseContext, context);
  // A scripted answer replaces the release as well as its result, so the context stays in the
  // table even if the answer is a success. Otherwise erase() gives 1 on the first release and 0 on
  // a second, which then reports SCARD_E_INVALID_HANDLE.
  if (auto answer = takeAnswer(call.function))
    call.result = answer->result;
  else
    call.result = m_contexts.erase(context) != 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
  return record(call);
}

LONG ScriptedScardBackend::isValidContext(SCARDCONTEXT context) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ScardCall call = makeCall(ScardFunction::IsValidContext, context);
  if (auto answer = takeAnswer(call.function))
    call.result = answer->result;
  else
    call.result = m_contexts.count(context) != 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
  return record(call);
}

LONG ScriptedScardBackend::listReaders(SCARDCONTEXT context, std::vector<std::u16string>* readers) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ScardCall call = makeCall(ScardFunction::ListReaders, context);
  // Cleared up front so that each failing path leaves an empty list. A scripted answer supplies
  // only the result, never names.
  readers->clear();
  if (auto answer = takeAnswer(call.function)) {
    call.result = answer->result;
  } else if (m_contexts.count(context) == 0) {
    call.result = SCARD_E_INVALID_HANDLE;
  } else {
    for (const auto& reader : m_readers)
      if (reader.attached) readers->push_back(reader.setup.name);
    if (readers->empty()) call.result = SCARD_E_NO_READERS_AVAILABLE;
  }
  return record(call);
}

LONG ScriptedScardBackend::connect(SCARDCONTEXT context, const std::u16string& reader, DWORD shareMode,
                                   DWORD preferredProtocols, SCARDHANDLE* card, DWORD* activeProtocol) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ScardCall call = makeCall(ScardFunction::Connect, context);
  call.reader = reader;
  call.shareMode = shareMode;
  call.protocol = preferredProtocols;
  std::optional<ScardAnswer> answer = takeAnswer(call.function);
  // Only a scripted failure ends the call here. A scripted success goes on through the normal
  // path, because the caller needs a real handle; the answer can then change just the protocol.
  if (answer && answer->result != SCARD_S_SUCCESS) {
    call.result = answer->result;
    return record(call);
  }
  if (m_contexts.count(context) == 0) {
    call.result = SCARD_E_INVALID_HANDLE;
    return record(call);
  }
  // Names must match exactly, and if two attached readers share a name, the one added first is
  // used.
  auto it = std::find_if(m_readers.begin(), m_readers.end(),
                         [&](const Reader& r) { return r.attached && r.setup.name == reader; });
  if (it == m_readers.end()) {
    // Direct sharing talks to the reader and not to a card, so it skips both the presence test and
    // the protocol test below and gets protocol 0.
    call.result = SCARD_E_UNKNOWN_READER;
  } else if (!it->setup.cardPresent && shareMode != SCARD_SHARE_DIRECT) {
    call.result = SCARD_E_NO_SMARTCARD;
  } else {
    DWORD protocol = answer && answer->protocol ? *answer->protocol : it->setup.protocol;
    // Protocols are bit flags. A T=1 reader (2) asked for T=0 only (1) gives 2 & 1 = 0, a
    // mismatch; asked for either (3) it gives 2 & 3 = 2 and connects.
    if (shareMode != SCARD_SHARE_DIRECT && (protocol & preferredProtocols) == 0) {
      call.result = SCARD_E_PROTO_MISMATCH;
    } else {
      *card = m_nextHandle++;
      *activeProtocol = shareMode == SCARD_SHARE_DIRECT ? 0u : protocol;
      m_handles[*card] = Handle{static_cast<std::size_t>(it - m_readers.begin()), *activeProtocol, false, 0};
      call.card = *card;
    }
  }
  return record(call);
}

LONG ScriptedScardBackend::reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols,
                                     DWORD initialization, DWORD* activeProtocol) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ScardCall call = makeCall(ScardFunction::Reconnect, 0, card);
  call.shareMode = shareMode;
  call.protocol = preferredProtocols;
  call.disposition = initialization;
  std::optional<ScardAnswer> answer = takeAnswer(call.function);
  auto it = m_handles.find(card);
  // A scripted answer skips all card checks and disturbs no other handle. On success the handle,
  // if known, is still brought up to date, so that later card calls agree with what the caller was
  // told; without a scripted protocol it keeps its present one.
  if (answer) {
    call.result = answer->result;
    if (call.result == SCARD_S_SUCCESS) {
      *activeProtocol = answer->protocol.value_or(it != m_handles.end() ? it->second.protocol : 0u);
      if (it != m_handles.end()) {
        it->second.resetPending = false;
        it->second.protocol = *activeProtocol;
      }
    }
    return record(call);
  }
  if (it == m_handles.end()) {
    call.result = SCARD_E_INVALID_HANDLE;
    return record(call);
  }
  Reader& reader = m_readers[it->second.reader];
  if (!reader.setup.cardPresent) {
    call.result = SCARD_W_REMOVED_CARD;
    return record(call);
  }
  if ((reader.setup.protocol & preferredProtocols) == 0 && shareMode != SCARD_SHARE_DIRECT) {
    call.result = SCARD_E_PROTO_MISMATCH;
    return record(call);
  }
  // Reconnecting is what ends the SCARD_W_RESET_CARD answers; no other card call clears the flag.
  it->second.resetPending = false;
  it->second.protocol = reader.setup.protocol;
  *activeProtocol = reader.setup.protocol;
  // With handles A and B on one reader, A reconnecting with SCARD_RESET_CARD leaves A usable,
  // while B's next card call returns SCARD_W_RESET_CARD. SCARD_LEAVE_CARD leaves B alone.
  if (initialization == SCARD_RESET_CARD || initialization == SCARD_UNPOWER_CARD) {
    for (auto& [other, handle] : m_handles)
      if (handle.reader == it->second.reader && other != card) handle.resetPending = true;
    reader.events++;
  }
  return record(call);
}

LONG ScriptedScardBackend::disconnect(SCARDHANDLE card, DWORD disposition) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ScardCall call = makeCall(ScardFunction::Disconnect, 0, card);
  call.disposition = disposition;
  if (auto answer = takeAnswer(call.function)) {
    call.result = answer->result;
    // A scripted success must still close the handle, or later calls on it would work. A scripted
    // failure keeps it open.
    if (call.result == SCARD_S_SUCCESS) m_handles.erase(card);
    return record(call);
  }
  // Only the handle has to exist; cardCheck is not used, so a handle can be closed after its card
  // was removed or reset.
  auto it = m_handles.find(card);
  if (it == m_handles.end()) {
    call.result = SCARD_E_INVALID_HANDLE;
    return record(call);
  }
  // Copied before the erase, which makes `it` unusable. As the closing handle is gone by the time
  // the loop below runs, the loop needs no exception for it.
  const std::size_t reader = it->second.reader;
  m_handles.erase(it);
  if (disposition == SCARD_RESET_CARD || disposition == SCARD_UNPOWER_CARD) {
    for (auto& [other, handle] : m_handles)
      if (handle.reader == reader) handle.resetPending = true;
    m_readers[reader].events++;
  }
  return record(call);
}

LONG ScriptedScardBackend::beginTransaction(SCARDHANDLE card) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ScardCall call = makeCall(ScardFunction::BeginTransaction, 0, card);
  Handle* handle = nullptr;
  if (auto answer = takeAnswer(call.function))
    call.result = answer->result;
  else
    call.result = cardCheck(card, &handle);
  // Scripted and simulated successes both count. The handle is looked up again because the
  // scripted path leaves the pointer null, and a scripted success on an unknown handle counts
  // nothing.
  if (call.result == SCARD_S_SUCCESS) {
    auto it = m_handles.find(card);
    if (it != m_handles.end()) it->second.transactions++;
  }
  return record(call);
}

LONG ScriptedScardBackend::endTransaction(SCARDHANDLE card, DWORD disposition) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ScardCall call = makeCall(ScardFunction::EndTransaction, 0, card);
  // The disposition is only recorded; ending a transaction never resets the simulated card.
  call.disposition = disposition;
  Handle* handle = nullptr;
  if (auto answer = takeAnswer(call.function)) {
    call.result = answer->result;
  } else {
    call.result = cardCheck(card, &handle);
    // Tested only once the card is usable, so a reset or removal is reported in preference to a
    // missing transaction. With depth 1 and a reset pending the result is SCARD_W_RESET_CARD, and
    // the depth still drops to 0 below.
    if (call.result == SCARD_S_SUCCESS && handle->transactions == 0) call.result = SCARD_E_NOT_TRANSACTED;
  }
  auto it = m_handles.find(card);
  // A failed end still releases the transaction, as pcsc-lite does after a reset.
  if (it != m_handles.end() && it->second.transactions > 0) it->second.transactions--;
  return record(call);
}

LONG ScriptedScardBackend::status(SCARDHANDLE card, std::u16string* reader, DWORD* state, DWORD* protocol,
                                  std::vector<BYTE>* atr) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ScardCall call = makeCall(ScardFunction::Status, 0, card);
  std::optional<ScardAnswer> answer = takeAnswer(call.function);
  // A scripted failure leaves the outputs untouched. A scripted success is laid over the simulated
  // values field by field, so an answer that sets only the state still reports the reader's name,
  // protocol and ATR.
  if (answer && answer->result != SCARD_S_SUCCESS) {
    call.result = answer->result;
    return record(call);
  }
  Handle* handle = nullptr;
  // Runs even with a scripted success, to find the handle. Its verdict counts only without a
  // script, so a scripted success can describe a removed card, with its reader's name and
  // SCARD_ABSENT.
  LONG check = cardCheck(card, &handle);
  if (!answer && check != SCARD_S_SUCCESS) {
    call.result = check;
    return record(call);
  }
  const Reader* r = handle != nullptr ? &m_readers[handle->reader] : nullptr;
  if (reader != nullptr) *reader = r != nullptr ? r->setup.name : std::u16string();
  DWORD cardState = r == nullptr ? SCARD_UNKNOWN : (r->setup.cardPresent ? r->setup.state : DWORD(SCARD_ABSENT));
  if (state != nullptr) *state = answer && answer->state ? *answer->state : cardState;
  if (protocol != nullptr) *protocol = answer && answer->protocol ? *answer->protocol : (handle ? handle->protocol : 0u);
  // An empty data vector counts as not set, so the reader's ATR is reported in its place.
  if (atr != nullptr) *atr = answer && !answer->data.empty() ? answer->data : (r ? r->setup.atr : std::vector<BYTE>());
  return record(call);
}

LONG ScriptedScardBackend::transmit(SCARDHANDLE card, DWORD protocol, const BYTE* send, DWORD sendLength,
                                    BYTE* receive, DWORD* receiveLength) {
  ScardCall call = makeCall(ScardFunction::Transmit, 0, card);
  call.protocol = protocol;
  // *receiveLength is both input and output: the buffer size has to be read here, before the
  // reply's length overwrites it.
  call.offeredLength = *receiveLength;
  call.sent.assign(send, send + sendLength);
  std::vector<BYTE> reply;
  std::optional<DWORD> reportedLength;
  TransmitHandler handler;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A scripted answer needs no valid handle and leaves `handler` empty, so the reader's handler
    // is not run for that call.
    if (auto answer = takeAnswer(call.function)) {
      call.result = answer->result;
      reply = std::move(answer->data);
      reportedLength = answer->length;
    } else {
      Handle* handle = nullptr;
      call.result = cardCheck(card, &handle);
      if (call.result == SCARD_S_SUCCESS) {
        // Copied under the lock so that the call below can run without it. A handler may thus
        // script answers or reset the card without deadlock, even if another thread replaces it
        // meanwhile.
        handler = m_readers[handle->reader].setup.transmit;
        if (!handler) reply = kNoInstruction;
      }
    }
  }
  if (handler) call.result = handler(protocol, call.sent, reply);
  if (call.result == SCARD_S_SUCCESS) {
    // A 10-byte reply into a 4-byte buffer copies nothing, sets the length to 10 and fails. If the
    // script reports a length of 300 for it, 4 bytes are copied and the call succeeds with 300, so
    // a test can present a length that does not fit the data.
    if (reply.size() > *receiveLength && !reportedLength) {
      *receiveLength = static_cast<DWORD>(reply.size());
      call.result = SCARD_E_INSUFFICIENT_BUFFER;
    } else {
      const std::size_t n = std::min<std::size_t>(reply.size(), *receiveLength);
      if (n != 0) std::memcpy(receive, reply.data(), n);
      *receiveLength = reportedLength.value_or(static_cast<DWORD>(n));
    }
  } else {
    *receiveLength = 0;
  }
  // Recorded only after the handler returns, so calls that the handler makes itself appear in the
  // log before this one.
  std::lock_guard<std::mutex> lock(m_mutex);
  return record(call);
}

LONG ScriptedScardBackend::getAttrib(SCARDHANDLE card, DWORD attribute, std::vector<BYTE>* value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ScardCall call = makeCall(ScardFunction::GetAttrib, 0, card);
  call.code = attribute;
  value->clear();
  if (auto answer = takeAnswer(call.function)) {
    call.result = answer->result;
    if (call.result == SCARD_S_SUCCESS) *value = answer->data;
    return record(call);
  }
  Handle* handle = nullptr;
  call.result = cardCheck(card, &handle);
  if (call.result != SCARD_S_SUCCESS) return record(call);
  const ScriptedReader& r = m_readers[handle->reader].setup;
  auto it = r.attributes.find(attribute);
  // Refusal is tested first, so it overrides both a configured value and the ATR fallback.
  if (r.refusedAttributes.count(attribute) != 0)
    call.result = SCARD_E_UNSUPPORTED_FEATURE;
  else if (it != r.attributes.end())
    *value = it->second;
  else if (attribute == SCARD_ATTR_ATR_STRING)
    *value = r.atr;
  else
    call.result = SCARD_E_UNSUPPORTED_FEATURE;
  return record(call);
}

LONG ScriptedScardBackend::control(SCARDHANDLE card, DWORD controlCode, const BYTE* in, DWORD inLength, BYTE* out,
                                   DWORD outSize, DWORD* returned) {
  ScardCall call = makeCall(ScardFunction::Control, 0, card);
  call.code = controlCode;
  call.offeredLength = outSize;
  if (in != nullptr) call.sent.assign(in, in + inLength);
  std::vector<BYTE> reply;
  std::optional<DWORD> reportedLength;
  ControlHandler handler;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (auto answer = takeAnswer(call.function)) {
      call.result = answer->result;
      reply = std::move(answer->data);
      reportedLength = answer->length;
    } else {
      // Needs only a known handle. cardCheck is left out because control codes address the reader,
      // so they work with no card or with a reset pending.
      auto it = m_handles.find(card);
      if (it == m_handles.end()) {
        call.result = SCARD_E_INVALID_HANDLE;
      } else {
        handler = m_readers[it->second.reader].setup.control;
        if (!handler) call.result = SCARD_E_UNSUPPORTED_FEATURE;
      }
    }
  }
  if (handler) call.result = handler(controlCode, call.sent, reply);
  *returned = 0;
  if (call.result == SCARD_S_SUCCESS) {
    // Unlike transmit, a reply that is too long fails even with a scripted length, and *returned
    // stays 0. No part of it is copied.
    if (reply.size() > outSize) {
      call.result = SCARD_E_INSUFFICIENT_BUFFER;
    } else {
      if (!reply.empty()) std::memcpy(out, reply.data(), reply.size());
      *returned = reportedLength.value_or(static_cast<DWORD>(reply.size()));
    }
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  return record(call);
}

bool ScriptedScardBackend::readStates(SCARD_READERSTATEW* states, DWORD count) {
  bool anyChange = false;
  for (DWORD i = 0; i < count; ++i) {
    SCARD_READERSTATEW& s = states[i];
    const std::u16string name = s.szReader;
    DWORD now = 0;
    s.cbAtr = 0;
    if (equalsIgnoreAsciiCase(name, SCARD_READER_NOTIFICATION)) {
      // Three comings and goings give 0x00030000. The count keeps 16 bits, so it returns to 0
      // after 65535.
      now = (m_readerListEvents & 0xFFFFu) << 16;  // counts readers coming and going
    } else {
      auto it = std::find_if(m_readers.begin(), m_readers.end(),
                             [&](const Reader& r) { return r.attached && r.setup.name == name; });
      // A detached reader ends up here too, exactly like a name that was never added.
      if (it == m_readers.end()) {
        now = SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE;
      } else {
        now = it->setup.cardPresent ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
        if (it->setup.cardPresent) {
          const std::size_t n = std::min<std::size_t>(it->setup.atr.size(), sizeof(s.rgbAtr));
          if (n != 0) std::memcpy(s.rgbAtr, it->setup.atr.data(), n);
          s.cbAtr = static_cast<DWORD>(n);
        }
        // The high word carries the event count, so a card swapped between two polls still shows
        // as a change. A present card (0x20) after two events reads 0x00020020.
        now |= (it->events & 0xFFFFu) << 16;
      }
    }
    // The caller's own ignore bit: the entry reports 0 and cannot end a wait.
    if (s.dwCurrentState & SCARD_STATE_IGNORE) {
      s.dwEventState = 0;
      continue;
    }
    // Callers usually pass the last event state back as the current one, with the changed bit
    // still set. Leaving that bit out makes 0x00020022 equal to 0x00020020, so an old change is
    // not reported twice.
    const DWORD ignoreBits = SCARD_STATE_CHANGED;
    if ((now & ~ignoreBits) != (s.dwCurrentState & ~ignoreBits)) {
      now |= SCARD_STATE_CHANGED;
      anyChange = true;
    }
    s.dwEventState = now;
  }
  return anyChange;
}

LONG ScriptedScardBackend::getStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEW* states,
                                           DWORD count) {
  std::unique_lock<std::mutex> lock(m_mutex);
  ScardCall call = makeCall(ScardFunction::GetStatusChange, context);
  call.code = timeout;
  // Fixed once, before the loop, so that wake-ups which lead nowhere do not lengthen the wait. It
  // is not used when the time-out is INFINITE.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  bool timedOut = false;
  // Each pass tests in order of priority: scripted answer, invalid context, cancellation, reader
  // change, time-out. The mutex is held throughout except inside the wait itself.
  for (;;) {
    if (auto answer = takeAnswer(call.function)) {
      call.result = answer->result;
      return record(call);
    }
    if (m_contexts.count(context) == 0) {
      call.result = SCARD_E_INVALID_HANDLE;
      return record(call);
    }
    if (m_cancelled[context]) {
      m_cancelled.erase(context);
      call.result = SCARD_E_CANCELLED;
      return record(call);
    }
    if (readStates(states, count)) {
      call.result = SCARD_S_SUCCESS;
      return record(call);
    }
    // timedOut is tested only after the other conditions, so a change that arrives right at the
    // deadline is still reported as a change.
    if (!m_blocking || timeout == 0 || timedOut) {
      call.result = SCARD_E_TIMEOUT;
      return record(call);
    }
    // Taken under the lock that readStates ran under. If it is 7 here and addReader makes it 8,
    // the predicate turns true and the loop looks at the states again.
    const std::size_t generation = m_generation;
    m_waiting[context]++;
    auto woken = [&] { return m_generation != generation || m_cancelled[context]; };
    if (timeout == INFINITE)
      m_changed.wait(lock, woken);
    else if (!m_changed.wait_until(lock, deadline, woken))
      timedOut = true;
    // An entry exists only while a wait is in progress, which is what cancel() tests for.
    if (--m_waiting[context] == 0) m_waiting.erase(context);
  }
}

LONG ScriptedScardBackend::cancel(SCARDCONTEXT context) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ScardCall call = makeCall(ScardFunction::Cancel, context);
  if (auto answer = takeAnswer(call.function))
    call.result = answer->result;
  else
    call.result = m_contexts.count(context) != 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
  // Only a wait in progress is cancelled, as with pcscd.
  if (call.result == SCARD_S_SUCCESS && m_waiting.count(context) != 0) {
    m_cancelled[context] = true;
    // m_generation is left alone because the wait predicate also reads m_cancelled. Waits on other
    // contexts wake, find neither condition true and sleep on.
    m_changed.notify_all();
  }
  return record(call);
}

}  // namespace platform::pcsc
