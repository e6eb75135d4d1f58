// Task dialogs and message boxes with Windows semantics, over a replaceable UI engine.
//
// There is no display on this system. The dialog loop runs on the thread that calls
// TaskDialogIndirect, which is the dialog's thread: every notification reaches the callback there.
// What a user would do (press a button, let time pass) comes from the installed engine; the
// default engine draws nothing and never blocks: it presses Cancel as soon as the dialog exists
// and answers every message box at once. A dialog ends when its callback accepts a button or when
// EndDialog is called for its window, from any thread. Window handles are never reused, so a
// handle of a dialog that has gone is refused, never taken for another dialog.
#pragma once

#include <memory>

#include "platform/wintypes.h"

struct HMENU__;
using HMENU = HMENU__*;
struct HICON__;
using HICON = HICON__*;

#define WM_CLOSE 0x0010
#define WM_USER 0x0400

#define IDOK 1
#define IDCANCEL 2

#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_ICONERROR 0x00000010L
#define MB_ICONINFORMATION 0x00000040L
#define MB_SYSTEMMODAL 0x00001000L

#define SC_CLOSE 0xF060
#define MF_BYCOMMAND 0x00000000L
#define MF_ENABLED 0x00000000L
#define MF_GRAYED 0x00000001L

#define TDF_ENABLE_HYPERLINKS 0x0001
#define TDF_USE_HICON_MAIN 0x0002
#define TDF_USE_HICON_FOOTER 0x0004
#define TDF_ALLOW_DIALOG_CANCELLATION 0x0008
#define TDF_EXPAND_FOOTER_AREA 0x0040
#define TDF_SHOW_PROGRESS_BAR 0x0200
#define TDF_CALLBACK_TIMER 0x0800
#define TDF_POSITION_RELATIVE_TO_WINDOW 0x1000

#define TDCBF_OK_BUTTON 0x0001
#define TDCBF_CANCEL_BUTTON 0x0008

#define TD_WARNING_ICON (reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(0xFFFF)))
#define TD_ERROR_ICON (reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(0xFFFE)))
#define TD_INFORMATION_ICON (reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(0xFFFD)))

#define TDN_CREATED 0
#define TDN_BUTTON_CLICKED 2
#define TDN_TIMER 4
#define TDN_DESTROYED 5

#define TDM_SET_PROGRESS_BAR_STATE (WM_USER + 104)
#define TDM_SET_PROGRESS_BAR_RANGE (WM_USER + 105)
#define TDM_SET_PROGRESS_BAR_POS (WM_USER + 106)

#define PBST_NORMAL 0x0001

#define MAKELPARAM(l, h) \
  static_cast<LPARAM>(static_cast<DWORD>((static_cast<DWORD>(static_cast<WORD>(h)) << 16) | static_cast<WORD>(l)))

using PFTASKDIALOGCALLBACK = HRESULT (*)(HWND window, UINT notification, WPARAM wParam, LPARAM lParam,
                                         LONG_PTR referenceData);

#pragma pack(push, 1)
struct TASKDIALOG_BUTTON {
  int nButtonID;
  LPCWSTR pszButtonText;
};

struct TASKDIALOGCONFIG {
  UINT cbSize;
  HWND hwndParent;
  HINSTANCE hInstance;
  DWORD dwFlags;
  DWORD dwCommonButtons;
  LPCWSTR pszWindowTitle;
  union {
    HICON hMainIcon;
    LPCWSTR pszMainIcon;
  };
  LPCWSTR pszMainInstruction;
  LPCWSTR pszContent;
  UINT cButtons;
  const TASKDIALOG_BUTTON* pButtons;
  int nDefaultButton;
  UINT cRadioButtons;
  const TASKDIALOG_BUTTON* pRadioButtons;
  int nDefaultRadioButton;
  LPCWSTR pszVerificationText;
  LPCWSTR pszExpandedInformation;
  LPCWSTR pszExpandedControlText;
  LPCWSTR pszCollapsedControlText;
  union {
    HICON hFooterIcon;
    LPCWSTR pszFooterIcon;
  };
  LPCWSTR pszFooter;
  PFTASKDIALOGCALLBACK pfCallback;
  LONG_PTR lpCallbackData;
  UINT cxWidth;
};
#pragma pack(pop)
static_assert(sizeof(TASKDIALOGCONFIG) == 160, "TASKDIALOGCONFIG has its Windows layout on LP64");

