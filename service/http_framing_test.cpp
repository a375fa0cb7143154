#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "service/test_client.h"
#include "service/test_raw_connection.h"
#include "service/test_server.h"

namespace tamber::service {
namespace {

using testing::RawConnection;
using testing::TestServer;

// A request that must never be answered: it is what a proxy in front of us
// would take for the body of the one before it.
const std::string kHidden = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";

std::size_t answers_in(const std::string& bytes) {
  std::size_t count = 0;
  for (auto at = bytes.find("HTTP/1.1 "); at != std::string::npos; at = bytes.find("HTTP/1.1 ", at + 1)) {
    if (bytes.compare(at, 12, "HTTP/1.1 100") != 0) ++count;
  }
  return count;
}

// Every way of framing a request that two readers could take differently,
// each with a request hidden behind it.
TEST(HttpFraming, AmbiguousFramingIsRefusedAndNothingHiddenIsAnswered) {
  TestServer server;
  struct Case {
    const char* what;
    std::string bytes;
    const char* status_line;
    bool closes;
    std::size_t answers;
  };
  const std::string post = "POST /api/rooms HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const std::string chunked_hidden = "22\r\n" + kHidden + "\r\n0\r\n\r\n";
  const std::vector<Case> cases = {
      {"unknown coding", post + "Transfer-Encoding: xchunked\r\n\r\n" + kHidden, "HTTP/1.1 400 ", true, 1},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunked_hidden, "HTTP/1.1 400 ",
       true, 1},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunked_hidden, "HTTP/1.1 400 ",
       true, 1},
      {"coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_hidden,
       "HTTP/1.1 501 ", true, 1},
      {"codings over two lines", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked_hidden, "HTTP/1.1 501 ", true, 1},
      {"empty coding", post + "Transfer-Encoding: \r\n\r\n" + kHidden, "HTTP/1.1 400 ", true, 1},
      {"chunked with length", post + "Transfer-Encoding: chunked\r\nContent-Length: 34\r\n\r\n" + chunked_hidden,
       "HTTP/1.1 400 ", true, 1},
      {"length with unknown coding", post + "Content-Length: 0\r\nTransfer-Encoding: gzip\r\n\r\n" + kHidden,
       "HTTP/1.1 400 ", true, 1},
      {"unknown coding then length", post + "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n" + kHidden,
       "HTTP/1.1 400 ", true, 1},
      {"no Host", "GET /healthz HTTP/1.1\r\n\r\n" + kHidden, "HTTP/1.1 400 ", true, 1},
      {"two Hosts", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + kHidden, "HTTP/1.1 400 ", true, 1},
      {"bare LF ends the head", "GET /healthz HTTP/1.1\nHost: x\n\n" + kHidden, "HTTP/1.1 400 ", true, 1},
      {"bare LF inside the head", "GET /healthz HTTP/1.1\r\nHost: x\nX-A: b\r\n\r\n" + kHidden,
       "HTTP/1.1 400 ", true, 1},
      {"bare LF in a chunk line", post + "Transfer-Encoding: chunked\r\n\r\n2\n{}\n0\n\n" + kHidden,
       "HTTP/1.1 400 ", true, 1},
      // Answered, but a coding an HTTP/1.0 sender cannot know leaves the rest
      // of the stream untrusted.
      {"HTTP/1.0 with a coding", "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
           "0\r\n\r\n" + kHidden, "HTTP/1.1 200 ", true, 1},
      // What is well framed stays served as before.
      {"HTTP/1.0 without Host", "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.1 200 ", false, 1},
      {"absolute form", "GET http://tamber.example:8080/healthz HTTP/1.1\r\nHost: tamber.example:8080\r\n\r\n",
       "HTTP/1.1 200 ", false, 1},
      {"absolute form, then another", "GET HTTP://x/healthz HTTP/1.1\r\nHost: x\r\n\r\n" + kHidden,
       "HTTP/1.1 200 ", false, 2},
      {"chunked, then another", post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + kHidden,
       "HTTP/1.1 400 ", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(c.bytes));
    bool closed = false;
    std::string received = conn.receive(1500, &closed);
    if (!closed && c.closes) closed = conn.closed_by_peer(3000);
    received += conn.receive(200);
    EXPECT_TRUE(received.starts_with(c.status_line)) << received.substr(0, 300);
    EXPECT_EQ(closed, c.closes) << received.substr(0, 300);
    EXPECT_EQ(answers_in(received), c.answers) << received;
  }
}

