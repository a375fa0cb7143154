#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/http_types.h"

namespace tamber::service {

// The status line and header block of an answer, exactly as Beast's
// serializer writes them for the same message: the answer's own headers in
// order, then "Connection: close" when the connection ends, then
// Content-Length when given. Written straight into `out` (cleared first), so a
// connection can reuse one buffer for every answer.
void write_response_head(const Response& response, bool keep_alive,
                         std::optional<std::uint64_t> content_length, std::string& out);

}  // namespace tamber::service
