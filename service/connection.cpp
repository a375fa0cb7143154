#include "service/connection.h"

#include <utility>  // Boost 1.74's asio headers need it first under GCC 12

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cerrno>

#include "service/readiness_watch.h"

namespace tamber::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

beast::error_code last_error() { return {errno, boost::system::system_category()}; }

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Bytes read from the socket: a count, 0 for none waiting, or the end or a
// failure.
struct Received {
  std::size_t bytes = 0;
  bool ended = false;
  beast::error_code error;
};

Received receive(int fd, std::vector<char>& buffer) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) return {static_cast<std::size_t>(n)};
    if (n == 0) return {0, true};
    if (errno == EINTR) continue;
    if (would_block()) return {};
    return {0, false, last_error()};
  }
}

}  // namespace

// Sends what the socket takes at once: the count, or a failure.
std::size_t Connection::send_now(std::string_view head, std::string_view body, error_code& ec) {
  const int fd = handle();
  std::array<iovec, 2> pieces{iovec{const_cast<char*>(head.data()), head.size()},
                              iovec{const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = 2;
  for (;;) {
    // One piece needs no gathering, and the kernel's path for it is shorter.
    ssize_t n = body.empty() ? ::send(fd, head.data(), head.size(), MSG_NOSIGNAL)
                             : ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (!would_block()) ec = last_error();
    return 0;
  }
}

Connection::Connection(tcp::socket socket, std::shared_ptr<ConnectionSet> set, std::string client)
    : set_(std::move(set)), client_(std::move(client)), socket_(std::move(socket)), timer_(socket_.get_executor()) {
  beast::error_code ec;
  auto endpoint = socket_.remote_endpoint(ec);
  if (!ec) {
    address_ = endpoint.address().to_string();
    protocol_ = endpoint.protocol();
  }
  socket_.non_blocking(true, ec);
  id_ = set_->live_.add(this);
  if (set_->watch_ && set_->watch_->add(socket_.native_handle(), id_)) {
    watched_ = true;
    int fd = socket_.release(ec);
    if (!ec) fd_ = fd;
  }
  if (Metrics* m = set_->limits_.metrics) m->connection_opened();
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
  reader_.reset();
  recount();
  set_->live_.remove(id_);
  set_->released(client_);
  if (Metrics* m = set_->limits_.metrics) m->connection_closed();
}

void Connection::start() {
  deadline_ = Clock::now() + set_->limits_.idle_timeout;
  watch();
  read();
}

void Connection::shut() {
  stopping_ = true;
  if (!exchange_) close();
}

ConnectionSet::State Connection::state() const {
  ConnectionSet::State s;
  s.reading_request = reader_ != nullptr;
  s.held_bytes = reader_ ? reader_->held_bytes() : 0;
  s.answering = exchange_ != nullptr;
  return s;
}

tcp::socket& Connection::io_socket() {
  if (fd_ >= 0) {
    beast::error_code ec;
    socket_.assign(protocol_, fd_, ec);
    // Not taken: the loop's operations on the closed socket fail and end
    // the connection.
    if (ec) ::close(fd_);
    fd_ = -1;
  }
  return socket_;
}

void Connection::close() {
  waiting_ = false;
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  } else {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  timer_.cancel();
  reader_.reset();
  recount();
}

Connection::Overdrawn Connection::recount() {
  const std::size_t now = reader_ ? reader_->buffered() : 0;
  // The poll path: a request whole in one read leaves nothing held.
  if (now == buffered_) return Overdrawn::no;
  const bool grew = now > buffered_;
  set_->buffered_ = set_->buffered_ - buffered_ + now;
  std::size_t mine = 0;
  if (!client_.empty()) {
    if (auto it = set_->per_client_.find(client_); it != set_->per_client_.end()) {
      it->second.buffered = it->second.buffered - buffered_ + now;
      mine = it->second.buffered;
    }
  }
  buffered_ = now;
  if (!grew) return Overdrawn::no;
  if (mine > set_->client_share_) return Overdrawn::client;
  if (set_->buffered_ > set_->limits_.max_buffered) return Overdrawn::total;
  return Overdrawn::no;
}

// One timer guards every deadline. Moving the deadline later, as every
// request does, only stores it: the timer finds the new time when it fires
// and waits again. Only a deadline earlier than the timer's re-arms it. So
// the steady poll path touches no timer queue at all. The pending wait also
// keeps the connection alive while an answer is awaited from the handler.
void Connection::set_deadline(Clock::duration after, Clock::time_point now) {
  deadline_ = now + after;
  if (deadline_ < armed_) watch();
}

void Connection::watch() {
  armed_ = deadline_;
  timer_.expires_at(deadline_);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    // Cancelled: either a newer wait took over or the connection closed.
    if (ec || !self->open()) return;
    if (Clock::now() < self->deadline_) return self->watch();
    self->close();
  });
}

// The first byte of a request starts its one deadline, so a client
// dribbling its header byte by byte is cut off just like one that stalls.
void Connection::begin_request(Clock::time_point now) {
  started_ = now;
  set_deadline(set_->limits_.request_timeout, now);
}

void Connection::go_idle(Clock::time_point now) {
  if (reader_) set_->keep_reader(std::move(reader_));
  recount();
  set_deadline(set_->limits_.idle_timeout, now);
}

// Readiness is reported on edges: one that came while no wait was queued
// (an answer awaited, a write finishing) is not reported again. So a
// connection reads before it next waits unless its last read found the
// socket drained within this same turn of the loop.
void Connection::on_readable(bool ended) {
  if (!open()) return;
  peer_ended_ = peer_ended_ || ended;
  if (!waiting_) {
    drained_ = false;
    return;
  }
  waiting_ = false;
  read();
}

