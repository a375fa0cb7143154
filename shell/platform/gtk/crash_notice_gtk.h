#pragma once

#include <gtk/gtk.h>

namespace tamber::gtk {

// Takes `content` out of `window` (the caller keeps its own reference) and
// shows in its place a short static message that the page keeps failing,
// with a focused button that closes the window: a frameless window has no
// other way out.
void show_crash_notice(GtkWindow* window, GtkWidget* content);

}  // namespace tamber::gtk
