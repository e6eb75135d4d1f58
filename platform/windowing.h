// Hidden windows, window classes and the per-thread message queue with Windows semantics, and the
// session-change notifications that reach those windows.
//
// Nothing is drawn: a window is a record with its class's procedure, its user data and its
// visibility. A window belongs to the thread that made it and its procedure runs on that thread:
// DispatchMessageW calls it for the messages posted to it, CreateWindowExW and DestroyWindow for
// the messages they send. Every thread gets its message queue on first use. When a thread ends,
// its windows go with it (their procedures get no further message) and whatever was posted to
// them is dropped. Window handles are never reused and never equal a dialog's
// (platform/userinterface.h, platform/dialogbox.h), so the handle of a window that has gone is
// refused. Child windows are not offered.
//
// A message sent to a window of another thread waits in that thread's queue and is handled while
// the thread waits in GetMessageW, before the posted messages; the sender waits for the answer.
// Windows belong to this process only: FindWindowW and SendMessageW reach no other process.
//
// Linux has no session manager that notifies windows: session changes are injected with
// postSessionChange, which posts WM_WTSSESSION_CHANGE to the windows registered for them.
#pragma once

#include <cstddef>

#include "platform/dialogbox.h"
#include "platform/userinterface.h"
#include "platform/wintypes.h"

using ATOM = WORD;
using HCURSOR = HICON;
using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

struct WNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
};
static_assert(sizeof(WNDCLASSW) == 72, "WNDCLASSW has its Windows layout on LP64");

struct CREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};
static_assert(sizeof(CREATESTRUCTW) == 80, "CREATESTRUCTW has its Windows layout on LP64");

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
  DWORD lPrivate;
};
using LPMSG = MSG*;
static_assert(sizeof(MSG) == 48, "MSG has its Windows layout on LP64");

#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_COPYDATA 0x004A
#define WM_DESTROY 0x0002
#define WM_QUIT 0x0012
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_WTSSESSION_CHANGE 0x02B1

#define WS_VISIBLE 0x10000000L
#define WS_CHILD 0x40000000L
#define WS_OVERLAPPEDWINDOW 0x00CF0000L
#define CW_USEDEFAULT (static_cast<int>(0x80000000))

#define SW_HIDE 0
#define SW_SHOW 5

#define GWLP_WNDPROC (-4)
#define GWLP_USERDATA (-21)

#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#define ERROR_CLASS_HAS_WINDOWS 1412L
#define ERROR_INVALID_INDEX 1413L

#define SMTO_NORMAL 0x0000
#define SMTO_BLOCK 0x0001
#define SMTO_ABORTIFHUNG 0x0002

struct COPYDATASTRUCT {
  ULONG_PTR dwData;
  DWORD cbData;
  PVOID lpData;
};
using PCOPYDATASTRUCT = COPYDATASTRUCT*;
using PDWORD_PTR = DWORD_PTR*;
static_assert(sizeof(COPYDATASTRUCT) == 24, "COPYDATASTRUCT has its Windows layout on LP64");

// Classes are told apart by name (letter case ignored) and instance. 0 (ERROR_CLASS_ALREADY_EXISTS)
// for a name the instance has registered, 0 (ERROR_INVALID_PARAMETER) without a name or procedure.
ATOM RegisterClassW(const WNDCLASSW* windowClass);
// FALSE (ERROR_CLASS_HAS_WINDOWS) while windows of the class exist.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);

// Sends WM_NCCREATE (lParam: the CREATESTRUCTW) and WM_CREATE to the class's procedure on the
// calling thread; FALSE from the first or -1 from the second destroys the window and answers null.
// Null (ERROR_CANNOT_FIND_WND_CLASS) for a class the instance has not registered, (ERROR_NOT_SUPPORTED)
// for a parent or WS_CHILD. The title is kept for FindWindowW; position, size and menu nowhere.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID parameter);
// On the window's thread only (else FALSE, ERROR_ACCESS_DENIED): sends WM_DESTROY and WM_NCDESTROY,
// ends its session-notification registration and drops what was posted to it.
BOOL DestroyWindow(HWND window);
// TRUE for a window of this layer that still exists, for an open task dialog, an open modal
// dialog or one of its controls, and for the desktop window.
BOOL IsWindow(HWND window);
// Whether the window was visible before.
BOOL ShowWindow(HWND window, int command);
BOOL IsWindowVisible(HWND window);

