#pragma once

#include <gtk/gtk.h>

namespace tamber::gtk {

// Lets a frameless `window` be resized from a few pixels along its edges
// (resize_edge.h) through the system's own resize. `receiver` is whatever
// widget gets the pointer there: the web view, which would otherwise take
// every press for the page, or the window itself for native content. A press
// in the band never reaches the receiver, and the pointer there shows the
// resize arrow of its edge. Does nothing while the window is not resizable.
void attach_resize_band(GtkWindow* window, GtkWidget* receiver);

}  // namespace tamber::gtk
