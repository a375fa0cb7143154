/*
 * Checks request_log_line against fixed inputs, including escaped and cut paths. It then runs a
 * TestServer with request logging on, captures what it writes to std::clog, and checks that a poll
 * answered 204 appears only when log_polls is set.
 */
#include "service/request_log.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <regex>
#include <sstream>

#include "service/test_client.h"
#include "service/test_server.h"

namespace tamber::service {
namespace {

using namespace std::chrono;

TEST(RequestLog, LineHasTimeMethodPathStatusAndLatency) {
  // 1.8e9 seconds plus 250 ms, which each expected line spells as 2027-01-15T08:00:00.250Z.
  auto when = system_clock::time_point(seconds(1'800'000'000) + milliseconds(250));
  struct Case {
    std::string method, path;
    int status;
    microseconds latency;
    std::string note, expected;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/room", 200, microseconds(412), "",
            "2027-01-15T08:00:00.250Z GET /api/room 200 0.412ms"},
           {"POST", "/api/rooms", 201, microseconds(12'345'678), "",
            "2027-01-15T08:00:00.250Z POST /api/rooms 201 12345.678ms"},
           {"GET", "/download/tamber-setup.exe", 200, microseconds(0), "unfinished",
            "2027-01-15T08:00:00.250Z GET /download/tamber-setup.exe 200 0.000ms unfinished"},
           // A path cannot start a forged line or smuggle escapes.
           {"GET", "/a\r\n2027 GET /b 200", 404, microseconds(1), "",
            "2027-01-15T08:00:00.250Z GET /a%0D%0A2027%20GET%20/b%20200 404 0.001ms"},
           {"GET", "/\x1b[31m\xd0\xb6%", 404, microseconds(1), "",
            "2027-01-15T08:00:00.250Z GET /%1B[31m%D0%B6%25 404 0.001ms"},
           {"GET", "/" + std::string(300, 'a'), 404, microseconds(1), "",
            "2027-01-15T08:00:00.250Z GET /" + std::string(255, 'a') + "... 404 0.001ms"},
       }) {
    EXPECT_EQ(request_log_line(when, c.method, c.path, c.status, c.latency, c.note), c.expected);
  }
}

// Runs a few requests against a logging server and returns what it logged.
std::string logged_while(bool log_polls, const std::function<void(std::uint16_t)>& calls) {
  std::stringstream captured;
  // std::clog's buffer is swapped for the string stream; the inner block destroys the server
  // before the old buffer is restored, so anything it logs up to then is captured.
  auto* old = std::clog.rdbuf(captured.rdbuf());
  {
    auto options = testing::TestServer::quiet_options();
    options.log_requests = true;
    options.log_polls = log_polls;
    testing::TestServer server(options);
    calls(server.port());
  }
  std::clog.rdbuf(old);
  return captured.str();
}

TEST(RequestLog, PollsAnswered204AreLoggedOnlyOnRequest) {
  auto run = [](std::uint16_t port) {
    testing::Client client(port);
    auto owner = client.create();
    long long revision = owner["room"]["revision"];
    // The first poll asks since the current revision and is expected to log 204; the second, since
    // 0, is expected to log 200.
    client.send("GET", "/api/room?since=" + std::to_string(revision), std::nullopt, owner["token"]);
    client.send("GET", "/api/room?since=0", std::nullopt, owner["token"]);
  };
  // Only GET /api/room lines match, so the create request is ignored, and a logged query string
  // would make a poll line fail to match.
  const std::regex line("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z GET /api/room (\\d+) \\d+\\.\\d{3}ms$");
  for (bool log_polls : {false, true}) {
    std::istringstream log(logged_while(log_polls, run));
    std::vector<std::string> statuses;
    for (std::string l; std::getline(log, l);) {
      std::smatch m;
      if (std::regex_match(l, m, line)) statuses.push_back(m[1]);
    }
    // Without log_polls only the 200 answer is logged.
    std::vector<std::string> expected = log_polls ? std::vector<std::string>{"204", "200"}
                                                  : std::vector<std::string>{"200"};
    EXPECT_EQ(statuses, expected) << "log_polls " << log_polls;
  }
}

}  // namespace
}  // namespace tamber::service
