// A PC/SC backend for tests: readers and cards held in memory, every call recorded, answers
// taken from a script first and from the card's behaviour otherwise.
//
// Use:
//   platform::pcsc::ScriptedScardBackend pcsc;
//   platform::pcsc::ScopedScardBackend installed(pcsc);       // the WinSCard functions now use it
//   ScriptedReader r; r.name = u"Reader 0"; r.transmit = myCard;   // the card's side
//   SCARDHANDLE card = pcsc.connectHandle(pcsc.addReader(r));      // or SCardConnectW by name
//   pcsc.script(ScardFunction::Transmit, {SCARD_W_RESET_CARD});    // the next SCardTransmit fails
//   ... pcsc.calls(ScardFunction::Transmit) ...                    // what went out
//
// The card's side of SCardTransmit is a transmit handler per reader: it gets the protocol of the
// PCI and the command bytes and fills the response bytes (data and status word). A virtual card
// plugs in here as an in-process transport. A handler may return a result code instead, as a
// reader driver would (the response is then ignored). Handlers run without the backend's lock
// and may be called from any thread that calls WinSCard.
//
// Behaviour without a script: unknown handles and contexts give SCARD_E_INVALID_HANDLE; a handle
// on a card that another handle reset gives SCARD_W_RESET_CARD on its card calls until
// SCardReconnect; a removed card gives SCARD_W_REMOVED_CARD; a reply longer than the receive
// buffer gives SCARD_E_INSUFFICIENT_BUFFER. Transactions are counted, not contended (nothing ever
// blocks), and SCardGetStatusChangeW answers at once (SCARD_E_TIMEOUT when nothing changed) unless
// blocking waits are switched on: it then waits, as pcscd does, for a change, a scripted answer,
// SCardCancel on its context (SCARD_E_CANCELLED) or the end of its time-out.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/pcsc/backend.h"

namespace platform::pcsc {

enum class ScardFunction {
  EstablishContext,
  ReleaseContext,
  IsValidContext,
  ListReaders,
  Connect,
  Reconnect,
  Disconnect,
  BeginTransaction,
  EndTransaction,
  Status,
  Transmit,
  GetAttrib,
  Control,
  GetStatusChange,
  Cancel,
};
const char* scardFunctionName(ScardFunction function);

// One recorded call; fields that a function does not have stay 0 or empty.
struct ScardCall {
  ScardFunction function = ScardFunction::EstablishContext;
  SCARDCONTEXT context = 0;
  SCARDHANDLE card = 0;
  std::u16string reader;    // Connect
  DWORD shareMode = 0;      // Connect, Reconnect
  DWORD protocol = 0;       // Connect, Reconnect: preferred protocols; Transmit: the PCI's protocol
  DWORD disposition = 0;    // Disconnect, EndTransaction; Reconnect: the initialization
  DWORD code = 0;           // GetAttrib: attribute id; Control: control code; GetStatusChange: time-out
  DWORD offeredLength = 0;  // Transmit, Control: the receive buffer's size
  std::vector<BYTE> sent;   // Transmit, Control: the bytes sent
  LONG result = 0;          // what the call returned
};

// An answer for the next call of one function. It replaces the card's behaviour for that call.
struct ScardAnswer {
  LONG result = SCARD_S_SUCCESS;
  std::vector<BYTE> data;         // Transmit, Control: reply; GetAttrib: value; Status: ATR
  std::optional<DWORD> length;    // Transmit, Control: reported length in place of data's size
  std::optional<DWORD> state;     // Status: card state (SCARD_ABSENT .. SCARD_SPECIFIC)
  std::optional<DWORD> protocol;  // Status, Connect, Reconnect: the active protocol
};

// The card's side of one exchange. Returns SCARD_S_SUCCESS with the response bytes, or a result
// code for the whole call.
using TransmitHandler = std::function<LONG(DWORD protocol, const std::vector<BYTE>& command, std::vector<BYTE>& response)>;
using ControlHandler = std::function<LONG(DWORD controlCode, const std::vector<BYTE>& in, std::vector<BYTE>& out)>;

struct ScriptedReader {
  ScriptedReader() = default;
  explicit ScriptedReader(std::u16string readerName) : name(std::move(readerName)) {}
  std::u16string name;
  bool cardPresent = true;
  DWORD state = SCARD_SPECIFIC;         // card state while present
  DWORD protocol = SCARD_PROTOCOL_T1;   // the protocol a connection gets
  std::vector<BYTE> atr;
  std::map<DWORD, std::vector<BYTE>> attributes;  // SCARD_ATTR_ATR_STRING falls back to atr
  std::set<DWORD> refusedAttributes;              // answered SCARD_E_UNSUPPORTED_FEATURE
  TransmitHandler transmit;  // none: every command is answered 6D 00
  ControlHandler control;    // none: SCARD_E_UNSUPPORTED_FEATURE
};

class ScriptedScardBackend : public ScardBackend {
 public:
  ScriptedScardBackend();

