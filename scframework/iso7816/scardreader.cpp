/*
 * Carries command APDUs to a card over PC/SC, with the transactions and reconnections this needs.
 * transmit refuses to go on after a stored failure, transmitCommand fits the command to the active
 * protocol, and protocolTransmit does a single exchange with its retries. Under T=0 long commands
 * are cut into envelopes and long answers are collected piece by piece. Callers' transactions nest
 * through a depth counter, while those a reconnect takes by itself are counted apart and ended at
 * the latest by the destructor. Whether the card is contactless is worked out from its ATR and
 * from the reader, and kept until the card handle changes.
 */
#include "scframework/iso7816/scardreader.h"

#include <algorithm>
#include <vector>

#include "minidriver/settings/filelogger.h"
#include "platform/pcsc/winscard.h"
#include "platform/process.h"
#include "scframework/core/textutils.h"
#include "scframework/iso7816/atr.h"

namespace scframework::iso7816 {

namespace {

constexpr DWORD kNameBufferSize = 256;
// ISO/IEC 7816-3 allows 33 bytes (TS and up to 32 more).
constexpr DWORD kAtrBufferSize = 33;
constexpr std::size_t kMaxReceive = 65546;
constexpr DWORD kRetryReceive = 0xFFFE;
constexpr std::uint16_t kSwOk = 0x9000;

using GetReaderDeviceInstanceIdA = LONG (*)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);

// The receive buffer of the thread's transmissions, allocated once per thread instead of once per
// command (and so zeroed and wiped whole each time); what the card's answers wrote into it is
// wiped when the command is done. A transmission within another one on the same thread gets a
// buffer of its own.
class ReceiveBuffer {
 public:
  // The first instance alive on a thread claims the shared vector, and one created meanwhile falls
  // back to m_own, so an inner exchange cannot overwrite an answer the outer one still reads.
  ReceiveBuffer() : m_shared(!inUse()) {
    if (m_shared) {
      inUse() = true;
      m_bytes = &threadBuffer();
    } else {
      m_bytes = &m_own;
    }
    if (m_bytes->size() < kMaxReceive) m_bytes->resize(kMaxReceive);
  }
  ~ReceiveBuffer() {
    // The wipe comes before the shared buffer is given back, and covers only what exchanges may
    // have filled.
    core::secureZero(m_bytes->data(), m_written);
    if (m_shared) inUse() = false;
  }
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

  unsigned char* data() { return m_bytes->data(); }
  // After a transmission offered `offered` bytes: the part that may hold an answer.
  void noteWritten(LONG result, DWORD offered, DWORD received) {
    // The received count is used only when the call succeeded and the count fits; otherwise the
    // whole offered range is taken as filled. With 512 offered, a success with 100 notes 100 and a
    // failure notes 512. The maximum is kept, so a short retry does not hide a longer earlier
    // answer.
    const std::size_t written = result == SCARD_S_SUCCESS && received <= offered ? received : offered;
    m_written = std::max(m_written, std::min<std::size_t>(written, m_bytes->size()));
  }

 private:
  static bool& inUse() {
    thread_local bool used = false;
    return used;
  }
  static std::vector<unsigned char>& threadBuffer() {
    thread_local std::vector<unsigned char> bytes;
    return bytes;
  }

