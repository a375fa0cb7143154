// One connection of the room service fed an arbitrary byte stream in
// arbitrary pieces, through the real reader and connection, with a handler
// that answers some requests at once and holds others for later, as a handler
// waiting on its database does. The property: every request handed to the
// handler is answered exactly once, in the order it came, none reaches the
// handler while an answer is owed, and nothing follows a refusal.
//
// Input: a plan, a NUL, then the stream. Each plan byte cuts the next piece
// of the stream: its low five bits are the length less one; 0x20 releases the
// oldest held answer after the piece, 0x40 switches between answering at once
// and holding, and 0x80 gives that released answer twice. What the plan does
// not cover goes in one piece.
#include <sys/socket.h>
#include <unistd.h>

#include <utility>  // Boost 1.74's asio headers need it first

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <string>

#include "fuzz_check.h"
#include "service/http_connection.h"

namespace {

using namespace tamber::service;

class HoldingHandler final : public RequestHandler {
 public:
  void handle(Request, Reply reply) override {
    FUZZ_CHECK(held_.empty());  // one answer owed at a time
    Response response;
    response.status = 200;
    response.set("X-Seq", std::to_string(dispatched++));
    if (at_once) return reply(std::move(response));
    held_.emplace_back(std::move(response), std::move(reply));
  }
  void add_cors(const std::string&, Response& response) const override { response.set("Vary", "Origin"); }

  bool release(bool twice) {
    if (held_.empty()) return false;
    auto [response, reply] = std::move(held_.front());
    held_.pop_front();
    reply(response);
    if (twice) reply(response);
    return true;
  }

  bool at_once = false;
  int dispatched = 0;

 private:
  std::deque<std::pair<Response, Reply>> held_;
};

void pump(boost::asio::io_context& io) {
  while (io.poll() > 0) {
  }
}

void collect(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Walks the answers: numbered ones in order from 0, interim ones anywhere
// before the end, and a refusal only as the very last thing sent.
int check_answers(const std::string& out) {
  std::size_t at = 0;
  int next = 0;
  while (at < out.size()) {
    FUZZ_CHECK(out.compare(at, 9, "HTTP/1.1 ") == 0);
    const std::size_t end = out.find("\r\n\r\n", at);
    FUZZ_CHECK(end != std::string::npos);
    const std::string head = out.substr(at, end + 4 - at);
    at = end + 4;
    const int status = std::stoi(head.substr(9, 3));
    if (status == 100) continue;
    std::size_t length = 0;
    if (auto cl = head.find("\r\nContent-Length: "); cl != std::string::npos) length = std::stoul(head.substr(cl + 18));
    FUZZ_CHECK(at + length <= out.size());
    at += length;
    auto seq = head.find("\r\nX-Seq: ");
    if (seq != std::string::npos) {
      FUZZ_CHECK(status == 200);
      FUZZ_CHECK(std::stoi(head.substr(seq + 9)) == next);
      ++next;
      continue;
    }
    FUZZ_CHECK(status == 400 || status == 413 || status == 431 || status == 501);
    FUZZ_CHECK(head.find("\r\nConnection: close\r\n") != std::string::npos);
    FUZZ_CHECK(at == out.size());
  }
  return next;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = tamber::fuzz::fields(tamber::fuzz::as_text(data, size), 2);
  std::string_view plan = parts[0];
  std::string_view stream = parts[1];

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0);
  boost::asio::io_context io;
  HoldingHandler handler;
  ServerLimits limits;
  limits.log_requests = false;
  limits.body_limit = 512;   // small, so the fuzzer meets the limits often
  limits.header_limit = 256;
  auto set = ConnectionSet::create(handler, limits);
  boost::asio::ip::tcp::socket socket(io);
  socket.assign(boost::asio::ip::tcp::v4(), fds[0]);
  set->serve(std::move(socket));

  std::string out;
  auto settle = [&] {
    pump(io);
    collect(fds[1], out);
  };
  // Sending stops once the server has closed its end, as after a refusal.
  auto send = [&](std::size_t len) {
    const ssize_t sent = ::send(fds[1], stream.data(), len, MSG_NOSIGNAL);
    stream.remove_prefix(sent > 0 ? static_cast<std::size_t>(sent) : 0);
    if (sent != static_cast<ssize_t>(len)) stream = {};
  };
  for (unsigned char step : plan) {
    if (stream.empty()) break;
    send(std::min<std::size_t>((step & 0x1f) + 1, stream.size()));
    settle();
    if (step & 0x40) handler.at_once = !handler.at_once;
    if (step & 0x20 && handler.release(step & 0x80)) settle();
  }
  if (!stream.empty()) send(stream.size());
  ::shutdown(fds[1], SHUT_WR);
  settle();
  while (handler.release(false)) settle();
  set->stop();
  settle();

  // Every request the handler saw was answered once, in order.
  FUZZ_CHECK(check_answers(out) == handler.dispatched);
  ::close(fds[1]);
  return 0;
}
