#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tamber::service {

// Bearer token handed to a member: 32 random bytes as 43 base64url characters.
Result<std::string> new_token();

// Invite code: 24 random bytes as exactly 32 base64url characters.
Result<std::string> new_invite_code();

// Member and room ids: random UUID v4 in lower-case text form.
Result<std::string> new_uuid();

// SHA-256 of a secret, as 64 lower-case hex characters; only this is stored.
std::string secret_hash(std::string_view secret);
// The same written into `out`, for the poll path, which allocates nothing.
using SecretHash = std::array<char, 64>;
std::string_view secret_hash(std::string_view secret, SecretHash& out);

std::string base64url(const unsigned char* data, std::size_t size);

// Decodes standard, padded base64; nullopt for anything else.
std::optional<std::string> decode_base64(std::string_view text);

bool is_invite_code(std::string_view text);

}  // namespace tamber::service
