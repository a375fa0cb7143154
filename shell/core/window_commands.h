#pragma once

#include <string_view>

#include "result.h"
#include "window_shell.h"

namespace tamber {

// The four title-strip commands. Each acts only on the calling window and
// runs on the UI thread within the page's call.

// Keeps the window above ordinary windows, or returns it to the usual order.
Status set_pin(WindowShell& shell, std::string_view window, bool pinned);
Status minimize_window(WindowShell& shell, std::string_view window);
// Answers once the move has started; the move goes on afterwards.
Status drag_window(WindowShell& shell, std::string_view window);
// Only queues the close, so the window outlives the call that asks for it.
Status close_window(WindowShell& shell, std::string_view window);

}  // namespace tamber
