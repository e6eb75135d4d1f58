#include "platform/windowing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/winerror.h"

namespace platform {
namespace {

// Counts the windows a posted message still has to reach; the poster may wait for none left.
class Delivery {
 public:
  void expect() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_pending;
  }
  void done() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      --m_pending;
    }
    m_changed.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_pending <= 0; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_pending = 0;
};

struct Posted {
  MSG message{};
  std::shared_ptr<Delivery> delivery;  // null: nobody waits for it
};

// A message sent from another thread: the sender waits until it is answered or abandoned.
struct Sent {
  HWND window = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  COPYDATASTRUCT copy{};           // WM_COPYDATA: the receiver's own record and data
  std::vector<std::uint8_t> data;
  bool done = false;
  bool gone = false;               // the window or its thread went before answering
  LRESULT result = 0;
  std::condition_variable answered;  // under the model's mutex
};

struct Queue {
  std::condition_variable changed;  // under the model's mutex
  std::deque<Posted> posted;
  std::deque<std::shared_ptr<Sent>> sent;
  std::optional<int> quitCode;
};

struct Window {
  DWORD thread = 0;
  WNDPROC procedure = nullptr;
  LONG_PTR userData = 0;
  bool visible = false;
  bool destroying = false;
  std::u16string className;
  std::u16string title;
  HINSTANCE instance = nullptr;
};

struct WindowClass {
  std::u16string name;  // as registered
  HINSTANCE instance;
  WNDPROC procedure;
};

// One lock for windows, classes, queues and registrations: the procedures are always called
// without it.
struct Model {
  std::mutex mutex;
  std::map<HWND, Window> windows;
  std::vector<WindowClass> classes;
  std::map<DWORD, std::shared_ptr<Queue>> queues;
  std::map<HWND, DWORD> sessionWindows;  // window -> NOTIFY_FOR_* flags
};

Model& model() {
  static Model* const instance = new Model();
  return *instance;
}

