/*
 * Runs the shared window-shell contract against real Win32 windows, then tests frame, icon,
 * content, DPI and timing behaviour that only this backend has. Each test builds a
 * Win32WindowShell, does its work inside run()'s setup or in tasks posted from it, and reads the
 * results back with plain Win32 calls such as GetWindowRect, GetClientRect, WM_NCHITTEST and
 * WM_GETMINMAXINFO. Content factories either answer ready at once or keep the ContentReady
 * callback so the test decides when a page counts as loaded. The loop ends when every window is
 * closed or stop() is called, and the test then checks run()'s status.
 */
#include "window_shell_win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "crash_notice.h"
#include "frame_geometry.h"
#include "window_icon.h"
#include "window_shell_contract.h"

namespace tamber::win32 {
namespace {

using tamber::testing::contract_window;
using tamber::testing::ContractBackend;
using tamber::testing::ShellUnderTest;
using tamber::testing::WindowShellContract;

// The shared behaviours against real windows, read back through the system.
class Win32UnderTest final : public ShellUnderTest {
 public:
  // The program's icon and a null content factory, so contract windows are made without content.
  Win32UnderTest() : shell_(load_window_icon(), nullptr) {}
  WindowShell& shell() override { return shell_; }
  Status run(std::function<Status(WindowShell&)> setup) override { return shell_.run(std::move(setup)); }
  // Reads the state back from the system, not from the shell. A label with no handle, or a handle
  // that is no longer a window, yields a default Seen.
  Seen look(std::string_view label) override {
    HWND hwnd = shell_.window_handle(label);
    if (hwnd == nullptr || !IsWindow(hwnd)) return {};
    const LONG_PTR ex_style = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
    return Seen{true, IsWindowVisible(hwnd) != FALSE, IsIconic(hwnd) != FALSE, (ex_style & WS_EX_TOPMOST) != 0,
                GetForegroundWindow() == hwnd};
  }

 private:
  Win32WindowShell shell_;
};

// One backend instance, so the contract tests are named with the suffix "win32" taken from the
// parameter's name.
INSTANTIATE_TEST_SUITE_P(Win32, WindowShellContract,
                         ::testing::Values(ContractBackend{"win32", [] {
                                             return std::unique_ptr<ShellUnderTest>(new Win32UnderTest);
                                           }}),
                         [](const auto& info) { return info.param.name; });

// Records what the shell asks of a window's content.
struct ContentLog {
  // Every call in the order it arrived, duplicates included.
  std::vector<std::string> calls;
  // The same size told twice (showing a window re-sends it) is one fact.
  std::vector<std::string> facts() const {
    std::vector<std::string> out;
    for (const auto& call : calls)
      if (out.empty() || out.back() != call) out.push_back(call);
    return out;
  }
};

// Logs resize, shown/hidden and close. moved() and focused() leave no trace, so the log holds only
// the facts these tests compare.
class RecordingContent final : public WindowContent {
 public:
  explicit RecordingContent(ContentLog& log) : log_(log) {}
  void resize(const RECT& a, double scale) override {
    // Holds " @" plus the %g form of the scale. %g drops trailing zeros, so 1.0 prints " @1" and
    // 1.5 prints " @1.5".
    char at[16];
    std::snprintf(at, sizeof at, " @%g", scale);
    // Gives "area left,top widthxheight @scale". A RECT of {0, 32, 392, 592} at scale 1 gives
    // "area 0,32 392x560 @1". This must match area() exactly or the comparisons fail.
    log_.calls.push_back("area " + std::to_string(a.left) + "," + std::to_string(a.top) + " " +
                         std::to_string(a.right - a.left) + "x" + std::to_string(a.bottom - a.top) + at);
  }
  void shown(bool visible) override { log_.calls.push_back(visible ? "shown" : "hidden"); }
  void moved() override {}
  void focused() override {}
  void close() override { log_.calls.push_back("close"); }

