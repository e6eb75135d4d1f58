// The PIN-pad and fingerprint prompts: the card operation runs on a worker under the task dialog
// of taskdialogprompt.h (or alone when no dialog may be shown), and a PIN-pad prompt explains a
// wrong, blocked, mistyped or badly sized PIN and asks again while attempts remain.
#pragma once

#include "platform/wintypes.h"
#include "scframework/core/protectedbuffer.h"

namespace scframework::datamodel {
class Credential;
}

namespace kelvane::minidriver {

class SmartcardInterface;

namespace prompts {

// operation: 0 authenticate, 1 change PIN, 2 or 3 unblock secondCredential.
DWORD promptPinPad(int operation, SmartcardInterface* card, scframework::datamodel::Credential* credential,
                   scframework::datamodel::Credential* secondCredential, bool allowUI, HWND parentWindow,
                   DWORD* attemptsRemaining);
DWORD promptBiometric(SmartcardInterface* card, scframework::datamodel::Credential* credential, bool allowUI,
                      HWND parentWindow, DWORD* attemptsRemaining,
                      scframework::core::ProtectedBuffer* fingerprintData);

}  // namespace prompts

// Makes these the prompts of the entry points (setPromptService); run at library start-up.
void installTaskDialogPrompts();

}  // namespace kelvane::minidriver
