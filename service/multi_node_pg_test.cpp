/*
 * Runs two service nodes, A and B, on one shared Postgres database and checks that they act as
 * one: tokens and invites from one node are accepted on the other, a change through one reaches a
 * poll on the other within about a second, and a removed membership is refused on both. Tests with
 * metrics enabled read each node's cache and reread counters from its own metrics listener to see
 * when a node drops a room instead of reading it again. Others restart a node or the database
 * itself and check that sessions, acknowledged writes, health and cross-node change delivery
 * survive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "service/test_client.h"
#include "service/test_postgres.h"
#include "service/test_server.h"

namespace tamber::service {
namespace {

using nlohmann::json;
using namespace std::chrono;
using testing::Client;
using testing::TestPostgres;
using testing::TestServer;
using testing::TwoNodes;
using testing::wait_until;

TEST(SeveralNodes, ATokenFromOneNodeWorksOnTheOther) {
  TwoNodes nodes;
  auto owner = nodes.on_a.create("Аня", "Общая");
  auto seen = nodes.on_b.send("GET", "/api/room", std::nullopt, owner["token"]);
  ASSERT_EQ(seen.status, 200);
  // The room B returns equals the one A returned at creation, so both render the same state from
  // the database.
  EXPECT_EQ(seen.json(), owner["room"]);
  // Joining through B with an invite made on A.
  std::string code = nodes.on_a.invite(owner["token"]);
  auto joined = nodes.on_b.send("POST", "/api/join", json{{"name", "Боря"}, {"invite", code}});
  ASSERT_EQ(joined.status, 201);
  EXPECT_EQ(nodes.on_a.send("GET", "/api/room", std::nullopt, joined.json()["token"]).status, 200);
}

TEST(SeveralNodes, AChangeThroughOneNodeReachesAPollOnTheOtherWithinASecond) {
  TwoNodes nodes;
  auto owner = nodes.on_a.create("Аня");
  auto friend_ = nodes.on_a.join(owner["token"], "Боря");
  // B has the room in memory now: its polls cost no SQL until told otherwise.
  auto before = nodes.on_b.send("GET", "/api/room", std::nullopt, friend_["token"]).json();
  // Revision as B knows it; a poll with since=revision answers 200 only once B has learned of A's
  // change.
  long long revision = before["revision"];
  auto start = steady_clock::now();
  ASSERT_EQ(nodes.on_a.send("PATCH", "/api/profile", json{{"status", "busy"}}, owner["token"]).status, 200);
  json seen;
  // wait_until repeats the poll until it answers 200 or 1000 ms pass; 204 means B still sees
  // nothing new.
  bool arrived = wait_until([&] {
    auto r = nodes.on_b.send("GET", "/api/room?since=" + std::to_string(revision), std::nullopt,
                             friend_["token"]);
    if (r.status != 200) return false;
    seen = r.json();
    return true;
  }, milliseconds(1000));
  ASSERT_TRUE(arrived) << "no change seen on B after "
                       << duration_cast<milliseconds>(steady_clock::now() - start).count() << " ms";
  EXPECT_EQ(seen["members"][0]["status"], "busy");
  // Leaving through A ends the session on B too.
  ASSERT_EQ(nodes.on_a.send("DELETE", "/api/membership", std::nullopt, friend_["token"]).status, 204);
  // A's removal must reach B's memory too: once told, B answers 401 for the friend's token.
  EXPECT_TRUE(wait_until([&] {
    return nodes.on_b.send("GET", "/api/room", std::nullopt, friend_["token"]).status == 401;
  }, milliseconds(1000)));
}

// Metrics on a free loopback port, read back per node by sample().
Options with_metrics() {
  auto options = TestServer::quiet_options();
  options.metrics_host = "127.0.0.1";
  options.metrics_port = 0;
  return options;
}

// Scrapes the node's own metrics listener and returns the value of one series.
double sample(TestServer& node, const std::string& series) {
  auto scrape = testing::call(*node.service().metrics_port(), "GET", "/metrics").body;
  return testing::metric_sample(scrape, series);
}

// As behind a proxy that routes by room: a room enrolled on A and then used
// only on B is B's.
TEST(SeveralNodes, ANodeNobodyAsksForARoomDropsItOnItsChangeInsteadOfReadingIt) {
  TwoNodes nodes(with_metrics());
  auto owner = nodes.on_a.create("Аня");
  // Creation alone puts the room in A's cache.
  ASSERT_EQ(sample(nodes.a, "tamber_cache_rooms"), 1);
  ASSERT_EQ(nodes.on_b.send("GET", "/api/room", std::nullopt, owner["token"]).status, 200);
  ASSERT_EQ(nodes.on_b.send("PATCH", "/api/profile", json{{"status", "away"}}, owner["token"]).status, 200);
  // Once B changes the room, A drops it rather than reading it again: cache_rooms falls to 0
  // within 2 s and rereads stays 0.
  EXPECT_TRUE(wait_until([&] { return sample(nodes.a, "tamber_cache_rooms") == 0; }, seconds(2)));
  EXPECT_EQ(sample(nodes.a, "tamber_room_rereads_total"), 0);
  // Asked after all, A reads it then, as it is now.
  auto seen = nodes.on_a.send("GET", "/api/room", std::nullopt, owner["token"]);
  ASSERT_EQ(seen.status, 200);
  EXPECT_EQ(seen.json()["members"][0]["status"], "away");
}

// A node hears its own announcements too, often before its own write's
// result has reached its memory: it must not take them for another node's.
TEST(SeveralNodes, ANodeNeverReadsAgainARoomForItsOwnChanges) {
  TwoNodes nodes(with_metrics());
  auto owner = nodes.on_a.create("Аня");
  ASSERT_EQ(nodes.on_a.send("GET", "/api/room", std::nullopt, owner["token"]).status, 200);
  // Waiting until A listens for changes means its own announcements do arrive during the loop, so
  // the zero reread count below means something.
  ASSERT_TRUE(wait_until([&] { return nodes.a.service().listening_for_changes(); }, seconds(5)));
  // Sixty changes in a row give many announcements, any of which may arrive before the write's
  // result reaches memory.
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(nodes.on_a.send("PATCH", "/api/profile", json{{"text", std::to_string(i)}}, owner["token"]).status,
              200);
  }
  std::this_thread::sleep_for(milliseconds(300));  // the last announcements arrive
  // An own announcement taken for another node's would show here as a reread.
  EXPECT_EQ(sample(nodes.a, "tamber_room_rereads_total"), 0);
}

TEST(SeveralNodes, RoomsNobodyAskedANodeForSinceTheLastUpkeepLeaveIt) {
  // Upkeep runs by hand with maintain_now. Both rooms are cached after creation; only `used` is
  // asked for, so the first upkeep drops enrolled_only (1 left); `used` is asked again and
  // survives the second (1); the third, with no request since, drops it (0).
  TwoNodes nodes(with_metrics());
  auto used = nodes.on_a.create("Аня", "Своя");
  auto enrolled_only = nodes.on_a.create("Боря", "Чужая");
  ASSERT_EQ(nodes.on_a.send("GET", "/api/room", std::nullopt, used["token"]).status, 200);
  nodes.a.service().maintain_now();
  EXPECT_EQ(sample(nodes.a, "tamber_cache_rooms"), 1) << "the room only enrolled here stayed";
  ASSERT_EQ(nodes.on_a.send("GET", "/api/room", std::nullopt, used["token"]).status, 200);
  nodes.a.service().maintain_now();
  EXPECT_EQ(sample(nodes.a, "tamber_cache_rooms"), 1) << "a room in use left";
  nodes.a.service().maintain_now();
  EXPECT_EQ(sample(nodes.a, "tamber_cache_rooms"), 0) << "a room no longer asked for stayed";
  for (const auto& room : {used, enrolled_only}) {
    // Both rooms still answer 200 after leaving the cache, read again from the database.
    EXPECT_EQ(nodes.on_a.send("GET", "/api/room", std::nullopt, room["token"]).status, 200);
  }
}

TEST(SeveralNodes, ARestartedNodeKeepsEverySession) {
  TwoNodes nodes;
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) tokens.push_back(nodes.on_a.create()["token"]);
  // Sessions live in the shared database: after B restarts, a new client built from B's port
  // serves all five tokens created on A.
  nodes.b.restart();
  Client on_b(nodes.b.port());
  for (const auto& token : tokens) {
    EXPECT_EQ(on_b.send("GET", "/api/room", std::nullopt, token).status, 200);
  }
}

TEST(SeveralNodes, PostgresRestartedUnderLoadLosesNothingAcknowledged) {
  TwoNodes nodes;
  auto owner = nodes.on_a.create("Аня");
  auto friend_ = nodes.on_a.join(owner["token"], "Боря");
  std::atomic<bool> running{true};
  std::atomic<int> acknowledged{0};
  std::atomic<int> last_acknowledged_text{-1};
  // The writer patches the owner's text about every 5 ms while Postgres is stopped for 300 ms and
  // started again; each 200 stores its index as the last acknowledged text.
  std::thread writer([&] {
    for (int i = 0; running; ++i) {
      auto r = nodes.on_a.send("PATCH", "/api/profile", json{{"text", std::to_string(i)}},
                               owner["token"]);
      if (r.status == 200) {
        ++acknowledged;
        last_acknowledged_text = i;
      } else {
        // Only a failure the client can see: never a false success.
        EXPECT_EQ(r.status, 503) << r.body;
        EXPECT_EQ(r.error(), "storage_unavailable");
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  std::this_thread::sleep_for(milliseconds(300));
  TestPostgres::shared().stop();
  std::this_thread::sleep_for(milliseconds(300));
  TestPostgres::shared().start();
  // Both nodes must listen for changes again before resumed writes are judged.
  ASSERT_TRUE(wait_until([&] {
    return nodes.a.service().listening_for_changes() && nodes.b.service().listening_for_changes();
  }, seconds(10))) << "the nodes did not listen again";
  int before = acknowledged;
  // More than three further acknowledgements after the restart show writes go through again.
  ASSERT_TRUE(wait_until([&] { return acknowledged > before + 3; }, seconds(10)))
      << "writes did not resume";
  // Stopping the writer first fixes last_acknowledged_text, the value every node must now serve.
  running = false;
  writer.join();

  // Every node serves the last acknowledged write, read again from the database.
  std::string expected = std::to_string(last_acknowledged_text.load());
  for (Client* c : {&nodes.on_a, &nodes.on_b}) {
    // Each node must serve that text within 2 s, so no acknowledged write was lost or left stale
    // in a node's memory.
    EXPECT_TRUE(wait_until([&] {
      auto r = c->send("GET", "/api/room", std::nullopt, friend_["token"]);
      return r.status == 200 && r.json()["members"][0]["text"] == expected;
    }, seconds(2)));
  }
  // And changes flow between the nodes again.
  long long revision = nodes.on_b.send("GET", "/api/room", std::nullopt, friend_["token"]).json()["revision"];
  // A new change after the outage must still reach B's poll within a second, so the change feed
  // works again.
  ASSERT_EQ(nodes.on_a.send("PATCH", "/api/profile", json{{"status", "rest"}}, owner["token"]).status, 200);
  EXPECT_TRUE(wait_until([&] {
    return nodes.on_b.send("GET", "/api/room?since=" + std::to_string(revision), std::nullopt,
                           friend_["token"]).status == 200;
  }, milliseconds(1000)));
}

TEST(SeveralNodes, HealthFailsWhileTheDatabaseIsDown) {
  TwoNodes nodes;
  EXPECT_EQ(testing::call(nodes.a.port(), "GET", "/healthz").status, 200);
  TestPostgres::shared().stop();
  auto down = testing::call(nodes.a.port(), "GET", "/healthz");
  // Postgres is started again before the checks, so the shared database is back whatever they
  // find; health must then return to 200 within 5 s.
  TestPostgres::shared().start();
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.error(), "storage_unavailable");
  EXPECT_TRUE(wait_until([&] { return testing::call(nodes.a.port(), "GET", "/healthz").status == 200; },
                         seconds(5)));
}

}  // namespace
}  // namespace tamber::service
