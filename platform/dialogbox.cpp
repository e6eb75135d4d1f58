/*
 * Runs modal dialogs and a small part of GDI in memory. DialogBoxParamW builds a dialog's state
 * from a registered template, calls the dialog procedure on the calling thread and takes input
 * from the UiEngine, one item at a time, until an end request is recorded. Open dialogs, control
 * handles, drawing objects and device contexts live in one process-wide Registry behind a single
 * mutex that is not recursive. The procedure calls back into the functions here, so the mutex must
 * be free whenever the procedure or the engine's dialog hooks run. Drawing ends up in plain pixel
 * arrays: a bitmap's picture or the dialog's surface.
 */
#include "platform/dialogbox.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/winerror.h"

#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_INVALID_HANDLE 6L

namespace platform {

// Without a display: no dialog is shown, nobody answers one.
bool UiEngine::canShowWindows() { return false; }
// This one is reached even without a display: GetDeviceCaps asks for it on any live DC.
int UiEngine::screenDpi() { return 96; }
bool UiEngine::modalDialogCreated(HWND, const ModalDialogState&) { return true; }
ModalInput UiEngine::nextModalInput(HWND, const ModalDialogState&) { return {}; }
void UiEngine::modalDialogDestroyed(const ModalDialogState&) {}

namespace {

// GetSysColor and the stock button-face brush both take this value, so a colour and a fill agree.
constexpr COLORREF kButtonFace = RGB(240, 240, 240);
// Dialog base units of the dialog font ("MS Shell Dlg" 8 at 96 dpi).
constexpr int kBaseUnitX = 6;
constexpr int kBaseUnitY = 13;

// One record for all three kinds; only the fields of its kind carry meaning. Stock objects survive
// DeleteObject and are left out of liveDrawingObjects.
struct DrawingObject {
  enum Kind { Font, Bitmap, Brush } kind = Brush;
  bool stock = false;
  FontRecord font;
  Picture picture;
  COLORREF color = 0;
  bool nullBrush = false;
};

// The bitmap is held by handle and looked up again at each drawing call. A window's DC has none,
// because its pixels are the dialog's surface.
struct DeviceContext {
  HWND window = nullptr;  // a window's client area; null: memory or screen
  bool memory = false;
  HGDIOBJ bitmap = nullptr;
  COLORREF textColor = 0;
  int backgroundMode = OPAQUE;
};

struct OpenModal {
  std::shared_ptr<UiEngine> engine;
  DLGPROC procedure = nullptr;
  ModalDialogState state;
  // Empty until endModalDialog is called, which keeps a result of 0 distinct from no request.
  std::optional<INT_PTR> endRequest;
};

// A resource, or the function that makes it on its first use.
template <class Resource>
struct ResourceEntry {
  std::shared_ptr<const Resource> made;
  std::shared_ptr<const Resource> (*make)() = nullptr;
  // Under the registry's mutex; null while it cannot be made (it is tried again at the next use).
  const std::shared_ptr<const Resource>& get() {
    // The maker runs with the registry's mutex held, so it must not call anything here that locks
    // it. An exception counts as a failed attempt and keeps the maker for the next use.
    if (!made && make != nullptr) {
      try {
        made = make();
      } catch (...) {
        made = nullptr;
      }
      if (made) make = nullptr;
    }
    return made;
  }
};

// The maps are node based, so a reference to one dialog stays valid while a nested dialog is added
// or removed. The plain fields at the end are handles into these maps.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, ResourceEntry<DialogTemplate>> dialogs;
  std::map<int, ResourceEntry<Picture>> bitmaps;
  std::map<HWND, OpenModal> open;
  std::map<HWND, HWND> controls;  // control window -> dialog window
  std::map<HGDIOBJ, DrawingObject> objects;
  std::map<HDC, DeviceContext> contexts;
  // Handles are counted numbers, not addresses. Windows, DCs and objects share the counter, so no
  // two of them have the same value, and a stale handle is simply not found. The first one given
  // out is 0x20000010.
  std::uintptr_t lastHandle = 0x20000000;
  HWND foreground = nullptr;
  HGDIOBJ nullBrush = nullptr;
  HGDIOBJ buttonFaceBrush = nullptr;
  HGDIOBJ defaultBitmap = nullptr;

