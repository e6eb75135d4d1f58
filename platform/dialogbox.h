// Modal dialogs from a control table, window properties and timers, and the few drawing calls a
// dialog's background needs, with Windows semantics, over the UI engine of userinterface.h.
//
// Libraries carry no .rc resources here: a dialog template is a constant control table and a
// bitmap an embedded picture, both registered by resource id for the process (the module handle
// given to DialogBoxParamW and LoadBitmapW is not looked at). DialogBoxParamW runs the dialog on
// the calling thread: it creates the window and its controls, sends WM_INITDIALOG, paints once
// (WM_ERASEBKGND, then WM_CTLCOLORSTATIC for each static control), then delivers what the engine's
// user does (typing, Enter and Esc, buttons, the Close command, timer ticks) until EndDialog,
// called on any thread, ends it; WM_DESTROY is the last message. An engine that cannot show
// windows (the headless default) gets no dialog: DialogBoxParamW answers IDCANCEL at once.
// Pixels are COLORREF values (0x00BBGGRR); a dialog unit is 6/4 pixel across and 13/8 down.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/userinterface.h"

struct HDC__;
using HDC = HDC__*;
struct HGDIOBJ__;
using HGDIOBJ = HGDIOBJ__*;
using HFONT = HGDIOBJ;
using HBITMAP = HGDIOBJ;
using HBRUSH = HGDIOBJ;
using COLORREF = DWORD;
using DLGPROC = INT_PTR (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
using TIMERPROC = void (*)(HWND window, UINT message, UINT_PTR id, DWORD time);

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;
};

#define RGB(r, g, b) \
  (static_cast<COLORREF>(static_cast<BYTE>(r) | (static_cast<WORD>(static_cast<BYTE>(g)) << 8) | \
                         (static_cast<DWORD>(static_cast<BYTE>(b)) << 16)))
#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))

#define WM_DESTROY 0x0002
#define WM_ERASEBKGND 0x0014
#define WM_SETFONT 0x0030
#define WM_GETFONT 0x0031
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_TIMER 0x0113
#define WM_CTLCOLORSTATIC 0x0138

#define VK_RETURN 0x0D
#define VK_ESCAPE 0x1B

#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define WS_CLIPCHILDREN 0x02000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_SYSMENU 0x00080000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
#define WS_EX_TRANSPARENT 0x00000020L
#define WS_EX_APPWINDOW 0x00040000L
#define DS_FIXEDSYS 0x0008L
#define DS_SETFONT 0x0040L
#define DS_MODALFRAME 0x0080L
#define BS_DEFPUSHBUTTON 0x00000001L
#define ES_PASSWORD 0x0020L
#define ES_AUTOHSCROLL 0x0080L
#define ES_NUMBER 0x2000L
#define SS_NOPREFIX 0x00000080L

#define LOGPIXELSY 90
#define COLOR_BTNFACE 15
#define NULL_BRUSH 5
#define TRANSPARENT 1
#define OPAQUE 2
#define SRCCOPY 0x00CC0020
#define FW_NORMAL 400
#define FW_BOLD 700
#define DEFAULT_CHARSET 1
#define OUT_OUTLINE_PRECIS 8
#define CLIP_DEFAULT_PRECIS 0
#define ANTIALIASED_QUALITY 4
#define VARIABLE_PITCH 2

// The dialog's result: what EndDialog was given; 0 (ERROR_INVALID_WINDOW_HANDLE) for a parent that
// is neither null, the desktop nor an open dialog; -1 when the template is not registered or the
// engine fails the creation.
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC procedure, LPARAM parameter);
// EndDialog (userinterface.h) also ends these dialogs, from any thread.

HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND control);
BOOL SetWindowTextW(HWND window, LPCWSTR text);
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
// The control's text as 8-bit characters (other than ASCII read as '?'), at most size - 1 of them
// and a terminator; the number copied.
UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int size);
HWND SetFocus(HWND window);
BOOL SetForegroundWindow(HWND window);
BOOL BringWindowToTop(HWND window);
HWND GetForegroundWindow();
HWND GetDesktopWindow();
BOOL GetClientRect(HWND window, RECT* rect);

BOOL SetPropW(HWND window, LPCWSTR name, HANDLE data);
HANDLE GetPropW(HWND window, LPCWSTR name);
HANDLE RemovePropW(HWND window, LPCWSTR name);
// Timers of a dialog: WM_TIMER with the id while it is set (the procedure argument is not used).
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC procedure);
BOOL KillTimer(HWND window, UINT_PTR id);

