/*
 * Makes tokens of the form key.secret, where the key is the room id's first eight characters, and
 * takes the secret back out of them.
 */
#include "service/routing_key.h"

namespace tamber::service {

std::string routing_key(std::string_view room_id) { return std::string(room_id.substr(0, 8)); }

std::string routed_token(std::string_view room_id, std::string_view secret) {
  std::string out = routing_key(room_id);
  out += '.';
  out += secret;
  return out;
}

std::string_view token_secret(std::string_view token) {
  // Secrets are base64url, which has no dot.
  auto dot = token.rfind('.');
  // A token with no dot is all secret, so it is returned whole.
  return dot == std::string_view::npos ? token : token.substr(dot + 1);
}

}  // namespace tamber::service
