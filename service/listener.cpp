/*
 * Opens a TCP acceptor on a numeric IP address and port, and returns either the port actually
 * bound or an error that names the failed step.
 */
#include "service/listener.h"

#include <utility>  // Boost 1.74's asio headers need it first under GCC 12

namespace tamber::service {

namespace asio = boost::asio;

Result<std::uint16_t> listen_on(asio::ip::tcp::acceptor& a, const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  // make_address parses only literal IPv4 or IPv6 addresses, so a host name fails here.
  auto address = asio::ip::make_address(host, ec);
  if (ec) return fail("bad listen address " + host + ": " + ec.message());
  asio::ip::tcp::endpoint endpoint(address, port);
  if (a.open(endpoint.protocol(), ec); ec) return fail("cannot open socket: " + ec.message());
  // A failure to set reuse_address does not stop the listener; bind overwrites ec.
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (a.bind(endpoint, ec); ec) {
    return fail("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
  }
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return fail("cannot listen: " + ec.message());
  }
  // With port 0 this is the port the OS chose.
  return a.local_endpoint().port();
}

}  // namespace tamber::service
