#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/result.h"

namespace tamber::service {

// Tells when sockets have new bytes, through an epoll set of our own in which
// each socket is registered once, edge-triggered. Waiting on a socket through
// the io loop itself re-arms it with a system call on every wait, one more
// per request than reading and answering need; here a socket costs one call
// when it is added and nothing per request, and the io loop waits on this set
// as one descriptor and takes every ready socket from it when woken.
//
// A socket is reported whenever bytes (or its end) arrive, whether or not
// anyone is waiting on it at that moment, so its owner can tell an edge that
// came while it was busy from none at all. An end is reported once, perhaps
// together with the last bytes: a read that takes those bytes leaves the end
// unread with no report to come, so the owner must remember it. Closing a
// socket removes it.
class ReadinessWatch : public std::enable_shared_from_this<ReadinessWatch> {
 public:
  // Called on the io thread with the key of each socket that became readable;
  // `ended` when the peer stopped sending or the connection failed.
  using OnReady = std::function<void(std::uint64_t key, bool ended)>;

  static Result<std::shared_ptr<ReadinessWatch>> open(const boost::asio::any_io_executor& executor,
                                                      OnReady on_ready);
  ReadinessWatch(const ReadinessWatch&) = delete;
  ReadinessWatch& operator=(const ReadinessWatch&) = delete;

  // False when the socket cannot be watched (the caller waits on it some other way).
  bool add(int fd, std::uint64_t key);
  // Stops reporting; nothing is reported after this returns.
  void close();

 private:
  ReadinessWatch(boost::asio::posix::stream_descriptor set, OnReady on_ready);
  void wait();
  void report();

  boost::asio::posix::stream_descriptor set_;
  OnReady on_ready_;
};

}  // namespace tamber::service
