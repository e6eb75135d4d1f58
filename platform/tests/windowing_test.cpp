/*
 * Drives the Win32 calls for window classes, message queues, cross-thread sends and session
 * notifications, using one window class registered for the test process. The class's procedure
 * logs the messages it gets into a journal handed over at creation, and the tests compare that log
 * with what they sent. Where a second thread matters, a helper creates the window there, passes
 * the handle back through a promise and runs the message loop until WM_CLOSE leads to WM_DESTROY
 * and a quit with code 7. A test has to post WM_CLOSE and join that thread before it reads the
 * quit code or reads the log without its mutex.
 */
#include "platform/windowing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/winerror.h"

namespace {

// One logged message; the thread id lets a test prove on which thread the procedure ran.
struct Seen {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD thread;
};

// What one window's procedure saw, filled on the window's thread.
struct Journal {
  // Guards seen, copiedKind and copied while the window's thread may still write; after a join the
  // tests read without it.
  std::mutex mutex;
  std::vector<Seen> seen;
  // What the procedure returns for WM_NCCREATE; FALSE makes the creation fail.
  LRESULT ncCreateAnswer = TRUE;
  std::vector<std::uint8_t> copied;  // WM_COPYDATA: its kind and data, as the procedure saw them
  ULONG_PTR copiedKind = 0;

  // Called on the thread that runs the procedure, so GetCurrentThreadId() records the handling
  // thread and not the sender's.
  void add(UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back({message, wParam, lParam, GetCurrentThreadId()});
  }
  // Returns a copy, so the caller can compare it while the window's thread goes on logging.
  std::vector<UINT> messages() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<UINT> out;
    for (const auto& s : seen) out.push_back(s.message);
    return out;
  }
  std::vector<Seen> sessionChanges() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Seen> out;
    for (const auto& s : seen)
      if (s.message == WM_WTSSESSION_CHANGE) out.push_back(s);
    return out;
  }
};

// The journal travels as the creation parameter into the user data, as hidden windows keep their
// object; WM_DESTROY ends the thread's loop.
LRESULT journalProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    // Stored before the message is logged, so WM_NCCREATE itself already appears in the journal.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* journal = reinterpret_cast<Journal*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Without a journal, as before WM_NCCREATE has stored one, there is nowhere to log, so the
  // message gets default handling.
  if (journal == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  // add() takes and releases the mutex itself; holding it across this call would deadlock, since
  // std::mutex is not recursive.
  journal->add(message, wParam, lParam);
  if (message == WM_NCCREATE) return journal->ncCreateAnswer;
  if (message == WM_COPYDATA) {
    const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    std::lock_guard<std::mutex> lock(journal->mutex);
    journal->copiedKind = record->dwData;
    const auto* bytes = static_cast<const std::uint8_t*>(record->lpData);
    // Copies the bytes out because the test compares them after this call has returned.
    journal->copied.assign(bytes, bytes + record->cbData);
    // A recognisable answer: the tests look for 77 to show that the procedure's result travels
    // back to the sender.
    return 77;
  }
  // The 7 comes back as the wParam of WM_QUIT and ends up in quitCode.
  if (message == WM_DESTROY) PostQuitMessage(7);
  return DefWindowProcW(window, message, wParam, lParam);
}

const char16_t* const kClass = u"Windowing Test Class";

class WindowingTest : public ::testing::Test {
 protected:
  // Once per process: a class stays registered.
  static void SetUpTestSuite() {
    // The static keeps the first result. If the suite is set up again in the same process, the
    // stored atom is checked and no second registration is tried, which would fail because the
    // class already exists.
    static const ATOM registered = [] {
      WNDCLASSW windowClass{};
      windowClass.lpfnWndProc = journalProc;
      windowClass.lpszClassName = kClass;
      return RegisterClassW(&windowClass);
    }();
    ASSERT_NE(registered, 0);
  }
  // The session test installs facts with a session id of its own; resetting after each test keeps
  // them from leaking into the next one.
  void TearDown() override { platform::resetProcessFacts(); }

  // A window on a thread of its own running the message loop; the future gives the window as
  // soon as it exists, the thread ends with WM_QUIT (its code in quitCode).
  struct WindowThread {
    // The window's user data points at this member and the thread's lambda holds this, so the
    // object must stay in place until join() has returned. Destroying it with the thread still
    // joinable would terminate the process.
    Journal journal;
    std::promise<HWND> made;
    std::thread thread;
    int quitCode = -1;
    DWORD threadId = 0;

