#include "page_zoom_gtk.h"

namespace tamber::gtk {
namespace {

// A widget's layout is made for the size of its window; a zoomed page only
// spills out of it, and nothing in the page could take the zoom back.
gboolean on_event(GtkWidget*, GdkEvent* event, gpointer) {
  return event->type == GDK_TOUCHPAD_PINCH ? TRUE : FALSE;
}

void on_zoom_level(WebKitWebView* view, GParamSpec*, gpointer) {
  if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
}

}  // namespace

void hold_page_zoom(WebKitWebView* view) {
  g_signal_connect(view, "event", G_CALLBACK(on_event), nullptr);
  g_signal_connect(view, "notify::zoom-level", G_CALLBACK(on_zoom_level), nullptr);
}

}  // namespace tamber::gtk
