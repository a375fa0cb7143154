#include "platform_gtk.h"

#include <cstdlib>
#include <string>

#include <gtk/gtk.h>

#include "app.h"
#include "asset_table.h"
#include "bridge_js.h"
#include "clipboard_gtk.h"
#include "config.h"
#include "web_context_gtk.h"
#include "window_icon_gtk.h"
#include "window_shell_gtk.h"

namespace tamber::gtk {

std::optional<RgbaImage> GtkPlatform::load_window_icon() { return load_icon(embedded_assets()); }

std::string GtkPlatform::bridge_script() { return std::string(kBridgeJs); }

// Provides the embedded window icon and bridge script, and runs the program. It sets up GTK,
// builds the web context, clipboard, window shell and App, then hands control to the shell's run
// with the caller's setup.
Status GtkPlatform::run(const AppContext& context, const Settings& settings,
                        std::function<Status(WindowShell&)> setup) {
  if (context.assets == nullptr) return fail("the application context has no page files");
  // Keep-on-top and a move started from a page call both need X11; under
  // Wayland GTK goes through XWayland.
  gdk_set_allowed_backends("x11");
  // Lets desktops match the windows with the installed .desktop file.
  const std::string app_id(config::app_identifier);
  const std::string name(config::display_name);
  // Set before gtk_init_check so that they are in place when GTK starts.
  g_set_prgname(app_id.c_str());
  g_set_application_name(name.c_str());
  // gtk_init_check returns false rather than exiting. The error names the DISPLAY value, or says
  // it is unset.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail(display && *display ? "cannot open display " + std::string(display)
                                    : std::string("no display (DISPLAY is not set)"));
  }
  if (context.window_icon) {
    if (GdkPixbuf* icon = pixbuf_from_rgba(*context.window_icon)) {
      gtk_window_set_default_icon(icon);
      // The local reference is dropped once the icon has been handed to GTK.
      g_object_unref(icon);
    }
  }

  WebContext web(*context.assets);
  GtkClipboardWriter clipboard;
  // The shell's command callback needs the App, but the App is built from the shell, so the
  // callback reads a pointer that is filled in once the App exists, before shell.run starts.
  App* app = nullptr;
  GtkWindowShell shell(web, context.bridge_script,
                       [&app](CommandCall call) { handle_page_call(*app, std::move(call)); });
  App running{context, settings, shell, clipboard};
  app = &running;

  // A setup failure keeps the shell's error text behind a prefix.
  if (auto result = shell.run(std::move(setup)); !result)
    return fail("setup failed: " + result.error());
  return ok();
}

}  // namespace tamber::gtk
