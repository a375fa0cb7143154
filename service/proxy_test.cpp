#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/test_client.h"
#include "service/test_server.h"

namespace tamber::service {
namespace {

using nlohmann::json;
using testing::Client;
using testing::TestServer;

Options limited_to(double burst, std::vector<std::string> trusted) {
  auto options = TestServer::quiet_options();
  options.rate_per_minute = 1;  // nothing refills during the test
  options.rate_burst = burst;
  options.enroll_per_hour = 0;
  options.service_enroll_per_hour = 0;
  options.trusted_proxies = std::move(trusted);
  return options;
}

int status_as(std::uint16_t port, const std::string& forwarded_for) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!forwarded_for.empty()) headers.emplace_back("X-Forwarded-For", forwarded_for);
  return testing::call(port, "GET", "/icon.png", std::nullopt, headers).status;
}

TEST(BehindAProxy, EachClientOfATrustedProxyHasItsOwnBucket) {
  TestServer server(limited_to(2, {"127.0.0.0/8"}));
  EXPECT_NE(status_as(server.port(), "203.0.113.1"), 429);
  EXPECT_NE(status_as(server.port(), "198.51.100.1, 203.0.113.1"), 429);  // same client, forged prefix
  EXPECT_EQ(status_as(server.port(), "203.0.113.1"), 429);
  EXPECT_NE(status_as(server.port(), "203.0.113.2"), 429);
  EXPECT_NE(status_as(server.port(), "203.0.113.2"), 429);
  EXPECT_EQ(status_as(server.port(), "203.0.113.2"), 429);
  // The proxy's own requests (no header) are a client of their own too.
  EXPECT_NE(status_as(server.port(), ""), 429);
}

TEST(BehindAProxy, ForgedForwardedForFromAnUntrustedPeerChangesNothing) {
  for (std::vector<std::string> trusted : {std::vector<std::string>{},
                                           std::vector<std::string>{"10.0.0.0/8", "::1"}}) {
    TestServer server(limited_to(2, trusted));
    EXPECT_NE(status_as(server.port(), "203.0.113.1"), 429);
    EXPECT_NE(status_as(server.port(), "203.0.113.2"), 429);
    EXPECT_EQ(status_as(server.port(), "203.0.113.3"), 429) << trusted.size();
    EXPECT_EQ(status_as(server.port(), ""), 429);
  }
}

TEST(BehindAProxy, HealthProbeIsNeverLimitedAndAnswersHead) {
  TestServer server(limited_to(1, {}));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(testing::call(server.port(), "GET", "/healthz").status, 200);
  }
  auto get = testing::call(server.port(), "GET", "/healthz");
  auto head = testing::call(server.port(), "HEAD", "/healthz");
  EXPECT_EQ(get.json(), (json{{"ok", true}, {"download", false}}));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("content-type"), "application/json");
  // Other routes still draw on the bucket, and wrong methods name HEAD as allowed.
  EXPECT_NE(status_as(server.port(), ""), 429);
  auto post = testing::call(server.port(), "POST", "/healthz");
  EXPECT_EQ(post.status, 429);
}

TEST(BehindAProxy, WrongMethodNamesHeadBesideGet) {
  TestServer server;
  auto post = testing::call(server.port(), "POST", "/healthz");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET, HEAD");
}

TEST(EnrollLimit, CreatingAndJoiningHaveAStricterBudget) {
  auto options = TestServer::quiet_options();
  options.enroll_per_hour = 60;
  options.enroll_burst = 2;
  TestServer server(options);
  Client client(server.port());
  auto owner = client.create();
  std::string code = client.invite(owner["token"]);
  EXPECT_EQ(client.send("POST", "/api/join", json{{"name", "Боря"}, {"invite", code}}).status, 201);
  auto refused = client.send("POST", "/api/rooms", json{{"name", "a"}, {"title", "b"}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.error(), "rate_limited");
  EXPECT_EQ(refused.header("retry-after"), "60");
  // Everything else goes on.
  EXPECT_EQ(client.send("GET", "/api/room", std::nullopt, owner["token"]).status, 200);
  EXPECT_EQ(client.send("POST", "/api/invite", std::nullopt, owner["token"]).status, 201);
}

int create_as(std::uint16_t port, const std::string& forwarded_for) {
  return testing::call(port, "POST", "/api/rooms", R"({"name":"a","title":"b"})",
                       {{"X-Forwarded-For", forwarded_for}})
      .status;
}

// A subscriber holds a whole /64: its addresses share one budget.
TEST(EnrollLimit, AnIpv6ClientIsItsNetwork) {
  struct Case {
    unsigned prefix;
    std::vector<std::string> same_client;  // the third is over the budget of two
    std::string other_client;
  };
  const std::vector<Case> cases = {
      {64, {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", "2001:db8:1:2:abcd::9"}, "2001:db8:1:3::1"},
      {48, {"2001:db8:1:2::1", "2001:db8:1:ffff::1", "2001:db8:1::"}, "2001:db8:2::1"},
      {128, {"2001:db8::1", "2001:db8::1", "2001:0db8:0:0::1"}, "2001:db8::2"},
      // An IPv4-mapped address is the IPv4 client.
      {64, {"192.0.2.7", "::ffff:192.0.2.7", "192.0.2.7"}, "::ffff:192.0.2.8"},
  };
  for (const auto& c : cases) {
    auto options = TestServer::quiet_options();
    options.trusted_proxies = {"127.0.0.1"};
    options.enroll_per_hour = 1;  // nothing refills during the test
    options.enroll_burst = 2;
    options.ipv6_prefix = c.prefix;
    TestServer server(options);
    EXPECT_EQ(create_as(server.port(), c.same_client[0]), 201) << c.prefix;
    EXPECT_EQ(create_as(server.port(), c.same_client[1]), 201) << c.prefix;
    EXPECT_EQ(create_as(server.port(), c.same_client[2]), 429) << c.prefix << " " << c.same_client[2];
    EXPECT_EQ(create_as(server.port(), c.other_client), 201) << c.prefix << " " << c.other_client;
  }
}

TEST(EnrollLimit, EveryClientTogetherHasABudgetToo) {
  auto options = TestServer::quiet_options();
  options.trusted_proxies = {"127.0.0.1"};
  options.enroll_per_hour = 1;
  options.enroll_burst = 1;
  options.service_enroll_per_hour = 1;
  options.service_enroll_burst = 3;
  TestServer server(options);
  // The first client spends its own budget; going over it takes nothing
  // from everyone's.
  EXPECT_EQ(create_as(server.port(), "2001:db8:0:1::1"), 201);
  EXPECT_EQ(create_as(server.port(), "2001:db8:0:1::2"), 429);
  EXPECT_EQ(create_as(server.port(), "2001:db8:0:2::1"), 201);
  auto third = testing::call(server.port(), "POST", "/api/rooms", R"({"name":"a","title":"b"})",
                             {{"X-Forwarded-For", "2001:db8:0:3::1"}});
  EXPECT_EQ(third.status, 201) << third.body;
  auto refused = testing::call(server.port(), "POST", "/api/rooms", R"({"name":"a","title":"b"})",
                               {{"X-Forwarded-For", "203.0.113.9"}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.error(), "rate_limited");
  EXPECT_FALSE(refused.header("retry-after").empty());
  // Members already in go on.
  EXPECT_EQ(Client(server.port()).send("GET", "/api/room", std::nullopt, third.json()["token"]).status, 200);
}

}  // namespace
}  // namespace tamber::service
