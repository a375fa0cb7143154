// The shared window-shell behaviours held against the GTK shell: real
// windows on a private Xvfb with openbox managing them, read back from the X
// side (the window manager's _NET_WM_STATE and _NET_ACTIVE_WINDOW).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "asset_table.h"
#include "web_context_gtk.h"
#include "window_shell_contract.h"
#include "window_shell_gtk.h"

// Last: Xlib's macros (None, Status, …) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status
#undef None

namespace tamber::gtk {
namespace {

using tamber::testing::ContractBackend;
using tamber::testing::ShellUnderTest;
using tamber::testing::WindowShellContract;

pid_t start(std::vector<std::string> argv, int keep_fd = -1) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, STDOUT_FILENO);
  dup2(devnull, STDERR_FILENO);
  (void)keep_fd;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// A display with a window manager, and a home of its own for the web profile.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    char home_template[] = "/tmp/tamber-gtk-contract-XXXXXX";
    home_ = mkdtemp(home_template);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ + "/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    xvfb_ = start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten",
                   "tcp"},
                  fds[1]);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");

    openbox_ = start({"openbox", "--sm-disable"});
    // The manager is there once it has claimed the root window.
    bool managed = false;
    for (int i = 0; i < 100 && !managed; ++i) {
      managed = std::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'") == 0;
      if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(managed) << "openbox did not start";
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void TearDown() override {
    for (pid_t pid : {openbox_, xvfb_}) {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

 private:
  pid_t xvfb_ = -1;
  pid_t openbox_ = -1;
  std::string home_;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

std::vector<Atom> atoms_of(Display* display, Window window, const char* property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> out;
  if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 64, False, AnyPropertyType,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    auto* values = reinterpret_cast<unsigned long*>(data);
    for (unsigned long i = 0; i < count; ++i) out.push_back(static_cast<Atom>(values[i]));
  }
  if (data) XFree(data);
  return out;
}

class GtkUnderTest final : public ShellUnderTest {
 public:
  GtkUnderTest() : web_(embedded_assets()), shell_(web_, "(function (token) {})", [](CommandCall) {}) {}
  WindowShell& shell() override { return shell_; }
  Status run(std::function<Status(WindowShell&)> setup) override { return shell_.run(std::move(setup)); }

  // GDK learns what the window manager did through its events: run them,
  // give the manager a moment, then read its answer from the X side.
  Seen look(std::string_view label) override {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    auto native = shell_.native_handle(label);
    if (!native) return {};
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(native->value));
    return gdk ? read(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk)) : Seen{true};
  }
  // The manager is another process: up to about five seconds on a busy machine.
  int patience() const override { return 100; }

 private:
  static Seen read(Display* display, Window xid) {
    XSync(display, False);
    Seen seen;
    seen.exists = true;
    const auto state = atoms_of(display, xid, "_NET_WM_STATE");
    auto has = [&](const char* name) {
      const Atom atom = XInternAtom(display, name, False);
      for (Atom a : state)
        if (a == atom) return true;
      return false;
    };
    seen.minimized = has("_NET_WM_STATE_HIDDEN");
    seen.topmost = has("_NET_WM_STATE_ABOVE");
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, xid, &attributes);
    seen.visible = attributes.map_state == IsViewable || seen.minimized;
    const auto active = atoms_of(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW");
    seen.focused = !active.empty() && active[0] == xid;
    return seen;
  }

  WebContext web_;
  GtkWindowShell shell_;
};

INSTANTIATE_TEST_SUITE_P(Gtk, WindowShellContract,
                         ::testing::Values(ContractBackend{"gtk", [] {
                                             return std::unique_ptr<ShellUnderTest>(new GtkUnderTest);
                                           }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tamber::gtk
