#include "service/change_feed.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iostream>

#include "service/postgres_connection.h"

namespace tamber::service {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

ChangeFeed::ChangeFeed(asio::io_context& io, std::string url, std::chrono::milliseconds timeout,
                       std::string origin, Changed changed, Listening listening)
    : io_(io),
      url_(std::move(url)),
      // No request waits on the feed, so a short deadline buys nothing; on a
      // busy server it would only keep the feed from ever getting through.
      timeout_(std::max(timeout, std::chrono::milliseconds(2000))),
      origin_(std::move(origin)),
      changed_(std::move(changed)),
      on_listening_(std::move(listening)),
      retry_(io),
      deadline_(io) {}

ChangeFeed::~ChangeFeed() { close(); }

void ChangeFeed::start() { connect(); }

void ChangeFeed::stop() {
  stopped_ = true;
  retry_.cancel();
  close();
}

void ChangeFeed::close() {
  ++attempt_;
  deadline_.cancel();
  if (socket_) {
    boost::system::error_code ec;
    socket_->close(ec);
    socket_.reset();
  }
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  awaiting_listen_ = false;
}

void ChangeFeed::set_listening(bool listening) {
  if (listening == listening_) return;
  listening_ = listening;
  if (listening && reported_) {
    std::clog << "change feed: listening again" << std::endl;
    reported_ = false;
  }
  if (on_listening_) on_listening_(listening);
}

void ChangeFeed::connect() {
  close();
  conn_ = PQconnectStart(url_.c_str());
  if (!conn_ || PQstatus(conn_) == CONNECTION_BAD) return lost("cannot connect");
  // The whole attempt, handshake and LISTEN, has one deadline: a server that
  // accepts and then says nothing would otherwise hold it for ever.
  deadline_.expires_after(timeout_);
  deadline_.async_wait([this, attempt = attempt_](boost::system::error_code ec) {
    if (ec || attempt != attempt_ || stopped_ || listening_) return;
    lost("no answer within " + std::to_string(timeout_.count()) + " ms");
  });
  step(PGRES_POLLING_WRITING);
}

// libpq may move to another socket while it tries the server's addresses,
// so the descriptor watched is taken afresh at every step.
void ChangeFeed::watch_socket() {
  if (socket_) {
    boost::system::error_code ec;
    socket_->close(ec);
    socket_.reset();
  }
  // A descriptor of its own: closing it leaves libpq's socket to libpq.
  int fd = ::dup(PQsocket(conn_));
  if (fd >= 0) socket_ = std::make_unique<Descriptor>(io_, fd);
}

void ChangeFeed::step(int polling_status) {
  auto status = static_cast<PostgresPollingStatusType>(polling_status);
  if (status == PGRES_POLLING_FAILED) return lost(error_text(conn_));
  if (status == PGRES_POLLING_OK) return send_listen();
  watch_socket();
  if (!socket_) return lost("no socket");
  auto what = status == PGRES_POLLING_READING ? Descriptor::wait_read : Descriptor::wait_write;
  socket_->async_wait(what, [this, attempt = attempt_](boost::system::error_code ec) {
    if (ec || attempt != attempt_ || stopped_) return;
    step(PQconnectPoll(conn_));
  });
}

void ChangeFeed::send_listen() {
  watch_socket();
  if (!socket_ || PQsetnonblocking(conn_, 1) != 0) return lost("no socket");
  if (!PQsendQuery(conn_, PostgresConnection::kListen)) return lost(error_text(conn_));
  awaiting_listen_ = true;
  flush();
}

void ChangeFeed::flush() {
  int left = PQflush(conn_);
  if (left < 0) return lost(error_text(conn_));
  if (left == 0) return wait();
  socket_->async_wait(Descriptor::wait_write, [this, attempt = attempt_](boost::system::error_code ec) {
    if (ec || attempt != attempt_ || stopped_) return;
    flush();
  });
}

void ChangeFeed::wait() {
  socket_->async_wait(Descriptor::wait_read, [this, attempt = attempt_](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted || attempt != attempt_ || stopped_) return;
    if (ec) return lost(ec.message());
    readable();
  });
}

void ChangeFeed::readable() {
  if (!PQconsumeInput(conn_) || PQstatus(conn_) != CONNECTION_OK) {
    return lost(error_text(conn_));
  }
  while (!PQisBusy(conn_)) {
    PGresult* r = PQgetResult(conn_);
    if (!r) break;
    bool good = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!good) return lost("LISTEN refused");
    if (awaiting_listen_) {
      awaiting_listen_ = false;
      deadline_.cancel();
      set_listening(true);
      // The owner may have stopped the feed while hearing the news.
      if (stopped_) return;
    }
  }
  while (PGnotify* n = PQnotifies(conn_)) {
    std::string_view payload = n->extra;
    auto space = payload.find(' ');
    std::int64_t revision = -1;
    bool own = false;
    if (space != std::string_view::npos) {
      auto digits = payload.substr(space + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), revision);
      // Its own changes mostly reach this node's memory with their answers;
      // the owner decides whether this one did.
      std::string_view origin(end, digits.data() + digits.size() - end);
      own = !origin_.empty() && origin.size() == origin_.size() + 1 && origin.substr(1) == origin_;
    }
    std::string room(payload.substr(0, space));
    PQfreemem(n);
    if (revision >= 0) changed_(room, revision, own);
  }
  wait();
}

void ChangeFeed::lost(const std::string& why) {
  if (!reported_) {
    std::clog << "change feed: no connection to PostgreSQL (" << why << "); retrying" << std::endl;
    reported_ = true;
  }
  close();
  set_listening(false);
  retry_later();
}

void ChangeFeed::retry_later() {
  if (stopped_) return;
  retry_.expires_after(std::chrono::milliseconds(250));
  retry_.async_wait([this](boost::system::error_code ec) {
    if (ec || stopped_) return;
    connect();
  });
}

}  // namespace tamber::service
