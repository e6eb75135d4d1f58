// The WinSCard functions: argument checks and the Windows buffer rules, over the backend.
#include "platform/pcsc/winscard.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/pcsc/backend.h"

// The headers callers pass to SCardTransmit to choose a protocol. cbPciLength covers the bare
// header, as no protocol data follows it.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

namespace platform::pcsc {

namespace {

// Null means that pcsc-lite is used. The pointer is atomic because API calls on any thread read it
// while it may be replaced.
std::atomic<ScardBackend*> g_backend{nullptr};

// Blocks handed out for SCARD_AUTOALLOCATE; SCardFreeMemory frees only these. The set is never
// destroyed: a reader monitor's thread may still list readers while the process's exit handlers
// run.
std::mutex g_allocationsMutex;
// Callers hold g_allocationsMutex for as long as they use the returned set, since the function
// itself takes no lock.
std::set<const void*>& allocations() {
  static auto* const blocks = new std::set<const void*>();
  return *blocks;
}

void* allocateBlock(std::size_t bytes) {
  // At least one byte is requested, so a null result always means failure and an empty block still
  // has an address that can be freed.
  void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (block == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_allocationsMutex);
  allocations().insert(block);
  return block;
}

// Hands count elements to a Windows out buffer: null buffer is a size query, SCARD_AUTOALLOCATE
// makes a block whose address goes into the buffer, a short buffer is refused with the size needed.
template <typename T>
LONG deliver(const T* data, std::size_t count, T* out, DWORD* length) {
  // No length and no buffer means the caller does not want this value, which SCardStatusW allows
  // for the name and the ATR. A buffer without a length cannot be filled, as its size is unknown.
  if (length == nullptr) return out == nullptr ? SCARD_S_SUCCESS : SCARD_E_INVALID_PARAMETER;
  // Keeps the count within a DWORD and below SCARD_AUTOALLOCATE, so a reported size cannot be
  // mistaken for that marker.
  if (count > 0xFFFFFFF0u) return SCARD_E_NO_MEMORY;
  if (out == nullptr) {
    *length = static_cast<DWORD>(count);
    return SCARD_S_SUCCESS;
  }
  // Has to come before the size comparison: the marker is the largest DWORD and would pass as an
  // enormous buffer. In this mode out does not point to elements but to the caller's pointer.
  if (*length == SCARD_AUTOALLOCATE) {
    void* block = allocateBlock(count * sizeof(T));
    if (block == nullptr) return SCARD_E_NO_MEMORY;
    // An empty vector's data may be null, which memcpy must not be given even for zero bytes.
    if (count != 0) std::memcpy(block, data, count * sizeof(T));
    *reinterpret_cast<T**>(out) = static_cast<T*>(block);
    *length = static_cast<DWORD>(count);
    return SCARD_S_SUCCESS;
  }
  // Nothing is copied in part: for a 22-unit list and a length of 5, the buffer stays untouched
  // and the length becomes 22. Units are elements of T, so characters for text and bytes for
  // attributes.
  if (*length < count) {
    *length = static_cast<DWORD>(count);
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  if (count != 0) std::memcpy(out, data, count * sizeof(T));
  *length = static_cast<DWORD>(count);
  return SCARD_S_SUCCESS;
}

}  // namespace

// Makes deliver available for text outside this unit. No terminator is added, so the text must
// already contain the nulls the caller expects.
LONG deliverText(const std::u16string& text, WCHAR* out, DWORD* length) {
  return deliver(text.data(), text.size(), out, length);
}

// Asks by opening a context and closing it again at once; any failure to open one counts as not
// running. The started-event watcher calls this repeatedly, so a context left open would add up.
bool ScardBackend::serviceRunning() {
  SCARDCONTEXT context = 0;
  if (establishContext(SCARD_SCOPE_SYSTEM, &context) != SCARD_S_SUCCESS) return false;
  releaseContext(context);
  return true;
}

ScardBackend& scardBackend() {
  // Loaded once into a local, so a replacement on another thread cannot turn the pointer null
  // between the test and its use.
  ScardBackend* backend = g_backend.load();
  return backend != nullptr ? *backend : pcscLiteBackend();
}

// Stores the pointer without taking ownership: the backend must outlive its installation and any
// call already using it. Null goes back to pcsc-lite.
void setScardBackend(ScardBackend* backend) { g_backend.store(backend); }

}  // namespace platform::pcsc

using platform::pcsc::deliver;
using platform::pcsc::scardBackend;

// The handle is cleared before the scope is checked, so a refused call leaves 0 and not an old
// value.
LONG SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
  if (phContext == nullptr) return SCARD_E_INVALID_PARAMETER;
  *phContext = 0;
  if (dwScope > SCARD_SCOPE_SYSTEM) return SCARD_E_INVALID_VALUE;
  return scardBackend().establishContext(dwScope, phContext);
}