  template <class Handle>
  Handle next() {
    return reinterpret_cast<Handle>(lastHandle += 0x10);
  }
  HGDIOBJ stockObject(DrawingObject object) {
    object.stock = true;
    const HGDIOBJ handle = next<HGDIOBJ>();
    objects[handle] = std::move(object);
    return handle;
  }
  // Runs inside the one-time initialisation of the static in registry(), so it needs no lock.
  Registry() {
    DrawingObject none;
    none.nullBrush = true;
    nullBrush = stockObject(none);
    DrawingObject face;
    face.color = kButtonFace;
    buttonFaceBrush = stockObject(face);
    // This 1 by 1 bitmap is what a new memory DC starts with, so the first SelectObject has a
    // previous handle to give back.
    DrawingObject pixel;
    pixel.kind = DrawingObject::Bitmap;
    pixel.picture = {1, 1, {0}};
    defaultBitmap = stockObject(pixel);
  }
};

// Allocated once and not destroyed, so calls made from other static destructors at exit still find
// it.
Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

// Lies below the first handle given out, so it cannot clash with one. It is not an open dialog
// either: calls that look a window up refuse it, while DialogBoxParamW accepts it as a parent.
const HWND kDesktopWindow = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x1FFFFFF0));

// The open dialog a window (the dialog or one of its controls) belongs to; under the lock.
OpenModal* dialogOf(Registry& r, HWND window, HWND* dialog = nullptr) {
  // The handle is tried as a dialog first, then as a control that leads to its dialog. The pointer
  // returned is good only while the lock is held, since closing the dialog erases the entry.
  auto found = r.open.find(window);
  if (found == r.open.end()) {
    const auto control = r.controls.find(window);
    if (control == r.controls.end()) return nullptr;
    found = r.open.find(control->second);
    if (found == r.open.end()) return nullptr;
  }
  if (dialog != nullptr) *dialog = found->first;
  return &found->second;
}

// Null for the dialog's own handle, which is how callers tell the dialog from its controls.
ControlState* controlOf(OpenModal& open, HWND window) {
  for (ControlState& c : open.state.controls)
    if (c.window == window) return &c;
  return nullptr;
}

// When a template repeats an id, the first control in template order is found.
ControlState* controlById(OpenModal& open, int id) {
  for (ControlState& c : open.state.controls)
    if (c.id == id) return &c;
  return nullptr;
}

// Returns false so that a BOOL function can fail in one statement; the others put it before a
// comma and their own failure value.
bool invalidWindow() {
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return false;
}

// The pixels a DC draws on; under the lock.
Picture* pixelsOf(Registry& r, HDC dc) {
  const auto context = r.contexts.find(dc);
  if (context == r.contexts.end()) return nullptr;
  // A control's DC leads to its dialog's surface as well, since controls have no pixels of their
  // own.
  if (context->second.window != nullptr) {
    OpenModal* open = dialogOf(r, context->second.window);
    return open != nullptr ? &open->state.surface : nullptr;
  }
  // A screen DC has a null bitmap, which is never a key in the table, so it has no pixels and
  // drawing on it fails.
  const auto bitmap = r.objects.find(context->second.bitmap);
  return bitmap != r.objects.end() ? &bitmap->second.picture : nullptr;
}

// Copies with nearest-neighbour scaling, clipped to both pictures.
void copyPixels(const Picture& source, int sourceX, int sourceY, int sourceWidth, int sourceHeight, Picture& target,
                int x, int y, int width, int height) {
  if (width <= 0 || height <= 0 || sourceWidth <= 0 || sourceHeight <= 0) return;
  const Picture from = source;  // source and target may be one picture
  for (int row = 0; row < height; ++row) {
    const int ty = y + row;
    // Each target row maps back to a source row: 2 source rows drawn over 4 give rows 0, 0, 1, 1.
    // The product is formed in 64 bits so that large sizes do not overflow.
    const int sy = sourceY + static_cast<int>(static_cast<long long>(row) * sourceHeight / height);
    if (ty < 0 || ty >= target.height || sy < 0 || sy >= from.height) continue;
    for (int column = 0; column < width; ++column) {
      const int tx = x + column;
      const int sx = sourceX + static_cast<int>(static_cast<long long>(column) * sourceWidth / width);
      if (tx < 0 || tx >= target.width || sx < 0 || sx >= from.width) continue;
      target.pixels[static_cast<std::size_t>(ty) * target.width + tx] = from.at(sx, sy);
    }
  }
}

// Four horizontal units make one base unit of 6 pixels and eight vertical units one of 13, so a
// template of 100 by 80 units becomes 150 by 130 pixels.
int dialogUnitsToPixels(int units, int base, int divisor) { return MulDiv(units, base, divisor); }

}  // namespace

