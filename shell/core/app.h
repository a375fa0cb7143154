#pragma once

#include "app_context.h"
#include "clipboard_writer.h"
#include "command_call.h"
#include "settings.h"
#include "window_shell.h"

namespace tamber {

// What a page call can reach: the running shell and the program's state.
struct App {
  const AppContext& context;
  const Settings& settings;
  WindowShell& shell;
  ClipboardWriter& clipboard;
};

// The one entry for every call a page makes through the bridge: the
// permission check first, then the command handler. Always answers
// call.respond exactly once (open_peer answers later, once its widget shows
// its page or could not).
// Must be called on the UI thread.
void handle_page_call(App& app, CommandCall call);

}  // namespace tamber
