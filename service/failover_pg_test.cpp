/*
 * Runs two service nodes against a primary and standby database pair, then kills the primary while
 * three threads keep working. One thread writes profiles through node a, one creates rooms through
 * node b, and one polls both nodes' rooms. The test checks that writes during the gap are refused
 * promptly with 503, that writes resume after the standby is promoted, and that every acknowledged
 * room survives. It also checks that the change feed between the nodes works again. The shared
 * counters and vectors are read only after the threads are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "service/test_client.h"
#include "service/test_postgres_pair.h"
#include "service/test_server.h"

namespace tamber::service {
namespace {

using nlohmann::json;
using namespace std::chrono;
using testing::Client;
using testing::TestServer;
using testing::wait_until;

// This is the nodes' database timeout. A refusal slower than it plus the slack (500 + 1500 = 2000
// ms) counts as slow.
constexpr milliseconds kFailoverTimeout{500};
// What "within the deadline" allows on a loaded test machine.
constexpr milliseconds kFailoverSlack{1500};

// Two nodes on a primary and its synchronous standby, the primary lost under
// load and the standby promoted: the set-up the README describes.
TEST(Failover, AStandbyPromotedUnderLoadTakesOverAndNothingAcknowledgedIsLost) {
  testing::TestPostgresPair pg;
  auto options = TestServer::quiet_options();
  options.db_timeout = kFailoverTimeout;
  TestServer a(options, pg.url()), b(options, pg.url());
  Client on_a(a.port()), on_b(b.port());
  auto owner = on_a.create("Аня");
  auto friend_ = on_a.join(owner["token"], "Боря");
  // A first read on each node loads that member's room. The poller later relies on these rooms
  // being answered from memory.
  for (auto [client, token] : {std::pair{&on_a, owner["token"]}, std::pair{&on_b, friend_["token"]}}) {
    ASSERT_EQ(client->send("GET", "/api/room", std::nullopt, token).status, 200);
  }
  // Load starts only once both nodes listen for changes, so the feed check at the end starts from
  // a working feed.
  ASSERT_TRUE(wait_until([&] { return a.service().listening_for_changes() && b.service().listening_for_changes(); },
                         seconds(5)));

  std::atomic<bool> running{true};
  std::mutex mutex;
  std::vector<std::string> created;  // tokens of rooms whose creation was acknowledged
  std::vector<steady_clock::time_point> acknowledged;
  // These counters are atomic because the poller updates them without taking the mutex.
  std::atomic<int> refusals{0}, slow_refusals{0}, wrong_refusals{0}, unanswered_polls{0}, polls{0};
  auto refused = [&](const testing::Reply& r, milliseconds took) {
    ++refusals;
    // Any refusal other than 503 with the storage_unavailable error is counted as wrong.
    if (r.status != 503 || r.error() != "storage_unavailable") ++wrong_refusals;
    if (took > kFailoverTimeout + kFailoverSlack) ++slow_refusals;
  };
  std::thread writer([&] {
    // Each PATCH carries a fresh counter text, so every acknowledged write is a new value.
    for (int i = 0; running; ++i) {
      auto start = steady_clock::now();
      auto r = on_a.send("PATCH", "/api/profile", json{{"text", std::to_string(i)}}, owner["token"]);
      auto took = duration_cast<milliseconds>(steady_clock::now() - start);
      std::lock_guard lock(mutex);
      if (r.status == 200) {
        acknowledged.push_back(steady_clock::now());
      } else {
        refused(r, took);
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  std::thread creator([&] {
    while (running) {
      auto start = steady_clock::now();
      auto r = on_b.send("POST", "/api/rooms", json{{"name", "Вика"}, {"title", "Новая"}});
      auto took = duration_cast<milliseconds>(steady_clock::now() - start);
      std::lock_guard lock(mutex);
      if (r.status == 201) {
        created.push_back(r.json()["token"]);
      } else {
        refused(r, took);
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  // Rooms the nodes hold are answered from memory whatever the database does.
  std::thread poller([&] {
    while (running) {
      for (auto [client, token] : {std::pair{&on_a, owner["token"]}, std::pair{&on_b, friend_["token"]}}) {
        ++polls;
        if (client->send("GET", "/api/room", std::nullopt, token).status != 200) ++unanswered_polls;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  auto count_acknowledged = [&] {
    std::lock_guard lock(mutex);
    return acknowledged.size();
  };
  // Five acknowledged writes before the kill show that the writer worked on the healthy primary.
  ASSERT_TRUE(wait_until([&] { return count_acknowledged() >= 5; }, seconds(5)));

  pg.kill_primary();
  // The gap: nothing takes writes for a while.
  std::this_thread::sleep_for(milliseconds(1500));
  // Acknowledgements are counted from here, so "resumed" below means more than three writes
  // succeeded after the promotion.
  std::size_t before_promotion = count_acknowledged();
  auto promoted = steady_clock::now();
  pg.promote_standby();
  bool resumed = wait_until([&] { return count_acknowledged() > before_promotion + 3; }, seconds(5));
  auto resumed_after = duration_cast<milliseconds>(steady_clock::now() - promoted);
  EXPECT_TRUE(resumed) << "writes did not resume within 5 s of the promotion";
  EXPECT_TRUE(wait_until([&] { return a.service().listening_for_changes() && b.service().listening_for_changes(); },
                         seconds(5)));
  // The threads stop before their results are read. They stop only after the feed is back, so some
  // writes run on the new primary.
  running = false;
  writer.join();
  creator.join();
  poller.join();

  {
    std::lock_guard lock(mutex);
    // The gap was seen: writes in it were refused, and promptly.
    EXPECT_GT(refusals, 0);
    EXPECT_EQ(wrong_refusals, 0) << "a refusal other than 503 storage_unavailable";
    EXPECT_EQ(slow_refusals, 0) << "a write waited past its deadline";
    // Every acknowledged room is on the new primary.
    for (const auto& token : created) {
      EXPECT_EQ(on_a.send("GET", "/api/room", std::nullopt, token).status, 200) << "lost: " << token;
    }
  }
  EXPECT_GT(polls, 0);
  EXPECT_EQ(unanswered_polls, 0);
  std::cout << "writes resumed " << resumed_after.count() << " ms after the promotion\n";

  // The feed carries changes between the nodes again.
  long long revision = on_b.send("GET", "/api/room", std::nullopt, friend_["token"]).json()["revision"];
  auto changed = on_a.send("PATCH", "/api/profile", json{{"status", "rest"}}, owner["token"]);
  ASSERT_EQ(changed.status, 200);
  json seen;
  EXPECT_TRUE(wait_until([&] {
    // wait_until retries for up to a second until b answers with 200. seen keeps that answer.
    auto r = on_b.send("GET", "/api/room?since=" + std::to_string(revision), std::nullopt, friend_["token"]);
    if (r.status == 200) seen = r.json();
    return r.status == 200;
  }, milliseconds(1000)));
  // The first member in b's answer must carry both the new status and the text a returned, so the
  // change crossed nodes intact.
  EXPECT_EQ(seen["members"][0]["status"], "rest");
  EXPECT_EQ(seen["members"][0]["text"], changed.json()["members"][0]["text"]);
}

}  // namespace
}  // namespace tamber::service
