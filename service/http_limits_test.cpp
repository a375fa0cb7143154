#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <iostream>
#include <thread>
#include <sstream>
#include <regex>
#include <vector>

#include "service/test_client.h"
#include "service/test_raw_connection.h"
#include "service/test_server.h"

namespace tamber::service {
namespace {

using testing::RawConnection;
using testing::TestServer;

Options with_timeouts(int request_ms, int idle_ms) {
  auto options = TestServer::quiet_options();
  options.request_timeout = std::chrono::milliseconds(request_ms);
  options.idle_timeout = std::chrono::milliseconds(idle_ms);
  return options;
}

TEST(HttpLimits, HugeContentLengthIsRefusedFromTheHeaders) {
  TestServer server;
  RawConnection c(server.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("POST /api/rooms HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: 1073741824\r\n\r\n"));
  bool closed = false;
  std::string answer = c.receive(5000, &closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  EXPECT_NE(answer.find(R"({"error":"body_too_large"})"), std::string::npos) << answer;
  EXPECT_TRUE(closed || c.closed_by_peer(5000));
}

TEST(HttpLimits, OversizedChunkedBodyIsCutMidStream) {
  TestServer server;
  RawConnection c(server.port());
  ASSERT_TRUE(c.send("PATCH /api/profile HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
  int sent = 0;
  for (; sent < 64; ++sent) {  // would be 4 MiB in all
    if (!c.send(chunk)) break;
    if (sent == 5) break;  // past the 256 KiB limit: the answer must be on its way
  }
  std::string answer = c.receive(5000);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer.substr(0, 200);
  EXPECT_NE(answer.find("body_too_large"), std::string::npos);
  EXPECT_TRUE(c.closed_by_peer(5000));
}

TEST(HttpLimits, BodyJustUnderTheLimitIsRead) {
  TestServer server;
  // A valid request body padded with white space to just under 256 KiB.
  std::string body = R"({"name":"a","title":"b"})";
  body += std::string(256 * 1024 - body.size(), ' ');
  auto reply = testing::call(server.port(), "POST", "/api/rooms", body);
  EXPECT_EQ(reply.status, 201) << reply.body;
  body += " ";
  EXPECT_EQ(testing::call(server.port(), "POST", "/api/rooms", body).status, 413);
}

TEST(HttpLimits, SlowHeadersAreCutAtTheDeadlineWhileOthersAreServed) {
  TestServer server(with_timeouts(1000, 30000));
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(slow.back()->send("G"));
  }
  // One byte per connection every 100 ms: the full header would take far
  // longer than the one-second deadline.
  const std::string rest = "ET /healthz HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(200, 'p') +
                           "\r\n\r\n";
  std::vector<bool> cut(slow.size(), false);
  std::size_t still_open = slow.size();
  for (std::size_t step = 0; step < rest.size() && still_open > 0; ++step) {
    if (step == 3) {
      auto reply = testing::call(server.port(), "GET", "/healthz");
      EXPECT_EQ(reply.status, 200) << "a normal client must be served meanwhile";
    }
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (cut[i]) continue;
      if (!slow[i]->send(std::string(1, rest[step])) || slow[i]->closed_by_peer(0)) {
        cut[i] = true;
        --still_open;
      }
    }
    ::usleep(100 * 1000);
  }
  EXPECT_EQ(still_open, 0u) << "every dribbling connection is closed before its header completes";
}

TEST(HttpLimits, IdleKeepAliveConnectionsAreClosed) {
  TestServer server(with_timeouts(10000, 500));
  RawConnection c(server.port());
  ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first = c.receive(5000);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 ")) << first;
  EXPECT_TRUE(c.closed_by_peer(10000));
}

TEST(HttpLimits, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer server;
  RawConnection c(server.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer = c.receive(5000);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << i << answer;
  }
  // Two requests in one packet are both answered, in order.
  ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string both = c.receive(5000);
  both += c.receive(1000);
  auto second = both.find("HTTP/1.1 404 ");
  EXPECT_TRUE(both.starts_with("HTTP/1.1 200 ")) << both;
  EXPECT_NE(second, std::string::npos) << both;
}

// Requests reach the server in whatever pieces the network makes of them:
// a header split mid-line and a body split mid-value are read whole, and a
// second request riding on the last piece is answered after the first.
TEST(HttpLimits, RequestsArrivingInPiecesAreReadWhole) {
  TestServer server;
  // A line break in the body is body, not a line of the head.
  const std::string body = "{\"name\":\"Вася\",\n\"title\":\"Свои\"}";
  const std::string request = "POST /api/rooms HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t cut : {std::size_t{7}, std::size_t{40}, request.size() - body.size() - 2,
                          request.size() - body.size() + 9}) {
    SCOPED_TRACE(cut);
    RawConnection piecewise(server.port());
    ASSERT_TRUE(piecewise.send(request.substr(0, cut)));
    ::usleep(50 * 1000);
    ASSERT_TRUE(piecewise.send(request.substr(cut) + "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answers = piecewise.receive(5000);
    answers += piecewise.receive(500);
    EXPECT_TRUE(answers.starts_with("HTTP/1.1 201 ")) << answers;
    EXPECT_NE(answers.find("\"token\""), std::string::npos) << answers;
    EXPECT_NE(answers.find("HTTP/1.1 200 ", 1), std::string::npos) << answers;
  }
}

// A request cut short by the client's end of the stream is malformed.
TEST(HttpLimits, RequestCutShortByTheClientIsAnswered400) {
  TestServer server;
  RawConnection c(server.port());
  ASSERT_TRUE(c.send("POST /api/rooms HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{\"name\""));
  ::shutdown(c.fd(), SHUT_WR);
  std::string answer = c.receive(5000);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
}

// One line per answer would let any client write the disk full: preflights,
// health probes and refusals alike share one budget of lines, and what was
// left out is counted.
TEST(HttpLimits, LinesOfEveryKindShareOneBudget) {
  std::stringstream captured;
  auto* old = std::clog.rdbuf(captured.rdbuf());
  {
    auto options = TestServer::quiet_options();
    options.log_requests = true;
    TestServer server(options);
    RawConnection c(server.port());
    const std::vector<std::string> kinds = {
        "OPTIONS /api/room HTTP/1.1\r\nHost: x\r\nOrigin: tamber://localhost\r\n\r\n",
        "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    std::string burst;
    for (int i = 0; i < 400; ++i) {
      for (const auto& k : kinds) burst += k;
    }
    ASSERT_TRUE(c.send(burst));
    std::string answers;
    auto count = [&answers] {
      std::size_t n = 0;
      for (auto at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1)) ++n;
      return n;
    };
    ASSERT_TRUE(testing::wait_until([&] { answers += c.receive(50); return count() >= 1200; },
                                    std::chrono::seconds(30)));
    // Time moves on: the budget refills and the next line says what was left out.
    server.clock().advance(std::chrono::seconds(1));
    EXPECT_EQ(testing::call(server.port(), "GET", "/one/more").status, 404);
  }
  std::clog.rdbuf(old);
  std::string log = captured.str();
  std::size_t lines = 0;
  for (auto at = log.find("Z "); at != std::string::npos; at = log.find("Z ", at + 1)) ++lines;
  // The 500 of the budget, the count, and the one after.
  EXPECT_EQ(lines, 502u) << log.substr(0, 500);
  std::smatch left_out;
  ASSERT_TRUE(std::regex_search(log, left_out, std::regex("Z (\\d+) lines not logged\n"))) << log.substr(log.size() - 500);
  EXPECT_EQ(left_out[1], "700");
  EXPECT_TRUE(std::regex_search(log, std::regex("lines not logged\n[^\n]*Z GET /one/more 404 [^\n]*\n$")))
      << log.substr(log.size() - 200);
}

TEST(HttpLimits, GarbageIsAnsweredWith400AndClosed) {
  TestServer server;
  RawConnection c(server.port());
  ASSERT_TRUE(c.send("HELLO THERE\r\n\r\n"));
  bool closed = false;
  std::string answer = c.receive(5000, &closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_TRUE(closed || c.closed_by_peer(5000));
}


// The HTTP layer's own refusals reach the desktop page as readable errors
// only when they carry the grant for its origin.
TEST(HttpLimits, RefusalsOfTheHttpLayerCarryCorsForAnAllowedOrigin) {
  TestServer server;
  struct Case {
    const char* what;
    std::string request;
    std::string status_line;
  };
  auto with_origin = [](const std::string& origin, const std::string& extra) {
    return "POST /api/rooms HTTP/1.1\r\nHost: x\r\norigin:  " + origin + " \r\n" + extra;
  };
  for (const char* origin : {"tamber://localhost", "https://evil.example"}) {
    bool allowed = std::string(origin) == "tamber://localhost";
    std::vector<Case> cases = {
        {"413", with_origin(origin, "Content-Length: 1073741824\r\n\r\n"), "HTTP/1.1 413 "},
        {"431", with_origin(origin, "X-Big: " + std::string(20000, 'b') + "\r\n\r\n"), "HTTP/1.1 431 "},
        {"400", with_origin(origin, "Content-Length: nope\r\n\r\n"), "HTTP/1.1 400 "},
        {"431, Origin past the limit",
         "POST /api/rooms HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'b') + "\r\nOrigin: " +
             origin + "\r\n\r\n",
         "HTTP/1.1 431 "},
        {"400, bare LF", with_origin(origin, "X-Odd: a\nContent-Length: 0\r\n\r\n"), "HTTP/1.1 400 "},
        {"400, no framing", with_origin(origin, "Transfer-Encoding: xchunked\r\n\r\n"), "HTTP/1.1 400 "},
    };
    for (const auto& c : cases) {
      RawConnection conn(server.port());
      ASSERT_TRUE(conn.send(c.request));
      std::string answer = conn.receive(5000);
      EXPECT_TRUE(answer.starts_with(c.status_line)) << c.what << ": " << answer.substr(0, 200);
      bool granted = answer.find("Access-Control-Allow-Origin: tamber://localhost\r\n") != std::string::npos;
      EXPECT_EQ(granted, allowed) << c.what << " from " << origin << ": " << answer;
      EXPECT_EQ(answer.find("evil"), std::string::npos) << c.what;
      EXPECT_NE(answer.find("Vary: Origin\r\n"), std::string::npos) << c.what;
    }
  }
}

// A download's deadline follows its progress: a client reading a large
// installer slowly but steadily gets all of it even though the whole
// transfer takes several times the request deadline.
TEST(HttpLimits, SlowDownloadOfALargeInstallerCompletes) {
  testing::TempDir dir;
  std::string installer = dir.path() + "/setup.exe";
  const std::size_t size = 8 * 1024 * 1024;
  {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    FILE* f = std::fopen(installer.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  auto options = with_timeouts(500, 30000);
  options.installer = installer;
  TestServer server(options);
  RawConnection c(server.port());
  ASSERT_TRUE(c.send("GET /download/tamber-setup.exe HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string received;
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    char buf[16 * 1024];
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    received.append(buf, static_cast<std::size_t>(n));
    auto head = received.find("\r\n\r\n");
    if (head != std::string::npos && received.size() - head - 4 >= size) break;
    ::usleep(10 * 1000);  // under 2 MB/s: several seconds in all
  }
  auto took = std::chrono::steady_clock::now() - start;
  auto head = received.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 ")) << received.substr(0, 200);
  EXPECT_EQ(received.size() - head - 4, size) << "cut after " << received.size() << " bytes";
  // Several deadlines long: the whole transfer could not have fitted in one.
  EXPECT_GT(took, std::chrono::milliseconds(2000)) << "the transfer must outlast the deadline to prove anything";
}

}  // namespace
}  // namespace tamber::service
