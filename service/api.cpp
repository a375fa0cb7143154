#include "service/api.h"

#include <algorithm>
#include <iostream>

#include "service/api_call.h"
#include "service/routing_key.h"
#include "service/secrets.h"

namespace tamber::service {
namespace {

// "application/json", in any case, with or without parameters.
bool is_json(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return iequals(type, "application/json");
}

bool is_known_error(const std::string& code) { return status_for_error(code) != 500; }

}  // namespace

Api::Api(const Options& options, std::unique_ptr<StorageRunner> storage, const Clock& clock)
    : options_(options),
      storage_(std::move(storage)),
      clock_(clock),
      cache_(options.cache_mb * 1024 * 1024),
      // parse_options has already refused entries that do not parse.
      proxies_(TrustedProxies::parse(options.trusted_proxies).value_or(TrustedProxies())) {
  if (options.rate_per_minute > 0) {
    limiter_.emplace(options.rate_per_minute, options.rate_burst);
  }
  if (options.enroll_per_hour > 0) {
    enroll_limiter_.emplace(options.enroll_per_hour / 60.0, options.enroll_burst);
  }
  if (options.service_enroll_per_hour > 0) {
    service_enroll_limiter_.emplace(options.service_enroll_per_hour / 60.0, options.service_enroll_burst, 1);
  }
}

Api::Api(const Options& options, std::unique_ptr<Storage> storage, const Clock& clock)
    : Api(options, std::make_unique<InlineStorage>(std::move(storage)), clock) {}

Status Api::load() {
  Status out = fail("storage: no answer yet");
  call(nullptr, [](Storage& s) { return s.ping(); }, [&out](Status s) { out = std::move(s); });
  return out;
}

std::int64_t Api::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch())
      .count();
}

std::int64_t Api::now_millis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch())
      .count();
}

const std::vector<Api::Route>& Api::routes() {
  static const std::vector<Route> table = {
      {"POST", "/api/rooms", Access::anyone, Limit::enroll, Body::json, &Api::create_room},
      {"POST", "/api/join", Access::anyone, Limit::enroll, Body::json, &Api::join_room},
      {"GET", kPollPath, Access::member, Limit::general, Body::none, &Api::get_room},
      {"PATCH", "/api/profile", Access::member, Limit::general, Body::json, &Api::update_profile},
      {"POST", "/api/invite", Access::member, Limit::general, Body::none, &Api::create_invite},
      {"DELETE", "/api/membership", Access::member, Limit::general, Body::none, &Api::leave},
      {"GET", "/healthz", Access::anyone, Limit::health, Body::none, &Api::health},
      {"GET", "/download/tamber-setup.exe", Access::anyone, Limit::general, Body::none, &Api::download},
      {"GET", "/", Access::anyone, Limit::general, Body::none, &Api::page},
      {"GET", "/index.html", Access::anyone, Limit::general, Body::none, &Api::page},
      {"GET", "/app.js", Access::anyone, Limit::general, Body::none, &Api::page},
      {"GET", "/style.css", Access::anyone, Limit::general, Body::none, &Api::page},
      {"GET", "/icon.png", Access::anyone, Limit::general, Body::none, &Api::page},
      // What a browser installs the page with; the desktop program has none of it.
      {"GET", "/manifest.webmanifest", Access::anyone, Limit::general, Body::none, &Api::page},
      {"GET", "/icon-192.png", Access::anyone, Limit::general, Body::none, &Api::page},
      {"GET", "/icon-512.png", Access::anyone, Limit::general, Body::none, &Api::page},
      {"GET", "/icon-maskable-512.png", Access::anyone, Limit::general, Body::none, &Api::page},
  };
  return table;
}

std::vector<std::string> Api::route_paths() {
  std::vector<std::string> paths;
  for (const auto& r : routes()) {
    if (std::find(paths.begin(), paths.end(), r.path) == paths.end()) paths.emplace_back(r.path);
  }
  return paths;
}

void Api::handle(Request request, Reply reply) {
  Later later{std::move(reply), &request.origin, nullptr, this};
  auto response = route(request, later);
  if (!response) return;
  if (later.answer) return later.answer->send(std::move(*response));
  add_cors(request.origin, *response);
  later.reply(std::move(*response));
}

Response Api::handle(const Request& request) {
  std::optional<Response> out;
  handle(request, [&out](Response r) { out = std::move(r); });
  if (!out) return error_response(std::string(kStorageUnavailable));
  return std::move(*out);
}

