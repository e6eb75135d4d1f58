#include "platform/userinterface.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "platform/windowing.h"
#include "platform/winerror.h"

namespace platform {
namespace {

// Draws nothing: the user closes every dialog at once and dismisses every box.
class HeadlessUiEngine final : public UiEngine {
 public:
  void taskDialogCreated(HWND, const TASKDIALOGCONFIG&) override {}
  DialogInput nextInput(HWND window) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_cancelled.count(window) != 0) return {};
    m_cancelled[window] = true;
    return {DialogInput::Button, IDCANCEL, 0};
  }
  void taskDialogMessage(HWND, UINT, WPARAM, LPARAM) override {}
  void menuItemEnabled(HWND, UINT, UINT) override {}
  void taskDialogDestroyed(HWND window, int) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled.erase(window);
  }
  int messageBox(HWND, LPCWSTR, LPCWSTR, UINT type) override { return (type & 0xF) == MB_OK ? IDOK : IDCANCEL; }

 private:
  std::mutex m_mutex;
  std::map<HWND, bool> m_cancelled;
};

struct OpenDialog {
  std::shared_ptr<UiEngine> engine;
  std::optional<INT_PTR> endRequest;
  std::map<UINT, UINT> menuStates;
};

struct Dialogs {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<HWND, OpenDialog> open;
  std::shared_ptr<UiEngine> engine;
};

Dialogs& dialogs() {
  static Dialogs* const instance = new Dialogs();
  return *instance;
}

std::shared_ptr<UiEngine> currentEngine() {
  Dialogs& state = dialogs();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.engine ? state.engine : headlessUiEngine();
}

// A menu handle is its window's handle seen as a menu.
HWND windowOfMenu(HMENU menu) { return reinterpret_cast<HWND>(menu); }

}  // namespace

// Modal dialogs (dialogbox.cpp) share EndDialog and SendMessageW with task dialogs.
bool endModalDialog(HWND window, INT_PTR result);
bool sendModalMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& answer);

std::shared_ptr<UiEngine> uiEngine() { return currentEngine(); }

bool canShowWindows() { return currentEngine()->canShowWindows(); }

void setUiEngine(std::shared_ptr<UiEngine> engine) {
  Dialogs& state = dialogs();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.engine = std::move(engine);
}

std::shared_ptr<UiEngine> headlessUiEngine() {
  static const std::shared_ptr<UiEngine> engine = std::make_shared<HeadlessUiEngine>();
  return engine;
}

}  // namespace platform

HRESULT TaskDialogIndirect(const TASKDIALOGCONFIG* config, int* button, int* radioButton, BOOL* verificationChecked) {
  if (config == nullptr || config->cbSize != sizeof(TASKDIALOGCONFIG)) return E_INVALIDARG;
  auto& state = platform::dialogs();
  const std::shared_ptr<platform::UiEngine> engine = platform::currentEngine();
  HWND window = nullptr;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    window = platform::newWindowHandle();
    state.open[window].engine = engine;
  }
  const auto notify = [&](UINT notification, WPARAM wParam, LPARAM lParam) {
    return config->pfCallback != nullptr ? config->pfCallback(window, notification, wParam, lParam, config->lpCallbackData)
                                         : S_OK;
  };
  // An end request that has come in, if any.
  const auto pendingEnd = [&]() -> std::optional<INT_PTR> {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.open[window].endRequest;
  };

  engine->taskDialogCreated(window, *config);
  notify(TDN_CREATED, 0, 0);
  int pressed = IDCANCEL;
  for (;;) {
    if (const auto end = pendingEnd()) {
      pressed = static_cast<int>(*end);
      break;
    }
    const platform::DialogInput input = engine->nextInput(window);
    if (input.kind == platform::DialogInput::Wait) {
      std::unique_lock<std::mutex> lock(state.mutex);
      state.changed.wait(lock, [&] { return state.open[window].endRequest.has_value(); });
      pressed = static_cast<int>(*state.open[window].endRequest);
      break;
    }
    if (input.kind == platform::DialogInput::Tick) {
      if ((config->dwFlags & TDF_CALLBACK_TIMER) != 0) notify(TDN_TIMER, input.elapsedMilliseconds, 0);
      continue;
    }
    if (notify(TDN_BUTTON_CLICKED, static_cast<WPARAM>(input.button), 0) == S_OK) {
      pressed = input.button;
      break;
    }
  }
  notify(TDN_DESTROYED, 0, 0);
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.open.erase(window);
  }
  engine->taskDialogDestroyed(window, pressed);
  if (button != nullptr) *button = pressed;
  if (radioButton != nullptr) *radioButton = 0;
  if (verificationChecked != nullptr) *verificationChecked = FALSE;
  return S_OK;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto& state = platform::dialogs();
  std::shared_ptr<platform::UiEngine> engine;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto found = state.open.find(window);
    if (found != state.open.end()) {
      if (message <= WM_USER) return 0;
      engine = found->second.engine;
    }
  }
  if (!engine) {
    LRESULT answer = 0;
    bool delivered = false;
    if (platform::sendToWindow(window, message, wParam, lParam, INFINITE, answer, delivered)) return answer;
    platform::sendModalMessage(window, message, wParam, lParam, answer);
    return answer;
  }
  engine->taskDialogMessage(window, message, wParam, lParam);
  return 0;
}

BOOL EndDialog(HWND window, INT_PTR result) {
  auto& state = platform::dialogs();
  bool taskDialog = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto found = state.open.find(window);
    if (found != state.open.end()) {
      taskDialog = true;
      if (!found->second.endRequest) found->second.endRequest = result;
    }
  }
  if (taskDialog) {
    state.changed.notify_all();
    return TRUE;
  }
  if (platform::endModalDialog(window, result)) return TRUE;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return FALSE;
}

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  return platform::currentEngine()->messageBox(owner, text, caption, type);
}

HMENU GetSystemMenu(HWND window, BOOL) {
  auto& state = platform::dialogs();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.open.count(window) != 0 ? reinterpret_cast<HMENU>(window) : nullptr;
}

BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable) {
  auto& state = platform::dialogs();
  const HWND window = platform::windowOfMenu(menu);
  std::shared_ptr<platform::UiEngine> engine;
  UINT previous = MF_ENABLED;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto found = state.open.find(window);
    if (found == state.open.end() || item != SC_CLOSE) return -1;
    auto& itemState = found->second.menuStates[item];
    previous = itemState;
    itemState = enable & MF_GRAYED;
    engine = found->second.engine;
  }
  engine->menuItemEnabled(window, item, enable);
  return static_cast<BOOL>(previous);
}
