#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "service/api.h"
#include "service/metrics.h"
#include "shell/core/result.h"

namespace tamber::service {

struct ServerLimits {
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::milliseconds idle_timeout{30000};
  std::size_t body_limit = 256 * 1024;
  std::size_t header_limit = 16 * 1024;
  bool log_requests = true;
  // Polls answered 204 are most of the traffic; they are logged only on request.
  bool log_polls = false;
  Metrics* metrics = nullptr;  // none: not counted
};

// HTTP/1.1 on one io_context thread: every connection is a chain of async
// operations, so a kept-alive poller costs a socket and a buffer, not a thread.
class HttpServer {
 public:
  static Result<std::unique_ptr<HttpServer>> bind(boost::asio::io_context& io,
                                                  const std::string& host,
                                                  std::uint16_t port, Api& api,
                                                  ServerLimits limits);
  ~HttpServer();

  std::uint16_t port() const { return port_; }
  void start();
  // Stops accepting and closes every connection once its current answer is out.
  // Must run on the io_context thread.
  void stop();

  struct Connections;

 private:
  HttpServer(boost::asio::io_context& io, Api& api, ServerLimits limits);
  void accept();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  Api& api_;
  ServerLimits limits_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Connections> connections_;
};

}  // namespace tamber::service
