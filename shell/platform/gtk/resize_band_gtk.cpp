/*
 * Gives a frameless window system-driven resizing from a band along its edges, on whichever widget
 * receives the pointer there. attach_resize_band hangs one Band on the receiver and connects
 * press, motion and leave handlers that share it. Each handler maps the pointer's screen position
 * to a table entry through edge_under: a press there starts the window manager's resize drag,
 * motion shows that edge's cursor after saving the receiver's own, and leaving the band or the
 * widget restores the saved one.
 */
#include "resize_band_gtk.h"

#include "resize_edge.h"

namespace tamber::gtk {
namespace {

struct Band {
  GtkWindow* window = nullptr;
  // The receiver's own cursor while ours is shown, put back on leaving.
  GdkCursor* saved = nullptr;
  bool showing = false;
};

void free_band(gpointer data) {
  auto* band = static_cast<Band*>(data);
  g_clear_object(&band->saved);
  delete band;
}

struct EdgeNames {
  ResizeEdge edge;
  GdkWindowEdge gdk;
  const char* cursor;
};

constexpr EdgeNames kEdges[] = {
    {ResizeEdge::top_left, GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize"},
    {ResizeEdge::top, GDK_WINDOW_EDGE_NORTH, "n-resize"},
    {ResizeEdge::top_right, GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize"},
    {ResizeEdge::left, GDK_WINDOW_EDGE_WEST, "w-resize"},
    {ResizeEdge::right, GDK_WINDOW_EDGE_EAST, "e-resize"},
    {ResizeEdge::bottom_left, GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize"},
    {ResizeEdge::bottom, GDK_WINDOW_EDGE_SOUTH, "s-resize"},
    {ResizeEdge::bottom_right, GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize"},
};

const EdgeNames* names_of(ResizeEdge edge) {
  for (const EdgeNames& names : kEdges)
    if (names.edge == edge) return &names;
  // Any edge value without a table entry reads as outside the band to every caller.
  return nullptr;
}

// From screen coordinates, so that it holds whichever of the window's
// surfaces the event arrived on.
const EdgeNames* edge_under(const Band& band, double x_root, double y_root) {
  GtkWidget* top = GTK_WIDGET(band.window);
  GdkWindow* surface = gtk_widget_get_window(top);
  // Before realization there is no surface, and a window that is not resizable gets no band at
  // all, so both read as outside it.
  if (surface == nullptr || !gtk_window_get_resizable(band.window)) return nullptr;
  int left = 0;
  int upper = 0;
  gdk_window_get_origin(surface, &left, &upper);
  // Screen position minus the surface's origin: origin (100, 50) and pointer (398, 248) give (298,
  // 198) in a 300 x 200 window, near its bottom-right corner.
  return names_of(edge_at(static_cast<int>(x_root) - left, static_cast<int>(y_root) - upper,
                          gtk_widget_get_allocated_width(top), gtk_widget_get_allocated_height(top)));
}

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  const auto& band = *static_cast<Band*>(data);
  // GTK 3 also delivers double and triple clicks as button-press-event; only a plain primary press
  // starts a drag.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  const EdgeNames* edge = edge_under(band, event->x_root, event->y_root);
  if (edge == nullptr) return FALSE;
  gtk_window_begin_resize_drag(band.window, edge->gdk, static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                               event->time);
  // TRUE stops the press here, so the page never sees it.
  return TRUE;
}

void put_back_cursor(Band& band, GdkWindow* surface) {
  // Without this guard a motion outside the band, or a leave, would replace the page's cursor with
  // a null saved one.
  if (!band.showing) return;
  gdk_window_set_cursor(surface, band.saved);
  g_clear_object(&band.saved);
  band.showing = false;
}

// TRUE in the band: the page would otherwise set its own cursor over ours.
gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto& band = *static_cast<Band*>(data);
  const EdgeNames* edge = edge_under(band, event->x_root, event->y_root);
  if (edge == nullptr) {
    put_back_cursor(band, event->window);
    return FALSE;
  }
  if (!band.showing) {
    GdkCursor* current = gdk_window_get_cursor(event->window);
    // Saved only on entering the band; the reference keeps the cursor alive after ours replaces
    // it, and null means the surface inherited its parent's.
    band.saved = current ? GDK_CURSOR(g_object_ref(current)) : nullptr;
    band.showing = true;
  }
  GdkCursor* arrow = gdk_cursor_new_from_name(gdk_window_get_display(event->window), edge->cursor);
  gdk_window_set_cursor(event->window, arrow);
  // The cursor is null when the theme has no such name; otherwise the surface now holds its own
  // reference.
  if (arrow != nullptr) g_object_unref(arrow);
  return TRUE;
}

gboolean on_leave(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  put_back_cursor(*static_cast<Band*>(data), event->window);
  // FALSE lets the receiver's own leave handling run too.
  return FALSE;
}

}  // namespace

void attach_resize_band(GtkWindow* window, GtkWidget* receiver) {
  auto* band = new Band{window};
  // The Band lives as long as the receiver: free_band runs when the receiver is finalized.
  g_object_set_data_full(G_OBJECT(receiver), "tamber-resize-band", band, free_band);
  gtk_widget_add_events(receiver,
                        GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK);
  // Connected before the receiver's own handlers run, so that a press in the
  // band is ours.
  g_signal_connect(receiver, "button-press-event", G_CALLBACK(on_press), band);
  g_signal_connect(receiver, "motion-notify-event", G_CALLBACK(on_motion), band);
  g_signal_connect(receiver, "leave-notify-event", G_CALLBACK(on_leave), band);
}

}  // namespace tamber::gtk