TEST(HttpFraming, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  TestServer server;
  const std::string body = R"({"name":"Вася","title":"Свои"})";
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("POST /api/rooms HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Expect: 100-continue\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n"));
  EXPECT_EQ(conn.receive(3000), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.send(body));
  std::string answer = conn.receive(3000);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 201 ")) << answer;
}

// Refused on its head alone: the final answer comes at once, not a go-ahead.
TEST(HttpFraming, ExpectContinueWithATooLargeBodyIsRefusedAtOnce) {
  TestServer server;
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("POST /api/rooms HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                        "Content-Length: 1073741824\r\n\r\n"));
  std::string answer = conn.receive(3000);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
}

// A chunked body may end in trailer fields. They are no part of the head a
// proxy in front of us checked, so none of them counts as the request's own.
TEST(HttpFraming, TrailerFieldsAreNeverTakenForHeadFields) {
  auto options = TestServer::quiet_options();
  options.trusted_proxies = {"127.0.0.1"};
  options.rate_per_minute = 1;  // nothing refills during the test
  options.rate_burst = 4;
  TestServer server(options);
  const std::string token = testing::Client(server.port()).create()["token"];
  auto chunked_patch = [&](const std::string& head, const std::string& trailer) {
    const std::string body = R"({"status":"busy"})";
    RawConnection conn(server.port());
    std::ostringstream size;
    size << std::hex << body.size();
    EXPECT_TRUE(conn.send("PATCH /api/profile HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + head +
                          "Transfer-Encoding: chunked\r\n\r\n" + size.str() + "\r\n" + body + "\r\n0\r\n" + trailer +
                          "\r\n"));
    std::string answer = conn.receive(3000);
    return answer.substr(0, answer.find("\r\n"));
  };
  // The token only in the trailer: no session.
  EXPECT_EQ(chunked_patch("", "Authorization: Bearer " + token + "\r\n"), "HTTP/1.1 401 Unauthorized");
  // A forwarded address only in the trailer does not pick the bucket: the
  // proxy's own, with the one request above in it, runs out after two more.
  EXPECT_EQ(chunked_patch("Authorization: Bearer " + token + "\r\n", "X-Forwarded-For: 203.0.113.1\r\n"),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(chunked_patch("Authorization: Bearer " + token + "\r\n", "X-Forwarded-For: 203.0.113.2\r\n"),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(chunked_patch("Authorization: Bearer " + token + "\r\n", "X-Forwarded-For: 203.0.113.3\r\n"),
            "HTTP/1.1 429 Too Many Requests");
}

// Beast puts a trailer field beside the head's field of the same name, so a
// forwarded address in a trailer would sit among the head's hops: every
// request here is the one client of its head, whatever its trailer says.
TEST(HttpFraming, AForwardedAddressInATrailerNeverPicksTheBucket) {
  auto options = TestServer::quiet_options();
  options.trusted_proxies = {"127.0.0.1"};
  options.rate_per_minute = 1;  // nothing refills: the clock stands still
  options.rate_burst = 3;
  TestServer server(options);
  std::vector<std::string> statuses;
  for (int i = 0; i < 8; ++i) {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send("POST /api/invite HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100.7\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Forwarded-For: 203.0.113." +
                          std::to_string(i + 1) + "\r\n\r\n"));
    std::string answer = conn.receive(3000);
    statuses.push_back(answer.substr(0, answer.find("\r\n")));
  }
  const std::vector<std::string> expected = {
      "HTTP/1.1 401 Unauthorized", "HTTP/1.1 401 Unauthorized", "HTTP/1.1 401 Unauthorized",
      "HTTP/1.1 429 Too Many Requests", "HTTP/1.1 429 Too Many Requests", "HTTP/1.1 429 Too Many Requests",
      "HTTP/1.1 429 Too Many Requests", "HTTP/1.1 429 Too Many Requests"};
  EXPECT_EQ(statuses, expected);
  // Another client of the proxy has its own bucket still.
  EXPECT_EQ(testing::call(server.port(), "POST", "/api/invite", std::nullopt, {{"X-Forwarded-For", "203.0.113.1"}}).status,
            401);
}

}  // namespace
}  // namespace tamber::service
