/*
 * Runs submitted tasks on a set of threads that grows only on demand, all sharing one queue, one
 * mutex and one condition variable. A worker counts itself idle while it waits, and submit reads
 * that count to decide whether a new thread is needed. stop sets stopping_ and joins; workers
 * empty the queue before they exit.
 */
#include "worker_pool.h"

#include <system_error>

#include "ui_task_queue.h"

namespace tamber::win32 {

Status WorkerPool::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_) return fail(std::string(ui_loop_closed_error));
  tasks_.push_back(std::move(task));
  // A new thread only when every running one is busy, up to the limit.
  if (idle_ == 0 && threads_.size() < size_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      // If a thread already runs, the failed start is ignored and the queued task waits for that
      // thread. Only when no thread exists is the task taken back out.
      if (threads_.empty()) {
        tasks_.pop_back();
        return fail(std::string("cannot start a worker: ") + e.what());
      }
    }
  }
  lock.unlock();
  changed_.notify_one();
  return ok();
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      changed_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      // An empty queue after the wait can only mean stopping_ was set, so a worker exits only once
      // every queued task has been taken.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace tamber::win32
