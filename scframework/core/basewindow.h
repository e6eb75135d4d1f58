// The base of hidden windows: the object travels as the window's creation parameter into its user
// data, and every message of the window reaches the object's HandleMessage on the window's thread.
#pragma once

#include "platform/windowing.h"

namespace scframework::core {

template <typename DerivedWindow>
class BaseWindow {
 public:
  BaseWindow() = default;
  BaseWindow(const BaseWindow&) = delete;
  BaseWindow& operator=(const BaseWindow&) = delete;
  virtual ~BaseWindow() { m_hwnd = nullptr; }

  virtual const char16_t* className() const = 0;
  virtual LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;

  // The class's window procedure.
  static LRESULT windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    DerivedWindow* self = nullptr;
    if (message == WM_NCCREATE) {
      if (lParam == 0) return DefWindowProcW(hwnd, message, wParam, 0);
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      self = static_cast<DerivedWindow*>(create->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      if (self != nullptr) self->m_hwnd = hwnd;
    } else {
      self = reinterpret_cast<DerivedWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    }
    if (self == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
    return self->HandleMessage(message, wParam, lParam);
  }

  HWND window() const { return m_hwnd; }

 protected:
  HWND m_hwnd = nullptr;
};

}  // namespace scframework::core
