/*
 * Draws a native notice over a window as two child controls, a centred static text and a default
 * close button, and keeps them found by control id rather than by stored handles.
 * `show_crash_notice` creates them at zero size and then has `place_crash_notice` lay them out for
 * the current client area. A later resize can call `place_crash_notice` again.
 */
#include "crash_notice.h"

#include "wide_text.h"

namespace tamber::win32 {

namespace {

constexpr int kTextId = 0x7A02;
constexpr const char* kText =
    "Страница этого окна раз за разом перестаёт работать.\n"
    "Закрой окно и запусти Перемигалку снова.";
constexpr const char* kClose = "Закрыть";

}  // namespace

void show_crash_notice(HWND window) {
  // The close button already exists, so the notice is up; a repeat call adds nothing.
  if (GetDlgItem(window, crash_notice_close_id) != nullptr) return;
  HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(window, GWLP_HINSTANCE));
  HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  // Created at zero size; the placement below gives the real bounds.
  HWND text = CreateWindowExW(0, L"STATIC", widen(kText).c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER, 0, 0, 0, 0,
                              window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kTextId)), instance, nullptr);
  HWND close = CreateWindowExW(0, L"BUTTON", widen(kClose).c_str(),
                               WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 0, 0, 0, window,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(crash_notice_close_id)), instance,
                               nullptr);
  // Without `WM_SETFONT`, the controls would draw in the system font rather than the stock GUI
  // one.
  for (HWND control : {text, close})
    if (control) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  RECT client{};
  GetClientRect(window, &client);
  place_crash_notice(window, client.right - client.left, client.bottom - client.top);
  if (close) SetFocus(close);
}

void place_crash_notice(HWND window, int width, int height) {
  HWND text = GetDlgItem(window, kTextId);
  HWND close = GetDlgItem(window, crash_notice_close_id);
  // Returns when no notice is shown, so resize handling can call it unconditionally.
  if (text == nullptr || close == nullptr) return;
  const int margin = 16;
  const int text_height = 64;
  const int button_width = 96;
  const int button_height = 28;
  // Centres text, a 12-pixel gap and the button vertically: for a height of 400, top =
  // (400-64-12-28)/2 = 148, and the button sits at 148+64+12 = 224.
  const int top = (height - text_height - 12 - button_height) / 2;
  MoveWindow(text, margin, top, width - 2 * margin, text_height, TRUE);
  MoveWindow(close, (width - button_width) / 2, top + text_height + 12, button_width, button_height, TRUE);
}

}  // namespace tamber::win32
