/*
 * End-to-end tests that start a real TestServer, drive it over HTTP and check statuses, error
 * codes, headers and room records. Most use the ApiTest fixture's fresh server and client; tests
 * that need other limits, origins or logging build their own server from quiet_options. Time comes
 * from server.clock(), which the tests advance to reach invite expiry or to change timestamps.
 * Several tests open the database directly with Storage::open, or restart the server, to check
 * what was stored and what survives.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "service/storage.h"
#include "service/test_client.h"
#include "service/test_photo.h"
#include "service/test_raw_connection.h"
#include "service/test_server.h"

namespace tamber::service {
namespace {

using nlohmann::json;
using testing::Client;
using testing::Reply;
using testing::TestServer;

// A lowercase version-4 UUID: the third group starts with 4 and the fourth group with 8, 9, a or
// b.
const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
const std::regex kIsoUtc("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$");
// A real JPEG, as small as the page's own are large.
const std::string kJpegBase64 = testing::base64(testing::jpeg_bytes(256, 256));

// server is declared before client, so it already exists when client is initialised with its port.
class ApiTest : public ::testing::Test {
 protected:
  TestServer server;
  Client client{server.port()};
};

// 43 is the unpadded base64url length of 32 bytes (ceil(32 × 4 / 3) = 43), so the token is 8 + 1 +
// 43 = 52 characters.
TEST_F(ApiTest, CreateAnswersTokenAndRoomRecord) {
  auto created = client.create("Вася", "Свои");
  std::string token = created.at("token");
  const json& room = created.at("room");
  EXPECT_TRUE(std::regex_match(room.at("id").get<std::string>(), kUuid));
  // The room's routing key (its id's first group), a dot, a 256-bit secret.
  ASSERT_EQ(token.size(), 8u + 1 + 43);
  EXPECT_EQ(token.substr(0, 8), room.at("id").get<std::string>().substr(0, 8));
  EXPECT_EQ(token[8], '.');
  EXPECT_TRUE(std::regex_match(token.substr(9), std::regex("^[A-Za-z0-9_-]+$")));
  EXPECT_EQ(room.at("title"), "Свои");
  EXPECT_GE(room.at("revision").get<long long>(), 1);
  ASSERT_EQ(room.at("members").size(), 1u);
  const json& me = room.at("members")[0];
  EXPECT_EQ(room.at("me"), me.at("id"));
  EXPECT_TRUE(std::regex_match(me.at("id").get<std::string>(), kUuid));
  EXPECT_EQ(me.at("name"), "Вася");
  EXPECT_EQ(me.at("status"), "here");
  EXPECT_EQ(me.at("text"), "");
  EXPECT_TRUE(me.at("photo").is_null());
  // updated is the test clock's starting instant, written in ISO UTC form.
  EXPECT_EQ(me.at("updated"), "2027-01-15T08:00:00Z");
}

// Only the part after the dot identifies the member. The bare secret and a secret behind another
// room's key both work, while an empty or altered secret is 401.
TEST_F(ApiTest, ATokensRoutingKeyIsAHintAndItsSecretIsTheSession) {
  auto owner = client.create("Аня");
  auto joined = client.join(owner["token"], "Боря");
  std::string token = joined["token"];
  std::string key = token.substr(0, 8), secret = token.substr(9);
  struct Case {
    std::string token;
    int status;
  };
  for (const auto& [variant, status] : {
           Case{secret, 200},               // as tokens were issued before keys
           Case{"00000000." + secret, 200},  // routed to another room's node
           Case{key + ".", 401},
           Case{key, 401},
           Case{token + "x", 401},
       }) {
    auto r = client.send("GET", "/api/room", std::nullopt, variant);
    EXPECT_EQ(r.status, status) << variant;
    if (r.status == 200) EXPECT_EQ(r.json()["me"], joined["room"]["me"]) << variant;
  }
  // The bare secret is accepted for writes as well as reads.
  EXPECT_EQ(client.send("PATCH", "/api/profile", json{{"status", "busy"}}, secret).status, 200);
}

// Members are listed in join order, and me is the id of whichever member's token made the request.
TEST_F(ApiTest, JoinAddsMemberInJoinOrderAndEachSeesOwnMe) {
  auto owner = client.create("Аня");
  auto second = client.join(owner["token"], "Боря");
  auto third = client.join(owner["token"], "Вика");
  const json& room = third.at("room");
  ASSERT_EQ(room.at("members").size(), 3u);
  EXPECT_EQ(room["members"][0]["name"], "Аня");
  EXPECT_EQ(room["members"][1]["name"], "Боря");
  EXPECT_EQ(room["members"][2]["name"], "Вика");
  EXPECT_EQ(room["me"], room["members"][2]["id"]);

  auto seen_by_owner = client.send("GET", "/api/room", std::nullopt, owner["token"]).json();
  EXPECT_EQ(seen_by_owner["me"], seen_by_owner["members"][0]["id"]);
  EXPECT_EQ(seen_by_owner["id"], room["id"]);
  EXPECT_EQ(seen_by_owner["revision"], room["revision"]);
}

// A 204 has no body and no Content-Length header. The later updated value moves by exactly the 65
// seconds the clock advanced.
TEST_F(ApiTest, PollAnswers204UntilTheRoomChanges) {
  auto owner = client.create();
  std::string token = owner["token"];
  long long revision = owner["room"]["revision"];
  auto same = client.send("GET", "/api/room?since=" + std::to_string(revision), std::nullopt, token);
  EXPECT_EQ(same.status, 204);
  EXPECT_TRUE(same.body.empty());
  EXPECT_EQ(same.header("content-length"), "");

  server.clock().advance(std::chrono::seconds(65));
  auto patched = client.send("PATCH", "/api/profile",
                             json{{"name", "Вася"}, {"status", "busy"}, {"text", "Работаю"},
                                  {"photo", nullptr}},
                             token);
  ASSERT_EQ(patched.status, 200) << patched.body;
  long long newer = patched.json()["revision"];
  EXPECT_GT(newer, revision);

  auto changed = client.send("GET", "/api/room?since=" + std::to_string(revision), std::nullopt, token);
  ASSERT_EQ(changed.status, 200);
  EXPECT_EQ(changed.json()["revision"], newer);
  EXPECT_EQ(changed.json()["members"][0]["status"], "busy");
  EXPECT_EQ(changed.json()["members"][0]["updated"], "2027-01-15T08:01:05Z");
}

// Every malformed since counts as 0, which is below any revision, so the full room is returned.
// The int64 maximum is at least any revision, so it gives 204. Here a fresh room's revision is 1,
// so the since=1 found after x=1 already gives 204.
TEST_F(ApiTest, SinceEdgeCases) {
  auto owner = client.create();
  std::string token = owner["token"];
  struct Case {
    std::string query;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"", 200},
           {"?since=", 200},
           {"?since=abc", 200},
           {"?since=-5", 200},
           {"?since=1.5", 200},
           {"?since=99999999999999999999999", 200},  // overflows: malformed, so 0
           {"?since=9223372036854775807", 204},
           {"?x=1&since=1", 204},
       }) {
    auto reply = client.send("GET", "/api/room" + c.query, std::nullopt, token);
    EXPECT_EQ(reply.status, c.status) << c.query;
    if (c.status == 200) EXPECT_EQ(reply.json()["members"].size(), 1u) << c.query;
  }
}

// The first PATCH sets every field. The second sends only photo as null, which removes the photo
// and keeps the name.
TEST_F(ApiTest, ProfileChangesOnlyTheCallersCardAndCanRemoveThePhoto) {
  auto owner = client.create("Аня");
  auto friend_ = client.join(owner["token"], "Боря");
  auto reply = client.send("PATCH", "/api/profile",
                           json{{"name", "Борис"}, {"status", "rest"}, {"text", "Строка\nвторая"},
                                {"photo", kJpegBase64}},
                           friend_["token"]);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto room = reply.json();
  EXPECT_EQ(room["me"], room["members"][1]["id"]);
  EXPECT_EQ(room["members"][0]["name"], "Аня");
  EXPECT_EQ(room["members"][1]["name"], "Борис");
  EXPECT_EQ(room["members"][1]["text"], "Строка\nвторая");
  EXPECT_EQ(room["members"][1]["photo"], kJpegBase64);

  reply = client.send("PATCH", "/api/profile", json{{"photo", nullptr}}, friend_["token"]);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(reply.json()["members"][1]["photo"].is_null());
  EXPECT_EQ(reply.json()["members"][1]["name"], "Борис");  // absent fields kept
}

// A wrong JSON type or unparsable body is bad_request, while a well-typed value that breaks a rule
// gets that field's own code. A well-formed 32-character invite that matches nothing is 410, just
// like a short one. big_photo is exactly the largest accepted photo: it passes at the end, and the
// same text with 4 more characters fails.
TEST_F(ApiTest, FieldRulesAnswerTheirCodes) {
  auto owner = client.create();
  std::string token = owner["token"];
  std::string big_photo = testing::jpeg_base64_of_length(131072);
  struct Case {
    const char* what;
    std::string method, path;
    std::string body;
    int status;
    std::string code;
  };
  std::vector<Case> cases = {
      {"empty name", "POST", "/api/rooms", R"({"name":"","title":"t"})", 400, "invalid_name"},
      {"blank name", "POST", "/api/rooms", R"({"name":"   ","title":"t"})", 400, "invalid_name"},
      {"29 chars", "POST", "/api/rooms", json{{"name", std::string(29, 'a')}, {"title", "t"}}.dump(), 400, "invalid_name"},
      {"control char", "POST", "/api/rooms", R"({"name":"a\u0007b","title":"t"})", 400, "invalid_name"},
      {"37 char title", "POST", "/api/rooms", json{{"name", "a"}, {"title", std::string(37, 'x')}}.dump(), 400, "invalid_title"},
      {"blank title", "POST", "/api/rooms", R"({"name":"a","title":"\t "})", 400, "invalid_title"},
      {"title newline", "POST", "/api/rooms", R"({"name":"a","title":"a\nb"})", 400, "invalid_title"},
      {"not json", "POST", "/api/rooms", "{name:", 400, "bad_request"},
      {"array", "POST", "/api/rooms", "[1]", 400, "bad_request"},
      {"number name", "POST", "/api/rooms", R"({"name":5,"title":"t"})", 400, "bad_request"},
      {"no title", "POST", "/api/rooms", R"({"name":"a"})", 400, "bad_request"},
      {"join bad json", "POST", "/api/join", "nope", 400, "bad_request"},
      {"forged invite", "POST", "/api/join", json{{"name", "a"}, {"invite", std::string(32, 'A')}}.dump(), 410, "invite_unavailable"},
      {"short invite", "POST", "/api/join", R"({"name":"a","invite":"abc"})", 410, "invite_unavailable"},
      {"bad status", "PATCH", "/api/profile", R"({"status":"sleeping"})", 400, "invalid_status"},
      {"241 chars", "PATCH", "/api/profile", json{{"text", std::string(241, 'z')}}.dump(), 400, "invalid_text"},
      {"tab in text", "PATCH", "/api/profile", R"({"text":"a\tb"})", 400, "invalid_text"},
      {"png photo", "PATCH", "/api/profile", R"({"photo":"iVBORw0KGgo="})", 400, "invalid_photo"},
      {"not base64", "PATCH", "/api/profile", R"({"photo":"/9j/*AAA"})", 400, "invalid_photo"},
      {"unpadded", "PATCH", "/api/profile", R"({"photo":"/9j/4AAQSkZJRgABAQ"})", 400, "invalid_photo"},
      {"photo too long", "PATCH", "/api/profile", json{{"photo", big_photo + "AAAA"}}.dump(), 400, "invalid_photo"},
      {"HTML after a JPEG start", "PATCH", "/api/profile",
       json{{"photo", testing::base64("\xFF\xD8\xFF<html><body>hi</body></html>")}}.dump(), 400, "invalid_photo"},
      {"declares 65500 by 65500", "PATCH", "/api/profile",
       json{{"photo", testing::base64(testing::jpeg_declaring(65500, 65500))}}.dump(), 400, "invalid_photo"},
      {"photo number", "PATCH", "/api/profile", R"({"photo":1})", 400, "bad_request"},
      {"profile bad json", "PATCH", "/api/profile", "{", 400, "bad_request"},
  };
  for (const auto& c : cases) {
    auto reply = testing::call(server.port(), c.method, c.path, c.body,
                               {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_EQ(reply.error(), c.code) << c.what;
  }
  // The limits themselves are allowed: 28 and 36 code points of Cyrillic, 240 of text.
  std::string name28, title36, text240;
  // Each of these letters is 2 bytes in UTF-8, so the 28-letter name is 56 bytes; it passes only
  // because limits count code points, not bytes.
  for (int i = 0; i < 28; ++i) name28 += "ж";
  for (int i = 0; i < 36; ++i) title36 += "ы";
  for (int i = 0; i < 240; ++i) text240 += "ё";
  EXPECT_EQ(client.send("POST", "/api/rooms", json{{"name", name28}, {"title", title36}}).status, 201);
  EXPECT_EQ(client.send("PATCH", "/api/profile", json{{"text", text240}, {"photo", big_photo}}, token).status, 200);
}

// Every request carries the body {}, so the 401 can only come from the Authorization header. A
// valid token under the Basic scheme is refused like any other.
TEST_F(ApiTest, SessionIsRequired) {
  auto owner = client.create();
  struct Case {
    std::string method, path, auth;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/room", ""},
           {"GET", "/api/room", "Bearer "},
           {"GET", "/api/room", "Bearer not-a-token"},
           {"GET", "/api/room", "Basic " + owner["token"].get<std::string>()},
           {"PATCH", "/api/profile", "Bearer forged"},
           {"POST", "/api/invite", ""},
           {"DELETE", "/api/membership", "Bearer x"},
       }) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.auth.empty()) headers.emplace_back("Authorization", c.auth);
    auto reply = testing::call(server.port(), c.method, c.path, std::string("{}"), headers);
    EXPECT_EQ(reply.status, 401) << c.method << ' ' << c.path << ' ' << c.auth;
    EXPECT_EQ(reply.error(), "session_required");
  }
}

// The second part shows that an invite from room A admits its holder to A and leaves B's member
// list untouched.
TEST_F(ApiTest, TwoRoomsCannotSeeEachOther) {
  auto a = client.create("Аня", "Первая");
  auto b = client.create("Боря", "Вторая");
  auto seen_by_a = client.send("GET", "/api/room", std::nullopt, a["token"]).json();
  auto seen_by_b = client.send("GET", "/api/room", std::nullopt, b["token"]).json();
  EXPECT_NE(seen_by_a["id"], seen_by_b["id"]);
  EXPECT_EQ(seen_by_a["title"], "Первая");
  ASSERT_EQ(seen_by_a["members"].size(), 1u);
  EXPECT_EQ(seen_by_a["members"][0]["name"], "Аня");
  ASSERT_EQ(seen_by_b["members"].size(), 1u);
  EXPECT_EQ(seen_by_b["members"][0]["name"], "Боря");
  // An invite from room A brings its holder into A only.
  auto joined = client.join(a["token"], "Вика");
  EXPECT_EQ(joined["room"]["id"], seen_by_a["id"]);
  EXPECT_EQ(client.send("GET", "/api/room", std::nullopt, b["token"]).json()["members"].size(), 1u);
}

// Invite codes are 32 URL-safe base64 characters. The first join consumes the code, so the second
// gets 410.
TEST_F(ApiTest, InviteIsSingleUse) {
  auto owner = client.create();
  std::string code = client.invite(owner["token"]);
  EXPECT_TRUE(std::regex_match(code, std::regex("^[A-Za-z0-9_-]{32}$")));
  auto first = client.send("POST", "/api/join", json{{"name", "Боря"}, {"invite", code}});
  EXPECT_EQ(first.status, 201);
  auto second = client.send("POST", "/api/join", json{{"name", "Вика"}, {"invite", code}});
  EXPECT_EQ(second.status, 410);
  EXPECT_EQ(second.error(), "invite_unavailable");
}

// Both codes are issued at the same instant. One second before 48 hours the first still works; at
// exactly 48 hours the second is refused, so the boundary second already counts as expired.
TEST_F(ApiTest, InviteExpiresAfter48Hours) {
  auto owner = client.create();
  std::string fresh = client.invite(owner["token"]);
  std::string stale = client.invite(owner["token"]);
  server.clock().advance(std::chrono::hours(48) - std::chrono::seconds(1));
  EXPECT_EQ(client.send("POST", "/api/join", json{{"name", "Боря"}, {"invite", fresh}}).status, 201);
  server.clock().advance(std::chrono::seconds(1));
  auto late = client.send("POST", "/api/join", json{{"name", "Вика"}, {"invite", stale}});
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(late.error(), "invite_unavailable");
}

// The loop joins members 2 to 8, filling the room at eight. A refused ninth join does not consume
// the code, and after one member leaves, the same code admits the ninth person, so the room is
// back at eight.
TEST_F(ApiTest, NinthMemberIsRefusedAndKeepsTheInvite) {
  auto owner = client.create("1");
  std::string last_token;
  for (int i = 2; i <= 8; ++i) last_token = client.join(owner["token"], std::to_string(i))["token"];
  std::string code = client.invite(owner["token"]);
  auto ninth = client.send("POST", "/api/join", json{{"name", "9"}, {"invite", code}});
  EXPECT_EQ(ninth.status, 409);
  EXPECT_EQ(ninth.error(), "room_full");
  EXPECT_EQ(client.send("GET", "/api/room", std::nullopt, owner["token"]).json()["members"].size(), 8u);

  // Once a seat frees up the same code still works.
  EXPECT_EQ(client.send("DELETE", "/api/membership", std::nullopt, last_token).status, 204);
  auto retry = client.send("POST", "/api/join", json{{"name", "9"}, {"invite", code}});
  EXPECT_EQ(retry.status, 201) << retry.body;
  EXPECT_EQ(retry.json()["room"]["members"].size(), 8u);
}

// After leaving, the token is refused both for reading the room and for leaving again. The owner's
// poll with the older revision gets the changed room.
TEST_F(ApiTest, LeavingEndsTheTokenAndBumpsTheRevisionForOthers) {
  auto owner = client.create("Аня");
  auto friend_ = client.join(owner["token"], "Боря");
  long long before = client.send("GET", "/api/room", std::nullopt, owner["token"]).json()["revision"];
  auto left = client.send("DELETE", "/api/membership", std::nullopt, friend_["token"]);
  EXPECT_EQ(left.status, 204);
  auto again = client.send("GET", "/api/room", std::nullopt, friend_["token"]);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.error(), "session_required");
  EXPECT_EQ(client.send("DELETE", "/api/membership", std::nullopt, friend_["token"]).status, 401);

  auto poll = client.send("GET", "/api/room?since=" + std::to_string(before), std::nullopt, owner["token"]);
  ASSERT_EQ(poll.status, 200);
  EXPECT_GT(poll.json()["revision"].get<long long>(), before);
  ASSERT_EQ(poll.json()["members"].size(), 1u);
  EXPECT_EQ(poll.json()["members"][0]["name"], "Аня");
}

// Deleting the room also deletes its invites, so a code issued before the last member left gets
// 410.
TEST_F(ApiTest, LastMemberLeavingDeletesTheRoomAndItsInvites) {
  auto owner = client.create();
  std::string code = client.invite(owner["token"]);
  EXPECT_EQ(client.send("DELETE", "/api/membership", std::nullopt, owner["token"]).status, 204);
  auto join = client.send("POST", "/api/join", json{{"name", "Боря"}, {"invite", code}});
  EXPECT_EQ(join.status, 410);
  EXPECT_EQ(join.error(), "invite_unavailable");
}

// Leaving removes that member's own unused invites, while invites from members still in the room
// keep working.
TEST_F(ApiTest, AMembersUnusedInvitesGoWhenTheyLeave) {
  auto owner = client.create("Аня");
  auto friend_ = client.join(owner["token"], "Боря");
  std::string friends_code = client.invite(friend_["token"]);
  std::string owners_code = client.invite(owner["token"]);
  EXPECT_EQ(client.send("DELETE", "/api/membership", std::nullopt, friend_["token"]).status, 204);
  auto refused = client.send("POST", "/api/join", json{{"name", "Вика"}, {"invite", friends_code}});
  EXPECT_EQ(refused.status, 410);
  EXPECT_EQ(refused.error(), "invite_unavailable");
  // Those of members still in the room stay usable.
  EXPECT_EQ(client.send("POST", "/api/join", json{{"name", "Гоша"}, {"invite", owners_code}}).status, 201);
}

// With max_rooms at 2, the third create is service_full. When the first owner leaves, Боря is
// still a member, so that room still counts and a new create remains 503.
TEST(ApiLimits, RoomLimitAnswersServiceFull) {
  auto options = TestServer::quiet_options();
  options.max_rooms = 2;
  TestServer server(options);
  Client client(server.port());
  auto first = client.create();
  client.create();
  auto third = client.send("POST", "/api/rooms", json{{"name", "a"}, {"title", "b"}});
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.error(), "service_full");
  // Joining an existing room is not a new room.
  client.join(first["token"], "Боря");
  // A room that empties frees its place.
  EXPECT_EQ(client.send("DELETE", "/api/membership", std::nullopt, first["token"]).status, 204);
  EXPECT_EQ(client.send("POST", "/api/rooms", json{{"name", "a"}, {"title", "b"}}).status, 503);
}

// The burst allows 3 requests, and the 401s still spend budget. At 60 per minute one request is
// refilled each second, so the fourth is 429 with Retry-After 1.
TEST(ApiLimits, RateLimitAnswers429WithRetryAfter) {
  auto options = TestServer::quiet_options();
  options.rate_per_minute = 60;
  options.rate_burst = 3;
  TestServer server(options);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(testing::call(server.port(), "GET", "/api/room").status, 401);
  auto limited = testing::call(server.port(), "GET", "/api/room");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.error(), "rate_limited");
  EXPECT_EQ(limited.header("retry-after"), "1");
}

// Requests for unknown paths spend the same per-client budget. With a burst of 3 and almost no
// refill, the fourth and fifth requests are refused whatever path they name.
TEST(ApiLimits, UnknownPathsDrawOnTheBudgetToo) {
  auto options = TestServer::quiet_options();
  options.rate_per_minute = 1;  // nothing refills during the test
  options.rate_burst = 3;
  TestServer server(options);
  for (const char* path : {"/wp-login.php", "/.env", "/api/nothing"}) {
    EXPECT_EQ(testing::call(server.port(), "GET", path).status, 404) << path;
  }
  EXPECT_EQ(testing::call(server.port(), "GET", "/admin").status, 429);
  EXPECT_EQ(testing::call(server.port(), "GET", "/icon.png").status, 429);
}

// A known path with the wrong method gets 405 and an Allow header listing its methods, and GET
// routes also list HEAD. Unknown paths, including traversal attempts and other files under
// /download, get 404 with no Allow header.
TEST_F(ApiTest, UnknownPathsAndWrongMethods) {
  struct Case {
    std::string method, path;
    int status;
    std::string code, allow;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/rooms", 405, "method_not_allowed", "POST"},
           {"POST", "/api/room", 405, "method_not_allowed", "GET, HEAD"},
           {"PUT", "/api/profile", 405, "method_not_allowed", "PATCH"},
           {"POST", "/healthz", 405, "method_not_allowed", "GET, HEAD"},
           {"GET", "/api/nothing", 404, "not_found", ""},
           {"GET", "/api/room/extra", 404, "not_found", ""},
           {"GET", "/secret.db", 404, "not_found", ""},
           {"GET", "/../../etc/passwd", 404, "not_found", ""},
           {"GET", "/download/other.exe", 404, "not_found", ""},
       }) {
    auto reply = testing::call(server.port(), c.method, c.path);
    EXPECT_EQ(reply.status, c.status) << c.method << ' ' << c.path;
    EXPECT_EQ(reply.error(), c.code) << c.method << ' ' << c.path;
    EXPECT_EQ(reply.header("allow"), c.allow) << c.method << ' ' << c.path;
  }
}

// Origins are matched exactly, including case, so a lookalike suffix, the literal null and an
// uppercase scheme all get no grant. Allowed preflights get 204 with fixed methods, headers, a
// 600-second max-age and Vary: Origin.
TEST_F(ApiTest, CorsGrantsOnlyListedOrigins) {
  auto preflight = [&](const std::string& origin) {
    return testing::call(server.port(), "OPTIONS", "/api/profile", std::nullopt,
                         {{"Origin", origin},
                          {"Access-Control-Request-Method", "PATCH"},
                          {"Access-Control-Request-Headers", "authorization, content-type"}});
  };
  for (const char* origin : {"tamber://localhost", "http://tamber.localhost", "https://tamber.localhost"}) {
    auto ok = preflight(origin);
    EXPECT_EQ(ok.status, 204) << origin;
    EXPECT_EQ(ok.header("access-control-allow-origin"), origin);
    EXPECT_EQ(ok.header("access-control-allow-methods"), "GET, POST, PATCH, DELETE");
    EXPECT_EQ(ok.header("access-control-allow-headers"), "Authorization, Content-Type");
    EXPECT_EQ(ok.header("access-control-max-age"), "600");
    EXPECT_EQ(ok.header("vary"), "Origin");
  }
  for (const char* origin : {"https://evil.example", "tamber://localhost.evil", "null", "TAMBER://LOCALHOST"}) {
    auto refused = preflight(origin);
    EXPECT_EQ(refused.header("access-control-allow-origin"), "") << origin;
    EXPECT_EQ(refused.header("access-control-allow-methods"), "") << origin;
  }
  // The actual call carries the grant as well, for the allowed origin only.
  auto owner = client.create();
  auto allowed = testing::call(server.port(), "GET", "/api/room", std::nullopt,
                               {{"Origin", "tamber://localhost"},
                                {"Authorization", "Bearer " + owner["token"].get<std::string>()}});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.header("access-control-allow-origin"), "tamber://localhost");
  auto foreign = testing::call(server.port(), "GET", "/api/room", std::nullopt,
                               {{"Origin", "https://evil.example"},
                                {"Authorization", "Bearer " + owner["token"].get<std::string>()}});
  EXPECT_EQ(foreign.header("access-control-allow-origin"), "");
}

// Setting options.origins replaces the default list completely, so a default origin is no longer
// granted.
TEST(ApiOrigins, ConfiguredOriginsReplaceTheDefaults) {
  auto options = TestServer::quiet_options();
  options.origins = {"http://127.0.0.1:9999"};
  TestServer server(options);
  auto reply = testing::call(server.port(), "OPTIONS", "/api/room", std::nullopt,
                             {{"Origin", "http://127.0.0.1:9999"}});
  EXPECT_EQ(reply.header("access-control-allow-origin"), "http://127.0.0.1:9999");
  reply = testing::call(server.port(), "OPTIONS", "/api/room", std::nullopt,
                        {{"Origin", "tamber://localhost"}});
  EXPECT_EQ(reply.header("access-control-allow-origin"), "");
}

// A browser sends a form or text/plain body to any site without asking it
// first; a JSON one only after a preflight the service answers. So a body
// is taken only when it says it is JSON, and no other site can make its
// visitors create rooms.
TEST_F(ApiTest, BodiesAreTakenOnlyAsJson) {
  // The Content-Type match is case-insensitive on the media type and ignores parameters, but the
  // type itself must be exactly application/json, so application/jsonx is 415.
  auto owner = client.create("Аня");
  const std::string token = owner["token"];
  const std::string create = R"({"name":"a","title":"b"})";
  struct Case {
    std::string method, path, content_type;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"POST", "/api/rooms", "text/plain", 415},
           {"POST", "/api/rooms", "text/plain;charset=UTF-8", 415},
           {"POST", "/api/rooms", "application/x-www-form-urlencoded", 415},
           {"POST", "/api/rooms", "multipart/form-data; boundary=x", 415},
           {"POST", "/api/rooms", "application/jsonx", 415},
           {"POST", "/api/rooms", "application/json", 201},
           {"POST", "/api/rooms", "Application/JSON; charset=utf-8", 201},
           {"POST", "/api/join", "text/plain", 415},
           {"PATCH", "/api/profile", "text/plain", 415},
       }) {
    // The join case uses a well-formed but unknown invite, so its 415 shows that the content type
    // is checked before the invite is looked up.
    std::string body = c.path == "/api/join" ? json{{"name", "a"}, {"invite", std::string(32, 'A')}}.dump()
                       : c.path == "/api/profile" ? R"({"text":"from elsewhere"})"
                                                  : create;
    auto reply = testing::call(server.port(), c.method, c.path, body,
                               {{"Content-Type", c.content_type}, {"Authorization", "Bearer " + token}});
    EXPECT_EQ(reply.status, c.status) << c.path << " as " << c.content_type << ": " << reply.body;
    if (c.status == 415) EXPECT_EQ(reply.error(), "unsupported_media_type") << c.content_type;
  }
  // None given at all.
  testing::RawConnection raw(server.port());
  // Sent over a raw connection so that the request has no Content-Type header at all.
  ASSERT_TRUE(raw.send("POST /api/rooms HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(create.size()) +
                       "\r\n\r\n" + create));
  std::string answer = raw.receive(3000);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 415 ")) << answer;
  EXPECT_NE(answer.find(R"({"error":"unsupported_media_type"})"), std::string::npos) << answer;
  // The refused profile change changed nothing.
  auto room = client.send("GET", "/api/room", std::nullopt, token).json();
  EXPECT_EQ(room["members"][0]["text"], "");
}

// Photos saved before the rules grew stricter: answered as none, kept as
// they are until their member saves the card again.
TEST(ApiStoredPhotos, APhotoThatNoLongerPassesIsShownAsNoneAndKept) {
  // Writes a photo that fails today's rules straight into storage, so the API's checks are
  // bypassed. After a restart, that photo is served as null, but the stored bytes stay until a
  // PATCH sets photo to null.
  TestServer server;
  Client client(server.port());
  auto owner = client.create("Аня");
  auto friend_ = client.join(owner["token"], "Боря");
  const std::string good = testing::base64(testing::jpeg_bytes(64, 64));
  const std::string bad = testing::base64("\xFF\xD8\xFF<html>" + std::string(10000, 'x') + "</html>");
  ASSERT_EQ(client.send("PATCH", "/api/profile", json{{"photo", good}}, owner["token"]).status, 200);
  std::string member_id = friend_["room"]["me"];
  {
    auto storage = Storage::open(server.db_path(), Durability::process_crash);
    ASSERT_TRUE(storage) << storage.error();
    ProfileChange change;
    change.photo.emplace(bad);
    ASSERT_TRUE((*storage)->update_profile(member_id, change, 1'800'000'000));
  }
  // Restarted so the served room reflects what was written straight into storage behind the
  // running server.
  server.restart();
  Client again(server.port());
  auto room = again.send("GET", "/api/room", std::nullopt, owner["token"]).json();
  EXPECT_EQ(room["members"][0]["photo"], good);
  EXPECT_TRUE(room["members"][1]["photo"].is_null());
  // Reads the friend's stored photo straight from the database, independent of what the API
  // answers.
  auto stored = [&] {
    auto storage = Storage::open(server.db_path(), Durability::process_crash);
    auto r = (*storage)->room(room["id"]);
    return (*r)->members[1].photo;
  };
  EXPECT_EQ(stored(), bad);
  // A change of the card that leaves the photo out leaves it as it is.
  ASSERT_EQ(again.send("PATCH", "/api/profile", json{{"text", "тут"}}, friend_["token"]).status, 200);
  EXPECT_EQ(stored(), bad);
  auto saved = again.send("PATCH", "/api/profile", json{{"text", "тут"}, {"photo", nullptr}}, friend_["token"]);
  EXPECT_TRUE(saved.json()["members"][1]["photo"].is_null());
  EXPECT_EQ(stored(), std::nullopt);
}

// After a restart, full room records compare equal, the revision is unchanged so polling with it
// gives 204, and an invite issued before the restart still admits a new member.
TEST(ApiRestart, EveryRoomSurvivesARestart) {
  TestServer server;
  Client before(server.port());
  auto a = before.create("Аня", "Первая");
  auto b = before.join(a["token"], "Боря");
  std::string code = before.invite(a["token"]);
  before.send("PATCH", "/api/profile", json{{"text", "привет"}, {"photo", kJpegBase64}}, b["token"]);
  auto c = before.create("Вика", "Вторая");
  auto expected_a = before.send("GET", "/api/room", std::nullopt, a["token"]).json();
  auto expected_c = before.send("GET", "/api/room", std::nullopt, c["token"]).json();

  server.restart();
  Client after(server.port());
  EXPECT_EQ(after.send("GET", "/api/room", std::nullopt, a["token"]).json(), expected_a);
  EXPECT_EQ(after.send("GET", "/api/room", std::nullopt, c["token"]).json(), expected_c);
  long long revision = expected_a["revision"];
  EXPECT_EQ(after.send("GET", "/api/room?since=" + std::to_string(revision), std::nullopt, b["token"]).status, 204);
  // Invites survive too.
  EXPECT_EQ(after.send("POST", "/api/join", json{{"name", "Гоша"}, {"invite", code}}).status, 201);
}

}  // namespace
}  // namespace tamber::service

namespace tamber::service {
namespace {

TEST(ApiLog, LogsMethodPathAndStatusButNoSecrets) {
  std::stringstream captured;
  // The old buffer must be restored before captured is destroyed; otherwise std::clog would keep
  // writing into a destroyed stream buffer.
  auto* old = std::clog.rdbuf(captured.rdbuf());
  std::string token, code;
  {
    auto options = TestServer::quiet_options();
    options.log_requests = true;
    TestServer server(options);
    Client client(server.port());
    auto owner = client.create();
    token = owner["token"];
    code = client.invite(token);
    client.send("POST", "/api/join", json{{"name", "Боря"}, {"invite", code}});
    testing::call(server.port(), "GET", "/api/room?since=0&code=" + code, std::nullopt,
                  {{"Authorization", "Bearer " + token}});
  }  // a line is written once its answer is out: stop the server before reading
  std::clog.rdbuf(old);
  std::string log = captured.str();
  // Lines end with the method, the path without its query, the status and a duration with three
  // decimals. The token, the invite code and the since query must not appear anywhere in the log.
  EXPECT_TRUE(std::regex_search(log, std::regex("Z POST /api/rooms 201 \\d+\\.\\d{3}ms\n"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("Z GET /api/room 200 \\d+\\.\\d{3}ms\n"))) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;
  EXPECT_EQ(log.find(code), std::string::npos) << log;
  EXPECT_EQ(log.find("since"), std::string::npos) << log;
}

}  // namespace
}  // namespace tamber::service
