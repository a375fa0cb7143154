#include "clipboard_gtk.h"

#include <string>
#include <vector>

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

GtkClipboardWriter::~GtkClipboardWriter() {
  if (requestor_ != nullptr) gtk_widget_destroy(requestor_);
}

Status GtkClipboardWriter::write_text(const NativeHandle& owner, std::string_view text) {
  if (owner.kind != NativeHandle::Kind::gtk || owner.value == nullptr) return fail(kUnavailable);
  auto* window = static_cast<GtkWidget*>(owner.value);
  GdkDisplay* display = gtk_widget_get_display(window);
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return fail(kUnavailable);

  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);

  auto* clip = new ClipText{std::string(text)};
  const gboolean taken = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count),
                                                     give_text, drop_text, clip);
  if (taken) offer_to_manager(display, targets, count);
  gtk_target_table_free(targets, count);
  if (!taken) {
    delete clip;
    return fail(kUnavailable);
  }
  return ok();
}

// Asks the clipboard manager, if one runs, to save the text now, so that it
// stays on the clipboard after the program ends. gtk_clipboard_store would
// wait for the answer in a nested main loop, up to ten seconds with a manager
// that hangs, while the loop ran other windows' commands and closes in the
// middle of this one; here the request is sent and the command goes on. The
// manager reads the text from the clipboard's owner as any client does,
// served by the main loop, and answers to a window of ours that ignores it.
void GtkClipboardWriter::offer_to_manager(GdkDisplay* display, const GtkTargetEntry* targets,
                                          gint count) {
  if (!gdk_display_supports_clipboard_persistence(display)) return;
  if (requestor_ != nullptr && gtk_widget_get_display(requestor_) != display) {
    gtk_widget_destroy(requestor_);
    requestor_ = nullptr;
  }
  if (requestor_ == nullptr) {
    requestor_ = gtk_invisible_new_for_screen(gdk_display_get_default_screen(display));
    gtk_widget_realize(requestor_);
  }
  std::vector<GdkAtom> atoms;
  for (gint i = 0; i < count; ++i) atoms.push_back(gdk_atom_intern(targets[i].target, FALSE));
  gdk_display_store_clipboard(display, gtk_widget_get_window(requestor_), GDK_CURRENT_TIME,
                              atoms.data(), static_cast<gint>(atoms.size()));
}

}  // namespace tamber::gtk
