/*
 * Drives the keypad and fingerprint prompts against a fake card and a scripted dialog engine, then
 * checks the returned code, the attempt count, the dialogs and the message boxes. Some tests call
 * a whole prompt, which opens a dialog and runs the card operation on a worker thread; others run
 * just the dialog thread over a context record, to see what it stores while the worker is still
 * held. The shared script object steers the fake card: tests set results and tries beforehand, or
 * from hooks that run in the middle of the card operation. Latches fix the order of the two
 * threads, so no test depends on timing or sleeps. The text table must be installed before a
 * prompt runs or an expected text is looked up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/entry/prompts.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/ui/localizedtexts.h"
#include "minidriver/ui/pinpadprompts.h"
#include "minidriver/ui/taskdialogprompt.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "minidriver/settings/testing/cardsettings.h"
#include "platform/testing/scriptedui.h"
#include "platform/threads.h"
#include "platform/winerror.h"
#include "scframework/datamodel/credential.h"
#include "tests/host/fakesmartcard.h"

namespace {

namespace md = kelvane::minidriver;
using platform::DialogInput;
using platform::testing::ScriptedUi;
using scframework::datamodel::Credential;
using scframework::datamodel::PasswordCredential;

// The card error codes have their top bit set, so as a signed long they are negative. The cast
// makes them DWORD constants that can sit in brace-initialised tables, where a negative value
// would be a narrowing error.
constexpr DWORD code(long value) { return static_cast<DWORD>(value); }

// A manual-reset event the test owns.
class Latch {
 public:
  // Manual reset, initially closed: once opened it stays open, so a wait that starts after open()
  // returns at once and neither thread has to arrive first.
  Latch() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Latch() { CloseHandle(m_event); }
  void open() { SetEvent(m_event); }
  // There is no time limit here, so a test that forgets to open the latch hangs instead of
  // failing.
  void wait() { WaitForSingleObject(m_event, INFINITE); }

 private:
  HANDLE m_event;
};

// The fingerprint-service holder the fake card hands out; cancel opens a latch.
class CancelCounter : public md::SmartcardAuthenticatorServiceContainerInterface {
 public:
  explicit CancelCounter(Latch* onCancel = nullptr) : m_onCancel(onCancel) {}
  void cancel() override {
    ++cancels;
    if (m_onCancel != nullptr) m_onCancel->open();
  }
  bool initialize() override { return true; }
  void finalize() override {}
  // Returns at once and leaves the list unset; these tests look at when the holder is cancelled,
  // not at a capture.
  std::uint32_t getMinutiae(std::unique_ptr<scframework::biometric::MinutiaeList>&, std::uintptr_t, std::uint8_t,
                            std::int32_t, std::int32_t, void*, scframework::biometric::BioStatusCallback) override {
    return 4;
  }
  // Atomic because a cancel can come from the dialog's side or from the worker as it attaches the
  // holder, while the test reads the count.
  std::atomic<int> cancels{0};

 private:
  Latch* m_onCancel;
};

// Common ground for the prompt tests. Member order matters: card is built over script, so script
// has to be declared first, and later edits to script still reach the card.
class PromptTest : public ::testing::Test {
 protected:
  // Ownership of the table moves from the returned holder to the global, which TearDown empties
  // again. text() dereferences that global, so it works only between the two.
  void SetUp() override { g_localizedTexts.reset(makeBuiltInLocalizedTextMap().release()); }
  void TearDown() override { g_localizedTexts.reset(); }

  void setSetting(const char16_t* name, DWORD value) { m_settings.set(name, value); }
  static std::u16string text(const std::string& key) {
    return g_localizedTexts->lookupText(key, g_settings->getLanguage());
  }
  // Passes the attempts member as the output. It is not reset between calls, so a prompt that left
  // it unwritten would show the value of the previous call.
  DWORD pinPad(int operation, Credential* first, Credential* second = nullptr, bool allowUI = true) {
    return md::prompts::promptPinPad(operation, &card, first, second, allowUI, m_parent, &attempts);
  }

  md::testing::CardSettings m_settings;
  // Just a recognisable non-null value to compare with the owner the prompts pass on; there is no
  // such window.
  HWND m_parent = reinterpret_cast<HWND>(0x4242);
  ScriptedUi ui;
  kelvane::testing::FakeSmartcardScript script;
  kelvane::testing::FakeSmartcard card{script, 0, 0};
  // The first value is the purpose that DisplayNames varies, the string is the label, and the last
  // braces hold the length limits, empty here and {4, 8} where a test needs the size message.
  PasswordCredential pin{0, 1, 0x80, "PIV PIN", true, {}};
  DWORD attempts = 0;
};

TEST_F(PromptTest, DialogConfigAndCreation) {
  struct Case {
    const char* name;
    DWORD timeout;
    DWORD flags;
  };
  // The two flag values differ by 0x0A00, which is the progress bar (0x0200) plus the callback
  // timer (0x0800). Without a time limit there is nothing to count, so both are left out.
  for (const Case& c : {Case{"30 s", 30, 0x1A08}, Case{"no limit", 0, 0x1008}}) {
    SCOPED_TRACE(c.name);
    // A new engine for each round takes the dialogs of that round, so the counts start from zero
    // for each case.
    ScriptedUi local;
    setSetting(u"PinPadTimeoutDelay", c.timeout);
    script.tries = 3;
    ASSERT_EQ(pinPad(0, &pin), 0u) << "the worker's card operation returned at once";
    EXPECT_EQ(attempts, 3u);
    ASSERT_EQ(local.dialogs().size(), 1u);
    const auto shown = local.dialogs()[0];
    // The record is packed: its fields are compared as copies, never bound to a reference.
    const auto field = [](auto value) { return value; };
    // The packed record takes 160 bytes with 8-byte pointers; normal alignment or 4-byte pointers
    // would give another size.
    EXPECT_EQ(field(shown.config.cbSize), 160u);
    EXPECT_EQ(field(shown.config.dwFlags), c.flags);
    EXPECT_EQ(field(shown.config.dwCommonButtons), static_cast<DWORD>(TDCBF_CANCEL_BUTTON));
    EXPECT_EQ(field(shown.config.pszMainIcon), TD_INFORMATION_ICON);
    EXPECT_EQ(field(shown.config.hwndParent), m_parent);
    EXPECT_EQ(field(shown.config.cButtons), 0u);
    // Windows hands this value back to the dialog callback, which is how a callback reaches the
    // state of its own dialog.
    EXPECT_NE(field(shown.config.lpCallbackData), 0);
    EXPECT_EQ(shown.windowTitle, text("pinpad_dlg_title"));
    EXPECT_EQ(shown.mainInstruction, text("pinpad_main_instruction"));
    EXPECT_TRUE(shown.verificationNull && shown.expandedInformationNull && shown.expandedControlNull &&
                shown.collapsedControlNull && shown.footerNull);
    EXPECT_TRUE(shown.destroyed);
    EXPECT_EQ(local.boxes().size(), 0u);
    const auto messages = local.messages();
    if (c.timeout != 0) {
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_EQ(messages[0].message, static_cast<UINT>(TDM_SET_PROGRESS_BAR_RANGE));
      // The limit of 30 seconds becomes 30000 milliseconds in the high word, with 0 as the lower
      // end. A word ends at 65535, so a case with a longer limit could not be written this way.
      EXPECT_EQ(messages[0].lParam, MAKELPARAM(0, 30000));
      EXPECT_EQ(messages[1].message, static_cast<UINT>(TDM_SET_PROGRESS_BAR_STATE));
      EXPECT_EQ(messages[1].wParam, static_cast<WPARAM>(PBST_NORMAL));
    } else {
      EXPECT_TRUE(messages.empty());
    }
    ASSERT_EQ(local.menuChanges().size(), 1u);
    // The close command of the window menu is greyed, which leaves the Cancel button as the
    // visible way out.
    EXPECT_EQ(local.menuChanges()[0].item, static_cast<UINT>(SC_CLOSE));
    EXPECT_EQ(local.menuChanges()[0].enable, static_cast<UINT>(MF_BYCOMMAND | MF_GRAYED));
  }
}

TEST_F(PromptTest, WorkerPerOperation) {
  PasswordCredential puk{4, 2, 0x81, "PUK", true, {}};
  struct Case {
    int operation;
    std::vector<std::string> calls;
    // Which of the two credentials passed in should reach the card: the first for a change, the
    // second for both unblock operations.
    Credential* credential;
  };
  const Case cases[] = {{0, {"authenticate"}, &pin}, {1, {"changePin"}, &pin}, {2, {"unblockPin"}, &puk},
                        {3, {"unblockPin"}, &puk}, {7, {}, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    ScriptedUi local;
    // The script outlives the round, so the records of the previous operation must go before the
    // next one is compared.
    script.calls.clear();
    script.secretChanges.clear();
    // Operation 7 starts no worker: only Cancel ends the dialog.
    if (c.calls.empty()) local.scripts.push_back({{{}, {DialogInput::Button, IDCANCEL, 0}}});
    const DWORD result = pinPad(c.operation, &pin, &puk);
    EXPECT_EQ(script.calls, c.calls);
    if (c.calls.empty()) {
      EXPECT_EQ(result, code(SCARD_W_CANCELLED_BY_USER));
    } else {
      EXPECT_EQ(result, 0u);
    }
    // Authenticating changes no secret and operation 7 never reaches the card, so only the change
    // and unblock rounds have a record to check.
    if (c.operation != 0 && c.credential != nullptr) {
      ASSERT_EQ(script.secretChanges.size(), 1u);
      EXPECT_EQ(script.secretChanges[0].credential, c.credential);
      // Both secrets are empty because the digits are typed on the keypad; the host has none to
      // hand over.
      EXPECT_TRUE(script.secretChanges[0].current.empty() && script.secretChanges[0].next.empty());
    }
  }
}

// The dialog thread alone, over a record: what the dialog stores before the worker returns.
class DialogPassTest : public PromptTest {
 protected:
  // Prepares a context whose worker stops inside the card operation. The worker opens entered on
  // arrival and then waits for release, which lets a test examine what the dialog alone has
  // stored.
  void SetUp() override {
    PromptTest::SetUp();
    context.windowTitle = u"Title";
    context.card = &card;
    context.credential = &pin;
    script.storedHolder = holder;
    script.duringAuthenticate = [this] {
      entered.open();
      release.wait();
    };
  }
  // Waits for the worker after the dialog thread has ended.
  void finishWorker() {
    // The latch has to open before the wait, or the worker would never return. Each test must get
    // here before the fixture is destroyed, since the worker still uses the context, the card and
    // the latches.
    release.open();
    ASSERT_NE(context.workerThread, nullptr);
    WaitForSingleObject(context.workerThread, INFINITE);
    CloseHandle(context.workerThread);
    // The dialog thread leaves the handle in the context for its caller to close; clearing it
    // keeps a closed handle from being used again.
    context.workerThread = nullptr;
  }

  md::TaskDialogContext context;
  Latch entered, release;
  // Shared, so the test can still read the count after the context has let go of its own
  // reference.
  std::shared_ptr<CancelCounter> holder = std::make_shared<CancelCounter>();
};

// The limit is exceeded, not reached: with 30 seconds a tick at 30000 changes nothing and the tick
// at 30001 ends the dialog.
TEST_F(DialogPassTest, TimeLimitFiresAtTheFirstTickAboveIt) {
  context.timeoutSeconds = 30;
  // Each step of a dialog script runs its function first and then delivers its input. Waiting for
  // entered makes sure the card operation is under way before the first tick.
  ui.scripts.push_back({{[this] { entered.wait(); }, {DialogInput::Tick, 0, 30000}},
                        {[this] {
                           // The worker is still held and the limit has not passed, so the code
                           // from before any outcome is still in place.
                           EXPECT_EQ(context.result.load(), static_cast<LONG>(SCARD_E_UNEXPECTED)) << "not at 30000";
                           EXPECT_EQ(holder->cancels.load(), 0);
                         },
                         {DialogInput::Tick, 0, 30001}}});
  md::taskDialogThread(&context);
  EXPECT_EQ(context.result.load(), static_cast<LONG>(SCARD_E_TIMEOUT));
  EXPECT_GE(holder->cancels.load(), 1);
  EXPECT_EQ(context.cancelHandle.holder(), nullptr) << "released when the dialog went";
  ASSERT_EQ(ui.dialogs().size(), 1u);
  EXPECT_TRUE(ui.dialogs()[0].destroyed);
  std::vector<WPARAM> positions;
  for (const auto& message : ui.messages())
    if (message.message == TDM_SET_PROGRESS_BAR_POS) positions.push_back(message.wParam);
  // The bar is moved on the tick that ends the dialog as well, so 30001 is recorded although the
  // limit is 30000.
  EXPECT_EQ(positions, (std::vector<WPARAM>{30000, 30001}));
  EXPECT_TRUE(ui.boxes().empty());

  // The fake card picks up its result after the hook returns, so a value set while the worker is
  // held still counts. It has to be set before finishWorker lets the worker go.
  script.results["authenticate"] = code(SCARD_W_CANCELLED_BY_USER);  // the keypad's own cancel key
  finishWorker();
  EXPECT_EQ(context.result.load(), static_cast<LONG>(SCARD_W_CANCELLED_BY_USER)) << "the worker's code is last";
}

TEST_F(DialogPassTest, CancelShowsTheBoxThenCancelsTheCapture) {
  ui.scripts.push_back({{[this] { entered.wait(); }, {DialogInput::Button, IDCANCEL, 0}}});
  // Starts at -1 so that a box that never appeared cannot pass for a count of zero.
  int cancelsAtBox = -1;
  // Samples the count at the moment the box is shown, which is the only point where the order of
  // box and cancel can be seen.
  ui.onMessageBox = [&](const platform::testing::ShownBox&) { cancelsAtBox = holder->cancels.load(); };
  md::taskDialogThread(&context);
  EXPECT_EQ(cancelsAtBox, 0) << "the box comes first";
  EXPECT_EQ(holder->cancels.load(), 1);
  EXPECT_EQ(context.cancelHandle.holder(), nullptr);
  // The dialog stores the cancel code while the worker is held; further down the worker's own code
  // replaces it.
  EXPECT_EQ(context.result.load(), static_cast<LONG>(SCARD_W_CANCELLED_BY_USER));
  ASSERT_EQ(ui.boxes().size(), 1u);
  EXPECT_EQ(ui.boxes()[0].owner, nullptr);
  EXPECT_EQ(ui.boxes()[0].text, text("pinpad_cancel"));
  EXPECT_EQ(ui.boxes()[0].caption, u"Title");
  EXPECT_EQ(ui.boxes()[0].type, static_cast<UINT>(MB_ICONINFORMATION));

  script.results["authenticate"] = code(SCARD_E_NO_READERS_AVAILABLE);
  finishWorker();
  EXPECT_EQ(context.result.load(), static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE)) << "a later worker overwrites";
}

TEST_F(DialogPassTest, CancelBeforeTheCardGotToTheCaptureStillStopsIt) {
  // The dialog is cancelled and gone before the card operation has attached its fingerprint
  // holder: the holder is cancelled as it is attached.
  Latch dialogGone;
  // Again -1, to tell a hook that never ran from a count of zero.
  int cancelsWhenGone = -1;
  ui.onDestroyed = [&](HWND) {
    cancelsWhenGone = holder->cancels.load();
    dialogGone.open();
  };
  // Holds the worker just before it attaches the holder until the dialog has been destroyed, which
  // forces the late order on each run.
  script.beforeCapture = [&] { dialogGone.wait(); };
  script.duringAuthenticate = {};
  ui.scripts.push_back({{{}, {DialogInput::Button, IDCANCEL, 0}}});
  md::taskDialogThread(&context);
  finishWorker();
  EXPECT_EQ(cancelsWhenGone, 0) << "nothing was attached while the dialog was open";
  // The single cancel comes from the attaching itself: the count was 0 when the dialog went and is
  // 1 once the worker has finished. Without that step a capture begun after Cancel would have
  // nothing to stop it.
  EXPECT_EQ(holder->cancels.load(), 1);
  EXPECT_EQ(context.cancelHandle.holder(), nullptr) << "not kept once cancelled";
}

TEST_F(DialogPassTest, CancelAfterTheWorkerEndedKeepsItsResult) {
  // The worker has stored its answer and asked the dialog to end; a Cancel that comes in before
  // the dialog went does not count.
  script.duringAuthenticate = {};
  script.results["authenticate"] = code(SCARD_W_WRONG_CHV);
  // Waiting on the thread handle inside the script proves that the worker has stored its code
  // before Cancel is delivered. It also relies on the handle being in the context before the first
  // step runs.
  ui.scripts.push_back({{[&] {
                           WaitForSingleObject(context.workerThread, INFINITE);
                         },
                         {DialogInput::Button, IDCANCEL, 0}}});
  md::taskDialogThread(&context);
  EXPECT_EQ(context.result.load(), static_cast<LONG>(SCARD_W_WRONG_CHV));
  // The thread has already ended, so this wait returns at once and the call mainly closes the
  // handle.
  finishWorker();
  EXPECT_EQ(context.result.load(), static_cast<LONG>(SCARD_W_WRONG_CHV));
}

TEST_F(PromptTest, SilentPinPad) {
  // Changing and unblocking are refused when no dialog is allowed, before the card is asked for
  // anything.
  for (int operation : {1, 2, 3}) {
    SCOPED_TRACE(operation);
    EXPECT_EQ(pinPad(operation, &pin, &pin, false), code(SCARD_E_UNEXPECTED));
    // All bits set means that no attempt count is known, the same value a count of -1 gives as a
    // DWORD.
    EXPECT_EQ(attempts, 0xFFFFFFFFu);
  }
  EXPECT_TRUE(script.calls.empty()) << "the card is not touched";
  script.results["authenticate"] = code(SCARD_W_WRONG_CHV);
  script.tries = 2;
  // Authenticating does run silently, but for one pass only: a wrong PIN with 2 tries left is
  // neither explained nor asked for again.
  EXPECT_EQ(pinPad(0, &pin, nullptr, false), code(SCARD_W_WRONG_CHV));
  EXPECT_EQ(attempts, 2u);
  EXPECT_FALSE(script.authenticatedWithHolder);
  EXPECT_TRUE(ui.dialogs().empty());
  EXPECT_TRUE(ui.boxes().empty());
}

// Each authenticate takes the next (result, tries) pair.
struct Pass {
  DWORD result;
  // A value of -1 stands for a card that reports no count, and the caller sees it as 0xFFFFFFFF.
  int tries;
};

// Shows which outcomes lead to another dialog. A wrong PIN with tries left, a badly sized PIN and
// differing new entries are explained and asked again; a blocked PIN, a wrong PIN with none left
// and other failures end the prompt.
TEST_F(PromptTest, PinPadPassesAndBoxes) {
  PasswordCredential sized{0, 1, 0x80, "PIV PIN", true, {4, 8}};
  struct Case {
    const char* name;
    int operation;
    Credential* first;
    // Several cases that should stop early carry a spare successful pass at the end, so one dialog
    // too many would turn the expected error into 0.
    std::vector<Pass> passes;
    DWORD result;
    DWORD attempts;
    std::vector<std::u16string> boxes;
    std::u16string caption;
    std::size_t passesRun;
  };
  const std::u16string authFailed = text("authentication_failed");
  // In the case without a count, passes one and two each end in a box, the third returns the error
  // without one, and the fourth pair is never taken: three passes, two boxes.
  const Case cases[] = {
      {"wrong, 2 left, then right", 0, &pin, {{code(SCARD_W_WRONG_CHV), 2}, {0, 3}}, 0, 3,
       {u"A wrong PIN was presented to the card: 2 retries left"}, authFailed, 2},
      {"wrong, none left, on a change", 1, &pin, {{code(SCARD_W_WRONG_CHV), 0}}, code(SCARD_W_WRONG_CHV), 0,
       {text("pin_wrong")}, authFailed, 1},
      {"blocked", 0, &pin, {{code(SCARD_W_CHV_BLOCKED), 0}, {0, 3}}, code(SCARD_W_CHV_BLOCKED), 0,
       {u"PIN is blocked"}, authFailed, 1},
      {"badly sized", 0, &sized, {{code(SCARD_E_INVALID_CHV), 3}, {0, 3}}, 0, 3,
       {u"The PIN entered is too short or too long. Please enter at least 4 numbers and not more than 8 numbers."},
       authFailed, 2},
      {"entries differ on a change", 1, &pin, {{code(SCARD_E_INVALID_PARAMETER), 3}, {0, 3}}, 0, 3,
       {text("new_pin_not_match")}, text("pin_modification_failed"), 2},
      {"entries differ without a count: three passes", 1, &pin,
       {{code(SCARD_E_INVALID_PARAMETER), -1}, {code(SCARD_E_INVALID_PARAMETER), -1},
        {code(SCARD_E_INVALID_PARAMETER), -1}, {0, 3}},
       code(SCARD_E_INVALID_PARAMETER), 0xFFFFFFFF, {text("new_pin_not_match"), text("new_pin_not_match")},
       text("pin_modification_failed"), 3},
      {"other failure", 0, &pin, {{code(SCARD_E_NO_SMARTCARD), 3}, {0, 3}}, code(SCARD_E_NO_SMARTCARD), 3, {}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUi local;
    std::size_t next = 0;
    const std::string operation = c.operation == 1 ? "changePin" : "authenticate";
    // Runs inside the card operation, before the fake reads its result and tries, so each pass
    // gets its own pair. The index then doubles as the count of card operations.
    const auto playPass = [&] {
      script.results[operation] = c.passes[next].result;
      script.tries = c.passes[next].tries;
      ++next;
    };
    script.duringAuthenticate = playPass;
    script.duringChangePin = playPass;
    EXPECT_EQ(pinPad(c.operation, c.first), c.result);
    EXPECT_EQ(attempts, c.attempts);
    const auto boxes = local.boxes();
    // The loop below indexes both lists by the same position, so a difference in size has to end
    // the test here.
    ASSERT_EQ(boxes.size(), c.boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_EQ(boxes[i].text, c.boxes[i]);
      EXPECT_EQ(boxes[i].caption, c.caption);
      EXPECT_EQ(boxes[i].owner, m_parent);
      EXPECT_EQ(boxes[i].type, static_cast<UINT>(MB_SYSTEMMODAL | MB_ICONERROR));
    }
    EXPECT_EQ(next, c.passesRun);
    // Each card operation has its own dialog; a repetition opens a new one and does not reuse the
    // last.
    EXPECT_EQ(local.dialogs().size(), c.passesRun);
  }
}

// The size message quotes the limits of the PIN credential, which is the first one. With that null
// there are no numbers to quote, so the prompt gives up after one dialog with a general error and
// no box.
TEST_F(PromptTest, BadlySizedPinWithoutPinCredentialStops) {
  PasswordCredential puk{4, 2, 0x81, "PUK", true, {}};
  script.results["unblockPin"] = code(SCARD_E_INVALID_CHV);
  EXPECT_EQ(pinPad(2, nullptr, &puk), code(SCARD_F_UNKNOWN_ERROR));
  EXPECT_TRUE(ui.boxes().empty());
  EXPECT_EQ(ui.dialogs().size(), 1u);
}

TEST_F(PromptTest, CancelledPassEndsTheRepetition) {
  // The keypad answers after the user cancelled (or the time limit passed): the prompt ends with
  // the card's code, with no box of its own and no other pass. A later pass would succeed.
  PasswordCredential sized{0, 1, 0x80, "PIV PIN", true, {4, 8}};
  struct Case {
    const char* name;
    int operation;
    DWORD result;
    int tries;
    bool timeOut;
  };
  const Case cases[] = {
      {"entries differ on a change", 1, code(SCARD_E_INVALID_PARAMETER), -1, false},
      {"wrong, 2 left", 0, code(SCARD_W_WRONG_CHV), 2, false},
      {"wrong, none left", 0, code(SCARD_W_WRONG_CHV), 0, false},
      {"blocked", 0, code(SCARD_W_CHV_BLOCKED), 0, false},
      {"badly sized", 0, code(SCARD_E_INVALID_CHV), 3, false},
      {"wrong, 2 left, after the time limit", 0, code(SCARD_W_WRONG_CHV), 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUi local;
    Latch release;
    int passes = 0;
    const std::string operation = c.operation == 1 ? "changePin" : "authenticate";
    const auto keypad = [&] {
      // The first pass answers only once the dialog has gone, so the card's code comes after the
      // cancel or timeout. Any further pass would succeed and show up both as result 0 and in the
      // pass count.
      if (passes++ == 0) {
        release.wait();
        script.results[operation] = c.result;
        script.tries = c.tries;
      } else {
        script.results[operation] = 0;
        script.tries = 3;
      }
    };
    script.duringAuthenticate = keypad;
    script.duringChangePin = keypad;
    setSetting(u"PinPadTimeoutDelay", c.timeOut ? 30 : 0);
    local.scripts.push_back({{{}, c.timeOut ? platform::DialogInput{DialogInput::Tick, 0, 30001}
                                            : platform::DialogInput{DialogInput::Button, IDCANCEL, 0}}});
    // Opened from the destroy notification, not from the input, so the worker is held until the
    // dialog has really ended.
    local.onDestroyed = [&](HWND) { release.open(); };
    EXPECT_EQ(pinPad(c.operation, &sized), c.result);
    // For the case without a count, -1 becomes 0xFFFFFFFF in this cast.
    EXPECT_EQ(attempts, static_cast<DWORD>(c.tries));
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(local.dialogs().size(), 1u);
    const auto boxes = local.boxes();
    // Cancel brings its own box, while a timeout shows none; the box that would normally explain
    // the card's code is left out in both.
    EXPECT_EQ(boxes.size(), c.timeOut ? 0u : 1u) << "only the Cancel box";
    if (!c.timeOut && !boxes.empty()) {
      EXPECT_EQ(boxes[0].text, text("pinpad_cancel"));
    }
  }
}

TEST_F(PromptTest, DisplayNames) {
  PasswordCredential digitalSignaturePin{7, 3, 0x82, "DS PIN", true, {}};
  PasswordCredential signaturePuk{2, 4, 0x83, "Sig PUK", true, {}};
  PasswordCredential administrator{3, 5, 0x84, "Admin", true, {}};
  // The two bytes c3 a9 are the UTF-8 form of one character, U+00E9, and have to arrive as a
  // single UTF-16 unit.
  PasswordCredential labelled{0, 6, 0x85, "Carte \xc3\xa9", true, {}};
  // The byte ff cannot occur in UTF-8, so the whole label is dropped and not shown in part.
  PasswordCredential notUtf8{0, 7, 0x86, "bad \xff", true, {}};
  struct Case {
    const char* name;
    DWORD mode;
    int operation;
    Credential* first;
    Credential* second;
    std::u16string content;
  };
  // Mode 0 uses the label, modes 1 and 2 go by the purpose. A name that comes out empty leaves its
  // surrounding blanks in place, so the double spaces in the expected texts are deliberate and
  // must be kept.
  const Case cases[] = {
      {"mode 1, unblock purpose 7", 1, 3, nullptr, &digitalSignaturePin, u"Enter your new Digital signature PIN twice on the PINPad"},
      {"mode 1, change", 1, 1, &pin, nullptr, u"Enter your  PIN on the PINPad and then the new PIN twice on the PINPad"},
      {"mode 2, purpose 2 first", 2, 0, &signaturePuk, nullptr, u"Enter your  on the PINPad"},
      {"mode 2, purpose 3 second", 2, 2, nullptr, &administrator, u"Enter your new PIN1 twice on the PINPad"},
      {"mode 2, purpose 0 first", 2, 0, &pin, nullptr, u"Enter your PIN1 on the PINPad"},
      {"mode 0, label", 0, 0, &labelled, nullptr, u"Enter your Carte \u00e9 on the PINPad"},
      {"mode 0, label not UTF-8", 0, 0, &notUtf8, nullptr, u"Enter your  on the PINPad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUi local;
    setSetting(u"CredentialDisplayMode", c.mode);
    EXPECT_EQ(pinPad(c.operation, c.first, c.second), 0u);
    ASSERT_EQ(local.dialogs().size(), 1u);
    EXPECT_EQ(local.dialogs()[0].content, c.content);
  }
  // Mode 2 words the retries box its own way.
  ScriptedUi local;
  setSetting(u"CredentialDisplayMode", 2);
  int passes = 0;
  script.duringAuthenticate = [&] {
    // Wrong on the first pass and right on the second, so exactly one retries box appears, with
    // the count of 1 set below.
    script.results["authenticate"] = passes++ == 0 ? code(SCARD_W_WRONG_CHV) : 0;
    script.tries = 1;
  };
  EXPECT_EQ(pinPad(0, &pin), 0u);
  ASSERT_EQ(local.boxes().size(), 1u);
  EXPECT_EQ(local.boxes()[0].text, u"The PIN you entered is invalid. Retries left: 1");
}

TEST_F(PromptTest, Biometric) {
  script.capturedTemplate = {1, 2, 3};
  script.tries = 5;
  scframework::core::ProtectedBuffer captured;
  ASSERT_EQ(md::prompts::promptBiometric(&card, &pin, true, m_parent, &attempts, &captured), 0u);
  std::vector<uint8_t> clear;
  // The template is held in protected form, so it has to be copied out in clear before it can be
  // compared.
  captured.getValue(clear);
  EXPECT_EQ(clear, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(attempts, 5u);
  EXPECT_TRUE(script.authenticatedWithHolder);
  ASSERT_EQ(ui.dialogs().size(), 1u);
  EXPECT_EQ(DWORD{ui.dialogs()[0].config.dwFlags}, 0x1008u) << "no capture limit: no bar, no timer";
  EXPECT_EQ(ui.dialogs()[0].windowTitle, text("biometric_authentication"));
  EXPECT_EQ(ui.dialogs()[0].mainInstruction, text("place_finger_on_sensor"));
  EXPECT_TRUE(ui.dialogs()[0].contentNull);
  EXPECT_TRUE(ui.messages().empty());

  ASSERT_EQ(md::prompts::promptBiometric(&card, &pin, true, m_parent, &attempts, nullptr), 0u);
  EXPECT_FALSE(script.authenticatedWithOutput) << "no buffer: the card is not asked for the template";

  ASSERT_EQ(md::prompts::promptBiometric(&card, &pin, false, m_parent, &attempts, nullptr), 0u);
  EXPECT_FALSE(script.authenticatedWithHolder) << "silent: no cancel handle";
  // Still the two dialogs of the earlier calls; the silent call added none.
  EXPECT_EQ(ui.dialogs().size(), 2u);
}

TEST_F(PromptTest, HeadlessEngine) {
  // Takes away the scripted engine that the fixture installed, so the prompt below runs without
  // anyone to answer its dialog.
  platform::setUiEngine(nullptr);
  // The PIN pad: Cancel at once, but the keypad operation runs and its result stands.
  script.results["authenticate"] = code(SCARD_W_WRONG_CHV);
  script.tries = 0;
  EXPECT_EQ(pinPad(0, &pin), code(SCARD_W_WRONG_CHV));
  EXPECT_EQ(attempts, 0u);
  // The operation is run once: neither skipped because of the immediate Cancel nor repeated after
  // the wrong PIN.
  EXPECT_EQ(script.count("authenticate"), 1u);
}

TEST_F(PromptTest, InstalledAsTheEntryPointsPrompts) {
  // The calls below go through the entry points' own function, which reaches the dialogs only
  // through the service installed here.
  md::installTaskDialogPrompts();
  script.tries = 3;
  EXPECT_EQ(md::promptPinPad(0, &card, &pin, nullptr, true, 0, m_parent, &attempts), 0u);
  EXPECT_EQ(attempts, 3u);
  EXPECT_EQ(ui.dialogs().size(), 1u);
  // With the service removed, the same call reports an unsupported feature. This also clears the
  // global, so later tests do not inherit it.
  md::setPromptService(nullptr);
  EXPECT_EQ(md::promptPinPad(0, &card, &pin, nullptr, true, 0, m_parent, &attempts),
            code(SCARD_E_UNSUPPORTED_FEATURE));
}

}  // namespace
