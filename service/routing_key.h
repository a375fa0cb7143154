#pragma once

#include <string>
#include <string_view>

namespace tamber::service {

// A token may start with its room's routing key and a dot, so that a proxy
// reading the Authorization header can send every call of a room to the same
// node (nginx: `hash $routing_key consistent;`). The key is only a hint: it
// is not part of the secret, and a wrong or missing key costs a node a read
// from the database, nothing more. Tokens issued before keys existed are the
// bare secret and keep working, unrouted.

// The first group of the room's UUID: 8 hex digits.
std::string routing_key(std::string_view room_id);

// The token handed to a member: key, dot, secret.
std::string routed_token(std::string_view room_id, std::string_view secret);

// The secret of a token, with or without a key: what is hashed and stored.
std::string_view token_secret(std::string_view token);

}  // namespace tamber::service
