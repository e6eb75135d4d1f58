// The task dialog shown while the card waits for the user at the reader (PIN pad, fingerprint
// sensor), and the worker threads that run the card operation under it.
//
// One TaskDialogContext serves every dialog pass of one prompt. The prompt starts
// taskDialogThread and waits for it, then for the worker the dialog started (workerThread), and
// only then reads result and attemptsRemaining: the record outlives both threads.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "minidriver/card/authenticatorservicecontainer.h"
#include "platform/userinterface.h"
#include "platform/wintypes.h"
#include "scframework/core/protectedbuffer.h"

namespace scframework::datamodel {
class Credential;
}

namespace kelvane::minidriver {

class SmartcardInterface;

struct TaskDialogContext {
  HWND parentWindow = nullptr;
  std::atomic<HWND> dialogWindow{nullptr};
  HANDLE workerThread = nullptr;
  std::u16string windowTitle;
  std::u16string mainInstruction;
  std::u16string content;
  std::u16string expandedControlText;
  std::u16string collapsedControlText;
  std::u16string expandedInformation;
  std::u16string verificationText;
  std::atomic<LONG> result{static_cast<LONG>(0x8010001F)};  // SCARD_E_UNEXPECTED
  std::atomic<DWORD> attemptsRemaining{0xFFFFFFFFu};
  SmartcardInterface* card = nullptr;
  // The card operation attaches its fingerprint holder on the worker; the dialog thread cancels
  // and releases it. A cancel that comes before the holder also stops the capture.
  CaptureCancellation cancelHandle;
  scframework::datamodel::Credential* credential = nullptr;
  scframework::datamodel::Credential* secondCredential = nullptr;
  int operation = 0;
  DWORD timeoutSeconds = 0;
  scframework::core::ProtectedBuffer fingerprintData;
  bool wantFingerprintData = false;

  // Orders the worker's result against Cancel and time-out: once the worker has stored its result
  // (workerDone) the dialog thread no longer overwrites it.
  std::mutex resultLock;
  bool workerDone = false;
  bool endedByUser = false;  // this pass was cancelled or timed out
};

// The text of a key in the "Language" setting's language; the key itself before the texts are loaded.
std::u16string uiText(const std::string& key);

DWORD taskDialogThread(LPVOID context);
HRESULT promptTaskDialogCallback(HWND window, UINT notification, WPARAM wParam, LPARAM lParam, LONG_PTR context);

DWORD dialogAuthenticateWorker(LPVOID context);
DWORD dialogChangePinWorker(LPVOID context);
DWORD dialogUnblockPinWorker(LPVOID context);
DWORD silentAuthenticateWorker(LPVOID context);
DWORD silentPinPadWorker(LPVOID context);

}  // namespace kelvane::minidriver
