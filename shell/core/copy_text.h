#pragma once

#include <string_view>

#include "clipboard_writer.h"
#include "result.h"
#include "settings.h"
#include "window_shell.h"

namespace tamber {

inline constexpr std::string_view invalid_invite_error = "invalid_invite";
inline constexpr std::string_view clipboard_unavailable_error = "clipboard_unavailable";

// Puts an invite link of this program's own service base on the clipboard,
// owned by the calling window. Any other text is refused without touching
// the clipboard; every failure of the write itself is "clipboard_unavailable".
Status copy_text(WindowShell& shell, ClipboardWriter& clipboard, std::string_view window,
                 const Settings& settings, std::string_view text);

}  // namespace tamber
