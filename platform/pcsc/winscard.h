// The WinSCard functions with their Windows types, values and states.
//
// They run over the process-wide PC/SC backend (platform/pcsc/backend.h): by default pcsc-lite and
// its pcscd, in tests a scripted backend. Text is UTF-16, sizes are in characters for text and in
// bytes for binary data, as on Windows. SCARD_AUTOALLOCATE is honoured where Windows honours it;
// such memory is released with SCardFreeMemory.
#pragma once

#include "platform/winerror.h"
#include "platform/wintypes.h"

#define SCARD_SCOPE_USER 0
#define SCARD_SCOPE_TERMINAL 1
#define SCARD_SCOPE_SYSTEM 2

#define SCARD_SHARE_EXCLUSIVE 1
#define SCARD_SHARE_SHARED 2
#define SCARD_SHARE_DIRECT 3

#define SCARD_LEAVE_CARD 0
#define SCARD_RESET_CARD 1
#define SCARD_UNPOWER_CARD 2
#define SCARD_EJECT_CARD 3

#define SCARD_PROTOCOL_UNDEFINED 0x00000000u
#define SCARD_PROTOCOL_T0 0x00000001u
#define SCARD_PROTOCOL_T1 0x00000002u
#define SCARD_PROTOCOL_RAW 0x00010000u
#define SCARD_PROTOCOL_Tx (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)

// Card states of SCardStatusW (values, not bits).
#define SCARD_UNKNOWN 0
#define SCARD_ABSENT 1
#define SCARD_PRESENT 2
#define SCARD_SWALLOWED 3
#define SCARD_POWERED 4
#define SCARD_NEGOTIABLE 5
#define SCARD_SPECIFIC 6

// Reader states of SCardGetStatusChangeW (bits; the high 16 bits count the reader's events).
#define SCARD_STATE_UNAWARE 0x00000000u
#define SCARD_STATE_IGNORE 0x00000001u
#define SCARD_STATE_CHANGED 0x00000002u
#define SCARD_STATE_UNKNOWN 0x00000004u
#define SCARD_STATE_UNAVAILABLE 0x00000008u
#define SCARD_STATE_EMPTY 0x00000010u
#define SCARD_STATE_PRESENT 0x00000020u
#define SCARD_STATE_ATRMATCH 0x00000040u
#define SCARD_STATE_EXCLUSIVE 0x00000080u
#define SCARD_STATE_INUSE 0x00000100u
#define SCARD_STATE_MUTE 0x00000200u
#define SCARD_STATE_UNPOWERED 0x00000400u

#define SCARD_AUTOALLOCATE static_cast<DWORD>(-1)

// Attributes.
#define SCARD_CLASS_VENDOR_INFO 1
#define SCARD_CLASS_COMMUNICATIONS 2
#define SCARD_CLASS_PROTOCOL 3
#define SCARD_CLASS_POWER_MGMT 4
#define SCARD_CLASS_SECURITY 5
#define SCARD_CLASS_MECHANICAL 6
#define SCARD_CLASS_VENDOR_DEFINED 7
#define SCARD_CLASS_IFD_PROTOCOL 8
#define SCARD_CLASS_ICC_STATE 9
#define SCARD_CLASS_SYSTEM 0x7fff
#define SCARD_ATTR_VALUE(cls, tag) ((static_cast<DWORD>(cls) << 16) | static_cast<DWORD>(tag))
#define SCARD_ATTR_VENDOR_NAME SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0100)
#define SCARD_ATTR_VENDOR_IFD_TYPE SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0101)
#define SCARD_ATTR_VENDOR_IFD_VERSION SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0102)
#define SCARD_ATTR_VENDOR_IFD_SERIAL_NO SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0103)
#define SCARD_ATTR_ATR_STRING SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0303)
#define SCARD_ATTR_DEVICE_FRIENDLY_NAME_W SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0005)

// Control codes: the Windows device I/O control form.
#define FILE_DEVICE_SMARTCARD 0x00000031u
#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0
#define CTL_CODE(device, function, method, access) \
  ((static_cast<DWORD>(device) << 16) | (static_cast<DWORD>(access) << 14) | (static_cast<DWORD>(function) << 2) | \
   static_cast<DWORD>(method))
#define SCARD_CTL_CODE(code) CTL_CODE(FILE_DEVICE_SMARTCARD, (code), METHOD_BUFFERED, FILE_ANY_ACCESS)
// PC/SC part 10: the reader's list of features and their control codes.
#define CM_IOCTL_GET_FEATURE_REQUEST SCARD_CTL_CODE(3400)