  // Set-up; call before the code under test runs (or from its handlers).
  std::size_t addReader(ScriptedReader reader);
  void setTransmitHandler(std::size_t reader, TransmitHandler handler);
  void setControlHandler(std::size_t reader, ControlHandler handler);
  // SCardGetAttrib of the attribute fails on the reader from now on (an ATR that cannot be read).
  void refuseAttribute(std::size_t reader, DWORD attribute);
  // A connected handle on the reader's card, as SCardConnectW gives it.
  SCARDHANDLE connectHandle(std::size_t reader);
  SCARDCONTEXT openContext();
  // The handle reads as invalid from now on.
  void invalidate(SCARDHANDLE card);
  // The card is reset: every handle on it but `by` gets SCARD_W_RESET_CARD until it reconnects.
  void resetCard(std::size_t reader, SCARDHANDLE by = 0);
  void removeCard(std::size_t reader);
  void insertCard(std::size_t reader);
  // The reader is unplugged (its card goes with it) or plugged in again; the plug-and-play
  // pseudo-reader counts each change.
  void detachReader(std::size_t reader);
  void attachReader(std::size_t reader);
  // Whether the smart-card service runs, as SCardAccessStartedEvent's watcher sees it (not recorded).
  void setServiceRunning(bool running);
  // SCardGetStatusChangeW waits (see above) instead of answering at once.
  void setBlockingStatusChange(bool blocking);
  // Calls of SCardGetStatusChangeW waiting now.
  int blockedWaits() const;
  // Answers for the next calls of a function, first in first out.
  void script(ScardFunction function, ScardAnswer answer);
  void scriptResult(ScardFunction function, LONG result);
  void scriptReply(std::vector<BYTE> reply);
  std::size_t pendingAnswers() const;

  // Every call is recorded unless this turns it off (for runs that never look at the calls).
  void setRecording(bool on);
  std::vector<ScardCall> calls() const;
  std::vector<ScardCall> calls(ScardFunction function) const;
  std::size_t callCount(ScardFunction function) const { return calls(function).size(); }
  void clearCalls();
  // Open transactions of a handle (begins minus ends).
  int transactionDepth(SCARDHANDLE card) const;

  // ScardBackend
  LONG establishContext(DWORD scope, SCARDCONTEXT* context) override;
  LONG releaseContext(SCARDCONTEXT context) override;
  LONG isValidContext(SCARDCONTEXT context) override;
  LONG listReaders(SCARDCONTEXT context, std::vector<std::u16string>* readers) override;
  LONG connect(SCARDCONTEXT context, const std::u16string& reader, DWORD shareMode, DWORD preferredProtocols,
               SCARDHANDLE* card, DWORD* activeProtocol) override;
  LONG reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                 DWORD* activeProtocol) override;
  LONG disconnect(SCARDHANDLE card, DWORD disposition) override;
  LONG beginTransaction(SCARDHANDLE card) override;
  LONG endTransaction(SCARDHANDLE card, DWORD disposition) override;
  LONG status(SCARDHANDLE card, std::u16string* reader, DWORD* state, DWORD* protocol,
              std::vector<BYTE>* atr) override;
  LONG transmit(SCARDHANDLE card, DWORD protocol, const BYTE* send, DWORD sendLength, BYTE* receive,
                DWORD* receiveLength) override;
  LONG getAttrib(SCARDHANDLE card, DWORD attribute, std::vector<BYTE>* value) override;
  LONG control(SCARDHANDLE card, DWORD controlCode, const BYTE* in, DWORD inLength, BYTE* out, DWORD outSize,
               DWORD* returned) override;
  LONG getStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEW* states, DWORD count) override;
  LONG cancel(SCARDCONTEXT context) override;
  bool serviceRunning() override;

 private:
  struct Handle {
    std::size_t reader = 0;
    DWORD protocol = 0;
    bool resetPending = false;
    int transactions = 0;
  };
  struct Reader {
    ScriptedReader setup;
    DWORD events = 0;
    bool attached = true;
  };
  // Under m_mutex: fills the states; true when any differs from its current state.
  bool readStates(SCARD_READERSTATEW* states, DWORD count);
  void changed();

  std::optional<ScardAnswer> takeAnswer(ScardFunction function);
  // The state of a handle's card for a card call: 0 when usable.
  LONG cardCheck(SCARDHANDLE card, Handle** handle);
  LONG record(ScardCall call);

  mutable std::mutex m_mutex;
  std::vector<Reader> m_readers;
  std::map<SCARDHANDLE, Handle> m_handles;
  std::map<SCARDCONTEXT, bool> m_contexts;
  std::map<ScardFunction, std::deque<ScardAnswer>> m_script;
  std::vector<ScardCall> m_calls;
  bool m_recording = true;
  SCARDHANDLE m_nextHandle = 0x10001;
  SCARDCONTEXT m_nextContext = 0xC0001;
  DWORD m_readerListEvents = 0;
  bool m_serviceRunning = true;
  bool m_blocking = false;
  std::condition_variable m_changed;
  std::map<SCARDCONTEXT, int> m_waiting;       // blocked waits per context
  std::map<SCARDCONTEXT, bool> m_cancelled;    // SCardCancel reached a blocked wait
  std::size_t m_generation = 0;                // counts changes for blocked waits
};

}  // namespace platform::pcsc
