#include "clipboard_gtk.h"

#include <string>

#include <gtk/gtk.h>

namespace tamber::gtk {
namespace {

constexpr const char* kUnavailable = "clipboard_unavailable";

// Owned by the clipboard from a successful set until another owner takes it.
struct ClipText {
  std::string text;
};

void give_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
  const auto* clip = static_cast<const ClipText*>(data);
  gtk_selection_data_set_text(selection, clip->text.data(), static_cast<gint>(clip->text.size()));
}

void drop_text(GtkClipboard*, gpointer data) { delete static_cast<ClipText*>(data); }

}  // namespace

Status GtkClipboardWriter::write_text(const NativeHandle& owner, std::string_view text) {
  if (owner.kind != NativeHandle::Kind::gtk || owner.value == nullptr) return fail(kUnavailable);
  auto* window = static_cast<GtkWidget*>(owner.value);
  GtkClipboard* clipboard =
      gtk_clipboard_get_for_display(gtk_widget_get_display(window), GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return fail(kUnavailable);

  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);

  auto* clip = new ClipText{std::string(text)};
  const gboolean taken = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count),
                                                     give_text, drop_text, clip);
  if (taken) {
    // Lets a clipboard manager keep the link after the window is gone.
    gtk_clipboard_set_can_store(clipboard, targets, count);
  }
  gtk_target_table_free(targets, count);
  if (!taken) {
    delete clip;
    return fail(kUnavailable);
  }
  gtk_clipboard_store(clipboard);
  return ok();
}

}  // namespace tamber::gtk