  bool m_shared;
  std::vector<unsigned char> m_own;
  std::vector<unsigned char>* m_bytes = nullptr;
  // High-water mark over the exchanges made with this instance.
  std::size_t m_written = 0;
};

// Newer PC/SC libraries only; looked up once, when the library loads.
GetReaderDeviceInstanceIdA lookUpDeviceInstanceId() {
  // Finds the library only if the process has already loaded it, and takes no reference to it. A
  // null result here or from the export lookup makes getReaderDeviceInstanceId return an empty
  // string.
  HMODULE winscard = GetModuleHandleW(u"WinSCard.DLL");
  if (winscard == nullptr) return nullptr;
  return reinterpret_cast<GetReaderDeviceInstanceIdA>(GetProcAddress(winscard, "SCardGetReaderDeviceInstanceIdA"));
}
const GetReaderDeviceInstanceIdA g_getReaderDeviceInstanceId = lookUpDeviceInstanceId();

// Text that PC/SC hands back with its length: up to the terminator it may count.
std::string textBeforeTerminator(std::string text, std::size_t length) {
  // The length is capped first because it may exceed the text. When there is no terminator, find
  // gives npos and the minimum leaves the text whole; A B C 0 0 with length 5 gives ABC.
  text.resize(std::min(length, text.size()));
  text.resize(std::min(text.find('\0'), text.size()));
  return text;
}

// The four instructions carry PINs or other reference data (VERIFY, CHANGE REFERENCE DATA, RESET
// RETRY COUNTER), so their data is masked even when the command is not marked as hidden.
bool masksData(const CommandApdu& command) {
  const std::uint8_t ins = command.getIns();
  return ins == 0x20 || ins == 0x21 || ins == 0x24 || ins == 0x2C || command.hidesData();
}

// The data pointer must lead to Nc bytes; protocolTransmit passes the place in its send buffer
// where it has just written them.
std::u16string commandTrace(const CommandApdu& command, const std::uint8_t* data) {
  std::u16string text = core::formatString(u"-> %02x %02x %02x %02x", command.getCla(), command.getIns(),
                                           command.getP1(), command.getP2());
  const std::size_t nc = static_cast<std::size_t>(command.getNc());
  if (nc != 0) {
    text += core::formatString(u" NC=%zd", nc);
    if (masksData(command)) {
      text += core::formatString(u" %s ", u"*");
    } else {
      for (std::size_t i = 0; i < nc; ++i) text += core::formatString(u" %02x", data[i]);
    }
  }
  if (command.getNe() != 0) text += core::formatString(u" NE=%zd", static_cast<std::size_t>(command.getNe()));
  return text;
}

std::u16string responseTrace(const ResponseApduBuffer& response) {
  std::u16string text = core::formatString(u"<-%s", u" ");
  const std::size_t na = static_cast<std::size_t>(response.getDataLength());
  if (na != 0) {
    text += core::formatString(u"NA=%zd - ", na);
    // Only the bytes are masked; their number and the status word still appear in the trace.
    if (response.isHidden()) {
      text += core::formatString(u" %s ", u"*");
    } else {
      for (std::size_t i = 0; i < na; ++i) text += core::formatString(u"%02x ", response.data()[i]);
    }
  } else {
    text += core::formatString(u"%s", u" ");
  }
  text += core::formatString(u"SW=%04x", response.getSw());
  return text;
}

// The same condition may come as a PC/SC code or as a system error code; reconnectCard reports
// both as SCARD_E_INVALID_HANDLE.
bool isInvalidHandle(LONG r) { return r == SCARD_E_INVALID_HANDLE || r == ERROR_INVALID_HANDLE; }

char16_t asciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// Ends the transaction that transmit took by itself, also when an exception leaves it.
class TransactionGuard {
 public:
  explicit TransactionGuard(ApduStack* stack) : m_stack(stack) {}
  ~TransactionGuard() {
    if (m_stack != nullptr) m_stack->endTransaction();
  }
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;

 private:
  ApduStack* m_stack;
};

}  // namespace

// A failed status call does not fail the construction; the name and the protocol are then simply
// not filled in. A non-zero initial depth stands for a transaction already held, so
// beginTransaction only counts up from it.
SCardReader::SCardReader(SCARDCONTEXT context, SCARDHANDLE card, FileLogger* logger, BYTE initialDepth,
                         bool reconnectAllowed)
    : m_hContext(context),
      m_hCard(card),
      m_dwShareMode(SCARD_SHARE_SHARED),
      m_transactionDepth(initialDepth),
      m_reconnectAllowed(reconnectAllowed),
      m_logger(logger) {
  WCHAR name[kNameBufferSize] = {};
  DWORD length = kNameBufferSize;
  DWORD protocol = 0;
  if (SCardStatusW(m_hCard, name, &length, nullptr, &protocol, nullptr, nullptr) == SCARD_S_SUCCESS) {
    // The name comes back as a list of strings, each ended by a terminator; the first one is used.
    std::u16string multi(name, std::min<DWORD>(length, kNameBufferSize));
    m_readerName = multi.substr(0, multi.find(u'\0'));
    m_narrowReaderName = core::toNarrow(m_readerName);
    m_dwActiveProtocol = protocol;
  }
}

SCardReader::~SCardReader() { endOwnTransactions(); }

// Reading clears the mark, so each reset is reported once.
bool SCardReader::takeCardReset() {
  const bool reset = m_bCardReset;
  m_bCardReset = false;
  return reset;
}

