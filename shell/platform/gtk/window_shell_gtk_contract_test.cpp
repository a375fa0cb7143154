// The shared window-shell behaviours held against the GTK shell: real
// windows on a private Xvfb with openbox managing them, read back from the X
// side (the window manager's _NET_WM_STATE and _NET_ACTIVE_WINDOW).
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "asset_table.h"
#include "test_display.h"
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

const auto* const environment = ::testing::AddGlobalTestEnvironment(
    new TestDisplay({.home_prefix = "tamber-gtk-contract", .window_manager = true}));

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
