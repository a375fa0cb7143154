#include "service/http_server.h"

#include <utility>  // Boost 1.74's asio headers need it first under GCC 12

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <iostream>

#include "service/listener.h"

namespace tamber::service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

HttpServer::HttpServer(asio::io_context& io, RequestHandler& handler, ServerLimits limits)
    : io_(io),
      acceptor_(io),
      retry_(io),
      connections_(ConnectionSet::create(handler, limits)),
      metrics_(limits.metrics) {}

HttpServer::~HttpServer() {
  if (spare_ >= 0) ::close(spare_);
}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(asio::io_context& io,
                                                     const std::string& host,
                                                     std::uint16_t port, RequestHandler& handler,
                                                     ServerLimits limits) {
  std::unique_ptr<HttpServer> server(new HttpServer(io, handler, limits));
  auto bound = listen_on(server->acceptor_, host, port);
  if (!bound) return fail(bound.error());
  server->port_ = *bound;
  return server;
}

void HttpServer::start() {
  spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  accept();
}

void HttpServer::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || connections_->stopping()) return;
    if (ec) {
      // Out of descriptors (or memory) the pending connection stays queued and
      // accepting again at once would fail again at once: wait a moment so the
      // loop does not spin while open connections finish. Out of descriptors,
      // the spare one lets the waiting connection be taken and closed at once,
      // so its client learns now instead of at its own timeout.
      const bool out_of_files = ec == asio::error::no_descriptors || ec.value() == ENFILE;
      if (out_of_files && spare_ >= 0) {
        ::close(spare_);
        int taken = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (taken >= 0) ::close(taken);
        spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (auto* m = metrics_) m->connection_refused(Metrics::ConnectionRefusal::descriptors);
      }
      connections_->log_line("accept failed: " + ec.message());
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](boost::system::error_code wait_ec) {
        if (!wait_ec && !connections_->stopping()) accept();
      });
      return;
    }
    connections_->serve(std::move(socket));
    accept();
  });
}

void HttpServer::stop() {
  connections_->stop();
  boost::system::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
}

}  // namespace tamber::service
