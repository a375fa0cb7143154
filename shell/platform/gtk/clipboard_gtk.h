#pragma once

#include "clipboard_writer.h"

namespace tamber::gtk {

// Writes to the desktop clipboard (the CLIPBOARD selection, what Ctrl+V
// pastes), owned by the calling window.
class GtkClipboardWriter final : public ClipboardWriter {
 public:
  Status write_text(const NativeHandle& owner, std::string_view text) override;
};

}  // namespace tamber::gtk
