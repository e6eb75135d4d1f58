/*
 * Routes the PIN-pad and fingerprint prompts to whichever service setPromptService installed last,
 * keeping that service in one mutex-guarded shared pointer that each prompt call copies before it
 * forwards its arguments unchanged.
 */
#include "minidriver/entry/prompts.h"

#include <mutex>

#include "platform/winerror.h"

namespace kelvane::minidriver {
namespace {

std::mutex g_promptMutex;
std::shared_ptr<PromptService> g_promptService;

// Hands out a copy so that the lock is already released when the prompt runs. A prompt waiting for
// the user therefore holds up no other caller, and the copy keeps its service alive even if
// setPromptService replaces it meanwhile.
std::shared_ptr<PromptService> service() {
  std::lock_guard<std::mutex> lock(g_promptMutex);
  return g_promptService;
}

}  // namespace

void setPromptService(std::shared_ptr<PromptService> promptService) {
  std::lock_guard<std::mutex> lock(g_promptMutex);
  g_promptService = std::move(promptService);
}

DWORD promptPinPad(int operation, SmartcardInterface* card, scframework::datamodel::Credential* credential,
                   scframework::datamodel::Credential* secondCredential, bool allowUI, SCARDHANDLE hCard, HWND parent,
                   DWORD* attemptsRemaining) {
  const auto prompts = service();
  if (!prompts) return static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE);
  return prompts->promptPinPad(operation, card, credential, secondCredential, allowUI, hCard, parent,
                               attemptsRemaining);
}

DWORD promptBiometric(SmartcardInterface* card, scframework::datamodel::Credential* credential, bool allowUI,
                      SCARDHANDLE hCard, HWND parent, DWORD* attemptsRemaining,
                      scframework::core::ProtectedBuffer* capturedTemplate) {
  const auto prompts = service();
  if (!prompts) return static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE);
  return prompts->promptBiometric(card, credential, allowUI, hCard, parent, attemptsRemaining, capturedTemplate);
}

}  // namespace kelvane::minidriver
