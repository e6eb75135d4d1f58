/*
 * Shows the task dialog and runs one card operation beside it on a worker thread. taskDialogThread
 * builds the dialog from the context and blocks until it closes; on TDN_CREATED the callback
 * starts the worker that fits context.operation. Either side can end the pass: the worker stores
 * its result and closes the dialog, or the dialog thread cancels the capture and stores a Cancel
 * or time-out code. resultLock and workerDone keep a late dialog code from replacing the worker's
 * result. The silent workers share the same path without a window or a cancel handle.
 */
#include "minidriver/ui/taskdialogprompt.h"

#include <exception>
#include <new>

#include "minidriver/card/smartcardinterface.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/ui/localizedtexts.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "platform/winerror.h"

namespace kelvane::minidriver {

std::u16string uiText(const std::string& key) {
  const int language = g_settings != nullptr ? g_settings->getLanguage() : kLanguageEnUs;
  // Widens the key char by char, which keeps ASCII keys readable.
  if (g_localizedTexts == nullptr) return std::u16string(key.begin(), key.end());
  return g_localizedTexts->lookupText(key, language);
}

namespace {

TaskDialogContext& record(LPVOID context) { return *static_cast<TaskDialogContext*>(context); }

// A null pointer tells the task dialog that a text is not given. Other pointers borrow from the
// context's string, which must stay unchanged while the dialog is open.
LPCWSTR textOrNull(const std::u16string& text) { return text.empty() ? nullptr : text.c_str(); }

// The dialog's own answer (time-out, Cancel) unless the worker has already stored its result.
void storeDialogResult(TaskDialogContext& context, LONG result) {
  std::lock_guard<std::mutex> lock(context.resultLock);
  // Set even if the worker finished first, so that promptPinPad stops asking after a Cancel in
  // either order.
  context.endedByUser = true;
  if (!context.workerDone) context.result.store(result);
}

// Every card operation reports failures as codes; an exception becomes one here.
template <class Operation>
DWORD runCardOperation(Operation operation) {
  // An exception leaving a thread routine would end the process, and the waiting prompt reads
  // nothing but the stored code.
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return static_cast<DWORD>(SCARD_E_NO_MEMORY);
  } catch (...) {
    return static_cast<DWORD>(SCARD_E_UNEXPECTED);
  }
}

// Runs one card operation with the record's attempts, stores its result and, for a dialog
// worker, ends the dialog through its own window.
template <class Operation>
DWORD runWorker(TaskDialogContext& context, bool endsDialog, Operation operation) {
  // The card takes the count as an int: the unknown count 0xFFFFFFFF goes in as -1 and, if left
  // untouched, comes back as 0xFFFFFFFF.
  int tries = static_cast<int>(context.attemptsRemaining.load());
  const DWORD result = runCardOperation([&] { return operation(&tries); });
  context.attemptsRemaining.store(static_cast<DWORD>(tries));
  {
    std::lock_guard<std::mutex> lock(context.resultLock);
    // Stored without looking at endedByUser. After a Cancel or time-out the card's own code
    // therefore replaces the dialog's, which remains only if no worker ran.
    context.result.store(static_cast<LONG>(result));
    context.workerDone = true;
  }
  if (endsDialog) {
    // The callback stored the window before it created this thread. The result is stored before
    // the dialog is closed and the lock is already released, so the dialog thread can take it
    // while closing.
    if (const HWND window = context.dialogWindow.load()) EndDialog(window, static_cast<INT_PTR>(result));
  }
  return result;
}

DWORD authenticateWorker(LPVOID parameter, bool withDialog) {
  TaskDialogContext& context = record(parameter);
  // The card attaches the fingerprint service it captures with, so that the dialog can cancel the
  // capture.
  return runWorker(context, withDialog, [&](int* tries) {
    // The cancel handle is passed only when there is a dialog that can use it.
    return context.card->authenticate(context.credential, nullptr, tries, false,
                                      context.wantFingerprintData ? &context.fingerprintData : nullptr,
                                      withDialog ? &context.cancelHandle : nullptr);
  });
}

}  // namespace

DWORD dialogAuthenticateWorker(LPVOID context) { return authenticateWorker(context, true); }

DWORD silentAuthenticateWorker(LPVOID context) { return authenticateWorker(context, false); }

DWORD dialogChangePinWorker(LPVOID parameter) {
  TaskDialogContext& context = record(parameter);
  return runWorker(context, true,
                   [&](int* tries) { return context.card->changePin(context.credential, nullptr, nullptr, tries); });
}

// Works on secondCredential, the one whose name promptPinPad puts into the unblock text.
DWORD dialogUnblockPinWorker(LPVOID parameter) {
  TaskDialogContext& context = record(parameter);
  return runWorker(context, true,
                   [&](int* tries) { return context.card->unblockPin(context.secondCredential, nullptr, tries); });
}

// Unlike silentAuthenticateWorker, this passes no fingerprint buffer, whatever wantFingerprintData
// says.
DWORD silentPinPadWorker(LPVOID parameter) {
  TaskDialogContext& context = record(parameter);
  return runWorker(context, false, [&](int* tries) {
    return context.card->authenticate(context.credential, nullptr, tries, false, nullptr, nullptr);
  });
}

