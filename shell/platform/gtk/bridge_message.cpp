/*
 * Turns a message posted by a page's bridge script into a command with parsed arguments, and
 * decides whether it carried the window's token. new_bridge_token makes that token,
 * bridge_user_script bakes it into the window's user script, and parse_bridge_message compares it
 * back. command_page_address then combines that verdict with the committed address to give the
 * address a call is judged by.
 */
#include "bridge_message.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "config.h"
#include "window_factory.h"

namespace tamber::gtk {
namespace {

// Looks at every byte whatever the first difference, so that the time taken
// says nothing about how much of a guess was right.
bool same_token(std::string_view a, std::string_view b) {
  // An empty expected token matches nothing, so when new_bridge_token has failed and returned
  // empty, no message counts as from the top frame.
  if (b.empty() || a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

}  // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view json_text, std::string_view token) {
  // Exceptions are off, so malformed text yields a discarded value rather than throwing.
  auto message = nlohmann::json::parse(json_text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return fail("malformed bridge message");
  auto cmd = message.find("cmd");
  auto args = message.find("args");
  if (cmd == message.end() || !cmd->is_string() || args == message.end() || !args->is_string())
    return fail("malformed bridge message");
  // args arrives as JSON text inside a string and is parsed a second time. Any JSON value, null
  // included, is accepted and left for the command to judge.
  auto parsed_args = nlohmann::json::parse(args->get<std::string>(), nullptr, false);
  if (parsed_args.is_discarded()) return fail("malformed bridge message");

  BridgeMessage out;
  out.command = cmd->get<std::string>();
  out.args = std::move(parsed_args);
  auto sent = message.find("token");
  // A missing or non-string token is not an error: the message still parses, only marked as not
  // from the top frame.
  out.from_top_frame = sent != message.end() && sent->is_string() &&
                       same_token(sent->get_ref<const std::string&>(), token);
  return out;
}

bool on_served_origin(std::string_view uri) { return navigation_allowed(uri, config::page_origin); }

std::string command_page_address(std::string_view committed_uri, bool from_top_frame) {
  if (!from_top_frame || !on_served_origin(committed_uri)) return {};
  return std::string(committed_uri);
}

std::string served_origin_pattern() { return std::string(config::page_origin) + "/*"; }

std::string new_bridge_token() {
  // The kernel's generator: a whole crypto library mapped into the program
  // for 24 bytes cost more memory than anything else the shell adds.
  std::array<unsigned char, 24> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    // An interrupted call is retried. A zero or failed read returns an empty token, which
    // same_token never matches.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    // Short reads accumulate until all 24 bytes are filled.
    filled += static_cast<std::size_t>(got);
  }
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    char pair[3];
    // Each byte becomes two lowercase hex digits, so a token is 48 characters.
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

std::string bridge_user_script(std::string_view bridge_function, std::string_view token) {
  // The token is written as a JSON string literal so that quotes or backslashes stay inside it:
  // token ab"c gives ("ab\"c").
  return "(" + std::string(bridge_function) + ")(" + nlohmann::json(std::string(token)).dump() +
         ");";
}

}  // namespace tamber::gtk
