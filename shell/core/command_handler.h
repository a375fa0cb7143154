#pragma once

#include "app.h"
#include "command_call.h"

namespace tamber {

// Runs one of the six commands for an admitted call and answers it, now or
// (open_peer) later, once its widget shows its page or could not. Returns false, leaving the call
// unanswered, when the name is not one of the six.
bool dispatch_command(App& app, CommandCall& call);

}  // namespace tamber
