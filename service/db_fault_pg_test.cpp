#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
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

constexpr milliseconds kDbTimeout{300};
// What "within the deadline" allows on a loaded test machine: far below the
// time a node would freeze for if it waited on the database itself.
constexpr milliseconds kSlack{1500};

Options short_deadline() {
  auto options = TestServer::quiet_options();
  options.db_timeout = kDbTimeout;
  return options;
}

// The server stopped for the scope, resumed however the scope ends.
struct Paused {
  Paused() { TestPostgres::shared().pause(); }
  ~Paused() { TestPostgres::shared().resume(); }
};

template <class F>
auto timed(F f, milliseconds& took) {
  auto start = steady_clock::now();
  auto out = f();
  took = duration_cast<milliseconds>(steady_clock::now() - start);
  return out;
}

std::string since(long long revision) { return "/api/room?since=" + std::to_string(revision); }

// A change made straight in the database, without the announcement a node
// would make: only a check of the revisions can find it.
void change_silently(const std::string& url, const std::string& room_id, const std::string& text) {
  PGconn* c = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  for (const char* sql : {"UPDATE members SET text = $2 WHERE room_id = $1",
                          "UPDATE rooms SET revision = revision + 1 WHERE id = $1"}) {
    const char* values[] = {room_id.c_str(), text.c_str()};
    int n = std::string_view(sql).find("$2") == std::string_view::npos ? 1 : 2;
    PGresult* r = PQexecParams(c, sql, n, nullptr, values, nullptr, nullptr, 0);
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
    PQclear(r);
  }
  PQfinish(c);
}

TEST(DatabaseFaults, AHungDatabaseFreezesNoNode) {
  TwoNodes nodes(short_deadline());
  auto owner = nodes.on_a.create("Аня");
  auto friend_ = nodes.on_a.join(owner["token"], "Боря");
  long long revision = friend_["room"]["revision"];
  // Both nodes hold the room.
  ASSERT_EQ(nodes.on_b.send("GET", "/api/room", std::nullopt, friend_["token"]).status, 200);
  ASSERT_EQ(nodes.on_a.send("GET", "/api/room", std::nullopt, owner["token"]).status, 200);
  {
    Paused paused;
    // A write waits on the database; meanwhile polls on the same node are
    // answered from memory, before the write is given up.
    auto write = std::async(std::launch::async, [&] {
      return nodes.on_a.send("PATCH", "/api/profile", json{{"text", "занят"}}, owner["token"]);
    });
    std::this_thread::sleep_for(milliseconds(50));
    for (auto [client, token] : {std::pair{&nodes.on_a, owner["token"]},
                                 std::pair{&nodes.on_b, friend_["token"]}}) {
      EXPECT_EQ(client->send("GET", since(revision), std::nullopt, token).status, 204);
    }
    EXPECT_EQ(write.wait_for(milliseconds(0)), std::future_status::timeout)
        << "the write was over before the polls: they proved nothing";
    auto refused = write.get();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.error(), "storage_unavailable");

    milliseconds took{};
    auto health = timed([&] { return testing::call(nodes.b.port(), "GET", "/healthz"); }, took);
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.error(), "storage_unavailable");
    EXPECT_EQ(health.json()["ok"], false);
    EXPECT_LT(took, kDbTimeout + kSlack);

    auto patched = timed([&] {
      return nodes.on_b.send("PATCH", "/api/profile", json{{"status", "busy"}}, friend_["token"]);
    }, took);
    EXPECT_EQ(patched.status, 503);
    EXPECT_EQ(patched.error(), "storage_unavailable");
    EXPECT_LT(took, kDbTimeout + kSlack);
    // A token the node does not hold needs the database.
    auto invite = nodes.on_b.send("POST", "/api/join", json{{"name", "Вика"}, {"invite", std::string(32, 'A')}});
    EXPECT_EQ(invite.status, 503);
    // The room is still held after all these failures.
    EXPECT_EQ(nodes.on_b.send("GET", since(revision), std::nullopt, friend_["token"]).status, 204);
  }
  // Resumed: the dropped connections are made again, and writes go through.
  json changed;
  ASSERT_TRUE(wait_until([&] {
    auto r = nodes.on_a.send("PATCH", "/api/profile", json{{"text", "снова"}}, owner["token"]);
    if (r.status == 200) changed = r.json();
    return r.status == 200;
  }, seconds(10)));
  EXPECT_EQ(testing::call(nodes.b.port(), "GET", "/healthz").status, 200);
  // The other node hears of it within a second.
  long long first = changed["revision"];
  ASSERT_EQ(nodes.on_a.send("PATCH", "/api/profile", json{{"status", "rest"}}, owner["token"]).status, 200);
  json seen;
  EXPECT_TRUE(wait_until([&] {
    auto r = nodes.on_b.send("GET", since(first), std::nullopt, friend_["token"]);
    if (r.status == 200) seen = r.json();
    return r.status == 200;
  }, milliseconds(1000)));
  EXPECT_EQ(seen["members"][0]["text"], "снова");
  EXPECT_EQ(seen["members"][0]["status"], "rest");
}

