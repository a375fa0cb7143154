#include "app.h"

#include "command_handler.h"
#include "permissions.h"

namespace tamber {

void handle_page_call(App& app, CommandCall call) {
  const GrantTable& grants = app.context.grants ? *app.context.grants : grant_table();
  Status admitted = check_permission(
      grants, CallSource{call.command, call.window_label, call.webview_label, call.page_url});
  if (!admitted) {
    call.respond(std::move(admitted));
    return;
  }
  // A name without a command leaves the call untouched, so it is answered here.
  if (!dispatch_command(app, call)) call.respond(fail("Command " + call.command + " not found"));
}

}  // namespace tamber
