#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "result.h"

namespace tamber::win32 {

// A few background threads for the commands that must not hold the UI
// thread (open_peer). Threads start on first use; stop() lets the queued
// tasks finish, then joins.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) : size_(threads) {}
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  Status submit(std::function<void()> task);
  void stop();

 private:
  void work();

  std::size_t size_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tamber::win32
