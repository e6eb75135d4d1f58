/*
 * Shows a modal dialog over a drawn background and keeps what the user typed once OK is pressed.
 * The window finds its object through a window property that is set at WM_INITDIALOG and removed
 * at WM_DESTROY; the messages in between work on the object through it. Static initialisation
 * registers makers for the template and the picture, which doModal and buildBackground then ask
 * for by resource number. The window handle is shared between the dialog's thread and a destructor
 * that may run on another one, so a mutex and a condition variable order the end of the window
 * before the end of the object.
 */
#include "minidriver/ui/pindialog.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace kelvane::minidriver {

struct PinDialog::Lifetime {
  // Guards dialogThread and the writes of m_hWnd, which happen on the dialog's thread alone; that
  // thread may therefore read the handle without the lock.
  std::mutex mutex;
  std::condition_variable gone;
  std::thread::id dialogThread;
};

namespace {

constexpr UINT_PTR kRefocusTimer = 1;
constexpr int kValueBuffer = 64;  // so at most 63 characters are read
constexpr COLORREF kTitleColor = RGB(0, 50, 150);

WORD commandId(WPARAM wParam) { return static_cast<WORD>(wParam & 0xFFFF); }

// The picture of a security prompt behind the dialog, drawn once: a white upper area closed by a
// thin grey rule, a light-blue framed panel with a smart card on the left and a white box behind
// the entry field, and a light-grey strip behind the buttons.
std::shared_ptr<const platform::Picture> drawBackground() {
  constexpr int kWidth = 426, kHeight = 203;
  auto picture = std::make_shared<platform::Picture>();
  picture->width = kWidth;
  picture->height = kHeight;
  picture->pixels.assign(static_cast<std::size_t>(kWidth) * kHeight, RGB(255, 255, 255));
  // Right and bottom are exclusive, and nothing is clipped, so the coordinates must stay within
  // 426 by 203 or the write leaves the pixel vector.
  const auto fill = [&](int left, int top, int right, int bottom, COLORREF color) {
    for (int y = top; y < bottom; ++y)
      for (int x = left; x < right; ++x) picture->pixels[static_cast<std::size_t>(y) * kWidth + x] = color;
  };
  // Paints the whole rectangle in the border colour and then the inside one pixel smaller on each
  // side, which leaves a one-pixel frame.
  const auto frame = [&](int left, int top, int right, int bottom, COLORREF inside, COLORREF border) {
    fill(left, top, right, bottom, border);
    fill(left + 1, top + 1, right - 1, bottom - 1, inside);
  };
  fill(0, 70, kWidth, 71, RGB(204, 204, 204));                                // the rule
  // Later shapes cover earlier ones, so the panel has to come before the card and the box, and the
  // card before its chip.
  frame(8, 78, kWidth - 8, 158, RGB(232, 241, 250), RGB(160, 190, 220));      // the panel
  frame(22, 94, 102, 144, RGB(250, 250, 250), RGB(120, 140, 170));            // the card
  frame(34, 108, 56, 126, RGB(212, 175, 55), RGB(150, 120, 40));              // its chip
  // This box has to follow the entry field of the template, which is placed in dialog units. With
  // base units of 6 by 13 pixels, the field's x of 84 and width of 124 become 84*6/4 = 126 to
  // 208*6/4 = 312, just inside 122 to 316.
  frame(122, 105, 316, 136, RGB(255, 255, 255), RGB(170, 190, 210));          // behind the entry field
  fill(0, 163, kWidth, kHeight, RGB(240, 240, 240));                          // behind the buttons
  return picture;
}

std::shared_ptr<const platform::DialogTemplate> makeTemplate() {
  return std::make_shared<const platform::DialogTemplate>(pinDialogTemplate());
}

// The resources of the dialog, registered for the process as the library is loaded; they are made
// when a dialog first needs them.
const bool g_registered = [] {
  platform::setDialogResourceMaker(kPinDialogTemplate, &makeTemplate);
  platform::setBitmapResourceMaker(kPinDialogBackground, &pinDialogBackground);
  return true;
}();

}  // namespace

