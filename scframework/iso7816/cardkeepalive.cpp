#include "scframework/iso7816/cardkeepalive.h"

#include "platform/handles.h"
#include "platform/pcsc/winscard.h"
#include "platform/threads.h"

namespace scframework::iso7816 {

struct CardKeepAlive::State {
  State(SCARDHANDLE card, HANDLE stopEvent) : card(card), stopEvent(stopEvent) {}
  ~State() {
    if (stopEvent != nullptr) CloseHandle(stopEvent);
  }
  const SCARDHANDLE card;
  const HANDLE stopEvent;
};

namespace {
constexpr DWORD kPollMilliseconds = 250;
// The longest ATR ISO/IEC 7816-3 allows: TS and 32 further bytes.
constexpr DWORD kMaxAtrLength = 33;
constexpr DWORD kStopWaitMilliseconds = 5000;
}  // namespace

CardKeepAlive::CardKeepAlive(SCARDHANDLE card) : m_hCard(card) {
  m_hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Without a stop event the thread could not wait its 250 ms: then no thread runs.
  if (m_hStopEvent == nullptr) return;
  m_state = std::make_shared<State>(m_hCard, m_hStopEvent);
  auto* threadReference = new std::shared_ptr<State>(m_state);
  // No thread id asked for: CreateThread then returns without waiting for the new thread to run.
  m_hThread = CreateThread(nullptr, 0, threadProc, threadReference, 0, nullptr);
  if (m_hThread == nullptr) delete threadReference;
}

CardKeepAlive::~CardKeepAlive() { stop(); }

DWORD CardKeepAlive::threadProc(LPVOID parameter) {
  // The thread holds its own reference: the event stays open until it is done with it, even
  // when its owner gave up waiting for it.
  std::unique_ptr<std::shared_ptr<State>> reference(static_cast<std::shared_ptr<State>*>(parameter));
  const State& state = **reference;
  WCHAR reader[256];
  BYTE atr[kMaxAtrLength];
  LONG result = SCARD_S_SUCCESS;
  while (state.card != 0 && result == SCARD_S_SUCCESS &&
         WaitForSingleObject(state.stopEvent, kPollMilliseconds) == WAIT_TIMEOUT) {
    DWORD readerLength = 256;
    DWORD atrLength = kMaxAtrLength;
    DWORD cardState = 0;
    DWORD protocol = 0;
    result = SCardStatusW(state.card, reader, &readerLength, &cardState, &protocol, atr, &atrLength);
    Sleep(0);
  }
  return 0;
}

bool CardKeepAlive::isRunning() const {
  DWORD code = 0;
  return m_hThread != nullptr && GetExitCodeThread(m_hThread, &code) && code == STILL_ACTIVE;
}

void CardKeepAlive::stop() {
  if (m_hThread != nullptr) {
    SetEvent(m_hStopEvent);
    // Never terminated: a thread that outlives the wait still owns its reference to the event.
    WaitForSingleObject(m_hThread, kStopWaitMilliseconds);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  if (m_state) {
    m_state.reset();  // closes the event unless the thread still holds it
  } else if (m_hStopEvent != nullptr) {
    CloseHandle(m_hStopEvent);
  }
  m_hStopEvent = nullptr;
}

void deleteCardKeepAlive(CardKeepAlive* keepAlive) { delete keepAlive; }

}  // namespace scframework::iso7816