// Ends as many transactions as reconnect2 took for itself. Results are only logged, and the
// counter reaches 0 even if a call fails, so a second run does nothing.
void SCardReader::endOwnTransactions() {
  for (; m_ownTransactions != 0; --m_ownTransactions) {
    const LONG r = SCardEndTransaction(m_hCard, SCARD_LEAVE_CARD);
    logTrace(m_logger, u"SCardReader::endOwnTransactions::SCardEndTransaction (Return = 0x%08X)", r);
  }
}

// The first failure is kept and later ones do not replace it, while a reset sets its mark in
// either case. The argument is handed back so that callers can return it directly.
DWORD SCardReader::noteTransportFailure(DWORD failure) {
  if (failure == static_cast<DWORD>(SCARD_W_RESET_CARD)) m_bCardReset = true;
  if (m_dwTransportFailure == 0) m_dwTransportFailure = failure;
  return failure;
}

const std::string& SCardReader::getReaderName() const { return m_narrowReaderName; }

void SCardReader::setHandles(SCARDCONTEXT context, SCARDHANDLE card) {
  // The cached answers describe the card behind the old handle; a new context with the same card
  // handle keeps them.
  if (card != m_hCard) {
    m_contactlessByUid.reset();
    m_interfaceByAtr.reset();
  }
  m_hContext = context;
  m_hCard = card;
}

// Inner calls only raise the depth, and PC/SC sees just the outermost one. Each call that returns
// 0 needs its own endTransaction.
DWORD SCardReader::beginTransaction() {
  if (m_transactionDepth != 0) {
    ++m_transactionDepth;
    return 0;
  }
  LONG r = SCardBeginTransaction(m_hCard);
  logTrace(m_logger, u"SCardReader::beginTransaction::SCardBeginTransaction (Return = 0x%08X)", r);
  if (r != SCARD_S_SUCCESS && r != SCARD_W_RESET_CARD) return static_cast<DWORD>(r);
  // A transaction on a card that reports no protocol is of no use yet, so this case goes through
  // the reconnect below just like a reset.
  if (r == SCARD_S_SUCCESS && getProtocol(false) != 0) {
    ++m_transactionDepth;
    return 0;
  }
  DWORD active = 0;
  // Called without re-entering a transaction, which also sets the depth to 0; the transaction is
  // therefore begun again below and the depth then becomes 1.
  DWORD result = reconnect2(&active, 0, SCARD_LEAVE_CARD, getProtocol(false), false);
  if (result != 0) {
    SCardEndTransaction(m_hCard, SCARD_LEAVE_CARD);
    logTrace(m_logger, u"SCardReader::beginTransaction::SCardEndTransaction");
    return result;
  }
  r = SCardBeginTransaction(m_hCard);
  logTrace(m_logger, u"SCardReader::beginTransaction::SCardBeginTransaction after reconnect (Return = 0x%08X)", r);
  if (r != SCARD_S_SUCCESS) return static_cast<DWORD>(r);
  // The call succeeds because the transaction is held and must be ended by the caller. The reset
  // noted below surfaces at the next transmit, which returns it instead of sending.
  ++m_transactionDepth;
  // The card came back reset: nothing more goes to it in this call.
  noteTransportFailure(static_cast<DWORD>(SCARD_W_RESET_CARD));
  return 0;
}

DWORD SCardReader::endTransaction() {
  if (m_transactionDepth == 0) return 0;
  // Compares the depth before the decrement: 2 becomes 1 and returns, 1 becomes 0 and goes on to
  // end the PC/SC transaction.
  if (m_transactionDepth-- > 1) return 0;
  LONG r = SCardEndTransaction(m_hCard, SCARD_LEAVE_CARD);
  logTrace(m_logger, u"SCardReader::endTransaction::SCardEndTransaction (Return = 0x%08X)", r);
  // The reconnect makes the handle usable again and its result is returned, so the reset itself
  // shows only in the stored failure and the reset mark.
  if (r == SCARD_W_RESET_CARD) {
    noteTransportFailure(static_cast<DWORD>(r));
    DWORD active = 0;
    return reconnect2(&active, 0, SCARD_LEAVE_CARD, getProtocol(false), false);
  }
  return static_cast<DWORD>(r);
}

