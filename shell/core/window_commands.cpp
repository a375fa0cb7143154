/*
 * Forwards each title-strip command to the matching WindowShell call for the named window and
 * returns the shell's Status unchanged.
 */
#include "window_commands.h"

namespace tamber {

Status set_pin(WindowShell& shell, std::string_view window, bool pinned) {
  return shell.set_always_on_top(window, pinned);
}

Status minimize_window(WindowShell& shell, std::string_view window) { return shell.minimize(window); }

Status drag_window(WindowShell& shell, std::string_view window) { return shell.begin_move_drag(window); }

Status close_window(WindowShell& shell, std::string_view window) { return shell.queue_close(window); }

}  // namespace tamber
