#include "window_shell_win32.h"

#include <dwmapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "crash_notice.h"
#include "frame_geometry.h"
#include "labels.h"
#include "config.h"
#include "resize_band.h"
#include "web_view_host.h"
#include "wide_text.h"

namespace tamber::win32 {

namespace {

constexpr UINT kRunQueued = WM_APP + 1;

COLORREF colour_ref(config::Rgb colour) { return RGB(colour.red, colour.green, colour.blue); }

// A straight-alpha RGBA image as an icon the system can draw.
HICON icon_from_rgba(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width;
  header.bV5Height = -image.height;  // top-down rows, as the image holds them
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                   &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (color == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    out[i + 0] = image.pixels[i + 2];
    out[i + 1] = image.pixels[i + 1];
    out[i + 2] = image.pixels[i + 0];
    out[i + 3] = image.pixels[i + 3];
  }
  HBITMAP mask = CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON icon = mask ? CreateIconIndirect(&info) : nullptr;
  DeleteObject(color);
  if (mask) DeleteObject(mask);
  return icon;
}

std::wstring unique_name(const wchar_t* stem, const void* owner) {
  wchar_t name[64];
  std::swprintf(name, 64, L"%ls.%p", stem, owner);
  return name;
}

Status last_error(const char* what) {
  return fail(std::string(what) + ": " + error_text(GetLastError()));
}

Box box_of(const RECT& r) { return Box{r.left, r.top, r.right, r.bottom}; }
RECT rect_of(const Box& b) { return RECT{b.left, b.top, b.right, b.bottom}; }

}  // namespace

struct Win32WindowShell::Window {
  Win32WindowShell* shell = nullptr;
  std::string label;
  HWND hwnd = nullptr;
  int min_width = 0;  // device-independent pixels, as every size in the options
  int min_height = 0;
  // The DPI of the monitor the window is on; its sizes are device pixels at it.
  UINT dpi = USER_DEFAULT_SCREEN_DPI;
  bool decorations = false;
  bool shadow = true;
  bool resizable = false;
  bool visible = true;
  bool focused = true;
  std::unique_ptr<WindowContent> content;
  // Until its content is ready the window stays hidden and its creator waits
  // for this answer; once answered (either way) it is empty.
  std::function<void(Status)> done;
  // The content answered while its factory was still running.
  std::optional<Status> early;
  // Others waiting to hear the same answer (when_shown).
  std::vector<std::function<void(Status)>> joined;
  bool making = false;

