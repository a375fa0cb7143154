// A stand-in for a running Tamber, for the installer's tests only (never
// shipped): two top-level windows of the program's class, a stem and a
// per-process suffix like the real shell's, a main window and a widget. Each
// closes on WM_CLOSE and the program ends with its last window, as the real
// one does; with --stay it ignores WM_CLOSE. It says on standard error when
// it is ready and what it was sent.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

bool stay = false;
int open_windows = 0;

void say(const char* line) {
  std::fprintf(stderr, "%s\n", line);
  std::fflush(stderr);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      say("WM_CLOSE");
      if (!stay) DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      if (--open_windows == 0) PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  stay = std::wcsstr(GetCommandLineW(), L"--stay") != nullptr;
  wchar_t class_name[64];
  std::swprintf(class_name, 64, L"Tamber.Window.%p", static_cast<void*>(&stay));
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = class_name;
  if (RegisterClassExW(&window_class) == 0) return 1;
  const struct {
    DWORD ex_style;
    int x;
  } windows[] = {{0, 40}, {WS_EX_TOOLWINDOW | WS_EX_TOPMOST, 480}};
  for (const auto& w : windows) {
    if (CreateWindowExW(w.ex_style, class_name, L"Tamber", WS_POPUP | WS_VISIBLE, w.x, 40, 312, 202,
                        nullptr, nullptr, instance, nullptr) == nullptr)
      return 1;
    ++open_windows;
  }
  say("ready");
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  say("closed");
  return 0;
}
