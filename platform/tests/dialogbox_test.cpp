/*
 * Checks modal dialogs, MulDiv, and the bitmap and drawing calls. A dialog test queues a script in
 * ScriptedUi and calls DialogBoxParamW with the template that the fixture registers. The script's
 * inputs reach the dialog and its Procedure until EndDialog sets the result, and modalRuns tells
 * afterwards what was delivered. Procedure and CountingMaker keep their records in static members,
 * so the fixture and the bitmap test set these back before they start.
 */
#include "platform/dialogbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/scriptedui.h"
#include "platform/winerror.h"

namespace {

using platform::ModalDialogState;
using platform::ModalInput;
using platform::testing::ScriptedUi;

// The fixture registers its template under this number, and kTemplate + 1 serves as one that is
// not registered.
constexpr int kTemplate = 9001;

// The answer -1 covers both a zero divisor and a result that does not fit an int, such as
// 0x7FFFFFFF * 4, so a caller cannot tell either from a true -1.
TEST(MulDiv, RoundsHalfAwayFromZero) {
  struct Row {
    int number, numerator, denominator, expected;
  };
  const Row rows[] = {
      {11, 96, 72, 15},   // 14.67
      {10, 96, 72, 13},   // 13.33
      {11, 144, 72, 22},  // exact
      {-11, 96, 72, -15},
      {11, -96, 72, -15},
      {3, 1, 2, 2},  // 1.5
      {-3, 1, 2, -2},
      {1, 1, 0, -1},  // no divisor
      {0x7FFFFFFF, 4, 1, -1},  // too large
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.number);
    EXPECT_EQ(MulDiv(row.number, row.numerator, row.denominator), row.expected);
  }
}

// A small dialog whose procedure records what it is sent, leaves the focus to the dialog and
// ends it on any command.
struct Procedure {
  static INT_PTR run(HWND window, UINT message, WPARAM, LPARAM lParam) {
    if (message == WM_INITDIALOG) s_window = window;
    if (message == WM_CTLCOLORSTATIC) ++s_colourQueries;
    // The 77 is what DialogBoxParamW returns, so a test that sees it knows that the dialog ended
    // by this line.
    if (message == WM_COMMAND || message == WM_CLOSE) EndDialog(window, 77);
    (void)lParam;
    // FALSE leaves every other message to the default handling of the dialog.
    return message == WM_INITDIALOG ? TRUE : FALSE;
  }
  // Atomic because a dialog may run on a thread of its own while the test reads the handle.
  static inline std::atomic<HWND> s_window{nullptr};
  static inline std::atomic<int> s_colourQueries{0};
};

class DialogBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Procedure::s_window = nullptr;
    Procedure::s_colourQueries = 0;
    auto dialog = std::make_shared<platform::DialogTemplate>(platform::DialogTemplate{
        WS_POPUP | WS_CAPTION, 0, 0, 0, 100, 40, u"MS Shell Dlg", 8, u"Caption",
        {{IDOK, platform::ControlKind::Button, u"OK", 10, 20, 40, 14, WS_CHILD | WS_TABSTOP | BS_DEFPUSHBUTTON, 0},
         {10, platform::ControlKind::Edit, nullptr, 10, 4, 60, 12, WS_CHILD | WS_TABSTOP | ES_NUMBER, 0},
         {11, platform::ControlKind::Static, u"label", 70, 4, 30, 12, WS_CHILD, 0}}});
    // The resource that was there before is kept and put back in TearDown, so the registration
    // does not outlast the test.
    m_previous = platform::setDialogResource(kTemplate, dialog);
  }
  void TearDown() override { platform::setDialogResource(kTemplate, m_previous); }

  INT_PTR show(HWND parent = nullptr) {
    return DialogBoxParamW(nullptr, MAKEINTRESOURCEW(kTemplate), parent, &Procedure::run, 0);
  }

  ScriptedUi ui;
  std::shared_ptr<const platform::DialogTemplate> m_previous;
};