namespace {

// The pointer to member picks the table, so dialogs and bitmaps share this code. An entry with
// neither a resource nor a maker removes the id.
template <class Resource>
std::shared_ptr<const Resource> replaceResource(std::map<int, ResourceEntry<Resource>> Registry::*table, int id,
                                                ResourceEntry<Resource> entry) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto& resources = r.*table;
  const auto found = resources.find(id);
  // Has to come before the entry is overwritten. Asking through get() runs a maker that is still
  // pending, so replacing a resource nobody has used yet still builds it once.
  std::shared_ptr<const Resource> previous = found != resources.end() ? found->second.get() : nullptr;
  if (entry.made || entry.make != nullptr) resources[id] = std::move(entry);
  else if (found != resources.end()) resources.erase(found);
  return previous;
}

}  // namespace

std::shared_ptr<const DialogTemplate> setDialogResource(int id, std::shared_ptr<const DialogTemplate> dialog) {
  return replaceResource(&Registry::dialogs, id, {std::move(dialog), nullptr});
}

std::shared_ptr<const Picture> setBitmapResource(int id, std::shared_ptr<const Picture> picture) {
  return replaceResource(&Registry::bitmaps, id, {std::move(picture), nullptr});
}

// Nothing is built by this call for the new maker; it runs when the id is first used. A null maker
// removes the id.
void setDialogResourceMaker(int id, std::shared_ptr<const DialogTemplate> (*make)()) {
  replaceResource(&Registry::dialogs, id, {nullptr, make});
}

void setBitmapResourceMaker(int id, std::shared_ptr<const Picture> (*make)()) {
  replaceResource(&Registry::bitmaps, id, {nullptr, make});
}

// Counts what callers still have to release: all DCs plus the objects that are not stock. It is 0
// once everything has been given back.
std::size_t liveDrawingObjects() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::size_t count = r.contexts.size();
  for (const auto& [handle, object] : r.objects)
    if (!object.stock) ++count;
  return count;
}

// Only records the request: DialogBoxParamW sees it once the message being handled returns. Takes
// the dialog's own handle, not a control's, and may be called from another thread.
bool endModalDialog(HWND window, INT_PTR result) {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.open.find(window);
    if (found == r.open.end()) return false;
    // The first result stands; later calls still return true but change nothing.
    if (!found->second.endRequest) found->second.endRequest = result;
  }
  // All waiters share this condition variable, so each one wakes and checks its own dialog.
  r.changed.notify_all();
  return true;
}

// Only WM_SETFONT to a control has an effect. Any other message to a known window succeeds with
// answer 0 and is not passed to the dialog procedure.
bool sendModalMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& answer) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  OpenModal* open = dialogOf(r, window);
  if (open == nullptr) return invalidWindow();
  ControlState* control = controlOf(*open, window);
  answer = 0;
  if (message != WM_SETFONT || control == nullptr) return true;
  const auto font = r.objects.find(reinterpret_cast<HGDIOBJ>(wParam));
  if (font == r.objects.end() || font->second.kind != DrawingObject::Font) return true;
  // The record is copied, so the control does not depend on the font handle, which may be deleted
  // afterwards.
  control->font = font->second.font;
  control->fontRedrawn = lParam != 0;
  return true;
}

}  // namespace platform

using platform::Registry;

