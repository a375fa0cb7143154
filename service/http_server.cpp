#include "service/http_server.h"

#include <utility>  // Boost 1.74's asio headers need it first under GCC 12

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <iostream>
#include <unordered_set>

#include "service/listener.h"
#include "service/request_log.h"
#include "service/response_head.h"

namespace tamber::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
class Connection;
}

struct HttpServer::Connections {
  std::unordered_set<Connection*> live;
  bool stopping = false;
};

namespace {

// How long, and how much, a refused request's remaining bytes are read and
// dropped before its connection is closed.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr std::size_t kLingerChunk = 16 * 1024;
// Send buffer of a connection carrying a download.
constexpr int kDownloadSendBuffer = 128 * 1024;

// A fresh read asks for at least this much room.
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kReadMost = 64 * 1024;

// The connection talks to a plain socket and parses and writes by hand: a poll
// is one read, one parse and one gathered write, with no composed operation,
// per-operation timer or header object on the way. Downloads, rare and long,
// keep Beast's file serializer.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Api& api, const ServerLimits& limits,
             std::shared_ptr<HttpServer::Connections> registry)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        api_(api),
        limits_(limits),
        registry_(std::move(registry)),
        metrics_(limits.metrics) {
    beast::error_code ec;
    auto endpoint = socket_.remote_endpoint(ec);
    if (!ec) address_ = endpoint.address().to_string();
    registry_->live.insert(this);
    if (metrics_) metrics_->connection_opened();
  }
  ~Connection() {
    registry_->live.erase(this);
    if (metrics_) metrics_->connection_closed();
  }

  void start() {
    deadline_ = Clock::now() + limits_.idle_timeout;
    watch();
    wait_for_request();
  }

  void shut() {
    stopping_ = true;
    if (!writing_) close();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
  }

  // One timer guards every deadline. Moving the deadline later, as every
  // request does, only stores it: the timer finds the new time when it fires
  // and waits again. Only a deadline earlier than the timer's re-arms it. So
  // the steady poll path touches no timer queue at all.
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

  // Between requests the connection is only waited on with the idle timeout;
  // the request deadline starts with the first byte of the next request.
  void wait_for_request() {
    if (stopping_) return close();
    parser_.emplace();
    parser_->eager(true);
    parser_->body_limit(limits_.body_limit);
    parser_->header_limit(static_cast<std::uint32_t>(limits_.header_limit));
    if (buffer_.size() > 0) return read_request();
    set_deadline(limits_.idle_timeout);
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->read_request();
                            });
  }

  void read_request() {
    started_ = Clock::now();
    // One deadline for the whole request, so a client dribbling its header
    // byte by byte is cut off just like one that stalls.
    set_deadline(limits_.request_timeout);
    parse();
  }

  // Feeds the parser what has arrived; reads more until a request is whole.
  void parse() {
    while (buffer_.size() > 0) {
      beast::error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return on_read(ec);
      if (parser_->is_done()) return on_read({});
      if (used == 0) break;
    }
    read_more();
  }

  void read_more() {
    std::size_t room = std::max(kReadChunk, buffer_.capacity() - buffer_.size());
    socket_.async_read_some(
        buffer_.prepare(std::min(room, kReadMost)),
        [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          if (ec == asio::error::eof) return self->read_ended();
          if (ec) return self->on_read(ec);
          self->buffer_.commit(n);
          self->parse();
        });
  }

  // The peer stopped sending: a request cut short is malformed, nothing at all
  // is the end of the stream.
  void read_ended() {
    if (!parser_->got_some()) return on_read(http::error::end_of_stream);
    beast::error_code ec;
    parser_->put_eof(ec);
    on_read(ec);
  }

  // The Origin of a request the parser gave up on: a body that is too large
  // still has parsed headers; oversized or malformed headers are searched for
  // in the raw bytes, so that the page can read the error instead of seeing a
  // failed network call.
  std::string origin_of_refused_request() const {
    if (auto parsed = parser_->get()[http::field::origin]; !parsed.empty()) {
      return std::string(parsed);
    }
    auto data = buffer_.cdata();
    std::string_view raw(static_cast<const char*>(data.data()), data.size());
    auto end = raw.find("\r\n\r\n");
    if (end != std::string_view::npos) raw = raw.substr(0, end);
    constexpr std::string_view name = "\r\norigin:";
    for (std::size_t i = 0; i + name.size() <= raw.size(); ++i) {
      bool match = true;
      for (std::size_t k = 0; k < name.size() && match; ++k) {
        match = std::tolower(static_cast<unsigned char>(raw[i + k])) == name[k];
      }
      if (!match) continue;
      auto value = raw.substr(i + name.size());
      value = value.substr(0, value.find("\r\n"));
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return std::string(value);
    }
    return {};
  }

  void refuse(Response response) {
    api_.add_cors(origin_of_refused_request(), response);
    refused_ = true;
    answer(std::move(response), "-", "-", false);
  }

  // A refused request's body may still be on its way. Closing at once would
  // reset the connection under it, and a proxy still sending that body would
  // then answer its own 502 instead of our refusal. So stop sending, read and
  // drop what arrives for a bounded time and amount, and only then close.
  void linger() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    buffer_.clear();
    set_deadline(kLingerTime);
    drain();
  }

  void drain() {
    socket_.async_read_some(buffer_.prepare(kLingerChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->close();
                              self->drain();
                            });
  }

  void on_read(beast::error_code ec) {
    // Closed under the read: by the deadline or by a stop.
    if (!socket_.is_open()) return close();
    if (ec == http::error::body_limit) return refuse(error_response("body_too_large"));
    if (ec == http::error::header_limit) {
      Response r = error_response("bad_request");
      r.status = 431;
      return refuse(std::move(r));
    }
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      return close();
    }
    if (ec) return refuse(error_response("bad_request"));

    auto& req = parser_->get();
    Request request;
    request.method = std::string(req.method_string());
    std::string_view target(req.target().data(), req.target().size());
    auto q = target.find('?');
    request.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
    request.authorization = std::string(req[http::field::authorization]);
    request.origin = std::string(req[http::field::origin]);
    request.accept_encoding = std::string(req[http::field::accept_encoding]);
    request.if_none_match = std::string(req[http::field::if_none_match]);
    request.body = std::move(req.body());
    request.client_address = address_;
    for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) {
      if (!request.forwarded_for.empty()) request.forwarded_for += ',';
      request.forwarded_for += std::string(it->value());
    }
    bool keep_alive = req.keep_alive();
    Response response = api_.handle(request);
    answer(std::move(response), request.method, request.path, keep_alive);
  }

  void answer(Response response, const std::string& method, const std::string& path,
              bool keep_alive) {
    keep_alive = keep_alive && !stopping_;
    if (response.file_path) {
      http::file_body::value_type file;
      beast::error_code ec;
      file.open(response.file_path->c_str(), beast::file_mode::scan, ec);
      if (ec) {
        response = error_response("not_found");
      } else {
        logged_ = LogEntry{method, path, response.status};
        if (method == "HEAD") return write_whole(response, keep_alive, file.size());
        auto res = std::make_shared<FileResponse>();
        res->result(static_cast<unsigned>(response.status));
        for (const auto& [name, value] : response.headers) res->insert(name, value);
        res->keep_alive(keep_alive);
        res->body() = std::move(file);
        res->prepare_payload();
        return send_file(res);
      }
    }
    logged_ = LogEntry{method, path, response.status};
    // A 204 or 304 has no Content-Length, which HTTP forbids on them.
    bool has_body = response.status != 204 && response.status != 304;
    std::optional<std::uint64_t> length;
    if (has_body) length = response.body.size();
    if (method == "HEAD" || !has_body) response.body.clear();
    write_whole(response, keep_alive, length);
  }

  // The head and the body leave in one gathered write.
  void write_whole(Response& response, bool keep_alive, std::optional<std::uint64_t> length) {
    write_response_head(response, keep_alive, length, head_);
    body_ = std::move(response.body);
    keep_alive_ = keep_alive;
    writing_ = true;
    set_deadline(limits_.request_timeout);
    std::array<asio::const_buffer, 2> pieces{asio::buffer(head_), asio::buffer(body_)};
    asio::async_write(socket_, pieces,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->body_ = std::string();  // a room with photos is large
                        self->sent(ec, self->keep_alive_);
                      });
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
    writing_ = true;
    // A socket is reported writable only once a third of its send buffer is
    // free, and the kernel grows that buffer to megabytes for a fast local
    // reader: a slow client could then take longer than the deadline to free
    // that much while reading all along. A bounded buffer keeps each wait short.
    beast::error_code ignored;
    socket_.set_option(asio::socket_base::send_buffer_size(kDownloadSendBuffer), ignored);
    auto transfer = std::make_shared<FileTransfer>(std::move(res));
    write_piece(std::move(transfer));
  }

  void write_piece(std::shared_ptr<FileTransfer> transfer) {
    set_deadline(limits_.request_timeout);
    auto& serializer = transfer->serializer;
    http::async_write_some(
        socket_, serializer,
        [self = shared_from_this(), transfer = std::move(transfer)](beast::error_code ec,
                                                                  std::size_t) mutable {
          if (!ec && !transfer->serializer.is_done()) return self->write_piece(std::move(transfer));
          self->sent(ec, transfer->response->keep_alive());
        });
  }

  void sent(beast::error_code ec, bool keep_alive) {
    writing_ = false;
    if (metrics_) metrics_->answered(logged_.method, logged_.path, logged_.status, Clock::now() - started_);
    log(ec);
    if (!ec && refused_ && !stopping_) return linger();
    if (ec || !keep_alive) return close();
    wait_for_request();
  }

  void log(beast::error_code ec) {
    if (!limits_.log_requests) return;
    const auto& e = logged_;
    // Answers to "anything newer?" are most of the traffic and say nothing.
    if (!limits_.log_polls && e.method == "GET" && e.status == 204) return;
    auto elapsed = Clock::now() - started_;
    std::clog << request_log_line(std::chrono::system_clock::now(), e.method, e.path, e.status,
                                  std::chrono::duration_cast<std::chrono::microseconds>(elapsed),
                                  ec ? "unfinished" : "")
              << std::endl;
  }

  struct LogEntry {
    std::string method;
    std::string path;
    int status = 0;
  };

  tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string head_;
  std::string body_;
  Api& api_;
  const ServerLimits& limits_;
  std::shared_ptr<HttpServer::Connections> registry_;
  Metrics* metrics_;  // outlives every connection
  std::string address_;
  LogEntry logged_;
  Clock::time_point started_ = Clock::now();
  bool keep_alive_ = false;
  bool writing_ = false;
  bool stopping_ = false;
  bool refused_ = false;
  std::size_t drained_ = 0;
};

}  // namespace

