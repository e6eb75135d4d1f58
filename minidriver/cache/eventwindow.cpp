/*
 * Watches for session disconnects and locks from a hidden window and answers them by removing the
 * cache manager's SSO card ids. EventWindowThread starts a thread whose routine builds the window
 * on its own stack, hands the handle back through publish and stays in the message loop, which
 * feeds HandleMessage. Shutdown runs the other way: the owner's destructor posts WM_CLOSE, that
 * destroys the window, and WM_DESTROY posts the quit message that ends the loop and the thread.
 */
#include "minidriver/cache/eventwindow.h"

#include "minidriver/cache/cachemanager.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/sync.h"
#include "platform/winerror.h"

namespace kelvane::minidriver {

namespace {

// Bit 1 of "PinCachePolicy": a locked session loses its SSO credentials.
constexpr DWORD kPolicyRemoveOnLock = 2;

}  // namespace

// The handle must be awaited before closing: without it no WM_CLOSE could be posted to a window
// still being made, and the unlimited wait below would not return.
WindowThread::~WindowThread() {
  if (m_thread == nullptr) return;
  if (HWND window = waitForWindow()) PostMessageW(window, WM_CLOSE, 0, 0);
  WaitForSingleObject(m_thread, INFINITE);
  CloseHandle(m_thread);
  CloseHandle(m_started);
  m_window = nullptr;
}

bool WindowThread::start(LPTHREAD_START_ROUTINE routine, LPVOID parameter) {
  // Manual reset keeps the event signalled, so a second waitForWindow returns at once instead of
  // blocking.
  m_started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (m_started == nullptr) return false;
  m_thread = CreateThread(nullptr, 0, routine, parameter, 0, nullptr);
  if (m_thread == nullptr) {
    CloseHandle(m_started);
    m_started = nullptr;
    return false;
  }
  return true;
}

void WindowThread::publish(HWND window) {
  // The handle is stored before the signal, so a released waiter reads the final value.
  m_window = window;
  SetEvent(m_started);
}

HWND WindowThread::waitForWindow() {
  if (m_started == nullptr) return nullptr;
  WaitForSingleObject(m_started, INFINITE);
  return m_window.load();
}

EventWindowThread::EventWindowThread(CacheManager* manager) : m_pCacheManager(manager) {
  // The initializer has already stored the manager, which the new thread reads through this.
  m_thread.start(&EventWindow::_msgloop, this);
}

DWORD EventWindow::_msgloop(LPVOID parameter) {
  auto* owner = static_cast<EventWindowThread*>(parameter);
  if (owner == nullptr) return 0;
  if (owner->manager() == nullptr) {
    owner->thread().publish(nullptr);
    return 0;
  }
  EventWindow window(owner->manager());
  runWindowThread(window, u"Kelvane Minidriver Event Window", NOTIFY_FOR_THIS_SESSION, owner->thread(),
                  u"CacheManager::EventWindow::_msgloop Enter", u"CacheManager::EventWindow::_msgloop Leave");
  return 1;
}

LRESULT EventWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DESTROY:
      m_bClosing = true;
      if (m_hwnd != nullptr) {
        WTSUnRegisterSessionNotification(m_hwnd);
        m_hwnd = nullptr;
      }
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      m_bClosing = true;
      DestroyWindow(m_hwnd);
      return 0;
    case WM_WTSSESSION_CHANGE:
      break;
    default:
      return DefWindowProcW(m_hwnd, message, wParam, lParam);
  }
  const bool active = m_hwnd != nullptr && !m_bClosing && m_pCacheManager != nullptr;
  if (wParam == WTS_CONSOLE_DISCONNECT || wParam == WTS_REMOTE_DISCONNECT) {
    logTrace(g_logger, u"CacheManager::EventWindow::HandleMessage ==> WTS_CONSOLE_DISCONNECT/WTS_REMOTE_DISCONNECT");
    if (active) m_pCacheManager->removeAllSsoCardIds();
  } else if (wParam == WTS_SESSION_LOCK) {
    // The lock is traced under either policy. Policy 3 gives 3 & 2 = 2 and removes the
    // credentials, policy 1 gives 0 and keeps them.
    logTrace(g_logger, u"CacheManager::EventWindow::HandleMessage ==> WTS_SESSION_LOCK");
    // Read at every lock: a changed policy counts without a restart.
    if (active && g_settings != nullptr && (g_settings->getPinCachePolicy() & kPolicyRemoveOnLock) != 0)
      m_pCacheManager->removeAllSsoCardIds();
  }
  return 0;
}

}  // namespace kelvane::minidriver
