#include "page_zoom_gtk.h"

namespace tamber::gtk {
namespace {

// A widget's layout is made for the size of its window; a zoomed page only
// spills out of it, and nothing in the page could take the zoom back.
bool is_zoom_key(const GdkEventKey& key) {
  if ((key.state & GDK_CONTROL_MASK) == 0) return false;
  switch (key.keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
      return true;
    default:
      return false;
  }
}

gboolean on_key(GtkWidget*, GdkEventKey* key, gpointer) { return is_zoom_key(*key) ? TRUE : FALSE; }

gboolean on_scroll(GtkWidget*, GdkEventScroll* scroll, gpointer) {
  return (scroll->state & GDK_CONTROL_MASK) != 0 ? TRUE : FALSE;
}

gboolean on_event(GtkWidget*, GdkEvent* event, gpointer) {
  return event->type == GDK_TOUCHPAD_PINCH ? TRUE : FALSE;
}

void on_zoom_level(WebKitWebView* view, GParamSpec*, gpointer) {
  if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
}

}  // namespace

void hold_page_zoom(WebKitWebView* view) {
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(view, "scroll-event", G_CALLBACK(on_scroll), nullptr);
  g_signal_connect(view, "event", G_CALLBACK(on_event), nullptr);
  g_signal_connect(view, "notify::zoom-level", G_CALLBACK(on_zoom_level), nullptr);
}

}  // namespace tamber::gtk