// Returns the result given to endModalDialog, or without a run IDCANCEL when no windows can be
// shown, -1 for a missing template or procedure or a refusal by the engine, and 0 for an invalid
// parent. The procedure may call it again to nest a dialog.
INT_PTR DialogBoxParamW(HINSTANCE, LPCWSTR templateName, HWND parent, DLGPROC procedure, LPARAM parameter) {
  const std::shared_ptr<platform::UiEngine> engine = platform::uiEngine();
  if (!engine->canShowWindows()) return IDCANCEL;
  Registry& r = platform::registry();
  // A resource id travels in the pointer itself. Values above 0xFFFF would be real string names,
  // which are treated as not found.
  const auto id = reinterpret_cast<ULONG_PTR>(templateName);
  HWND window = nullptr;
  platform::ModalDialogState created;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = id <= 0xFFFF ? r.dialogs.find(static_cast<int>(id)) : r.dialogs.end();
    if (found == r.dialogs.end() || !found->second.get() || procedure == nullptr) {
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return -1;
    }
    // A parent has to be null, the desktop or an open dialog; a control's handle is refused.
    if (parent != nullptr && parent != platform::kDesktopWindow && r.open.count(parent) == 0) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // The reference is used only under the lock. The table's entry keeps the template alive, and
    // replacing it needs the same mutex.
    const platform::DialogTemplate& dialog = *found->second.made;
    window = r.next<HWND>();
    platform::OpenModal& open = r.open[window];
    open.engine = engine;
    open.procedure = procedure;
    platform::ModalDialogState& state = open.state;
    state.window = window;
    state.parent = parent;
    state.caption = dialog.caption != nullptr ? dialog.caption : u"";
    state.clientWidth = platform::dialogUnitsToPixels(dialog.width, platform::kBaseUnitX, 4);
    state.clientHeight = platform::dialogUnitsToPixels(dialog.height, platform::kBaseUnitY, 8);
    state.surface = {state.clientWidth, state.clientHeight,
                     std::vector<COLORREF>(static_cast<std::size_t>(state.clientWidth) * state.clientHeight, 0)};
    for (const platform::DialogControl& control : dialog.controls) {
      platform::ControlState shown;
      shown.id = control.id;
      shown.window = r.next<HWND>();
      shown.kind = control.kind;
      shown.style = control.style;
      if (control.text != nullptr) shown.text = control.text;
      r.controls[shown.window] = window;
      state.controls.push_back(std::move(shown));
    }
    // This copy can be read without the lock. The set of controls, their ids, kinds and styles
    // stay fixed from here on, so the loops below can walk it while the texts change in the
    // registry.
    created = state;
  }
  // This helper and the next ones lock only for a moment. Indexing by window does not create an
  // entry, because the dialog is erased only by unregister, on this same thread.
  const auto snapshot = [&] {
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.open[window].state;
  };
  const auto pendingEnd = [&]() -> std::optional<INT_PTR> {
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.open[window].endRequest;
  };
  // Logs the message under the lock, then calls the procedure without it, since the procedure will
  // call functions here that take the lock.
  const auto deliver = [&](UINT message, WPARAM wParam, LPARAM lParam) {
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      r.open[window].state.messages.push_back(message);
    }
    return procedure(window, message, wParam, lParam);
  };
  const auto controlWindow = [&](int controlId) {
    std::lock_guard<std::mutex> lock(r.mutex);
    platform::ControlState* control = platform::controlById(r.open[window], controlId);
    return control != nullptr ? control->window : nullptr;
  };
  // The controls are erased first because their handles are read from the dialog's entry. Clearing
  // the foreground keeps GetForegroundWindow from returning a dead handle.
  const auto unregister = [&] {
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const platform::ControlState& control : r.open[window].state.controls) r.controls.erase(control.window);
    r.open.erase(window);
    if (r.foreground == window) r.foreground = nullptr;
  };

  // On a refusal the procedure receives no message at all, and the engine gets no
  // modalDialogDestroyed.
  if (!engine->modalDialogCreated(window, created)) {
    unregister();
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }

  // WM_INITDIALOG carries the control that would get the focus by default: the first in template
  // order with WS_TABSTOP.
  HWND firstTabStop = nullptr;
  for (const platform::ControlState& control : created.controls) {
    if ((control.style & WS_TABSTOP) != 0) {
      firstTabStop = control.window;
      break;
    }
  }
  // A procedure that has set the focus itself answers FALSE, and its choice is then kept.
  if (deliver(WM_INITDIALOG, reinterpret_cast<WPARAM>(firstTabStop), parameter) != FALSE && firstTabStop != nullptr)
    SetFocus(firstTabStop);

  // A dialog ended during WM_INITDIALOG is not painted, and the loop below stops before asking for
  // input.
  if (!pendingEnd()) {
    // The first painting: the background, then the colours of each static control.
    const HDC surface = GetDC(window);
    deliver(WM_ERASEBKGND, reinterpret_cast<WPARAM>(surface), 0);
    ReleaseDC(window, surface);
    for (const platform::ControlState& control : created.controls) {
      if (control.kind != platform::ControlKind::Static) continue;
      const HDC dc = GetDC(control.window);
      const INT_PTR brush = deliver(WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control.window));
      {
        std::lock_guard<std::mutex> lock(r.mutex);
        platform::ControlState* shown = platform::controlById(r.open[window], control.id);
        // The procedure left its colours on the DC, so they have to be copied before ReleaseDC
        // erases the context.
        const platform::DeviceContext& context = r.contexts[dc];
        shown->coloured = true;
        shown->textColor = context.textColor;
        shown->backgroundMode = context.backgroundMode;
        shown->brush = reinterpret_cast<HBRUSH>(brush);
      }
      ReleaseDC(control.window, dc);
    }
  }

  for (;;) {
    // The only way out of the loop; the breaks inside the switch leave just the switch. No more
    // input is asked for once an end was requested.
    if (pendingEnd()) break;
    const platform::ModalInput input = engine->nextModalInput(window, snapshot());
    switch (input.kind) {
      case platform::ModalInput::Wait: {
        std::unique_lock<std::mutex> lock(r.mutex);
        // The predicate covers both a false wake-up and a request made before the wait began.
        // Nothing else ends the wait, timers included.
        r.changed.wait(lock, [&] { return r.open[window].endRequest.has_value(); });
        break;
      }
      // Typed text goes straight into the edit control without a message to the procedure. An
      // unknown id or another kind of control is ignored.
      case platform::ModalInput::Type: {
        std::lock_guard<std::mutex> lock(r.mutex);
        platform::ControlState* control = platform::controlById(r.open[window], input.control);
        if (control == nullptr || control->kind != platform::ControlKind::Edit) break;
        for (const char16_t c : input.text) {
          // A number field drops other characters one by one, so "1a2" becomes "12".
          if ((control->style & ES_NUMBER) != 0 && (c < u'0' || c > u'9')) continue;
          // Text beyond 32767 UTF-16 units is dropped.
          if (control->text.size() < 32767) control->text.push_back(c);
        }
        break;
      }
      case platform::ModalInput::Key:
        // Enter and Escape become the IDOK and IDCANCEL commands even when the dialog has no such
        // button; the control handle passed is then null. Other keys do nothing.
        if (input.key == VK_RETURN) deliver(WM_COMMAND, IDOK, reinterpret_cast<LPARAM>(controlWindow(IDOK)));
        else if (input.key == VK_ESCAPE) deliver(WM_COMMAND, IDCANCEL, reinterpret_cast<LPARAM>(controlWindow(IDCANCEL)));
        break;
      case platform::ModalInput::Command:
        deliver(WM_COMMAND, static_cast<WPARAM>(input.control), reinterpret_cast<LPARAM>(controlWindow(input.control)));
        break;
      case platform::ModalInput::Close:
        // Nothing closes by default here: the dialog stays open unless the procedure ends it.
        deliver(WM_CLOSE, 0, 0);
        break;
      case platform::ModalInput::Timer: {
        bool set = false;
        {
          std::lock_guard<std::mutex> lock(r.mutex);
          // A tick for a timer that was killed or never set is dropped. The answer is kept in a
          // local so that the lock is free again before the procedure runs.
          set = r.open[window].state.timers.count(input.timer) != 0;
        }
        if (set) deliver(WM_TIMER, input.timer, 0);
        break;
      }
    }
  }

  // Sent while the dialog is still registered, so the procedure can still read its texts and
  // remove its properties.
  deliver(WM_DESTROY, 0, 0);
  platform::ModalDialogState final;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    platform::OpenModal& open = r.open[window];
    open.state.ended = true;
    // The loop ends only with a request in place, so there is a value to read.
    open.state.result = *open.endRequest;
    // Timers still running are dropped without an entry in timersKilled, which therefore lists
    // only those stopped through KillTimer.
    open.state.timers.clear();
    // Copied before unregister erases the entry; the engine receives the final state when the
    // handles are already dead.
    final = open.state;
  }
  unregister();
  engine->modalDialogDestroyed(final);
  return final.result;
}

