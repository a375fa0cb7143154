#include "service/http_connection.h"

#include <utility>  // Boost 1.74's asio headers need it first under GCC 12

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace tamber::service {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Holds every reply until the test lets it go, as a handler waiting on its
// database does.
class HeldHandler final : public RequestHandler {
 public:
  void handle(Request request, Reply reply) override {
    received.push_back(request.path);
    if (answer_at_once) {
      Response r = answer_for(request.path);
      r.body.append(padding, '.');
      return reply(std::move(r));
    }
    held.push_back({std::move(request.path), std::move(reply)});
  }
  void add_cors(const std::string&, Response&) const override {}

  // Lets the oldest held reply go; `times` calls it more than once.
  void release(int times = 1) {
    auto [path, reply] = std::move(held.front());
    held.pop_front();
    for (int i = 0; i < times; ++i) reply(answer_for(path));
  }

  static Response answer_for(const std::string& path) {
    Response r;
    r.status = 200;
    r.body = "answer to " + path;
    return r;
  }

  bool answer_at_once = false;
  std::size_t padding = 0;  // bytes added to each answer given at once
  std::vector<std::string> received;
  std::deque<std::pair<std::string, Reply>> held;
};

// One real loopback connection into a connection set, the io loop run by
// the test itself in short turns.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { open(limits()); }

  static ServerLimits limits() {
    ServerLimits l;
    l.log_requests = false;
    return l;
  }

  void open(ServerLimits l) {
    set = ConnectionSet::create(handler, l);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    set->serve(acceptor.accept());
    client.non_blocking(true);
  }

  void turn(int ms = 30) {
    io.restart();
    io.run_for(std::chrono::milliseconds(ms));
  }

  void send(const std::string& bytes) {
    client.non_blocking(false);
    asio::write(client, asio::buffer(bytes));
    client.non_blocking(true);
    turn();
  }

  // What has arrived; `closed` tells whether the server ended the stream.
  std::string received(bool* closed = nullptr) {
    turn();
    std::string out;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = client.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) break;
      if (ec) {
        if (closed) *closed = true;
        break;
      }
      out.append(buf, n);
    }
    return out;
  }

  ConnectionSet::State only_state() {
    auto states = set->states();
    EXPECT_EQ(states.size(), 1u);
    return states.empty() ? ConnectionSet::State{} : states.front();
  }

  static std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }
  static std::string answer(const std::string& path) {
    std::string body = "answer to " + path;
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  asio::io_context io;
  HeldHandler handler;
  std::shared_ptr<ConnectionSet> set;
  tcp::socket client{io};
};

// Between requests a connection keeps neither a read buffer nor a parser;
// while a request is on its way in, it keeps only the bytes not yet used.
TEST_F(ConnectionTest, AnIdleConnectionHoldsNoBufferAndNoParser) {
  handler.answer_at_once = true;
  auto idle = only_state();
  EXPECT_FALSE(idle.reading_request);
  EXPECT_FALSE(idle.answering);

  send("GET /a HTTP/1.1\r\nHo");
  auto partial = only_state();
  EXPECT_TRUE(partial.reading_request);
  // At most the bytes the parser has not taken yet.
  EXPECT_GT(partial.held_bytes, 0u);
  EXPECT_LE(partial.held_bytes, 19u);

  send("st: x\r\n\r\n");
  EXPECT_EQ(received(), answer("/a"));
  auto after = only_state();
  EXPECT_FALSE(after.reading_request);
  EXPECT_EQ(after.held_bytes, 0u);
  EXPECT_FALSE(after.answering);
}

// Pipelined requests behind a late answer wait unread: each reaches the
// handler only once the one before it is answered, so answers keep their order.
TEST_F(ConnectionTest, LateAnswersKeepTheOrderOfPipelinedRequests) {
  send(get("/1") + get("/2") + get("/3"));
  EXPECT_EQ(handler.received, std::vector<std::string>{"/1"});
  EXPECT_TRUE(only_state().answering);
  EXPECT_EQ(received(), "");

  handler.release();
  turn();
  EXPECT_EQ(received(), answer("/1"));
  EXPECT_EQ(handler.received, (std::vector<std::string>{"/1", "/2"}));

  handler.release();
  turn();
  handler.release();
  turn();
  EXPECT_EQ(received(), answer("/2") + answer("/3"));
  EXPECT_FALSE(only_state().reading_request);

  // And the connection still reads what comes next after going quiet.
  send(get("/4"));
  handler.release();
  EXPECT_EQ(received(), answer("/4"));
}

TEST_F(ConnectionTest, ARequestArrivingWhileAnAnswerIsAwaitedIsReadAfterIt) {
  send(get("/1"));
  send(get("/2"));  // arrives while no read is waiting on the socket
  EXPECT_EQ(handler.received, std::vector<std::string>{"/1"});
  handler.release();
  turn();
  EXPECT_EQ(handler.received, (std::vector<std::string>{"/1", "/2"}));
  handler.release();
  EXPECT_EQ(received(), answer("/1") + answer("/2"));
}