  // Windows' own resize border and the band above the page, at `at` DPI
  // (frame_geometry.h); none where the user may not resize.
  Frame frame(UINT at) const {
    if (!resizable || decorations) return Frame{};
    const int system_border = shell->dpi_.metric(SM_CXSIZEFRAME, at) + shell->dpi_.metric(SM_CXPADDEDBORDER, at);
    return resizable_frame(system_border, static_cast<int>(at));
  }
  Frame frame() const { return frame(dpi); }
  // The user resizes a frameless window from its edges, except when it
  // fills the screen (maximised), where there are no edges to drag.
  bool edges_resize() const { return resizable && !decorations && !IsZoomed(hwnd); }
  Extent outer_size(int width, int height) const {
    return outer_extent(to_device(Extent{width, height}, static_cast<int>(dpi)), frame());
  }
  void fit_content() const {
    if (!content) return;
    RECT client{};
    GetClientRect(hwnd, &client);
    const Box page = page_box(Extent{client.right - client.left, client.bottom - client.top}, frame(), IsZoomed(hwnd));
    content->resize(rect_of(page), static_cast<double>(dpi) / base_dpi);
  }
};

Win32WindowShell::Win32WindowShell(const std::optional<RgbaImage>& icon, ContentFactory make_content)
    : ui_thread_(std::this_thread::get_id()),
      instance_(GetModuleHandleW(nullptr)),
      make_content_(std::move(make_content)) {
  // The class name carries the shell's address: several shells in one
  // process (the tests) never share a class.
  class_name_ = unique_name(L"Tamber.Window", this);
  if (icon) {
    icon_big_ = icon_from_rgba(*icon);
    icon_small_ = icon_big_ ? CopyIcon(icon_big_) : nullptr;
  }
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance_;
  window_class.hIcon = icon_big_;
  window_class.hIconSm = icon_small_;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // The page's own background, so a window never flashes white before it loads.
  background_ = CreateSolidBrush(colour_ref(config::page_background));
  window_class.hbrBackground = background_;
  window_class.lpszClassName = class_name_.c_str();
  window_class_ = RegisterClassExW(&window_class);
  if (window_class_ == 0) {
    ready_ = last_error("cannot register the window class");
    return;
  }

  const std::wstring queue_class_name = unique_name(L"Tamber.Queue", this);
  WNDCLASSEXW queue_class{};
  queue_class.cbSize = sizeof queue_class;
  queue_class.lpfnWndProc = queue_proc;
  queue_class.hInstance = instance_;
  queue_class.lpszClassName = queue_class_name.c_str();
  if (RegisterClassExW(&queue_class) == 0) {
    ready_ = last_error("cannot register the queue window class");
    return;
  }
  queue_window_ = CreateWindowExW(0, queue_class_name.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, instance_, this);
  if (queue_window_ == nullptr) ready_ = last_error("cannot create the queue window");
}

Win32WindowShell::~Win32WindowShell() {
  shut_down();
  if (queue_window_) DestroyWindow(queue_window_);
  UnregisterClassW(unique_name(L"Tamber.Queue", this).c_str(), instance_);
  if (window_class_ != 0) UnregisterClassW(class_name_.c_str(), instance_);
  if (background_) DeleteObject(background_);
  if (icon_big_) DestroyIcon(icon_big_);
  if (icon_small_) DestroyIcon(icon_small_);
}

LRESULT CALLBACK Win32WindowShell::queue_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  } else if (message == kRunQueued) {
    if (auto* shell = reinterpret_cast<Win32WindowShell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
      shell->tasks_.on_wake();
    return 0;
  } else if (message == WM_TIMER) {
    KillTimer(hwnd, wparam);
    auto* shell = reinterpret_cast<Win32WindowShell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (shell == nullptr) return 0;
    auto it = shell->timers_.find(wparam);
    if (it == shell->timers_.end()) return 0;
    auto task = std::move(it->second);
    shell->timers_.erase(it);
    task();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT CALLBACK Win32WindowShell::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* window = static_cast<Window*>(create->lpCreateParams);
    window->hwnd = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
  }
  auto* window = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (window == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  return window->shell->handle(*window, message, wparam, lparam);
}

LRESULT Win32WindowShell::handle(Window& window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_NCCALCSIZE:
      // No system frame: the client area is the whole window but for the
      // resize border left, right and below, both when the system asks with
      // the proposed rectangles (TRUE) and with the bare window rectangle
      // (FALSE). A maximised window hangs its frame over the screen's edges
      // and shows exactly the monitor's work area.
      if (!window.decorations) {
        RECT& area = wparam == TRUE ? reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam)->rgrc[0]
                                    : *reinterpret_cast<RECT*>(lparam);
        const bool maximised = IsZoomed(window.hwnd) != FALSE;
        std::optional<Box> work;
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        if (maximised && GetMonitorInfoW(MonitorFromRect(&area, MONITOR_DEFAULTTONEAREST), &monitor))
          work = box_of(monitor.rcWork);
        area = rect_of(client_box(box_of(area), window.frame(), maximised, work));
        return 0;
      }
      break;
    case WM_CREATE:
      if (window.shadow && !window.decorations) {
        // One pixel of frame lent to the client area is what makes the
        // compositor draw its usual shadow around a frameless window. Where
        // nothing composites (no DWM) the call fails and nothing is lost.
        // It is lent at the bottom, under the page: at the top it would be
        // the band the window paints itself, and the frame's own colour
        // would show through there.
        const MARGINS margins{0, 0, 0, 1};
        DwmExtendFrameIntoClientArea(window.hwnd, &margins);
      }
      break;
    case WM_NCHITTEST:
      if (window.edges_resize()) {
        const POINT at{static_cast<SHORT>(LOWORD(lparam)), static_cast<SHORT>(HIWORD(lparam))};
        RECT outer{};
        GetWindowRect(window.hwnd, &outer);
        const LRESULT hit = resize_hit(POINT{at.x - outer.left, at.y - outer.top},
                                       Extent{outer.right - outer.left, outer.bottom - outer.top}, window.frame());
        if (hit != HTNOWHERE) return hit;
      }
      break;
    case WM_COMMAND:
      // The only control a window ever holds is the crash notice's button.
      if (LOWORD(wparam) == crash_notice_close_id && HIWORD(wparam) == BN_CLICKED) {
        PostMessageW(window.hwnd, WM_CLOSE, 0, 0);
        return 0;
      }
      break;
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wparam);
      SetTextColor(dc, colour_ref(config::page_ink));
      SetBkColor(dc, colour_ref(config::page_background));
      return reinterpret_cast<LRESULT>(background_);
    }
    case WM_GETMINMAXINFO: {
      // The minimum is the page's; the frame comes on top.
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      const Extent least = window.outer_size(window.min_width, window.min_height);
      if (window.min_width > 0) info->ptMinTrackSize.x = least.width;
      if (window.min_height > 0) info->ptMinTrackSize.y = least.height;
      return 0;
    }
    case WM_GETDPISCALEDSIZE: {
      // Asked before a move to a monitor of another scale: the size that
      // keeps the page's size in device-independent pixels (the frame does
      // not scale in proportion).
      if (window.decorations || IsZoomed(window.hwnd) || IsIconic(window.hwnd)) break;
      const UINT to = static_cast<UINT>(wparam);
      RECT outer{};
      GetWindowRect(window.hwnd, &outer);
      const Extent size = rescaled_outer(Extent{outer.right - outer.left, outer.bottom - outer.top}, window.frame(),
                                         static_cast<int>(window.dpi), window.frame(to), static_cast<int>(to));
      *reinterpret_cast<SIZE*>(lparam) = SIZE{size.width, size.height};
      return TRUE;
    }
    case WM_DPICHANGED: {
      // The window is now on a monitor of another scale: its frame, its
      // minimum and its page follow, in the rectangle the system suggests.
      const UINT to = LOWORD(wparam);
      if (to > 0) window.dpi = to;
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window.hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
      // Also when the size stayed: the page's scale changed.
      window.fit_content();
      return 0;
    }
    case WM_SIZE:
      if (!window.content) break;
      // A minimised view is told so: it stops drawing what nobody sees.
      window.content->shown(wparam != SIZE_MINIMIZED);
      if (wparam != SIZE_MINIMIZED) window.fit_content();
      break;
    case WM_MOVE:
      if (window.content) window.content->moved();
      break;
    case WM_SETFOCUS:
      if (window.content) window.content->focused();
      break;
    case WM_DESTROY:
      if (window.content) {
        window.content->close();
        window.content.reset();
      }
      break;
    case WM_NCDESTROY: {
      LRESULT result = DefWindowProcW(window.hwnd, message, wparam, lparam);
      SetWindowLongPtrW(window.hwnd, GWLP_USERDATA, 0);
      forget(window.hwnd);  // may free `window`
      return result;
    }
    default:
      break;
  }
  return DefWindowProcW(window.hwnd, message, wparam, lparam);
}

