#include "service/storage_pool.h"

#include <utility>  // Boost 1.74's asio headers need it first under GCC 12

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <iostream>

namespace tamber::service {

namespace asio = boost::asio;

struct StoragePool::Call {
  Call(asio::io_context& io, Work w, Then t, Then o)
      : work(std::move(w)), then(std::move(t)), overdue(std::move(o)), timer(io),
        busy(io.get_executor()) {}
  Work work;
  Then then;
  Then overdue;
  SqlConnection::Deadline deadline;
  asio::steady_timer timer;
  // Keeps run() serving until `then` has run, so a shutdown still takes up
  // what the last calls wrote.
  asio::executor_work_guard<asio::io_context::executor_type> busy;
  bool finished = false;  // io thread only
  bool late = false;      // io thread only
};

StoragePool::StoragePool(asio::io_context& io, std::vector<std::unique_ptr<Storage>> storages,
                         std::chrono::milliseconds timeout)
    : io_(io), storages_(std::move(storages)), timeout_(timeout) {
  for (auto& storage : storages_) {
    threads_.emplace_back([this, s = storage.get()] { serve(*s); });
  }
}

StoragePool::~StoragePool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void StoragePool::run(Work work, Then then, Then overdue) {
  auto call = std::make_shared<Call>(io_, std::move(work), std::move(then), std::move(overdue));
  call->deadline = std::chrono::steady_clock::now() + timeout_;
  call->timer.expires_at(call->deadline);
  call->timer.async_wait([this, call](boost::system::error_code ec) {
    if (ec || call->finished) return;
    call->late = true;
    settled(timed_out());
    if (call->overdue) call->overdue();
  });
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(call));
  }
  wake_.notify_one();
}

void StoragePool::serve(Storage& storage) {
  for (;;) {
    std::shared_ptr<Call> call;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    storage.set_deadline(call->deadline);
    Status outcome = call->work(storage);
    // The call is let go of on the io thread: what it holds (a connection
    // waiting for its answer) belongs there.
    asio::post(io_, [this, call = std::move(call), outcome = std::move(outcome)] {
      call->finished = true;
      call->timer.cancel();
      if (!call->late) settled(outcome);
      call->then();
      call->busy.reset();
    });
  }
}

void StoragePool::settled(const Status& outcome) {
  // Only a failure to reach the database says anything about its health; a
  // refused write (a full room, an unknown token) does not.
  bool failing = !outcome && is_unavailable(outcome.error());
  if (failing == failing_) return;
  failing_ = failing;
  if (failing) {
    std::clog << "storage: the database does not answer (" << outcome.error() << ")" << std::endl;
  } else {
    std::clog << "storage: the database answers again" << std::endl;
  }
}

}  // namespace tamber::service
