#include "service/change_feed.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <charconv>
#include <iostream>

#include "service/postgres_connection.h"

namespace tamber::service {

ChangeFeed::ChangeFeed(boost::asio::io_context& io, std::string url, Changed changed,
                       Reset reset)
    : io_(io),
      url_(std::move(url)),
      changed_(std::move(changed)),
      reset_(std::move(reset)),
      retry_(io) {}

ChangeFeed::~ChangeFeed() { close(); }

void ChangeFeed::start() {
  if (!connect()) retry_later();
}

void ChangeFeed::stop() {
  stopped_ = true;
  retry_.cancel();
  close();
}

void ChangeFeed::close() {
  if (socket_) {
    boost::system::error_code ec;
    socket_->close(ec);
    socket_.reset();
  }
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

bool ChangeFeed::connect() {
  conn_ = PQconnectdb(url_.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) {
    close();
    return false;
  }
  PGresult* r = PQexec(conn_, (std::string("LISTEN ") + PostgresConnection::kChannel).c_str());
  bool good = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  int fd = good ? ::dup(PQsocket(conn_)) : -1;
  if (fd < 0) {
    close();
    return false;
  }
  // Its own descriptor: closing it leaves libpq's socket to libpq.
  socket_ = std::make_unique<boost::asio::posix::stream_descriptor>(io_, fd);
  // Whatever changed while nobody was listening is unknown.
  reset_();
  wait();
  return true;
}

void ChangeFeed::wait() {
  socket_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                      [this](boost::system::error_code ec) {
                        if (ec == boost::asio::error::operation_aborted || stopped_) return;
                        if (ec) return lost();
                        readable();
                      });
}

void ChangeFeed::readable() {
  if (!PQconsumeInput(conn_) || PQstatus(conn_) != CONNECTION_OK) return lost();
  while (PGnotify* n = PQnotifies(conn_)) {
    std::string_view payload = n->extra;
    auto space = payload.find(' ');
    std::int64_t revision = -1;
    if (space != std::string_view::npos) {
      auto digits = payload.substr(space + 1);
      std::from_chars(digits.data(), digits.data() + digits.size(), revision);
    }
    std::string room(payload.substr(0, space));
    PQfreemem(n);
    if (revision >= 0) changed_(room, revision);
  }
  wait();
}

void ChangeFeed::lost() {
  std::clog << "change feed: connection to PostgreSQL lost; reconnecting" << std::endl;
  close();
  reset_();
  retry_later();
}

void ChangeFeed::retry_later() {
  if (stopped_) return;
  retry_.expires_after(std::chrono::milliseconds(250));
  retry_.async_wait([this](boost::system::error_code ec) {
    if (ec || stopped_) return;
    if (!connect()) retry_later();
  });
}

}  // namespace tamber::service
