/*
 * Drives the PIN dialog with a scripted user and checks what it shows, what it returns and that it
 * releases what it created. A test queues a list of steps in ScriptedUi before doModal; the modal
 * loop plays them, and the recorded ModalRun holds a state for each step reached and a final one.
 * A script has to close the dialog itself unless the test ends it in another way. Counts of live
 * drawing objects before and after show whether fonts, brushes and bitmaps were released.
 */
#include "minidriver/ui/pindialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialogbox.h"
#include "platform/testing/scriptedui.h"
#include "scframework/biometric/tests/wipecheck.h"
#include "platform/userinterface.h"

namespace {

namespace md = kelvane::minidriver;
using platform::ModalDialogState;
using platform::ModalInput;
using platform::testing::ModalStep;
using platform::testing::ScriptedUi;

const HINSTANCE kModule = reinterpret_cast<HINSTANCE>(0x5150);

// A step is a callback on the dialog's state followed by one input; these helpers leave the
// callback empty.
ModalStep type(const std::u16string& text) { return {{}, {ModalInput::Type, md::kPinDialogEntry, text}}; }
ModalStep press(int button) { return {{}, {ModalInput::Command, button}}; }
ModalStep key(WPARAM which) { return {{}, {ModalInput::Key, 0, {}, which}}; }
ModalStep closeCommand() { return {{}, {ModalInput::Close}}; }
ModalStep tick(UINT_PTR timer) { return {{}, {ModalInput::Timer, 0, {}, 0, timer}}; }

std::string clearValue(const md::PinDialog& dialog) {
  std::vector<std::uint8_t> bytes;
  dialog.value().getValue(bytes);
  return std::string(bytes.begin(), bytes.end());
}

std::unique_ptr<md::PinDialog> makeDialog() {
  return std::make_unique<md::PinDialog>(kModule, u"Windows Security", u"Smart card", u"Enter the pairing code",
                                         u"Pairing code");
}

class PinDialogTest : public ::testing::Test {
 protected:
  // Shows a dialog with the script; the dialog's result, its value and its run.
  INT_PTR show(std::vector<ModalStep> script, std::string* value = nullptr) {
    ui.modalScripts.push_back(std::move(script));
    auto dialog = makeDialog();
    const INT_PTR result = dialog->doModal(nullptr);
    // The value belongs to the dialog object, so it is read after the modal loop has ended and
    // before the object goes out of scope.
    if (value != nullptr) *value = clearValue(*dialog);
    return result;
  }
  platform::testing::ModalRun lastRun() const {
    const auto runs = ui.modalRuns();
    // Calling back() on an empty list would be undefined; an empty run makes the checks on its
    // steps fail instead.
    return runs.empty() ? platform::testing::ModalRun{} : runs.back();
  }