std::u16string lowered(std::u16string text) {
  for (char16_t& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return text;
}

std::vector<WindowClass>::iterator findClass(Model& m, const std::u16string& name, HINSTANCE instance) {
  const std::u16string key = lowered(name);
  return std::find_if(m.classes.begin(), m.classes.end(), [&](const WindowClass& c) {
    return c.instance == instance && lowered(c.name) == key;
  });
}

// Under the model's mutex: drops what was posted to the window (or, with a null window, the whole
// queue) and releases its waiters.
void dropPosted(Queue& queue, HWND window, bool all) {
  for (auto it = queue.posted.begin(); it != queue.posted.end();) {
    if (all || it->message.hwnd == window) {
      if (it->delivery) it->delivery->done();
      it = queue.posted.erase(it);
    } else {
      ++it;
    }
  }
}

// Under the model's mutex: gives up what was sent to the window (or, with a null window, to the
// whole queue), releasing the senders.
void dropSent(Queue& queue, HWND window, bool all) {
  for (auto it = queue.sent.begin(); it != queue.sent.end();) {
    if (all || (*it)->window == window) {
      (*it)->gone = true;
      (*it)->answered.notify_all();
      it = queue.sent.erase(it);
    } else {
      ++it;
    }
  }
}

// The calling thread's queue, and what happens to its windows when the thread ends.
class ThreadQueue {
 public:
  ThreadQueue() : m_thread(GetCurrentThreadId()), m_queue(std::make_shared<Queue>()) {
    Model& m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.queues[m_thread] = m_queue;
  }
  ~ThreadQueue() {
    Model& m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    for (auto it = m.windows.begin(); it != m.windows.end();) {
      if (it->second.thread == m_thread) {
        m.sessionWindows.erase(it->first);
        it = m.windows.erase(it);
      } else {
        ++it;
      }
    }
    dropPosted(*m_queue, nullptr, true);
    dropSent(*m_queue, nullptr, true);
    finishCurrent();
    m.queues.erase(m_thread);
  }
  Queue& queue() { return *m_queue; }
  // The delivery of the message GetMessageW handed out last, until it is dispatched.
  void setCurrent(std::shared_ptr<Delivery> delivery) {
    finishCurrent();
    m_current = std::move(delivery);
  }
  void finishCurrent() {
    if (m_current) m_current->done();
    m_current.reset();
  }
  const DWORD m_thread;

 private:
  std::shared_ptr<Queue> m_queue;
  std::shared_ptr<Delivery> m_current;
};

ThreadQueue& threadQueue() {
  thread_local ThreadQueue queue;
  return queue;
}

// Removes the window record once its last message was sent.
void forgetWindow(HWND window) {
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  const auto found = m.windows.find(window);
  if (found == m.windows.end()) return;
  const auto queue = m.queues.find(found->second.thread);
  if (queue != m.queues.end()) {
    dropPosted(*queue->second, window, false);
    dropSent(*queue->second, window, false);
  }
  m.sessionWindows.erase(window);
  m.windows.erase(found);
}

bool post(Model& m, HWND window, UINT message, WPARAM wParam, LPARAM lParam, std::shared_ptr<Delivery> delivery) {
  DWORD thread = GetCurrentThreadId();
  if (window != nullptr) {
    const auto found = m.windows.find(window);
    if (found == m.windows.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    thread = found->second.thread;
  }
  const auto queue = m.queues.find(thread);
  if (queue == m.queues.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  Posted posted;
  posted.message.hwnd = window;
  posted.message.message = message;
  posted.message.wParam = wParam;
  posted.message.lParam = lParam;
  posted.message.time = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count());
  if (delivery) delivery->expect();
  posted.delivery = std::move(delivery);
  queue->second->posted.push_back(std::move(posted));
  queue->second->changed.notify_all();
  return true;
}

}  // namespace

HWND newWindowHandle() {
  static std::atomic<std::uintptr_t> last{0x10000};
  return reinterpret_cast<HWND>(last += 0x10);
}

bool sendToWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam, DWORD timeout, LRESULT& answer,
                  bool& delivered) {
  delivered = false;
  answer = 0;
  Model& m = model();
  std::unique_lock<std::mutex> lock(m.mutex);
  const auto found = m.windows.find(window);
  if (found == m.windows.end()) return false;
  const DWORD thread = found->second.thread;
  if (thread == GetCurrentThreadId()) {
    const WNDPROC procedure = found->second.procedure;
    lock.unlock();
    answer = procedure(window, message, wParam, lParam);
    delivered = true;
    return true;
  }
  const auto queue = m.queues.find(thread);
  if (queue == m.queues.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return true;
  }
  auto sent = std::make_shared<Sent>();
  sent->window = window;
  sent->message = message;
  sent->wParam = wParam;
  sent->lParam = lParam;
  if (message == WM_COPYDATA) {
    const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (record == nullptr || (record->cbData != 0 && record->lpData == nullptr)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return true;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(record->lpData);
    sent->data.assign(bytes, bytes + record->cbData);
    sent->copy.dwData = record->dwData;
    sent->copy.cbData = record->cbData;
    sent->copy.lpData = sent->data.empty() ? nullptr : sent->data.data();
    sent->lParam = reinterpret_cast<LPARAM>(&sent->copy);
  }
  const std::shared_ptr<Queue> target = queue->second;  // outlives the thread's entry in the model
  target->sent.push_back(sent);
  target->changed.notify_all();
  const auto answered = [&] { return sent->done || sent->gone; };
  if (timeout == INFINITE) {
    sent->answered.wait(lock, answered);
  } else if (!sent->answered.wait_for(lock, std::chrono::milliseconds(timeout), answered)) {
    // Not taken yet: it is withdrawn; taken: the receiver keeps its copy until it is done.
    auto& waiting = target->sent;
    waiting.erase(std::remove(waiting.begin(), waiting.end(), sent), waiting.end());
    SetLastError(ERROR_TIMEOUT);
    return true;
  }
  if (sent->gone) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return true;
  }
  answer = sent->result;
  delivered = true;
  return true;
}

std::size_t postSessionChange(DWORD code, DWORD sessionId) {
  if (code < WTS_CONSOLE_CONNECT || code > WTS_SESSION_UNLOCK) return 0;
  DWORD processSession = 0;
  const bool known = ProcessIdToSessionId(GetCurrentProcessId(), &processSession) != FALSE;
  const auto others = std::make_shared<Delivery>();
  const DWORD self = GetCurrentThreadId();
  std::size_t reached = 0;
  {
    Model& m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    for (const auto& [window, flags] : m.sessionWindows) {
      if (flags != NOTIFY_FOR_ALL_SESSIONS && !(known && processSession == sessionId)) continue;
      const bool own = m.windows.at(window).thread == self;
      if (post(m, window, WM_WTSSESSION_CHANGE, code, static_cast<LPARAM>(sessionId), own ? nullptr : others))
        ++reached;
    }
  }
  others->wait();
  return reached;
}

}  // namespace platform

