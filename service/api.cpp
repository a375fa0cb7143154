#include "service/api.h"

#include <algorithm>
#include <charconv>
#include <iostream>

#include <nlohmann/json.hpp>

#include "service/api_call.h"
#include "service/client_key.h"
#include "service/page_files.h"
#include "service/routing_key.h"
#include "service/secrets.h"
#include "service/validation.h"

namespace tamber::service {
namespace {

using nlohmann::json;

// The body as a JSON object, or nullopt for anything else.
std::optional<json> object_body(const std::string& body) {
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A required string field; nullopt when absent or of another type.
std::optional<std::string> string_field(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A malformed `since` counts as 0 so the caller simply gets the whole room.
std::int64_t parse_since(const std::string& query) {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (!pair.starts_with("since=")) continue;
    std::string_view value = pair.substr(6);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return 0;
    return n;
  }
  return 0;
}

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
      {"GET", "/healthz", Access::anyone, Limit::none, Body::none, &Api::health},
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
  if (request.method == "OPTIONS") return preflight(request, allow());
  if (!found) {
    if (auto refused = limited(Route{"", "", Access::anyone, Limit::general, Body::none, nullptr}, request)) {
      return std::move(*refused);
    }
    Response r = error_response("method_not_allowed");
    r.set("Allow", allow());
    return r;
  }
  if (auto refused = limited(*found, request)) return std::move(*refused);
  if (found->body == Body::json && !is_json(request.content_type)) return error_response("unsupported_media_type");
  if (found->access == Access::member) return authenticated(*found, request, later);
  return (this->*found->handler)(request, Caller{}, later);
}

std::optional<Response> Api::limited(const Route& route, const Request& request) {
  auto refuse = [](int wait) {
    Response r = error_response("rate_limited");
    r.set("Retry-After", std::to_string(wait));
    return r;
  };
  if (route.limit == Limit::none) return std::nullopt;
  const bool enroll = route.limit == Limit::enroll;
  if (!limiter_ && !(enroll && (enroll_limiter_ || service_enroll_limiter_))) return std::nullopt;
  std::string client = client_key(proxies_.client_address(request.client_address, request.forwarded_for),
                                  options_.ipv6_prefix);
  auto now = RateLimiter::Clock::now();
  if (limiter_) {
    if (auto wait = limiter_->admit(client, now)) return refuse(*wait);
  }
  if (enroll && enroll_limiter_) {
    if (auto wait = enroll_limiter_->admit(client, now)) return refuse(*wait);
  }
  // Drawn on last, so that a client already over its own budget does not
  // use up everyone's.
  if (enroll && service_enroll_limiter_) {
    if (auto wait = service_enroll_limiter_->admit("", now)) return refuse(*wait);
  }
  return std::nullopt;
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

Response Api::enrolled(const Storage::Enrolled& enrolled, const std::string& secret) {
  take(enrolled.room);
  auto record = cache_.record(enrolled.room.id, enrolled.member_id);
  std::string token = enrolled.routed ? routed_token(enrolled.room.id, secret) : secret;
  std::string body = "{\"token\":" + json(token).dump() + ",\"room\":" + *record + "}";
  return json_response(201, std::move(body));
}

std::optional<Response> Api::create_room(const Request& request, const Caller&, Later& later) {
  auto body = object_body(request.body);
  if (!body) return error_response("bad_request");
  auto name = string_field(*body, "name");
  auto title = string_field(*body, "title");
  if (!name || !title) return error_response("bad_request");
  if (auto s = check_name(*name); !s) return error_response(s.error());
  if (auto s = check_title(*title); !s) return error_response(s.error());
  auto token = new_token();
  if (!token) return storage_failure(token.error());
  auto answer = later.take();
  call(
      answer,
      [title = *title, name = *name, hash = secret_hash(*token), now = now_seconds(),
       max = options_.max_rooms](Storage& s) { return s.create_room(title, name, hash, now, max); },
      [this, answer, token = *token](Result<Storage::Enrolled> result) {
        if (!result) return answer->send(storage_failure(result.error()));
        answer->send(enrolled(*result, token));
      });
  return std::nullopt;
}

std::optional<Response> Api::join_room(const Request& request, const Caller&, Later& later) {
  auto body = object_body(request.body);
  if (!body) return error_response("bad_request");
  auto name = string_field(*body, "name");
  auto invite = string_field(*body, "invite");
  if (!name || !invite) return error_response("bad_request");
  if (auto s = check_name(*name); !s) return error_response(s.error());
  if (!is_invite_code(*invite)) return error_response("invite_unavailable");
  auto token = new_token();
  if (!token) return storage_failure(token.error());
  auto answer = later.take();
  call(
      answer,
      [invite = secret_hash(*invite), name = *name, hash = secret_hash(*token), now = now_seconds(),
       ms = now_millis()](Storage& s) { return s.join_room(invite, name, hash, now, ms); },
      [this, answer, token = *token](Result<Storage::Enrolled> result) {
        if (!result) return answer->send(storage_failure(result.error()));
        answer->send(enrolled(*result, token));
      });
  return std::nullopt;
}

std::optional<Response> Api::get_room(const Request& request, const Caller& caller, Later&) {
  auto revision = caller.session ? std::optional(cache_.revision(*caller.session))
                                 : cache_.revision(caller.room_id);
  if (!revision) return error_response("session_required");
  if (caller.session) cache_.note_poll(*caller.session, now_seconds());
  if (*revision <= parse_since(request.query)) {
    Response r;
    r.status = 204;
    r.headers.reserve(2);  // and Vary, which every answer gets
    r.set("Cache-Control", "no-store");
    return r;
  }
  return json_response(200, *cache_.record(caller.room_id, caller.member_id));
}

std::optional<Response> Api::update_profile(const Request& request, const Caller& caller,
                                            Later& later) {
  auto body = object_body(request.body);
  if (!body) return error_response("bad_request");
  ProfileChange change;
  for (auto [key, target] : {std::pair{"name", &change.name}, std::pair{"status", &change.status},
                             std::pair{"text", &change.text}}) {
    auto it = body->find(key);
    if (it == body->end()) continue;
    if (!it->is_string()) return error_response("bad_request");
    *target = it->get<std::string>();
  }
  if (auto it = body->find("photo"); it != body->end()) {
    if (it->is_null()) {
      change.photo.emplace(std::nullopt);
    } else if (it->is_string()) {
      change.photo.emplace(it->get<std::string>());
    } else {
      return error_response("bad_request");
    }
  }
  if (change.name) {
    if (auto s = check_name(*change.name); !s) return error_response(s.error());
  }
  if (change.status) {
    if (auto s = check_status(*change.status); !s) return error_response(s.error());
  }
  if (change.text) {
    if (auto s = check_text(*change.text); !s) return error_response(s.error());
  }
  if (change.photo) {
    if (auto s = check_photo(*change.photo); !s) return error_response(s.error());
  }
  auto answer = later.take();
  begin_write(caller.room_id);
  call(
      answer,
      [member = caller.member_id, change = std::move(change), now = now_seconds(),
       ms = now_millis()](Storage& s) { return s.update_profile(member, change, now, ms); },
      [this, answer, member = caller.member_id, room_id = caller.room_id](Result<Room> room) {
        Writing written{*this, room_id};
        if (!room) return answer->send(storage_failure(room.error()));
        take(*room);
        answer->send(json_response(200, *cache_.record(room->id, member)));
      });
  return std::nullopt;
}

std::optional<Response> Api::create_invite(const Request&, const Caller& caller, Later& later) {
  auto code = new_invite_code();
  if (!code) return storage_failure(code.error());
  std::int64_t now = now_seconds();
  auto answer = later.take();
  call(
      answer,
      [member = caller.member_id, hash = secret_hash(*code), now,
       max = options_.max_invites](Storage& s) {
        return s.add_invite(member, hash, now, now + kInviteLifetimeSeconds, max);
      },
      [this, answer, code = *code](Status s) {
        if (!s && s.error() == "too_many_invites") {
          // Live invites run out only as they are used or expire.
          Response r = error_response("rate_limited");
          r.set("Retry-After", "3600");
          return answer->send(std::move(r));
        }
        if (!s) return answer->send(storage_failure(s.error()));
        answer->send(json_response(201, json{{"invite", code}}.dump()));
      });
  return std::nullopt;
}

std::optional<Response> Api::leave(const Request&, const Caller& caller, Later& later) {
  auto answer = later.take();
  begin_write(caller.room_id);
  call(
      answer,
      [member = caller.member_id, now = now_seconds(), ms = now_millis()](Storage& s) {
        return s.leave(member, now, ms);
      },
      [this, answer, room_id = caller.room_id](Result<std::optional<Room>> room) {
        Writing written{*this, room_id};
        if (!room) return answer->send(storage_failure(room.error()));
        if (*room) {
          take(**room);
        } else {
          cache_.erase(room_id);
        }
        Response r;
        r.status = 204;
        answer->send(std::move(r));
      });
  return std::nullopt;
}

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

std::optional<Response> Api::page(const Request& request, const Caller&, Later&) {
  auto file = serve_page_file(request);
  if (!file) return error_response("not_found");
  return std::move(*file);
}

}  // namespace tamber::service
