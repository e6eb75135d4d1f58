/*
 * Wraps one entry call from the process-wide mutex to its exit line, and traces the record it
 * works on. The constructor takes g_entryMutex, run checks the record, traces it and calls the
 * body, and finish then ends the card call, clears the challenge state where the spec asks, leaves
 * the context lock and logs the result. The body reaches the context and the card object through
 * enterContextAndCard or its two halves, and the frame remembers what was taken so that finish
 * gives back just that. The context has to be entered before the card object is asked for.
 */
#include "minidriver/entry/entryframe.h"

#include <exception>
#include <new>
#include <string>

#include "minidriver/card/smartcardinterface.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/contextbinding.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/pcsc/winscard.h"
#include "scframework/core/textutils.h"

namespace kelvane::minidriver {

std::mutex g_entryMutex;

namespace {

constexpr char16_t kRule[] = u"\t--------------------------------------------------------------------------";
// Longest ATR the trace prints.
constexpr DWORD kMaxTracedAtr = 36;
// The reader name buffer of SCardGetAttrib, in bytes; one more character keeps it terminated.
constexpr DWORD kReaderNameBytes = 1024;

const void* asPointer(ULONG_PTR handle) { return reinterpret_cast<const void*>(handle); }

}  // namespace

void traceCardData(PCARD_DATA pCardData, bool bDumpContext) {
  if (pCardData == nullptr) return;
  FileLogger* logger = g_logger;
  logInfoRaw(logger, kRule);
  logInfoRaw(logger, u"\tpCardData->dwVersion = 0x%.8X, pCardData->hScard = 0x%p, pCardData->hSCardCtx = 0x%p",
             pCardData->dwVersion, asPointer(pCardData->hScard), asPointer(pCardData->hSCardCtx));
  std::u16string atr = u"Invalid ATR";
  // Only 1 to 36 bytes are converted; any other length or a null pointer keeps the placeholder
  // text, so a wrong cbAtr does not drive the read.
  if (pCardData->cbAtr != 0 && pCardData->pbAtr != nullptr && pCardData->cbAtr <= kMaxTracedAtr) {
    atr = scframework::core::toWide(scframework::core::bytesToHex(pCardData->pbAtr, pCardData->cbAtr, '\0'));
  }
  logInfoRaw(logger, u"\tpCardData->pwszCardName = %s, pCardData->cbAtr = %d, pCardData->pbAtr = %s",
             pCardData->pwszCardName, static_cast<int>(pCardData->cbAtr), atr.c_str());
  logInfoRaw(logger, u"\tpCardData->pvVendorSpecific = 0x%p", pCardData->pvVendorSpecific);
  if (pCardData->hScard != 0 && pCardData->hSCardCtx != 0) {
    // 1024 / 2 + 1 gives 513 zeroed characters, while the call is told of 1024 bytes, so the last
    // character stays zero.
    char16_t readerName[kReaderNameBytes / sizeof(char16_t) + 1] = {};
    DWORD length = kReaderNameBytes;
    if (SCardGetAttrib(pCardData->hScard, SCARD_ATTR_DEVICE_FRIENDLY_NAME_W, reinterpret_cast<LPBYTE>(readerName),
                       &length) == SCARD_S_SUCCESS) {
      logInfoRaw(logger, u"\tReader Name = %s", readerName);
    }
    if (pCardData->pvVendorSpecific != nullptr && bDumpContext) dumpContext(pCardData);
  }
  logInfoRaw(logger, kRule);
}

// m_entryLock is declared first, so the mutex is taken before the other members are set and
// released after they are gone.
EntryFrame::EntryFrame(const EntryPointSpec& spec, PCARD_DATA pCardData)
    : m_entryLock(g_entryMutex), m_spec(spec), m_pCardData(pCardData) {}

EntryFrame::~EntryFrame() {
  // A frame left without run still releases what it holds.
  if (!m_bFinished) finish(static_cast<DWORD>(SCARD_E_UNEXPECTED));
}

bool EntryFrame::passesCommonChecks() const noexcept {
  if (m_pCardData == nullptr) return false;
  return !m_spec.module || g_moduleHandle.load() != nullptr;
}

void EntryFrame::traceIfLogging() {
  MinidriverSettings* settings = g_settings;
  if (settings != nullptr && settings->getLogLevel() != 0) traceCardData(m_pCardData, m_spec.dumpContext);
}

bool EntryFrame::enterContext() {
  if (m_bContextEntered) return true;
  m_bContextEntered = kelvane::minidriver::enterContext(m_pCardData);
  return m_bContextEntered;
}

SmartcardInterface* EntryFrame::smartcard() {
  SmartcardInterface* card = getContextSmartcard(m_pCardData);
  if (card != nullptr && card != m_pCallCard) {
    // Recorded before beginCall, so finish still calls endCall when beginCall throws; a second
    // request for the same object in one call does not begin it again.
    m_pCallCard = card;
    card->beginCall(m_pCardData);
    takeContentReleasedByPin(m_pCardData, *card);
  }
  return card;
}

DWORD EntryFrame::enterContextAndCard(SmartcardInterface*& card) {
  card = nullptr;
  if (!enterContext()) return static_cast<DWORD>(SCARD_E_INVALID_PARAMETER);
  card = smartcard();
  return card == nullptr ? static_cast<DWORD>(SCARD_E_UNEXPECTED) : 0;
}

void EntryFrame::leaveContextNow() noexcept {
  if (!m_bContextEntered) return;
  // Cleared first, so the later finish does not leave the lock a second time.
  m_bContextEntered = false;
  leaveContext(m_pCardData);
}

DWORD EntryFrame::finish(DWORD result) noexcept {
  m_bFinished = true;
  if (m_pCallCard != nullptr) {
    try {
      // endCall may replace the result; when it throws, the body's result stands.
      result = m_pCallCard->endCall(result);
    } catch (...) {
    }
    m_pCallCard = nullptr;
  }
  if (m_spec.reset) setContextState(m_pCardData, 0);
  leaveContextNow();
  const char* error = result != 0 ? " ERROR" : "";
  try {
    if (m_bShowAttempts) {
      logInfo(g_logger, u"<=== %s(0x%08X%hs : AttemptsRemaining %d)\n", m_spec.name, result, error,
              static_cast<int>(m_dwAttempts));
    } else {
      logInfo(g_logger, u"<=== %s(0x%08X%hs)\n", m_spec.name, result, error);
    }
  } catch (...) {
  }
  return result;
}

// Rethrows the exception being handled to sort it by type, so it may only be called from inside a
// catch block; elsewhere the bare throw would end the process.
DWORD EntryFrame::resultOfCurrentException() noexcept {
  DWORD result = static_cast<DWORD>(SCARD_E_UNEXPECTED);
  const char* what = "unknown exception";
  try {
    throw;
  } catch (const std::bad_alloc&) {
    result = static_cast<DWORD>(SCARD_E_NO_MEMORY);
    what = "out of memory";
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  try {
    logInfoRaw(g_logger, u"\t%s: exception (%hs)", m_spec.name, what);
  } catch (...) {
  }
  return result;
}

}  // namespace kelvane::minidriver
