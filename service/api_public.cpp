// What anyone may ask for: the health probe, the installer and the page.
#include "service/api.h"

#include <nlohmann/json.hpp>

#include "service/api_call.h"
#include "service/page_files.h"

namespace tamber::service {

using nlohmann::json;

// The download flag reports whether an installer path is configured, and it appears in both
// answers. down is built before the call and is both what a failed ping sends and the last
// argument given to call.
std::optional<Response> Api::health(const Request&, const Caller&, Later& later) {
  bool download = options_.installer.has_value();
  Response down = json_response(
      503, json{{"error", kStorageUnavailable}, {"ok", false}, {"download", download}}.dump());
  auto answer = later.take();
  call(
      answer, [](Storage& s) { return s.ping(); },
      [answer, down, download](Status s) {
        if (!s) return answer->send(down);
        answer->send(json_response(200, json{{"ok", true}, {"download", download}}.dump()));
      },
      down);
  return std::nullopt;
}

// Without a configured installer the answer is not_found. Otherwise the response points at the
// installer file and sends it as an attachment, with nosniff set and caching limited to no-cache.
std::optional<Response> Api::download(const Request&, const Caller&, Later&) {
  if (!options_.installer) return error_response("not_found");
  Response r;
  r.status = 200;
  r.file_path = *options_.installer;
  r.set("Content-Type", "application/vnd.microsoft.portable-executable");
  r.set("Content-Disposition", "attachment; filename=\"tamber-setup.exe\"");
  r.set("X-Content-Type-Options", "nosniff");
  r.set("Cache-Control", "no-cache");
  return r;
}

// Anything serve_page_file does not produce is answered as not_found.
std::optional<Response> Api::page(const Request& request, const Caller&, Later&) {
  auto file = serve_page_file(request);
  if (!file) return error_response("not_found");
  return std::move(*file);
}

}  // namespace tamber::service