// This layer keeps no table of contexts; whether a handle is valid is for the backend to say.
LONG SCardReleaseContext(SCARDCONTEXT hContext) { return scardBackend().releaseContext(hContext); }

LONG SCardIsValidContext(SCARDCONTEXT hContext) { return scardBackend().isValidContext(hContext); }

// Joins the names into a multi-string, each followed by a null and the whole by one more. The
// group argument is ignored, so the list is not narrowed by it.
LONG SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR, LPWSTR mszReaders, LPDWORD pcchReaders) {
  if (pcchReaders == nullptr) return SCARD_E_INVALID_PARAMETER;
  std::vector<std::u16string> readers;
  LONG r = scardBackend().listReaders(hContext, &readers);
  if (r != SCARD_S_SUCCESS) return r;
  // Checked before the string is built, because an empty list would otherwise be delivered as a
  // lone null with a success code.
  if (readers.empty()) return SCARD_E_NO_READERS_AVAILABLE;
  std::u16string multi;
  for (const auto& name : readers) {
    multi += name;
    multi.push_back(u'\0');
  }
  multi.push_back(u'\0');
  return deliver(multi.data(), multi.size(), mszReaders, pcchReaders);
}

// The address is taken out of the set before the memory is freed. The other way round, another
// thread could be given the same address by calloc, and its new entry would be the one erased.
LONG SCardFreeMemory(SCARDCONTEXT, LPCVOID pvMem) {
  if (pvMem == nullptr) return SCARD_S_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(platform::pcsc::g_allocationsMutex);
    // Memory this layer did not hand out is never freed.
    if (platform::pcsc::allocations().erase(pvMem) == 0) return SCARD_E_INVALID_PARAMETER;
  }
  std::free(const_cast<void*>(pvMem));
  return SCARD_S_SUCCESS;
}

// Both outputs are cleared as soon as the pointers are known to be good, so each later failure
// leaves no handle and no protocol.
LONG SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                   LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
  if (szReader == nullptr || phCard == nullptr || pdwActiveProtocol == nullptr) return SCARD_E_INVALID_PARAMETER;
  *phCard = 0;
  *pdwActiveProtocol = SCARD_PROTOCOL_UNDEFINED;
  if (dwShareMode < SCARD_SHARE_EXCLUSIVE || dwShareMode > SCARD_SHARE_DIRECT) return SCARD_E_INVALID_VALUE;
  // A direct connection may be made without a card and so needs no protocol; the other modes must
  // name at least one of T=0, T=1 or raw.
  if (dwShareMode != SCARD_SHARE_DIRECT && (dwPreferredProtocols & (SCARD_PROTOCOL_Tx | SCARD_PROTOCOL_RAW)) == 0)
    return SCARD_E_INVALID_VALUE;
  return scardBackend().connect(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}

LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols, DWORD dwInitialization,
                    LPDWORD pdwActiveProtocol) {
  if (pdwActiveProtocol == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (dwShareMode < SCARD_SHARE_EXCLUSIVE || dwShareMode > SCARD_SHARE_DIRECT) return SCARD_E_INVALID_VALUE;
  // The dispositions run from leave (0) to eject (3), so one upper bound covers them; disconnect
  // and end of transaction use the same test.
  if (dwInitialization > SCARD_EJECT_CARD) return SCARD_E_INVALID_VALUE;
  return scardBackend().reconnect(hCard, dwShareMode, dwPreferredProtocols, dwInitialization, pdwActiveProtocol);
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
  if (dwDisposition > SCARD_EJECT_CARD) return SCARD_E_INVALID_VALUE;
  return scardBackend().disconnect(hCard, dwDisposition);
}

LONG SCardBeginTransaction(SCARDHANDLE hCard) { return scardBackend().beginTransaction(hCard); }

LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) {
  if (dwDisposition > SCARD_EJECT_CARD) return SCARD_E_INVALID_VALUE;
  return scardBackend().endTransaction(hCard, dwDisposition);
}

