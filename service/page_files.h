#pragma once

#include <optional>

#include "service/http_types.h"

namespace tamber::service {

// The page's own files for browsers, from the same embedded table the
// desktop program serves: the table's Brotli bytes to clients that take
// them, a strong validator per file and 304 when the client already holds
// it. nullopt when the path names none of the files.
std::optional<Response> serve_page_file(const Request& request);

}  // namespace tamber::service