  ScriptedUi ui;
  // The baseline is taken after ui is built and before a dialog exists, so a test compares with
  // its own start and not with zero.
  const std::size_t m_objectsBefore = platform::liveDrawingObjects();
};

TEST_F(PinDialogTest, ShowsTheTextsInTheirFontsAndColoursOverThePicture) {
  EXPECT_TRUE(platform::canShowWindows()) << "the scripted user sees windows";
  struct Row {
    int dpi;
    int titleHeight;
    int textHeight;
  };
  // MulDiv rounds: 11 points at 96 dpi are 14.67 pixels, so 15.
  for (const Row& row : {Row{96, -15, -13}, Row{144, -22, -20}}) {
    SCOPED_TRACE(row.dpi);
    ui.dpi = row.dpi;
    ASSERT_EQ(show({key(VK_ESCAPE)}), IDCANCEL);
    const platform::testing::ModalRun run = lastRun();
    // Esc is the single step, so steps[0] is the dialog as it first appeared.
    ASSERT_EQ(run.steps.size(), 1u);
    const ModalDialogState& shown = run.steps[0];
    EXPECT_EQ(shown.caption, u"[Kelvane] Windows Security");
    EXPECT_EQ(shown.control(md::kPinDialogMainTitle)->text, u"Smart card");
    EXPECT_EQ(shown.control(md::kPinDialogText)->text, u"Enter the pairing code");
    EXPECT_EQ(shown.control(md::kPinDialogLabel)->text, u"Pairing code");

    const auto& title = shown.control(md::kPinDialogMainTitle)->font;
    ASSERT_TRUE(title.has_value());
    EXPECT_EQ(title->face, u"Arial unicode MS");
    EXPECT_EQ(title->weight, 700);
    EXPECT_EQ(title->height, row.titleHeight);
    EXPECT_EQ(title->quality, static_cast<DWORD>(ANTIALIASED_QUALITY));
    EXPECT_TRUE(shown.control(md::kPinDialogMainTitle)->fontRedrawn);
    const auto& label = shown.control(md::kPinDialogLabel)->font;
    ASSERT_TRUE(label.has_value());
    EXPECT_EQ(label->face, u"Arial");
    EXPECT_EQ(label->weight, 400);
    EXPECT_EQ(label->height, row.textHeight);
    EXPECT_FALSE(shown.control(md::kPinDialogText)->font.has_value()) << "the body keeps the dialog's font";

    for (const int id : {md::kPinDialogMainTitle, md::kPinDialogText, md::kPinDialogLabel}) {
      SCOPED_TRACE(id);
      const platform::ControlState& control = *shown.control(id);
      ASSERT_TRUE(control.coloured);
      EXPECT_EQ(control.textColor, id == md::kPinDialogMainTitle ? RGB(0, 50, 150) : RGB(0, 0, 0));
      // With a transparent background and the null brush, the picture stays visible behind the
      // texts.
      EXPECT_EQ(control.backgroundMode, TRANSPARENT);
      EXPECT_EQ(control.brush, GetStockObject(NULL_BRUSH));
    }
    EXPECT_EQ(shown.focus, md::kPinDialogEntry);
    const DWORD entryStyle = shown.control(md::kPinDialogEntry)->style;
    EXPECT_EQ(entryStyle & (ES_PASSWORD | ES_NUMBER), static_cast<DWORD>(ES_PASSWORD | ES_NUMBER))
        << "masked, digits only";
    EXPECT_GE(shown.foregroundRequests, 1);
    // The timer that brings the focus back to the entry field, still pending at this point.
    EXPECT_EQ(shown.timers.count(1), 1u);
    EXPECT_EQ(shown.properties.count(md::kPinDialogProperty), 1u);

    // The picture stretched over the client area: its white top, the grey strip at the bottom.
    const platform::Picture& surface = shown.surface;
    ASSERT_GT(surface.width, 0);
    // Sampled in the middle column, two pixels from the top and from the bottom edge, one point in
    // each part of the picture.
    EXPECT_EQ(surface.at(surface.width / 2, 2), RGB(255, 255, 255));
    EXPECT_EQ(surface.at(surface.width / 2, surface.height - 2), RGB(240, 240, 240));

    const ModalDialogState& final = run.final;
    EXPECT_TRUE(final.properties.empty());
    // Set once and removed once: Windows expects a program to remove its window properties before
    // the window is destroyed.
    EXPECT_EQ(final.propertyChanges,
              (std::vector<std::pair<std::u16string, bool>>{{md::kPinDialogProperty, true}, {md::kPinDialogProperty, false}}));
    EXPECT_EQ(final.messages.back(), static_cast<UINT>(WM_DESTROY));
    EXPECT_EQ(platform::liveDrawingObjects(), m_objectsBefore) << "background and fonts released";
  }
}

TEST_F(PinDialogTest, UserActions) {
  struct Row {
    const char* name;
    std::vector<ModalStep> script;
    INT_PTR result;
    std::string value;
  };
  const std::string seventy(70, '7');
  // In the first row, OK on the empty field is refused, and the second OK accepts the 5 typed in
  // between. The Esc, Cancel and Close rows type 1234 first, so their empty value shows that a
  // cancelled entry is dropped.
  const Row rows[] = {
      {"OK with an empty field stays open", {press(IDOK), type(u"5"), press(IDOK)}, IDOK, "5"},
      {"digits and OK", {type(u"1234"), press(IDOK)}, IDOK, "1234"},
      {"digits and Enter", {type(u"1234"), key(VK_RETURN)}, IDOK, "1234"},
      {"what is not a digit is not taken", {type(u"12ab3-4"), press(IDOK)}, IDOK, "1234"},
      {"70 digits: the first 63", {type(std::u16string(seventy.begin(), seventy.end())), press(IDOK)}, IDOK,
       std::string(63, '7')},
      {"Esc", {type(u"1234"), key(VK_ESCAPE)}, IDCANCEL, ""},
      {"Cancel", {type(u"1234"), press(IDCANCEL)}, IDCANCEL, ""},
      {"Close", {type(u"1234"), closeCommand()}, IDCANCEL, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No row expects this text, so a value that was not written back is noticed.
    std::string value = "unset";
    EXPECT_EQ(show(row.script, &value), row.result);
    EXPECT_EQ(value, row.value);
    const platform::testing::ModalRun run = lastRun();
    EXPECT_TRUE(run.destroyed);
    // A dialog that closed early would record fewer steps: if OK accepted an empty field, the
    // first row would have one instead of three.
    EXPECT_EQ(run.steps.size(), row.script.size()) << "each step reached an open dialog";
    EXPECT_TRUE(run.final.timers.empty());
  }
}

TEST_F(PinDialogTest, TheTimerRefocusesTheFieldOnce) {
  // Another window took the focus; the timer brings the dialog back and the focus into the field.
  ModalStep takeFocus{[](const ModalDialogState& state) { SetFocus(GetDlgItem(state.window, IDOK)); },
                      {ModalInput::Wait}};
  // Replaces the Wait but keeps the callback, so the focus moves to the OK button just before
  // timer 1 fires.
  takeFocus.input = tick(1).input;
  ASSERT_EQ(show({takeFocus, tick(1), key(VK_ESCAPE)}), IDCANCEL);
  const platform::testing::ModalRun run = lastRun();
  ASSERT_EQ(run.steps.size(), 3u);
  // This state was recorded before the callback moved the focus; the effect of the tick shows in
  // steps[1].
  EXPECT_EQ(run.steps[0].focus, md::kPinDialogEntry);
  EXPECT_EQ(run.steps[1].focus, md::kPinDialogEntry) << "back in the field after the tick";
  EXPECT_EQ(run.steps[1].foregroundRequests, run.steps[0].foregroundRequests + 1);
  EXPECT_TRUE(run.steps[1].timers.empty()) << "killed when it fired";
  int timerMessages = 0;
  for (const UINT message : run.final.messages) timerMessages += message == WM_TIMER;
  EXPECT_EQ(timerMessages, 1) << "the second tick finds no timer";
}

TEST_F(PinDialogTest, FailuresAndAbsentParts) {
  // No object: the dialog ends at once.
  ui.modalScripts.push_back({});
  // The last argument reaches the procedure with WM_INITDIALOG and normally carries the dialog
  // object; here it is 0.
  EXPECT_EQ(DialogBoxParamW(kModule, MAKEINTRESOURCEW(md::kPinDialogTemplate), nullptr, &md::PinDialog::dialogProc, 0),
            IDCANCEL);
  EXPECT_EQ(lastRun().final.messages, (std::vector<UINT>{WM_INITDIALOG, WM_DESTROY}));
  EXPECT_TRUE(lastRun().final.propertyChanges.empty());

  // No picture: plain button face, everything else works.
  const auto picture = platform::setBitmapResource(md::kPinDialogBackground, nullptr);
  std::string value;
  EXPECT_EQ(show({type(u"42"), press(IDOK)}, &value), IDOK);
  // Put back before the assertions, since a failing ASSERT leaves the test and later tests would
  // miss the picture.
  platform::setBitmapResource(md::kPinDialogBackground, picture);
  EXPECT_EQ(value, "42");
  const platform::testing::ModalRun plainRun = lastRun();
  ASSERT_FALSE(plainRun.steps.empty());
  const platform::Picture& plain = plainRun.steps[0].surface;
  for (const COLORREF pixel : plain.pixels) ASSERT_EQ(pixel, RGB(240, 240, 240));

  // The dialog cannot be created, or its parent is no window.
  ui.failModalCreation = true;
  // DialogBoxParamW reports a failed creation as -1 and an invalid parent window as 0, and doModal
  // passes both on.
  EXPECT_EQ(show({}, &value), -1);
  // value still held "42" from the run before, so this shows that it was read again and is empty.
  EXPECT_EQ(value, "");
  ui.failModalCreation = false;
  auto dialog = makeDialog();
  EXPECT_EQ(dialog->doModal(reinterpret_cast<HWND>(0x4321)), 0);
  EXPECT_EQ(platform::liveDrawingObjects(), m_objectsBefore);
}

TEST_F(PinDialogTest, DestroyedWhileOpenEndsTheDialogOnItsThread) {
  std::promise<void> open;
  // The callback reports that the dialog is open. Wait then supplies no closing input, so the
  // dialog can end only through its destruction.
  ui.modalScripts.push_back({{[&](const ModalDialogState&) { open.set_value(); }, {ModalInput::Wait}}});
  auto dialog = makeDialog();
  INT_PTR result = 0;
  // The thread uses a raw pointer, because this thread changes the unique_ptr while doModal is
  // still running.
  md::PinDialog* const shown = dialog.get();
  std::thread modal([&] { result = shown->doModal(nullptr); });
  open.get_future().wait();
  dialog.reset();  // returns once the dialog's procedure is done with the object
  // result is written by the modal thread, so it may be read only after the join.
  modal.join();
  EXPECT_EQ(result, IDCANCEL);
  const platform::testing::ModalRun run = lastRun();
  EXPECT_TRUE(run.destroyed);
  EXPECT_EQ(run.final.result, IDCANCEL);
  EXPECT_EQ(run.final.messages.back(), static_cast<UINT>(WM_DESTROY));
  EXPECT_EQ(platform::liveDrawingObjects(), m_objectsBefore);
}

// Uses no fixture: without a ScriptedUi object there is no user to see a window, so canShowWindows
// answers false here and true in the tests above.
TEST(PinDialogHeadless, AnswersCancelWithoutAWindow) {
  EXPECT_FALSE(platform::canShowWindows()) << "a pairing code is never asked through a dialog nobody sees";
  const std::size_t before = platform::liveDrawingObjects();
  auto dialog = makeDialog();
  // No script is queued, so the answer must come without a modal loop.
  EXPECT_EQ(dialog->doModal(nullptr), IDCANCEL);
  EXPECT_TRUE(dialog->value().empty());
  EXPECT_EQ(platform::liveDrawingObjects(), before) << "nothing was drawn";
}

// The entered value is kept in wiping storage: every block released after a confirmed entry was
// zeroed first.
TEST_F(PinDialogTest, TheValueIsWipedWhenReleased) {
  std::string value;
  int dirty = -1;
  {
    // show creates, confirms and destroys the dialog inside this block, so the storage of the
    // value is released while the check is active.
    const scframework::biometric::testing::WipeCheck check;
    EXPECT_EQ(show({type(u"918273"), press(IDOK)}, &value), IDOK);
    dirty = check.dirtyBlocks();
  }
  EXPECT_EQ(value, "918273");
  EXPECT_EQ(dirty, 0);
}

}  // namespace