const platform::DialogTemplate& pinDialogTemplate() {
  using platform::ControlKind;
  // Each control gives its identifier, kind, text, position, size, style and extended style. The
  // window title and the three static texts are placeholders that onInitDialog overwrites, while
  // the button texts are shown as they stand here.
  static const platform::DialogTemplate dialog{
      0x92C800C8,  // WS_POPUP WS_VISIBLE WS_CLIPCHILDREN WS_CAPTION WS_SYSMENU DS_MODALFRAME DS_SETFONT DS_FIXEDSYS
      WS_EX_APPWINDOW,
      0,
      0,
      282,
      125,
      u"MS Shell Dlg",
      8,
      u"Security Windows",
      {
          {IDOK, ControlKind::Button, u"OK", 177, 106, 50, 14, 0x50010001, 0},
          {IDCANCEL, ControlKind::Button, u"Cancel", 229, 106, 50, 14, 0x50010000, 0},
          {kPinDialogEntry, ControlKind::Edit, nullptr, 84, 67, 124, 14, 0x508120A0, WS_EX_TRANSPARENT},
          {kPinDialogLabel, ControlKind::Static, u"Pairing Code", 84, 52, 124, 11, 0x50020020, WS_EX_TRANSPARENT},
          {kPinDialogMainTitle, ControlKind::Static, u"maintitle", 9, 4, 263, 14, 0x50020020, WS_EX_TRANSPARENT},
          {kPinDialogText, ControlKind::Static, u"Static", 10, 18, 263, 24, 0x50020020, WS_EX_TRANSPARENT},
      }};
  return dialog;
}

std::shared_ptr<const platform::Picture> pinDialogBackground() {
  // Drawn at the first call and then shared, so every later dialog gets the same picture.
  static const std::shared_ptr<const platform::Picture> picture = drawBackground();
  return picture;
}

PinDialog::PinDialog(HINSTANCE instance, std::u16string caption, std::u16string mainTitle, std::u16string text,
                     std::u16string label)
    : m_hInstance(instance),
      m_strCaption(std::move(caption)),
      m_strMainTitle(std::move(mainTitle)),
      m_strText(std::move(text)),
      m_strLabel(std::move(label)),
      m_lifetime(std::make_unique<Lifetime>()) {
  (void)g_registered;
}

PinDialog::~PinDialog() {
  {
    // A handle seen as non-null under this lock still belongs to the dialog, because dialogGone
    // needs the same lock to clear it. A dialog never shown or already gone has a null handle, and
    // nothing is waited for.
    std::unique_lock<std::mutex> lock(m_lifetime->mutex);
    if (m_hWnd != nullptr) {
      EndDialog(m_hWnd, IDCANCEL);
      // The dialog's own thread ends it when the procedure returns; any other thread waits until
      // the procedure is done with this object.
      if (m_lifetime->dialogThread != std::this_thread::get_id())
        m_lifetime->gone.wait(lock, [this] { return m_hWnd == nullptr; });
    }
  }
  releaseBackground();
  if (m_hTitleFont != nullptr) DeleteObject(m_hTitleFont);
  if (m_hTextFont != nullptr) DeleteObject(m_hTextFont);
}

INT_PTR PinDialog::doModal(HWND parent) {
  // The object travels as the creation parameter and reaches dialogProc as lParam of
  // WM_INITDIALOG. The call blocks until the dialog ends and returns the code given to EndDialog.
  return DialogBoxParamW(m_hInstance, MAKEINTRESOURCEW(kPinDialogTemplate), parent, &PinDialog::dialogProc,
                         reinterpret_cast<LPARAM>(this));
}

scframework::core::ProtectedBuffer PinDialog::value() const {
  return m_strValue.empty() ? scframework::core::ProtectedBuffer() : scframework::core::ProtectedBuffer(m_strValue);
}