TEST(DatabaseFaults, HeldRoomsOutliveARestartAndAreCheckedAfterIt) {
  TwoNodes nodes(short_deadline());
  auto kept = nodes.on_a.create("Аня", "Та же");
  auto moved = nodes.on_a.create("Боря", "Другая");
  long long kept_revision = kept["room"]["revision"];
  long long moved_revision = moved["room"]["revision"];
  for (const auto& room : {kept, moved}) {
    ASSERT_EQ(nodes.on_b.send("GET", "/api/room", std::nullopt, room["token"]).status, 200);
  }
  change_silently(nodes.db, moved["room"]["id"], "без объявления");

  TestPostgres::shared().stop();
  // Gone entirely: both nodes still serve the rooms they hold.
  for (Client* c : {&nodes.on_a, &nodes.on_b}) {
    EXPECT_EQ(c->send("GET", since(kept_revision), std::nullopt, kept["token"]).status, 204);
    EXPECT_EQ(c->send("GET", since(moved_revision), std::nullopt, moved["token"]).status, 204);
  }
  EXPECT_EQ(testing::call(nodes.b.port(), "GET", "/healthz").status, 503);
  TestPostgres::shared().start();

  // Listening again, B finds the room that changed and reads it again.
  json seen;
  ASSERT_TRUE(wait_until([&] {
    auto r = nodes.on_b.send("GET", since(moved_revision), std::nullopt, moved["token"]);
    if (r.status == 200) seen = r.json();
    return r.status == 200;
  }, seconds(5)));
  EXPECT_EQ(seen["revision"], moved_revision + 1);
  EXPECT_EQ(seen["members"][0]["text"], "без объявления");
  // Both rooms are in memory: with the database silent again, they are
  // still answered without it (a dropped room would need it).
  Paused paused;
  EXPECT_EQ(nodes.on_b.send("GET", since(kept_revision), std::nullopt, kept["token"]).status, 204);
  EXPECT_EQ(nodes.on_b.send("GET", since(moved_revision + 1), std::nullopt, moved["token"]).status, 204);
}

// A node whose own database connections hang while it still hears the
// others' changes: the read of a changed room fails, and the room must stay.
struct FrozenReader {
  FrozenReader() {
    auto options = short_deadline();
    options.metrics_host = "127.0.0.1";
    options.metrics_port = 0;
    b.emplace(options, db + "&application_name=" + kName);
    on_b.emplace(b->port());
    owner = on_a.create("Аня");
    friend_ = on_a.join(owner["token"], "Боря");
    revision = friend_["room"]["revision"];
  }
  double held() {
    auto scrape = testing::call(*b->service().metrics_port(), "GET", "/metrics").body;
    return testing::metric_sample(scrape, "tamber_cache_rooms");
  }
  double timeouts() {
    auto scrape = testing::call(*b->service().metrics_port(), "GET", "/metrics").body;
    return testing::metric_sample(scrape, "tamber_database_calls_total{outcome=\"timeout\"}");
  }
  // B holds the room; its statements hang; A changes the room. Returns once
  // B's read of the change has been given up.
  void change_while_frozen(std::optional<TestPostgres::Frozen>& frozen) {
    ASSERT_EQ(on_b->send("GET", "/api/room", std::nullopt, friend_["token"]).status, 200);
    ASSERT_TRUE(wait_until([&] { return b->service().listening_for_changes(); }, seconds(5)));
    ASSERT_EQ(held(), 1);
    frozen.emplace(TestPostgres::shared(), kName);
    ASSERT_GT(frozen->count(), 0u);
    double before = timeouts();
    ASSERT_EQ(on_a.send("PATCH", "/api/profile", json{{"status", "busy"}}, owner["token"]).status, 200);
    ASSERT_TRUE(wait_until([&] { return timeouts() > before; }, seconds(5)))
        << "B never tried to read the changed room";
  }
  static constexpr const char* kName = "tamber_frozen_node";
  std::string db = TestPostgres::shared().fresh_url();
  TestServer a{short_deadline(), db};
  Client on_a{a.port()};
  std::optional<TestServer> b;
  std::optional<Client> on_b;
  json owner, friend_;
  long long revision = 0;
};

