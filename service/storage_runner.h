#pragma once

#include <functional>
#include <memory>

#include "service/storage.h"

namespace tamber::service {

// Where the handlers' storage calls run. The io thread serves every
// connection, so in the service they run on database threads (StoragePool)
// and the io thread only hands them over and takes up their outcome.
class StorageRunner {
 public:
  // Runs on a database thread with a Storage of its own; returns ok or the
  // error of the call, for the record of how storage is doing.
  using Work = std::function<Status(Storage&)>;
  using Then = std::function<void()>;
  virtual ~StorageRunner() = default;

  // `then` runs on the io thread once `work` has run. Should that not happen
  // by the deadline, `overdue` runs at the deadline, and `then` still runs
  // later if the work ever finishes (what it wrote must reach memory).
  virtual void run(Work work, Then then, Then overdue) = 0;
};

// Runs every call at once on the calling thread: for callers without an
// io thread to keep free (tools, fuzzing, benchmarks of the handlers).
class InlineStorage final : public StorageRunner {
 public:
  explicit InlineStorage(std::unique_ptr<Storage> storage) : storage_(std::move(storage)) {}
  void run(Work work, Then then, Then) override {
    (void)work(*storage_);
    then();
  }

 private:
  std::unique_ptr<Storage> storage_;
};

}  // namespace tamber::service