std::optional<Response> Api::route(Request& request, Later& later) {
  const Route* found = nullptr;
  const Route* first = nullptr;  // of those on this path
  // HEAD is GET without the body; the HTTP layer drops the body.
  std::string_view method = request.method == "HEAD" ? std::string_view("GET") : request.method;
  for (const auto& r : routes()) {
    if (request.path != r.path) continue;
    if (!first) first = &r;
    if (method == r.method) found = &r;
  }
  if (!first) {
    // A scan of made-up paths costs like any request and draws on the same budget.
    if (auto refused = limited(Route{"", "", Access::anyone, Limit::general, Body::none, nullptr}, request)) {
      return std::move(*refused);
    }
    return error_response("not_found");
  }
  // What this path allows is spelled out only for the answers that say it.
  auto allow = [&] {
    std::string out;
    for (const Route* r = first; r != routes().data() + routes().size(); ++r) {
      if (request.path != r->path) continue;
      if (!out.empty()) out += ", ";
      out += r->method;
      if (r->method == "GET") out += ", HEAD";
    }
    return out;
  };
  if (!found) {
    // Preflights and wrong methods cost like any request.
    if (auto refused = limited(Route{"", "", Access::anyone, Limit::general, Body::none, nullptr}, request)) {
      return std::move(*refused);
    }
    if (request.method == "OPTIONS") return preflight(request, allow());
    Response r = error_response("method_not_allowed");
    r.set("Allow", allow());
    return r;
  }
  if (auto refused = limited(*found, request)) return std::move(*refused);
  if (found->body == Body::json && !is_json(request.content_type)) return error_response("unsupported_media_type");
  if (found->access == Access::member) return authenticated(*found, request, later);
  return (this->*found->handler)(request, Caller{}, later);
}

// Runs the route's handler for the holder of the bearer token, or refuses.
std::optional<Response> Api::authenticated(const Route& route, Request& request, Later& later) {
  auto refuse = [] {
    Response r = error_response("session_required");
    r.set("WWW-Authenticate", "Bearer");
    return r;
  };
  constexpr std::string_view scheme = "Bearer ";
  std::string_view header = request.authorization;
  if (header.size() <= scheme.size() || header.substr(0, scheme.size()) != scheme) {
    return refuse();
  }
  SecretHash hash_text;
  std::string_view hash_view = secret_hash(token_secret(header.substr(scheme.size())), hash_text);
  if (auto* session = cache_.session(hash_view)) {
    return (this->*route.handler)(request, Caller{session->member_id, session->room_id, session},
                                  later);
  }
  // Not in memory: issued by another node, before a restart, or its room
  // left the cache. Storage decides; a storage failure is no verdict on the
  // token, so it must not end the caller's session.
  auto answer = later.take();
  std::string hash(hash_view);
  call(
      answer, [hash](Storage& s) { return s.room_of_token(hash); },
      [this, answer, refuse, handler = route.handler, request = std::move(request),
       hash](Result<std::optional<Room>> room) {
        if (!room) return answer->send(storage_failure(room.error()));
        if (*room) cache_.put(**room);
        auto* session = *room ? cache_.session(hash) : nullptr;
        if (!session) return answer->send(refuse());
        Later inner{nullptr, nullptr, answer, this};
        auto response = (this->*handler)(
            request, Caller{session->member_id, session->room_id, session}, inner);
        if (response) answer->send(std::move(*response));
      });
  return std::nullopt;
}

Response Api::preflight(const Request& request, const std::string& allow) const {
  Response r;
  r.status = 204;
  // The grant itself (Allow-Origin) is added by add_cors only for listed origins;
  // without it the browser refuses the call whatever else is said here.
  if (std::ranges::find(options_.origins, request.origin) != options_.origins.end()) {
    r.set("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE");
    r.set("Access-Control-Allow-Headers", "Authorization, Content-Type");
    r.set("Access-Control-Max-Age", "600");
  }
  r.set("Allow", allow + ", OPTIONS");
  return r;
}

void Api::add_cors(const std::string& origin, Response& response) const {
  response.set("Vary", "Origin");
  if (origin.empty()) return;
  if (std::ranges::find(options_.origins, origin) != options_.origins.end()) {
    response.set("Access-Control-Allow-Origin", origin);
  }
}

Response Api::storage_failure(const std::string& error) {
  // The storage pool logs when the database stops and starts answering;
  // a line per refused request would flood the log during an outage.
  if (is_unavailable(error)) return error_response(std::string(kStorageUnavailable));
  if (is_known_error(error)) return error_response(error);
  std::clog << "storage failure: " << error << std::endl;
  return error_response("server_error");
}

}  // namespace tamber::service
