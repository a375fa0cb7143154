#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamber {

// A JSON string literal with the least escaping: only the quotation mark,
// the reverse solidus and U+0000..U+001F are escaped; the solidus and every
// non-ASCII character stay as they are. Ill-formed UTF-8 becomes U+FFFD so
// the literal is always valid JSON and valid script source.
std::string json_string_literal(std::string_view text);

// The script each window runs before the page's own: it publishes the service
// base and the member id (null in the main window), but only to a page on one
// of the private origin forms.
std::string init_script(std::string_view api_base, std::optional<std::string_view> member_id);

}  // namespace tamber
