// The PIN-pad and fingerprint prompts for tests: each prompt answers as its dialog would, from a
// script (the button pressed with the card work's result, Cancel or a time-out), and every prompt
// shown is recorded. Installed for the life of the object.
//
//   ScriptedPrompts prompts;                          // now the entry points' prompts
//   prompts.pinPad = {PromptAnswer::Ok, SCARD_W_WRONG_CHV, 2};
//   ... CardAuthenticateEx(...) ...
//   prompts.shown[0].allowUI
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "minidriver/entry/prompts.h"

namespace kelvane::testing {

struct PromptAnswer {
  enum Button { Ok, Cancel, Timeout };
  Button button = Ok;
  DWORD result = 0;                // IDOK: the card work's result
  DWORD attempts = 0;              // IDOK: the attempts it reports
  std::vector<uint8_t> captured = {};  // IDOK of the fingerprint prompt: the template handed back
};

struct ShownPrompt {
  bool biometric = false;
  int operation = -1;  // PIN pad only
  scframework::datamodel::Credential* credential = nullptr;
  scframework::datamodel::Credential* secondCredential = nullptr;
  bool allowUI = false;
  SCARDHANDLE hCard = 0;
  HWND parent = nullptr;
  bool templateAsked = false;
};

class ScriptedPrompts {
 public:
  ScriptedPrompts();
  ~ScriptedPrompts();
  ScriptedPrompts(const ScriptedPrompts&) = delete;
  ScriptedPrompts& operator=(const ScriptedPrompts&) = delete;

  PromptAnswer pinPad;
  PromptAnswer biometric;
  std::vector<ShownPrompt> shown;

 private:
  class Service;
  std::shared_ptr<Service> m_service;
};

}  // namespace kelvane::testing