void PinDialog::dialogGone() {
  // The notification is sent with the lock held, so a waiting destructor cannot go on and free the
  // condition variable while notify_all is still using it.
  std::lock_guard<std::mutex> lock(m_lifetime->mutex);
  m_hWnd = nullptr;
  m_lifetime->gone.notify_all();
}

INT_PTR PinDialog::dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<PinDialog*>(lParam);
    if (self == nullptr) {
      EndDialog(window, IDCANCEL);
      return FALSE;
    }
    {
      std::lock_guard<std::mutex> lock(self->m_lifetime->mutex);
      self->m_hWnd = window;
      self->m_lifetime->dialogThread = std::this_thread::get_id();
    }
    // Later messages carry no object pointer, so this property has to be in place before
    // onInitDialog triggers any of them.
    SetPropW(window, kPinDialogProperty, self);
    self->onInitDialog(window);
    SetTimer(window, kRefocusTimer, 1000, nullptr);
    // FALSE tells the dialog manager to leave the focus where onInitDialog put it, on the entry
    // field.
    return FALSE;
  }
  auto* self = static_cast<PinDialog*>(GetPropW(window, kPinDialogProperty));
  // Messages that arrive before WM_INITDIALOG or after WM_DESTROY find no property and get the
  // default handling.
  if (self == nullptr) return FALSE;
  switch (message) {
    case WM_ERASEBKGND: {
      RECT client{};
      GetClientRect(window, &client);
      BitBlt(reinterpret_cast<HDC>(wParam), 0, 0, client.right, client.bottom, self->m_hMemDC, 0, 0, SRCCOPY);
      return TRUE;
    }
    case WM_CTLCOLORSTATIC: {
      const HDC dc = reinterpret_cast<HDC>(wParam);
      SetTextColor(dc, GetDlgCtrlID(reinterpret_cast<HWND>(lParam)) == kPinDialogMainTitle ? kTitleColor : RGB(0, 0, 0));
      SetBkMode(dc, TRANSPARENT);
      // The hollow brush and the transparent text mode leave the picture visible behind the
      // labels.
      return reinterpret_cast<INT_PTR>(GetStockObject(NULL_BRUSH));
    }
    case WM_COMMAND:
      if (commandId(wParam) == IDOK) {
        char buffer[kValueBuffer] = {};
        const UINT read = GetDlgItemTextA(window, kPinDialogEntry, buffer, kValueBuffer);
        if (read != 0) self->m_strValue.assign(reinterpret_cast<const unsigned char*>(buffer), read);
        // The plain copy is wiped before the empty-entry check, so both ways out leave none on the
        // stack.
        scframework::core::secureZero(buffer, sizeof buffer);
        if (read == 0) return FALSE;  // nothing typed: the dialog stays
        KillTimer(window, kRefocusTimer);
        EndDialog(window, IDOK);
      } else if (commandId(wParam) == IDCANCEL) {
        KillTimer(window, kRefocusTimer);
        EndDialog(window, IDCANCEL);
      }
      return FALSE;
    case WM_CLOSE:
      KillTimer(window, kRefocusTimer);
      EndDialog(window, IDCANCEL);
      return FALSE;
    case WM_TIMER:
      if (wParam == kRefocusTimer) {
        // The timer works once: a second after opening, the dialog takes the foreground and the
        // focus again, and without this call it would do so every second.
        KillTimer(window, kRefocusTimer);
        SetForegroundWindow(window);
        SetFocus(GetDlgItem(window, kPinDialogEntry));
      }
      return FALSE;
    case WM_DESTROY:
      // The property goes first so that later messages cannot reach the object, and the background
      // is released before dialogGone, after which a waiting destructor may go ahead.
      RemovePropW(window, kPinDialogProperty);
      self->releaseBackground();
      KillTimer(window, kRefocusTimer);
      self->dialogGone();  // the last use of the object
      return FALSE;
    default:
      return FALSE;
  }
}