// pcsc-lite's spelling of the plug-and-play pseudo-reader; the backends also accept it in any case,
// as Windows does.
#define SCARD_READER_NOTIFICATION u"\\\\?PnP?\\Notification"

struct SCARD_IO_REQUEST {
  DWORD dwProtocol;
  DWORD cbPciLength;
};
using PSCARD_IO_REQUEST = SCARD_IO_REQUEST*;
using LPSCARD_IO_REQUEST = SCARD_IO_REQUEST*;
using LPCSCARD_IO_REQUEST = const SCARD_IO_REQUEST*;
static_assert(sizeof(SCARD_IO_REQUEST) == 8);

extern const SCARD_IO_REQUEST g_rgSCardT0Pci;
extern const SCARD_IO_REQUEST g_rgSCardT1Pci;
extern const SCARD_IO_REQUEST g_rgSCardRawPci;
#define SCARD_PCI_T0 (&g_rgSCardT0Pci)
#define SCARD_PCI_T1 (&g_rgSCardT1Pci)
#define SCARD_PCI_RAW (&g_rgSCardRawPci)

struct SCARD_READERSTATEW {
  LPCWSTR szReader;
  LPVOID pvUserData;
  DWORD dwCurrentState;
  DWORD dwEventState;
  DWORD cbAtr;
  BYTE rgbAtr[36];
};
using PSCARD_READERSTATEW = SCARD_READERSTATEW*;
using LPSCARD_READERSTATEW = SCARD_READERSTATEW*;
static_assert(sizeof(SCARD_READERSTATEW) == 64);

LONG SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2, LPSCARDCONTEXT phContext);
LONG SCardReleaseContext(SCARDCONTEXT hContext);
LONG SCardIsValidContext(SCARDCONTEXT hContext);
// mszGroups is ignored (every reader is listed). mszReaders null: size query.
LONG SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR mszGroups, LPWSTR mszReaders, LPDWORD pcchReaders);
LONG SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem);
LONG SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                   LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol);
LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols, DWORD dwInitialization,
                    LPDWORD pdwActiveProtocol);
LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition);
LONG SCardBeginTransaction(SCARDHANDLE hCard);
LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition);
// The reader name comes back as a multi-string (name, NUL, NUL); every out pointer may be null.
LONG SCardStatusW(SCARDHANDLE hCard, LPWSTR mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState,
                  LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen);
LONG SCardTransmit(SCARDHANDLE hCard, LPCSCARD_IO_REQUEST pioSendPci, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   LPSCARD_IO_REQUEST pioRecvPci, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength);
// pbAttr null: size query.
LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen);
LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID lpInBuffer, DWORD cbInBufferSize,
                  LPVOID lpOutBuffer, DWORD cbOutBufferSize, LPDWORD lpBytesReturned);
LONG SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEW rgReaderStates,
                           DWORD cReaders);
LONG SCardCancel(SCARDCONTEXT hContext);

// The card database. pcsc-lite has none: the cards are read from the registry where Windows keeps
// them, HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\<card name>, values
// "ATR" and "ATRMask" (REG_BINARY, of the same length; no mask: the ATR must match exactly).
// pbAtr null lists every card; otherwise its length is taken from the ATR's own structure. The
// interface GUIDs are not kept here: a non-zero count is refused. No card matching gives success
// and an empty multi-string.
#define SCARD_CALAIS_SMARTCARDS_KEY u"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards"
LONG SCardListCardsW(SCARDCONTEXT hContext, LPCBYTE pbAtr, LPCVOID rgguidInterfaces, DWORD cguidInterfaceCount,
                     LPWSTR mszCards, LPDWORD pcchCards);
namespace platform::pcsc {
// The number of bytes of the ATR that starts at atr (at most 33), or 0 when it is not well-formed.
DWORD atrLengthOf(const BYTE* atr);
}  // namespace platform::pcsc

// An event that is signalled while the smart-card service runs. pcscd has none: a watcher polls
// the service (every 250 ms) while the event is taken and not signalled. The handle is shared;
// each SCardAccessStartedEvent is paired with one SCardReleaseStartedEvent and the handle is not
// closed by the caller.
HANDLE SCardAccessStartedEvent();
void SCardReleaseStartedEvent();
