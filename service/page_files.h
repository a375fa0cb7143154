#pragma once

#include <optional>
#include <string_view>

#include "service/http_types.h"

namespace tamber::service {

// The page's own files for browsers, from the same embedded table the
// desktop program serves; nullopt when the path names none of them.
std::optional<Response> serve_page_file(std::string_view path);

}  // namespace tamber::service
