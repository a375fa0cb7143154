#include "command_handler.h"

#include <memory>
#include <utility>

#include "command_args.h"
#include "copy_text.h"
#include "open_peer.h"
#include "window_commands.h"

namespace tamber {
namespace {

Status run_on_calling_thread(App& app, const CommandCall& call) {
  const std::string& window = call.window_label;
  if (call.command == "set_pin") {
    Result<bool> pinned = boolean_arg(call.command, call.args, "pinned");
    if (!pinned) return fail(std::move(pinned.error()));
    return set_pin(app.shell, window, *pinned);
  }
  if (call.command == "minimize") return minimize_window(app.shell, window);
  if (call.command == "close_window") return close_window(app.shell, window);
  if (call.command == "drag_window") return drag_window(app.shell, window);
  // copy_text: the only one left that reaches here.
  Result<std::string> text = string_arg(call.command, call.args, "text");
  if (!text) return fail(std::move(text.error()));
  return copy_text(app.shell, app.clipboard, window, app.settings, *text);
}

bool is_ui_command(std::string_view name) {
  return name == "set_pin" || name == "minimize" || name == "close_window" ||
         name == "drag_window" || name == "copy_text";
}

}  // namespace

bool dispatch_command(App& app, CommandCall& call) {
  if (call.command == "open_peer") {
    // The worker owns the call; App only refers to things that live as long
    // as the shell, so a copy of it may outlive this frame.
    auto owned = std::make_shared<CommandCall>(std::move(call));
    // The worker only checks and hands the opening to the UI thread; the
    // answer comes from the window's creation, so no worker waits for a view.
    Status spawned = app.shell.spawn([app, owned]() {
      Result<std::string> peer = string_arg(owned->command, owned->args, "peer");
      if (!peer) return owned->respond(fail(std::move(peer.error())));
      open_peer(app.shell, owned->window_label, app.settings, *peer,
                [owned](Status result) { owned->respond(std::move(result)); });
    });
    // A refused spawn never ran the task, so the call is still to be answered.
    if (!spawned) owned->respond(std::move(spawned));
    return true;
  }
  if (!is_ui_command(call.command)) return false;
  call.respond(run_on_calling_thread(app, call));
  return true;
}

}  // namespace tamber
