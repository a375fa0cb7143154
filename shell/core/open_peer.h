#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "result.h"
#include "settings.h"
#include "window_shell.h"

namespace tamber {

inline constexpr std::string_view invalid_peer_error = "invalid_peer";
inline constexpr std::string_view too_many_widgets_error = "too_many_widgets";
// The main window and one widget for each other member of a full room.
inline constexpr std::size_t window_limit = 8;

// The 36-character text form of a UUID, hex digits in any case, nothing trimmed.
bool is_member_id(std::string_view text);

// Opens or brings back the friend widget of `peer` for the main window, and
// answers `done` with how that went. Meant for a worker thread, which it
// does not hold: the window count and the opening are one task on the UI
// thread (so calls in flight together cannot pass the limit), and the
// answer comes from there once the widget shows its page or could not,
// however long its view takes. An answer the UI thread drops unsent (it is
// shutting down) is ui_task_dropped_error.
void open_peer(WindowShell& shell, std::string_view window, const Settings& settings, std::string_view peer,
               std::function<void(Status)> done);

}  // namespace tamber
