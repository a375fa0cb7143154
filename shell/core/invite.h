#pragma once

#include <string_view>

namespace tamber {

inline constexpr std::size_t invite_code_length = 32;

// True only for api_base + "/#join=" + a 32-character code of A-Z, a-z,
// 0-9, "-" and "_", with nothing before or after. The shell copies nothing
// else, so the page cannot use it as a general clipboard writer.
bool is_invite_link(std::string_view api_base, std::string_view text);

}  // namespace tamber
