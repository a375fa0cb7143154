#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace tamber {

// The origin-relevant parts of an absolute URL: scheme and host in lower
// case, and the port unless it is absent or the scheme's default.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;

  bool operator==(const UrlOrigin&) const = default;
};

// Reads scheme, userinfo, host and port the way a browser does for the
// purpose of deciding where a URL goes: "\" ends the authority like "/",
// userinfo before the last "@" is dropped, http(s) tolerate any run of
// slashes after the colon. Anything it cannot read with certainty is an
// error, so callers that admit URLs refuse what they do not understand.
Result<UrlOrigin> parse_url_origin(std::string_view url);

// Decodes every "%" followed by two hex digits; any other "%" stays as it
// is, as browsers do. The result may hold bytes that are not UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace tamber
