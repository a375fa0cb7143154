#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "service/http_connection.h"
#include "service/request_handler.h"
#include "common/result.h"

namespace tamber::service {

// HTTP/1.1 on one io_context thread: every connection is a chain of async
// operations, so a kept-alive poller costs a socket and a few flags, not a
// thread or a buffer.
class HttpServer {
 public:
  static Result<std::unique_ptr<HttpServer>> bind(boost::asio::io_context& io,
                                                  const std::string& host,
                                                  std::uint16_t port, RequestHandler& handler,
                                                  ServerLimits limits);
  ~HttpServer();

  std::uint16_t port() const { return port_; }
  void start();
  // Stops accepting and closes every connection once its current answer is out.
  // Must run on the io_context thread.
  void stop();

 private:
  HttpServer(boost::asio::io_context& io, RequestHandler& handler, ServerLimits limits);
  void accept();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  // Kept open to be let go when descriptors run out: with it the pending
  // connection can be taken and closed, rather than left to wait unanswered.
  int spare_ = -1;
  std::uint16_t port_ = 0;
  std::shared_ptr<ConnectionSet> connections_;
  Metrics* metrics_ = nullptr;
};

}  // namespace tamber::service
