#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

struct pg_conn;

namespace tamber::service {

// The other nodes' commits, as PostgreSQL announces them: a connection of its
// own that LISTENs on the rooms channel and is watched by the io_context, so
// waiting costs no thread. Announcements are not replayed after a lost
// connection, so losing it, and getting it back, both report a reset: what
// was kept in memory may be stale.
class ChangeFeed {
 public:
  using Changed = std::function<void(const std::string& room_id, std::int64_t revision)>;
  using Reset = std::function<void()>;

  ChangeFeed(boost::asio::io_context& io, std::string url, Changed changed, Reset reset);
  ~ChangeFeed();

  // Connects now; a failure is retried in the background.
  void start();
  void stop();
  bool listening() const { return conn_ != nullptr; }

 private:
  bool connect();
  void wait();
  void readable();
  void lost();
  void retry_later();
  void close();

  boost::asio::io_context& io_;
  std::string url_;
  Changed changed_;
  Reset reset_;
  pg_conn* conn_ = nullptr;
  std::unique_ptr<boost::asio::posix::stream_descriptor> socket_;
  boost::asio::steady_timer retry_;
  bool stopped_ = false;
};

}  // namespace tamber::service
