#pragma once

#include <gtk/gtk.h>

#include "clipboard_writer.h"

namespace tamber::gtk {

// Writes to the desktop clipboard (the CLIPBOARD selection, what Ctrl+V
// pastes), owned by the calling window, and offers the text to a clipboard
// manager so that it outlives the program. Never waits for the manager.
class GtkClipboardWriter final : public ClipboardWriter {
 public:
  GtkClipboardWriter() = default;
  ~GtkClipboardWriter() override;
  GtkClipboardWriter(const GtkClipboardWriter&) = delete;
  GtkClipboardWriter& operator=(const GtkClipboardWriter&) = delete;

  Status write_text(const NativeHandle& owner, std::string_view text) override;

 private:
  void offer_to_manager(GdkDisplay* display, const GtkTargetEntry* targets, gint count);

  // The window a clipboard manager answers; made on the first copy.
  GtkWidget* requestor_ = nullptr;
};

}  // namespace tamber::gtk
