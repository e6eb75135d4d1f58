/*
 * Replaces the minidriver's PIN-pad and fingerprint prompts with scripted ones. The constructor
 * registers a Service that refers back to its ScriptedPrompts; each prompt appends its arguments
 * to `shown` and answers from `pinPad` or `biometric` as they stand at that moment, so a test can
 * change the script between calls.
 */
#include "tests/host/scriptedprompts.h"

#include "platform/winerror.h"

namespace kelvane::testing {

namespace {

// Only Ok uses the scripted result and attempts: {Ok, SCARD_W_WRONG_CHV, 2} returns the error and
// reports 2. Cancel and Timeout leave attemptsRemaining untouched.
DWORD resultOf(const PromptAnswer& answer, DWORD* attemptsRemaining) {
  switch (answer.button) {
    case PromptAnswer::Cancel:
      return static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER);
    case PromptAnswer::Timeout:
      return static_cast<DWORD>(SCARD_E_TIMEOUT);
    case PromptAnswer::Ok:
      break;
  }
  if (attemptsRemaining != nullptr) *attemptsRemaining = answer.attempts;
  return answer.result;
}

}  // namespace

class ScriptedPrompts::Service : public minidriver::PromptService {
 public:
  explicit Service(ScriptedPrompts& owner) : m_owner(owner) {}

  DWORD promptPinPad(int operation, minidriver::SmartcardInterface*, scframework::datamodel::Credential* credential,
                     scframework::datamodel::Credential* secondCredential, bool allowUI, SCARDHANDLE hCard,
                     HWND parent, DWORD* attemptsRemaining) override {
    // Recorded before answering, so cancelled and timed-out prompts are listed too.
    m_owner.shown.push_back({false, operation, credential, secondCredential, allowUI, hCard, parent, false});
    return resultOf(m_owner.pinPad, attemptsRemaining);
  }

  DWORD promptBiometric(minidriver::SmartcardInterface*, scframework::datamodel::Credential* credential,
                        bool allowUI, SCARDHANDLE hCard, HWND parent, DWORD* attemptsRemaining,
                        scframework::core::ProtectedBuffer* capturedTemplate) override {
    m_owner.shown.push_back({true, -1, credential, nullptr, allowUI, hCard, parent, capturedTemplate != nullptr});
    const DWORD result = resultOf(m_owner.biometric, attemptsRemaining);
    // The template is handed over only on success and when the caller asked for one.
    if (result == 0 && capturedTemplate != nullptr)
      *capturedTemplate = scframework::core::ProtectedBuffer(m_owner.biometric.captured);
    return result;
  }

 private:
  ScriptedPrompts& m_owner;
};

ScriptedPrompts::ScriptedPrompts() : m_service(std::make_shared<Service>(*this)) {
  minidriver::setPromptService(m_service);
}

// Runs before the members that the service refers to are destroyed.
ScriptedPrompts::~ScriptedPrompts() { minidriver::setPromptService(nullptr); }

}  // namespace kelvane::testing