// The pending timer keeps the connection alive while it waits.
void Connection::wait_readable() {
  if (watched_) {
    // The end may have come with the bytes last read: it is not reported again.
    if (peer_ended_) return read();
    waiting_ = true;
    return;
  }
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (!self->open()) return;
    if (ec) return self->close();
    self->read();
  });
}

void Connection::read() {
  auto& buffer = set_->read_buffer_;
  Received got = receive(handle(), buffer);
  if (got.error) return close();
  if (got.ended) return read_ended();
  if (got.bytes == 0) {
    drained_ = true;
    return wait_readable();
  }
  drained_ = got.bytes < buffer.size();
  if (!advance(std::string_view(buffer.data(), got.bytes))) return;
  // More may be waiting: read it on a later turn, so a client that sends
  // without pause cannot keep the loop from everyone else.
  asio::post(timer_.get_executor(), [self = shared_from_this()] {
    if (self->open()) self->read();
  });
}

// Goes on after an answer was written or a reply came on a later turn.
void Connection::resume() {
  if (advance({})) read();
}

// Acts on the bytes read and on those held, request by request. True when
// more bytes are wanted now; false when something queued will go on (a
// wait, a write, the handler's reply) or the connection is done.
bool Connection::advance(std::string_view fresh) {
  // One reading of the clock serves every deadline set on this turn: a poll
  // answered at once takes microseconds.
  const auto now = Clock::now();
  for (;;) {
    if (!reader_) {
      if (fresh.empty()) {
        go_idle(now);
        break;
      }
      reader_ = set_->take_reader();
      begin_request(now);
    }
    auto event = reader_->next(std::exchange(fresh, {}));
    using Kind = RequestReader::Event::Kind;
    if (const auto over = recount(); over != Overdrawn::no && event.kind == Kind::need_more) {
      // Many unfinished requests at once: the one that grew past a cap ends.
      // Past its own share the client is told to slow down, as over its
      // connection cap; past everyone's the service is busy.
      if (Metrics* m = set_->limits_.metrics) m->buffer_refused();
      RequestReader::Event busy;
      busy.kind = Kind::refused;
      busy.refusal = error_response(over == Overdrawn::client ? "rate_limited" : "server_busy");
      busy.refusal.set("Retry-After", "1");
      refuse(busy);
      return false;
    }
    if (event.kind == Kind::need_more) {
      if (reader_->empty()) go_idle(now);
      break;
    }
    if (event.kind == Kind::refused) {
      refuse(event);
      return false;
    }
    if (event.kind == Kind::send_continue) {
      if (!send_continue()) return false;
      continue;
    }
    if (!dispatch(event)) return false;
    if (reader_->empty()) {
      go_idle(now);
    } else {
      begin_request(now);
    }
  }
  if (drained_) {
    wait_readable();
    return false;
  }
  return true;
}

bool Connection::send_continue() {
  beast::error_code ec;
  std::size_t n = send_now(kContinue, {}, ec);
  if (ec) return close(), false;
  if (n == kContinue.size()) return true;
  drained_ = false;
  asio::async_write(io_socket(), asio::buffer(kContinue.substr(n)),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return self->close();
                      self->resume();
                    });
  return false;
}

// Hands the request over. True when it was answered at once and the
// connection goes on; otherwise the answer comes through on_reply.
bool Connection::dispatch(RequestReader::Event& event) {
  exchange_ = set_->take_exchange();
  Exchange& ex = *exchange_;
  ex.method = event.request.method;
  ex.path = event.request.path;
  ex.keep_alive = event.keep_alive;
  ex.generation = ++generation_;
  ex.dispatching = true;
  event.request.client_address = address_;
  // A reply is taken only from the exchange it was made for, and never once
  // the connection is gone or closed.
  Reply reply = [weak = weak_from_this(), generation = ex.generation](Response response) {
    if (auto self = weak.lock()) self->on_reply(generation, std::move(response));
  };
  set_->handler_.handle(std::move(event.request), std::move(reply));
  ex.dispatching = false;
  if (!ex.early) {
    drained_ = false;
    return false;
  }
  Response response = std::move(*ex.early);
  ex.early.reset();
  return answer(std::move(response));
}

void Connection::on_reply(std::uint32_t generation, Response response) {
  if (!open() || !exchange_) return;
  Exchange& ex = *exchange_;
  if (ex.generation != generation || ex.replied || ex.refused) return;
  ex.replied = true;
  // Answered from inside handle(): dispatch writes it when the call returns,
  // so a run of pipelined requests does not nest one call in the next.
  if (ex.dispatching) {
    ex.early = std::move(response);
    return;
  }
  if (answer(std::move(response))) resume();
}

void Connection::refuse(RequestReader::Event& event) {
  reader_.reset();
  recount();
  Response response = std::move(event.refusal);
  set_->handler_.add_cors(event.origin, response);
  exchange_ = set_->take_exchange();
  exchange_->method = "-";
  exchange_->path = "-";
  exchange_->refused = true;
  answer(std::move(response));
}

// The peer stopped sending: a request cut short is malformed, nothing at all
// is the end of the stream.
void Connection::read_ended() {
  if (!reader_) return close();
  auto event = reader_->end();
  if (event.kind != RequestReader::Event::Kind::refused) return close();
  refuse(event);
}

}  // namespace tamber::service