 private:
  ContentLog& log_;
};

// Turns a RECT into a Box so rectangles can be compared in one EXPECT_EQ.
Box box_of_rect(const RECT& r) { return Box{r.left, r.top, r.right, r.bottom}; }

// Sizes are in device-independent pixels; the checks convert them with to_device at the window's
// dpi.
WindowOptions main_window() {
  WindowOptions o = contract_window("main");
  o.width = 392;
  o.height = 560;
  o.min_width = 300;
  o.min_height = 345;
  return o;
}

// Made with contract_window's second argument set to true; check_window expects this window to be
// topmost and kept off the taskbar.
WindowOptions widget_window() {
  WindowOptions o = contract_window("peer-1", true);
  o.width = 312;
  o.height = 202;
  o.min_width = 260;
  o.min_height = 155;
  return o;
}

// Windows' own resize border around a frameless window the user may
// resize, and the band above its page, at `dpi`.
Frame frame_at(UINT dpi) {
  // Both parts depend on dpi, so a window moved to another scale needs frame_at recomputed for the
  // new dpi, as the DPI test does.
  const int border = GetSystemMetricsForDpi(SM_CXSIZEFRAME, dpi) + GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
  return Frame{border, to_device(resize_band, static_cast<int>(dpi))};
}

// The scale of the display the tests run on (the prefix's LogPixels).
int test_dpi(HWND hwnd) { return static_cast<int>(GetDpiForWindow(hwnd)); }

// Expected strings are built the same way RecordingContent::resize formats what it receives.
std::string area(int left, int top, int width, int height, double scale) {
  char at[16];
  std::snprintf(at, sizeof at, " @%g", scale);
  return "area " + std::to_string(left) + "," + std::to_string(top) + " " + std::to_string(width) + "x" +
         std::to_string(height) + at;
}

// Client size includes the top band but not the resize border.
SIZE client_size(HWND hwnd) {
  RECT r{};
  GetClientRect(hwnd, &r);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// Outer size: the client size plus the border on the left, right and bottom.
SIZE window_size(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// size and min are in device-independent pixels. taskbar true means an app window rather than a
// tool window.
struct Expected {
  const char* label;
  SIZE size;
  POINT min;
  bool topmost;
  bool taskbar;
};

// Checks one window against its options. Width is to_device(page width) + 2 × border; height is
// to_device(page height) + band + border, because the band is part of the client area and no
// border sits above it.
void check_window(Win32WindowShell& shell, const Expected& e) {
  HWND hwnd = shell.window_handle(e.label);
  ASSERT_NE(hwnd, nullptr) << e.label;
  // No system frame: the client area is the page's size at the display's
  // scale and the band above it, from the window's top edge down; the
  // resize border lies outside it, left, right and below.
  const int dpi = test_dpi(hwnd);
  const Frame frame = frame_at(dpi);
  EXPECT_GT(frame.border, 0);
  EXPECT_GT(frame.top_band, 0);
  const SIZE inner = client_size(hwnd);
  const SIZE outer = window_size(hwnd);
  EXPECT_EQ(inner.cx, to_device(e.size.cx, dpi)) << e.label;
  EXPECT_EQ(inner.cy, to_device(e.size.cy, dpi) + frame.top_band) << e.label;
  EXPECT_EQ(outer.cx, inner.cx + 2 * frame.border) << e.label;
  EXPECT_EQ(outer.cy, inner.cy + frame.border) << e.label;
  RECT r{};
  GetWindowRect(hwnd, &r);
  POINT origin{0, 0};
  ClientToScreen(hwnd, &origin);
  // The client origin lies on the window's top edge, which proves the band is inside the client
  // area.
  EXPECT_EQ(origin.y, r.top) << "nothing of the frame above the client area: " << e.label;
  EXPECT_EQ(origin.x, r.left + frame.border) << e.label;
  MINMAXINFO limits{};
  // Asks the window itself. Its minimum track size must carry the same frame as its size, or a
  // user could shrink the page below its minimum.
  SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  EXPECT_EQ(limits.ptMinTrackSize.x, to_device(e.min.x, dpi) + 2 * frame.border) << e.label;
  EXPECT_EQ(limits.ptMinTrackSize.y, to_device(e.min.y, dpi) + frame.top_band + frame.border) << e.label;
  const LONG_PTR ex_style = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  EXPECT_EQ((ex_style & WS_EX_TOPMOST) != 0, e.topmost) << e.label;
  // Taskbar presence needs both bits to agree: no WS_EX_TOOLWINDOW and WS_EX_APPWINDOW set.
  EXPECT_EQ((ex_style & WS_EX_TOOLWINDOW) == 0, e.taskbar) << e.label;
  EXPECT_EQ((ex_style & WS_EX_APPWINDOW) != 0, e.taskbar) << e.label;
  const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
  EXPECT_NE(style & WS_THICKFRAME, 0) << "resizable by the user: " << e.label;
  EXPECT_NE(style & WS_MINIMIZEBOX, 0) << e.label;
  EXPECT_TRUE(IsWindowVisible(hwnd)) << e.label;
  // Every window carries the program's icon at the size the system asked for.
  HICON icon = reinterpret_cast<HICON>(GetClassLongPtrW(hwnd, GCLP_HICON));
  ASSERT_NE(icon, nullptr) << e.label;
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon, &info));
  BITMAP bitmap{};
  GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
  EXPECT_EQ(bitmap.bmWidth, GetSystemMetrics(SM_CXICON)) << e.label;
  // GetIconInfo creates these bitmaps for the caller, so both are deleted here.
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  wchar_t title[64] = {};
  GetWindowTextW(hwnd, title, 64);
  // The title that contract_window gives every window.
  EXPECT_STREQ(title, L"contract");

  // The native handle must be the same HWND the shell reports, tagged as win32.
  auto native = shell.native_handle(e.label);
  ASSERT_TRUE(native);
  EXPECT_EQ(native->kind, NativeHandle::Kind::win32);
  EXPECT_EQ(native->value, hwnd);
}

// create_window is synchronous here, with no content to wait for, so the windows can be checked
// straight after it returns.
TEST(Win32WindowShell, WindowsAreFramelessWithTheirSizesAndTaskbarPresence) {
  Win32WindowShell shell(load_window_icon(), nullptr);
  ASSERT_TRUE(shell.ready()) << shell.ready().error();
  Status ran = shell.run([&](WindowShell& s) -> Status {
    EXPECT_TRUE(s.create_window(main_window()));
    EXPECT_TRUE(s.create_window(widget_window()));
    check_window(shell, Expected{"main", {392, 560}, {300, 345}, false, true});
    check_window(shell, Expected{"peer-1", {312, 202}, {260, 155}, true, false});
    // Closing every window lets the loop end, so run() returns.
    for (const auto& label : s.window_labels()) EXPECT_TRUE(s.queue_close(label));
    return ok();
  });
  EXPECT_TRUE(ran) << ran.error();
}

// A shell built without an icon registers its class with no icon at all.
TEST(Win32WindowShell, WithoutAnIconTheWindowsCarryNone) {
  Win32WindowShell shell(std::nullopt, nullptr);
  Status ran = shell.run([&](WindowShell& s) -> Status {
    EXPECT_TRUE(s.create_window(main_window()));
    EXPECT_EQ(GetClassLongPtrW(shell.window_handle("main"), GCLP_HICON), 0);
    // queue_close's status becomes setup's result, and so run()'s result.
    return s.queue_close("main");
  });
  EXPECT_TRUE(ran) << ran.error();
}

// A move drag needs the primary button held. With it up, the call still succeeds but the window
// stays put. An unknown label fails.
TEST(Win32WindowShell, AMoveDragWithThePrimaryButtonUpMovesNothing) {
  Win32WindowShell shell(std::nullopt, nullptr);
  RECT before{};
  RECT after{};
  Status ran = shell.run([&](WindowShell& s) -> Status {
    EXPECT_TRUE(s.create_window(main_window()));
    HWND hwnd = shell.window_handle("main");
    GetWindowRect(hwnd, &before);
    EXPECT_TRUE(s.begin_move_drag("main")) << "a short click is no failure";
    EXPECT_FALSE(s.begin_move_drag("peer-2"));
    // Read after the queue has turned over once, when a posted move would have begun.
    return s.post_to_ui([&s, &shell, &after, hwnd] {
      GetWindowRect(hwnd, &after);
      (void)shell;
      EXPECT_TRUE(s.queue_close("main"));
    });
  });
  EXPECT_TRUE(ran) << ran.error();
  // before and after are compared only after run() has returned.
  EXPECT_EQ(before.left, after.left);
  EXPECT_EQ(before.top, after.top);
}

// The factory runs once per create_window, and its failure is create_window's error.
TEST(Win32WindowShell, ContentFillsTheWindowAndIsClosedWithIt) {
  ContentLog log;
  int made = 0;
  Win32WindowShell shell(std::nullopt, [&](HWND hwnd, const WindowOptions& options, ContentReady ready)
                                           -> Result<std::unique_ptr<WindowContent>> {
    ++made;
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_FALSE(IsWindowVisible(hwnd)) << "content comes before the window is shown";
    // Failing before ready is called: the shell must pass this error on and destroy the window.
    if (options.label == "peer-broken") return fail("cannot create the web view: broken");
    ready(ok());
    return std::unique_ptr<WindowContent>(new RecordingContent(log));
  });
  Status ran = shell.run([&](WindowShell& s) -> Status {
    auto broken = s.create_window(contract_window("peer-broken"));
    EXPECT_FALSE(broken);
    if (!broken) {
      EXPECT_EQ(broken.error(), "cannot create the web view: broken");
    }
    EXPECT_TRUE(s.window_labels().empty()) << "a window without its content is not left behind";
    EXPECT_TRUE(s.create_window(main_window()));
    // Drops every "shown" so only the size facts are compared.
    log.calls.erase(std::remove(log.calls.begin(), log.calls.end(), "shown"), log.calls.end());
    HWND hwnd = shell.window_handle("main");
    const int dpi = test_dpi(hwnd);
    const double scale = dpi / 96.0;
    const Frame frame = frame_at(dpi);
    // The view covers the client area below the band, at the display's scale.
    EXPECT_EQ(log.facts(), std::vector<std::string>{area(0, frame.top_band, to_device(392, dpi),
                                                         to_device(560, dpi), scale)});
    // Outer size chosen so the page gets 400×600: the width loses the two side borders, and the
    // height loses the band and the bottom border.
    SetWindowPos(hwnd, nullptr, 0, 0, 400 + 2 * frame.border, 600 + frame.top_band + frame.border,
                 SWP_NOMOVE | SWP_NOZORDER);
    log.calls.clear();
    ShowWindow(hwnd, SW_MINIMIZE);
    ShowWindow(hwnd, SW_RESTORE);
    // Minimising reports hidden. Restoring reports shown and then resends the area.
    EXPECT_EQ(log.facts(), (std::vector<std::string>{"hidden", "shown", area(0, frame.top_band, 400, 600, scale)}))
        << "a minimised view is told it is hidden";
    log.calls.clear();
    // Maximised: the client area is exactly the monitor's work area, and
    // the view fills it from the top: no edges to drag, nothing off screen.
    ShowWindow(hwnd, SW_MAXIMIZE);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor);
    RECT client{};
    GetClientRect(hwnd, &client);
    MapWindowPoints(hwnd, nullptr, reinterpret_cast<POINT*>(&client), 2);
    // Maximised, the client area equals the work area, so no border hangs off screen.
    EXPECT_EQ(box_of_rect(client), box_of_rect(monitor.rcWork));
    EXPECT_FALSE(log.calls.empty());
    if (!log.calls.empty()) {
      // The last fact starts at 0,0 because a maximised window has no band.
      EXPECT_EQ(log.calls.back(), area(0, 0, monitor.rcWork.right - monitor.rcWork.left,
                                       monitor.rcWork.bottom - monitor.rcWork.top, scale));
    }
    log.calls.clear();
    return s.queue_close("main");
  });
  EXPECT_TRUE(ran) << ran.error();
  // Two calls: the broken window and main.
  EXPECT_EQ(made, 2);
  // The content hears close once, when its window goes.
  EXPECT_EQ(log.facts(), (std::vector<std::string>{"close"}));
}

// Content that is ready later (a web view): the window stays hidden, its
// label taken, until the content says how it went; undone on a failure.
TEST(Win32WindowShell, AWindowShowsOnlyOnceItsContentIsReadyAndIsUndoneIfItNeverIs) {
  ContentLog log;
  std::map<std::string, ContentReady> ready;
  Win32WindowShell shell(std::nullopt, [&](HWND, const WindowOptions& options, ContentReady r)
                                           -> Result<std::unique_ptr<WindowContent>> {
    // Keeps the callback so the test decides when, and how, each page is ready.
    ready[options.label] = std::move(r);
    return std::unique_ptr<WindowContent>(new RecordingContent(log));
  });
  std::vector<std::string> answers;
  auto note = [&answers](std::string what) {
    return [&answers, what](Status s) { answers.push_back(s ? what : s.error()); };
  };
  Status ran = shell.run([&](WindowShell& s) -> Status {
    s.create_window_async(main_window(), note("main shown"));
    s.create_window_async(widget_window(), note("widget shown"));
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(s.has_window("main")) << "the label is taken while the page is to come";
    // The label is already taken, so a second window with it is refused.
    EXPECT_FALSE(s.create_window(main_window()));
    EXPECT_TRUE(s.show("main"));
    EXPECT_TRUE(s.focus("main"));
    // show and focus report success but leave a window hidden while its page is pending.
    EXPECT_FALSE(IsWindowVisible(shell.window_handle("main"))) << "not shown before its page, even when asked";
    // The failure is answered synchronously, since answers holds it at once, and the window stays
    // hidden.
    ready["peer-1"](fail("cannot create the web view: E_FAIL"));
    EXPECT_EQ(answers, std::vector<std::string>{"cannot create the web view: E_FAIL"});
    EXPECT_FALSE(IsWindowVisible(shell.window_handle("peer-1")));
    return s.post_to_ui([&] {
      // The window is removed a turn later, which is why this check runs in a posted task.
      EXPECT_FALSE(s.has_window("peer-1")) << "undone, its label free";
      ready["main"](ok());
      // A second answer from the same content is ignored: main is answered only once.
      ready["main"](fail("again"));
      EXPECT_EQ(answers, (std::vector<std::string>{"cannot create the web view: E_FAIL", "main shown"}));
      EXPECT_TRUE(IsWindowVisible(shell.window_handle("main")));
      // Once ready, the window is shown and brought to the foreground, as the earlier focus call
      // asked.
      EXPECT_EQ(GetForegroundWindow(), shell.window_handle("main"));
      EXPECT_TRUE(s.queue_close("main"));
    });
  });
  EXPECT_TRUE(ran) << ran.error();
}

// A second opener of a window still waiting for its page hears what its
// creator hears, not "shown" ahead of it; one of a shown window hears at once.
TEST(Win32WindowShell, WaitingForAWindowBeingMadeHearsItsCreationsAnswer) {
  ContentLog log;
  std::map<std::string, ContentReady> ready;
  Win32WindowShell shell(std::nullopt, [&](HWND, const WindowOptions& options, ContentReady r)
                                           -> Result<std::unique_ptr<WindowContent>> {
    ready[options.label] = std::move(r);
    return std::unique_ptr<WindowContent>(new RecordingContent(log));
  });
  std::vector<std::string> answers;
  auto note = [&answers](std::string what) {
    return [&answers, what](Status s) { answers.push_back(what + ": " + (s ? "ok" : s.error())); };
  };
  Status ran = shell.run([&](WindowShell& s) -> Status {
    // when_shown on a pending window queues behind the creator's callback and hears the same
    // status right after it.
    s.create_window_async(main_window(), note("main"));
    s.create_window_async(widget_window(), note("widget"));
    s.when_shown("main", note("main again"));
    s.when_shown("peer-1", note("widget again"));
    EXPECT_TRUE(answers.empty());
    ready["peer-1"](fail("web_view_unavailable"));
    ready["main"](ok());
    // For a window already shown, when_shown answers at once with ok.
    s.when_shown("main", note("main once shown"));
    // An unknown label is answered at once with an error that names it.
    s.when_shown("nobody", note("nobody"));
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "widget: web_view_unavailable", "widget again: web_view_unavailable", "main: ok",
                           "main again: ok", "main once shown: ok", "nobody: no window labelled nobody"}));
    return s.queue_close("main");
  });
  EXPECT_TRUE(ran) << ran.error();
}

