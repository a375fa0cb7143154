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
// own that LISTENs on the rooms channel. Connecting, the LISTEN and the
// waiting are all driven by the io_context on the connection's socket, so the
// feed never blocks the io thread, whatever the server does; a connection
// attempt the server leaves unanswered is given up at the timeout and tried
// again. Announcements are not replayed after a lost connection, so the
// owner hears when listening starts (again) and can check what it holds.
class ChangeFeed {
 public:
  // `own`: the announcement names this node.
  using Changed = std::function<void(const std::string& room_id, std::int64_t revision, bool own)>;
  using Listening = std::function<void(bool listening)>;

  // Announcements that name `origin` are this node's own, and say so.
  ChangeFeed(boost::asio::io_context& io, std::string url, std::chrono::milliseconds timeout,
             std::string origin, Changed changed, Listening listening);
  ~ChangeFeed();

  // Starts connecting; failures are retried in the background.
  void start();
  void stop();
  bool listening() const { return listening_; }

 private:
  void connect();
  void step(int polling_status);
  void watch_socket();
  void send_listen();
  void flush();
  void wait();
  void readable();
  void lost(const std::string& why);
  void retry_later();
  void close();
  // Every change of state passes here.
  void set_listening(bool listening);

  boost::asio::io_context& io_;
  std::string url_;
  std::chrono::milliseconds timeout_;
  std::string origin_;
  Changed changed_;
  Listening on_listening_;
  pg_conn* conn_ = nullptr;
  std::unique_ptr<boost::asio::posix::stream_descriptor> socket_;
  boost::asio::steady_timer retry_;
  boost::asio::steady_timer deadline_;
  unsigned attempt_ = 0;  // ignores callbacks of an attempt given up
  bool listening_ = false;
  bool awaiting_listen_ = false;
  bool reported_ = false;  // this outage is in the log already
  bool stopped_ = false;
};

}  // namespace tamber::service