Status Win32WindowShell::run(std::function<Status(WindowShell&)> setup) {
  if (!ready_) return ready_;
  Status setup_result;
  tasks_.push([&] {
    setup_result = setup(*this);
    if (!setup_result) stop(setup_result);
  });
  loop_running_ = true;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  loop_running_ = false;
  shut_down();
  if (stopped_ && !*stopped_) return *stopped_;
  return setup_result;
}

void Win32WindowShell::stop(Status status) {
  if (!stopped_) stopped_ = std::move(status);
  tasks_.close();
  if (loop_running_) PostQuitMessage(0);
}

void Win32WindowShell::shut_down() {
  tasks_.close();
  // Work queued before the door closed still runs, so that a worker waiting
  // for its UI step is released; with the windows gone those steps fail
  // cleanly. Then the workers finish and anything they left runs here.
  tasks_.drain();
  while (!windows_.empty()) {
    auto first = windows_.begin();
    // A window the system will not destroy (not ours to, from this thread)
    // is at least forgotten, so that this ends.
    if (!DestroyWindow(first->second->hwnd) && windows_.begin() == first) windows_.erase(first);
  }
  workers_.stop();
  tasks_.drain();
}

Status Win32WindowShell::wake_loop() {
  if (!PostMessageW(queue_window_, kRunQueued, 0, 0)) return last_error("cannot reach the UI thread");
  return ok();
}

Status Win32WindowShell::post_to_ui(std::function<void()> task) { return tasks_.post(std::move(task)); }

Status Win32WindowShell::spawn(std::function<void()> task) {
  if (!tasks_.accepting()) return fail(std::string(ui_loop_closed_error));
  return workers_.submit(std::move(task));
}

bool Win32WindowShell::is_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

std::string_view Win32WindowShell::served_origin() const { return page_origin; }