DWORD SCardReader::getProtocol(bool cached) {
  if (cached) return getProtocol();
  DWORD state = 0;
  DWORD protocol = 0;
  LONG r = SCardStatusW(m_hCard, nullptr, nullptr, &state, &protocol, nullptr, nullptr);
  DWORD result = 0;
  // States 6 and 5 let the protocol through; 4 or 2 give 0 although the call succeeded.
  // beginTransaction and transmitCommand read that 0 as a card that is not ready. The stored
  // protocol is not changed here.
  if (r == SCARD_S_SUCCESS && ((state & 6) == 6 || (state & 5) == 5)) result = protocol;
  logTrace(m_logger, u"SCardReader::getProtocol::SCardStatus (Return = 0x%08X dwActiveProtocol = %d)", r, result);
  return result;
}

DWORD SCardReader::getProtocol() {
  logTrace(m_logger, u"SCardReader::getProtocol (dwActiveProtocol = %d)", m_dwActiveProtocol);
  return m_dwActiveProtocol;
}

// Tells whether the handle still answers; the state and the protocol are not returned.
DWORD SCardReader::getActiveStatus() {
  DWORD state = 0;
  DWORD protocol = 0;
  LONG r = SCardStatusW(m_hCard, nullptr, nullptr, &state, &protocol, nullptr, nullptr);
  logTrace(m_logger, u"SCardReader::getActiveStatus::SCardStatus (Return = 0x%08X dwActiveProtocol = %d)", r,
           protocol);
  return static_cast<DWORD>(r);
}

DWORD SCardReader::reconnect(DWORD* activeProtocol, DWORD initialization) {
  // Prefers the protocol used so far and takes a transaction again if one was held.
  return reconnect2(activeProtocol, m_dwActiveProtocol, initialization, m_dwActiveProtocol, true);
}

DWORD SCardReader::reconnect(DWORD initialization) {
  DWORD active = 0;
  return reconnect(&active, initialization);
}

// SCardReconnect with the stored share mode; the stored protocol follows the outcome.
LONG SCardReader::reconnectCard(DWORD preferredProtocols, DWORD initialization) {
  DWORD protocol = 0;
  LONG r = SCardReconnect(m_hCard, m_dwShareMode, preferredProtocols, initialization, &protocol);
  if (r == SCARD_S_SUCCESS) {
    m_dwActiveProtocol = protocol;
    return r;
  }
  // No connection is left, so no protocol may remain either: the next reconnect would otherwise
  // prefer a stale one.
  m_dwActiveProtocol = 0;
  return isInvalidHandle(r) ? SCARD_E_INVALID_HANDLE : r;
}

DWORD SCardReader::reconnect2(DWORD* activeProtocol, DWORD lastProtocol, DWORD initialization,
                              DWORD preferredProtocols, bool reenterTransaction) {
  // The caller's preference comes first, then the last protocol; if both are 0, T=0 and T=1 are
  // both allowed.
  if (preferredProtocols == 0) preferredProtocols = lastProtocol != 0 ? lastProtocol : SCARD_PROTOCOL_Tx;
  LONG r = reconnectCard(preferredProtocols, initialization);
  if (activeProtocol != nullptr) *activeProtocol = m_dwActiveProtocol;
  logTrace(m_logger,
           u"SCardReader::reconnect2::SCardReconnect (Return = 0x%08X / m_dwShareMode = %d / m_dwActiveProtocol = %d / "
           u"dwPreferredProtocols = %d/ dwLastProtocol = %d)",
           r, m_dwShareMode, m_dwActiveProtocol, preferredProtocols, lastProtocol);
  if (r == SCARD_S_SUCCESS) m_bCardReset = true;
  // Without a transaction taken again, the old depth no longer stands for anything held. Setting
  // it to 0 makes outstanding endTransaction calls do nothing and the next beginTransaction go to
  // PC/SC.
  if (r != SCARD_S_SUCCESS || !reenterTransaction || m_transactionDepth == 0) {
    m_transactionDepth = 0;
    return static_cast<DWORD>(r);
  }
  // The transaction taken again is the reader's own: the call ends it (endOwnTransactions).
  LONG r2 = SCardBeginTransaction(m_hCard);
  logTrace(m_logger, u"SCardReader::reconnect2::SCardBeginTransaction (Return = 0x%08X)", r2);
  if (r2 == SCARD_S_SUCCESS) ++m_ownTransactions;
  // Another reset can fall between the reconnect and the new transaction. It is answered with one
  // more reconnect and no loop, so a card that keeps resetting cannot hold the caller here.
  if (r2 != SCARD_W_RESET_CARD) return static_cast<DWORD>(r2);
  LONG r3 = reconnectCard(preferredProtocols, initialization);
  if (r3 == SCARD_S_SUCCESS) {
    LONG r4 = SCardBeginTransaction(m_hCard);
    logTrace(m_logger, u"SCardReader::reconnect2::SCardBeginTransaction after reconnect (Return = 0x%08X)", r4);
    if (r4 == SCARD_S_SUCCESS) ++m_ownTransactions;
    return static_cast<DWORD>(r4);
  }
  SCardEndTransaction(m_hCard, SCARD_LEAVE_CARD);
  logTrace(m_logger, u"SCardReader::reconnect2::SCardEndTransaction");
  m_dwActiveProtocol = 0;
  return static_cast<DWORD>(r3);
}