    // beforeLoop runs on the window's thread once the window exists, before its message loop.
    HWND start(DWORD sessionFlags = NOTIFY_FOR_THIS_SESSION, bool registerSession = true,
               const char16_t* title = u"test", std::function<void()> beforeLoop = {}) {
      // Taken before the thread starts. A promise gives out its future once, so start() can be
      // called once per object.
      auto future = made.get_future();
      thread = std::thread([this, sessionFlags, registerSession, title, beforeLoop] {
        // Written before the promise is fulfilled, so the caller may read it as soon as start()
        // has returned.
        threadId = GetCurrentThreadId();
        HWND window = CreateWindowExW(0, kClass, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                      CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, &journal);
        // Registered before the handle is handed over, so a session change posted right after
        // start() already finds the registration.
        if (window != nullptr && registerSession) WTSRegisterSessionNotification(window, sessionFlags);
        // Fulfilled even with a null window; otherwise a failed creation would leave start()
        // waiting forever.
        made.set_value(window);
        if (window == nullptr) return;
        if (beforeLoop) beforeLoop();
        MSG message;
        // The comparison with 0 ends the loop on WM_QUIT, which gives 0, and also on an error,
        // which gives -1.
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
          TranslateMessage(&message);
          DispatchMessageW(&message);
        }
        // Not synchronised by itself: read it only after join().
        quitCode = static_cast<int>(message.wParam);
      });
      return future.get();
    }
    void join() {
      if (thread.joinable()) thread.join();
    }
  };
};

TEST_F(WindowingTest, WindowLivesOnItsThreadUntilClosed) {
  WindowThread w;
  HWND window = w.start();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_FALSE(ShowWindow(window, SW_SHOW)) << "was hidden";
  EXPECT_TRUE(ShowWindow(window, SW_HIDE)) << "was shown";

  EXPECT_FALSE(DestroyWindow(window)) << "only its own thread destroys it";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(IsWindow(window));

  ASSERT_TRUE(PostMessageW(window, WM_USER + 1, 11, 12));
  // DefWindowProcW answers WM_CLOSE by destroying the window, which brings WM_DESTROY, then
  // PostQuitMessage(7) and the end of the loop.
  ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
  w.join();
  EXPECT_EQ(w.quitCode, 7);
  // The list is exact, so the ShowWindow calls and the refused DestroyWindow above must have left
  // no message behind.
  EXPECT_EQ(w.journal.messages(),
            (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_USER + 1, WM_CLOSE, WM_DESTROY, WM_NCDESTROY}));
  for (const auto& seen : w.journal.seen) EXPECT_EQ(seen.thread, w.threadId) << "message " << seen.message;
  // Index 2 is the posted WM_USER + 1, after WM_NCCREATE and WM_CREATE.
  EXPECT_EQ(w.journal.seen[2].wParam, 11u);
  EXPECT_EQ(w.journal.seen[2].lParam, 12);

  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(PostMessageW(window, WM_CLOSE, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 0);

  // Created after the first window is gone, so a handle value that was recycled would show up
  // here.
  WindowThread next;
  HWND another = next.start();
  EXPECT_NE(another, window) << "handles are never reused";
  PostMessageW(another, WM_CLOSE, 0, 0);
  next.join();
}

// A thread that ends without closing its window takes the window with it.
TEST_F(WindowingTest, WindowsGoWithTheirThread) {
  // Declared outside the thread because the window keeps a pointer to it until the thread has
  // ended.
  Journal journal;
  HWND window = nullptr;
  std::thread([&] {
    window = CreateWindowExW(0, kClass, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, &journal);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_TRUE(WTSRegisterSessionNotification(window, NOTIFY_FOR_ALL_SESSIONS));
  }).join();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(IsWindow(window));
  // The registration was for all sessions, so a surviving one would match session 1 and make the
  // count 1.
  EXPECT_EQ(platform::postSessionChange(WTS_SESSION_LOCK, 1), 0u) << "its registration went with it";
}

