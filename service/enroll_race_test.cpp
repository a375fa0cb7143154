/*
 * Two joins race for one remaining seat in a room and exactly one must win. The test fills the
 * room over HTTP, releases both joins together, then reads the room back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/test_client.h"
#include "service/test_server.h"

namespace tamber::service {
namespace {

using nlohmann::json;
using testing::Client;

// Over HTTP: two friends press "join" for the last seat at the same moment.
TEST(EnrollRace, TwoJoinsForTheLastSeatHaveExactlyOneWinner) {
  testing::TestServer server;
  Client client(server.port());
  auto owner = client.create("0");
  // The owner and six joiners make seven members. The final count of eight below means one seat is
  // left for the two invites.
  for (int i = 1; i < 7; ++i) client.join(owner["token"], std::to_string(i));
  std::string left = client.invite(owner["token"]);
  std::string right = client.invite(owner["token"]);

  // Both threads spin on this flag so that their requests leave as close together as possible.
  std::atomic<bool> go{false};
  testing::Reply a, b;
  std::thread ta([&] {
    while (!go) {}
    a = client.send("POST", "/api/join", json{{"name", "L"}, {"invite", left}});
  });
  std::thread tb([&] {
    while (!go) {}
    b = client.send("POST", "/api/join", json{{"name", "R"}, {"invite", right}});
  });
  go = true;
  ta.join();
  tb.join();
  // A multiset ignores which thread won and checks only that one got 201 and the other 409.
  std::multiset<int> statuses{a.status, b.status};
  EXPECT_EQ(statuses, (std::multiset<int>{201, 409}));
  auto room = client.send("GET", "/api/room", std::nullopt, owner["token"]).json();
  EXPECT_EQ(room["members"].size(), 8u);
}

}  // namespace
}  // namespace tamber::service
