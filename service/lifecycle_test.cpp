/*
 * Exercises the room lifetime rules through a TestServer whose clock the tests move by hand. Idle
 * rooms expire together with their invites, a zero idle period keeps rooms, live invites per room
 * are capped, and rooms pushed out of a small cache are read back from storage. Each test drives
 * the HTTP API through Client and calls maintain_now, so that expiry and batched writes happen at
 * a known moment.
 */
#include <gtest/gtest.h>

#include <string>

#include "service/test_client.h"
#include "service/test_photo.h"
#include "service/test_server.h"

namespace tamber::service {
namespace {

using nlohmann::json;
using std::chrono::hours;
using testing::Client;
using testing::TestServer;

constexpr auto kDay = hours(24);

// 200 while the member's room exists, 401 once the room and its sessions are gone.
int poll_status(const Client& client, const json& enrolled) {
  return client.send("GET", "/api/room", std::nullopt, enrolled["token"]).status;
}

TEST(Lifecycle, IdleRoomsGoWithTheirMembersAndInvitesWhileActiveOnesStay) {
  TestServer server;  // 30 days by default
  Client client(server.port());
  auto idle = client.create("Аня", "Забытая");
  std::string idle_code = client.invite(idle["token"]);
  auto polled = client.create("Боря", "Живая");
  auto changed = client.create("Вика", "Меняется");

  // On day 20 one room is polled and one is edited, and the idle room sees no activity.
  server.clock().advance(20 * kDay);
  EXPECT_EQ(poll_status(client, polled), 200);
  EXPECT_EQ(client.send("PATCH", "/api/profile", json{{"text", "тут"}}, changed["token"]).status, 200);
  server.service().maintain_now();  // polls are written in batches

  // Only the first room is now past the 30 days; the other two last had activity 15 days ago.
  server.clock().advance(15 * kDay);  // 35 days since the idle room's last sign of life
  server.service().maintain_now();
  EXPECT_EQ(poll_status(client, idle), 401);
  // The idle room's invite went with the room, so a join with it gets 410.
  auto join = client.send("POST", "/api/join", json{{"name", "Гоша"}, {"invite", idle_code}});
  EXPECT_EQ(join.status, 410);
  EXPECT_EQ(poll_status(client, polled), 200);
  EXPECT_EQ(poll_status(client, changed), 200);

  // They too go once nobody comes back for long enough.
  server.clock().advance(31 * kDay);
  server.service().maintain_now();
  // Now 46 days (15 + 31) have passed since these rooms' last activity, which is past 30.
  EXPECT_EQ(poll_status(client, polled), 401);
  EXPECT_EQ(poll_status(client, changed), 401);
}

TEST(Lifecycle, ZeroIdleDaysKeepsRooms) {
  auto options = TestServer::quiet_options();
  options.room_idle_days = 0;
  TestServer server(options);
  Client client(server.port());
  auto room = client.create();
  // Ten years with no activity still leave the room in place when the idle limit is zero.
  server.clock().advance(3650 * kDay);
  server.service().maintain_now();
  EXPECT_EQ(poll_status(client, room), 200);
}

TEST(Lifecycle, LiveInvitesPerRoomAreCapped) {
  auto options = TestServer::quiet_options();
  options.max_invites = 2;
  TestServer server(options);
  Client client(server.port());
  auto owner = client.create();
  auto other_room = client.create();
  std::string first = client.invite(owner["token"]);
  client.invite(owner["token"]);
  auto refused = client.send("POST", "/api/invite", std::nullopt, owner["token"]);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.error(), "rate_limited");
  // The refusal tells the client to wait 3600 seconds before trying again.
  EXPECT_EQ(refused.header("retry-after"), "3600");
  // The cap is per room.
  EXPECT_EQ(client.send("POST", "/api/invite", std::nullopt, other_room["token"]).status, 201);
  // A used invite frees its place, and so does an expired one.
  client.send("POST", "/api/join", json{{"name", "Боря"}, {"invite", first}});
  EXPECT_EQ(client.send("POST", "/api/invite", std::nullopt, owner["token"]).status, 201);
  EXPECT_EQ(client.send("POST", "/api/invite", std::nullopt, owner["token"]).status, 429);
  // After 48 hours and a maintenance pass the cap admits an invite again, because the live ones
  // have expired.
  server.clock().advance(hours(48));
  server.service().maintain_now();
  EXPECT_EQ(client.send("POST", "/api/invite", std::nullopt, owner["token"]).status, 201);
}

// Memory holds fewer rooms than exist: the rest are read again on demand,
// and every member still sees exactly their room.
TEST(Lifecycle, RoomsBeyondTheCacheAreServedFromStorage) {
  auto options = TestServer::quiet_options();
  options.cache_mb = 1;
  TestServer server(options);
  Client client(server.port());
  // Twelve photos of 131072 base64 bytes come to about 1.5 MB, over cache_mb = 1, so some rooms
  // must be evicted.
  std::string photo = testing::jpeg_base64_of_length(131072);
  std::vector<json> rooms;
  for (int i = 0; i < 12; ++i) {  // 12 × ~130 KB: more than 1 MB
    auto room = client.create("Член" + std::to_string(i), "Комната " + std::to_string(i));
    ASSERT_EQ(client.send("PATCH", "/api/profile", json{{"photo", photo}}, room["token"]).status, 200);
    rooms.push_back(room);
  }
  // A second pass reads again the rooms that were evicted while the first pass loaded the others.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 12; ++i) {
      auto seen = client.send("GET", "/api/room", std::nullopt, rooms[i]["token"]);
      ASSERT_EQ(seen.status, 200) << i;
      EXPECT_EQ(seen.json()["title"], "Комната " + std::to_string(i));
      EXPECT_EQ(seen.json()["members"][0]["photo"], photo);
      long long revision = seen.json()["revision"];
      // A since equal to the revision just read gets 204, so a room read back from storage keeps
      // its revision.
      EXPECT_EQ(client.send("GET", "/api/room?since=" + std::to_string(revision), std::nullopt,
                            rooms[i]["token"]).status, 204);
    }
  }
}

}  // namespace
}  // namespace tamber::service
