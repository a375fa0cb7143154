#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "service/clock.h"
#include "service/connection_slots.h"
#include "service/log_throttle.h"
#include "service/metrics.h"
#include "service/request_handler.h"
#include "service/trusted_proxies.h"

namespace tamber::service {

struct ServerLimits {
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::milliseconds idle_timeout{30000};
  std::size_t body_limit = 256 * 1024;
  std::size_t header_limit = 16 * 1024;
  // Memory held for unfinished requests (heads and bodies), all connections
  // together; past it the request that grows it is answered 503 and its
  // connection closed. One client may hold an eighth of it (never less than
  // one whole request); past that its request is answered 429, so one client
  // cannot spend what everyone else's requests need.
  std::size_t max_buffered = 64 * 1024 * 1024;
  bool log_requests = true;
  // Polls answered 204 are most of the traffic; they are logged only on request.
  bool log_polls = false;
  // Every line the server writes (answers, refusals, refused connections,
  // failed accepts) shares one budget, since clients can cause any of them
  // at will; lines past it are counted and the count is written once lines
  // fit again.
  double log_lines_per_second = 50;
  double log_lines_burst = 500;
  // What the budgets read the time from; none: the system's.
  const Clock* clock = nullptr;
  Metrics* metrics = nullptr;  // none: not counted
  // Connections open at once, in all and per client; a connection past
  // either is answered at once and closed. Peers that are trusted proxies
  // carry many clients and have no cap of their own.
  std::size_t max_connections = 10000;
  std::size_t max_connections_per_client = 256;
  unsigned ipv6_prefix = 64;
  std::shared_ptr<const TrustedProxies> proxies;
};

class Connection;
class ReadinessWatch;
class RequestReader;
struct Exchange;

// The open connections of one server and what they share. Everything here
// runs on the one io thread, so a connection borrows the read buffer only
// for the moment between a read and the parse of what it brought, and takes
// a reader and an exchange from the set's spares only while a request is
// under way; an idle connection owns no buffer at all.
class ConnectionSet : public std::enable_shared_from_this<ConnectionSet> {
 public:
  static std::shared_ptr<ConnectionSet> create(RequestHandler& handler, ServerLimits limits);
  ~ConnectionSet();

  // Serves a connected socket until either side ends it.
  void serve(boost::asio::ip::tcp::socket socket);
  // Closes every connection once the answer it owes is out; accepts no more.
  void stop();
  bool stopping() const { return stopping_; }

  // What a connection holds, for tests of how little an idle one keeps.
  struct State {
    bool reading_request = false;  // a parser or unused bytes in hand
    std::size_t held_bytes = 0;
    bool answering = false;        // a request dispatched and not yet answered
  };
  std::vector<State> states() const;

  // Writes one line of the log within the budget every line shares; a line
  // past it is only counted.
  void log_line(const std::string& line);
  // The same for a note of the server's own, stamped with the time.
  void log_note(std::string_view note);

 private:
  friend class Connection;
  ConnectionSet(RequestHandler& handler, ServerLimits limits);
  void ready(std::uint64_t id, bool ended);
  std::unique_ptr<RequestReader> take_reader();
  void keep_reader(std::unique_ptr<RequestReader> reader);
  std::unique_ptr<Exchange> take_exchange();
  void keep_exchange(std::unique_ptr<Exchange> exchange);

  // Whether a new connection fits the caps; answers and closes it when not.
  bool admit(boost::asio::ip::tcp::socket& socket, std::string& client);
  void released(const std::string& client);

  RequestHandler& handler_;
  const ServerLimits limits_;
  // What each client that has a connection holds; trusted proxies carry
  // many clients and have no entry.
  struct Held {
    std::size_t connections = 0;
    std::size_t buffered = 0;
  };
  std::unordered_map<std::string, Held> per_client_;
  std::size_t buffered_ = 0;
  std::size_t client_share_ = 0;
  // A readiness report for a connection already gone finds nothing.
  ConnectionSlots<Connection> live_;
  // Made with the first connection; none when it could not be made, and then
  // each connection waits on its socket through the io loop.
  std::shared_ptr<ReadinessWatch> watch_;
  bool watch_tried_ = false;
  bool stopping_ = false;
  std::vector<char> read_buffer_;
  std::string head_;  // the answer head being written, reused
  // One of each is enough: a connection hands them back before the loop
  // turns to the next.
  std::unique_ptr<RequestReader> spare_reader_;
  std::unique_ptr<Exchange> spare_exchange_;
  // Whatever a client can cause it can cause without end: every line shares
  // one budget, so that a flood cannot fill the disk.
  LogThrottle log_budget_;
};

}  // namespace tamber::service