// The peer's end can reach the server together with its last bytes, and is
// then told only once: the connection must still act on it after taking those
// bytes, whether they end a request, cut one short or are all that came.
TEST_F(ConnectionTest, AnEndArrivingWithTheLastBytesIsActedOn) {
  handler.answer_at_once = true;
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected_start;  // of what the client receives before the close
  };
  const Case cases[] = {
      {"after a whole request", get("/a"), answer("/a")},
      {"within a request", "GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n{}",
       "HTTP/1.1 400 "},
      {"within a head", "GET /a HT", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client.close();
    open(limits());
    // Both leave before the server's loop next runs, so they arrive together.
    client.non_blocking(false);
    asio::write(client, asio::buffer(c.bytes));
    client.shutdown(tcp::socket::shutdown_send);
    client.non_blocking(true);
    bool closed = false;
    std::string got = received(&closed);
    for (int i = 0; i < 20 && !closed; ++i) got += received(&closed);
    EXPECT_TRUE(got.starts_with(c.expected_start)) << got;
    EXPECT_TRUE(closed);
  }
}

// Many requests one after another, each arriving after the connection has
// gone back to waiting: every one is read without the connection being
// prodded by anything but its socket.
TEST_F(ConnectionTest, EachRequestAfterAQuietSpellIsRead) {
  handler.answer_at_once = true;
  for (int i = 0; i < 50; ++i) {
    std::string path = "/" + std::to_string(i);
    send(get(path));
    ASSERT_EQ(received(), answer(path)) << "request " << i;
  }
}

// An answer larger than the socket takes at once is finished through the io
// loop, which takes the socket over for that; the connection then reads and
// answers its next request as before.
TEST_F(ConnectionTest, AnAnswerTheSocketCannotTakeAtOnceIsFinishedAndTheNextRequestRead) {
  handler.answer_at_once = true;
  handler.padding = 8 * 1024 * 1024;  // far beyond what loopback buffers hold
  std::string body = "answer to /big" + std::string(handler.padding, '.');
  const std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  send(get("/big"));
  std::string got;
  for (int i = 0; i < 2000 && got.size() < expected.size(); ++i) got += received();
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  handler.padding = 0;
  for (const char* path : {"/after", "/and-after"}) {
    send(get(path));
    EXPECT_EQ(received(), answer(path));
  }
  EXPECT_FALSE(only_state().answering);
}

TEST_F(ConnectionTest, AReplyGivenTwiceIsWrittenOnce) {
  send(get("/1") + get("/2"));
  handler.release(2);
  turn();
  handler.release();
  EXPECT_EQ(received(), answer("/1") + answer("/2"));
}

// The request deadline passes while the handler still works on the answer:
// the connection closes, and the answer that comes after is dropped.
TEST_F(ConnectionTest, AReplyAfterTheConnectionTimedOutIsDropped) {
  ServerLimits l = limits();
  l.request_timeout = std::chrono::milliseconds(100);
  client = tcp::socket(io);
  set->stop();
  turn();
  open(l);
  send(get("/slow"));
  ASSERT_EQ(handler.held.size(), 1u);
  turn(300);
  bool closed = false;
  EXPECT_EQ(received(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(set->states().empty()) << "the connection is gone";
  handler.release();  // must touch nothing that is gone
  turn();
}

TEST_F(ConnectionTest, AReplyAfterTheClientLeftIsDropped) {
  send(get("/1"));
  client.close();
  turn();
  handler.release();
  turn();
  EXPECT_TRUE(set->states().empty());
}

// A stop while an answer is awaited closes the connection once that answer
// is out, and says so in it; the request behind it is never read.
TEST_F(ConnectionTest, StopWaitsForTheAwaitedAnswerThenCloses) {
  send(get("/1") + get("/2"));
  set->stop();
  turn();
  EXPECT_EQ(set->states().size(), 1u);
  handler.release();
  bool closed = false;
  std::string out = received(&closed);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 12\r\n\r\nanswer to /1");
  EXPECT_TRUE(closed);
  EXPECT_EQ(handler.received, std::vector<std::string>{"/1"});
}

TEST_F(ConnectionTest, StopClosesAnIdleConnectionAtOnce) {
  set->stop();
  bool closed = false;
  EXPECT_EQ(received(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(set->states().empty());
}

// The parser takes a head line by line as lines arrive; the limit holds for
// the head as a whole all the same.
TEST_F(ConnectionTest, AHeadArrivingInPiecesIsHeldToTheHeaderLimit) {
  send("GET /1 HTTP/1.1\r\nHost: x\r\n");
  bool closed = false;
  std::string out;
  for (int i = 0; i < 40 && !closed; ++i) {
    send("X-Pad: " + std::string(1000, 'p') + "\r\n");
    out += received(&closed);
  }
  EXPECT_TRUE(out.starts_with("HTTP/1.1 431 ")) << out.substr(0, 100);
  EXPECT_TRUE(handler.received.empty());
}

// Nothing after a refusal reaches the handler, however it was pipelined.
TEST_F(ConnectionTest, NothingAfterARefusalIsDispatched) {
  send(get("/1") + "GET /2 HTTP/1.1\r\n\r\n" + get("/3"));
  handler.release();
  bool closed = false;
  std::string out = received(&closed);
  EXPECT_TRUE(out.starts_with(answer("/1") + "HTTP/1.1 400 ")) << out;
  EXPECT_EQ(handler.received, std::vector<std::string>{"/1"});
}

}  // namespace
}  // namespace tamber::service
