#include "bridge_message.h"

#include <array>
#include <cstdio>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "config.h"
#include "window_factory.h"

namespace tamber::gtk {
namespace {

bool same_token(std::string_view a, std::string_view b) {
  return !b.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view json_text, std::string_view token) {
  auto message = nlohmann::json::parse(json_text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return fail("malformed bridge message");
  auto cmd = message.find("cmd");
  auto args = message.find("args");
  if (cmd == message.end() || !cmd->is_string() || args == message.end() || !args->is_string())
    return fail("malformed bridge message");
  auto parsed_args = nlohmann::json::parse(args->get<std::string>(), nullptr, false);
  if (parsed_args.is_discarded()) return fail("malformed bridge message");

  BridgeMessage out;
  out.command = cmd->get<std::string>();
  out.args = std::move(parsed_args);
  auto sent = message.find("token");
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
  std::array<unsigned char, 24> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

std::string bridge_user_script(std::string_view bridge_function, std::string_view token) {
  return "(" + std::string(bridge_function) + ")(" + nlohmann::json(std::string(token)).dump() +
         ");";
}

}  // namespace tamber::gtk
