#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tamber::service {

// One access-log line: UTC time with milliseconds, method, path, status and
// the time from the request's first byte until its answer was sent, e.g.
//   2027-01-15T08:00:00.250Z GET /api/room 200 0.412ms
// The query string never appears (it may hold codes), nor do headers (they
// hold tokens). Bytes that could forge another line or confuse a terminal are
// written as %XX. A non-empty note is appended, e.g. "unfinished".
std::string request_log_line(std::chrono::system_clock::time_point when, std::string_view method,
                             std::string_view path, int status,
                             std::chrono::microseconds latency, std::string_view note = "");

// A line of the service's own beside the requests': the time as above, then
// the note, e.g. "2027-01-15T08:00:00.250Z 1900 refusals not logged".
std::string log_note_line(std::chrono::system_clock::time_point when, std::string_view note);

}  // namespace tamber::service