// The deadlines of views being made run on the UI thread, after their delay.
TEST(Win32WindowShell, WorkAfterADelayRunsOnTheUiThread) {
  Win32WindowShell shell(std::nullopt, nullptr);
  std::vector<int> order;
  Status ran = shell.run([&](WindowShell& s) -> Status {
    EXPECT_TRUE(s.create_window(main_window()));
    // Registered first but with the longer delay. order {1, 2} proves tasks run by deadline, not
    // by registration order.
    shell.after(std::chrono::milliseconds(200), [&] {
      EXPECT_TRUE(shell.is_ui_thread());
      order.push_back(2);
      // The later task closes main, which ends the loop.
      EXPECT_TRUE(shell.queue_close("main"));
    });
    shell.after(std::chrono::milliseconds(20), [&] { order.push_back(1); });
    return ok();
  });
  EXPECT_TRUE(ran) << ran.error();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// Before any window has shown its page, one that could not be made ends
// nothing by going: its creator reports the failed start.
TEST(Win32WindowShell, AFirstWindowUndoneLeavesTheEndToItsCreator) {
  ContentLog log;
  ContentReady main_ready;
  Win32WindowShell shell(std::nullopt, [&](HWND, const WindowOptions&, ContentReady r)
                                           -> Result<std::unique_ptr<WindowContent>> {
    main_ready = std::move(r);
    return std::unique_ptr<WindowContent>(new RecordingContent(log));
  });
  Status ran = shell.run([&](WindowShell& s) -> Status {
    // The creator hears the failure first, while the window still exists.
    s.create_window_async(main_window(), [&](Status made) {
      EXPECT_FALSE(made);
      // Two turns of the queue: the window goes in the first.
      (void)s.post_to_ui([&, error = made.error()] {
        (void)s.post_to_ui([&, error] {
          EXPECT_TRUE(s.window_labels().empty());
          // stop()'s status becomes run()'s result, because the failed window's removal did not
          // end the loop first.
          shell.stop(fail("setup failed: " + error));
        });
      });
    });
    main_ready(fail("cannot create the web view: E_FAIL"));
    return ok();
  });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "setup failed: cannot create the web view: E_FAIL");
}

