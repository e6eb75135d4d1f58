/*
 * Runs a card operation that the user completes at the reader, under a task dialog or silently,
 * and turns the outcome into a return code. One TaskDialogContext on the prompt function's stack
 * carries texts, card, result and attempt count between the calling thread, the dialog thread and
 * the worker. It can live there because runThread and runDialogPass wait for their threads before
 * they return. promptPinPad explains failures in message boxes and repeats the dialog pass while
 * the outcome allows a new try; promptBiometric makes a single pass. installTaskDialogPrompts
 * connects both to the entry points through a PromptService.
 */
#include "minidriver/ui/pinpadprompts.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "minidriver/entry/prompts.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/ui/localizedtexts.h"
#include "minidriver/ui/taskdialogprompt.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/winerror.h"
#include "scframework/core/textutils.h"
#include "scframework/datamodel/credential.h"

namespace kelvane::minidriver {
namespace {

using scframework::datamodel::Credential;
using scframework::datamodel::PasswordCredential;

// TaskDialogContext::attemptsRemaining starts with this value, so it is still there after a pass
// in which the card operation reported no count.
constexpr DWORD kNoAttemptCount = 0xFFFFFFFFu;
// Passes without an attempt count after a mistyped or badly sized PIN before the prompt gives up.
constexpr int kPassesWithoutCount = 3;

// The fallback applies only while no settings object exists; a configured 0 is returned as 0.
DWORD settingOr(DWORD (MinidriverSettings::*getter)() const, DWORD fallback) {
  return g_settings != nullptr ? (g_settings.get()->*getter)() : fallback;
}

// Starts the routine and waits for it; false when it could not be started.
bool runThread(LPTHREAD_START_ROUTINE routine, TaskDialogContext& context) {
  const HANDLE thread = CreateThread(nullptr, 0, routine, &context, 0, nullptr);
  if (thread == nullptr) return false;
  // The thread works on a context owned by the caller, so the caller must not go on, and perhaps
  // leave its scope, before the thread has ended.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return true;
}

// One dialog pass: the dialog thread, then the worker it started.
bool runDialogPass(TaskDialogContext& context) {
  {
    std::lock_guard<std::mutex> lock(context.resultLock);
    // Both flags describe a single pass. A leftover endedByUser would stop the loop in
    // promptPinPad, and a leftover workerDone would keep a Cancel or time-out code from being
    // stored.
    context.workerDone = false;
    context.endedByUser = false;
  }
  // The dialog cancels this handle whenever it is destroyed, and a cancel also stops a capture
  // that attaches later, so the handle is reset before the next worker starts.
  context.cancelHandle.reset();
  if (!runThread(taskDialogThread, context)) return false;
  // The dialog can close while the card operation is still running, for example on Cancel. The
  // worker writes to the context, so it must finish before the result is read or another pass
  // begins. The handle is null if the dialog started no worker.
  if (context.workerThread != nullptr) {
    WaitForSingleObject(context.workerThread, INFINITE);
    CloseHandle(context.workerThread);
    context.workerThread = nullptr;
  }
  return true;
}

// Gives the text key for a purpose, or nullptr for no name. Mode 1 ignores the position and calls
// unlisted purposes "pin". In the other mode the position counts: purpose 0 names only a first
// credential, purpose 3 only a second one.
const char* purposeKey(int mode, bool second, std::int32_t purpose) {
  if (mode == 1) {
    switch (purpose) {
      case 1: return "signature_pin";
      case 2: return "signature_puk";
      case 3: return "administrator_pin";
      case 4: return "puk";
      case 7: return "digital_signature_pin";
      case 8: return "digital_signature_puk";
      default: return "pin";
    }
  }
  switch (purpose) {
    case 0: return second ? nullptr : "ravellan_pin1";
    case 1: return "ravellan_pin2";
    case 3: return second ? "ravellan_pin1" : nullptr;
    case 4: return "puk";
    default: return nullptr;
  }
}

// Modes 1 and 2 name a credential by its purpose, other modes by its label. A missing credential
// or a purpose without a key gives an empty name, which then goes into the templates as it is.
std::u16string displayName(const Credential* credential, DWORD mode, bool second) {
  if (credential == nullptr) return {};
  if (mode == 1 || mode == 2) {
    const char* key = purposeKey(static_cast<int>(mode), second, credential->getSecretPurpose());
    return key != nullptr ? uiText(key) : std::u16string();
  }
  try {
    return scframework::core::fromUtf8(credential->getLabel());
  } catch (const std::range_error&) {
    return {};  // a label that is not UTF-8 shows no name
  }
}

void errorBox(const TaskDialogContext& context, const std::u16string& text, const std::u16string& caption) {
  MessageBoxW(context.parentWindow, text.c_str(), caption.c_str(), MB_SYSTEMMODAL | MB_ICONERROR);
}

class TaskDialogPromptService final : public PromptService {
 public:
  DWORD promptPinPad(int operation, SmartcardInterface* card, Credential* credential, Credential* secondCredential,
                     bool allowUI, SCARDHANDLE, HWND parent, DWORD* attemptsRemaining) override {
    return prompts::promptPinPad(operation, card, credential, secondCredential, allowUI, parent, attemptsRemaining);
  }
  DWORD promptBiometric(SmartcardInterface* card, Credential* credential, bool allowUI, SCARDHANDLE, HWND parent,
                        DWORD* attemptsRemaining, scframework::core::ProtectedBuffer* capturedTemplate) override {
    return prompts::promptBiometric(card, credential, allowUI, parent, attemptsRemaining, capturedTemplate);
  }
};

}  // namespace

namespace prompts {

DWORD promptBiometric(SmartcardInterface* card, Credential* credential, bool allowUI, HWND parentWindow,
                      DWORD* attemptsRemaining, scframework::core::ProtectedBuffer* fingerprintData) {
  TaskDialogContext context;
  context.parentWindow = parentWindow;
  context.windowTitle = uiText("biometric_authentication");
  context.mainInstruction = uiText("place_finger_on_sensor");
  context.card = card;
  context.credential = credential;
  // Makes the worker pass a buffer for the fingerprint data to the card; otherwise it passes null.
  context.wantFingerprintData = fingerprintData != nullptr;
  // With 0 the dialog has no time limit and shows no progress bar.
  context.timeoutSeconds = settingOr(&MinidriverSettings::getBioDeviceCaptureTimeout, 0);
  // operation keeps its default 0, which makes the dialog start the authenticating worker.
  if (allowUI) runDialogPass(context);
  else runThread(silentAuthenticateWorker, context);
  if (fingerprintData != nullptr) *fingerprintData = context.fingerprintData;
  if (attemptsRemaining != nullptr) *attemptsRemaining = context.attemptsRemaining.load();
  // If the thread could not be started, this is still the initial SCARD_E_UNEXPECTED.
  return static_cast<DWORD>(context.result.load());
}

DWORD promptPinPad(int operation, SmartcardInterface* card, Credential* credential, Credential* secondCredential,
                   bool allowUI, HWND parentWindow, DWORD* attemptsRemaining) {
  TaskDialogContext context;
  context.parentWindow = parentWindow;
  context.windowTitle = uiText("pinpad_dlg_title");
  context.mainInstruction = uiText("pinpad_main_instruction");
  context.timeoutSeconds = settingOr(&MinidriverSettings::getPinPadTimeoutDelay, 30);
  context.card = card;
  context.credential = credential;
  context.secondCredential = secondCredential;
  context.operation = operation;

  const DWORD mode = settingOr(&MinidriverSettings::getCredentialDisplayMode, 1);
  const std::u16string firstName = displayName(credential, mode, false);
  const std::u16string secondName = displayName(secondCredential, mode, true);
  std::u16string caption;
  if (operation == 1) {
    caption = uiText("pin_modification_failed");
    // The template names the PIN twice, once for the current and once for the new one, hence the
    // repeated argument.
    context.content =
        scframework::core::formatString(uiText("pinpad_change_content").c_str(), firstName.c_str(), firstName.c_str());
  } else if (operation == 2 || operation == 3) {
    caption = uiText("pin_unblock_failed");
    context.content = scframework::core::formatString(uiText("pinpad_unblock_content").c_str(), secondName.c_str());
  } else {
    caption = uiText("authentication_failed");
    context.content =
        scframework::core::formatString(uiText("pinpad_authentication_content").c_str(), firstName.c_str());
  }
  // Called after each pass and again at the end, because the loop can still change context.result
  // after the first call.
  const auto report = [&] {
    if (attemptsRemaining != nullptr) *attemptsRemaining = context.attemptsRemaining.load();
    return static_cast<DWORD>(context.result.load());
  };

  if (!allowUI) {
    // Without UI only authentication runs. The other operations return the initial
    // SCARD_E_UNEXPECTED and leave the count at 0xFFFFFFFF.
    if (operation == 0) runThread(silentPinPadWorker, context);
    return report();
  }
  int passesWithoutCount = 0;
  // The initial 0xFFFFFFFF lets the first pass run. A count of 0 ends the loop after the box has
  // been shown, without another dialog.
  while (context.attemptsRemaining.load() != 0) {
    if (!runDialogPass(context)) {
      // The record would still hold the previous pass's answer.
      context.result.store(static_cast<LONG>(SCARD_E_UNEXPECTED));
      break;
    }
    const DWORD result = report();
    const DWORD attempts = context.attemptsRemaining.load();
    bool endedByUser = false;
    {
      std::lock_guard<std::mutex> lock(context.resultLock);
      endedByUser = context.endedByUser;
    }
    // Cancel or time-out ends the prompt with the card's code: no box, no other pass.
    if (endedByUser) break;
    // Adds up over the whole prompt and is not reset by a pass with a count. If no pass reports
    // one, the first two mistakes show a box and ask again, and the third ends the prompt without
    // a box.
    if (attempts == kNoAttemptCount) ++passesWithoutCount;
    const bool anotherPass = passesWithoutCount < kPassesWithoutCount;
    if (result == static_cast<DWORD>(SCARD_E_INVALID_PARAMETER)) {
      if (!anotherPass) break;
      errorBox(context, uiText("new_pin_not_match"), caption);
    } else if (result == static_cast<DWORD>(SCARD_E_INVALID_CHV)) {
      // The message quotes length limits that only a PasswordCredential has; for another kind of
      // credential the result becomes SCARD_F_UNKNOWN_ERROR.
      const auto* password = dynamic_cast<const PasswordCredential*>(credential);
      if (password == nullptr) {
        context.result.store(static_cast<LONG>(SCARD_F_UNKNOWN_ERROR));
        break;
      }
      if (!anotherPass) break;
      errorBox(context,
               scframework::core::formatString(uiText("pin_size_format_incorrect").c_str(),
                                               static_cast<int>(password->getMinSize()),
                                               static_cast<int>(password->getMaxSize())),
               caption);
    } else if (result == static_cast<DWORD>(SCARD_W_WRONG_CHV) && attempts != 0) {
      // A known count above 0 leads to another pass however many there have been, since the pass
      // limit applies only when the count is unknown.
      if (attempts == kNoAttemptCount && !anotherPass) break;
      errorBox(context,
               scframework::core::formatString(
                   uiText(mode == 2 ? "pin_wrong_retries_left_rv" : "pin_wrong_retries_left").c_str(),
                   static_cast<int>(attempts)),
               caption);
    } else if (result == static_cast<DWORD>(SCARD_W_WRONG_CHV)) {
      // Reached only with 0 attempts left, because the branch above takes a wrong PIN with any
      // other count.
      errorBox(context, uiText("pin_wrong"), uiText("authentication_failed"));
      break;
    } else if (result == static_cast<DWORD>(SCARD_W_CHV_BLOCKED)) {
      errorBox(context, scframework::core::formatString(uiText("pin_blocked").c_str(), firstName.c_str()), caption);
      break;
    } else {
      // Success ends here too, as does any code that has no message of its own.
      break;
    }
  }
  return report();
}

}  // namespace prompts

void installTaskDialogPrompts() { setPromptService(std::make_shared<TaskDialogPromptService>()); }

}  // namespace kelvane::minidriver
