#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "service/clock.h"
#include "service/options.h"
#include "service/service.h"

namespace tamber::service::testing {

class FakeClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_.load()));
  }
  // Budgets see the same seconds: nothing refills until the test says so.
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds_.load()));
  }
  void advance(std::chrono::seconds by) { seconds_ += by.count(); }

 private:
  std::atomic<long long> seconds_{1'800'000'000};  // 2027-01-15T08:00:00Z
};

// Asks `done` every 10 ms until it holds or `limit` has passed; its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A loopback port nothing listens on at the moment of asking, for a server
// the test starts itself.
std::uint16_t free_loopback_port();

// A fresh folder under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A fresh database of the engine this test binary runs on: a file in `dir`
// (SQLite) or a schema of its own (PostgreSQL).
std::string fresh_database(const TempDir& dir);

// The real service in this process on a free loopback port, with its own
// database and a clock the test controls.
class TestServer {
 public:
  explicit TestServer(Options options = quiet_options());
  // On a database of the test's choosing, e.g. one shared with another node.
  TestServer(Options options, std::string db);
  ~TestServer();

  std::uint16_t port() const { return service_->port(); }
  FakeClock& clock() { return clock_; }
  const std::string& db_path() const { return options_.db_path; }
  // Stops and starts again on the same database (and a new port).
  void restart();
  Service& service() { return *service_; }

  static Options quiet_options();

 private:
  void start();
  void stop();

  TempDir dir_;
  Options options_;
  FakeClock clock_;
  std::unique_ptr<Service> service_;
  std::thread thread_;
};

}  // namespace tamber::service::testing
