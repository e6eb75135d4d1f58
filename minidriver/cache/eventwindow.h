// Hidden windows on threads of their own that receive session-change notifications: the cache
// manager's event window, which takes the single sign-on credentials away when the session is
// disconnected or (under the PIN cache policy) locked, and the thread machinery it shares with the
// cache manager set's session watch.
#pragma once

#include <atomic>

#include "platform/threads.h"
#include "platform/windowing.h"
#include "platform/process.h"
#include "platform/wintypes.h"
#include "minidriver/settings/filelogger.h"
#include "scframework/core/basewindow.h"

namespace kelvane::minidriver {

class CacheManager;

// The owner's side of a window thread. start runs the routine with the given parameter; the
// routine publishes its window (or null when it gave up) once the window is registered for
// session notifications. The destructor waits for that signal, posts WM_CLOSE to the window and
// waits for the thread without a time limit.
class WindowThread {
 public:
  WindowThread() = default;
  WindowThread(const WindowThread&) = delete;
  WindowThread& operator=(const WindowThread&) = delete;
  ~WindowThread();

  // False when the thread cannot be made; nothing then runs.
  bool start(LPTHREAD_START_ROUTINE routine, LPVOID parameter);
  // On the window's thread.
  void publish(HWND window);
  // After the start signal: the window, or null when the thread gave up.
  HWND waitForWindow();
  HWND window() const { return m_window.load(); }
  bool started() const { return m_thread != nullptr; }

 private:
  HANDLE m_thread = nullptr;
  HANDLE m_started = nullptr;
  std::atomic<HWND> m_window{nullptr};
};

// Registers the window's class (once per process; a second registration fails unseen), makes the
// hidden window, registers it for session notifications with the flags and publishes it to the
// owner, then runs the message loop until WM_QUIT, writing the trace lines on entry and exit.
// False when no window could be made (the owner then learns a null window).
template <typename Window>
bool runWindowThread(Window& object, const char16_t* title, DWORD sessionFlags, WindowThread& owner,
                     const char16_t* enterLine, const char16_t* leaveLine);

class EventWindow : public scframework::core::BaseWindow<EventWindow> {
 public:
  explicit EventWindow(CacheManager* manager) : m_pCacheManager(manager) {}
  ~EventWindow() override = default;

  const char16_t* className() const override { return u"Kelvane Minidriver Event Window Class"; }
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

  // The thread routine; the parameter is the EventWindowThread. 0 without a cache manager, else 1.
  static DWORD _msgloop(LPVOID parameter);

 private:
  bool m_bClosing = false;
  CacheManager* m_pCacheManager;
};

// What a cache manager made to watch session events holds: the window's thread, started at
// construction and ended (WM_CLOSE, then a wait) at destruction.
class EventWindowThread {
 public:
  explicit EventWindowThread(CacheManager* manager);
  CacheManager* manager() const { return m_pCacheManager; }
  WindowThread& thread() { return m_thread; }
  HWND window() const { return m_thread.window(); }

 private:
  CacheManager* m_pCacheManager;
  WindowThread m_thread;  // last: ended first
};

template <typename Window>
bool runWindowThread(Window& object, const char16_t* title, DWORD sessionFlags, WindowThread& owner,
                     const char16_t* enterLine, const char16_t* leaveLine) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = &Window::windowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = object.className();
  RegisterClassW(&windowClass);
  HWND window = CreateWindowExW(0, object.className(), title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, &object);
  if (window == nullptr) {
    owner.publish(nullptr);
    return false;
  }
  ShowWindow(window, SW_HIDE);
  WTSRegisterSessionNotification(window, sessionFlags);
  owner.publish(window);
  logTrace(g_logger, enterLine);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  logTrace(g_logger, leaveLine);
  return true;
}

}  // namespace kelvane::minidriver
