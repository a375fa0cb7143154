#include "service/http_connection.h"

#include <utility>  // Boost 1.74's asio headers need it first under GCC 12

#include <iostream>

#include "service/connection.h"
#include "service/readiness_watch.h"
#include "service/request_reader.h"

namespace tamber::service {

namespace {
// The one read buffer: a whole poll, or a good piece of a large body.
constexpr std::size_t kReadBuffer = 64 * 1024;
}  // namespace

ConnectionSet::ConnectionSet(RequestHandler& handler, ServerLimits limits)
    : handler_(handler), limits_(limits), read_buffer_(kReadBuffer) {}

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
  std::make_shared<Connection>(std::move(socket), shared_from_this())->start();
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
