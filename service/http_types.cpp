/*
 * Builds the JSON responses the handlers send and maps error codes to HTTP statuses;
 * error_response runs a code through status_for_error and then json_response, and it hides any
 * code that falls to 500.
 */
#include "service/http_types.h"

#include <nlohmann/json.hpp>

namespace tamber::service {

Response json_response(int status, std::string body) {
  Response r;
  r.status = status;
  r.set("Content-Type", "application/json");
  r.set("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

int status_for_error(const std::string& code) {
  // A code that starts with "invalid_" gets 400 without an entry of its own.
  if (code == "bad_request" || code.starts_with("invalid_")) return 400;
  if (code == "session_required") return 401;
  if (code == "not_found") return 404;
  if (code == "method_not_allowed") return 405;
  if (code == "room_full") return 409;
  if (code == "invite_unavailable") return 410;
  if (code == "body_too_large") return 413;
  if (code == "unsupported_media_type") return 415;
  if (code == "rate_limited") return 429;
  if (code == "not_implemented") return 501;
  if (code == "service_full" || code == "storage_unavailable" || code == "server_busy") return 503;
  // Any code not listed lands here, and error_response then shows it to the client only as
  // "server_error".
  return 500;
}

Response error_response(const std::string& code) {
  int status = status_for_error(code);
  // Internal failures carry detail for the log, never for the client.
  std::string shown = status == 500 ? "server_error" : code;
  return json_response(status, nlohmann::json{{"error", shown}}.dump());
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII letters are folded; every other byte, UTF-8 bytes included, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace tamber::service