void PinDialog::onInitDialog(HWND window) {
  {
    std::lock_guard<std::mutex> lock(m_lifetime->mutex);
    m_hWnd = window;
  }
  const HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  // A negative height asks for the character height instead of the cell height. At 96 dpi, 11
  // points give 11*96/72 = 14.67, rounded to -15, and 10 points give -13.
  const int titleHeight = -MulDiv(11, dpi, 72);
  const int textHeight = -MulDiv(10, dpi, 72);
  const std::u16string caption = u"[Kelvane] " + m_strCaption;

  RECT client{};
  GetClientRect(window, &client);
  buildBackground(client.right - client.left, client.bottom - client.top);
  BringWindowToTop(window);
  SetWindowTextW(window, caption.c_str());
  SetDlgItemTextW(window, kPinDialogText, m_strText.c_str());

  // Fonts outlive the window and are freed by the destructor, so a second doModal finds the
  // earlier pair here.
  if (m_hTitleFont != nullptr) DeleteObject(m_hTitleFont);
  if (m_hTextFont != nullptr) DeleteObject(m_hTextFont);
  m_hTitleFont = CreateFontW(titleHeight, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_OUTLINE_PRECIS,
                             CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, VARIABLE_PITCH, u"Arial unicode MS");
  m_hTextFont = CreateFontW(textHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_OUTLINE_PRECIS,
                            CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, VARIABLE_PITCH, u"Arial");
  SendMessageW(GetDlgItem(window, kPinDialogMainTitle), WM_SETFONT, reinterpret_cast<WPARAM>(m_hTitleFont), TRUE);
  SetDlgItemTextW(window, kPinDialogMainTitle, m_strMainTitle.c_str());
  SendMessageW(GetDlgItem(window, kPinDialogLabel), WM_SETFONT, reinterpret_cast<WPARAM>(m_hTextFont), FALSE);
  SetDlgItemTextW(window, kPinDialogLabel, m_strLabel.c_str());

  SetForegroundWindow(window);
  SetFocus(GetDlgItem(window, kPinDialogEntry));
}

void PinDialog::releaseBackground() {
  // The memory DC stands for the whole set, so a repeated call, as from WM_DESTROY and then the
  // destructor, does nothing.
  if (m_hMemDC == nullptr) return;
  // A bitmap cannot be deleted while it is selected into a DC, so the original one goes back in
  // first.
  SelectObject(m_hMemDC, m_hOldBitmap);
  DeleteObject(m_hMemBitmap);
  DeleteDC(m_hMemDC);
  m_hMemDC = nullptr;
  m_hMemBitmap = nullptr;
  m_hOldBitmap = nullptr;
}

void PinDialog::buildBackground(int width, int height) {
  releaseBackground();
  const HBITMAP picture = LoadBitmapW(m_hInstance, MAKEINTRESOURCEW(kPinDialogBackground));
  const HDC windowDc = GetDC(m_hWnd);
  m_hMemDC = CreateCompatibleDC(windowDc);
  // Made from the window's DC because a fresh memory DC holds a monochrome bitmap, and a bitmap
  // compatible with that would have no colours.
  m_hMemBitmap = CreateCompatibleBitmap(windowDc, width, height);
  m_hOldBitmap = SelectObject(m_hMemDC, m_hMemBitmap);
  const RECT all{0, 0, width, height};
  // Gives a plain button-coloured background if the picture could not be loaded.
  FillRect(m_hMemDC, &all, GetSysColorBrush(COLOR_BTNFACE));
  if (picture != nullptr) {
    BITMAP size{};
    GetObjectW(picture, sizeof size, &size);
    const HDC pictureDc = CreateCompatibleDC(windowDc);
    const HGDIOBJ displaced = SelectObject(pictureDc, picture);
    // Stretches the picture to the client area, so WM_ERASEBKGND can copy it one to one.
    StretchBlt(m_hMemDC, 0, 0, width, height, pictureDc, 0, 0, size.bmWidth, size.bmHeight, SRCCOPY);
    SelectObject(pictureDc, displaced);
    DeleteDC(pictureDc);
    DeleteObject(picture);
  }
  ReleaseDC(m_hWnd, windowDc);
}

}  // namespace kelvane::minidriver
