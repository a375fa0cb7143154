// How a connection gives its answers: written at once where the socket takes
// them, the rest through the io loop; downloads piece by piece; a refusal
// followed by a bounded linger.
#include "service/connection.h"

#include <utility>  // Boost 1.74's asio headers need it first under GCC 12

#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <cerrno>
#include <iostream>

#include "service/request_log.h"
#include "service/response_head.h"

namespace tamber::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// How long, and how much, a refused request's remaining bytes are read and
// dropped before its connection is closed.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// Send buffer of a connection carrying a download.
constexpr int kDownloadSendBuffer = 128 * 1024;

using FileResponse = http::response<http::file_body>;

}  // namespace

// A large download over a slow line may take far longer than any fixed
// deadline; what must not happen is a stall. So the deadline is renewed for
// every piece that leaves, and only a client that stops reading is cut.
struct Connection::FileTransfer {
  FileResponse response;
  http::response_serializer<http::file_body> serializer;
  explicit FileTransfer(FileResponse r) : response(std::move(r)), serializer(response) {}
};

// Writes the answer. True when it is out whole and the connection goes on.
bool Connection::answer(Response response) {
  Exchange& ex = *exchange_;
  ex.keep_alive = ex.keep_alive && !stopping_;
  ex.status = response.status;
  if (response.file_path) {
    http::file_body::value_type file;
    beast::error_code ec;
    file.open(response.file_path->c_str(), beast::file_mode::scan, ec);
    if (ec) {
      response = error_response("not_found");
      ex.status = response.status;
    } else if (ex.method == "HEAD") {
      response.body.clear();
      return write(response, file.size());
    } else {
      FileResponse res;
      res.result(static_cast<unsigned>(response.status));
      for (const auto& [name, value] : response.headers) res.insert(name, value);
      res.keep_alive(ex.keep_alive);
      res.body() = std::move(file);
      res.prepare_payload();
      send_file(std::make_shared<FileTransfer>(std::move(res)));
      return false;
    }
  }
  // A 204 or 304 has no Content-Length, which HTTP forbids on them.
  bool has_body = response.status != 204 && response.status != 304;
  std::optional<std::uint64_t> length;
  if (has_body) length = response.body.size();
  if (ex.method == "HEAD" || !has_body) response.body.clear();
  return write(response, length);
}

// The head and the body leave in one gathered write, straight from where
// they were made; only what the socket does not take is kept.
bool Connection::write(Response& response, std::optional<std::uint64_t> length) {
  Exchange& ex = *exchange_;
  std::string& head = set_->head_;
  write_response_head(response, ex.keep_alive, length, head);
  beast::error_code ec;
  std::size_t n = send_now(head, response.body, ec);
  if (ec) return finished(ec);
  if (n == head.size() + response.body.size()) return finished({});
  ex.unsent_head = head.substr(std::min(n, head.size()));
  ex.body_sent = n > head.size() ? n - head.size() : 0;
  ex.body = std::move(response.body);
  drained_ = false;
  set_deadline(set_->limits_.request_timeout);
  std::array<asio::const_buffer, 2> rest{asio::buffer(ex.unsent_head),
                                         asio::buffer(ex.body) + ex.body_sent};
  asio::async_write(io_socket(), rest, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (self->finished(ec)) self->resume();
  });
  return false;
}

void Connection::send_file(std::shared_ptr<FileTransfer> transfer) {
  drained_ = false;
  // A socket is reported writable only once a third of its send buffer is
  // free, and the kernel grows that buffer to megabytes for a fast local
  // reader: a slow client could then take longer than the deadline to free
  // that much while reading all along. A bounded buffer keeps each wait short.
  beast::error_code ignored;
  io_socket().set_option(asio::socket_base::send_buffer_size(kDownloadSendBuffer), ignored);
  write_piece(std::move(transfer));
}

void Connection::write_piece(std::shared_ptr<FileTransfer> transfer) {
  set_deadline(set_->limits_.request_timeout);
  auto& serializer = transfer->serializer;
  http::async_write_some(
      socket_, serializer,
      [self = shared_from_this(), transfer = std::move(transfer)](beast::error_code ec,
                                                                std::size_t) mutable {
        if (!ec && !transfer->serializer.is_done()) return self->write_piece(std::move(transfer));
        if (self->finished(ec)) self->resume();
      });
}

// The answer is out (or failed). True when the connection goes on.
bool Connection::finished(beast::error_code ec) {
  if (Metrics* m = set_->limits_.metrics) {
    m->answered(exchange_->method, exchange_->path, exchange_->status, Clock::now() - started_);
  }
  log(ec);
  const bool refused = exchange_->refused;
  const bool keep_alive = exchange_->keep_alive;
  set_->keep_exchange(std::move(exchange_));
  if (!ec && refused && !stopping_) return linger(), false;
  if (ec || !keep_alive) return close(), false;
  return true;
}

// A refused request's body may still be on its way. Closing at once would
// reset the connection under it, and a proxy still sending that body would
// then answer its own 502 instead of our refusal. So stop sending, read and
// drop what arrives for a bounded time and amount, and only then close.
void Connection::linger() {
  if (::shutdown(handle(), SHUT_WR) != 0) return close();
  set_deadline(kLingerTime);
  drain();
}

void Connection::drain() {
  auto& buffer = set_->read_buffer_;
  for (;;) {
    ssize_t n = ::recv(handle(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n > 0) drained_bytes_ += static_cast<std::size_t>(n);
    if (n <= 0 || drained_bytes_ > kLingerBytes) return close();
  }
  io_socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (!self->open()) return;
    if (ec) return self->close();
    self->drain();
  });
}

void Connection::log(beast::error_code ec) {
  const auto& limits = set_->limits_;
  if (!limits.log_requests) return;
  const Exchange& e = *exchange_;
  // Answers to "anything newer?" are most of the traffic and say nothing.
  if (!limits.log_polls && e.method == "GET" && e.status == 204) return;
  auto elapsed = Clock::now() - started_;
  set_->log_line(request_log_line(std::chrono::system_clock::now(), e.method, e.path, e.status,
                                  std::chrono::duration_cast<std::chrono::microseconds>(elapsed),
                                  ec ? "unfinished" : ""));
}

}  // namespace tamber::service