TEST(DatabaseFaults, AFailedReadOfAChangedRoomKeepsItHeldThroughAnOutage) {
  FrozenReader t;
  std::optional<TestPostgres::Frozen> frozen;
  t.change_while_frozen(frozen);
  EXPECT_EQ(t.held(), 1) << "the room left memory on a failed read";
  TestPostgres::shared().stop();
  // The revision held is served, not a refusal, for as long as the outage lasts.
  EXPECT_EQ(t.on_b->send("GET", since(t.revision), std::nullopt, t.friend_["token"]).status, 204);
  TestPostgres::shared().start();
  frozen.reset();
  json seen;
  ASSERT_TRUE(wait_until([&] {
    auto r = t.on_b->send("GET", since(t.revision), std::nullopt, t.friend_["token"]);
    if (r.status == 200) seen = r.json();
    return r.status == 200;
  }, seconds(5))) << "the change never reached B after the outage";
  EXPECT_EQ(seen["members"][0]["status"], "busy");
}

TEST(DatabaseFaults, ARoomWhoseReadFailedIsReadAtTheNextCallThatSucceeds) {
  FrozenReader t;
  std::optional<TestPostgres::Frozen> frozen;
  t.change_while_frozen(frozen);
  frozen->thaw();
  // Nothing was lost on the feed, so only B's own next success can set off
  // the read: here the health probe.
  EXPECT_EQ(t.held(), 1);
  ASSERT_TRUE(wait_until([&] { return testing::call(t.b->port(), "GET", "/healthz").status == 200; },
                         seconds(5)));
  json seen;
  ASSERT_TRUE(wait_until([&] {
    auto r = t.on_b->send("GET", since(t.revision), std::nullopt, t.friend_["token"]);
    if (r.status == 200) seen = r.json();
    return r.status == 200;
  }, seconds(2))) << "B kept serving the room as it was before the change";
  EXPECT_EQ(seen["members"][0]["status"], "busy");
  EXPECT_EQ(t.held(), 1);
}

// What an operator sees of the same faults: calls given up at the deadline
// count as timeouts (not as failures), the refusals they caused are counted
// as answered, and the feed's loss and return as one reconnect.
TEST(DatabaseFaults, MetricsCountTimeoutsAndTheFeedsReconnect) {
  auto options = short_deadline();
  options.metrics_host = "127.0.0.1";
  options.metrics_port = 0;
  TestServer node{options, TestPostgres::shared().fresh_url()};
  Client client{node.port()};
  auto scrape = [&] { return testing::call(*node.service().metrics_port(), "GET", "/metrics").body; };
  const std::string timeouts = "tamber_database_calls_total{outcome=\"timeout\"}";
  const std::string failures = "tamber_database_calls_total{outcome=\"failed\"}";
  const std::string refused = "tamber_http_requests_total{method=\"PATCH\",route=\"/api/profile\",status=\"503\"}";
  const std::string listening = "tamber_change_feed_listening";
  const std::string reconnects = "tamber_change_feed_reconnects_total";
  auto owner = client.create("Аня");
  ASSERT_TRUE(wait_until([&] { return testing::metric_sample(scrape(), listening) == 1; }, seconds(5)));
  const std::string before = scrape();
  EXPECT_EQ(testing::metric_sample(before, timeouts), 0);
  EXPECT_EQ(testing::metric_sample(before, reconnects), 0);
  {
    Paused paused;
    auto patched = client.send("PATCH", "/api/profile", json{{"text", "занят"}}, owner["token"]);
    EXPECT_EQ(patched.status, 503);
    EXPECT_EQ(patched.error(), "storage_unavailable");
  }
  // The request is refused by the pool's timer; the call itself is counted
  // when the database thread's query gives up at the same deadline, a moment
  // later on its own thread.
  EXPECT_TRUE(wait_until([&] { return testing::metric_sample(scrape(), timeouts) >= 1; }, seconds(5)));
  const std::string after = scrape();
  EXPECT_GE(testing::metric_sample(after, timeouts), 1);
  EXPECT_EQ(testing::metric_sample(after, failures), testing::metric_sample(before, failures));
  EXPECT_EQ(testing::metric_sample(after, refused), 1);

  TestPostgres::shared().stop();
  EXPECT_TRUE(wait_until([&] { return testing::metric_sample(scrape(), listening) == 0; }, seconds(5)));
  TestPostgres::shared().start();
  EXPECT_TRUE(wait_until([&] { return testing::metric_sample(scrape(), listening) == 1; }, seconds(10)));
  EXPECT_EQ(testing::metric_sample(scrape(), reconnects), 1);
}

}  // namespace
}  // namespace tamber::service
