// Resizing a frameless window from its edges, as a user does it: the pointer
// pressed in the band along an edge, moved, released, with openbox doing the
// resize, and the window's size read back from the X side.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "asset_table.h"
#include "resize_edge.h"
#include "test_display.h"
#include "web_context_gtk.h"
#include "window_shell_gtk.h"

// Last: Xlib's macros (None, Status, …) would break the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status
#undef None

namespace tamber::gtk {
namespace {

using namespace std::chrono_literals;

const auto* const environment = ::testing::AddGlobalTestEnvironment(
    new TestDisplay({.home_prefix = "tamber-gtk-resize", .window_manager = true}));

struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Where X has the window on the screen, whatever GTK believes.
Box box_of(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  Display* display = GDK_WINDOW_XDISPLAY(surface);
  const ::Window xid = GDK_WINDOW_XID(surface);
  XSync(display, False);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, xid, &attributes);
  Box box;
  ::Window child = 0;
  XTranslateCoordinates(display, xid, DefaultRootWindow(display), 0, 0, &box.x, &box.y, &child);
  box.width = attributes.width;
  box.height = attributes.height;
  return box;
}

// Presses the left button at (x, y), moves by (dx, dy) in a few steps and
// lets go.
void drag(int x, int y, int dx, int dy) {
  std::string steps = "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                      " sleep 0.2 mousedown 1 sleep 0.3";
  for (int i = 1; i <= 4; ++i) {
    steps += " mousemove " + std::to_string(x + dx * i / 4) + " " + std::to_string(y + dy * i / 4) +
             " sleep 0.15";
  }
  steps += " sleep 0.3 mouseup 1 sleep 0.3";
  ASSERT_EQ(run_while_pumping(steps), 0) << steps;
}

bool settles_at(GtkWindow* window, int width, int height) {
  return pump_until(
      [&] {
        const Box box = box_of(window);
        return box.width == width && box.height == height;
      },
      3s);
}

class ResizeBand : public ::testing::Test {
 protected:
  WebContext web{embedded_assets()};
  GtkWindowShell shell{web, "(function (token) {})", [](CommandCall call) { call.respond(ok()); }};
};

TEST_F(ResizeBand, ACornerOrAnEdgeDraggedResizesTheWindowDownToItsMinimum) {
  Status ran = shell.run([&](WindowShell& s) -> Status {
    // 300 x 200, at least 200 x 100.
    if (auto made = s.create_window(test_window("main")); !made) return made;
    auto handle = s.native_handle("main");
    if (!handle) return fail(handle.error());
    auto* window = static_cast<GtkWindow*>(handle->value);
    WebKitWebView* view = view_of(s, "main");
    EXPECT_TRUE(pump_until([&] { return view && loaded(view, "tamber://localhost/index.html"); }));
    EXPECT_TRUE(settles_at(window, 300, 200));

    // The bottom-right corner, two pixels in: outwards.
    Box box = box_of(window);
    drag(box.x + box.width - 2, box.y + box.height - 2, 100, 80);
    EXPECT_TRUE(settles_at(window, 400, 280)) << box_of(window).width << "x" << box_of(window).height;

    // The top-left corner, well inwards past the minimum: the window stops
    // there, its bottom-right corner where it was.
    box = box_of(window);
    const int right = box.x + box.width;
    const int bottom = box.y + box.height;
    drag(box.x + 1, box.y + 1, 300, 300);
    EXPECT_TRUE(settles_at(window, 200, 100)) << box_of(window).width << "x" << box_of(window).height;
    box = box_of(window);
    EXPECT_EQ(box.x + box.width, right);
    EXPECT_EQ(box.y + box.height, bottom);

    // The right edge halfway down: only the width follows.
    drag(box.x + box.width - 1, box.y + box.height / 2, 60, 40);
    EXPECT_TRUE(settles_at(window, 260, 100)) << box_of(window).width << "x" << box_of(window).height;

    // Just inside the band is the page's: a press there resizes nothing.
    box = box_of(window);
    drag(box.x + box.width - 1 - resize_band, box.y + box.height / 2, 60, 40);
    EXPECT_TRUE(settles_at(window, 260, 100)) << box_of(window).width << "x" << box_of(window).height;
    return s.queue_close("main");
  });
  EXPECT_TRUE(ran.has_value()) << ran.error();
}

}  // namespace
}  // namespace tamber::gtk
