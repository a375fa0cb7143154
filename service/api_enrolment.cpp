// Creating and joining rooms: the requests that make a member and its token.
#include "service/api.h"

#include <nlohmann/json.hpp>

#include "service/api_body.h"
#include "service/api_call.h"
#include "service/routing_key.h"
#include "service/secrets.h"
#include "service/validation.h"

namespace tamber::service {

using nlohmann::json;

// Puts the enrolled room into the cache with take, then reads the new member's serialized record
// back from that cache. The body is assembled by hand: only the token goes through json so it is
// quoted and escaped, while the record is spliced in as JSON text that is already serialized.
Response Api::enrolled(const Storage::Enrolled& enrolled, const std::string& secret) {
  take(enrolled.room);
  auto record = cache_.record(enrolled.room.id, enrolled.member_id);
  // When the enrolment is routed, the token comes from routed_token with the room id and the
  // secret; otherwise the bare secret is the token. As the tests check, a routed token is the id's
  // first 8 characters, a dot, then the secret.
  std::string token = enrolled.routed ? routed_token(enrolled.room.id, secret) : secret;
  std::string body = "{\"token\":" + json(token).dump() + ",\"room\":" + *record + "}";
  return json_response(201, std::move(body));
}

// Shared completion for create_room and join_room. A storage error is passed to enrolment_refused
// before the failure response is sent, and a success becomes the 201 from enrolled. The plain
// secret arrives here from the caller's capture, because storage only ever received its hash.
void Api::answer_enrolment(const AnswerPtr& answer, const std::string& secret,
                           Result<Storage::Enrolled> result) {
  if (!result) {
    enrolment_refused(result.error());
    return answer->send(storage_failure(result.error()));
  }
  answer->send(enrolled(*result, secret));
}

// Validates the body and returns an immediate response on any problem. Otherwise it hands the work
// to storage and returns nullopt, which means the answer taken from later is sent when storage
// completes.
std::optional<Response> Api::create_room(const Request& request, const Caller&, Later& later) {
  auto body = object_body(request.body);
  if (!body) return error_response("bad_request");
  auto name = string_field(*body, "name");
  auto title = string_field(*body, "title");
  // A missing or non-string field is bad_request; only fields that are present strings reach the
  // name and title rules.
  if (!name || !title) return error_response("bad_request");
  if (auto s = check_name(*name); !s) return error_response(s.error());
  if (auto s = check_title(*title); !s) return error_response(s.error());
  auto token = new_token();
  if (!token) return storage_failure(token.error());
  // enrolment_budget yields a response only when it refuses, and that response is returned
  // unchanged.
  if (auto refused = enrolment_budget()) return std::move(*refused);
  auto answer = later.take();
  call(
      answer,
      [title = *title, name = *name, hash = secret_hash(*token), now = now_seconds(),
       max = options_.max_rooms](Storage& s) { return s.create_room(title, name, hash, now, max); },
      [this, answer, token = *token](Result<Storage::Enrolled> result) {
        answer_enrolment(answer, token, std::move(result));
      });
  return std::nullopt;
}

// Follows the same sequence as create_room, except the invite is checked instead of a title, and
// storage receives the invite's hash so it can find the matching code.
std::optional<Response> Api::join_room(const Request& request, const Caller&, Later& later) {
  auto body = object_body(request.body);
  if (!body) return error_response("bad_request");
  auto name = string_field(*body, "name");
  auto invite = string_field(*body, "invite");
  if (!name || !invite) return error_response("bad_request");
  if (auto s = check_name(*name); !s) return error_response(s.error());
  // A malformed invite gets the same invite_unavailable code as an unknown or used one, so a
  // caller cannot tell the two apart.
  if (!is_invite_code(*invite)) return error_response("invite_unavailable");
  auto token = new_token();
  if (!token) return storage_failure(token.error());
  if (auto refused = enrolment_budget()) return std::move(*refused);
  auto answer = later.take();
  call(
      answer,
      [invite = secret_hash(*invite), name = *name, hash = secret_hash(*token), now = now_seconds(),
       ms = now_millis()](Storage& s) { return s.join_room(invite, name, hash, now, ms); },
      [this, answer, token = *token](Result<Storage::Enrolled> result) {
        answer_enrolment(answer, token, std::move(result));
      });
  return std::nullopt;
}

}  // namespace tamber::service