DWORD SCardReader::protocolTransmit(DWORD protocol, const CommandApdu& command,
                                    std::unique_ptr<ResponseApdu>& response) {
  const std::size_t nc = static_cast<std::size_t>(command.getNc());
  const std::uint64_t ne = command.getNe();
  // Nine bytes are enough around the data even in extended form: 4 for the header, 3 for Lc and 2
  // for Le.
  core::IntBuffer<unsigned char> send(nc + 9);
  std::size_t length = encodeApduHeader(command, send.data());
  length += encodeLc(command, send.data() + length);
  const std::uint8_t* data = send.data() + length;
  length += static_cast<std::size_t>(command.writeData(send.data() + length));
  // T=0 has no place for Le next to command data; the answer is then announced with 61xx and
  // fetched by transmitCommand.
  if (!(protocol == SCARD_PROTOCOL_T0 && command.hasData())) length += encodeLe(command, send.data() + length);
  // A command with neither data nor Le is only its four header bytes, and goes out with a fifth
  // byte of 00.
  if (length == 4) send[length++] = 0x00;

  ReceiveBuffer receive;
  // Leaves room beyond the expected data for the status word and longer answers: Ne 256 offers 512
  // bytes, while Ne 65536 is capped at 65546.
  DWORD offered = static_cast<DWORD>(std::min<std::uint64_t>(ne + 256, kMaxReceive));
  DWORD received = offered;
  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;

  // Checked first because the trace text is formatted byte by byte, which is wasted work when no
  // trace is written.
  if (writesTrace(m_logger))
    logTrace(m_logger, u"SCardReader::protocolTransmit::SCardTransmit %s", commandTrace(command, data).c_str());
  LONG r = SCardTransmit(m_hCard, pci, send.data(), static_cast<DWORD>(length), nullptr, receive.data(), &received);
  receive.noteWritten(r, offered, received);
  logTrace(m_logger, u"SCardReader::protocolTransmit::SCardTransmit (0x%08X)", r);
  if (r == ERROR_INSUFFICIENT_BUFFER) {
    // The retry passes 65534 as the buffer size. The offered size is raised to that but never
    // lowered, so it stays an upper limit for the length check and for the wiping.
    if (offered < kRetryReceive) offered = kRetryReceive;
    received = kRetryReceive;
    r = SCardTransmit(m_hCard, pci, send.data(), static_cast<DWORD>(length), nullptr, receive.data(), &received);
    receive.noteWritten(r, offered, received);
    logTrace(m_logger, u"SCardReader::protocolTransmit::SCardTransmit (Retry Reiner SCT) (0x%08X)", r);
  }
  // The same bytes are sent once more after a device error, except under T=0 with an Ne above 256.
  // The count is set again because the failed call may have changed it.
  if (r == ERROR_IO_DEVICE && !(protocol == SCARD_PROTOCOL_T0 && ne > 256)) {
    received = offered;
    r = SCardTransmit(m_hCard, pci, send.data(), static_cast<DWORD>(length), nullptr, receive.data(), &received);
    receive.noteWritten(r, offered, received);
    logTrace(m_logger, u"SCardReader::protocolTransmit::SCardTransmit (retry on ERROR_IO_DEVICE) (0x%08X)", r);
  }
  if (r == SCARD_S_SUCCESS) {
    // The status word needs two bytes, and a count above the offered size cannot describe this
    // buffer. The caller's response is left as it was.
    if (received < 2 || received > offered) return static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR);
    // The status word is the last two bytes, high byte first: 01 02 90 00 gives the data 01 02 and
    // the status word 0x9000.
    const std::uint16_t sw = static_cast<std::uint16_t>((receive.data()[received - 2] << 8) | receive.data()[received - 1]);
    core::IntBuffer<unsigned char> answer(receive.data(), received - 2);
    auto buffer = std::make_unique<ResponseApduBuffer>(std::move(answer), sw, command.hidesResponse());
    if (writesTrace(m_logger))
      logTrace(m_logger, u"SCardReader::protocolTransmit::SCardTransmit %s", responseTrace(*buffer).c_str());
    response = std::move(buffer);
  }
  return static_cast<DWORD>(r);
}

