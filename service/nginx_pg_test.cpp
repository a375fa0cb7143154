#include <gtest/gtest.h>

#include <chrono>

#include "service/routing_key.h"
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

// Debian's nginx in front of two nodes, set up as the example site is.
class Proxied : public ::testing::Test {
 protected:
  static Options node_options() {
    auto options = TestServer::quiet_options();
    // Trusting the loopback proxy makes each node take the client from X-Forwarded-For; a burst of
    // 3 at one per minute makes the limit reachable in a few requests.
    options.trusted_proxies = {"127.0.0.1"};
    options.rate_per_minute = 1;
    options.rate_burst = 3;
    return options;
  }

  void SetUp() override {
    if (!nginx_.running()) GTEST_SKIP() << "nginx is not installed";
    port_ = nginx_.port();
  }

  // Members start in declaration order: the database URL before the nodes, and both nodes before
  // nginx, which needs their ports.
  std::string db_ = TestPostgres::shared().fresh_url();
  TestServer a_{node_options(), db_};
  TestServer b_{node_options(), db_};
  testing::TestNginx nginx_{{a_.port(), b_.port()}};
  std::uint16_t port_ = 0;
};

TEST_F(Proxied, RoomsWorkAcrossBothNodesThroughTheProxy) {
  auto as = [&](const std::string& who) {
    return std::vector<std::pair<std::string, std::string>>{{"X-Forwarded-For", who}};
  };
  auto created = testing::call(port_, "POST", "/api/rooms", R"({"name":"Аня","title":"Свои"})", as("203.0.113.1"));
  ASSERT_EQ(created.status, 201) << created.body;
  std::string owner = created.json()["token"];
  auto invite = testing::call(port_, "POST", "/api/invite", std::nullopt,
                              {{"Authorization", "Bearer " + owner}, {"X-Forwarded-For", "203.0.113.1"}});
  ASSERT_EQ(invite.status, 201);
  auto joined = testing::call(port_, "POST", "/api/join",
                              json{{"name", "Боря"}, {"invite", invite.json()["invite"]}}.dump(),
                              as("203.0.113.2"));
  ASSERT_EQ(joined.status, 201);
  // The friend's token as issued before tokens carried a routing key: its
  // polls alternate between the nodes, and each must see the change promptly.
  std::string friend_(token_secret(joined.json()["token"].get<std::string>()));
  long long revision = joined.json()["room"]["revision"];
  auto poll = [&](const std::string& who) {
    return testing::call(port_, "GET", "/api/room?since=" + std::to_string(revision), std::nullopt,
                         {{"Authorization", "Bearer " + friend_}, {"X-Forwarded-For", who}});
  };
  // Each poll uses a new forwarded address, so no single client's bucket of 3 runs out; before the
  // change both answer 204.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(poll("203.0.113." + std::to_string(10 + i)).status, 204);
  auto changed = testing::call(port_, "PATCH", "/api/profile", R"({"status":"away"})",
                               {{"Authorization", "Bearer " + owner}, {"X-Forwarded-For", "203.0.113.3"}});
  ASSERT_EQ(changed.status, 200);
  auto start = steady_clock::now();
  // Each of two polls gets until one second after the PATCH to see 200; a poll reaching a node
  // still at the old revision answers 204 and is tried again.
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    while (steady_clock::now() - start < seconds(1)) {
      status = poll("203.0.113." + std::to_string(20 + i)).status;
      if (status == 200) break;
    }
    EXPECT_EQ(status, 200) << "poll " << i;
  }
}

TEST_F(Proxied, EachClientBehindTheProxyHasItsOwnBucket) {
  auto status_as = [&](const std::string& who) {
    return testing::call(port_, "GET", "/icon.png", std::nullopt, {{"X-Forwarded-For", who}}).status;
  };
  // Two nodes keep a bucket each: three per node, so at most six get through.
  int limited = 0;
  // Each node passes at most 3 from one address, so at least 2 of 8 must be 429 however nginx
  // spreads them; another address still gets through.
  for (int i = 0; i < 8; ++i) limited += status_as("198.51.100.7") == 429;
  EXPECT_GE(limited, 2);
  EXPECT_NE(status_as("198.51.100.8"), 429);
}

TEST_F(Proxied, RefusalsFromTheNodesKeepTheirCorsThroughTheProxy) {
  std::vector<std::pair<std::string, std::string>> origin = {{"Origin", "tamber://localhost"}};
  // A 300 KiB body is refused with 413 and a 20000-byte header with 431; after passing nginx both
  // refusals still echo the request Origin in Access-Control-Allow-Origin.
  auto big = testing::call(port_, "POST", "/api/rooms", std::string(300 * 1024, ' '), origin);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.error(), "body_too_large");
  EXPECT_EQ(big.header("access-control-allow-origin"), "tamber://localhost");
  auto headers = origin;
  headers.emplace_back("X-Big", std::string(20000, 'b'));
  auto wide = testing::call(port_, "GET", "/api/room", std::nullopt, headers);
  EXPECT_EQ(wide.status, 431);
  EXPECT_EQ(wide.header("access-control-allow-origin"), "tamber://localhost");
}

}  // namespace
}  // namespace tamber::service
