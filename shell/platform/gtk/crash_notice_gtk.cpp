/*
 * Swaps the page widget out of its window for a centred, wrapped static label and a focused button
 * whose click destroys the window.
 */
#include "crash_notice_gtk.h"

namespace tamber::gtk {
namespace {

constexpr const char* kText =
    "Страница этого окна раз за разом перестаёт работать.\n"
    "Закрой окно и запусти Перемигалку снова.";

}  // namespace

void show_crash_notice(GtkWindow* window, GtkWidget* content) {
  // A GtkWindow holds a single child, so the content must come out before the box can go in.
  gtk_container_remove(GTK_CONTAINER(window), content);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), 16);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  GtkWidget* text = gtk_label_new(kText);
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 40);
  GtkWidget* close = gtk_button_new_with_label("Закрыть");
  gtk_widget_set_halign(close, GTK_ALIGN_CENTER);
  // The swapped connection passes the window as the handler's only argument, so a click destroys
  // the window, not the button.
  g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_widget_destroy), window);
  gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), close, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(box);
  // With focus on the button, Enter or Space closes the window straight away.
  gtk_widget_grab_focus(close);
}

}  // namespace tamber::gtk