TEST_F(WindowingTest, CreationFailures) {
  Journal refusing;
  refusing.ncCreateAnswer = FALSE;
  EXPECT_EQ(CreateWindowExW(0, kClass, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, &refusing), nullptr);
  // The procedure stored the journal before refusing, so WM_NCDESTROY is still logged. No
  // WM_DESTROY comes, so no quit is posted to the test's thread.
  EXPECT_EQ(refusing.messages(), (std::vector<UINT>{WM_NCCREATE, WM_NCDESTROY}));

  EXPECT_EQ(CreateWindowExW(0, u"No Such Class", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
  // Classes belong to their instance.
  EXPECT_EQ(CreateWindowExW(0, kClass, u"", 0, 0, 0, 0, 0, nullptr, nullptr, reinterpret_cast<HINSTANCE>(0x1000),
                            nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));

  WNDCLASSW again{};
  again.lpfnWndProc = journalProc;
  // The same name as kClass in capitals.
  again.lpszClassName = u"WINDOWING TEST CLASS";
  EXPECT_EQ(RegisterClassW(&again), 0) << "names compare without letter case";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
  EXPECT_FALSE(IsWindow(nullptr));
  EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(0x1234560)));
  EXPECT_TRUE(IsWindow(GetDesktopWindow()));
}

TEST_F(WindowingTest, WindowLongs) {
  Journal journal;
  HWND window = CreateWindowExW(0, kClass, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, &journal);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&journal));
  EXPECT_EQ(SetWindowLongPtrW(window, GWLP_USERDATA, 5), reinterpret_cast<LONG_PTR>(&journal)) << "the previous value";
  EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 5);
  EXPECT_EQ(GetWindowLongPtrW(window, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&journalProc));
  // The class was registered with no extra window bytes, so a positive index such as 8 points at
  // nothing.
  EXPECT_EQ(GetWindowLongPtrW(window, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
  // The procedure treats the user data as a Journal pointer. It must be put back before
  // DestroyWindow sends messages, or the 5 would be dereferenced.
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&journal));
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_FALSE(IsWindow(window));
}

// Posted messages come in order, filtered by window and range; WM_QUIT once they were taken.
TEST_F(WindowingTest, QueueOrderAndFilters) {
  Journal journal;
  HWND window = CreateWindowExW(0, kClass, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, &journal);
  ASSERT_NE(window, nullptr);
  // Posted first and taken last of the three, which shows that the filters below pass over it
  // without dropping it.
  ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 5, 0, 0));  // a thread message
  ASSERT_TRUE(PostMessageW(window, WM_USER + 1, 0, 0));
  ASSERT_TRUE(PostMessageW(window, WM_USER + 2, 0, 0));
  // Called before anything is read, yet WM_QUIT must not overtake the messages still waiting.
  PostQuitMessage(3);
  MSG message{};
  // The range admits WM_USER + 2 alone, so it is taken ahead of the two messages posted earlier.
  ASSERT_EQ(GetMessageW(&message, window, WM_USER + 2, WM_USER + 2), TRUE);
  EXPECT_EQ(message.message, static_cast<UINT>(WM_USER + 2));
  // A range of 0 to 0 means no range filter; the window filter still holds back the thread
  // message.
  ASSERT_EQ(GetMessageW(&message, window, 0, 0), TRUE);
  EXPECT_EQ(message.message, static_cast<UINT>(WM_USER + 1));
  ASSERT_EQ(GetMessageW(&message, nullptr, 0, 0), TRUE);
  EXPECT_EQ(message.message, static_cast<UINT>(WM_USER + 5));
  EXPECT_EQ(message.hwnd, nullptr);
  EXPECT_EQ(DispatchMessageW(&message), 0) << "a thread message reaches no procedure";
  EXPECT_EQ(GetMessageW(&message, nullptr, 0, 0), 0);
  EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(message.wParam, 3u);

  // The -1 is why a loop that tests only for non-zero would not stop on a bad handle.
  EXPECT_EQ(GetMessageW(&message, reinterpret_cast<HWND>(0x1234560), 0, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_TRUE(DestroyWindow(window));
}

// Session changes reach the windows registered for them, in their own session or in all.
TEST_F(WindowingTest, SessionChangesReachRegisteredWindows) {
  platform::ProcessFacts facts;
  // Makes session 2 the own session: the rows with session 2 concern it, those with 5 and 1
  // concern others.
  facts.processSessionId = 2;
  platform::setProcessFacts(facts);
  WindowThread own, all, none;
  HWND ownWindow = own.start(NOTIFY_FOR_THIS_SESSION);
  HWND allWindow = all.start(NOTIFY_FOR_ALL_SESSIONS);
  HWND unregistered = none.start(NOTIFY_FOR_THIS_SESSION, false);
  ASSERT_NE(ownWindow, nullptr);
  ASSERT_NE(allWindow, nullptr);
  ASSERT_NE(unregistered, nullptr);
  // 2 is neither of the two flags. The failed call must leave the earlier registration alone,
  // since the rows below still reach this window.
  EXPECT_FALSE(WTSRegisterSessionNotification(ownWindow, 2));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  struct Row {
    const char* name;
    DWORD code;
    DWORD session;
    // How many windows get the change: 2 for the own session (own and all), 1 for another session
    // (all), 0 for an unknown code. The loop also derives the expected logs from it.
    std::size_t reached;
  };
  const Row rows[] = {
      {"lock of the own session", WTS_SESSION_LOCK, 2, 2},
      {"console disconnect of another session", WTS_CONSOLE_DISCONNECT, 5, 1},
      {"logoff of another session", WTS_SESSION_LOGOFF, 1, 1},
      {"unlock of the own session", WTS_SESSION_UNLOCK, 2, 2},
      {"no such code", 0, 2, 0},
      {"remote control is no code of the model", 9, 2, 0},
  };
  // These grow with the rows because the journals are not cleared. After the second row own still
  // holds just the lock, while all holds the lock and the disconnect; after the fourth they hold
  // two and four entries.
  std::vector<std::pair<DWORD, LPARAM>> expectOwn, expectAll;
  for (const auto& row : rows) {
    // Handled when the call returns: no waiting in the test.
    EXPECT_EQ(platform::postSessionChange(row.code, row.session), row.reached) << row.name;
    if (row.reached == 0) continue;
    expectAll.emplace_back(row.code, row.session);
    if (row.reached == 2) expectOwn.emplace_back(row.code, row.session);
    // Reduces a log entry to code and session, since wParam carries the code and lParam the
    // session id.
    const auto pairs = [](const std::vector<Seen>& seen) {
      std::vector<std::pair<DWORD, LPARAM>> out;
      for (const auto& s : seen) out.emplace_back(static_cast<DWORD>(s.wParam), s.lParam);
      return out;
    };
    EXPECT_EQ(pairs(own.journal.sessionChanges()), expectOwn) << row.name;
    EXPECT_EQ(pairs(all.journal.sessionChanges()), expectAll) << row.name;
    EXPECT_TRUE(none.journal.sessionChanges().empty()) << row.name;
  }

  ASSERT_TRUE(PostMessageW(allWindow, WM_USER, 0, 0));
  EXPECT_TRUE(WTSUnRegisterSessionNotification(allWindow));
  // Session 5 concerns only the window that had registered for all sessions, so 0 proves its
  // removal; a lock of session 2 would still reach own.
  EXPECT_EQ(platform::postSessionChange(WTS_SESSION_LOCK, 5), 0u);
  // The threads would otherwise still be joinable when the three objects are destroyed.
  for (auto* w : {&own, &all, &none}) {
    PostMessageW(w == &own ? ownWindow : w == &all ? allWindow : unregistered, WM_CLOSE, 0, 0);
    w->join();
  }
}

}  // namespace