void Win32WindowShell::after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (queue_window_ == nullptr) return;
  const UINT_PTR id = next_timer_++;
  const auto ms = std::max<std::chrono::milliseconds::rep>(delay.count(), USER_TIMER_MINIMUM);
  if (SetTimer(queue_window_, id, static_cast<UINT>(std::min<std::chrono::milliseconds::rep>(ms, USER_TIMER_MAXIMUM)),
               nullptr) != 0)
    timers_.emplace(id, std::move(task));
}

void Win32WindowShell::when_shown(std::string_view label, std::function<void(Status)> done) {
  auto window = require(label);
  if (!window) return done(fail(window.error()));
  // Still waiting for its page: the answer is its creation's.
  if ((*window)->done) return (*window)->joined.push_back(std::move(done));
  done(ok());
}

HWND Win32WindowShell::window_handle(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->hwnd;
}

Result<Win32WindowShell::Window*> Win32WindowShell::require(std::string_view label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("no window labelled " + std::string(label));
  return it->second.get();
}

void Win32WindowShell::forget(HWND hwnd) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->second->hwnd != hwnd) continue;
    windows_.erase(it);
    // The last window gone ends the loop; nothing new is taken from here on.
    // Not before any window has shown its page: a first window that could
    // not be made is its creator's failure to report (a failed start).
    if (windows_.empty() && loop_running_ && any_made_) stop(ok());
    return;
  }
}

bool Win32WindowShell::has_window(std::string_view label) { return windows_.find(label) != windows_.end(); }