// Only the dialog's own handle will do. A missing control gives null without setting the last
// error, unlike an unknown dialog.
HWND GetDlgItem(HWND dialog, int id) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto found = r.open.find(dialog);
  if (found == r.open.end()) return platform::invalidWindow(), nullptr;
  const platform::ControlState* control = platform::controlById(found->second, id);
  return control != nullptr ? control->window : nullptr;
}

int GetDlgCtrlID(HWND window) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  platform::OpenModal* open = platform::dialogOf(r, window);
  const platform::ControlState* control = open != nullptr ? platform::controlOf(*open, window) : nullptr;
  return control != nullptr ? control->id : (platform::invalidWindow(), 0);
}

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  platform::OpenModal* open = platform::dialogOf(r, window);
  if (open == nullptr) return platform::invalidWindow();
  // controlOf finds the control here: any other handle that dialogOf accepts was registered
  // together with an entry in the dialog's control list.
  std::u16string& target =
      open->state.window == window ? open->state.caption : platform::controlOf(*open, window)->text;
  target = text != nullptr ? text : u"";
  return TRUE;
}

// Takes the lock twice, once in each call, since it cannot be held across either of them.
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
  const HWND control = GetDlgItem(dialog, id);
  return control != nullptr ? SetWindowTextW(control, text) : FALSE;
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int size) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto found = r.open.find(dialog);
  if (found == r.open.end()) return platform::invalidWindow(), 0;
  const platform::ControlState* control = platform::controlById(found->second, id);
  if (control == nullptr || buffer == nullptr || size <= 0) return 0;
  // One place is kept for the terminator: "1234" into a buffer of 4 gives "123" and returns 3.
  const std::size_t count = std::min(control->text.size(), static_cast<std::size_t>(size - 1));
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t c = control->text[i];
    // Replaced unit by unit, so a character made of a surrogate pair yields two question marks.
    buffer[i] = c < 0x80 ? static_cast<char>(c) : '?';
  }
  buffer[count] = '\0';
  return static_cast<UINT>(count);
}

