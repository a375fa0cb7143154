#include "window_shell_win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "crash_notice.h"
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
  Win32UnderTest() : shell_(load_window_icon(), nullptr) {}
  WindowShell& shell() override { return shell_; }
  Status run(std::function<Status(WindowShell&)> setup) override { return shell_.run(std::move(setup)); }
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

INSTANTIATE_TEST_SUITE_P(Win32, WindowShellContract,
                         ::testing::Values(ContractBackend{"win32", [] {
                                             return std::unique_ptr<ShellUnderTest>(new Win32UnderTest);
                                           }}),
                         [](const auto& info) { return info.param.name; });

// Records what the shell asks of a window's content.
struct ContentLog {
  std::vector<std::string> calls;
  // The same size told twice (showing a window re-sends it) is one fact.
  std::vector<std::string> facts() const {
    std::vector<std::string> out;
    for (const auto& call : calls)
      if (out.empty() || out.back() != call) out.push_back(call);
    return out;
  }
};

class RecordingContent final : public WindowContent {
 public:
  explicit RecordingContent(ContentLog& log) : log_(log) {}
  void resize(const RECT& a) override {
    log_.calls.push_back("area " + std::to_string(a.left) + "," + std::to_string(a.top) + " " +
                         std::to_string(a.right - a.left) + "x" + std::to_string(a.bottom - a.top));
  }
  void shown(bool visible) override { log_.calls.push_back(visible ? "shown" : "hidden"); }
  void moved() override {}
  void focused() override {}
  void close() override { log_.calls.push_back("close"); }

 private:
  ContentLog& log_;
};

WindowOptions main_window() {
  WindowOptions o = contract_window("main");
  o.width = 392;
  o.height = 560;
  o.min_width = 300;
  o.min_height = 345;
  return o;
}

WindowOptions widget_window() {
  WindowOptions o = contract_window("peer-1", true);
  o.width = 312;
  o.height = 202;
  o.min_width = 260;
  o.min_height = 155;
  return o;
}

// Windows' own resize border around a frameless window the user may resize.
SIZE resize_border() {
  const int padding = GetSystemMetrics(SM_CXPADDEDBORDER);
  return SIZE{GetSystemMetrics(SM_CXSIZEFRAME) + padding, GetSystemMetrics(SM_CYSIZEFRAME) + padding};
}

