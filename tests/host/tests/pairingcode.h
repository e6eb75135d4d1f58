// The pairing code of the OPACITY presets, typed into the PIN dialog whenever it is asked for.
#pragma once

#include <string>

#include "minidriver/ui/pindialog.h"
#include "platform/testing/scriptedui.h"
#include "tests/card/presets.h"

namespace kelvane::testing {

inline void typePairingCode(platform::testing::ScriptedUi& ui, int times = 4) {
  const std::u16string code(vcard::kPairingCode.begin(), vcard::kPairingCode.end());
  for (int i = 0; i < times; ++i)
    ui.modalScripts.push_back({{{}, {platform::ModalInput::Type, kelvane::minidriver::kPinDialogEntry, code}},
                               {{}, {platform::ModalInput::Command, IDOK}}});
}

}  // namespace kelvane::testing
