#include "service/http_connection.h"

#include <utility>  // Boost 1.74's asio headers need it first under GCC 12

#include <sys/socket.h>

#include <algorithm>
#include <iostream>
#include <optional>

#include "service/client_key.h"
#include "service/request_log.h"
#include "service/response_head.h"

#include "service/connection.h"
#include "service/readiness_watch.h"
#include "service/request_reader.h"

namespace tamber::service {

namespace {
// The one read buffer: a whole poll, or a good piece of a large body.
constexpr std::size_t kReadBuffer = 64 * 1024;
}  // namespace

ConnectionSet::ConnectionSet(RequestHandler& handler, ServerLimits limits)
    : handler_(handler),
      limits_(limits),
      // Never less than one whole request, whose body may take twice its
      // size while a chunked one grows.
      client_share_(std::max(limits.max_buffered / 8,
                             2 * (limits.body_limit + limits.header_limit) + RequestReader::kParsingCost)),
      read_buffer_(kReadBuffer),
      log_budget_(limits.log_lines_per_second, limits.log_lines_burst) {}

ConnectionSet::~ConnectionSet() {
  if (watch_) watch_->close();
}

std::shared_ptr<ConnectionSet> ConnectionSet::create(RequestHandler& handler, ServerLimits limits) {
  return std::shared_ptr<ConnectionSet>(new ConnectionSet(handler, limits));
}

void ConnectionSet::serve(boost::asio::ip::tcp::socket socket) {
  if (!watch_tried_) {
    watch_tried_ = true;
    // The watch holds no reference to the set: a report after the set is gone
    // finds nothing to call.
    auto opened = ReadinessWatch::open(socket.get_executor(),
                                       [weak = weak_from_this()](std::uint64_t id, bool ended) {
                                         if (auto self = weak.lock()) self->ready(id, ended);
                                       });
    if (opened) {
      watch_ = std::move(*opened);
    } else {
      std::clog << "waiting on each connection through the io loop: " << opened.error() << std::endl;
    }
  }
  std::string client;
  if (!admit(socket, client)) return;
  std::make_shared<Connection>(std::move(socket), shared_from_this(), std::move(client))->start();
}

bool ConnectionSet::admit(boost::asio::ip::tcp::socket& socket, std::string& client) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return false;  // gone already
  const bool proxy = limits_.proxies && limits_.proxies->contains(peer.address());
  client = proxy ? std::string() : client_key(peer.address().to_string(), limits_.ipv6_prefix);
  std::optional<Metrics::ConnectionRefusal> refusal;
  if (live_.size() >= limits_.max_connections) {
    refusal = Metrics::ConnectionRefusal::total;
  } else if (!proxy) {
    auto it = per_client_.find(client);
    if (it != per_client_.end() && it->second.connections >= limits_.max_connections_per_client) {
      refusal = Metrics::ConnectionRefusal::per_client;
    }
  }
  if (!refusal) {
    if (!proxy) ++per_client_[client].connections;
    return true;
  }
  // Said once, without reading the request: a client over its cap gets
  // 429, everyone over the service's 503; either way the connection ends.
  const bool per_client = *refusal == Metrics::ConnectionRefusal::per_client;
  Response answer = error_response(per_client ? "rate_limited" : "server_busy");
  answer.set("Retry-After", "1");
  std::string head;
  write_response_head(answer, false, answer.body.size(), head);
  head += answer.body;
  (void)::send(socket.native_handle(), head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
  if (limits_.metrics) limits_.metrics->connection_refused(*refusal);
  if (limits_.log_requests) {
    log_note(std::string("connection from ") + (per_client ? client : peer.address().to_string()) +
             (per_client ? " refused: over its connection cap" : " refused: the service is at its connection cap"));
  }
  return false;
}

void ConnectionSet::log_line(const std::string& line) {
  auto verdict = log_budget_.admit(limits_.clock ? limits_.clock->steady_now() : std::chrono::steady_clock::now());
  if (!verdict.write) {
    if (limits_.metrics) limits_.metrics->line_unlogged();
    return;
  }
  if (verdict.left_out > 0) {
    std::clog << log_note_line(std::chrono::system_clock::now(),
                               std::to_string(verdict.left_out) + " lines not logged")
              << '\n';
  }
  std::clog << line << std::endl;
}

void ConnectionSet::log_note(std::string_view note) {
  log_line(log_note_line(std::chrono::system_clock::now(), note));
}

void ConnectionSet::released(const std::string& client) {
  if (client.empty()) return;
  auto it = per_client_.find(client);
  if (it != per_client_.end() && --it->second.connections == 0) per_client_.erase(it);
}

void ConnectionSet::ready(std::uint64_t id, bool ended) {
  Connection* found = live_.find(id);
  if (!found) return;
  // Held for the call: reading may close the connection and let it go.
  if (auto connection = found->weak_from_this().lock()) connection->on_readable(ended);
}

std::unique_ptr<RequestReader> ConnectionSet::take_reader() {
  if (spare_reader_) return std::move(spare_reader_);
  return std::make_unique<RequestReader>(limits_.body_limit, limits_.header_limit);
}

void ConnectionSet::keep_reader(std::unique_ptr<RequestReader> reader) {
  if (!spare_reader_ && reader->reusable()) spare_reader_ = std::move(reader);
}

std::unique_ptr<Exchange> ConnectionSet::take_exchange() {
  if (!spare_exchange_) return std::make_unique<Exchange>();
  auto exchange = std::move(spare_exchange_);
  *exchange = Exchange{};
  return exchange;
}

void ConnectionSet::keep_exchange(std::unique_ptr<Exchange> exchange) {
  if (spare_exchange_) return;
  // A large answer's unsent rest is not kept for the next one.
  std::string().swap(exchange->body);
  std::string().swap(exchange->unsent_head);
  spare_exchange_ = std::move(exchange);
}

void ConnectionSet::stop() {
  stopping_ = true;
  // Copied first: closing may release a connection and change the set.
  for (auto* c : live_.items()) c->shut();
  if (watch_) watch_->close();
}

std::vector<ConnectionSet::State> ConnectionSet::states() const {
  std::vector<State> out;
  for (auto* c : live_.items()) out.push_back(c->state());
  return out;
}

}  // namespace tamber::service
