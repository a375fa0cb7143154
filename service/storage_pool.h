#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "service/storage_runner.h"

namespace tamber::service {

// A few database threads, each with its own Storage (its own connection),
// taking calls in the order the io thread hands them over. Every call has a
// deadline counted from that moment: a call still queued or still waiting on
// the database then is reported overdue on the io thread, and the database
// thread gives up on it too (the engine drops a connection it hung on).
class StoragePool final : public StorageRunner {
 public:
  StoragePool(boost::asio::io_context& io, std::vector<std::unique_ptr<Storage>> storages,
              std::chrono::milliseconds timeout);
  // Joins the threads; calls still queued are dropped unrun.
  ~StoragePool() override;

  // On the io thread only.
  void run(Work work, Then then, Then overdue) override;

 private:
  struct Call;
  void serve(Storage& storage);
  // Every call's outcome, once, on the io thread: its own when it finished in
  // time, timed out when it was overdue.
  void settled(const Status& outcome);

  boost::asio::io_context& io_;
  std::vector<std::unique_ptr<Storage>> storages_;
  std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Call>> queue_;
  bool stopping_ = false;
  bool failing_ = false;  // io thread only: the last call failed or was overdue
  std::vector<std::thread> threads_;
};

}  // namespace tamber::service