// The system's own resize starts from the border left, right and below the
// page and from the band above it, along every edge and corner; every point
// of the page is the page's.
TEST(Win32WindowShell, TheBorderAndTheTopBandResizeAndThePageKeepsAllOfIt) {
  // x and y are offsets from the window's top-left corner.
  struct Case {
    int x, y;  // window coordinates
    LRESULT hit;
  };
  Win32WindowShell shell(std::nullopt, nullptr);
  Status ran = shell.run([&](WindowShell& s) -> Status {
    EXPECT_TRUE(s.create_window(main_window()));
    WindowOptions fixed = widget_window();
    fixed.resizable = false;
    EXPECT_TRUE(s.create_window(fixed));
    HWND hwnd = shell.window_handle("main");
    RECT r{};
    GetWindowRect(hwnd, &r);
    const int dpi = test_dpi(hwnd);
    const int b = frame_at(dpi).border;
    const int t = frame_at(dpi).top_band;
    // w and h are the outer size, which the next two checks confirm before hit testing relies on
    // them.
    const int w = to_device(392, dpi) + 2 * b;
    const int h = to_device(560, dpi) + t + b;
    EXPECT_EQ(r.right - r.left, w);
    EXPECT_EQ(r.bottom - r.top, h);
    auto hit_at = [](HWND window, LONG x, LONG y) {
      // SHORT casts keep screen coordinates that are negative, such as on a monitor left of the
      // primary, correct once packed.
      return SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(static_cast<SHORT>(x), static_cast<SHORT>(y)));
    };
    // Corners reach 2·b along the top edge and 2·t down the side edge. With b at 8, top-row x from
    // 0 to 15 is HTTOPLEFT and x = 16 is HTTOP.
    const Case cases[] = {
        {0, 0, HTTOPLEFT},       {w - 1, 0, HTTOPRIGHT},      {0, h - 1, HTBOTTOMLEFT},
        {w - 1, h - 1, HTBOTTOMRIGHT},
        // The top band: inside the client area, above the page.
        {w / 2, 0, HTTOP},       {w / 2, t - 1, HTTOP},       {w / 2, t, HTCLIENT},
        {2 * b - 1, 0, HTTOPLEFT}, {2 * b, 0, HTTOP},         {0, 2 * t - 1, HTTOPLEFT},
        {0, 2 * t, HTLEFT},
        // The border outside it.
        {w / 2, h - 1, HTBOTTOM}, {w / 2, h - b, HTBOTTOM},   {w / 2, h - b - 1, HTCLIENT},
        {0, h / 2, HTLEFT},      {b - 1, h / 2, HTLEFT},      {b, h / 2, HTCLIENT},
        {w - 1, h / 2, HTRIGHT}, {w - b, h / 2, HTRIGHT},     {w - b - 1, h / 2, HTCLIENT},
        {b, t, HTCLIENT},        {w - 1 - b, h - 1 - b, HTCLIENT}, {w / 2, h / 2, HTCLIENT},
    };
    for (const Case& c : cases)
      EXPECT_EQ(hit_at(hwnd, r.left + c.x, r.top + c.y), c.hit)
          << c.x << "," << c.y << " (border " << b << ", band " << t << ")";
    RECT wr{};
    HWND widget = shell.window_handle(fixed.label);
    GetWindowRect(widget, &wr);
    // A window the user may not resize has outer size equal to its page, with no border or band.
    EXPECT_EQ(wr.right - wr.left, to_device(312, dpi)) << "a window the user may not resize has no border";
    EXPECT_EQ(wr.bottom - wr.top, to_device(202, dpi)) << "nor a band";
    // Even its corner pixel belongs to the page.
    EXPECT_EQ(hit_at(widget, wr.left, wr.top), HTCLIENT);
    ShowWindow(hwnd, SW_MAXIMIZE);
    // Point 200,0 in client coordinates is on the top edge; maximised, it must be page, not band.
    POINT edge{200, 0};  // the client area's top edge
    ClientToScreen(hwnd, &edge);
    EXPECT_EQ(hit_at(hwnd, edge.x, edge.y), HTCLIENT) << "a maximised window has no edges";
    for (const auto& label : s.window_labels()) EXPECT_TRUE(s.queue_close(label));
    return ok();
  });
  EXPECT_TRUE(ran) << ran.error();
}