int MulDiv(int number, int numerator, int denominator);
// GetDC(null) is the screen's.
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
int GetDeviceCaps(HDC dc, int index);
HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
HBITMAP LoadBitmapW(HINSTANCE instance, LPCWSTR name);
int GetObjectW(HGDIOBJ object, int size, LPVOID into);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
BOOL DeleteObject(HGDIOBJ object);
HGDIOBJ GetStockObject(int index);
HBRUSH GetSysColorBrush(int index);
DWORD GetSysColor(int index);
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
BOOL BitBlt(HDC target, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop);
BOOL StretchBlt(HDC target, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, int sourceWidth,
                int sourceHeight, DWORD rop);
COLORREF SetTextColor(HDC dc, COLORREF color);
int SetBkMode(HDC dc, int mode);
HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                  DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                  DWORD pitchAndFamily, LPCWSTR face);

namespace platform {

enum class ControlKind { Button, Edit, Static };

struct DialogControl {
  int id;
  ControlKind kind;
  const char16_t* text;  // null: none
  short x, y, width, height;  // dialog units
  DWORD style;
  DWORD exStyle;
};

struct DialogTemplate {
  DWORD style;
  DWORD exStyle;
  short x, y, width, height;  // dialog units
  const char16_t* fontFace;
  WORD fontSize;
  const char16_t* caption;
  std::vector<DialogControl> controls;
};

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<COLORREF> pixels;  // rows from the top
  COLORREF at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// The process's resources by id; null removes one. Each returns what was registered before.
std::shared_ptr<const DialogTemplate> setDialogResource(int id, std::shared_ptr<const DialogTemplate> dialog);
std::shared_ptr<const Picture> setBitmapResource(int id, std::shared_ptr<const Picture> picture);
// A resource registered by the function that makes it, called at its first use (once it made one),
// so that a library registers at load what it may show without making it then.
void setDialogResourceMaker(int id, std::shared_ptr<const DialogTemplate> (*make)());
void setBitmapResourceMaker(int id, std::shared_ptr<const Picture> (*make)());

struct FontRecord {
  int height = 0, width = 0, weight = 0;
  DWORD italic = 0, underline = 0, strikeOut = 0, charSet = 0, outPrecision = 0, clipPrecision = 0, quality = 0,
        pitchAndFamily = 0;
  std::u16string face;
};

// One control of an open dialog, as shown.
struct ControlState {
  int id = 0;
  HWND window = nullptr;
  ControlKind kind = ControlKind::Static;
  DWORD style = 0;
  std::u16string text;
  std::optional<FontRecord> font;  // set through WM_SETFONT
  bool fontRedrawn = false;
  // The last WM_CTLCOLORSTATIC: the colour and mode its procedure left in the control's DC, and
  // the brush it answered.
  bool coloured = false;
  COLORREF textColor = 0;
  int backgroundMode = OPAQUE;
  HBRUSH brush = nullptr;
};

struct ModalDialogState {
  HWND window = nullptr;
  HWND parent = nullptr;
  std::u16string caption;
  int clientWidth = 0, clientHeight = 0;
  std::vector<ControlState> controls;
  std::vector<UINT> messages;  // delivered to the procedure, in order
  std::map<std::u16string, HANDLE> properties;
  std::vector<std::pair<std::u16string, bool>> propertyChanges;  // name, set (true) or removed
  std::map<UINT_PTR, UINT> timers;  // set now: id, period
  std::vector<UINT_PTR> timersKilled;
  int focus = 0;  // control id with the focus, 0 none
  int foregroundRequests = 0;
  int bringToTopRequests = 0;
  Picture surface;  // the client area as last painted
  bool ended = false;
  INT_PTR result = 0;

  const ControlState* control(int id) const {
    for (const ControlState& c : controls)
      if (c.id == id) return &c;
    return nullptr;
  }
};

// What the user of a modal dialog does next (UiEngine::nextModalInput).
struct ModalInput {
  enum Kind {
    Wait,     // nothing more: the dialog waits for EndDialog
    Type,     // text typed into control (an ES_NUMBER edit drops what is not a digit)
    Key,      // key: VK_RETURN presses the default button, VK_ESCAPE Cancel
    Command,  // control (a button) pressed
    Close,    // the Close command of the title bar (WM_CLOSE)
    Timer,    // timer ticks (only while it is set)
  };
  Kind kind = Wait;
  int control = 0;
  std::u16string text;
  WPARAM key = 0;
  UINT_PTR timer = 0;
};

// The number of drawing objects (fonts, bitmaps, DCs) that exist now, for leak checks.
std::size_t liveDrawingObjects();

}  // namespace platform
