#pragma once

#include <string_view>

#include "result.h"
#include "window_shell.h"

namespace tamber {

// Puts one Unicode text item on the system clipboard, owned by a window.
// Any failure is reported as "clipboard_unavailable".
class ClipboardWriter {
 public:
  virtual ~ClipboardWriter() = default;
  virtual Status write_text(const NativeHandle& owner, std::string_view text) = 0;
};

}  // namespace tamber
