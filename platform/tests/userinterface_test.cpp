/*
 * Runs task dialogs, message boxes and system menus without a real screen, first on the headless
 * engine and then on a ScriptedUi that feeds input and records what was shown. Each test passes a
 * Recorder through the config's callback data; record() appends every notification to it and may
 * call a hook that acts on the open dialog. The tests then compare the recorded sequence and the
 * chosen button. Recorder and config must outlive the dialog, also when it runs on a thread of its
 * own.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "platform/testing/scriptedui.h"
#include "platform/threads.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/userinterface.h"
#include "platform/winerror.h"

namespace {

using platform::DialogInput;
using platform::testing::ScriptedUi;

// These offsets hold only for 8-byte pointers without padding: a 4-byte size and two handles put
// dwFlags at 4 + 8 + 8 = 20, where natural alignment would give 24.
static_assert(offsetof(TASKDIALOGCONFIG, dwFlags) == 20);
static_assert(offsetof(TASKDIALOGCONFIG, pfCallback) == 140);
static_assert(offsetof(TASKDIALOGCONFIG, lpCallbackData) == 148);
static_assert(offsetof(TASKDIALOGCONFIG, cxWidth) == 156);

// Every notification the callback saw, with the thread it ran on.
struct Seen {
  UINT notification;
  WPARAM wParam;
  std::thread::id thread;
};

struct Recorder {
  std::vector<Seen> seen;
  // Returned for button clicks only. S_FALSE refuses the click and keeps the dialog open.
  HRESULT buttonAnswer = S_OK;
  HWND window = nullptr;
  std::function<void(HWND, UINT)> onNotification;
};

HRESULT record(HWND window, UINT notification, WPARAM wParam, LPARAM, LONG_PTR data) {
  auto* recorder = reinterpret_cast<Recorder*>(data);
  // Stored before the hook runs, so a thread that the hook wakes can already use the window.
  recorder->window = window;
  recorder->seen.push_back({notification, wParam, std::this_thread::get_id()});
  if (recorder->onNotification) recorder->onNotification(window, notification);
  return notification == TDN_BUTTON_CLICKED ? recorder->buttonAnswer : S_OK;
}

TASKDIALOGCONFIG configFor(Recorder& recorder, DWORD flags = 0) {
  // Zeroing leaves the fields not set below null, among them the main instruction, which a later
  // test expects to be null.
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof(config);
  config.dwFlags = flags;
  config.dwCommonButtons = TDCBF_CANCEL_BUTTON;
  config.pszWindowTitle = u"title";
  config.pfCallback = record;
  // The config keeps only the address, so the recorder must neither move nor die while the dialog
  // runs.
  config.lpCallbackData = reinterpret_cast<LONG_PTR>(&recorder);
  return config;
}

std::vector<UINT> notifications(const Recorder& recorder) {
  std::vector<UINT> codes;
  for (const auto& seen : recorder.seen) codes.push_back(seen.notification);
  return codes;
}

TEST(TaskDialog, HeadlessEngineCancelsAtOnceAndAnswersBoxes) {
  Recorder recorder;
  const TASKDIALOGCONFIG config = configFor(recorder);
  int button = 0;
  ASSERT_EQ(TaskDialogIndirect(&config, &button, nullptr, nullptr), S_OK);
  EXPECT_EQ(notifications(recorder), (std::vector<UINT>{TDN_CREATED, TDN_BUTTON_CLICKED, TDN_DESTROYED}));
  // Entry 1 is the click, and its wParam carries the button id.
  EXPECT_EQ(recorder.seen[1].wParam, static_cast<WPARAM>(IDCANCEL));
  EXPECT_EQ(button, IDCANCEL);
  // The icon flag alone leaves just an OK button, so the answer is IDOK; a box that has Cancel is
  // answered with it.
  EXPECT_EQ(MessageBoxW(nullptr, u"text", u"caption", MB_ICONERROR), IDOK);
  EXPECT_EQ(MessageBoxW(nullptr, u"text", u"caption", MB_OKCANCEL), IDCANCEL);
}

TEST(TaskDialog, HeadlessEngineWaitsForEndWhenCancelIsRefused) {
  // The callback keeps the dialog on Cancel: the dialog waits until someone ends it.
  Recorder recorder;
  recorder.buttonAnswer = S_FALSE;
  HANDLE created = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The event fires on the click, when the window is already recorded. The callback may not yet
  // have returned S_FALSE when EndDialog arrives, and the dialog must still end with 7.
  recorder.onNotification = [&](HWND, UINT notification) {
    if (notification == TDN_BUTTON_CLICKED) SetEvent(created);
  };
  const TASKDIALOGCONFIG config = configFor(recorder);
  int button = 0;
  std::thread dialog([&] { TaskDialogIndirect(&config, &button, nullptr, nullptr); });
  ASSERT_EQ(WaitForSingleObject(created, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(EndDialog(recorder.window, 7)) << "from another thread";
  // The dialog thread writes both button and the recorder, so they are read only after the join.
  dialog.join();
  EXPECT_EQ(button, 7);
  EXPECT_EQ(notifications(recorder).back(), static_cast<UINT>(TDN_DESTROYED));
  EXPECT_FALSE(EndDialog(recorder.window, 1)) << "the window is gone";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  CloseHandle(created);
}

TEST(TaskDialog, RefusesBadConfigs) {
  Recorder recorder;
  TASKDIALOGCONFIG config = configFor(recorder);
  // Too small for the layout asserted above, where cxWidth alone starts at 156. The refusal must
  // come before any callback.
  config.cbSize = 152;
  EXPECT_EQ(TaskDialogIndirect(&config, nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(TaskDialogIndirect(nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_TRUE(recorder.seen.empty());
}

TEST(TaskDialog, ScriptedTicksReachOnlyTimerDialogsOnTheDialogThread) {
  struct Case {
    const char* name;
    DWORD flags;
    std::vector<UINT> expected;
  };
  const Case cases[] = {
      {"timer", TDF_CALLBACK_TIMER, {TDN_CREATED, TDN_TIMER, TDN_TIMER, TDN_BUTTON_CLICKED, TDN_DESTROYED}},
      {"no timer", 0, {TDN_CREATED, TDN_BUTTON_CLICKED, TDN_DESTROYED}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so ui.dialogs() holds one dialog each time.
    ScriptedUi ui;
    // Two ticks and then Cancel. Without the timer flag the ticks are dropped and only the click
    // reaches the callback.
    ui.scripts.push_back({{{}, {DialogInput::Tick, 0, 500}},
                          {{}, {DialogInput::Tick, 0, 1000}},
                          {{}, {DialogInput::Button, IDCANCEL, 0}}});
    Recorder recorder;
    const TASKDIALOGCONFIG config = configFor(recorder, c.flags);
    std::thread::id dialogThread;
    // A separate thread lets the check tell callbacks on the dialog's thread from callbacks on the
    // test's thread.
    std::thread dialog([&] {
      dialogThread = std::this_thread::get_id();
      TaskDialogIndirect(&config, nullptr, nullptr, nullptr);
    });
    dialog.join();
    EXPECT_EQ(notifications(recorder), c.expected);
    for (const auto& seen : recorder.seen) EXPECT_EQ(seen.thread, dialogThread);
    if (c.flags != 0) {
      // Entries 0 and 1 are the creation and the 500 tick, so entry 2 is the tick with 1000.
      EXPECT_EQ(recorder.seen[2].wParam, 1000u);
    }
    ASSERT_EQ(ui.dialogs().size(), 1u);
    EXPECT_TRUE(ui.dialogs()[0].destroyed);
    EXPECT_EQ(ui.dialogs()[0].button, IDCANCEL);
  }
}

TEST(TaskDialog, ScriptedEngineRecordsMessagesMenusAndBoxes) {
  ScriptedUi ui;
  ui.boxAnswer = IDCANCEL;
  Recorder recorder;
  recorder.onNotification = [](HWND window, UINT notification) {
    if (notification != TDN_CREATED) return;
    SendMessageW(window, TDM_SET_PROGRESS_BAR_RANGE, 0, MAKELPARAM(0, 30000));
    SendMessageW(window, WM_CLOSE, 0, 0);  // not a dialog message: ignored
    HMENU menu = GetSystemMenu(window, FALSE);
    EXPECT_NE(menu, nullptr);
    // EnableMenuItem returns the previous state: enabled on the first call, grayed on the second.
    EXPECT_EQ(EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED), MF_ENABLED);
    EXPECT_EQ(EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED), MF_GRAYED);
    // Ending the dialog from its creation notification works without any script, and IDOK becomes
    // its button.
    EndDialog(window, IDOK);
  };
  TASKDIALOGCONFIG config = configFor(recorder);
  config.pszContent = u"body";
  ASSERT_EQ(TaskDialogIndirect(&config, nullptr, nullptr, nullptr), S_OK);
  // This box has only an OK button, so IDCANCEL can only come from boxAnswer.
  EXPECT_EQ(MessageBoxW(nullptr, u"text", u"caption", MB_SYSTEMMODAL), IDCANCEL);

  ASSERT_EQ(ui.dialogs().size(), 1u);
  const auto shown = ui.dialogs()[0];
  EXPECT_EQ(shown.windowTitle, u"title");
  EXPECT_EQ(shown.content, u"body");
  EXPECT_TRUE(shown.instructionNull);
  EXPECT_EQ(shown.button, IDOK);
  ASSERT_EQ(ui.messages().size(), 1u);
  EXPECT_EQ(ui.messages()[0].message, static_cast<UINT>(TDM_SET_PROGRESS_BAR_RANGE));
  // MAKELPARAM puts the upper limit in the high word: 30000 << 16 is 1966080000.
  EXPECT_EQ(ui.messages()[0].lParam, static_cast<LPARAM>(30000L << 16));
  // Both calls are recorded, although the second found the item already grayed.
  EXPECT_EQ(ui.menuChanges().size(), 2u);
  ASSERT_EQ(ui.boxes().size(), 1u);
  EXPECT_EQ(ui.boxes()[0].caption, u"caption");
  EXPECT_EQ(GetSystemMenu(recorder.window, FALSE), nullptr) << "closed window";
  // A window handle is not a menu, and -1 tells this apart from any previous state.
  EXPECT_EQ(EnableMenuItem(reinterpret_cast<HMENU>(recorder.window), SC_CLOSE, MF_GRAYED), -1);
}

TEST(TaskDialog, CommonControlsLibraryIsNotFoundByName) {
  // Code that fetches the dialog functions through this library must cope with a null module.
  EXPECT_EQ(LoadLibraryW(u"comctl32.dll"), nullptr);
}

}  // namespace
