#include "service/readiness_watch.h"

#include <utility>  // Boost 1.74's asio headers need it first under GCC 12

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace tamber::service {

namespace asio = boost::asio;

namespace {
// Sockets taken from the set per system call.
constexpr int kBatch = 256;
}  // namespace

Result<std::shared_ptr<ReadinessWatch>> ReadinessWatch::open(const asio::any_io_executor& executor,
                                                             OnReady on_ready) {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return fail(std::string("epoll_create1: ") + std::strerror(errno));
  asio::posix::stream_descriptor set(executor);
  boost::system::error_code ec;
  set.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return fail("watching an epoll set: " + ec.message());
  }
  std::shared_ptr<ReadinessWatch> watch(new ReadinessWatch(std::move(set), std::move(on_ready)));
  watch->wait();
  return watch;
}

ReadinessWatch::ReadinessWatch(asio::posix::stream_descriptor set, OnReady on_ready)
    : set_(std::move(set)), on_ready_(std::move(on_ready)) {}

bool ReadinessWatch::add(int fd, std::uint64_t key) {
  if (!set_.is_open()) return false;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.u64 = key;
  return ::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &event) == 0;
}

void ReadinessWatch::close() {
  boost::system::error_code ignored;
  set_.close(ignored);
}

void ReadinessWatch::wait() {
  set_.async_wait(asio::posix::stream_descriptor::wait_read,
                  [weak = weak_from_this()](boost::system::error_code ec) {
                    auto self = weak.lock();
                    if (!self || ec || !self->set_.is_open()) return;
                    self->report();
                    if (self->set_.is_open()) self->wait();
                  });
}

void ReadinessWatch::report() {
  // Every ready socket is taken on this wake-up: a full batch means more may
  // be waiting, and with no new arrival the set would not wake the loop for
  // them again.
  std::array<epoll_event, kBatch> events;
  int n = 0;
  do {
    do {
      n = ::epoll_wait(set_.native_handle(), events.data(), kBatch, 0);
    } while (n < 0 && errno == EINTR);
    // A key may belong to a socket closed by an earlier report of this batch:
    // the callback looks each key up.
    for (int i = 0; i < n && set_.is_open(); ++i) {
      on_ready_(events[i].data.u64, (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
    }
  } while (n == kBatch && set_.is_open());
}

}  // namespace tamber::service