HttpServer::HttpServer(asio::io_context& io, Api& api, ServerLimits limits)
    : io_(io),
      acceptor_(io),
      retry_(io),
      api_(api),
      limits_(limits),
      connections_(std::make_shared<Connections>()) {}

HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::bind(asio::io_context& io,
                                                     const std::string& host,
                                                     std::uint16_t port, Api& api,
                                                     ServerLimits limits) {
  std::unique_ptr<HttpServer> server(new HttpServer(io, api, limits));
  auto bound = listen_on(server->acceptor_, host, port);
  if (!bound) return fail(bound.error());
  server->port_ = *bound;
  return server;
}

void HttpServer::start() { accept(); }

void HttpServer::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || connections_->stopping) return;
    if (ec) {
      // Out of descriptors (or memory) the pending connection stays queued and
      // accepting again at once would fail again at once: wait a moment so the
      // loop does not spin while open connections finish.
      std::clog << "accept failed: " << ec.message() << std::endl;
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && !connections_->stopping) accept();
      });
      return;
    }
    std::make_shared<Connection>(std::move(socket), api_, limits_, connections_)->start();
    accept();
  });
}

void HttpServer::stop() {
  connections_->stopping = true;
  beast::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
  // Copy first: closing may release a connection and change the set.
  std::vector<Connection*> live(connections_->live.begin(), connections_->live.end());
  for (auto* c : live) c->shut();
}

}  // namespace tamber::service
