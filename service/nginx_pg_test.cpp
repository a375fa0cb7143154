#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "service/test_client.h"
#include "service/test_postgres.h"
#include "service/test_server.h"

extern char** environ;

namespace tamber::service {
namespace {

using nlohmann::json;
using namespace std::chrono;
using testing::Client;
using testing::TestPostgres;
using testing::TestServer;
using testing::free_loopback_port;

// Debian's nginx in front of two nodes, set up as the example site is
// (without TLS): the nodes believe its X-Forwarded-For.
class Proxied : public ::testing::Test {
 protected:
  static Options node_options() {
    auto options = TestServer::quiet_options();
    options.trusted_proxies = {"127.0.0.1"};
    options.rate_per_minute = 1;
    options.rate_burst = 3;
    return options;
  }

  void SetUp() override {
    if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    port_ = free_loopback_port();
    std::string d = dir_.path();
    std::ofstream(d + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1;\n"
        << "pid " << d << "/nginx.pid; error_log " << d << "/error.log;\n"
        << "events { worker_connections 256; }\n"
        << "http { access_log off;\n"
        << "  client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/f; uwsgi_temp_path " << d << "/u; scgi_temp_path " << d << "/s;\n"
        << "  upstream nodes { server 127.0.0.1:" << a_.port() << "; server 127.0.0.1:" << b_.port()
        << "; keepalive 8; }\n"
        << "  server { listen 127.0.0.1:" << port_ << ";\n"
        << "    client_max_body_size 320k; large_client_header_buffers 4 32k;\n"
        << "    location / { proxy_pass http://nodes; proxy_http_version 1.1;\n"
        << "      proxy_set_header Connection \"\";\n"
        << "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for; } } }\n";
    std::string conf = d + "/nginx.conf";
    std::vector<std::string> args = {"/usr/sbin/nginx", "-c", conf, "-p", d, "-e", d + "/error.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    auto deadline = steady_clock::now() + seconds(10);
    while (steady_clock::now() < deadline) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port_);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(milliseconds(20));
    }
    FAIL() << "nginx did not start";
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  testing::TempDir dir_;
  std::string db_ = TestPostgres::shared().fresh_url();
  TestServer a_{node_options(), db_};
  TestServer b_{node_options(), db_};
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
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
  std::string friend_ = joined.json()["token"];
  long long revision = joined.json()["room"]["revision"];
  // Polls alternate between the nodes; each must see the change promptly.
  auto poll = [&](const std::string& who) {
    return testing::call(port_, "GET", "/api/room?since=" + std::to_string(revision), std::nullopt,
                         {{"Authorization", "Bearer " + friend_}, {"X-Forwarded-For", who}});
  };
  for (int i = 0; i < 2; ++i) EXPECT_EQ(poll("203.0.113." + std::to_string(10 + i)).status, 204);
  auto changed = testing::call(port_, "PATCH", "/api/profile", R"({"status":"away"})",
                               {{"Authorization", "Bearer " + owner}, {"X-Forwarded-For", "203.0.113.3"}});
  ASSERT_EQ(changed.status, 200);
  auto start = steady_clock::now();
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
  for (int i = 0; i < 8; ++i) limited += status_as("198.51.100.7") == 429;
  EXPECT_GE(limited, 2);
  EXPECT_NE(status_as("198.51.100.8"), 429);
}

TEST_F(Proxied, RefusalsFromTheNodesKeepTheirCorsThroughTheProxy) {
  std::vector<std::pair<std::string, std::string>> origin = {{"Origin", "tamber://localhost"}};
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
