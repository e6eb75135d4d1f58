// The minidriver's own modal dialog that asks for a short numeric secret typed on the keyboard
// (the pairing code of the secure channel): a fixed background picture, four texts over it and a
// masked, digits-only entry field.
//
//   PinDialog dialog(module, caption, mainTitle, text, label);
//   if (dialog.doModal(parent) == IDOK) use(dialog.value());
//
// The value is a secret: it is kept in a wiping buffer and handed on enciphered.
#pragma once

#include <memory>
#include <string>

#include "platform/dialogbox.h"
#include "platform/wintypes.h"
#include "scframework/core/intbuffer.h"
#include "scframework/core/protectedbuffer.h"

namespace kelvane::minidriver {

inline constexpr int kPinDialogTemplate = 132;
inline constexpr int kPinDialogBackground = 134;
inline constexpr int kPinDialogEntry = 1001;
inline constexpr int kPinDialogLabel = 1003;
inline constexpr int kPinDialogMainTitle = 1004;
inline constexpr int kPinDialogText = 1005;
inline constexpr char16_t kPinDialogProperty[] = u"UIPinWnd.Properties.Unicode";

class PinDialog {
 public:
  PinDialog(HINSTANCE instance, std::u16string caption, std::u16string mainTitle, std::u16string text,
            std::u16string label);
  // A dialog still open is ended with IDCANCEL, and gone before this returns.
  virtual ~PinDialog();
  PinDialog(const PinDialog&) = delete;
  PinDialog& operator=(const PinDialog&) = delete;

  // IDOK after a confirmed entry, IDCANCEL after Cancel, Esc or Close (also when no window can be
  // shown), 0 for an invalid parent window, -1 when the dialog cannot be created.
  INT_PTR doModal(HWND parent);
  // The value confirmed with OK (at most 63 characters); empty otherwise.
  scframework::core::ProtectedBuffer value() const;

  static INT_PTR dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void onInitDialog(HWND window);
  void buildBackground(int width, int height);

 private:
  void releaseBackground();
  // Called on the dialog's thread as its last act on this object.
  void dialogGone();

  HWND m_hWnd = nullptr;
  HINSTANCE m_hInstance = nullptr;
  HDC m_hMemDC = nullptr;
  HBITMAP m_hMemBitmap = nullptr;
  HGDIOBJ m_hOldBitmap = nullptr;
  std::u16string m_strCaption;
  std::u16string m_strMainTitle;
  std::u16string m_strText;
  std::u16string m_strLabel;
  HFONT m_hTitleFont = nullptr;
  HFONT m_hTextFont = nullptr;
  scframework::core::IntBuffer<unsigned char> m_strValue;

  // The destructor waits for an open dialog to go.
  struct Lifetime;
  std::unique_ptr<Lifetime> m_lifetime;
};

// The dialog's control table and background picture, as the dialog reads them.
const platform::DialogTemplate& pinDialogTemplate();
std::shared_ptr<const platform::Picture> pinDialogBackground();

}  // namespace kelvane::minidriver