// The state and protocol are written before the buffers are tried, so a caller has them even when
// a buffer is too short.
LONG SCardStatusW(SCARDHANDLE hCard, LPWSTR mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState,
                  LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
  std::u16string reader;
  std::vector<BYTE> atr;
  DWORD state = SCARD_UNKNOWN;
  DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
  LONG r = scardBackend().status(hCard, &reader, &state, &protocol, &atr);
  if (r != SCARD_S_SUCCESS) return r;
  if (pdwState != nullptr) *pdwState = state;
  if (pdwProtocol != nullptr) *pdwProtocol = protocol;
  reader.append(2, u'\0');  // a multi-string of one name
  LONG nameResult = deliver(reader.data(), reader.size(), mszReaderNames, pcchReaderLen);
  // Runs even if the name did not fit, so one call reports both sizes needed; when both fail, the
  // name's error is returned.
  LONG atrResult = deliver(atr.data(), atr.size(), pbAtr, pcbAtrLen);
  return nameResult != SCARD_S_SUCCESS ? nameResult : atrResult;
}

LONG SCardTransmit(SCARDHANDLE hCard, LPCSCARD_IO_REQUEST pioSendPci, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   LPSCARD_IO_REQUEST pioRecvPci, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength) {
  // A null receive buffer is refused and not taken as a size query, since sending the command just
  // to learn the length would already have acted on the card.
  if (pioSendPci == nullptr || pbSendBuffer == nullptr || cbSendLength == 0 || pbRecvBuffer == nullptr ||
      pcbRecvLength == nullptr)
    return SCARD_E_INVALID_PARAMETER;
  // The reply goes straight into the caller's buffer, so the backend, not deliver, applies the
  // length rules here.
  LONG r = scardBackend().transmit(hCard, pioSendPci->dwProtocol, pbSendBuffer, cbSendLength, pbRecvBuffer,
                                   pcbRecvLength);
  // The receive header is filled only on success, with the protocol of the send header.
  if (r == SCARD_S_SUCCESS && pioRecvPci != nullptr) {
    pioRecvPci->dwProtocol = pioSendPci->dwProtocol;
    pioRecvPci->cbPciLength = sizeof(SCARD_IO_REQUEST);
  }
  return r;
}

LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen) {
  if (pcbAttrLen == nullptr) return SCARD_E_INVALID_PARAMETER;
  std::vector<BYTE> value;
  LONG r = scardBackend().getAttrib(hCard, dwAttrId, &value);
  if (r != SCARD_S_SUCCESS) return r;
  return deliver(value.data(), value.size(), pbAttr, pcbAttrLen);
}

// Either buffer may be null if its size is zero, as some control codes take no input or give no
// output. The returned count is cleared first, so a failed call does not leave an old one.
LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID lpInBuffer, DWORD cbInBufferSize,
                  LPVOID lpOutBuffer, DWORD cbOutBufferSize, LPDWORD lpBytesReturned) {
  if (lpBytesReturned == nullptr) return SCARD_E_INVALID_PARAMETER;
  *lpBytesReturned = 0;
  if ((lpInBuffer == nullptr && cbInBufferSize != 0) || (lpOutBuffer == nullptr && cbOutBufferSize != 0))
    return SCARD_E_INVALID_PARAMETER;
  return scardBackend().control(hCard, dwControlCode, static_cast<const BYTE*>(lpInBuffer), cbInBufferSize,
                                static_cast<BYTE*>(lpOutBuffer), cbOutBufferSize, lpBytesReturned);
}

LONG SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEW rgReaderStates,
                           DWORD cReaders) {
  if (rgReaderStates == nullptr && cReaders != 0) return SCARD_E_INVALID_PARAMETER;
  // Every name is checked before the backend is called, so a bad entry is refused at once and not
  // after a wait. Zero entries with a null array are passed on.
  for (DWORD i = 0; i < cReaders; ++i)
    if (rgReaderStates[i].szReader == nullptr) return SCARD_E_INVALID_VALUE;
  return scardBackend().getStatusChange(hContext, dwTimeout, rgReaderStates, cReaders);
}

// Takes no lock in this layer, so it can reach the backend while another thread is blocked in
// SCardGetStatusChangeW on the same context.
LONG SCardCancel(SCARDCONTEXT hContext) { return scardBackend().cancel(hContext); }
