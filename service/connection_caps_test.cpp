#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/test_server.h"

namespace tamber::service {
namespace {

using testing::TestServer;

// A loopback connection from a source address of the test's choosing
// (anything in 127.0.0.0/8 reaches the service's 127.0.0.1).
class From {
 public:
  From(const char* source, std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  }
  ~From() { ::close(fd_); }
  bool connected() const { return connected_; }

  // The answer to a health probe, or to nothing at all when `ask` is false:
  // what arrives until the service closes or 3 s pass.
  bool send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string exchange(bool ask, int wait_ms = 3000) {
    if (ask) {
      std::string probe = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      if (::send(fd_, probe.data(), probe.size(), MSG_NOSIGNAL) < 0) return "send failed";
    }
    std::string got;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, wait_ms) > 0) {
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::vector<std::unique_ptr<From>> hold(const char* source, std::uint16_t port, int count) {
  std::vector<std::unique_ptr<From>> held;
  for (int i = 0; i < count; ++i) held.push_back(std::make_unique<From>(source, port));
  return held;
}

// Idle connections cost descriptors: one client may hold only so many, and
// the next is told so at once instead of being left hanging.
TEST(ConnectionCaps, OneClientHoldsOnlySoManyConnections) {
  auto options = TestServer::quiet_options();
  options.max_connections_per_client = 4;
  options.trusted_proxies = {"127.0.0.3"};
  TestServer server(options);
  auto held = hold("127.0.0.2", server.port(), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  From over("127.0.0.2", server.port());
  std::string refused = over.exchange(false);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 429 ")) << refused;
  EXPECT_NE(refused.find(R"({"error":"rate_limited"})"), std::string::npos) << refused;
  // Other clients, and a trusted proxy carrying many, go on.
  EXPECT_TRUE(From("127.0.0.1", server.port()).exchange(true).starts_with("HTTP/1.1 200 "));
  auto proxied = hold("127.0.0.3", server.port(), 6);
  EXPECT_TRUE(proxied.back()->exchange(true).starts_with("HTTP/1.1 200 "));
  // A connection that ends frees its place.
  held.pop_back();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(From("127.0.0.2", server.port()).exchange(true).starts_with("HTTP/1.1 200 "));
}

TEST(ConnectionCaps, TheServiceHoldsOnlySoManyConnections) {
  auto options = TestServer::quiet_options();
  options.max_connections = 6;
  TestServer server(options);
  std::vector<std::unique_ptr<From>> held;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (auto& c : hold(source, server.port(), 2)) held.push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string refused = From("127.0.0.5", server.port()).exchange(false);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_NE(refused.find(R"({"error":"server_busy"})"), std::string::npos) << refused;
  held.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(From("127.0.0.5", server.port()).exchange(true).starts_with("HTTP/1.1 200 "));
}

// Many bodies left unfinished at once: memory for them is bounded in all,
// not only per request.
TEST(ConnectionCaps, BytesHeldForUnfinishedRequestsAreBoundedInAll) {
  auto options = TestServer::quiet_options();
  options.max_buffered_mb = 1;
  TestServer server(options);
  const std::string head =
      "POST /api/rooms HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 250000\r\n\r\n";
  const std::string part(240000, ' ');
  std::vector<std::unique_ptr<From>> senders;
  std::vector<std::string> answers;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    senders.push_back(std::make_unique<From>(source, server.port()));
    ASSERT_TRUE(senders.back()->send(head + part));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::size_t busy = 0;
  for (auto& s : senders) {
    std::string got = s->exchange(false, 300);
    if (got.starts_with("HTTP/1.1 503 ")) {
      ++busy;
      EXPECT_NE(got.find(R"({"error":"server_busy"})"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, "");  // still waiting for the rest of its body
    }
  }
  // Four bodies fit in 1 MiB, the fifth does not.
  EXPECT_EQ(busy, 1u);
  // What the refused one held is free again: an ordinary request goes through.
  EXPECT_TRUE(From("127.0.0.1", server.port()).exchange(true).starts_with("HTTP/1.1 200 "));
}

}  // namespace
}  // namespace tamber::service