SIZE client_size(HWND hwnd) {
  RECT r{};
  GetClientRect(hwnd, &r);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

SIZE window_size(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

struct Expected {
  const char* label;
  SIZE size;
  POINT min;
  bool topmost;
  bool taskbar;
};

void check_window(Win32WindowShell& shell, const Expected& e) {
  HWND hwnd = shell.window_handle(e.label);
  ASSERT_NE(hwnd, nullptr) << e.label;
  // No system frame: the inner size is the whole window but for the
  // resize border around it, which is not the page's to lose.
  const SIZE inner = client_size(hwnd);
  const SIZE outer = window_size(hwnd);
  const SIZE border = resize_border();
  EXPECT_EQ(inner.cx, e.size.cx) << e.label;
  EXPECT_EQ(inner.cy, e.size.cy) << e.label;
  EXPECT_EQ(outer.cx, inner.cx + 2 * border.cx) << e.label;
  EXPECT_EQ(outer.cy, inner.cy + 2 * border.cy) << e.label;
  MINMAXINFO limits{};
  SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  EXPECT_EQ(limits.ptMinTrackSize.x, e.min.x + 2 * border.cx) << e.label;
  EXPECT_EQ(limits.ptMinTrackSize.y, e.min.y + 2 * border.cy) << e.label;
  const LONG_PTR ex_style = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  EXPECT_EQ((ex_style & WS_EX_TOPMOST) != 0, e.topmost) << e.label;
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
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  wchar_t title[64] = {};
  GetWindowTextW(hwnd, title, 64);
  EXPECT_STREQ(title, L"contract");

  auto native = shell.native_handle(e.label);
  ASSERT_TRUE(native);
  EXPECT_EQ(native->kind, NativeHandle::Kind::win32);
  EXPECT_EQ(native->value, hwnd);
}

TEST(Win32WindowShell, WindowsAreFramelessWithTheirSizesAndTaskbarPresence) {
  Win32WindowShell shell(load_window_icon(), nullptr);
  ASSERT_TRUE(shell.ready()) << shell.ready().error();
  Status ran = shell.run([&](WindowShell& s) -> Status {
    EXPECT_TRUE(s.create_window(main_window()));
    EXPECT_TRUE(s.create_window(widget_window()));
    check_window(shell, Expected{"main", {392, 560}, {300, 345}, false, true});
    check_window(shell, Expected{"peer-1", {312, 202}, {260, 155}, true, false});
    for (const auto& label : s.window_labels()) EXPECT_TRUE(s.queue_close(label));
    return ok();
  });
  EXPECT_TRUE(ran) << ran.error();
}

TEST(Win32WindowShell, WithoutAnIconTheWindowsCarryNone) {
  Win32WindowShell shell(std::nullopt, nullptr);
  Status ran = shell.run([&](WindowShell& s) -> Status {
    EXPECT_TRUE(s.create_window(main_window()));
    EXPECT_EQ(GetClassLongPtrW(shell.window_handle("main"), GCLP_HICON), 0);
    return s.queue_close("main");
  });
  EXPECT_TRUE(ran) << ran.error();
}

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
  EXPECT_EQ(before.left, after.left);
  EXPECT_EQ(before.top, after.top);
}

TEST(Win32WindowShell, ContentFillsTheWindowAndIsClosedWithIt) {
  ContentLog log;
  int made = 0;
  Win32WindowShell shell(std::nullopt, [&](HWND hwnd, const WindowOptions& options, ContentReady ready)
                                           -> Result<std::unique_ptr<WindowContent>> {
    ++made;
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_FALSE(IsWindowVisible(hwnd)) << "content comes before the window is shown";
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
    log.calls.erase(std::remove(log.calls.begin(), log.calls.end(), "shown"), log.calls.end());
    // The view covers the whole inner size; the resize border lies outside it.
    EXPECT_EQ(log.facts(), std::vector<std::string>{"area 0,0 392x560"});
    const SIZE border = resize_border();
    SetWindowPos(shell.window_handle("main"), nullptr, 0, 0, 400 + 2 * border.cx, 600 + 2 * border.cy,
                 SWP_NOMOVE | SWP_NOZORDER);
    log.calls.clear();
    ShowWindow(shell.window_handle("main"), SW_MINIMIZE);
    ShowWindow(shell.window_handle("main"), SW_RESTORE);
    EXPECT_EQ(log.facts(), (std::vector<std::string>{"hidden", "shown", "area 0,0 400x600"}))
        << "a minimised view is told it is hidden";
    log.calls.clear();
    ShowWindow(shell.window_handle("main"), SW_MAXIMIZE);
    EXPECT_FALSE(log.calls.empty());
    if (!log.calls.empty()) {
      EXPECT_EQ(log.calls.back().rfind("area 0,0 ", 0), 0u) << "a maximised window has no edges to drag: "
                                                           << log.calls.back();
    }
    log.calls.clear();
    return s.queue_close("main");
  });
  EXPECT_TRUE(ran) << ran.error();
  EXPECT_EQ(made, 2);
  EXPECT_EQ(log.facts(), (std::vector<std::string>{"close"}));
}

// Content that is ready later (a web view): the window stays hidden, its
// label taken, until the content says how it went; undone on a failure.
TEST(Win32WindowShell, AWindowShowsOnlyOnceItsContentIsReadyAndIsUndoneIfItNeverIs) {
  ContentLog log;
  std::map<std::string, ContentReady> ready;
  Win32WindowShell shell(std::nullopt, [&](HWND, const WindowOptions& options, ContentReady r)
                                           -> Result<std::unique_ptr<WindowContent>> {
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
    EXPECT_FALSE(s.create_window(main_window()));
    EXPECT_TRUE(s.show("main"));
    EXPECT_TRUE(s.focus("main"));
    EXPECT_FALSE(IsWindowVisible(shell.window_handle("main"))) << "not shown before its page, even when asked";
    ready["peer-1"](fail("cannot create the web view: E_FAIL"));
    EXPECT_EQ(answers, std::vector<std::string>{"cannot create the web view: E_FAIL"});
    EXPECT_FALSE(IsWindowVisible(shell.window_handle("peer-1")));
    return s.post_to_ui([&] {
      EXPECT_FALSE(s.has_window("peer-1")) << "undone, its label free";
      ready["main"](ok());
      ready["main"](fail("again"));
      EXPECT_EQ(answers, (std::vector<std::string>{"cannot create the web view: E_FAIL", "main shown"}));
      EXPECT_TRUE(IsWindowVisible(shell.window_handle("main")));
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
    s.create_window_async(main_window(), note("main"));
    s.create_window_async(widget_window(), note("widget"));
    s.when_shown("main", note("main again"));
    s.when_shown("peer-1", note("widget again"));
    EXPECT_TRUE(answers.empty());
    ready["peer-1"](fail("web_view_unavailable"));
    ready["main"](ok());
    s.when_shown("main", note("main once shown"));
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
    shell.after(std::chrono::milliseconds(200), [&] {
      EXPECT_TRUE(shell.is_ui_thread());
      order.push_back(2);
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
    s.create_window_async(main_window(), [&](Status made) {
      EXPECT_FALSE(made);
      // Two turns of the queue: the window goes in the first.
      (void)s.post_to_ui([&, error = made.error()] {
        (void)s.post_to_ui([&, error] {
          EXPECT_TRUE(s.window_labels().empty());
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

// The system's own resize starts from the border around the inner size,
// along every edge and corner; every point of the inner size is the page's.
TEST(Win32WindowShell, TheBorderAroundTheInnerSizeResizesAndThePageKeepsAllOfIt) {
  struct Case {
    int x, y;  // window coordinates, in borders (b) from an edge where negative or past W/H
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
    const int b = resize_border().cx;
    EXPECT_GT(b, 0);
    EXPECT_EQ(resize_border().cy, b) << "the cases below take the border as square";
    const int w = 392 + 2 * b;
    const int h = 560 + 2 * b;
    auto hit_at = [](HWND window, LONG x, LONG y) {
      return SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(static_cast<SHORT>(x), static_cast<SHORT>(y)));
    };
    const Case cases[] = {
        {0, 0, HTTOPLEFT},           {w - 1, 0, HTTOPRIGHT},        {0, h - 1, HTBOTTOMLEFT},
        {w - 1, h - 1, HTBOTTOMRIGHT}, {2 * b - 1, 0, HTTOPLEFT},    {0, 2 * b - 1, HTTOPLEFT},
        {2 * b, 0, HTTOP},           {0, 2 * b, HTLEFT},            {w / 2, 0, HTTOP},
        {w / 2, b - 1, HTTOP},       {w / 2, h - 1, HTBOTTOM},      {w / 2, h - b, HTBOTTOM},
        {0, h / 2, HTLEFT},          {w - 1, h / 2, HTRIGHT},       {b - 1, h / 2, HTLEFT},
        {w / 2, b, HTCLIENT},        {b, h / 2, HTCLIENT},          {w - 1 - b, h - 1 - b, HTCLIENT},
        {b, b, HTCLIENT},            {w / 2, h / 2, HTCLIENT},
    };
    for (const Case& c : cases)
      EXPECT_EQ(hit_at(hwnd, r.left + c.x, r.top + c.y), c.hit) << c.x << "," << c.y << " (border " << b << ")";
    RECT wr{};
    HWND widget = shell.window_handle(fixed.label);
    GetWindowRect(widget, &wr);
    EXPECT_EQ(wr.right - wr.left, 312) << "a window the user may not resize has no border";
    EXPECT_EQ(hit_at(widget, wr.left, wr.top), HTCLIENT);
    ShowWindow(hwnd, SW_MAXIMIZE);
    POINT edge{200, 0};  // the client area's top edge: the border lies off screen
    ClientToScreen(hwnd, &edge);
    EXPECT_EQ(hit_at(hwnd, edge.x, edge.y), HTCLIENT) << "a maximised window has no edges";
    for (const auto& label : s.window_labels()) EXPECT_TRUE(s.queue_close(label));
    return ok();
  });
  EXPECT_TRUE(ran) << ran.error();
}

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
  EXPECT_EQ(shell.window_handle("main"), nullptr) << "the window went; the loop ended with it";
}

}  // namespace
}  // namespace tamber::win32