TEST_F(DialogBoxTest, RunsUntilEndDialogAndDeliversInOrder) {
  // One step without a check that presses Return. The default push button IDOK turns the key into
  // WM_COMMAND, on which the procedure ends the dialog.
  ui.modalScripts.push_back({{{}, {ModalInput::Key, 0, {}, VK_RETURN}}});
  EXPECT_EQ(show(), 77);
  const auto runs = ui.modalRuns();
  ASSERT_EQ(runs.size(), 1u);
  const ModalDialogState& final = runs[0].final;
  EXPECT_EQ(final.messages,
            (std::vector<UINT>{WM_INITDIALOG, WM_ERASEBKGND, WM_CTLCOLORSTATIC, WM_COMMAND, WM_DESTROY}));
  EXPECT_EQ(Procedure::s_colourQueries, 1) << "one static control";
  // Horizontal dialog units are quarters of the average character width and vertical ones eighths
  // of its height, here 6 and 13 pixels: 100 * 6 / 4 = 150 and 40 * 13 / 8 = 65.
  EXPECT_EQ(final.clientWidth, 150);  // 100 dialog units at 6/4
  EXPECT_EQ(final.clientHeight, 65);  // 40 at 13/8
  EXPECT_EQ(final.caption, u"Caption");
  EXPECT_EQ(final.focus, IDOK) << "WM_INITDIALOG answered TRUE: the first tab stop has it";
}

TEST_F(DialogBoxTest, EndDialogFromAnotherThreadEndsAWaitingDialog) {
  std::promise<void> open;
  ui.modalScripts.push_back({{[&](const ModalDialogState&) { open.set_value(); }, {ModalInput::Wait}}});
  std::future<INT_PTR> result = std::async(std::launch::async, [this] { return show(); });
  // The dialog runs on the other thread, so s_window may be read only after the script's step has
  // reported that the dialog is up.
  open.get_future().wait();
  const HWND window = Procedure::s_window;
  // Ends with 5 and not with the procedure's 77, so the result can be traced to this call.
  EXPECT_EQ(EndDialog(window, 5), TRUE);
  EXPECT_EQ(result.get(), 5);
  // The handle is gone with its dialog, and never stands for another one.
  SetLastError(0);
  EXPECT_EQ(EndDialog(window, 5), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(SetPropW(window, u"p", window), FALSE);
  EXPECT_EQ(GetDlgItem(window, IDOK), nullptr);
}

// ES_NUMBER drops the x and the accented letter, which leaves 1234. Four bytes hold three digits
// and the terminator, so the read gives 123 and a count of 3.
TEST_F(DialogBoxTest, EditTextIsReadWithinTheBuffer) {
  std::string read;
  UINT count = 0;
  ui.modalScripts.push_back({{{}, {ModalInput::Type, 10, u"12x34\u00e9"}},
                             {[&](const ModalDialogState& state) {
                                char small[4] = {'z', 'z', 'z', 'z'};
                                count = GetDlgItemTextA(state.window, 10, small, sizeof small);
                                // Taken before the two calls below, which are given the same
                                // buffer.
                                read.assign(small);
                                EXPECT_EQ(GetDlgItemTextA(state.window, 10, small, 0), 0u);
                                EXPECT_EQ(GetDlgItemTextA(state.window, 99, small, sizeof small), 0u);
                              },
                              {ModalInput::Close}}});
  EXPECT_EQ(show(), 77);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(read, "123") << "digits only, cut to the buffer with its terminator";
}

// A parent that is no window gives 0, while a missing template and a window that cannot be made
// give -1.
TEST_F(DialogBoxTest, RefusedDialogs) {
  EXPECT_EQ(show(reinterpret_cast<HWND>(0x1234)), 0) << "a parent that is no window";
  EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(kTemplate + 1), nullptr, &Procedure::run, 0), -1);
  ui.failModalCreation = true;
  EXPECT_EQ(show(GetDesktopWindow()), -1);
  EXPECT_EQ(Procedure::s_window.load(), nullptr) << "no message reached the procedure";
}

// Uses no fixture and so has no ScriptedUi. With nothing to show a window on, the call returns at
// once as if the user had cancelled.
TEST(DialogBoxHeadless, ShowsNothing) {
  EXPECT_FALSE(platform::canShowWindows());
  EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(kTemplate), nullptr, &Procedure::run, 0), IDCANCEL);
}