// GWLP_USERDATA and GWLP_WNDPROC only (else 0, ERROR_INVALID_INDEX); the previous value.
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND window, int index);

// The first window (in the order they were made) whose class and title match, letter case ignored;
// a null class or title matches any. Windows being destroyed are not found.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
// Calls the window's procedure and gives its answer: at once on the window's own thread, else
// through the window's queue, waiting at most timeout milliseconds. WM_COPYDATA's record and data
// are copied for the receiver, as Windows copies them into the receiving process, so a sender that
// gave up leaves nothing dangling. 0 (ERROR_TIMEOUT) when the time ran out, 0
// (ERROR_INVALID_WINDOW_HANDLE) for a window that does not exist or went before it answered, 0
// (ERROR_INVALID_PARAMETER) for WM_COPYDATA without its record or with data missing. The flags are
// accepted and change nothing. SendMessageW (userinterface.h) waits without a limit.
LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                            PDWORD_PTR result);

// WM_NCCREATE answers TRUE, WM_CLOSE destroys the window; everything else answers 0.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// To the queue of the window's thread, from any thread; a null window posts to the calling
// thread's own queue. FALSE (ERROR_INVALID_WINDOW_HANDLE) for a window that does not exist.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// WM_QUIT with the code for the calling thread, handed out once the messages posted before it
// were taken.
void PostQuitMessage(int exitCode);
// Waits for a message of the calling thread: all of them (null window) or those of one window of
// the thread, and between first and last (both 0: any). 0 for WM_QUIT, -1 (ERROR_INVALID_WINDOW_HANDLE)
// for a window that is not the thread's, else TRUE.
BOOL GetMessageW(LPMSG message, HWND window, UINT first, UINT last);
// No keyboard here: nothing to translate.
BOOL TranslateMessage(const MSG* message);
// Calls the procedure of the message's window on the calling thread, which must be the window's;
// 0 for a thread message or a window that has gone.
LRESULT DispatchMessageW(const MSG* message);

// Session notifications.
#define NOTIFY_FOR_THIS_SESSION 0
#define NOTIFY_FOR_ALL_SESSIONS 1

#define WTS_CONSOLE_CONNECT 0x1
#define WTS_CONSOLE_DISCONNECT 0x2
#define WTS_REMOTE_CONNECT 0x3
#define WTS_REMOTE_DISCONNECT 0x4
#define WTS_SESSION_LOGON 0x5
#define WTS_SESSION_LOGOFF 0x6
#define WTS_SESSION_LOCK 0x7
#define WTS_SESSION_UNLOCK 0x8

// FALSE (ERROR_INVALID_WINDOW_HANDLE) for a window that does not exist, (ERROR_INVALID_PARAMETER)
// for other flags. A window registers once; a second call changes its flags.
BOOL WTSRegisterSessionNotification(HWND window, DWORD flags);
BOOL WTSUnRegisterSessionNotification(HWND window);

namespace platform {

// What the session manager would post on a session change: WM_WTSSESSION_CHANGE with the code
// (WTS_CONSOLE_CONNECT to WTS_SESSION_UNLOCK) as wParam and the session id as lParam, to every
// window registered for all sessions, and to those registered for their own session when it is
// the process's. Returns once every window of another thread has handled it (its thread took it
// and dispatched it, took another message, or ended), so that a test sees its effect at once; a
// window of the calling thread gets it when that thread reads its queue. The number of windows it
// was posted to; 0 and nothing posted for another code.
std::size_t postSessionChange(DWORD code, DWORD sessionId);

// The next window handle: shared by the windows and the task dialogs.
HWND newWindowHandle();

// SendMessageTimeoutW for windows of this layer: false, with nothing done, for any other handle.
bool sendToWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam, DWORD timeout, LRESULT& answer,
                  bool& delivered);

}  // namespace platform
