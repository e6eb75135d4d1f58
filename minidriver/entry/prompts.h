// The PIN-pad and fingerprint prompts the authentication entry points run. The user-interface
// library installs the real ones; until then (and in tests) a replaceable service answers.
#pragma once

#include <memory>

#include "platform/wintypes.h"
#include "scframework/core/protectedbuffer.h"

namespace scframework::datamodel {
class Credential;
}

namespace kelvane::minidriver {

class SmartcardInterface;

// promptPinPad operations.
inline constexpr int kPinPadVerify = 0;
inline constexpr int kPinPadChange = 1;
inline constexpr int kPinPadSetSecond = 2;
inline constexpr int kPinPadUnblockSecond = 3;

class PromptService {
 public:
  virtual ~PromptService() = default;
  virtual DWORD promptPinPad(int operation, SmartcardInterface* card, scframework::datamodel::Credential* credential,
                             scframework::datamodel::Credential* secondCredential, bool allowUI, SCARDHANDLE hCard,
                             HWND parent, DWORD* attemptsRemaining) = 0;
  virtual DWORD promptBiometric(SmartcardInterface* card, scframework::datamodel::Credential* credential,
                                bool allowUI, SCARDHANDLE hCard, HWND parent, DWORD* attemptsRemaining,
                                scframework::core::ProtectedBuffer* capturedTemplate) = 0;
};

// Without a service installed both prompts answer SCARD_E_UNSUPPORTED_FEATURE.
void setPromptService(std::shared_ptr<PromptService> service);
DWORD promptPinPad(int operation, SmartcardInterface* card, scframework::datamodel::Credential* credential,
                   scframework::datamodel::Credential* secondCredential, bool allowUI, SCARDHANDLE hCard, HWND parent,
                   DWORD* attemptsRemaining);
DWORD promptBiometric(SmartcardInterface* card, scframework::datamodel::Credential* credential, bool allowUI,
                      SCARDHANDLE hCard, HWND parent, DWORD* attemptsRemaining,
                      scframework::core::ProtectedBuffer* capturedTemplate);

}  // namespace kelvane::minidriver
