/*
 * Drives a ReadinessWatch on a private io_context against socket pairs. SetUp registers one end of
 * a pair under key 7, send writes to the other end, and turn runs the loop briefly and hands back
 * the reports gathered. The tests check that each arrival is reported once and that a peer's end
 * comes with ended set. They also check that closed sockets and a closed watch report nothing, and
 * that one wake-up delivers more ready sockets than the watch's batch of 256.
 */
#include "service/readiness_watch.h"

#include <utility>  // Boost 1.74's asio headers need it first under GCC 12

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

namespace tamber::service {
namespace {

struct Report {
  std::uint64_t key;
  bool ended;
  bool operator==(const Report&) const = default;
};

class ReadinessWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    auto opened = ReadinessWatch::open(io.get_executor(), [this](std::uint64_t key, bool ended) {
      reports.push_back({key, ended});
    });
    ASSERT_TRUE(opened) << opened.error();
    watch = *opened;
    ASSERT_TRUE(watch->add(fds[0], 7));
  }
  void TearDown() override {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::vector<Report> turn() {
    // restart lets the context run again after an earlier run returned; the 30 ms bound gives a
    // pending wait time to complete.
    io.restart();
    io.run_for(std::chrono::milliseconds(30));
    return std::exchange(reports, {});
  }
  void send(const char* bytes) { ASSERT_GT(::write(fds[1], bytes, std::strlen(bytes)), 0); }
  void drain() {
    char buf[256];
    // The sockets are non-blocking, so the loop ends when read finds nothing left instead of
    // blocking.
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
  }

  boost::asio::io_context io;
  int fds[2] = {-1, -1};
  std::shared_ptr<ReadinessWatch> watch;
  std::vector<Report> reports;
};

TEST_F(ReadinessWatchTest, ReportsEachArrivalOnceAndNothingWhileQuiet) {
  EXPECT_EQ(turn(), std::vector<Report>{});
  send("a");
  EXPECT_EQ(turn(), (std::vector<Report>{{7, false}}));
  // Unread bytes are not reported again until more arrive.
  EXPECT_EQ(turn(), std::vector<Report>{});
  drain();
  send("b");
  EXPECT_EQ(turn(), (std::vector<Report>{{7, false}}));
}

TEST_F(ReadinessWatchTest, ThePeersEndIsReportedAsEnded) {
  send("last");
  ::shutdown(fds[1], SHUT_WR);
  auto got = turn();
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().ended);
}

TEST_F(ReadinessWatchTest, NothingIsReportedForAClosedSocketOrAfterClose) {
  ::close(fds[0]);
  fds[0] = -1;
  (void)::send(fds[1], "x", 1, MSG_NOSIGNAL);
  ::shutdown(fds[1], SHUT_WR);
  EXPECT_EQ(turn(), std::vector<Report>{});

  int more[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, more), 0);
  ASSERT_TRUE(watch->add(more[0], 8));
  watch->close();
  // After close the set is no longer open, so add refuses.
  EXPECT_FALSE(watch->add(fds[1], 9));
  ASSERT_GT(::write(more[1], "y", 1), 0);
  EXPECT_EQ(turn(), std::vector<Report>{});
  ::close(more[0]);
  ::close(more[1]);
}

TEST_F(ReadinessWatchTest, OneWakeUpReportsEverySocketThatBecameReady) {
  // More sockets than the watch takes from the set in one call.
  constexpr int kSockets = 300;
  std::vector<std::array<int, 2>> pairs(kSockets);
  for (int i = 0; i < kSockets; ++i) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pairs[i].data()), 0);
    ASSERT_TRUE(watch->add(pairs[i][0], 100 + i));
  }
  for (auto& pair : pairs) ASSERT_GT(::write(pair[1], "p", 1), 0);
  io.restart();
  // Exactly one handler runs, the watch's wait completion; within it, report must call epoll_wait
  // again after a full batch of 256 to reach all 300.
  ASSERT_EQ(io.run_one_for(std::chrono::seconds(5)), 1u);
  EXPECT_EQ(reports.size(), static_cast<std::size_t>(kSockets));
  for (auto& pair : pairs) {
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

}  // namespace
}  // namespace tamber::service
