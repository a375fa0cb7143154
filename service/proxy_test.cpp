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

TEST(BehindAProxy, HealthProbeAnswersHead) {
  TestServer server;
  auto get = testing::call(server.port(), "GET", "/healthz");
  auto head = testing::call(server.port(), "HEAD", "/healthz");
  EXPECT_EQ(get.json(), (json{{"ok", true}, {"download", false}}));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("content-type"), "application/json");
}

// Every path costs a client alike, the health probe and preflights too; only
// a health checker we trust (a proxy asking for itself) is never limited.
TEST(BehindAProxy, HealthProbesAndPreflightsDrawOnTheBudget) {
  struct Case {
    std::string method;
    std::string path;
    std::string forwarded_for;  // each case its own client
    int status;
    bool limited;
  };
  const std::vector<Case> cases = {
      {"GET", "/healthz", "203.0.113.1", 200, true},
      {"HEAD", "/healthz", "203.0.113.2", 200, true},
      {"OPTIONS", "/api/room", "203.0.113.3", 204, true},
      {"OPTIONS", "/nothing", "203.0.113.4", 404, true},
      {"POST", "/healthz", "203.0.113.5", 405, true},
      // The proxy's own probe, and one through a chain of trusted proxies.
      {"GET", "/healthz", "", 200, false},
      {"GET", "/healthz", "10.1.2.3", 200, false},
      {"HEAD", "/healthz", "10.1.2.3, 10.0.0.1", 200, false},
  };
  TestServer server(limited_to(2, {"127.0.0.1", "10.0.0.0/8"}));
  auto ask = [&](const Case& c) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Origin", "tamber://localhost"}};
    if (!c.forwarded_for.empty()) headers.emplace_back("X-Forwarded-For", c.forwarded_for);
    return testing::call(server.port(), c.method, c.path, std::nullopt, headers);
  };
  for (const auto& c : cases) {
    const std::string what = c.method + " " + c.path + " for " + c.forwarded_for;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ask(c).status, c.status) << what;
    auto third = ask(c);
    if (c.limited) {
      EXPECT_EQ(third.status, 429) << what;
      EXPECT_EQ(third.header("access-control-allow-origin"), "tamber://localhost") << what;
    } else {
      EXPECT_EQ(third.status, c.status) << what;
    }
  }
  // A peer nobody named is a client like any other, probing or not.
  TestServer untrusted(limited_to(2, {}));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(testing::call(untrusted.port(), "GET", "/healthz").status, 200);
  EXPECT_EQ(testing::call(untrusted.port(), "GET", "/healthz").status, 429);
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
      // So is a host reached through 6to4, Teredo or NAT64, however it
      // varies the rest of the address.
      {64, {"2002:c000:207::1", "2001:0:4136:e378:8000:3e6:3fff:fdf8", "64:ff9b::192.0.2.7"}, "2002:c000:208::1"},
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

// Junk takes nothing from everyone's enrolment budget: only a request about
// to make a room or a member draws on it, and one storage turns down (an
// invite nobody issued) gives it back.
TEST(EnrollLimit, JunkLeavesEveryonesBudgetWhole) {
  auto options = TestServer::quiet_options();
  options.trusted_proxies = {"127.0.0.1"};
  options.enroll_per_hour = 60;
  options.enroll_burst = 10;
  options.service_enroll_per_hour = 1;  // nothing refills: the clock stands still
  options.service_enroll_burst = 2;
  TestServer server(options);
  struct Junk {
    const char* path;
    const char* content_type;
    std::string body;
    int status;
  };
  const std::string unknown_invite(32, 'A');
  const std::vector<Junk> junk = {
      {"/api/rooms", "text/plain", R"({"name":"a","title":"b"})", 415},
      {"/api/join", "text/plain", R"({"name":"a","invite":")" + unknown_invite + "\"}", 415},
      {"/api/rooms", "application/json", "{", 400},
      {"/api/rooms", "application/json", R"({"name":"a"})", 400},
      {"/api/rooms", "application/json", R"({"name":"","title":"b"})", 400},
      {"/api/join", "application/json", R"({"name":"a","invite":"short"})", 410},
      {"/api/join", "application/json", R"({"name":"a","invite":")" + unknown_invite + "\"}", 410},
  };
  for (int client = 1; client <= 13; ++client) {
    const std::string address = "203.0.113." + std::to_string(client);
    for (const auto& j : junk) {
      auto reply = testing::call(server.port(), "POST", j.path, j.body,
                                 {{"Content-Type", j.content_type}, {"X-Forwarded-For", address}});
      ASSERT_EQ(reply.status, j.status) << address << " " << j.path << " " << j.body << " " << reply.body;
    }
  }
  // A fresh client still creates a room; the budget is there and still holds.
  EXPECT_EQ(create_as(server.port(), "198.51.100.1"), 201);
  EXPECT_EQ(create_as(server.port(), "198.51.100.2"), 201);
  EXPECT_EQ(create_as(server.port(), "198.51.100.3"), 429);
}

}  // namespace
}  // namespace tamber::service
