/*
 * Runs the real service inside the test process, with a database of its own and a clock the test
 * moves. It also holds small helpers: polling for a condition, finding a free loopback port and
 * making a temporary folder. start opens the service and runs its loop on a thread. stop tells the
 * loop to end, joins the thread and drops the service. restart does the two in turn on the same
 * database path.
 */
#include "service/test_server.h"

#include "service/test_postgres.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace tamber::service::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition that turns true during the final sleep still
  // counts.
  return done();
}

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path() / "tamber-service-XXXXXX";
  std::string pattern = base.string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string fresh_database(const TempDir& dir) {
#if TAMBER_TEST_POSTGRES
  (void)dir;
  return TestPostgres::shared().fresh_url();
#else
  return dir.path() + "/rooms.db";
#endif
}

Options TestServer::quiet_options() {
  Options options;
  options.listen_port = 0;
  options.log_requests = false;
  options.rate_per_minute = 0;
  options.enroll_per_hour = 0;
  options.service_enroll_per_hour = 0;
  options.durability = Durability::process_crash;
  return options;
}

TestServer::TestServer(Options options) : options_(std::move(options)) {
#if TAMBER_TEST_POSTGRES
  // Each server gets a schema URL of its own from the shared PostgreSQL helper, or else a file
  // inside its own TempDir.
  options_.db_path = TestPostgres::shared().fresh_url();
#else
  options_.db_path = dir_.path() + "/rooms.db";
#endif
  start();
}

TestServer::TestServer(Options options, std::string db) : options_(std::move(options)) {
  options_.db_path = std::move(db);
  start();
}

TestServer::~TestServer() { stop(); }

void TestServer::start() {
  auto service = Service::open(options_, clock_);
  if (!service) throw std::runtime_error(service.error());
  service_ = std::move(*service);
  // The thread captures this, so the TestServer must outlive the thread; stop joins it before the
  // service is dropped.
  thread_ = std::thread([this] { service_->run(); });
}

void TestServer::stop() {
  // Returns early when no service is held, so a second stop, as from the destructor after a stop,
  // does nothing.
  if (!service_) return;
  service_->stop();
  thread_.join();
  service_.reset();
}

void TestServer::restart() {
  stop();
  start();
}

}  // namespace tamber::service::testing
