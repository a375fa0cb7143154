#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "service/http_connection.h"
#include "service/request_reader.h"

namespace tamber::service {

// One request from dispatch until its answer is out. The set keeps one
// spare, so the steady poll path makes none.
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

// A connection between requests is a socket, a timer and a few flags: the
// reader (parser and unused bytes) is held only while a request is on its way
// in, and the exchange only while one is being answered; both come from the
// set's spares and go back to them. Reads wait for the socket to be readable
// and then take what is there into the set's shared buffer; answers are
// written at once and only what the socket does not take is kept. The poll
// path is one read, one parse and one gathered write, with no composed
// operation, per-operation timer or copied buffer on the way, and waiting for
// the next request costs no system call: the set's readiness watch reports
// the socket when bytes arrive.
//
// While the watch reports it, the socket is ours alone and out of the io
// loop's own epoll set, which would otherwise report every arrival a second
// time. The rare paths that need the loop's asynchronous operations (an
// answer the socket did not take whole, a download, a refused request's
// remaining bytes) hand it to the loop for the rest of the connection.
// Downloads keep Beast's file serializer.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `client` counts against the set's per-client cap until the connection
  // goes (empty: no cap).
  Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ConnectionSet> set, std::string client);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start();
  // The server stops: nothing is owed between requests or mid-request; an
  // answer owed is given first, with the connection's end announced.
  void shut();
  ConnectionSet::State state() const;
  // Bytes arrived (or the peer's end), as the set's watch reports.
  void on_readable(bool ended);

 private:
  using Clock = std::chrono::steady_clock;
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::beast::error_code;
  struct FileTransfer;

  bool open() const { return fd_ >= 0 || socket_.is_open(); }
  int handle() { return fd_ >= 0 ? fd_ : socket_.native_handle(); }
  tcp::socket& io_socket();
  void close();
  // Sends what the socket takes at once, in one system call: the count, or
  // a failure in `ec` (none when the socket took nothing for now).
  std::size_t send_now(std::string_view head, std::string_view body, error_code& ec);

  void set_deadline(Clock::duration after, Clock::time_point now = Clock::now());
  void watch();
  void begin_request(Clock::time_point now);
  void go_idle(Clock::time_point now);

  void wait_readable();
  void read();
  void resume();
  bool advance(std::string_view fresh);
  bool send_continue();
  bool dispatch(RequestReader::Event& event);
  void on_reply(std::uint32_t generation, Response response);
  void refuse(RequestReader::Event& event);
  void read_ended();
  // Brings the set's and the client's counts of buffered bytes up to date;
  // when this connection's part just grew, says whose cap that broke.
  enum class Overdrawn { no, client, total };
  Overdrawn recount();

  bool answer(Response response);
  bool write(Response& response, std::optional<std::uint64_t> length);
  void send_file(std::shared_ptr<FileTransfer> transfer);
  void write_piece(std::shared_ptr<FileTransfer> transfer);
  bool finished(error_code ec);
  void linger();
  void drain();
  void log(error_code ec);

  // What a poll touches comes first, on as few cache lines as will hold it:
  // with thousands of connections, each one is cold when its bytes arrive.
  // The socket while it is ours alone; -1 once it is the loop's (socket_)
  // or closed.
  int fd_ = -1;
  std::uint32_t generation_ = 0;
  bool drained_ = false;
  bool stopping_ = false;
  bool watched_ = false;  // readiness comes from the set's watch
  bool waiting_ = false;  // for the watch to report the socket readable
  bool peer_ended_ = false;
  Clock::time_point deadline_;
  // When the timer's wait ends, kept here so that moving the deadline later
  // does not touch the timer.
  Clock::time_point armed_ = Clock::time_point::max();
  Clock::time_point started_;
  std::shared_ptr<ConnectionSet> set_;
  std::unique_ptr<RequestReader> reader_;
  std::unique_ptr<Exchange> exchange_;
  std::string address_;
  std::string client_;
  // What this connection's reader holds, as last counted in the set's total.
  std::size_t buffered_ = 0;
  std::uint64_t id_ = 0;

  std::size_t drained_bytes_ = 0;
  tcp protocol_ = tcp::v4();
  tcp::socket socket_;
  boost::asio::steady_timer timer_;
};

}  // namespace tamber::service