// Moved to a monitor of another scale, a window takes the rectangle the
// system suggests; its frame, its minimum and its page's scale follow, and
// the size it asks for keeps the page's size in device-independent pixels.
TEST(Win32WindowShell, AWindowMovedToAnotherScaleKeepsItsPageAndTakesTheNewScale) {
  ContentLog log;
  Win32WindowShell shell(std::nullopt, [&](HWND, const WindowOptions&, ContentReady ready)
                                           -> Result<std::unique_ptr<WindowContent>> {
    ready(ok());
    return std::unique_ptr<WindowContent>(new RecordingContent(log));
  });
  Status ran = shell.run([&](WindowShell& s) -> Status {
    // The widget: at twice the scale the main window would outgrow the
    // tests' display, and the system keeps a window within the screen.
    EXPECT_TRUE(s.create_window(widget_window()));
    HWND hwnd = shell.window_handle("peer-1");
    const int from = test_dpi(hwnd);
    // Doubling guarantees a different scale, whatever the starting one.
    const int to = from * 2;  // 100 % to 200 %, or 150 % to 300 %
    RECT before{};
    GetWindowRect(hwnd, &before);

    SIZE asked{0, 0};
    // The reply is the outer size at the new dpi: the page's device size there plus that dpi's
    // frame.
    EXPECT_TRUE(SendMessageW(hwnd, WM_GETDPISCALEDSIZE, to, reinterpret_cast<LPARAM>(&asked)));
    const Extent expected = outer_extent(to_device(Extent{312, 202}, to), frame_at(to));
    EXPECT_EQ(asked.cx, expected.width);
    EXPECT_EQ(asked.cy, expected.height);

    log.calls.clear();
    // A rectangle shifted by 40,30 with the asked size shows the window takes the system's
    // suggestion as given.
    RECT suggested{before.left + 40, before.top + 30, before.left + 40 + asked.cx, before.top + 30 + asked.cy};
    SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(to, to), reinterpret_cast<LPARAM>(&suggested));
    RECT after{};
    GetWindowRect(hwnd, &after);
    EXPECT_EQ(box_of_rect(after), box_of_rect(suggested));
    const Frame frame = frame_at(to);
    EXPECT_EQ(client_size(hwnd).cx, to_device(312, to));
    EXPECT_EQ(client_size(hwnd).cy, to_device(202, to) + frame.top_band);
    EXPECT_FALSE(log.calls.empty());
    if (!log.calls.empty())
      EXPECT_EQ(log.calls.back(), area(0, frame.top_band, to_device(312, to), to_device(202, to), to / 96.0));
    MINMAXINFO limits{};
    SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    // The minimum is recomputed with the new dpi's frame.
    EXPECT_EQ(limits.ptMinTrackSize.x, to_device(260, to) + 2 * frame.border);
    EXPECT_EQ(limits.ptMinTrackSize.y, to_device(155, to) + frame.top_band + frame.border);

    // Back again, to a rectangle of the same size: the scale alone changes.
    log.calls.clear();
    RECT same = after;
    // Same rectangle, old dpi: the page gets what remains after the old frame, at the old scale.
    SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(from, from), reinterpret_cast<LPARAM>(&same));
    EXPECT_FALSE(log.calls.empty());
    const Frame back = frame_at(from);
    if (!log.calls.empty())
      EXPECT_EQ(log.calls.back(), area(0, back.top_band, (after.right - after.left) - 2 * back.border,
                                       (after.bottom - after.top) - back.top_band - back.border, from / 96.0));
    return s.queue_close("peer-1");
  });
  EXPECT_TRUE(ran) << ran.error();
}

// The notice's button closes the last window, so the loop ends and run() returns.
TEST(Win32WindowShell, AClickOnTheCrashNoticeButtonClosesItsWindow) {
  Win32WindowShell shell(std::nullopt, nullptr);
  Status ran = shell.run([&](WindowShell& s) -> Status {
    EXPECT_TRUE(s.create_window(main_window()));
    HWND hwnd = shell.window_handle("main");
    show_crash_notice(hwnd);
    HWND close = GetDlgItem(hwnd, crash_notice_close_id);
    EXPECT_NE(close, nullptr);
    wchar_t text[32] = {};
    GetWindowTextW(close, text, 32);
    EXPECT_STREQ(text, L"Закрыть");
    SendMessageW(close, BM_CLICK, 0, 0);
    return ok();
  });
  EXPECT_TRUE(ran) << ran.error();
  // After the loop, the label no longer resolves to a handle.
  EXPECT_EQ(shell.window_handle("main"), nullptr) << "the window went; the loop ended with it";
}

}  // namespace
}  // namespace tamber::win32
