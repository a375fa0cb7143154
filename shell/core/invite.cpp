/*
 * Accepts text only when it is exactly the API base, then "/#join=", then invite_code_length
 * characters from the allowed set.
 */
#include "invite.h"

#include <algorithm>

namespace tamber {
namespace {

bool is_code_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

bool is_invite_link(std::string_view api_base, std::string_view text) {
  static constexpr std::string_view separator = "/#join=";
  // The prefix check is byte-exact, so a base that differs only in case is refused.
  if (!text.starts_with(api_base)) return false;
  text.remove_prefix(api_base.size());
  if (!text.starts_with(separator)) return false;
  text.remove_prefix(separator.size());
  // The exact length check rules out both trailing text and a bare separator.
  return text.size() == invite_code_length && std::all_of(text.begin(), text.end(), is_code_char);
}

}  // namespace tamber