std::vector<std::string> Win32WindowShell::window_labels() {
  std::vector<std::string> labels;
  labels.reserve(windows_.size());
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

Status Win32WindowShell::show(std::string_view label) {
  auto window = require(label);
  if (!window) return fail(window.error());
  // A window still waiting for its page shows itself, focused, once it is there.
  if ((*window)->done) return ok();
  // SW_SHOW leaves a minimised window minimised; restoring is its own step.
  ShowWindow((*window)->hwnd, SW_SHOW);
  return ok();
}

Status Win32WindowShell::restore(std::string_view label) {
  auto window = require(label);
  if (!window) return fail(window.error());
  if ((*window)->done) return ok();
  if (IsIconic((*window)->hwnd)) ShowWindow((*window)->hwnd, SW_RESTORE);
  return ok();
}

Status Win32WindowShell::focus(std::string_view label) {
  auto window = require(label);
  if (!window) return fail(window.error());
  HWND hwnd = (*window)->hwnd;
  if ((*window)->done || !IsWindowVisible(hwnd) || IsIconic(hwnd)) return ok();
  BringWindowToTop(hwnd);
  SetForegroundWindow(hwnd);
  SetFocus(hwnd);
  return ok();
}

Status Win32WindowShell::set_always_on_top(std::string_view label, bool on) {
  auto window = require(label);
  if (!window) return fail(window.error());
  if (!SetWindowPos((*window)->hwnd, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                    SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOOWNERZORDER))
    return last_error("cannot change the keep-on-top state");
  return ok();
}

Status Win32WindowShell::minimize(std::string_view label) {
  auto window = require(label);
  if (!window) return fail(window.error());
  ShowWindow((*window)->hwnd, SW_MINIMIZE);
  return ok();
}

Status Win32WindowShell::begin_move_drag(std::string_view label) {
  auto window = require(label);
  if (!window) return fail(window.error());
  // The page asks when its primary button went down; if it is already up
  // again (a short click) there is nothing to follow, and a move started now
  // would drag the window with a released button.
  const int primary = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
  if ((GetAsyncKeyState(primary) & 0x8000) == 0) return ok();
  POINT at{};
  GetCursorPos(&at);
  // The web view holds the mouse; give it back, then let the system's own
  // title-bar move take over. Posted, so the command answers at once.
  ReleaseCapture();
  if (!PostMessageW((*window)->hwnd, WM_NCLBUTTONDOWN, HTCAPTION,
                    MAKELPARAM(static_cast<SHORT>(at.x), static_cast<SHORT>(at.y))))
    return last_error("cannot start moving the window");
  return ok();
}

Status Win32WindowShell::queue_close(std::string_view label) {
  auto window = require(label);
  if (!window) return fail(window.error());
  return post_to_ui([this, name = std::string(label)] {
    // The ordinary close, as from the system: nothing refuses it.
    if (HWND hwnd = window_handle(name)) SendMessageW(hwnd, WM_CLOSE, 0, 0);
  });
}

Result<NativeHandle> Win32WindowShell::native_handle(std::string_view label) {
  auto window = require(label);
  if (!window) return fail(window.error());
  return NativeHandle{NativeHandle::Kind::win32, (*window)->hwnd};
}

Status Win32WindowShell::create_window(WindowOptions options) {
  auto answer = std::make_shared<std::optional<Status>>();
  create_window_async(std::move(options), [answer](Status status) { *answer = std::move(status); });
  // Content that is ready later answers nobody here: callers that must know
  // whether the page came use create_window_async.
  return answer->value_or(ok());
}

void Win32WindowShell::create_window_async(WindowOptions options, std::function<void(Status)> done) {
  if (!ready_) return done(ready_);
  if (!tasks_.accepting()) return done(fail(std::string(ui_loop_closed_error)));
  if (auto valid = check_label(options.label); !valid) return done(valid);
  if (windows_.find(options.label) != windows_.end())
    return done(fail("a window labelled " + options.label + " already exists"));

  auto window = std::make_unique<Window>();
  window->shell = this;
  window->label = options.label;
  window->min_width = options.min_width;
  window->min_height = options.min_height;
  // Where the system will place it, as far as can be known beforehand.
  window->dpi = dpi_.of_system();
  window->decorations = options.decorations;
  window->shadow = options.shadow;
  window->resizable = options.resizable;
  window->visible = options.visible;
  window->focused = options.focused;

  DWORD style = WS_OVERLAPPEDWINDOW;
  if (!options.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  DWORD ex_style = options.skip_taskbar ? WS_EX_TOOLWINDOW : WS_EX_APPWINDOW;
  if (options.always_on_top) ex_style |= WS_EX_TOPMOST;
  const std::wstring title = widen(options.title);
  // Created hidden at a place the system chooses; without a frame the
  // window's size is its page's and the frame around it.
  const Extent outer = window->outer_size(options.width, options.height);
  HWND hwnd = CreateWindowExW(ex_style, class_name_.c_str(), title.c_str(), style, CW_USEDEFAULT,
                              CW_USEDEFAULT, outer.width, outer.height, nullptr, nullptr, instance_, window.get());
  if (hwnd == nullptr) return done(last_error("cannot create the window"));
  // Placed on a monitor of another scale: sized again for it, still unseen.
  if (const UINT placed = dpi_.of_window(hwnd); placed != window->dpi) {
    window->dpi = placed;
    const Extent sized = window->outer_size(options.width, options.height);
    SetWindowPos(hwnd, nullptr, 0, 0, sized.width, sized.height,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  }

  // The label is taken from here on, also while the page is still to come.
  Window* raw = window.get();
  raw->done = std::move(done);
  windows_.emplace(raw->label, std::move(window));
  if (!make_content_) return finish_creation(*raw, ok());

  raw->making = true;
  auto content = make_content_(hwnd, options, [this, hwnd](Status status) { content_ready(hwnd, std::move(status)); });
  raw->making = false;
  if (!content) {
    auto answer = std::move(raw->done);
    DestroyWindow(hwnd);  // forgets, and frees, the window
    return answer(fail(content.error()));
  }
  raw->content = std::move(*content);
  raw->fit_content();
  if (raw->early) finish_creation(*raw, *std::exchange(raw->early, std::nullopt));
}

void Win32WindowShell::content_ready(HWND hwnd, Status status) {
  for (auto& [label, window] : windows_) {
    if (window->hwnd != hwnd) continue;
    if (!window->done) return;  // answered already
    if (window->making) {
      window->early = std::move(status);
      return;
    }
    return finish_creation(*window, std::move(status));
  }
}

void Win32WindowShell::finish_creation(Window& window, Status status) {
  auto done = std::move(window.done);
  window.done = nullptr;
  auto joined = std::move(window.joined);
  window.joined.clear();
  auto answer = [&] {
    done(status);
    for (auto& other : joined) other(status);
  };
  if (!status) {
    // Undone before it was ever shown. The window goes after this returns:
    // the answer may come from inside its content's own callback.
    HWND hwnd = window.hwnd;
    (void)post_to_ui([this, hwnd] {
      for (auto& [label, w] : windows_)
        if (w->hwnd == hwnd) {
          DestroyWindow(hwnd);
          return;
        }
    });
    return answer();
  }
  any_made_ = true;
  window.fit_content();
  if (window.visible) {
    ShowWindow(window.hwnd, window.focused ? SW_SHOW : SW_SHOWNOACTIVATE);
    if (window.focused) SetForegroundWindow(window.hwnd);
  }
  answer();
}

}  // namespace tamber::win32
