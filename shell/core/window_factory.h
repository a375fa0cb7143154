#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "init_script.h"
#include "result.h"
#include "settings.h"
#include "window_shell.h"

namespace tamber {

// Opens the main window (no member id) or the friend widget of a member, or
// brings back the one already open under that label: show, restore, focus,
// stopping at the first error. Safe to call from a worker: each window
// operation is then handed to the UI thread in order. Returns the shell's
// error unchanged; nothing of a failed creation is left behind by the shell.
//
// A new window counts as open once it shows its page; a backend whose view
// comes later than the window answers then, so from a worker the call waits
// for it. On the UI thread such an answer cannot be waited for (see
// wait_on_ui): callers there use open_window_then.
Status open_window(WindowShell& shell, const Settings& settings,
                   std::optional<std::string_view> member_id);

// The same on the UI thread, answering `done` (on the UI thread) now or,
// for a new window whose page comes later, then.
void open_window_then(WindowShell& shell, const Settings& settings, std::optional<std::string_view> member_id,
                      std::function<void(Status)> done);

// Everything create_window needs for one kind of window, for a backend that
// serves the page from `served_origin` (WindowShell::served_origin).
WindowOptions window_options(const Settings& settings, std::optional<std::string_view> member_id,
                             std::string_view served_origin);

// Whether a window's top-level document may go to `url`: only to the origin
// the backend serves the page from (scheme, host and port as the browser
// compares them), and only if that is a form of the private origin. A page
// there is also the only one counted as the program's own. Path, query and
// fragment do not matter.
bool navigation_allowed(std::string_view url, std::string_view served_origin);

}  // namespace tamber