ATOM RegisterClassW(const WNDCLASSW* windowClass) {
  if (windowClass == nullptr || windowClass->lpfnWndProc == nullptr || windowClass->lpszClassName == nullptr ||
      windowClass->lpszClassName[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto& m = platform::model();
  std::lock_guard<std::mutex> lock(m.mutex);
  const std::u16string name = windowClass->lpszClassName;
  if (platform::findClass(m, name, windowClass->hInstance) != m.classes.end()) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  m.classes.push_back({name, windowClass->hInstance, windowClass->lpfnWndProc});
  // Atoms of registered classes lie from 0xC000 on.
  return static_cast<ATOM>(0xC000 + m.classes.size());
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
  if (className == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto& m = platform::model();
  std::lock_guard<std::mutex> lock(m.mutex);
  const auto found = platform::findClass(m, className, instance);
  if (found == m.classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  const std::u16string key = platform::lowered(className);
  for (const auto& [handle, window] : m.windows)
    if (window.instance == instance && platform::lowered(window.className) == key) {
      SetLastError(ERROR_CLASS_HAS_WINDOWS);
      return FALSE;
    }
  m.classes.erase(found);
  return TRUE;
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID parameter) {
  if (parent != nullptr || (style & WS_CHILD) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (className == nullptr) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  platform::threadQueue();  // the thread's windows go with its queue
  HWND window = nullptr;
  WNDPROC procedure = nullptr;
  {
    auto& m = platform::model();
    std::lock_guard<std::mutex> lock(m.mutex);
    const auto found = platform::findClass(m, className, instance);
    if (found == m.classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    procedure = found->procedure;
    window = platform::newWindowHandle();
    platform::Window record;
    record.thread = GetCurrentThreadId();
    record.procedure = procedure;
    record.visible = (style & WS_VISIBLE) != 0;
    record.className = found->name;
    if (windowName != nullptr) record.title = windowName;
    record.instance = instance;
    m.windows.emplace(window, std::move(record));
  }
  CREATESTRUCTW create{};
  create.lpCreateParams = parameter;
  create.hInstance = instance;
  create.hMenu = menu;
  create.hwndParent = parent;
  create.cy = height;
  create.cx = width;
  create.y = y;
  create.x = x;
  create.style = static_cast<LONG>(style);
  create.lpszName = windowName;
  create.lpszClass = className;
  create.dwExStyle = exStyle;
  const LPARAM createParameter = reinterpret_cast<LPARAM>(&create);
  if (procedure(window, WM_NCCREATE, 0, createParameter) == FALSE) {
    procedure(window, WM_NCDESTROY, 0, 0);
    platform::forgetWindow(window);
    return nullptr;
  }
  if (procedure(window, WM_CREATE, 0, createParameter) == -1) {
    DestroyWindow(window);
    return nullptr;
  }
  return window;
}

BOOL DestroyWindow(HWND window) {
  WNDPROC procedure = nullptr;
  {
    auto& m = platform::model();
    std::lock_guard<std::mutex> lock(m.mutex);
    const auto found = m.windows.find(window);
    if (found == m.windows.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    if (found->second.thread != GetCurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (found->second.destroying) return TRUE;  // asked again from its own WM_DESTROY
    found->second.destroying = true;
    found->second.visible = false;
    procedure = found->second.procedure;
  }
  procedure(window, WM_DESTROY, 0, 0);
  procedure(window, WM_NCDESTROY, 0, 0);
  platform::forgetWindow(window);
  return TRUE;
}

BOOL IsWindow(HWND window) {
  if (window == nullptr) return FALSE;
  {
    auto& m = platform::model();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.windows.count(window) != 0) return TRUE;
  }
  if (window == GetDesktopWindow()) return TRUE;
  // An open task dialog answers its system menu, a modal dialog and its controls their client area.
  if (GetSystemMenu(window, FALSE) != nullptr) return TRUE;
  const DWORD error = GetLastError();
  RECT area{};
  const BOOL modal = GetClientRect(window, &area);
  SetLastError(error);
  return modal;
}

BOOL ShowWindow(HWND window, int command) {
  auto& m = platform::model();
  std::lock_guard<std::mutex> lock(m.mutex);
  const auto found = m.windows.find(window);
  if (found == m.windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const bool before = found->second.visible;
  found->second.visible = command != SW_HIDE;
  return before ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND window) {
  auto& m = platform::model();
  std::lock_guard<std::mutex> lock(m.mutex);
  const auto found = m.windows.find(window);
  return found != m.windows.end() && found->second.visible ? TRUE : FALSE;
}

namespace {

// The window's long at index: the user data or the procedure; null for another index or window.
LONG_PTR* windowLong(platform::Window& window, int index) {
  if (index == GWLP_USERDATA) return &window.userData;
  if (index == GWLP_WNDPROC) return reinterpret_cast<LONG_PTR*>(&window.procedure);
  return nullptr;
}

template <typename Access>
LONG_PTR accessWindowLong(HWND window, int index, Access access) {
  auto& m = platform::model();
  std::lock_guard<std::mutex> lock(m.mutex);
  const auto found = m.windows.find(window);
  if (found == m.windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LONG_PTR* slot = windowLong(found->second, index);
  if (slot == nullptr) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return access(*slot);
}

}  // namespace

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
  if (index == GWLP_WNDPROC && value == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return accessWindowLong(window, index, [value](LONG_PTR& slot) { return std::exchange(slot, value); });
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
  return accessWindowLong(window, index, [](LONG_PTR& slot) { return slot; });
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
  const std::u16string wantedClass = className != nullptr ? platform::lowered(className) : std::u16string();
  const std::u16string wantedTitle = windowName != nullptr ? platform::lowered(windowName) : std::u16string();
  auto& m = platform::model();
  std::lock_guard<std::mutex> lock(m.mutex);
  for (const auto& [handle, window] : m.windows) {
    if (window.destroying) continue;
    if (className != nullptr && platform::lowered(window.className) != wantedClass) continue;
    if (windowName != nullptr && platform::lowered(window.title) != wantedTitle) continue;
    return handle;
  }
  return nullptr;
}

LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT, UINT timeout,
                            PDWORD_PTR result) {
  LRESULT answer = 0;
  bool delivered = false;
  if (!platform::sendToWindow(window, message, wParam, lParam, timeout, answer, delivered)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (!delivered) return 0;
  if (result != nullptr) *result = static_cast<DWORD_PTR>(answer);
  return 1;
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    default:
      return 0;
  }
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (window == nullptr) platform::threadQueue();
  auto& m = platform::model();
  std::lock_guard<std::mutex> lock(m.mutex);
  return platform::post(m, window, message, wParam, lParam, nullptr) ? TRUE : FALSE;
}

void PostQuitMessage(int exitCode) {
  auto& queue = platform::threadQueue().queue();
  auto& m = platform::model();
  std::lock_guard<std::mutex> lock(m.mutex);
  queue.quitCode = exitCode;
  queue.changed.notify_all();
}

BOOL GetMessageW(LPMSG message, HWND window, UINT first, UINT last) {
  if (message == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  auto& own = platform::threadQueue();
  own.finishCurrent();
  auto& m = platform::model();
  std::unique_lock<std::mutex> lock(m.mutex);
  if (window != nullptr) {
    const auto found = m.windows.find(window);
    if (found == m.windows.end() || found->second.thread != own.m_thread) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return -1;
    }
  }
  const auto matches = [&](const platform::Posted& p) {
    if (window != nullptr && p.message.hwnd != window) return false;
    return (first == 0 && last == 0) || (p.message.message >= first && p.message.message <= last);
  };
  platform::Queue& queue = own.queue();
  for (;;) {
    if (!queue.sent.empty()) {
      const std::shared_ptr<platform::Sent> sent = queue.sent.front();
      queue.sent.pop_front();
      const auto target = m.windows.find(sent->window);
      if (target == m.windows.end()) {
        sent->gone = true;
        sent->answered.notify_all();
        continue;
      }
      const WNDPROC procedure = target->second.procedure;
      lock.unlock();
      const LRESULT result = procedure(sent->window, sent->message, sent->wParam, sent->lParam);
      lock.lock();
      sent->result = result;
      sent->done = true;
      sent->answered.notify_all();
      continue;
    }
    const auto found = std::find_if(queue.posted.begin(), queue.posted.end(), matches);
    if (found != queue.posted.end()) {
      *message = found->message;
      std::shared_ptr<platform::Delivery> delivery = std::move(found->delivery);
      queue.posted.erase(found);
      lock.unlock();
      own.setCurrent(std::move(delivery));
      return TRUE;
    }
    if (queue.quitCode) {
      *message = MSG{};
      message->message = WM_QUIT;
      message->wParam = static_cast<WPARAM>(*queue.quitCode);
      queue.quitCode.reset();
      return 0;
    }
    queue.changed.wait(lock);
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* message) {
  if (message == nullptr || message->hwnd == nullptr) return 0;
  WNDPROC procedure = nullptr;
  {
    auto& m = platform::model();
    std::lock_guard<std::mutex> lock(m.mutex);
    const auto found = m.windows.find(message->hwnd);
    if (found == m.windows.end() || found->second.thread != GetCurrentThreadId()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    procedure = found->second.procedure;
  }
  const LRESULT result = procedure(message->hwnd, message->message, message->wParam, message->lParam);
  platform::threadQueue().finishCurrent();
  return result;
}

BOOL WTSRegisterSessionNotification(HWND window, DWORD flags) {
  if (flags != NOTIFY_FOR_THIS_SESSION && flags != NOTIFY_FOR_ALL_SESSIONS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto& m = platform::model();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (m.windows.count(window) == 0) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  m.sessionWindows[window] = flags;
  return TRUE;
}

BOOL WTSUnRegisterSessionNotification(HWND window) {
  auto& m = platform::model();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (m.windows.count(window) == 0) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  m.sessionWindows.erase(window);
  return TRUE;
}