DWORD SCardReader::transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                            bool inTransaction) {
  // After a failure nothing more is sent, because a later command of a sequence would meet a card
  // that may have lost its selection and its PIN state. Status words are not failures here: a card
  // that refuses a command still gives 0.
  if (m_dwTransportFailure != 0) return m_dwTransportFailure;
  const DWORD r = transmitCommand(command, response, inTransaction);
  return r != 0 ? noteTransportFailure(r) : 0;
}

DWORD SCardReader::transmitCommand(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                                   bool inTransaction) {
  // Asked from the reader rather than taken from the stored value, so a card that was reset or
  // removed meanwhile is noticed before sending.
  DWORD protocol = getProtocol(false);
  if (protocol == 0 && m_reconnectAllowed) {
    logTrace(m_logger, u"SCardReader::transmit::SCardTransmit  SCARDHANDLE in error state or card not ready");
    DWORD r = reconnect(&protocol, SCARD_LEAVE_CARD);
    if (r != 0) return r;
    // The card is back, but reset: the command was meant for an application it no longer has
    // selected, so it is not sent.
    return static_cast<DWORD>(SCARD_W_RESET_CARD);
  }
  // T=1 carries data and Le in one exchange, so none of the splitting below is needed.
  if (protocol == SCARD_PROTOCOL_T1) return protocolTransmit(protocol, command, response);
  const std::uint64_t nc = command.getNc();
  // A short T=0 command that expects no data is a single exchange and needs no transaction.
  if (nc <= 255 && command.getNe() == 0) return protocolTransmit(protocol, command, response);

  logTrace(m_logger, u"SCardReader::transmit::SCardTransmit need transaction in T0");
  if (!inTransaction) beginTransaction();
  // Each return below ends the transaction through this guard. When the caller already holds one,
  // the guard gets null and leaves it alone.
  TransactionGuard guard(inTransaction ? nullptr : this);

  if (nc > 255) {
    // The complete encoded command travels as the data of ENVELOPE commands of up to 255 bytes,
    // and an empty one marks the end: 600 bytes go out as 255, 255, 90 and 0.
    const core::IntBuffer<unsigned char> encoded = encodeCommand(command);
    std::size_t pos = 0;
    bool sentEmpty = false;
    while (!sentEmpty) {
      const std::size_t left = encoded.size() - pos;
      const std::size_t piece = std::min<std::size_t>(left, 255);
      const bool last = piece == 0;
      EnvelopeCApdu envelope(command.getCla(), last ? nullptr : encoded.data() + pos, piece,
                             last ? false : command.hidesData(), last ? false : command.hidesResponse());
      DWORD r = protocolTransmit(protocol, envelope, response);
      if (r != 0) return r;
      pos += piece;
      sentEmpty = last;
      // Any status but 9000 stops the chain, and the response that carries it goes on to the
      // checks below.
      if (!response || response->getSw() != kSwOk) break;
    }
  } else {
    DWORD r = protocolTransmit(protocol, command, response);
    if (r != 0) return r;
  }
  if (!response) return 0;

  // The card names the exact length it has, and the command is repeated with it: 6C10 sets Ne to
  // 16, 6C00 to 256. This comes before the 61xx check because the repeated command may itself be
  // answered with 61xx.
  if (response->getSw1() == 0x6C) {
    CommandApduBuffer again(command);
    const std::uint8_t sw2 = response->getSw2();
    again.setNe(sw2 != 0 ? sw2 : 256);
    DWORD r = protocolTransmit(protocol, again, response);
    if (r != 0) return r;
  }

  if (response->getSw1() == 0x61) {
    // The collected response is a buffer of our own; further data are appended to it.
    if (dynamic_cast<ResponseApduBuffer*>(response.get()) == nullptr)
      response = std::make_unique<ResponseApduBuffer>(*response);
    auto* collected = static_cast<ResponseApduBuffer*>(response.get());
    const std::uint64_t ne = command.getNe();
    const std::uint64_t have = collected->getDataLength();
    // The subtraction is unsigned, so an answer already as long as Ne must give 0 here instead of
    // wrapping around; no GET RESPONSE follows then.
    std::uint64_t remaining = ne > have ? ne - have : 0;
    std::uint8_t sw2 = collected->getSw2();
    // Bounded by Ne, and ended by an answer without data, so a card that keeps saying 61xx
    // cannot hold the host here.
    while (remaining != 0) {
      // Asks for what the card announced, but no more than is still wanted. With 300 bytes
      // remaining and 6100 the request is for 256, and after they arrive 44 remain.
      GetResponseCApdu getResponse(std::min<std::uint64_t>(remaining, sw2 != 0 ? sw2 : 256), command);
      std::unique_ptr<ResponseApdu> more;
      DWORD r = protocolTransmit(protocol, getResponse, more);
      if (r != 0) return r;
      if (!more) break;
      const std::uint64_t brought = more->getDataLength();
      if (brought != 0) {
        core::IntBuffer<unsigned char>& data = collected->dataBuffer();
        // Taken before the buffer grows, so the new bytes land right behind those already
        // collected.
        const std::size_t old = data.size();
        data.resize(old + static_cast<std::size_t>(brought), true);
        more->writeData(data.data() + old);
      }
      // The caller gets the status of the last answer, such as 9000 at the end of the data, and
      // not the 61xx that started the collecting.
      collected->setSw(more->getSw());
      remaining = brought >= remaining ? 0 : remaining - brought;
      sw2 = more->getSw2();
      if (more->getSw1() != 0x61 || brought == 0) break;
    }
  }
  return 0;
}