// Runs the dialog on the calling thread until it ends. E_INVALIDARG for a null config or a cbSize
// other than 160. The button that ended it: the one the callback accepted, or the value EndDialog
// was given; radio button 0; verification FALSE.
HRESULT TaskDialogIndirect(const TASKDIALOGCONFIG* config, int* button, int* radioButton, BOOL* verificationChecked);
// TDM_* messages to an open task dialog (0 when handled; the engine records them). Other messages
// and closed windows answer 0 and do nothing.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Ends the task dialog of that window from any thread: its loop delivers TDN_DESTROYED on its own
// thread and TaskDialogIndirect returns with result as the button. FALSE (ERROR_INVALID_WINDOW_HANDLE)
// for a window that is not an open dialog.
BOOL EndDialog(HWND window, INT_PTR result);
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
// The window's system menu (null for a window that is not an open dialog); revert is ignored.
HMENU GetSystemMenu(HWND window, BOOL revert);
// The item's previous state (MF_ENABLED or MF_GRAYED), or -1 when the menu or item is unknown.
BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable);

#define ERROR_INVALID_WINDOW_HANDLE 1400L

namespace platform {

// What the user does while a task dialog is open.
struct DialogInput {
  enum Kind {
    Wait,    // nothing more: the dialog waits for EndDialog
    Button,  // the user pressed button
    Tick,    // the dialog's clock reached elapsedMilliseconds since it was created
  };
  Kind kind = Wait;
  int button = 0;
  DWORD elapsedMilliseconds = 0;
};

struct ModalDialogState;
struct ModalInput;

class UiEngine {
 public:
  virtual ~UiEngine() = default;
  // On the dialog's thread, just before TDN_CREATED.
  virtual void taskDialogCreated(HWND window, const TASKDIALOGCONFIG& config) = 0;
  // On the dialog's thread, after TDN_CREATED and after each input was handled, while no EndDialog
  // is pending. Tick inputs reach the callback only when the dialog has TDF_CALLBACK_TIMER.
  virtual DialogInput nextInput(HWND window) = 0;
  virtual void taskDialogMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;
  virtual void menuItemEnabled(HWND window, UINT item, UINT enable) = 0;
  // On the dialog's thread, after TDN_DESTROYED.
  virtual void taskDialogDestroyed(HWND window, int button) = 0;
  // On the caller's thread; the answer is MessageBoxW's.
  virtual int messageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) = 0;

  // Modal dialogs (dialogbox.h); the defaults are those of an engine without a display.
  // Whether windows reach a user at all; without, DialogBoxParamW shows nothing.
  virtual bool canShowWindows();
  virtual int screenDpi();
  // On the dialog's thread, before WM_INITDIALOG; false fails the creation.
  virtual bool modalDialogCreated(HWND window, const ModalDialogState& state);
  // On the dialog's thread, after the first painting and after each input was handled, while no
  // EndDialog is pending.
  virtual ModalInput nextModalInput(HWND window, const ModalDialogState& state);
  // On the dialog's thread, after WM_DESTROY.
  virtual void modalDialogDestroyed(const ModalDialogState& state);
};

// Installs the engine for the whole process (null: the headless default again). Dialogs already
// open keep the engine they started with.
void setUiEngine(std::shared_ptr<UiEngine> engine);
std::shared_ptr<UiEngine> headlessUiEngine();
// The engine dialogs start with now.
std::shared_ptr<UiEngine> uiEngine();
// Whether the installed engine shows windows to a user (false for the headless default): a
// question nobody would see is not asked through a dialog.
bool canShowWindows();

}  // namespace platform
