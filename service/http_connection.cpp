#include "service/http_connection.h"

#include <utility>  // Boost 1.74's asio headers need it first under GCC 12

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <iostream>
#include <optional>

#include "service/readiness_watch.h"
#include "service/request_log.h"
#include "service/request_reader.h"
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
// The one read buffer: a whole poll, or a good piece of a large body.
constexpr std::size_t kReadBuffer = 64 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool would_block(const beast::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

// A connection between requests is a socket, a timer and a few flags: the
// reader (parser and unused bytes) exists only while a request is on its way
// in, and the exchange only while one is being answered. Reads wait for the
// socket to be readable and then take what is there into the set's shared
// buffer; answers are written at once and only what the socket does not take
// is kept. The poll path is one read, one parse and one gathered write, with
// no composed operation, per-operation timer or copied buffer on the way, and
// waiting for the next request costs no system call: the set's readiness
// watch reports the socket when bytes arrive.
// Downloads, rare and long, keep Beast's file serializer.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<ConnectionSet> set)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        set_(std::move(set)),
        id_(++set_->next_id_) {
    beast::error_code ec;
    auto endpoint = socket_.remote_endpoint(ec);
    if (!ec) address_ = endpoint.address().to_string();
    socket_.non_blocking(true, ec);
    set_->live_.emplace(id_, this);
    if (set_->watch_) watched_ = set_->watch_->add(socket_.native_handle(), id_);
    if (Metrics* m = set_->limits_.metrics) m->connection_opened();
  }
  ~Connection() {
    set_->live_.erase(id_);
    if (Metrics* m = set_->limits_.metrics) m->connection_closed();
  }

  void start() {
    deadline_ = Clock::now() + set_->limits_.idle_timeout;
    watch();
    read();
  }

  // The server stops: nothing is owed between requests or mid-request; an
  // answer owed is given first, with the connection's end announced.
  void shut() {
    stopping_ = true;
    if (!exchange_) close();
  }

  ConnectionSet::State state() const {
    ConnectionSet::State s;
    s.reading_request = reader_ != nullptr;
    s.held_bytes = reader_ ? reader_->held_bytes() : 0;
    s.answering = exchange_ != nullptr;
    return s;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // One request from dispatch until its answer is out.
  struct Exchange {
    std::string method;
    std::string path;
    bool keep_alive = false;
    bool refused = false;
    std::uint32_t generation = 0;
    bool dispatching = false;  // inside the handler's call
    bool replied = false;
    std::optional<Response> early;  // a reply given before the handler returned
    int status = 0;
    std::string unsent_head;  // what the socket did not take at once
    std::string body;
    std::size_t body_sent = 0;
  };

  void close() {
    waiting_ = false;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
    reader_.reset();
  }

  // One timer guards every deadline. Moving the deadline later, as every
  // request does, only stores it: the timer finds the new time when it fires
  // and waits again. Only a deadline earlier than the timer's re-arms it. So
  // the steady poll path touches no timer queue at all. The pending wait also
  // keeps the connection alive while an answer is awaited from the handler.
  void set_deadline(Clock::duration after) {
    deadline_ = Clock::now() + after;
    if (deadline_ < timer_.expiry()) watch();
  }

  void watch() {
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // Cancelled: either a newer wait took over or the connection closed.
      if (ec || !self->socket_.is_open()) return;
      if (Clock::now() < self->deadline_) return self->watch();
      self->close();
    });
  }

  // The first byte of a request starts its one deadline, so a client
  // dribbling its header byte by byte is cut off just like one that stalls.
  void begin_request() {
    started_ = Clock::now();
    set_deadline(set_->limits_.request_timeout);
  }

  void go_idle() {
    reader_.reset();
    set_deadline(set_->limits_.idle_timeout);
  }

  // Readiness is reported on edges: one that came while no wait was queued
  // (an answer awaited, a write finishing) is not reported again. So unless
  // the last read found the socket drained within this same turn of the
  // loop, read before waiting.
  void read_or_wait() {
    if (drained_) return wait_readable();
    read();
  }

  // Bytes arrived (or the peer's end). Reported even while the connection is
  // busy answering, and then it reads before it next waits.
  void on_readable(bool ended) {
    if (!socket_.is_open()) return;
    peer_ended_ = peer_ended_ || ended;
    if (!waiting_) {
      drained_ = false;
      return;
    }
    waiting_ = false;
    read();
  }

  // The pending timer keeps the connection alive while it waits.
  void wait_readable() {
    if (watched_) {
      // The end may have come with the bytes last read: it is not reported again.
      if (peer_ended_) return read();
      waiting_ = true;
      return;
    }
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (!self->socket_.is_open()) return;
      if (ec) return self->close();
      self->read();
    });
  }

  void read() {
    auto& buffer = set_->read_buffer_;
    beast::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
    if (would_block(ec)) {
      drained_ = true;
      return wait_readable();
    }
    if (ec == asio::error::eof) return read_ended();
    if (ec) return close();
    drained_ = n < buffer.size();
    if (!advance(std::string_view(buffer.data(), n))) return;
    // More may be waiting: read it on a later turn, so a client that sends
    // without pause cannot keep the loop from everyone else.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->socket_.is_open()) self->read();
    });
  }

  // Goes on after an answer was written or a reply came on a later turn.
  void resume() {
    if (advance({})) read();
  }

  // Acts on the bytes read and on those held, request by request. True when
  // more bytes are wanted now; false when something queued will go on (a
  // wait, a write, the handler's reply) or the connection is done.
  bool advance(std::string_view fresh) {
    for (;;) {
      if (!reader_) {
        if (fresh.empty()) {
          go_idle();
          break;
        }
        reader_ = std::make_unique<RequestReader>(set_->limits_.body_limit, set_->limits_.header_limit);
        begin_request();
      }
      auto event = reader_->next(std::exchange(fresh, {}));
      using Kind = RequestReader::Event::Kind;
      if (event.kind == Kind::need_more) {
        if (reader_->empty()) go_idle();
        break;
      }
      if (event.kind == Kind::refused) {
        refuse(std::move(event));
        return false;
      }
      if (event.kind == Kind::send_continue) {
        if (!send_continue()) return false;
        continue;
      }
      if (!dispatch(std::move(event))) return false;
      if (reader_->empty()) {
        go_idle();
      } else {
        begin_request();
      }
    }
    if (drained_) {
      wait_readable();
      return false;
    }
    return true;
  }

  bool send_continue() {
    beast::error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(kContinue), ec);
    if (would_block(ec)) n = 0;
    else if (ec) return close(), false;
    if (n == kContinue.size()) return true;
    drained_ = false;
    asio::async_write(socket_, asio::buffer(kContinue.substr(n)),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->resume();
                      });
    return false;
  }

  // Hands the request over. True when it was answered at once and the
  // connection goes on; otherwise the answer comes through on_reply.
  bool dispatch(RequestReader::Event event) {
    exchange_ = std::make_unique<Exchange>();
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

  void on_reply(std::uint32_t generation, Response response) {
    if (!socket_.is_open() || !exchange_) return;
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

  void refuse(RequestReader::Event event) {
    reader_.reset();
    Response response = std::move(event.refusal);
    set_->handler_.add_cors(event.origin, response);
    exchange_ = std::make_unique<Exchange>();
    exchange_->method = "-";
    exchange_->path = "-";
    exchange_->refused = true;
    answer(std::move(response));
  }

  // Writes the answer. True when it is out whole and the connection goes on.
  bool answer(Response response) {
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
        auto res = std::make_shared<FileResponse>();
        res->result(static_cast<unsigned>(response.status));
        for (const auto& [name, value] : response.headers) res->insert(name, value);
        res->keep_alive(ex.keep_alive);
        res->body() = std::move(file);
        res->prepare_payload();
        send_file(std::move(res));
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
  bool write(Response& response, std::optional<std::uint64_t> length) {
    Exchange& ex = *exchange_;
    std::string& head = set_->head_;
    write_response_head(response, ex.keep_alive, length, head);
    std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(response.body)};
    beast::error_code ec;
    std::size_t n = socket_.write_some(pieces, ec);
    if (would_block(ec)) n = 0;
    else if (ec) return finished(ec);
    if (n == head.size() + response.body.size()) return finished({});
    ex.unsent_head = head.substr(std::min(n, head.size()));
    ex.body_sent = n > head.size() ? n - head.size() : 0;
    ex.body = std::move(response.body);
    drained_ = false;
    set_deadline(set_->limits_.request_timeout);
    std::array<asio::const_buffer, 2> rest{asio::buffer(ex.unsent_head),
                                           asio::buffer(ex.body) + ex.body_sent};
    asio::async_write(socket_, rest, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->finished(ec)) self->resume();
    });
    return false;
  }

  // A large download over a slow line may take far longer than any fixed
  // deadline; what must not happen is a stall. So the deadline is renewed for
  // every piece that leaves, and only a client that stops reading is cut.
  using FileResponse = http::response<http::file_body>;
  struct FileTransfer {
    std::shared_ptr<FileResponse> response;
    http::response_serializer<http::file_body> serializer;
    explicit FileTransfer(std::shared_ptr<FileResponse> r)
        : response(std::move(r)), serializer(*response) {}
  };

  void send_file(std::shared_ptr<FileResponse> res) {
    drained_ = false;
    // A socket is reported writable only once a third of its send buffer is
    // free, and the kernel grows that buffer to megabytes for a fast local
    // reader: a slow client could then take longer than the deadline to free
    // that much while reading all along. A bounded buffer keeps each wait short.
    beast::error_code ignored;
    socket_.set_option(asio::socket_base::send_buffer_size(kDownloadSendBuffer), ignored);
    write_piece(std::make_shared<FileTransfer>(std::move(res)));
  }

  void write_piece(std::shared_ptr<FileTransfer> transfer) {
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
  bool finished(beast::error_code ec) {
    if (Metrics* m = set_->limits_.metrics) {
      m->answered(exchange_->method, exchange_->path, exchange_->status, Clock::now() - started_);
    }
    log(ec);
    auto ex = std::move(exchange_);
    if (!ec && ex->refused && !stopping_) return linger(), false;
    if (ec || !ex->keep_alive) return close(), false;
    return true;
  }

  // A refused request's body may still be on its way. Closing at once would
  // reset the connection under it, and a proxy still sending that body would
  // then answer its own 502 instead of our refusal. So stop sending, read and
  // drop what arrives for a bounded time and amount, and only then close.
  void linger() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    set_deadline(kLingerTime);
    drain();
  }

  void drain() {
    for (;;) {
      beast::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(set_->read_buffer_), ec);
      if (would_block(ec)) break;
      drained_bytes_ += n;
      if (ec || drained_bytes_ > kLingerBytes) return close();
    }
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (!self->socket_.is_open()) return;
      if (ec) return self->close();
      self->drain();
    });
  }

  // The peer stopped sending: a request cut short is malformed, nothing at all
  // is the end of the stream.
  void read_ended() {
    if (!reader_) return close();
    auto event = reader_->end();
    if (event.kind != RequestReader::Event::Kind::refused) return close();
    refuse(std::move(event));
  }

  void log(beast::error_code ec) {
    const auto& limits = set_->limits_;
    if (!limits.log_requests) return;
    const Exchange& e = *exchange_;
    // Answers to "anything newer?" are most of the traffic and say nothing.
    if (!limits.log_polls && e.method == "GET" && e.status == 204) return;
    auto elapsed = Clock::now() - started_;
    std::clog << request_log_line(std::chrono::system_clock::now(), e.method, e.path, e.status,
                                  std::chrono::duration_cast<std::chrono::microseconds>(elapsed),
                                  ec ? "unfinished" : "")
              << std::endl;
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_;
  Clock::time_point started_;
  std::shared_ptr<ConnectionSet> set_;
  std::unique_ptr<RequestReader> reader_;
  std::unique_ptr<Exchange> exchange_;
  std::string address_;
  const std::uint64_t id_;
  std::size_t drained_bytes_ = 0;
  std::uint32_t generation_ = 0;
  bool drained_ = false;
  bool stopping_ = false;
  bool watched_ = false;  // readiness comes from the set's watch
  bool waiting_ = false;  // for the watch to report the socket readable
  bool peer_ended_ = false;
  friend class ConnectionSet;
};

ConnectionSet::ConnectionSet(RequestHandler& handler, ServerLimits limits)
    : handler_(handler), limits_(limits), read_buffer_(kReadBuffer) {}

ConnectionSet::~ConnectionSet() {
  if (watch_) watch_->close();
}

std::shared_ptr<ConnectionSet> ConnectionSet::create(RequestHandler& handler, ServerLimits limits) {
  return std::shared_ptr<ConnectionSet>(new ConnectionSet(handler, limits));
}

void ConnectionSet::serve(tcp::socket socket) {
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
  auto found = live_.find(id);
  if (found == live_.end()) return;
  // Held for the call: reading may close the connection and let it go.
  if (auto connection = found->second->weak_from_this().lock()) connection->on_readable(ended);
}

void ConnectionSet::stop() {
  stopping_ = true;
  // Copy first: closing may release a connection and change the set.
  std::vector<Connection*> live;
  for (const auto& [id, c] : live_) live.push_back(c);
  for (auto* c : live) c->shut();
  if (watch_) watch_->close();
}

std::vector<ConnectionSet::State> ConnectionSet::states() const {
  std::vector<State> out;
  for (const auto& [id, c] : live_) out.push_back(c->state());
  return out;
}

}  // namespace tamber::service