// Looks for the fragments anywhere in the lower-cased name, so a reader called Reader CL 0 matches
// through "cl ". The result is a guess from the name; neither the reader nor the card is asked.
bool SCardReader::contactlessByName() const {
  std::u16string name = m_readerName;
  std::transform(name.begin(), name.end(), name.begin(), asciiLower);
  if (name.size() > 10 && name.find(u"contactless") != std::u16string::npos) return true;
  for (const char16_t* word : {u"cl ", u"-cl", u"rfid", u"dual", u"rf"}) {
    const std::u16string fragment(word);
    if (name.size() >= fragment.size() && name.find(fragment) != std::u16string::npos) return true;
  }
  return false;
}

CardInterface SCardReader::interfaceByUid() {
  if (m_contactlessByUid) return *m_contactlessByUid ? CardInterface::kContactless : CardInterface::kContact;
  // The PC/SC command for the card's UID. The reader itself handles it, so no application on the
  // card needs to be selected.
  const BYTE getUid[] = {0xFF, 0xCA, 0x00, 0x00, 0x00};
  BYTE answer[256] = {};
  DWORD length = sizeof(answer);
  // Under the connection's protocol: pcsc-lite refuses a T=1 request on a T=0 card, which would
  // leave a contact T=0 card's interface unknown.
  const SCARD_IO_REQUEST* pci = m_dwActiveProtocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  LONG r = SCardTransmit(m_hCard, pci, getUid, sizeof(getUid), nullptr, answer, &length);
  // A probe lost in the transport tells nothing, and is asked again.
  if (r != SCARD_S_SUCCESS) return CardInterface::kUnknown;
  // A status of 9000 means the reader had a UID to give, as in 04 A1 B2 C3 90 00. Any other status
  // counts as contact, and both results are kept, so the command is not sent again for this card
  // handle. An answer that fills the whole buffer does not count as a UID.
  m_contactlessByUid =
      length >= 2 && length < sizeof(answer) && answer[length - 2] == 0x90 && answer[length - 1] == 0x00;
  return *m_contactlessByUid ? CardInterface::kContactless : CardInterface::kContact;
}

