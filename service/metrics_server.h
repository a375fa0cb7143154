#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "service/metrics.h"
#include "common/result.h"

namespace tamber::service {

// GET /metrics on a listener of its own, so that the public port never
// exposes it: an operator binds it to a private address that only the
// scraper reaches. One answer per connection; scrapes are rare.
class MetricsServer {
 public:
  static Result<std::unique_ptr<MetricsServer>> bind(boost::asio::io_context& io,
                                                     const std::string& host, std::uint16_t port,
                                                     Metrics& metrics);
  std::uint16_t port() const { return port_; }
  void start();
  void stop();

 private:
  MetricsServer(boost::asio::io_context& io, Metrics& metrics);
  void accept();

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  Metrics& metrics_;
  std::uint16_t port_ = 0;
};

}  // namespace tamber::service