// The focus is stored as a control id, with 0 for the dialog itself. The previous control is
// returned, or the dialog's handle when no control had the focus.
HWND SetFocus(HWND window) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  HWND dialog = nullptr;
  platform::OpenModal* open = platform::dialogOf(r, window, &dialog);
  if (open == nullptr) return platform::invalidWindow(), nullptr;
  const platform::ControlState* previous = platform::controlById(*open, open->state.focus);
  const platform::ControlState* control = platform::controlOf(*open, window);
  open->state.focus = control != nullptr ? control->id : 0;
  return previous != nullptr ? previous->window : dialog;
}

// Granted to any open dialog; a control's handle brings its dialog to the front. The requests are
// counted for the engine to see.
BOOL SetForegroundWindow(HWND window) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  HWND dialog = nullptr;
  platform::OpenModal* open = platform::dialogOf(r, window, &dialog);
  if (open == nullptr) return FALSE;
  ++open->state.foregroundRequests;
  r.foreground = dialog;
  return TRUE;
}

BOOL BringWindowToTop(HWND window) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  platform::OpenModal* open = platform::dialogOf(r, window);
  if (open == nullptr) return platform::invalidWindow();
  ++open->state.bringToTopRequests;
  return TRUE;
}

HWND GetForegroundWindow() {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.foreground;
}

HWND GetDesktopWindow() { return platform::kDesktopWindow; }

// Controls have no recorded size, so theirs is an empty rectangle.
BOOL GetClientRect(HWND window, RECT* rect) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  platform::OpenModal* open = platform::dialogOf(r, window);
  if (open == nullptr || rect == nullptr) return platform::invalidWindow();
  *rect = {0, 0, 0, 0};
  if (open->state.window == window) {
    rect->right = open->state.clientWidth;
    rect->bottom = open->state.clientHeight;
  }
  return TRUE;
}

BOOL SetPropW(HWND window, LPCWSTR name, HANDLE data) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  platform::OpenModal* open = platform::dialogOf(r, window);
  if (open == nullptr || name == nullptr) return platform::invalidWindow();
  open->state.properties[name] = data;
  // The log keeps the order of changes, true for a set and false for a removal. Setting a name
  // again adds another entry.
  open->state.propertyChanges.emplace_back(name, true);
  return TRUE;
}

HANDLE GetPropW(HWND window, LPCWSTR name) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  platform::OpenModal* open = platform::dialogOf(r, window);
  if (open == nullptr || name == nullptr) return nullptr;
  const auto found = open->state.properties.find(name);
  return found != open->state.properties.end() ? found->second : nullptr;
}

HANDLE RemovePropW(HWND window, LPCWSTR name) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  platform::OpenModal* open = platform::dialogOf(r, window);
  if (open == nullptr || name == nullptr) return nullptr;
  const auto found = open->state.properties.find(name);
  // Removing an absent property leaves no trace in the log.
  if (found == open->state.properties.end()) return nullptr;
  const HANDLE data = found->second;
  open->state.properties.erase(found);
  open->state.propertyChanges.emplace_back(name, false);
  return data;
}

