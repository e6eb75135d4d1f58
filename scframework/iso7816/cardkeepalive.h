// Keeps a card connection busy while a user may take a while (PIN pad, fingerprint, dialog): a
// background thread asks PC/SC for the card's status every 250 ms until it is stopped.
#pragma once

#include <memory>

#include "platform/wintypes.h"

namespace scframework::iso7816 {

class CardKeepAlive {
 public:
  explicit CardKeepAlive(SCARDHANDLE card);
  ~CardKeepAlive();
  CardKeepAlive(const CardKeepAlive&) = delete;
  CardKeepAlive& operator=(const CardKeepAlive&) = delete;

  // Whether the status thread still runs (it ends on its own when a status call fails).
  bool isRunning() const;

  // What the thread shares with its owner; the last of the two to let go closes the stop event.
  struct State;

 private:
  static DWORD threadProc(LPVOID parameter);
  void stop();

  HANDLE m_hThread = nullptr;
  SCARDHANDLE m_hCard = 0;
  HANDLE m_hStopEvent = nullptr;
  std::shared_ptr<State> m_state;
};

void deleteCardKeepAlive(CardKeepAlive* keepAlive);

struct CardKeepAliveDeleter {
  void operator()(CardKeepAlive* keepAlive) const { deleteCardKeepAlive(keepAlive); }
};
using CardKeepAlivePtr = std::unique_ptr<CardKeepAlive, CardKeepAliveDeleter>;

}  // namespace scframework::iso7816
