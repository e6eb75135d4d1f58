// The only file that includes pcsc-lite's headers (see litecalls.h).
#include "platform/pcsc/litecalls.h"

#include <PCSC/reader.h>
#include <PCSC/winscard.h>

namespace platform::pcsc::lite {

namespace {

// Windows values that differ from pcsc-lite's; winerror.h and winscard.h cannot be included here.
constexpr int32_t kWinUnsupportedFeature = static_cast<int32_t>(0x80100022u);
// pcsc-lite uses 4 for the raw protocol, while T0 (1) and T1 (2) are the same on both sides.
constexpr uint32_t kWinProtocolRaw = 0x00010000u;
constexpr uint32_t kWinDeviceSmartcard = 0x31u;

SCARDCONTEXT toLiteContext(uintptr_t context) { return static_cast<SCARDCONTEXT>(context); }
SCARDHANDLE toLiteCard(uintptr_t card) { return static_cast<SCARDHANDLE>(card); }

// Takes the Windows protocol value. Anything but exactly T0 or T1, including 0 or a combination of
// bits, goes out as raw.
const SCARD_IO_REQUEST* pciFor(uint32_t protocol) {
  if (protocol == 1) return SCARD_PCI_T0;
  if (protocol == 2) return SCARD_PCI_T1;
  return SCARD_PCI_RAW;
}

}  // namespace

int32_t resultFromLite(long result) {
  // pcsc-lite gives SCARD_E_UNSUPPORTED_FEATURE the value Windows uses for SCARD_E_UNEXPECTED;
  // pcscd reports the former (drivers without a control or an attribute), never the latter.
  if (result == SCARD_E_UNSUPPORTED_FEATURE) return kWinUnsupportedFeature;
  // long may have 64 bits, where an error code is a positive number; keeping the low 32 bits gives
  // the negative value of a Windows LONG. 0x8010000A becomes -2146435062.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(result)));
}

// pcsc-lite sets several bits at once while Windows has one number, so the most advanced state is
// tested first. Present, powered and negotiable (0x34) gives 5; testing SCARD_PRESENT first would
// give 2.
uint32_t stateFromLite(unsigned long state) {
  const unsigned long bits = state & 0xFFFFu;  // the high 16 bits count events
  if (bits & SCARD_SPECIFIC) return 6;
  if (bits & SCARD_NEGOTIABLE) return 5;
  if (bits & SCARD_POWERED) return 4;
  if (bits & SCARD_SWALLOWED) return 3;
  if (bits & SCARD_PRESENT) return 2;
  if (bits & SCARD_ABSENT) return 1;
  return 0;
}

// Moves the function number from bits 2..13 to pcsc-lite's base: 0x00313520 holds function 0xD48
// (3400) and becomes 0x42000D48.
unsigned long controlCodeToLite(uint32_t code) {
  // Windows: device 0x31 in bits 16.., function in bits 2..13, method and access 0.
  if ((code & 0xFFFFC003u) == (kWinDeviceSmartcard << 16)) return SCARD_CTL_CODE((code >> 2) & 0xFFFu);
  return code;
}

// The inverse of controlCodeToLite: 0x42000D48 becomes 0x00313520. The range stops at 0xFFF
// because a larger function number would not fit in bits 2..13.
uint32_t controlCodeFromLite(unsigned long code) {
  const unsigned long base = SCARD_CTL_CODE(0);
  if (code >= base && code <= base + 0xFFFu)
    return (kWinDeviceSmartcard << 16) | (static_cast<uint32_t>(code - base) << 2);
  return static_cast<uint32_t>(code);
}

// Bits other than T0, T1 and raw are dropped. 0x00010003 becomes 7.
unsigned long protocolToLite(uint32_t protocol) {
  unsigned long lite = protocol & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
  if (protocol & kWinProtocolRaw) lite |= SCARD_PROTOCOL_RAW;
  return lite;
}

uint32_t protocolFromLite(unsigned long protocol) {
  uint32_t win = static_cast<uint32_t>(protocol & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
  if (protocol & SCARD_PROTOCOL_RAW) win |= kWinProtocolRaw;
  return win;
}

// The handle goes through a local of pcsc-lite's own type, whose width may differ from uintptr_t.
// On failure *context is 0.
int32_t establishContext(uint32_t scope, uintptr_t* context) {
  SCARDCONTEXT lite = 0;
  LONG r = SCardEstablishContext(scope, nullptr, nullptr, &lite);
  *context = r == SCARD_S_SUCCESS ? static_cast<uintptr_t>(lite) : 0;
  return resultFromLite(r);
}

int32_t releaseContext(uintptr_t context) { return resultFromLite(SCardReleaseContext(toLiteContext(context))); }

int32_t isValidContext(uintptr_t context) { return resultFromLite(SCardIsValidContext(toLiteContext(context))); }

int32_t listReaders(uintptr_t context, std::vector<std::string>* readers) {
  readers->clear();
  // One request to pcscd, which allocates the list: asking for the size first took a second
  // round trip (and the list could change between the two).
  char* list = nullptr;
  // With SCARD_AUTOALLOCATE the library takes the buffer argument as the address of a pointer to
  // fill, hence the cast below.
  DWORD length = SCARD_AUTOALLOCATE;
  LONG r = SCardListReaders(toLiteContext(context), nullptr, reinterpret_cast<char*>(&list), &length);
  if (r != SCARD_S_SUCCESS) return resultFromLite(r);
  // Copied with its length, because the list has NULs inside and a plain C-string copy would stop
  // after the first name.
  std::string multi = list != nullptr ? std::string(list, length) : std::string();
  // The list belongs to pcsc-lite and must go back through SCardFreeMemory; the names are cut from
  // the copy.
  if (list != nullptr) SCardFreeMemory(toLiteContext(context), list);
  for (std::size_t pos = 0; pos < multi.size();) {
    std::size_t end = multi.find('\0', pos);
    if (end == std::string::npos) end = multi.size();
    // An empty name is the end mark: in A, NUL, B, NUL, NUL the third search finds a NUL at once.
    if (end == pos) break;
    readers->push_back(multi.substr(pos, end - pos));
    pos = end + 1;
  }
  return 0;
}

// On failure both *card and *active are 0, so no stale handle is left with the caller.
int32_t connect(uintptr_t context, const std::string& reader, uint32_t shareMode, uint32_t preferred,
                uintptr_t* card, uint32_t* active) {
  SCARDHANDLE lite = 0;
  DWORD protocol = 0;
  LONG r = SCardConnect(toLiteContext(context), reader.c_str(), shareMode, protocolToLite(preferred), &lite,
                        &protocol);
  *card = r == SCARD_S_SUCCESS ? static_cast<uintptr_t>(lite) : 0;
  *active = r == SCARD_S_SUCCESS ? protocolFromLite(protocol) : 0;
  return resultFromLite(r);
}

int32_t reconnect(uintptr_t card, uint32_t shareMode, uint32_t preferred, uint32_t initialization, uint32_t* active) {
  DWORD protocol = 0;
  LONG r = SCardReconnect(toLiteCard(card), shareMode, protocolToLite(preferred), initialization, &protocol);
  *active = r == SCARD_S_SUCCESS ? protocolFromLite(protocol) : 0;
  return resultFromLite(r);
}

int32_t disconnect(uintptr_t card, uint32_t disposition) {
  return resultFromLite(SCardDisconnect(toLiteCard(card), disposition));
}

// Can block while another connection holds a transaction on the card.
int32_t beginTransaction(uintptr_t card) { return resultFromLite(SCardBeginTransaction(toLiteCard(card))); }

int32_t endTransaction(uintptr_t card, uint32_t disposition) {
  return resultFromLite(SCardEndTransaction(toLiteCard(card), disposition));
}

// The four outputs may each be null, and none is touched on failure.
int32_t status(uintptr_t card, std::string* reader, uint32_t* state, uint32_t* protocol,
               std::vector<uint8_t>* atr) {
  char name[MAX_READERNAME * 4] = {};
  DWORD nameLength = sizeof(name);
  DWORD liteState = 0;
  DWORD liteProtocol = 0;
  BYTE atrBytes[MAX_ATR_SIZE] = {};
  DWORD atrLength = sizeof(atrBytes);
  LONG r = SCardStatus(toLiteCard(card), name, &nameLength, &liteState, &liteProtocol, atrBytes, &atrLength);
  if (r != SCARD_S_SUCCESS) return resultFromLite(r);
  if (reader != nullptr) {
    std::size_t n = nameLength <= sizeof(name) ? nameLength : sizeof(name);
    reader->assign(name, n);
    // The reported length counts the closing NUL, which must not become part of the name.
    std::size_t nul = reader->find('\0');
    if (nul != std::string::npos) reader->resize(nul);
  }
  if (state != nullptr) *state = stateFromLite(liteState);
  if (protocol != nullptr) *protocol = protocolFromLite(liteProtocol);
  // A length beyond the buffer gives an empty ATR, not a shortened one.
  if (atr != nullptr) atr->assign(atrBytes, atrBytes + (atrLength <= sizeof(atrBytes) ? atrLength : 0));
  return 0;
}

int32_t transmit(uintptr_t card, uint32_t protocol, const uint8_t* send, uint32_t sendLength, uint8_t* receive,
                 uint32_t* receiveLength) {
  // DWORD here can be wider than uint32_t, so the length needs a local; passing receiveLength
  // itself could overwrite its neighbour. It is copied back on failure too.
  DWORD length = *receiveLength;
  LONG r = SCardTransmit(toLiteCard(card), pciFor(protocol), send, sendLength, nullptr, receive, &length);
  *receiveLength = static_cast<uint32_t>(length);
  return resultFromLite(r);
}

// Asks for the size first, then for the value. *value is empty after a failure of either call.
int32_t getAttrib(uintptr_t card, uint32_t attribute, std::vector<uint8_t>* value) {
  value->clear();
  DWORD length = 0;
  LONG r = SCardGetAttrib(toLiteCard(card), attribute, nullptr, &length);
  if (r != SCARD_S_SUCCESS) return resultFromLite(r);
  value->resize(length);
  r = SCardGetAttrib(toLiteCard(card), attribute, value->data(), &length);
  if (r != SCARD_S_SUCCESS) {
    value->clear();
    return resultFromLite(r);
  }
  // The second call may report fewer bytes than the first; the value is cut to that and never
  // grows past what was allocated.
  value->resize(length < value->size() ? length : value->size());
  return 0;
}

int32_t control(uintptr_t card, uint32_t controlCode, const uint8_t* in, uint32_t inLength, uint8_t* out,
                uint32_t outSize, uint32_t* returned) {
  DWORD length = 0;
  LONG r = SCardControl(toLiteCard(card), controlCodeToLite(controlCode), in, inLength, out, outSize, &length);
  if (returned != nullptr) *returned = static_cast<uint32_t>(length);
  return resultFromLite(r);
}

// The lite entries borrow the reader strings of states, so states must not change until the call
// returns. Results are copied back whatever the result code, so after a timeout the caller still
// gets the event states.
int32_t getStatusChange(uintptr_t context, uint32_t timeout, std::vector<ReaderState>& states) {
  std::vector<SCARD_READERSTATE> lite(states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    lite[i].szReader = states[i].reader.c_str();
    lite[i].pvUserData = states[i].userData;
    lite[i].dwCurrentState = states[i].currentState;  // same bits and event counter as Windows
  }
  LONG r = SCardGetStatusChange(toLiteContext(context), timeout, lite.data(), static_cast<DWORD>(lite.size()));
  for (std::size_t i = 0; i < states.size(); ++i) {
    states[i].eventState = static_cast<uint32_t>(lite[i].dwEventState);
    // An ATR length that does not fit rgbAtr counts as no ATR, which keeps the copy inside the
    // array.
    std::size_t n = lite[i].cbAtr <= sizeof(lite[i].rgbAtr) ? lite[i].cbAtr : 0;
    states[i].atr.assign(lite[i].rgbAtr, lite[i].rgbAtr + n);
  }
  return resultFromLite(r);
}

// Meant for another thread: it ends a getStatusChange waiting on the same context, which then
// returns SCARD_E_CANCELLED.
int32_t cancel(uintptr_t context) { return resultFromLite(SCardCancel(toLiteContext(context))); }

}  // namespace platform::pcsc::lite