// A resource registered by its maker is made at its first use, once; a maker that gives nothing
// leaves the resource missing and is asked again at the next use.
struct CountingMaker {
  static std::shared_ptr<const platform::Picture> make() {
    // Counted before the failure is decided, so a try that gives nothing counts as well.
    ++s_calls;
    if (s_fail) return nullptr;
    auto picture = std::make_shared<platform::Picture>();
    picture->width = 2;
    picture->height = 1;
    picture->pixels = {RGB(1, 2, 3), RGB(4, 5, 6)};
    return picture;
  }
  static inline int s_calls = 0;
  static inline bool s_fail = false;
};

TEST(Drawing, BitmapResourceMadeAtItsFirstUse) {
  constexpr int kMade = 9101;
  CountingMaker::s_calls = 0;
  CountingMaker::s_fail = true;
  platform::setBitmapResourceMaker(kMade, &CountingMaker::make);
  EXPECT_EQ(CountingMaker::s_calls, 0) << "nothing made at registration";
  EXPECT_EQ(LoadBitmapW(nullptr, MAKEINTRESOURCEW(kMade)), nullptr);
  CountingMaker::s_fail = false;
  std::vector<HBITMAP> loaded;
  for (int i = 0; i < 2; ++i) loaded.push_back(LoadBitmapW(nullptr, MAKEINTRESOURCEW(kMade)));
  EXPECT_EQ(CountingMaker::s_calls, 2) << "one failed try, then made once for both loads";
  for (const HBITMAP bitmap : loaded) {
    BITMAP info{};
    ASSERT_EQ(GetObjectW(bitmap, sizeof info, &info), static_cast<int>(sizeof info));
    EXPECT_EQ(info.bmWidth, 2);
    EXPECT_EQ(DeleteObject(bitmap), TRUE);
  }
  // Setting nullptr hands back the picture that the maker made and drops the maker too, so the
  // next load fails without another call to it.
  const std::shared_ptr<const platform::Picture> removed = platform::setBitmapResource(kMade, nullptr);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->at(1, 0), RGB(4, 5, 6));
  EXPECT_EQ(LoadBitmapW(nullptr, MAKEINTRESOURCEW(kMade)), nullptr) << "removed with its maker";
  EXPECT_EQ(CountingMaker::s_calls, 2);
}

TEST(Drawing, ObjectLifetimes) {
  // Only the difference matters, because objects from elsewhere may be alive already.
  const std::size_t before = platform::liveDrawingObjects();
  const HDC screen = GetDC(nullptr);
  EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSY), 96);
  const HDC memory = CreateCompatibleDC(screen);
  const HBITMAP bitmap = CreateCompatibleBitmap(screen, 4, 2);
  EXPECT_EQ(CreateCompatibleBitmap(screen, 0, 2), nullptr);
  // The displaced bitmap is kept because selecting it back is what frees the test's own bitmap for
  // deletion.
  const HGDIOBJ displaced = SelectObject(memory, bitmap);
  ASSERT_NE(displaced, nullptr) << "a memory DC starts with a bitmap of its own";
  EXPECT_EQ(DeleteObject(bitmap), FALSE) << "still selected";
  BITMAP info{};
  ASSERT_EQ(GetObjectW(bitmap, sizeof info, &info), static_cast<int>(sizeof info));
  EXPECT_EQ(info.bmWidth, 4);
  EXPECT_EQ(info.bmHeight, 2);
  EXPECT_EQ(SelectObject(memory, displaced), bitmap);
  EXPECT_EQ(DeleteObject(bitmap), TRUE);
  EXPECT_EQ(DeleteObject(bitmap), FALSE) << "gone";
  EXPECT_EQ(DeleteObject(GetStockObject(NULL_BRUSH)), TRUE) << "stock objects stay";
  // A call that does not suit the kind of DC fails and leaves the DC alive, so the matching call
  // after it still succeeds. The screen DC shows the same the other way round.
  EXPECT_EQ(ReleaseDC(nullptr, memory), 0) << "a memory DC is deleted, not released";
  EXPECT_EQ(DeleteDC(memory), TRUE);
  EXPECT_EQ(DeleteDC(screen), FALSE);
  EXPECT_EQ(ReleaseDC(nullptr, screen), 1);
  EXPECT_EQ(platform::liveDrawingObjects(), before);
}

}  // namespace
