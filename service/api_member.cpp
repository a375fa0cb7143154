// What a member does in a room: poll it, change their card, invite, leave.
#include "service/api.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "service/api_body.h"
#include "service/api_call.h"
#include "service/secrets.h"
#include "service/validation.h"

namespace tamber::service {
namespace {

// A malformed `since` counts as 0 so the caller simply gets the whole room.
std::int64_t parse_since(const std::string& query) {
  // Scans the &-separated pairs, and the first pair starting with since= decides the result. Its
  // value must parse entirely as an int64. For example, x=1&since=1 gives 1. With 1.5, from_chars
  // stops at the dot, so end misses the end of the value and the result is 0. An out-of-range
  // value sets ec and also gives 0. A negative value such as -5 is returned as it is.
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // When there is no '&' the rest becomes empty, so the loop ends after this pair.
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

}  // namespace

using nlohmann::json;

// With a session, its revision always exists and is wrapped in optional. Without one, the room's
// revision may be absent, and that case is answered as session_required.
std::optional<Response> Api::get_room(const Request& request, const Caller& caller, Later&) {
  auto revision = caller.session ? std::optional(cache_.revision(*caller.session))
                                 : cache_.revision(caller.room_id);
  if (!revision) return error_response("session_required");
  if (caller.session) cache_.note_poll(*caller.session, now_seconds());
  // The room is unchanged for this caller when its revision does not exceed since. For example,
  // revision 3 with since=3 gives 204 and no body, while since=2 gives the full 200 record.
  if (*revision <= parse_since(request.query)) {
    Response r;
    r.status = 204;
    r.headers.reserve(2);  // and Vary, which every answer gets
    r.set("Cache-Control", "no-store");
    return r;
  }
  return json_response(200, *cache_.record(caller.room_id, caller.member_id));
}

// Builds a ProfileChange in which a field left unset means keep the current value. photo has two
// levels: unset means keep, and a set value holding nullopt means remove the photo.
std::optional<Response> Api::update_profile(const Request& request, const Caller& caller,
                                            Later& later) {
  auto body = object_body(request.body);
  if (!body) return error_response("bad_request");
  ProfileChange change;
  // Each listed key that is present must be a string; any other type is bad_request, checked
  // before any content rule runs.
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
  // The rules run only after every field has parsed, in the order name, status, text, photo, so
  // the first rule that fails decides the error code.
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
  // begin_write is paired with the Writing object built first in the completion. It is built
  // before any return there, so the failure path passes through it too.
  begin_write(caller.room_id);
  call(
      answer,
      [member = caller.member_id, change = std::move(change), now = now_seconds(),
       ms = now_millis()](Storage& s) { return s.update_profile(member, change, now, ms); },
      [this, answer, member = caller.member_id, room_id = caller.room_id](Result<Room> room) {
        Writing written{*this, room_id};
        if (!room) return answer->send(storage_failure(room.error()));
        // The returned room refreshes the cache, and the caller's record is then served from that
        // cache.
        take(*room);
        answer->send(json_response(200, *cache_.record(room->id, member)));
      });
  return std::nullopt;
}

// Creates an invite code whose hash is stored with the member, an expiry and the per-member limit.
// The plain code is sent only in the 201 reply.
std::optional<Response> Api::create_invite(const Request&, const Caller& caller, Later& later) {
  auto code = new_invite_code();
  if (!code) return storage_failure(code.error());
  // One reading of the time is used for both creation and expiry, so the expiry is exactly
  // kInviteLifetimeSeconds after creation.
  std::int64_t now = now_seconds();
  auto answer = later.take();
  call(
      answer,
      [member = caller.member_id, hash = secret_hash(*code), now,
       max = options_.max_invites](Storage& s) {
        return s.add_invite(member, hash, now, now + kInviteLifetimeSeconds, max);
      },
      [this, answer, code = *code](Status s) {
        // Only the storage error too_many_invites becomes rate_limited. Every other failure goes
        // through storage_failure.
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

// Storage answers with the room still standing, or with nothing when this member was the last and
// the room is gone.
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
          // The room no longer exists, so its cache entry is dropped instead of refreshed.
          cache_.erase(room_id);
        }
        Response r;
        r.status = 204;
        answer->send(std::move(r));
      });
  return std::nullopt;
}

}  // namespace tamber::service