// Only records the interval; no clock runs here, and the callback is ignored. Ticks reach the
// procedure when the engine supplies Timer input. Setting an id again replaces its interval.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto found = r.open.find(window);
  if (found == r.open.end() || id == 0) return platform::invalidWindow(), 0;
  found->second.state.timers[id] = elapse;
  return id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto found = r.open.find(window);
  if (found == r.open.end()) return platform::invalidWindow();
  if (found->second.state.timers.erase(id) == 0) return FALSE;
  found->second.state.timersKilled.push_back(id);
  return TRUE;
}

// Multiplies in 64 bits and rounds: 1 * 6 / 4 is 1.5 and gives (6 + 2) / 4 = 2, while -1 * 6 / 4
// gives -2. A zero denominator or a result outside int gives -1, which can also be a real result.
int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  long long product = static_cast<long long>(number) * numerator;
  long long divisor = denominator;
  // Moving the sign to the product leaves only one sign to handle when rounding.
  if (divisor < 0) {
    product = -product;
    divisor = -divisor;
  }
  // Rounded half away from zero, as the Windows function does.
  const long long quotient = product >= 0 ? (product + divisor / 2) / divisor : -((-product + divisor / 2) / divisor);
  if (quotient > 0x7FFFFFFF || quotient < -0x7FFFFFFFLL - 1) return -1;
  return static_cast<int>(quotient);
}

// A null window gives a screen DC, which can be measured with GetDeviceCaps but not drawn on.
HDC GetDC(HWND window) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (window != nullptr && platform::dialogOf(r, window) == nullptr) return platform::invalidWindow(), nullptr;
  const HDC dc = r.next<HDC>();
  r.contexts[dc].window = window;
  return dc;
}

int ReleaseDC(HWND, HDC dc) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto found = r.contexts.find(dc);
  // Memory DCs are refused here and have to go through DeleteDC, which in turn refuses window and
  // screen DCs.
  if (found == r.contexts.end() || found->second.memory) return 0;
  r.contexts.erase(found);
  return 1;
}

// The lock covers only the check of the DC and is released before the engine is called.
int GetDeviceCaps(HDC dc, int index) {
  {
    Registry& r = platform::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.contexts.count(dc) == 0) return 0;
  }
  return index == LOGPIXELSY ? platform::uiEngine()->screenDpi() : 0;
}

HDC CreateCompatibleDC(HDC) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const HDC dc = r.next<HDC>();
  platform::DeviceContext& context = r.contexts[dc];
  context.memory = true;
  context.bitmap = r.defaultBitmap;
  return dc;
}

BOOL DeleteDC(HDC dc) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto found = r.contexts.find(dc);
  if (found == r.contexts.end() || !found->second.memory) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Erasing the context also ends its selection, so the bitmap it held can be deleted afterwards.
  r.contexts.erase(found);
  return TRUE;
}

HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The limit per side bounds the memory: 16384 by 16384 pixels of 4 bytes are 1 GiB.
  if (r.contexts.count(dc) == 0 || width <= 0 || height <= 0 || width > 16384 || height > 16384) return nullptr;
  platform::DrawingObject bitmap;
  bitmap.kind = platform::DrawingObject::Bitmap;
  bitmap.picture = {width, height, std::vector<COLORREF>(static_cast<std::size_t>(width) * height, 0)};
  const HGDIOBJ handle = r.next<HGDIOBJ>();
  r.objects[handle] = std::move(bitmap);
  return handle;
}

HBITMAP LoadBitmapW(HINSTANCE, LPCWSTR name) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto id = reinterpret_cast<ULONG_PTR>(name);
  const auto found = id <= 0xFFFF ? r.bitmaps.find(static_cast<int>(id)) : r.bitmaps.end();
  if (found == r.bitmaps.end() || !found->second.get()) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  platform::DrawingObject bitmap;
  bitmap.kind = platform::DrawingObject::Bitmap;
  // Each load gets its own copy of the picture, so drawing on it leaves the resource unchanged.
  // The caller releases it with DeleteObject.
  bitmap.picture = *found->second.made;
  const HGDIOBJ handle = r.next<HGDIOBJ>();
  r.objects[handle] = std::move(bitmap);
  return handle;
}

