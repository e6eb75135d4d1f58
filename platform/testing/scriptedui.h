// A UI engine for tests: each task dialog plays its script of user inputs (one script per dialog,
// in the order the dialogs open; a dialog without one waits for EndDialog), and everything shown
// is recorded. Installed for the life of the object.
//
//   platform::testing::ScriptedUi ui;
//   ui.scripts.push_back({{[] { waitForWorker(); }, {platform::DialogInput::Button, IDCANCEL}}});
//   ... a task dialog runs ...
//   ui.dialogs()[0].config.dwFlags, ui.boxes()[0].text
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialogbox.h"
#include "platform/userinterface.h"

namespace platform::testing {

struct ScriptStep {
  std::function<void()> before;  // runs on the dialog's thread before the input is given
  DialogInput input;
};

struct ShownDialog {
  HWND window = nullptr;
  TASKDIALOGCONFIG config{};  // the text pointers are only valid while the dialog is open
  std::u16string windowTitle, mainInstruction, content, verificationText, expandedInformation;
  bool titleNull = true, instructionNull = true, contentNull = true, verificationNull = true,
       expandedInformationNull = true, expandedControlNull = true, collapsedControlNull = true, footerNull = true;
  bool destroyed = false;
  int button = 0;
};

struct DialogMessage {
  HWND window = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

struct MenuChange {
  HWND window = nullptr;
  UINT item = 0;
  UINT enable = 0;
};

struct ModalStep {
  std::function<void(const ModalDialogState&)> before;  // on the dialog's thread, with what it shows now
  ModalInput input;
};

// One modal dialog: what it showed at each step of its script, and at its end.
struct ModalRun {
  std::vector<ModalDialogState> steps;
  ModalDialogState final;
  bool destroyed = false;
};

struct ShownBox {
  HWND owner = nullptr;
  std::u16string text;
  std::u16string caption;
  UINT type = 0;
};

class ScriptedUi {
 public:
  ScriptedUi();
  ~ScriptedUi();
  ScriptedUi(const ScriptedUi&) = delete;
  ScriptedUi& operator=(const ScriptedUi&) = delete;

  // Set before the dialogs open.
  std::vector<std::vector<ScriptStep>> scripts;
  std::function<void(const ShownBox&)> onMessageBox;  // runs on the box's thread before it is answered
  int boxAnswer = IDOK;
  std::function<void(HWND)> onDestroyed;  // runs on the dialog's thread after TDN_DESTROYED
  // Modal dialogs: one script per dialog in the order they open, a failed one included (none:
  // the dialog waits for EndDialog), the screen's resolution, and a creation that fails.
  std::vector<std::vector<ModalStep>> modalScripts;
  int dpi = 96;
  bool failModalCreation = false;

  // Copies, safe to read while dialogs run.
  std::vector<ShownDialog> dialogs() const;
  std::vector<DialogMessage> messages() const;
  std::vector<MenuChange> menuChanges() const;
  std::vector<ShownBox> boxes() const;
  std::vector<ModalRun> modalRuns() const;

 private:
  class Engine;
  std::shared_ptr<Engine> m_engine;
};

}  // namespace platform::testing
