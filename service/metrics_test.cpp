/*
 * Checks the metrics exposition end to end. A TestServer started with a metrics listener on a free
 * loopback port is driven through its public port, and the text scraped from the separate listener
 * is read series by series with metric_sample. Other tests build a Metrics object directly,
 * wrapping a connection whose calls fail in counted_connection or giving it a sampler, so counting
 * rules are checked without a server. Format correctness is left to the external promtool binary,
 * run through a shell pipe, both on a live scrape and on the deployed alert rules file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "service/counted_connection.h"
#include "service/metrics.h"
#include "service/test_client.h"
#include "service/test_server.h"

namespace tamber::service {
namespace {

using testing::metric_sample;
using testing::TestServer;


// Exit status and combined stdout/stderr of one promtool run; status is -1 when the pipe cannot be
// opened or the child did not exit normally.
struct Checked {
  int status;
  std::string output;
};

// promtool reads the exposition from its standard input and says what is wrong with it.
Checked promtool(const std::string& args, const std::string& input_file) {
  // The file becomes standard input, and 2>&1 folds diagnostics into the captured output, so a
  // failing check shows its reason in the test message.
  std::string command = "promtool " + args + " < " + input_file + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {-1, "cannot run promtool"};
  std::string output;
  char chunk[512];
  while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  int status = pclose(pipe);
  // pclose returns a wait status, not an exit code; WIFEXITED and WEXITSTATUS unpack it, and a
  // child killed by a signal reports -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class MetricsTest : public ::testing::Test {
 protected:
  static Options with_metrics() {
    Options options = TestServer::quiet_options();
    options.metrics_host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so tests read the actual one back through
    // service().metrics_port().
    options.metrics_port = 0;
    return options;
  }
  // Every scrape also asserts status 200 and the exact text exposition content type, so each test
  // that scrapes checks both.
  std::string scrape() {
    auto reply = testing::call(*server.service().metrics_port(), "GET", "/metrics");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    return reply.body;
  }

  // The fixture builds a new server per test, so counters start fresh; dir is a scratch directory
  // for the promtool input file.
  TestServer server{with_metrics()};
  testing::TempDir dir;
};

TEST_F(MetricsTest, CountersMoveWithTheRequestsAnswered) {
  const std::string before = scrape();
  // Both start at zero because the server is new and no room exists yet.
  EXPECT_EQ(metric_sample(before, "tamber_polls_total{status=\"204\"}"), 0);
  EXPECT_EQ(metric_sample(before, "tamber_cache_rooms"), 0);

  testing::Client client(server.port());
  auto host = client.create();
  const std::string token = host["token"];
  const auto revision = host["room"]["revision"].get<std::int64_t>();
  // since=revision names the current revision, so with nothing changed each of the three polls
  // answers 204, which the 204 counters below expect.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client.send("GET", "/api/room?since=" + std::to_string(revision), std::nullopt, token).status, 204);
  }
  // A poll without since answers 200 and counts under polls_total status 200; with the three above
  // it makes four /api/room requests.
  EXPECT_EQ(client.send("GET", "/api/room", std::nullopt, token).status, 200);
  // An unknown path is reported under route="other" rather than its own text, as the sample below
  // checks.
  EXPECT_EQ(client.send("GET", "/no/such/path").status, 404);

  const std::string after = scrape();
  EXPECT_EQ(metric_sample(after, "tamber_http_requests_total{method=\"POST\",route=\"/api/rooms\",status=\"201\"}"), 1);
  EXPECT_EQ(metric_sample(after, "tamber_http_requests_total{method=\"GET\",route=\"/api/room\",status=\"204\"}"), 3);
  EXPECT_EQ(metric_sample(after, "tamber_http_requests_total{method=\"GET\",route=\"other\",status=\"404\"}"), 1);
  EXPECT_EQ(metric_sample(after, "tamber_polls_total{status=\"204\"}"), 3);
  EXPECT_EQ(metric_sample(after, "tamber_polls_total{status=\"200\"}"), 1);
  // The histogram count and its +Inf bucket both equal the four /api/room requests (three 204, one
  // 200), whatever their durations.
  EXPECT_EQ(metric_sample(after, "tamber_http_request_duration_seconds_count{route=\"/api/room\"}"), 4);
  EXPECT_EQ(metric_sample(after, "tamber_http_request_duration_seconds_bucket{route=\"/api/room\",le=\"+Inf\"}"), 4);
  // Each call above came on a connection of its own.
  EXPECT_EQ(metric_sample(after, "tamber_http_connections_total") - metric_sample(before, "tamber_http_connections_total"), 6);
  // The one created room is now cached, and its cached size is above zero.
  EXPECT_EQ(metric_sample(after, "tamber_cache_rooms"), 1);
  EXPECT_GT(metric_sample(after, "tamber_cache_bytes"), 0);
  // Successful database calls are only required to have grown between scrapes; no failed call is
  // expected on a working store.
  EXPECT_GT(metric_sample(after, "tamber_database_calls_total{outcome=\"ok\"}"),
            metric_sample(before, "tamber_database_calls_total{outcome=\"ok\"}"));
  EXPECT_EQ(metric_sample(after, "tamber_database_calls_total{outcome=\"failed\"}"), 0);
  // SQLite has no change feed, so no feed state is reported at all.
  EXPECT_EQ(after.find("tamber_change_feed_listening "), std::string::npos);
}

TEST_F(MetricsTest, ThePromtoolCheckerAcceptsTheExposition) {
  testing::Client client(server.port());
  // Creating a room first means the scrape holds request and cache samples from served traffic,
  // not only an idle server's.
  client.create();
  const std::string file = dir.path() + "/metrics.txt";
  std::ofstream(file) << scrape();
  auto checked = promtool("check metrics", file);
  EXPECT_EQ(checked.status, 0) << checked.output;
  // An empty output is required too, so even a warning printed alongside a zero status fails the
  // test.
  EXPECT_EQ(checked.output, "") << checked.output;
}

// Three separations: the public port does not serve /metrics, the two ports differ, and the
// metrics listener answers only GET /metrics, with 404 for another path and 405 for another
// method.
TEST_F(MetricsTest, OnlyTheMetricsListenerServesThem) {
  EXPECT_EQ(testing::call(server.port(), "GET", "/metrics").status, 404);
  EXPECT_NE(*server.service().metrics_port(), server.port());
  EXPECT_EQ(testing::call(*server.service().metrics_port(), "GET", "/").status, 404);
  EXPECT_EQ(testing::call(*server.service().metrics_port(), "POST", "/metrics", "{}").status, 405);
}

TEST(Metrics, AreOffUnlessAsked) {
  TestServer server;
  // Without metrics_host and metrics_port in the options, no listener is opened and metrics_port()
  // is empty.
  EXPECT_FALSE(server.service().metrics_port());
}

TEST(Metrics, AMetricsPortInUseStopsTheStart) {
  TestServer other;
  testing::FakeClock clock;
  testing::TempDir dir;
  auto options = TestServer::quiet_options();
  // A database file of its own, in a fresh temporary directory.
  options.db_path = dir.path() + "/rooms.db";
  options.metrics_host = "127.0.0.1";
  options.metrics_port = other.port();
  // The metrics port is another live server's, so binding fails and the whole Service::open fails
  // with host, port and the system's message, instead of starting without metrics.
  auto service = Service::open(options, clock);
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error(), "metrics: cannot listen on 127.0.0.1:" + std::to_string(other.port()) +
                                 ": Address already in use");
}

TEST(Metrics, RefusalsOfTheRateLimitAreCounted) {
  auto options = TestServer::quiet_options();
  options.metrics_host = "127.0.0.1";
  options.metrics_port = 0;
  options.rate_per_minute = 1;
  options.rate_burst = 2;
  TestServer server(options);
  // With a burst of 2 and a refill of one per minute, of four quick requests two pass and two are
  // refused, which gives the count of 2 below.
  for (int i = 0; i < 4; ++i) testing::call(server.port(), "GET", "/app.js");
  auto scrape = testing::call(*server.service().metrics_port(), "GET", "/metrics").body;
  EXPECT_EQ(metric_sample(scrape, "tamber_rate_limited_total"), 2);
}

// The HTTP layer's own refusals come before any route is known.
TEST_F(MetricsTest, RefusalsOfTheHttpLayerAreCounted) {
  // A 20 KiB header is refused with 431 before routing, so both method and route fall back to
  // "other" in the labels.
  auto refused = testing::call(server.port(), "GET", "/api/room", std::nullopt,
                               {{"X-Pad", std::string(20 * 1024, 'p')}});
  EXPECT_EQ(refused.status, 431);
  EXPECT_EQ(metric_sample(scrape(), "tamber_http_requests_total{method=\"other\",route=\"other\",status=\"431\"}"), 1);
}

// A connection whose every call fails, as a database that went away.
class DeadConnection final : public SqlConnection {
 public:
  // Every call fails with "gone" except lock_rooms, which succeeds, and rollback, which returns
  // nothing.
  Result<SqlRows> query(const char*, std::initializer_list<SqlParam>) override { return fail("gone"); }
  Status begin() override { return fail("gone"); }
  Status commit() override { return fail("gone"); }
  void rollback() override {}
  Status lock_rooms() override { return ok(); }
  Status announce(std::string_view, std::int64_t) override { return fail("gone"); }
  Result<SqlRows> room_revisions(std::string_view) override { return fail("gone"); }
  Status record_polls(const Polls&) override { return fail("gone"); }
};

TEST(Metrics, DatabaseCallsAreCountedByOutcome) {
  Metrics metrics({"/"}, "/");
  // The wrapper tallies each call by outcome: query and begin fail, lock_rooms succeeds, giving
  // failed 2 and ok 1; timeout stays 0 since nothing timed out.
  auto db = counted_connection(std::make_unique<DeadConnection>(), metrics);
  EXPECT_EQ(db->query("SELECT 1", {}).error(), "gone");
  EXPECT_FALSE(db->begin());
  EXPECT_TRUE(db->lock_rooms());
  const std::string text = metrics.scrape();
  EXPECT_EQ(metric_sample(text, "tamber_database_calls_total{outcome=\"failed\"}"), 2);
  EXPECT_EQ(metric_sample(text, "tamber_database_calls_total{outcome=\"ok\"}"), 1);
  EXPECT_EQ(metric_sample(text, "tamber_database_calls_total{outcome=\"timeout\"}"), 0);
}

TEST(Metrics, TheFeedCountsAReconnectOnlyAfterALoss) {
  Metrics metrics({"/"}, "/");
  bool listening = true;
  // The listening gauge comes from the sampler's last field, read at each scrape.
  metrics.set_sampler([&] { return Metrics::Sample{0, 0, 0, 0, listening}; });
  // feed_reset(true) counts a reconnect only after a reported loss: this first true leaves the
  // counter at 0, the false below records the loss, and the next true raises it to 1.
  metrics.feed_reset(true);  // the first connection
  EXPECT_EQ(metric_sample(metrics.scrape(), "tamber_change_feed_reconnects_total"), 0);
  listening = false;
  metrics.feed_reset(false);
  EXPECT_EQ(metric_sample(metrics.scrape(), "tamber_change_feed_listening"), 0);
  listening = true;
  metrics.feed_reset(true);
  const std::string text = metrics.scrape();
  EXPECT_EQ(metric_sample(text, "tamber_change_feed_reconnects_total"), 1);
  EXPECT_EQ(metric_sample(text, "tamber_change_feed_listening"), 1);
}

TEST(Metrics, TheAlertRulesPassPromtool) {
  auto checked =
      promtool("check rules " + std::string(TAMBER_SERVICE_SOURCE_DIR) + "/deploy/prometheus-alerts.yml",
               "/dev/null");
  EXPECT_EQ(checked.status, 0) << checked.output;
}

}  // namespace
}  // namespace tamber::service
