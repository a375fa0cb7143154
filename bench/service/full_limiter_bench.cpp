// An honest member's poll while a flood of new client addresses arrives at
// a rate-limit table that is already full, over loopback against the real
// service. Every flood request comes through a trusted proxy (the bench
// itself) with an X-Forwarded-For naming an address never seen before, so
// each one makes the tables take in a newcomer. The flood asks to create a
// room (with a body that is then refused, so no room is made): the budget
// for that refills slowly, so a bucket spent once stays in its table for
// minutes. What matters is how long the honest poll waits for the one io
// thread.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/service.h"

namespace tamber::service {
namespace {

using Steady = std::chrono::steady_clock;

// The table's size in the service (its default).
constexpr int kTableSize = 65536;
// Flood requests sent at once on one connection, and how many connections
// send them.
constexpr int kPipelined = 32;
constexpr int kFloodConnections = 2;

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot connect");
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

// Reads until `answers` whole answers have come (each ends its head with a
// blank line and carries a Content-Length, or none for a 204); the body of
// the last one, when it has one.
std::string read_answers(int fd, int answers, std::string& held) {
  std::string last_body;
  char buffer[65536];
  while (answers > 0) {
    auto head_end = held.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      auto cl = held.find("Content-Length: ");
      if (cl != std::string::npos && cl < head_end) length = std::stoul(held.substr(cl + 16));
      if (held.size() >= head_end + 4 + length) {
        last_body = held.substr(head_end + 4, length);
        held.erase(0, head_end + 4 + length);
        --answers;
        continue;
      }
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) throw std::runtime_error("connection ended");
    held.append(buffer, static_cast<std::size_t>(n));
  }
  return last_body;
}

std::string request(const std::string& method, const std::string& target, const std::string& client,
                    const std::string& extra = "", const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + client + "\r\n" + extra;
  if (!body.empty()) {
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

// A new address for each n: 10.0.0.0/8 and on into further /8s.
std::string address(std::uint32_t n) {
  in_addr a{htonl(0x0A000000u + n)};
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, text, sizeof text);
}

struct Running {
  Running() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tamber-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    Options options;
    options.listen_port = 0;
    options.db_path = dir + "/rooms.db";
    options.log_requests = false;
    options.durability = Durability::process_crash;
    options.trusted_proxies = {"127.0.0.1"};
    auto opened = Service::open(options, clock);
    if (!opened) throw std::runtime_error(opened.error());
    service = std::move(*opened);
    thread = std::thread([this] { service->run(); });
  }
  ~Running() {
    service->stop();
    thread.join();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  SystemClock clock;
  std::unique_ptr<Service> service;
  std::thread thread;
};

void BM_HonestPollAtAFullLimiterTable(benchmark::State& state) {
  Running running;
  const std::uint16_t port = running.service->port();
  const std::string honest = "192.0.2.1";

  int member = connect_to(port);
  std::string member_held;
  send_all(member, request("POST", "/api/rooms", honest, "", R"({"name":"a","title":"b"})"));
  auto created = nlohmann::json::parse(read_answers(member, 1, member_held));
  const std::string token = created["token"];
  const std::string poll =
      request("GET", "/api/room?since=" + std::to_string(created["room"]["revision"].get<long long>()), honest,
              "Authorization: Bearer " + token + "\r\n");

  // Fill the table: every address once, answered 400 (or 429 once everyone's
  // budget is spent) but counted in the client's own budget first.
  std::atomic<std::uint32_t> next{1};
  auto flood = [&](int fd, std::string& held, int count) {
    std::string batch;
    for (int i = 0; i < count; ++i) batch += request("POST", "/api/rooms", address(next++), "", "{}");
    send_all(fd, batch);
    read_answers(fd, count, held);
  };
  {
    int fd = connect_to(port);
    std::string held;
    while (next < kTableSize + 16) flood(fd, held, 256);
    ::close(fd);
  }

  // From here on every flood request is a newcomer at a full table.
  std::atomic<bool> stop{false};
  std::atomic<long> flooded{0};
  std::vector<std::thread> flooders;
  for (int c = 0; c < kFloodConnections; ++c) {
    flooders.emplace_back([&] {
      int fd = connect_to(port);
      std::string held;
      while (!stop) {
        flood(fd, held, kPipelined);
        flooded += kPipelined;
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::vector<double> ms;
  const auto began = Steady::now();
  for (auto _ : state) {
    auto start = Steady::now();
    send_all(member, poll);
    read_answers(member, 1, member_held);
    auto took = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    ms.push_back(took);
    state.SetIterationTime(took / 1000.0);
  }
  const double seconds = std::chrono::duration<double>(Steady::now() - began).count();
  stop = true;
  for (auto& t : flooders) t.join();
  ::close(member);

  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
  state.counters["newcomers_per_s"] = static_cast<double>(flooded) / seconds;
}
BENCHMARK(BM_HonestPollAtAFullLimiterTable)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamber::service

BENCHMARK_MAIN();