HRESULT promptTaskDialogCallback(HWND window, UINT notification, WPARAM wParam, LPARAM, LONG_PTR data) {
  TaskDialogContext& context = *reinterpret_cast<TaskDialogContext*>(data);
  // Stored at each notification and before the switch, so the window is known by the time
  // TDN_CREATED starts a worker that may close it.
  context.dialogWindow.store(window);
  const HMENU systemMenu = GetSystemMenu(window, FALSE);
  // Computed in 64 bits, because a large number of seconds times 1000 would overflow a DWORD.
  const ULONGLONG limit = static_cast<ULONGLONG>(context.timeoutSeconds) * 1000u;
  switch (notification) {
    case TDN_CREATED: {
      if (context.timeoutSeconds != 0) {
        // The bar's range is 16 bits of milliseconds; longer limits show as a full bar at the end.
        const WORD upper = limit > 0xFFFF ? 0xFFFF : static_cast<WORD>(limit);
        SendMessageW(window, TDM_SET_PROGRESS_BAR_RANGE, 0, MAKELPARAM(0, upper));
        SendMessageW(window, TDM_SET_PROGRESS_BAR_STATE, PBST_NORMAL, 0);
      }
      if (systemMenu != nullptr) EnableMenuItem(systemMenu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
      LPTHREAD_START_ROUTINE worker = nullptr;
      switch (context.operation) {
        case 0: worker = dialogAuthenticateWorker; break;
        case 1: worker = dialogChangePinWorker; break;
        case 2:
        case 3: worker = dialogUnblockPinWorker; break;
        default: break;
      }
      // If no worker starts, workerThread stays null and the dialog remains until Cancel or the
      // time-out ends it.
      if (worker != nullptr) context.workerThread = CreateThread(nullptr, 0, worker, &context, 0, nullptr);
      return S_OK;
    }
    case TDN_TIMER:
      if (context.timeoutSeconds == 0) return S_OK;
      // wParam is the time in milliseconds since the dialog opened. For a limit of 30 s it is the
      // position itself; for 120 s it is scaled, so 60000 ms gives 60000 * 65535 / 120000 = 32767,
      // half of the bar.
      SendMessageW(window, TDM_SET_PROGRESS_BAR_POS, limit > 0xFFFF ? wParam * 0xFFFF / limit : wParam, 0);
      if (static_cast<ULONGLONG>(wParam) > limit) {
        // Cancelling lets a waiting capture return; runDialogPass waits for the worker even after
        // the dialog has closed.
        context.cancelHandle.cancel(false);
        storeDialogResult(context, static_cast<LONG>(SCARD_E_TIMEOUT));
        EndDialog(window, IDCANCEL);
      }
      return S_OK;
    case TDN_BUTTON_CLICKED: {
      // S_FALSE keeps the dialog open.
      if (wParam != IDCANCEL) return S_FALSE;
      const std::u16string text = uiText("pinpad_cancel");
      // The box holds up this thread until it is dismissed, and the cancel follows only then. If
      // the worker finishes meanwhile, its result stands.
      MessageBoxW(nullptr, text.c_str(), context.windowTitle.c_str(), MB_ICONINFORMATION);
      context.cancelHandle.cancel(true);
      storeDialogResult(context, static_cast<LONG>(SCARD_W_CANCELLED_BY_USER));
      return S_OK;
    }
    case TDN_DESTROYED:
      // Also reached when the worker closed the dialog itself, so the handle is left cancelled
      // after such a pass too.
      context.cancelHandle.cancel(true);
      return S_OK;
    default:
      return S_OK;
  }
}

DWORD taskDialogThread(LPVOID parameter) {
  TaskDialogContext& context = record(parameter);
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof(config);
  config.hwndParent = context.parentWindow;
  config.hInstance = GetModuleHandleW(nullptr);
  config.pszWindowTitle = textOrNull(context.windowTitle);
  config.pszMainInstruction = textOrNull(context.mainInstruction);
  config.pszContent = textOrNull(context.content);
  config.pszVerificationText = textOrNull(context.verificationText);
  config.pszExpandedInformation = textOrNull(context.expandedInformation);
  config.pszExpandedControlText = textOrNull(context.expandedControlText);
  config.pszCollapsedControlText = textOrNull(context.collapsedControlText);
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
  if (!context.expandedInformation.empty()) config.dwFlags |= TDF_EXPAND_FOOTER_AREA;
  // Without the timer flag the dialog sends no TDN_TIMER, so nothing can time out.
  if (context.timeoutSeconds != 0) config.dwFlags |= TDF_SHOW_PROGRESS_BAR | TDF_CALLBACK_TIMER;
  config.dwCommonButtons = TDCBF_CANCEL_BUTTON;
  config.pszMainIcon = TD_INFORMATION_ICON;
  config.pfCallback = promptTaskDialogCallback;
  config.lpCallbackData = reinterpret_cast<LONG_PTR>(&context);

  // The common-controls library where the system has one; else the function this module binds.
  using TaskDialogIndirectFunction = HRESULT (*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
  HRESULT status = E_FAIL;
  if (const HMODULE commonControls = LoadLibraryW(u"comctl32.dll")) {
    const auto resolved =
        reinterpret_cast<TaskDialogIndirectFunction>(GetProcAddress(commonControls, "TaskDialogIndirect"));
    if (resolved != nullptr) status = resolved(&config, nullptr, nullptr, nullptr);
    FreeLibrary(commonControls);
    // Once the resolved function has been called, its status is final, even a failure; going on
    // would show the dialog a second time.
    if (resolved != nullptr) return static_cast<DWORD>(status);
  }
  return static_cast<DWORD>(TaskDialogIndirect(&config, nullptr, nullptr, nullptr));
}

}  // namespace kelvane::minidriver
