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

#include "service/test_client.h"
#include "service/test_photo.h"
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

// What has arrived on each connection so far, read without waiting.
std::size_t refused_count(std::vector<std::unique_ptr<From>>& held, std::vector<std::string>& got,
                          const std::string& status) {
  got.resize(held.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    got[i] += held[i]->exchange(false, 0);
    if (got[i].starts_with(status)) ++n;
  }
  return n;
}

// One client's many unfinished bodies spend its own share of the buffer cap
// and no more: another member's request still has room.
TEST(ConnectionCaps, OneClientCannotStarveAnotherMembersPatch) {
  auto options = TestServer::quiet_options();
  options.max_buffered_mb = 4;
  TestServer server(options);
  const std::string token = testing::Client(server.port()).create()["token"];
  // Each announces a whole body's length, for which room is made at once.
  const std::string head =
      "PATCH /api/profile HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 250000\r\n\r\n";
  const std::string part(20000, ' ');
  std::vector<std::unique_ptr<From>> hog;
  for (int i = 0; i < 256; ++i) {
    hog.push_back(std::make_unique<From>("127.0.0.2", server.port()));
    ASSERT_TRUE(hog.back()->send(head + part));
  }
  // Its share is an eighth of 4 MiB, or one whole request at the least:
  // two of them fit, every other one is told to slow down.
  std::vector<std::string> got;
  ASSERT_TRUE(testing::wait_until([&] { return refused_count(hog, got, "HTTP/1.1 429 ") >= 254; },
                                  std::chrono::seconds(30)))
      << refused_count(hog, got, "HTTP/1.1 429 ") << " refused; " << refused_count(hog, got, "HTTP/1.1 503 ") << " busy";
  for (const auto& g : got) {
    if (!g.empty()) EXPECT_NE(g.find(R"({"error":"rate_limited"})"), std::string::npos) << g;
  }
  // Another member's photo goes through while the hog holds its share.
  const std::string photo = testing::jpeg_base64_of_length(120000);
  auto reply = testing::call(server.port(), "PATCH", "/api/profile", R"({"photo":")" + photo + "\"}",
                             {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(reply.status, 200) << reply.body;
}

// Heads arriving slowly are held memory too: they count toward both caps.
TEST(ConnectionCaps, UnfinishedHeadsAreCountedAndRefused) {
  auto options = TestServer::quiet_options();
  options.max_buffered_mb = 1;
  TestServer server(options);
  const std::string unfinished = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(15 * 1024, 'p');
  // One client: its share (here one whole request's worth, 0.5 MiB) holds
  // at most about 36 heads of 15 KiB; the rest are refused as its own excess.
  std::vector<std::unique_ptr<From>> one;
  for (int i = 0; i < 64; ++i) {
    one.push_back(std::make_unique<From>("127.0.0.2", server.port()));
    ASSERT_TRUE(one.back()->send(unfinished));
  }
  std::vector<std::string> got;
  ASSERT_TRUE(testing::wait_until([&] { return refused_count(one, got, "HTTP/1.1 429 ") >= 64 - 36; },
                                  std::chrono::seconds(30)))
      << refused_count(one, got, "HTTP/1.1 429 ") << " refused";
  // Many clients: past the 1 MiB of everyone together, the service is busy.
  std::vector<std::unique_ptr<From>> many;
  for (int i = 0; i < 80; ++i) {
    many.push_back(std::make_unique<From>(("127.0.1." + std::to_string(i + 1)).c_str(), server.port()));
    ASSERT_TRUE(many.back()->send(unfinished));
  }
  // Those still held hold no more than the cap between them.
  std::vector<std::string> got_many;
  auto held = [&] {
    std::size_t n = 0;
    refused_count(one, got, "");
    refused_count(many, got_many, "");
    for (const auto& g : got) n += g.empty();
    for (const auto& g : got_many) n += g.empty();
    return n;
  };
  ASSERT_TRUE(testing::wait_until(
      [&] { return refused_count(many, got_many, "HTTP/1.1 503 ") > 0 && held() * 15 * 1024 <= 1024 * 1024; },
      std::chrono::seconds(30)))
      << held() << " held";
  for (const auto& g : got_many) {
    if (!g.empty()) EXPECT_NE(g.find(R"({"error":"server_busy"})"), std::string::npos) << g;
  }
}

}  // namespace
}  // namespace tamber::service