// A verdict is stored only once an ATR has been read. This includes kUnknown for a malformed one,
// since reading the same ATR again would change nothing.
CardInterface SCardReader::interfaceByAtr() {
  if (m_interfaceByAtr) return *m_interfaceByAtr;
  const core::IntBuffer<unsigned char> atr = getAtr();
  // Not read: asked again.
  if (atr.empty()) return CardInterface::kUnknown;
  const std::unique_ptr<Atr> parsed = Atr::parse(atr);
  if (parsed->hasContactlessForm())
    m_interfaceByAtr = CardInterface::kContactless;
  else if (parsed->hasContactlessHead())
    // The contactless form with a length or check byte that does not hold: no form a reader
    // gives, of either interface.
    m_interfaceByAtr = CardInterface::kUnknown;
  else
    m_interfaceByAtr = CardInterface::kContact;
  return *m_interfaceByAtr;
}

// Contactless when the ATR has the form a contactless reader gives it, or the reader's UID answer
// (or its name, where that setting replaces the UID command) says so: a reader that does not know
// the UID command still gives the ATR of a card it reaches over the air that form. Contact only
// when both the ATR, read and whole, and the reader's answer (or name) say contact.
CardInterface SCardReader::cardInterface() {
  // Asked first, so that no UID command is sent when the ATR already settles the matter.
  const CardInterface byAtr = interfaceByAtr();
  if (byAtr == CardInterface::kContactless) return byAtr;
  const CardInterface byReader = m_contactlessByName
                                     ? (contactlessByName() ? CardInterface::kContactless : CardInterface::kContact)
                                     : interfaceByUid();
  if (byReader == CardInterface::kContactless) return byReader;
  return byAtr == CardInterface::kContact && byReader == CardInterface::kContact ? CardInterface::kContact
                                                                                 : CardInterface::kUnknown;
}

core::IntBuffer<unsigned char> SCardReader::getAtr() {
  BYTE buffer[kAtrBufferSize] = {};
  DWORD length = kAtrBufferSize;
  LONG r = SCardGetAttrib(m_hCard, SCARD_ATTR_ATR_STRING, buffer, &length);
  core::IntBuffer<unsigned char> atr;
  // A failed read leaves the result empty, which interfaceByAtr takes as not read.
  if (r == SCARD_S_SUCCESS) atr.assign(buffer, std::min<DWORD>(length, kAtrBufferSize));
  // The ATR is parsed here for the trace alone; the returned bytes do not depend on it.
  if (writesTrace(m_logger)) {
    std::u16string text;
    for (unsigned char b : atr) text += core::formatString(u"%02X", b);
    text += core::formatString(u" >>%s", u" ");
    const core::IntBuffer<unsigned char> historical = Atr::parse(atr)->getHistoricalBytes();
    for (unsigned char b : historical) text += core::formatString(u"%02X", b);
    logTrace(m_logger, u"SCardReader::getAtr::SCardGetAttrib [%s] (Return = 0x%08X)", text.c_str(), r);
  }
  return atr;
}

// PC/SC is asked twice, first for the size and then for the text. A library without the function
// and a failure of either call both give an empty string.
std::string SCardReader::getReaderDeviceInstanceId() {
  if (g_getReaderDeviceInstanceId == nullptr) return std::string();
  const std::string reader = getReaderName();
  DWORD length = 0;
  if (g_getReaderDeviceInstanceId(m_hContext, reader.c_str(), nullptr, &length) != SCARD_S_SUCCESS) return {};
  // The extra byte leaves room for a terminator the reported size may not include;
  // textBeforeTerminator cuts off whatever is not used.
  std::string id(static_cast<std::size_t>(length) + 1, '\0');
  length = static_cast<DWORD>(id.size());
  if (g_getReaderDeviceInstanceId(m_hContext, reader.c_str(), id.data(), &length) != SCARD_S_SUCCESS) return {};
  return core::toUpper(textBeforeTerminator(std::move(id), length));
}

// Asks for the size and then the bytes, as for the instance identifier, but returns the text in
// its original case. A reader without this attribute gives an empty string.
std::string SCardReader::getReaderSerialNumber() {
  DWORD length = 0;
  if (SCardGetAttrib(m_hCard, SCARD_ATTR_VENDOR_IFD_SERIAL_NO, nullptr, &length) != SCARD_S_SUCCESS) return {};
  std::string serial(static_cast<std::size_t>(length) + 1, '\0');
  length = static_cast<DWORD>(serial.size());
  if (SCardGetAttrib(m_hCard, SCARD_ATTR_VENDOR_IFD_SERIAL_NO, reinterpret_cast<BYTE*>(serial.data()), &length) !=
      SCARD_S_SUCCESS)
    return {};
  return textBeforeTerminator(std::move(serial), length);
}

}  // namespace scframework::iso7816
