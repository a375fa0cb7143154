#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tamber::gtk {

// One call as the bridge script posts it.
struct BridgeMessage {
  std::string command;
  nlohmann::json args;
  // False when the message lacks the window's token: it did not come from
  // the bridge in the window's top frame.
  bool from_top_frame = false;
};

// Reads {token, cmd, args} where args is the JSON text of the page's
// argument object. Errors only for messages the bridge script never sends.
Result<BridgeMessage> parse_bridge_message(std::string_view json_text, std::string_view token);

// Whether `uri` lies on the origin this backend serves the page from
// (`tamber://localhost`): the only place its windows may navigate to.
bool on_served_origin(std::string_view uri);

// The page address a call is judged by: the committed address of the
// document that sent it, and only when it lies on the origin this backend
// serves the page from (`tamber://localhost`). The other two private forms
// are never served here, so whatever answers there (say, any process on
// loopback port 80 behind "tamber.localhost") is a remote page, as is a
// message without the window's token. Empty means remote.
std::string command_page_address(std::string_view committed_uri, bool from_top_frame);

// The user-script allow-list entry that limits the bridge to the served origin.
std::string served_origin_pattern();

// A fresh unguessable token for one window.
std::string new_bridge_token();

// The user script for one window: the bridge function applied to its token.
std::string bridge_user_script(std::string_view bridge_function, std::string_view token);

}  // namespace tamber::gtk
