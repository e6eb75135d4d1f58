// The one frame every Card* function runs in: the process-wide entry mutex, the entry and exit
// lines, the common checks, the card-data trace, the context lock, the card object, the
// challenge reset at the exit, and every exception turned into a result code.
//
//   DWORD CardX(PCARD_DATA pCardData, DWORD* pdwOut) {
//     EntryFrame frame(kCardX, pCardData);                      // takes g_entryMutex
//     frame.entryLine(u"===> CardX(pCardData = 0x%p)", pCardData);
//     clearOutput(pdwOut);
//     return frame.run([&](EntryFrame& call) -> DWORD {       // after the pCardData/module checks
//       ... own checks ...
//       SmartcardInterface* card = nullptr;
//       if (DWORD result = call.enterContextAndCard(card)) return result;
//       ... work ...
//     });                                                       // exit steps and exit line
//   }                                                           // g_entryMutex released
#pragma once

#include <mutex>

#include "minidriver/entry/context/cardmod.h"
#include "minidriver/settings/filelogger.h"
#include "scframework/cache/cachemutexwait.h"
#include "platform/winerror.h"
#include "platform/wintypes.h"

namespace kelvane::minidriver {

class SmartcardInterface;

// An HRESULT or SCARD_ code as the DWORD an entry point answers, and the answers most of them share.
inline constexpr DWORD code(HRESULT value) { return static_cast<DWORD>(value); }
inline constexpr DWORD kInvalidParameter = code(SCARD_E_INVALID_PARAMETER);
inline constexpr DWORD kUnexpected = code(SCARD_E_UNEXPECTED);
inline constexpr DWORD kNoMemory = code(SCARD_E_NO_MEMORY);

// Taken by every Card* call of the process, first in and last out. Not recursive: no entry point
// calls another one.
extern std::mutex g_entryMutex;

// What the waits for the caches' named mutexes may take of one call in all: one such wait's bound.
inline constexpr DWORD kCacheWaitsPerCallMs = 10000;

// How the frame treats one entry point.
struct EntryPointSpec {
  const char16_t* name;
  bool module;  // refuses to work while the module handle is NULL
  bool lock;    // enters the context lock
  bool card;    // gets the card object
  bool reset;   // clears the challenge state at its exit
  bool dumpContext = true;  // the trace block dumps the context
};

// Sets the value pointed to, when there is one.
template <typename T, typename V>
inline void clearOutput(T* output, V value) noexcept {
  if (output != nullptr) *output = static_cast<T>(value);
}
template <typename T>
inline void clearOutput(T* output) noexcept {
  if (output != nullptr) *output = T{};
}

// A name of an entry line, or "NULL".
inline const char16_t* textOrNull(const char16_t* text) noexcept { return text != nullptr ? text : u"NULL"; }
inline const char* textOrNull(const char* text) noexcept { return text != nullptr ? text : "NULL"; }

// The host's handles of a record for the entry lines (NULL without a record).
inline const void* cardHandle(PCARD_DATA pCardData) noexcept {
  return pCardData != nullptr ? reinterpret_cast<const void*>(pCardData->hScard) : nullptr;
}
inline const void* contextHandle(PCARD_DATA pCardData) noexcept {
  return pCardData != nullptr ? reinterpret_cast<const void*>(pCardData->hSCardCtx) : nullptr;
}

// The trace block of CARD_DATA (LogLevel not 0): versions, handles, card name, ATR, the reader's
// friendly name and, when asked, the context dump.
void traceCardData(PCARD_DATA pCardData, bool bDumpContext);

class EntryFrame {
 public:
  EntryFrame(const EntryPointSpec& spec, PCARD_DATA pCardData);
  ~EntryFrame();
  EntryFrame(const EntryFrame&) = delete;
  EntryFrame& operator=(const EntryFrame&) = delete;

  // The entry line; a logging failure is dropped.
  template <typename... Args>
  void entryLine(const char16_t* format, Args... args) noexcept {
    try {
      logInfo(g_logger, format, args...);
    } catch (...) {
    }
  }

  // The common checks and the trace, then the body, then the exit steps and the exit line. The
  // body's result is the call's; whatever it throws becomes a result code here.
  template <typename Body>
  DWORD run(Body&& body) noexcept {
    DWORD result = static_cast<DWORD>(SCARD_E_INVALID_PARAMETER);
    if (passesCommonChecks()) {
      try {
        traceIfLogging();
        result = static_cast<DWORD>(body(*this));
      } catch (...) {
        result = resultOfCurrentException();
      }
    }
    return finish(result);
  }

  PCARD_DATA cardData() const noexcept { return m_pCardData; }
  const EntryPointSpec& spec() const noexcept { return m_spec; }

  // Enters the context lock; false without a context (the call then answers
  // SCARD_E_INVALID_PARAMETER). The frame leaves it at the exit.
  bool enterContext();
  // The card object of the context, rebound when the host's handles changed; NULL when there is
  // none (the call then answers SCARD_E_UNEXPECTED).
  SmartcardInterface* smartcard();
  // Both of the above: 0, SCARD_E_INVALID_PARAMETER or SCARD_E_UNEXPECTED.
  DWORD enterContextAndCard(SmartcardInterface*& card);
  // The context lock was entered for this call elsewhere (acquireContext); the frame leaves it.
  void adoptContextLock() noexcept { m_bContextEntered = true; }
  // Leaves the context lock now, before the call deletes the context.
  void leaveContextNow() noexcept;
  // The exit line gets the second form, " : AttemptsRemaining %d".
  void showAttemptsRemaining(DWORD attempts) noexcept {
    m_bShowAttempts = true;
    m_dwAttempts = attempts;
  }

 private:
  bool passesCommonChecks() const noexcept;
  void traceIfLogging();
  DWORD finish(DWORD result) noexcept;
  DWORD resultOfCurrentException() noexcept;

  std::unique_lock<std::mutex> m_entryLock;
  scframework::cache::CacheWaitBudget m_cacheWaits{kCacheWaitsPerCallMs};
  const EntryPointSpec& m_spec;
  PCARD_DATA m_pCardData;
  bool m_bContextEntered = false;
  // The card object this call got, told of the call's end.
  SmartcardInterface* m_pCallCard = nullptr;
  bool m_bFinished = false;
  bool m_bShowAttempts = false;
  DWORD m_dwAttempts = 0;
};

}  // namespace kelvane::minidriver
