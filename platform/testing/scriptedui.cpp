/*
 * Plays prepared inputs into dialogs and records what they show. The engine object is what the UI
 * layer calls, on the dialogs' threads; it reads scripts and settings from the owning ScriptedUi
 * and appends to its own lists. A window handle is mapped to the dialog's position in opening
 * order and to its next step, and that position selects the script. One mutex guards the records,
 * and the test's callbacks run with it released.
 */
#include "platform/testing/scriptedui.h"

#include <map>

namespace platform::testing {

class ScriptedUi::Engine final : public UiEngine {
 public:
  explicit Engine(ScriptedUi& owner) : m_owner(owner) {}

  void taskDialogCreated(HWND window, const TASKDIALOGCONFIG& config) override {
    ShownDialog shown;
    shown.window = window;
    shown.config = config;
    // Keeps a null text apart from an empty one, and copies the characters because the caller's
    // pointers end with the dialog.
    const auto text = [](LPCWSTR value, std::u16string& into, bool& isNull) {
      isNull = value == nullptr;
      if (value != nullptr) into = value;
    };
    text(config.pszWindowTitle, shown.windowTitle, shown.titleNull);
    text(config.pszMainInstruction, shown.mainInstruction, shown.instructionNull);
    text(config.pszContent, shown.content, shown.contentNull);
    text(config.pszVerificationText, shown.verificationText, shown.verificationNull);
    text(config.pszExpandedInformation, shown.expandedInformation, shown.expandedInformationNull);
    shown.expandedControlNull = config.pszExpandedControlText == nullptr;
    shown.collapsedControlNull = config.pszCollapsedControlText == nullptr;
    shown.footerNull = config.pszFooter == nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The index is taken before the push, so the third dialog gets {2, 0} and plays scripts[2]. A
    // window handle used again is pointed at its newest dialog.
    m_steps[window] = {m_dialogs.size(), 0};
    m_dialogs.push_back(std::move(shown));
  }

  DialogInput nextInput(HWND window) override {
    ScriptStep step;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto& [dialog, next] = m_steps[window];
      if (dialog >= m_owner.scripts.size() || next >= m_owner.scripts[dialog].size()) return {};
      // Copied out and advanced under the lock, so the step can run after the lock is released.
      step = m_owner.scripts[dialog][next++];
    }
    // Called without the mutex: the callback may wait for other threads or call dialogs() and
    // messages(), which lock the same non-recursive mutex.
    if (step.before) step.before();
    return step.input;
  }

  void taskDialogMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back({window, message, wParam, lParam});
  }

  void menuItemEnabled(HWND window, UINT item, UINT enable) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_menuChanges.push_back({window, item, enable});
  }

  void taskDialogDestroyed(HWND window, int button) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto& shown = m_dialogs[m_steps[window].first];
      shown.destroyed = true;
      shown.button = button;
      shown.config.pszWindowTitle = shown.config.pszMainInstruction = shown.config.pszContent = nullptr;
    }
    // Runs after the record is updated and the lock released, so the callback already finds
    // destroyed and button set in dialogs().
    if (m_owner.onDestroyed) m_owner.onDestroyed(window);
  }

  int messageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) override {
    ShownBox box{owner, text != nullptr ? text : u"", caption != nullptr ? caption : u"", type};
    // Runs before the box is recorded, so boxes() does not show it yet. boxAnswer is read
    // afterwards, which lets the callback choose the answer for this box.
    if (m_owner.onMessageBox) m_owner.onMessageBox(box);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_boxes.push_back(std::move(box));
    return m_owner.boxAnswer;
  }

  bool canShowWindows() override { return true; }
  int screenDpi() override { return m_owner.dpi; }

  bool modalDialogCreated(HWND window, const ModalDialogState&) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A dialog that fails takes its script with it, so the later ones keep theirs.
    m_modalSteps[window] = {m_modalRuns.size(), 0};
    m_modalRuns.emplace_back();
    return !m_owner.failModalCreation;
  }

  ModalInput nextModalInput(HWND window, const ModalDialogState& state) override {
    ModalStep step;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto& [run, next] = m_modalSteps[window];
      // Recorded before the script is consulted, so a request beyond the script's end is kept too:
      // a script of two steps asked three times leaves three states.
      m_modalRuns[run].steps.push_back(state);
      if (run >= m_owner.modalScripts.size() || next >= m_owner.modalScripts[run].size()) return {};
      step = m_owner.modalScripts[run][next++];
    }
    // Gets the state passed to this request, again with the mutex released.
    if (step.before) step.before(state);
    return step.input;
  }

  void modalDialogDestroyed(const ModalDialogState& state) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ModalRun& run = m_modalRuns[m_modalSteps[state.window].first];
    run.final = state;
    run.destroyed = true;
  }

  // Guards the maps and lists below. The owner's public settings are not protected against a test
  // that changes them while dialogs run.
  mutable std::mutex m_mutex;
  ScriptedUi& m_owner;
  std::map<HWND, std::pair<std::size_t, std::size_t>> m_steps;  // dialog index, next step
  std::vector<ShownDialog> m_dialogs;
  std::vector<DialogMessage> m_messages;
  std::vector<MenuChange> m_menuChanges;
  std::vector<ShownBox> m_boxes;
  std::map<HWND, std::pair<std::size_t, std::size_t>> m_modalSteps;  // run index, next step
  std::vector<ModalRun> m_modalRuns;
};

ScriptedUi::ScriptedUi() : m_engine(std::make_shared<Engine>(*this)) { setUiEngine(m_engine); }

// Uninstalled before the members go, since the engine refers back to this object for its scripts
// and callbacks.
ScriptedUi::~ScriptedUi() { setUiEngine(nullptr); }

std::vector<ShownDialog> ScriptedUi::dialogs() const {
  std::lock_guard<std::mutex> lock(m_engine->m_mutex);
  return m_engine->m_dialogs;
}

std::vector<DialogMessage> ScriptedUi::messages() const {
  std::lock_guard<std::mutex> lock(m_engine->m_mutex);
  return m_engine->m_messages;
}

std::vector<MenuChange> ScriptedUi::menuChanges() const {
  std::lock_guard<std::mutex> lock(m_engine->m_mutex);
  return m_engine->m_menuChanges;
}

std::vector<ShownBox> ScriptedUi::boxes() const {
  std::lock_guard<std::mutex> lock(m_engine->m_mutex);
  return m_engine->m_boxes;
}

std::vector<ModalRun> ScriptedUi::modalRuns() const {
  std::lock_guard<std::mutex> lock(m_engine->m_mutex);
  return m_engine->m_modalRuns;
}

}  // namespace platform::testing
