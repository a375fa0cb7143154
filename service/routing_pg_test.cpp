/*
 * Runs two nodes on one fresh database behind nginx, which routes by the token's routing key, and
 * reads each node's metrics endpoint to see where calls landed. The tests check that one room's
 * polls all reach one node while room creation reaches both, that a change on a room's own node
 * makes no node reread the room and leaves each room held once, and that reloading nginx without a
 * node and back keeps every answer current with no poll refused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "service/test_client.h"
#include "service/test_nginx.h"
#include "service/test_postgres.h"
#include "service/test_server.h"

namespace tamber::service {
namespace {

using nlohmann::json;
using namespace std::chrono;
using testing::Client;
using testing::TestPostgres;
using testing::TestServer;
using testing::wait_until;

// Two nodes behind nginx, which sends each room's calls to one node by the
// routing key in the token.
class Routed : public ::testing::Test {
 protected:
  // Loopback is a trusted proxy, so nodes accept calls relayed by nginx. Metrics port 0 lets each
  // node take a free port, which is read back through metrics_port().
  static Options node_options() {
    auto options = TestServer::quiet_options();
    options.trusted_proxies = {"127.0.0.1"};
    options.metrics_host = "127.0.0.1";
    options.metrics_port = 0;
    return options;
  }

  void SetUp() override {
    // Waits until both nodes listen for change announcements, so that a change made on one node is
    // heard by the other.
    if (!nginx_.running()) GTEST_SKIP() << "nginx is not installed";
    for (TestServer* node : {&a_, &b_}) {
      ASSERT_TRUE(wait_until([&] { return node->service().listening_for_changes(); }, seconds(5)));
    }
  }

  // max clamps a negative sample to 0.
  static double sample(TestServer& node, const std::string& series) {
    auto scrape = testing::call(*node.service().metrics_port(), "GET", "/metrics").body;
    return std::max(0.0, testing::metric_sample(scrape, series));
  }
  // Sums both answer statuses of the poll counter, so a poll counts once however it is answered.
  static double polls(TestServer& node) {
    return sample(node, "tamber_polls_total{status=\"200\"}") +
           sample(node, "tamber_polls_total{status=\"204\"}");
  }
  std::vector<json> rooms(int count) {
    std::vector<json> out;
    for (int i = 0; i < count; ++i) out.push_back(proxy_.create("Аня", "Комната " + std::to_string(i)));
    return out;
  }

  // Members are built in declaration order: the database, then both nodes, then nginx over their
  // ports, then the client that calls nginx.
  std::string db_ = TestPostgres::shared().fresh_url();
  TestServer a_{node_options(), db_};
  TestServer b_{node_options(), db_};
  testing::TestNginx nginx_{{a_.port(), b_.port()}};
  Client proxy_{nginx_.port()};
};

TEST_F(Routed, EachRoomsCallsGoToOneNodeAndCallsWithoutATokenSpread) {
  // Creation calls carry no token for nginx to hash, so with 16 of them, each node is expected to
  // get some.
  auto made = rooms(16);
  const std::string created = "tamber_http_requests_total{method=\"POST\",route=\"/api/rooms\",status=\"201\"}";
  EXPECT_GT(sample(a_, created), 0);
  EXPECT_GT(sample(b_, created), 0);
  int owned_by_a = 0;
  for (const auto& room : made) {
    double a = polls(a_), b = polls(b_);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(proxy_.send("GET", "/api/room", std::nullopt, room["token"]).status, 200);
    }
    double to_a = polls(a_) - a, to_b = polls(b_) - b;
    // Exactly one node took all 4 polls and the other took none.
    EXPECT_TRUE((to_a == 4 && to_b == 0) || (to_a == 0 && to_b == 4))
        << "a room's polls were split: " << to_a << " on A, " << to_b << " on B";
    owned_by_a += to_a == 4;
  }
  // Some rooms on each node shows that the hash splits the 16 rooms between nodes.
  EXPECT_GT(owned_by_a, 0);
  EXPECT_LT(owned_by_a, 16);
}

TEST_F(Routed, AChangeOnTheRoomsOwnNodeIsReadAgainNowhere) {
  auto made = rooms(16);
  for (const auto& room : made) {
    // One poll per room first, so that each room sits in a cache before it changes.
    ASSERT_EQ(proxy_.send("GET", "/api/room", std::nullopt, room["token"]).status, 200);
  }
  const std::string rereads = "tamber_room_rereads_total";
  double before = sample(a_, rereads) + sample(b_, rereads);
  for (const auto& room : made) {
    ASSERT_EQ(proxy_.send("PATCH", "/api/profile", json{{"status", "busy"}}, room["token"]).status, 200);
  }
  // A node that enrolled a room routed to the other drops it on hearing of
  // the change: then each room is held once, by its own node.
  EXPECT_TRUE(wait_until([&] {
    return sample(a_, "tamber_cache_rooms") + sample(b_, "tamber_cache_rooms") == 16;
  }, seconds(3))) << "rooms held: " << sample(a_, "tamber_cache_rooms") << " on A, "
                  << sample(b_, "tamber_cache_rooms") << " on B";
  // An unchanged reread count means no room was read from the database again after its change.
  EXPECT_EQ(sample(a_, rereads) + sample(b_, rereads), before);
  for (const auto& room : made) {
    auto seen = proxy_.send("GET", "/api/room", std::nullopt, room["token"]);
    ASSERT_EQ(seen.status, 200);
    EXPECT_EQ(seen.json()["members"][0]["status"], "busy");
  }
}

// Nodes taken out of the proxy and put back while members poll: whichever
// node a room is sent to, it serves the room's last change.
TEST_F(Routed, RoutingChangesUnderLoadKeepEveryRoomCurrent) {
  auto made = rooms(8);
  std::atomic<bool> running{true};
  std::atomic<int> answered{0}, refused{0};
  std::thread load([&] {
    while (running) {
      for (const auto& room : made) {
        int status = proxy_.send("GET", "/api/room", std::nullopt, room["token"]).status;
        (status == 200 ? answered : refused)++;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  // Both, A alone, both, B alone, both: rooms move off their node and back, and in phases 1 and 3
  // a single node serves every room.
  std::vector<std::vector<std::uint16_t>> phases = {
      {a_.port(), b_.port()}, {a_.port()}, {a_.port(), b_.port()}, {b_.port()}, {a_.port(), b_.port()}};
  std::string last;
  for (std::size_t phase = 0; phase < phases.size(); ++phase) {
    nginx_.reload(phases[phase]);
    for (const auto& room : made) {
      auto seen = proxy_.send("GET", "/api/room", std::nullopt, room["token"]);
      ASSERT_EQ(seen.status, 200);
      // In phase 0, last is empty, so each fresh room's first member is expected to have empty
      // text.
      EXPECT_EQ(seen.json()["members"][0]["text"], last) << "phase " << phase << ": a stale room";
    }
    last = "фаза " + std::to_string(phase);
    for (const auto& room : made) {
      auto changed = proxy_.send("PATCH", "/api/profile", json{{"text", last}}, room["token"]);
      ASSERT_EQ(changed.status, 200);
      auto seen = proxy_.send("GET", "/api/room", std::nullopt, room["token"]);
      ASSERT_EQ(seen.status, 200);
      EXPECT_EQ(seen.json()["members"][0]["text"], last);
    }
  }
  running = false;
  load.join();
  EXPECT_GT(answered, 0);
  // Not one background poll got a status other than 200 across all the reloads.
  EXPECT_EQ(refused, 0);
}

}  // namespace
}  // namespace tamber::service