TEST_F(WindowingTest, FindWindowMatchesClassAndTitleWithoutLetterCase) {
  Journal journal;
  HWND window = CreateWindowExW(0, kClass, u"Finder Window", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, &journal);
  ASSERT_NE(window, nullptr);
  struct Row {
    const char* name;
    const char16_t* className;
    const char16_t* title;
    bool found;
  };
  for (const Row& row : {Row{"title, any class", nullptr, u"Finder Window", true},
                         Row{"title in other letter case", nullptr, u"FINDER window", true},
                         Row{"class and title", u"windowing test class", u"Finder Window", true},
                         Row{"other class", u"Other Class", u"Finder Window", false},
                         Row{"other title", nullptr, u"Finder", false}}) {
    SCOPED_TRACE(row.name);
    // Compared with this window rather than with null, so finding some other window counts as a
    // miss. The title has to match as a whole: "Finder" does not find "Finder Window".
    EXPECT_EQ(FindWindowW(row.className, row.title) == window, row.found);
  }
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_EQ(FindWindowW(nullptr, u"Finder Window"), nullptr) << "a window that went is not found";
}

// A message sent to another thread's window is handled on that thread while it reads its queue;
// WM_COPYDATA reaches it as a copy.
TEST_F(WindowingTest, SentMessagesAreHandledOnTheWindowsThread) {
  WindowThread w;
  HWND window = w.start(NOTIFY_FOR_THIS_SESSION, false, u"Copy Target");
  ASSERT_NE(window, nullptr);
  std::vector<std::uint8_t> data{1, 2, 3, 4, 5};
  COPYDATASTRUCT record{0x1389, static_cast<DWORD>(data.size()), data.data()};
  DWORD_PTR answer = 0;
  ASSERT_TRUE(SendMessageTimeoutW(window, WM_COPYDATA, 9, reinterpret_cast<LPARAM>(&record), SMTO_ABORTIFHUNG,
                                  5000, &answer));
  EXPECT_EQ(answer, 77u);
  // SendMessageW returns once the message has been handled, so the log is complete for the checks
  // below.
  EXPECT_EQ(SendMessageW(window, WM_USER + 3, 1, 2), 0) << "DefWindowProcW's answer";
  {
    // The window's thread is still in its loop here, so the lock is needed, unlike after a join.
    std::lock_guard<std::mutex> lock(w.journal.mutex);
    EXPECT_EQ(w.journal.copiedKind, 0x1389u);
    EXPECT_EQ(w.journal.copied, data);
    // WM_NCCREATE, WM_CREATE, WM_COPYDATA and WM_USER + 3; the copy record is therefore at index
    // 2.
    ASSERT_GE(w.journal.seen.size(), 4u);
    EXPECT_NE(w.journal.seen[2].lParam, reinterpret_cast<LPARAM>(&record)) << "the receiver gets its own record";
    EXPECT_EQ(w.journal.seen[2].wParam, 9u);
    for (const auto& seen : w.journal.seen) EXPECT_EQ(seen.thread, w.threadId) << "message " << seen.message;
  }

  // cbData still says 5.
  record.lpData = nullptr;
  EXPECT_FALSE(SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record), 0, 5000, &answer));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "data announced but missing";
  PostMessageW(window, WM_CLOSE, 0, 0);
  w.join();
  EXPECT_FALSE(SendMessageTimeoutW(window, WM_USER, 0, 0, 0, 5000, &answer));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

  // On the window's own thread the procedure is called at once.
  Journal own;
  // This thread runs no message loop, so the answer below can only come from a direct call.
  HWND mine = CreateWindowExW(0, kClass, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, &own);
  std::uint8_t byte = 42;
  COPYDATASTRUCT small{7, 1, &byte};
  EXPECT_EQ(SendMessageW(mine, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&small)), 77);
  EXPECT_EQ(own.copied, std::vector<std::uint8_t>{42});
  DestroyWindow(mine);
}