int GetObjectW(HGDIOBJ object, int size, LPVOID into) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto found = r.objects.find(object);
  if (found == r.objects.end() || found->second.kind != platform::DrawingObject::Bitmap) return 0;
  // A null target asks for the size needed. The bits pointer in the answer is null, so pixels
  // cannot be reached this way.
  if (into == nullptr) return sizeof(BITMAP);
  if (size < static_cast<int>(sizeof(BITMAP))) return 0;
  const platform::Picture& picture = found->second.picture;
  BITMAP info{0, picture.width, picture.height, picture.width * 4, 1, 32, nullptr};
  std::memcpy(into, &info, sizeof(info));
  return sizeof(BITMAP);
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto context = r.contexts.find(dc);
  const auto found = r.objects.find(object);
  if (context == r.contexts.end() || found == r.objects.end()) return nullptr;
  if (found->second.kind != platform::DrawingObject::Bitmap) return nullptr;  // only bitmaps are drawn with here
  if (!context->second.memory) return nullptr;
  // The caller should select this handle back before deleting its own bitmap, because DeleteObject
  // refuses one that is still selected.
  const HGDIOBJ previous = context->second.bitmap;
  context->second.bitmap = object;
  return previous;
}

BOOL DeleteObject(HGDIOBJ object) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto found = r.objects.find(object);
  if (found == r.objects.end()) return FALSE;
  // Reports success but keeps the object, since all callers share it.
  if (found->second.stock) return TRUE;
  for (const auto& [dc, context] : r.contexts)
    if (context.bitmap == object) return FALSE;  // still selected
  r.objects.erase(found);
  return TRUE;
}

// Reads without the lock: the stock handles are set in the constructor and do not change
// afterwards.
HGDIOBJ GetStockObject(int index) { return index == NULL_BRUSH ? platform::registry().nullBrush : nullptr; }

HBRUSH GetSysColorBrush(int index) { return index == COLOR_BTNFACE ? platform::registry().buttonFaceBrush : nullptr; }

DWORD GetSysColor(int index) { return index == COLOR_BTNFACE ? platform::kButtonFace : 0; }

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  platform::Picture* target = platform::pixelsOf(r, dc);
  const auto found = r.objects.find(brush);
  if (target == nullptr || rect == nullptr || found == r.objects.end() ||
      found->second.kind != platform::DrawingObject::Brush)
    return 0;
  // The null brush counts as a success that paints nothing.
  if (found->second.nullBrush) return 1;
  // Clipped to the target, with right and bottom excluded: a rectangle from 0, 0 to 2, 2 paints 4
  // pixels.
  for (LONG y = std::max<LONG>(rect->top, 0); y < std::min<LONG>(rect->bottom, target->height); ++y)
    for (LONG x = std::max<LONG>(rect->left, 0); x < std::min<LONG>(rect->right, target->width); ++x)
      target->pixels[static_cast<std::size_t>(y) * target->width + x] = found->second.color;
  return 1;
}

BOOL StretchBlt(HDC target, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, int sourceWidth,
                int sourceHeight, DWORD rop) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  platform::Picture* to = platform::pixelsOf(r, target);
  const platform::Picture* from = platform::pixelsOf(r, source);
  // Only a plain copy is supported; any other raster operation fails and leaves the target
  // unchanged.
  if (to == nullptr || from == nullptr || rop != SRCCOPY) return FALSE;
  platform::copyPixels(*from, sourceX, sourceY, sourceWidth, sourceHeight, *to, x, y, width, height);
  return TRUE;
}

BOOL BitBlt(HDC target, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop) {
  // With equal sizes the scaling maps each pixel to itself.
  return StretchBlt(target, x, y, width, height, source, sourceX, sourceY, width, height, rop);
}

COLORREF SetTextColor(HDC dc, COLORREF color) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto found = r.contexts.find(dc);
  if (found == r.contexts.end()) return 0xFFFFFFFF;
  return std::exchange(found->second.textColor, color);
}

int SetBkMode(HDC dc, int mode) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto found = r.contexts.find(dc);
  if (found == r.contexts.end() || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
  return std::exchange(found->second.backgroundMode, mode);
}

// Nothing is rendered: the values are kept as a record that WM_SETFONT copies to a control. A null
// face becomes an empty name.
HFONT CreateFontW(int height, int width, int, int, int weight, DWORD italic, DWORD underline, DWORD strikeOut,
                  DWORD charSet, DWORD outPrecision, DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily,
                  LPCWSTR face) {
  Registry& r = platform::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  platform::DrawingObject font;
  font.kind = platform::DrawingObject::Font;
  font.font = {height,   width,        weight,        italic,  underline,      strikeOut, charSet,
               outPrecision, clipPrecision, quality, pitchAndFamily, face != nullptr ? face : u""};
  const HGDIOBJ handle = r.next<HGDIOBJ>();
  r.objects[handle] = std::move(font);
  return handle;
}
