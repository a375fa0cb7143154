#pragma once

#include <string_view>

namespace tamber::service {

// Whether an Accept-Encoding value takes Brotli: "br" (or, when br is not
// named, "*") with a weight above zero. An absent header takes nothing beyond
// the plain bytes, as far as this server is concerned.
bool accepts_brotli(std::string_view accept_encoding);

// Whether an If-None-Match value names `etag` ("*" names any), compared
// weakly as conditional GET and HEAD require: W/ is ignored on both sides.
// A value that does not parse matches nothing, so the full answer goes out.
bool none_match_names(std::string_view if_none_match, std::string_view etag);

}  // namespace tamber::service
