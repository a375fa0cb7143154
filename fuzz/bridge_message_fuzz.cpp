// The Linux backend's reader of bridge messages: {token, cmd, args}, with
// args the JSON text of the page's argument object.
#include <cstdint>

#include "bridge_message.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamber;
  using nlohmann::json;
  const auto parts = fuzz::fields(fuzz::as_text(data, size), 2);
  const std::string_view token = parts[0];
  const std::string_view text = parts[1];

  Result<gtk::BridgeMessage> message = gtk::parse_bridge_message(text, token);
  const json whole = json::parse(text, nullptr, false);
  const bool well_formed = !whole.is_discarded() && whole.is_object() && whole.contains("cmd") &&
                           whole["cmd"].is_string() && whole.contains("args") && whole["args"].is_string() &&
                           !json::parse(whole["args"].get<std::string>(), nullptr, false).is_discarded();
  FUZZ_CHECK(message.has_value() == well_formed);
  if (!message) {
    FUZZ_CHECK(message.error() == "malformed bridge message");
    return 0;
  }
  FUZZ_CHECK(message->command == whole["cmd"].get<std::string>());
  FUZZ_CHECK(message->args == json::parse(whole["args"].get<std::string>()));
  // Only the window's own token, never an empty one, marks the top frame.
  const bool token_matches = !token.empty() && whole.contains("token") && whole["token"].is_string() &&
                             whole["token"].get<std::string>() == token;
  FUZZ_CHECK(message->from_top_frame == token_matches);
  // The user script hands the token over as one JSON string literal.
  const std::string script = gtk::bridge_user_script("function (t) {}", message->command);
  FUZZ_CHECK(script.starts_with("(function (t) {})(\"") && script.ends_with("\");"));
  return 0;
}