// A window whose thread does not read its queue: the send gives up at its time-out and is
// withdrawn; a thread that ends releases the sender waiting for it.
TEST_F(WindowingTest, SendGivesUpOnAThreadThatDoesNotAnswer) {
  std::promise<void> go;
  // Shared because the lambda that captures it goes into a std::function, which needs a copyable
  // callable; a plain future can only be moved.
  std::shared_future<void> started = go.get_future().share();
  WindowThread w;
  // The wait runs after the handle has been handed over, so start() returns while the thread is
  // not reading its queue.
  HWND window = w.start(NOTIFY_FOR_THIS_SESSION, false, u"Busy", [started] { started.wait(); });
  ASSERT_NE(window, nullptr);
  DWORD_PTR answer = 0;
  EXPECT_FALSE(SendMessageTimeoutW(window, WM_USER + 5, 0, 0, SMTO_BLOCK, 20, &answer));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  // Must come before the next send, which has no time-out and would otherwise never return.
  go.set_value();
  EXPECT_TRUE(SendMessageTimeoutW(window, WM_USER + 6, 0, 0, SMTO_BLOCK, INFINITE, &answer));
  const std::vector<UINT> seen = w.journal.messages();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), static_cast<UINT>(WM_USER + 5)), 0) << "the withdrawn message";
  PostMessageW(window, WM_CLOSE, 0, 0);
  w.join();

  // The window's thread ends without ever reading its queue.
  std::promise<void> leave;
  std::shared_future<void> leaving = leave.get_future().share();
  Journal journal;
  std::promise<HWND> made;
  std::thread quitter([&] {
    made.set_value(CreateWindowExW(0, kClass, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, &journal));
    // Holds the window alive without a message loop until the test lets the thread end.
    leaving.wait();
  });
  HWND doomed = made.get_future().get();
  std::thread sender([&] {
    DWORD_PTR result = 0;
    EXPECT_FALSE(SendMessageTimeoutW(doomed, WM_USER + 7, 0, 0, 0, INFINITE, &result));
    // Read inside this thread because the last error is kept per thread.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  });
  // The sender may not have begun its call yet. Either order passes, since a send to a window
  // already gone fails with the same error as one cut short by the thread's end.
  leave.set_value();
  quitter.join();
  sender.join();
}
