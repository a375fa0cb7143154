/*
 * Serves the metrics on a listener of their own. MetricsServer accepts connections and hands each
 * socket to a ScrapeExchange, which reads one request, answers it and shuts the socket. Only GET
 * or HEAD of /metrics gets the scrape; other targets get 404 and other methods 405. Each exchange
 * stays alive through the shared_from_this pointer captured in its pending handler. bind must come
 * before start, and stop closes the acceptor and cancels the retry timer.
 */
#include "service/metrics_server.h"

#include <utility>  // Boost 1.74's asio headers need it first under GCC 12

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "service/listener.h"

namespace tamber::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kScrapeTimeout = std::chrono::seconds(10);

struct ScrapeExchange : std::enable_shared_from_this<ScrapeExchange> {
  ScrapeExchange(tcp::socket socket, Metrics& metrics) : stream(std::move(socket)), metrics(metrics) {}

  void start() {
    // The deadline is never reset, so the read and the write share the same ten seconds; when it
    // passes, the pending operation fails.
    stream.expires_after(kScrapeTimeout);
    http::async_read(stream, buffer, request,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       // After a read error or timeout nothing more is queued, so the exchange and
                       // its socket are released.
                       if (!ec) self->answer();
                     });
  }

  void answer() {
    const bool known = request.target() == "/metrics";
    const bool readable = request.method() == http::verb::get || request.method() == http::verb::head;
    response.version(11);
    // One request per connection: the answer says the connection closes, and the socket is shut
    // once the answer has been written.
    response.keep_alive(false);
    if (!known) {
      response.result(http::status::not_found);
      response.set(http::field::content_type, "text/plain");
      response.body() = "not found\n";
    } else if (!readable) {
      response.result(http::status::method_not_allowed);
      response.set(http::field::allow, "GET, HEAD");
    } else {
      response.result(http::status::ok);
      response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      response.body() = metrics.scrape();
    }
    // Content-Length is set from the body before HEAD clears it, so a HEAD answer declares the
    // length a GET would have sent.
    response.prepare_payload();
    if (request.method() == http::verb::head) response.body().clear();
    http::async_write(stream, response, [self = shared_from_this()](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  beast::tcp_stream stream;
  Metrics& metrics;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::response<http::string_body> response;
};

}  // namespace

MetricsServer::MetricsServer(asio::io_context& io, Metrics& metrics) : acceptor_(io), retry_(io), metrics_(metrics) {}

Result<std::unique_ptr<MetricsServer>> MetricsServer::bind(asio::io_context& io, const std::string& host,
                                                           std::uint16_t port, Metrics& metrics) {
  std::unique_ptr<MetricsServer> server(new MetricsServer(io, metrics));
  auto bound = listen_on(server->acceptor_, host, port);
  if (!bound) return fail("metrics: " + bound.error());
  server->port_ = *bound;
  return server;
}

void MetricsServer::start() { accept(); }

void MetricsServer::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // operation_aborted comes from stop closing the acceptor; returning without accepting again
    // ends the loop.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors: accepting again at once would fail at once.
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && acceptor_.is_open()) accept();
      });
      return;
    }
    // The exchange owns itself through its shared_ptr and the server keeps no list of exchanges,
    // so stop does not end scrapes already under way.
    std::make_shared<ScrapeExchange>(std::move(socket), metrics_)->start();
    accept();
  });
}

void MetricsServer::stop() {
  beast::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
}

}  // namespace tamber::service
