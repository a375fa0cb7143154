// A test program, never shipped: prints every titled top-level window of the
// Windows session as one JSON line each (title, shown, minimised, kept on
// top, rectangle, client area, DPI), so that a test reads a window's state from Windows' own
// side rather than from what the program says about it.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(length > 0 ? length - 1 : 0, '\0');
  if (length > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  return out;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

BOOL CALLBACK print_window(HWND window, LPARAM) {
  wchar_t title[256];
  if (GetWindowTextW(window, title, 256) <= 0) return TRUE;
  RECT r{};
  GetWindowRect(window, &r);
  // The client area holds the page (and the band above it); the window's
  // rectangle also holds the resize border. Where the client area starts on
  // the screen tells where the border is.
  RECT client{};
  GetClientRect(window, &client);
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  const LONG_PTR ex = GetWindowLongPtrW(window, GWL_EXSTYLE);
  std::printf("{\"title\":%s,\"visible\":%s,\"iconic\":%s,\"topmost\":%s,\"x\":%ld,\"y\":%ld,\"width\":%ld,\"height\":%ld,"
              "\"clientWidth\":%ld,\"clientHeight\":%ld,\"clientX\":%ld,\"clientY\":%ld,\"dpi\":%u}\n",
              quoted(utf8(title)).c_str(), IsWindowVisible(window) ? "true" : "false",
              IsIconic(window) ? "true" : "false", (ex & WS_EX_TOPMOST) ? "true" : "false", r.left, r.top,
              r.right - r.left, r.bottom - r.top, client.right - client.left, client.bottom - client.top, origin.x,
              origin.y, GetDpiForWindow(window));
  return TRUE;
}

}  // namespace

int main() {
  EnumWindows(print_window, 0);
  std::fflush(stdout);
  return 0;
}
